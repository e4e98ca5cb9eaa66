// libFuzzer target: BSLLoadTIFile's reader, from memory, on arbitrary bytes.
//
// Besides the sanitizers' findings it stops on any broken promise of the reader: a loaded image
// must be well-formed image text that stays out of the loader's area and the vectors, and a
// refused file must leave the image held before unchanged.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "loader/host_bsl.h"
#include "protocol/device_family.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

bool IsUpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool IsHex(char c) {
  return IsUpperHex(c) || (c >= 'a' && c <= 'f');
}

void CheckImage(const HostBSL& host) {
  const char* text = host.imageText.get();
  const uint32_t length = host.imageLength;
  Require(text != nullptr);
  Require(std::strlen(text) == length);
  uint32_t i = 0;
  while (i < length) {
    Require(text[i] == '@' && i + kMarkerLength <= length);
    uint32_t address = 0;
    for (uint32_t k = 1; k < kMarkerLength; ++k) {
      Require(IsUpperHex(text[i + k]));
      address = address * 16 + static_cast<uint32_t>(text[i + k] <= '9' ? text[i + k] - '0'
                                                                        : text[i + k] - 'A' + 10);
    }
    i += kMarkerLength;
    uint32_t digits = 0;
    for (; i < length && text[i] != '@'; ++i, ++digits) Require(IsHex(text[i]));
    Require(digits % 4 == 0);
    const uint64_t end = address + digits / 2;
    Require(end <= kAddressLimit);
    if (digits) {
      Require(!(address < kLoaderAreaEnd && end > kLoaderAreaStart));
      Require(!(address < 0x10000 && end > kVectorBase));
    }
  }
  for (uint32_t v : host.vectors) Require(v <= 0xFFFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HostBSL host(nullptr);
  Require(host.constructionStatus == 0);
  const std::string before(host.imageText.get(), host.imageLength);
  uint32_t vectorsBefore[kVectorCount];
  std::memcpy(vectorsBefore, host.vectors, sizeof vectorsBefore);

  // The start of the input doubles as a file name.
  char path[128] = {};
  std::memcpy(path, data, size < sizeof path - 1 ? size : sizeof path - 1);
  const int32_t rc = BSLLoadTIText(&host, reinterpret_cast<const char*>(data), size, path);
  if (rc == 1) {
    CheckImage(host);
    Require(std::strlen(host.label) < kLabelSize);
    Require(host.deviceKind < kKindCount);
    Require(host.firmwareVersion >= 0);
  } else {
    Require(rc == kInvalidFirmware);
    Require(std::string(host.imageText.get(), host.imageLength) == before);
    Require(std::memcmp(vectorsBefore, host.vectors, sizeof vectorsBefore) == 0);
  }

  const std::string dump = TiTxtDumpText(host.imageText.get(), host.imageLength, host.vectors);
  Require(dump.find("@FFE0") != std::string::npos);
  return 0;
}
