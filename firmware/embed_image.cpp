// Build-time tool: turns the product's TI-TXT firmware file into the compiled-in image.
//
//   embed_image <ti-txt file> <label> <device kind> <output .cpp>
//
// It reads the file with the loader host's own TI-TXT reader, so the compiled-in image is
// exactly what BSLLoadTIFile would have made of the same file, and writes the definition of
// kProductConfiguration: the kind served, the label, the image text, the vectors and the two
// check values (length and character sum) that HostBSL verifies at start-up. Any fault in the
// file stops the build with the line it was found on.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "loader/ti_txt.h"

namespace {

constexpr size_t kMaxLabel = 64;
constexpr int kMaxKind = 15;
constexpr size_t kLiteralWidth = 96;  // image characters per line of the generated source

__attribute__((format(printf, 1, 2))) int Fail(const char* format, ...);

int Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("embed_image: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  return 1;
}

bool ReadFile(const char* path, std::string* out) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// The label as a C string literal; anything but plain printable ASCII is escaped.
std::string Literal(const char* text) {
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == '"' || *p == '\\' || *p < 0x20 || *p > 0x7E) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03o", *p);
      out += esc;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Fail("usage: embed_image <ti-txt file> <label> <device kind> <output>");
  const char* input = argv[1];
  const char* label = argv[2];
  const char* output = argv[4];
  char* end = nullptr;
  const long kind = std::strtol(argv[3], &end, 10);
  if (!*argv[3] || *end || kind < 0 || kind > kMaxKind)
    return Fail("the device kind must be a number from 0 to %d, not \"%s\"", kMaxKind, argv[3]);
  if (std::strlen(label) > kMaxLabel)
    return Fail("the label \"%s\" is longer than %zu characters", label, kMaxLabel);

  std::string file;
  if (!ReadFile(input, &file)) return Fail("cannot read %s", input);
  TiTxtImage image;
  TiTxtError error;
  const int32_t rc = TiTxtRead(file.data(), file.size(), &image, &error);
  if (rc < 0) {
    if (error.line) return Fail("%s:%u: %s", input, error.line, TiTxtFaultText(error.fault));
    return Fail("%s: %s", input, TiTxtFaultText(error.fault));
  }
  if (image.length == 0) return Fail("%s holds no data outside the loader's area", input);

  std::string out;
  out += "// Generated at build time by embed_image from the product's TI-TXT file; do not edit.\n";
  out += "#include \"loader/built_in_image.h\"\n\nnamespace {\n\n// clang-format off\n";
  out += "constexpr char kImageText[] =\n";
  for (uint32_t i = 0; i < image.length; i += kLiteralWidth) {
    const uint32_t n = image.length - i < kLiteralWidth ? image.length - i : kLiteralWidth;
    out += "    \"";
    out.append(image.text.get() + i, n);
    out += "\"\n";
  }
  out += "    ;\n// clang-format on\n\n}  // namespace\n\n";
  char numbers[256];
  std::snprintf(numbers, sizeof numbers, "    %ldu,\n    {%s, kImageText, %uu, %lld, {", kind,
                Literal(label).c_str(), image.length,
                static_cast<long long>(TextCharacterSum(image.text.get(), image.length)));
  out += "const ProductConfiguration kProductConfiguration = {\n";
  out += numbers;
  for (uint32_t i = 0; i < kVectorCount; ++i) {
    char v[16];
    std::snprintf(v, sizeof v, "%s0x%04X", i ? ", " : "", image.vectors[i]);
    out += v;
  }
  out += "}},\n};\n";

  std::FILE* f = std::fopen(output, "wb");
  if (!f) return Fail("cannot create %s", output);
  const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  if (std::fclose(f) != 0 || !written) return Fail("cannot write %s", output);
  return 0;
}
