// UTF-8 (the engine's text) to UTF-16 (the system's) and back, for the Win32 backends only.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// Two passes: the first call, given no output buffer, returns how many UTF-16 units are needed,
// and the second fills a string of exactly that size; "é" is two UTF-8 bytes but one unit, so n is
// 1.
inline std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // When the count fails (n of 0), the result is an empty string rather than a negative size.
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

inline std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  // Same two passes as Wide, counting UTF-8 bytes instead; L"é" gives n of 2.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

}  // namespace platform
