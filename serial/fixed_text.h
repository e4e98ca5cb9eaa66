// Fixed-size text fields are written only through these helpers: they cut what does not fit
// and always leave the field NUL-terminated.
#pragma once

#include <cstddef>

// Copies `src` (null reads as empty) into `dest` of `size` bytes. Returns false when it was cut.
bool CopyText(char* dest, size_t size, const char* src);
// Copies at most `length` bytes of `src`, stopping early at a NUL. Returns false when cut.
bool CopyTextN(char* dest, size_t size, const char* src, size_t length);
// printf into `dest` of `size` bytes. Returns false when the result was cut.
bool FormatText(char* dest, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

template <size_t N>
bool CopyText(char (&dest)[N], const char* src) {
  return CopyText(dest, N, src);
}
