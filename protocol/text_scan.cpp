/*
 * Bounded scanf-style readers for device answers, built on one number scanner. ScanNumber skips
 * white space, takes a sign and an optional hex prefix, and gathers digits with a saturating
 * magnitude. ScanInt clamps that magnitude to the int32_t range, while ScanUnsigned and ScanHex
 * clamp it to 32 bits and apply the sign modulo 2^32. The list readers and ScanVersionNumber build
 * on these, and each reader moves `*text` only after it has read something.
 */
#include "protocol/text_scan.h"

#include <cctype>
#include <cstdint>

namespace {

bool IsSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

const char* SkipSpace(const char* p) {
  while (*p && IsSpace(*p)) ++p;
  return p;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits in `base` with an optional sign; the magnitude saturates instead of overflowing.
bool ScanNumber(const char** text, int base, bool* negative, uint64_t* magnitude) {
  const char* p = SkipSpace(*text);
  *negative = false;
  if (*p == '+' || *p == '-') *negative = *p++ == '-';
  // The prefix is taken only when a hex digit follows, so "0x" alone reads as 0 and leaves `*text`
  // at the 'x'.
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigit(p[2]) >= 0) p += 2;
  uint64_t value = 0;
  const char* digits = p;
  for (int d; *p && (d = HexDigit(*p)) >= 0 && d < base; ++p) {
    // Growth stops once the value reaches 2^40, which keeps value * 16 + 15 inside 64 bits. Since
    // 2^40 exceeds every 32-bit limit, the later clamps still give the saturated result:
    // "99999999999999" becomes 2147483647.
    if (value < (UINT64_C(1) << 40))
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (p == digits) return false;
  *magnitude = value;
  *text = p;
  return true;
}

uint32_t Wrap(bool negative, uint64_t magnitude) {
  const uint32_t low = static_cast<uint32_t>(magnitude);
  return negative ? 0u - low : low;
}

}  // namespace

bool ScanInt(const char** text, int32_t* value) {
  bool negative;
  uint64_t magnitude;
  if (!ScanNumber(text, 10, &negative, &magnitude)) return false;
  // The negative limit is one larger, so "-2147483648" reads exactly as INT32_MIN.
  const uint64_t limit = negative ? UINT64_C(2147483648) : UINT64_C(2147483647);
  if (magnitude > limit) magnitude = limit;
  *value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                    : static_cast<int32_t>(magnitude);
  return true;
}

bool ScanUnsigned(const char** text, uint32_t* value) {
  bool negative;
  uint64_t magnitude;
  if (!ScanNumber(text, 10, &negative, &magnitude)) return false;
  *value = Wrap(negative, magnitude > UINT32_MAX ? UINT32_MAX : magnitude);
  return true;
}

bool ScanHex(const char** text, uint32_t* value) {
  bool negative;
  uint64_t magnitude;
  if (!ScanNumber(text, 16, &negative, &magnitude)) return false;
  *value = Wrap(negative, magnitude > UINT32_MAX ? UINT32_MAX : magnitude);
  return true;
}

bool ScanWord(const char** text, char* word, size_t size) {
  const char* p = SkipSpace(*text);
  if (!*p || size == 0) return false;
  size_t n = 0;
  for (; *p && !IsSpace(*p); ++p)
    if (n + 1 < size) word[n++] = *p;
  word[n] = '\0';
  *text = p;
  return true;
}

int ScanInts(const char* text, int32_t* values, int count) {
  int read = 0;
  while (read < count && ScanInt(&text, &values[read])) ++read;
  return read;
}

int ScanUnsigneds(const char* text, uint32_t* values, int count) {
  int read = 0;
  while (read < count && ScanUnsigned(&text, &values[read])) ++read;
  return read;
}

int ScanVersionNumber(const char** text, int32_t* major, int32_t* minor, int32_t* patch) {
  const char* p = *text;
  *patch = 0;
  if (!ScanInt(&p, major)) return 0;
  *text = p;
  // On a return of 1, `*text` stands just past the major number and `*minor` is untouched. "2."
  // returns 1, "2.1" returns 2 with patch 0, and "2.13" returns 3.
  if (*p != '.' || !std::isdigit(static_cast<unsigned char>(p[1]))) return 1;
  *minor = p[1] - '0';
  p += 2;
  int read = 2;
  if (std::isdigit(static_cast<unsigned char>(*p))) {
    *patch = *p++ - '0';
    read = 3;
  }
  *text = p;
  return read;
}
