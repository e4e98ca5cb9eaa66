// Text helpers of the simulator. Everything the host sends is untrusted: it is parsed with
// bounds here and only ever printed as a "%s" argument, after Printable() has made it safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Copies `src` into the fixed field `dest` of `size` bytes: cuts what does not fit and always
// terminates. Returns false when it was cut.
bool CopyField(char* dest, size_t size, std::string_view src);
template <size_t N>
bool CopyField(char (&dest)[N], std::string_view src) {
  return CopyField(dest, N, src);
}

// Host bytes made fit for a log line: control and non-ASCII bytes as \r, \n or \xNN, cut to
// `limit` bytes of input.
std::string Printable(std::string_view bytes, size_t limit = 80);

// The value of one hexadecimal digit, or -1.
int HexDigit(char c);
// `text` read whole as hexadecimal (upper or lower case), or nothing when it is empty, holds
// anything else or does not fit in 32 bits.
std::optional<uint32_t> ParseHex(std::string_view text);
// `text` read whole as a signed decimal number (leading '-' allowed), or nothing.
std::optional<int64_t> ParseDecimal(std::string_view text);

// "1.30" -> 130 (major × 100 + minor digit × 10 + patch digit); nothing for other forms.
std::optional<int32_t> ParseVersion(std::string_view text);
// 130 -> "1.30".
std::string VersionText(int32_t version);

// Splits off the first word (up to a space) of `text`; `text` keeps what follows the space.
std::string_view NextWord(std::string_view* text);

}  // namespace sim
