/*
 * Holds bounded text helpers: printf into a string, copying into fixed char fields with
 * truncation, escaping raw bytes for a log line, strict whole-string hex, decimal and version
 * parsing, and splitting a word off a view. Printable builds its \xNN escapes with Format,
 * ParseHex reads digits through HexDigit, and ParseVersion reads its major part with ParseDecimal;
 * none of them keeps state.
 */
#include "sim/sim_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sim {

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up `args`, so a copy is kept for the second pass that writes.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  // n is the length without the terminator; an error (negative) or an empty result leaves `out`
  // empty.
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, again);
    out.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

bool CopyField(char* dest, size_t size, std::string_view src) {
  // A zero-size field cannot even hold the terminator, so nothing is written and only an empty
  // source counts as fitting.
  if (size == 0) return src.empty();
  // E.g. size 4 and src "hello": n = 3, dest becomes "hel" plus the terminator, and the result is
  // false.
  const size_t n = src.size() < size - 1 ? src.size() : size - 1;
  std::memcpy(dest, src.data(), n);
  dest[n] = '\0';
  return n == src.size();
}

std::string Printable(std::string_view bytes, size_t limit) {
  std::string out;
  const bool cut = bytes.size() > limit;
  // The limit counts input bytes; each byte may grow to four output characters, plus the "..."
  // marker.
  if (cut) bytes = bytes.substr(0, limit);
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20 || u >= 0x7F) {
      out += Format("\\x%02X", u);
    } else {
      out += c;
    }
  }
  if (cut) out += "...";
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<uint32_t> ParseHex(std::string_view text) {
  // At most 8 digits, so the value always fits 32 bits; e.g. "1F" gives 31.
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return value;
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // At most 12 digits keeps value * 10 far below the int64 limit; a lone sign leaves nothing to
  // read and fails.
  if (text.empty() || text.size() > 12) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::optional<int32_t> ParseVersion(std::string_view text) {
  const size_t dot = text.find('.');
  // Exactly two characters must follow the dot; e.g. "1.30" gives dot 1 and size 4, then 1 * 100 +
  // 3 * 10 + 0 = 130.
  if (dot == std::string_view::npos || text.size() != dot + 3) return std::nullopt;
  const auto major = ParseDecimal(text.substr(0, dot));
  const int minor = text[dot + 1] - '0', patch = text[dot + 2] - '0';
  if (!major || *major < 0 || *major > 99 || minor < 0 || minor > 9 || patch < 0 || patch > 9)
    return std::nullopt;
  return static_cast<int32_t>(*major * 100 + minor * 10 + patch);
}

std::string VersionText(int32_t version) {
  return Format("%d.%02d", version / 100, version % 100);
}

std::string_view NextWord(std::string_view* text) {
  const size_t space = text->find(' ');
  std::string_view word = text->substr(0, space);
  // Without a space the whole text is the word and `*text` becomes empty; a leading space yields
  // an empty word.
  text->remove_prefix(space == std::string_view::npos ? text->size() : space + 1);
  return word;
}

}  // namespace sim
