// Text from a device, a file or the system made safe to print: a device's answer, a value read
// back from a file, a program's name or a USB descriptor can hold any byte, and an escape
// sequence among them would reach the user's terminal or a log as a command.
#pragma once

#include <string>
#include <string_view>

enum class LineEnds { kKept, kSpaces };

// Every control character (C0, DEL, and C1 in its UTF-8 form) becomes '?', and every byte that
// is not part of a well-formed UTF-8 sequence too (a lone 0x9B is a terminal's CSI); tabs and
// carriage returns become spaces, and line feeds as well unless `lineEnds` keeps them.
inline std::string Printable(std::string_view text, LineEnds lineEnds) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += lineEnds == LineEnds::kKept ? '\n' : ' ';
    } else if (c == '\r' || c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The length of the sequence this byte leads, and the range its second byte must be in
      // (which rules out overlong forms, surrogates and code points above U+10FFFF).
      size_t length = 0;
      unsigned char low = 0x80, high = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
      }
      bool formed = length > 0 && i + length <= text.size();
      for (size_t k = 1; formed && k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        formed = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
      }
      if (!formed) {
        out += '?';
        continue;
      }
      // U+0080 to U+009F are the C1 control characters.
      const bool control = c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
      if (control)
        out += '?';
      else
        out.append(text.substr(i, length));
      i += length - 1;
    }
  }
  return out;
}
