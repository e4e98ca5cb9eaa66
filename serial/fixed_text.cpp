/*
 * Bounded copying and formatting into fixed fields: CopyText measures the source and hands it to
 * CopyTextN, while FormatText lets vsnprintf do the cutting.
 */
#include "serial/fixed_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

bool CopyTextN(char* dest, size_t size, const char* src, size_t length) {
  // With no room at all, only an empty copy counts as fitting.
  if (!dest || size == 0) return length == 0;
  size_t n = 0;
  if (src) {
    while (n < length && src[n] != '\0') ++n;
  }
  bool fits = n < size;
  // For example, 10 characters into 8 bytes keep 7 plus the terminator.
  if (!fits) n = size - 1;
  if (n) std::memcpy(dest, src, n);
  dest[n] = '\0';
  return fits;
}

bool CopyText(char* dest, size_t size, const char* src) {
  return CopyTextN(dest, size, src, src ? std::strlen(src) : 0);
}

bool FormatText(char* dest, size_t size, const char* format, ...) {
  if (!dest || size == 0) return false;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(dest, size, format, args);
  va_end(args);
  if (n < 0) {
    dest[0] = '\0';
    return false;
  }
  return static_cast<size_t>(n) < size;
}
