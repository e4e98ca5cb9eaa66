// The loader host's firmware image: construction from the build's image with its check values,
// TI-TXT files read into the image (BSLLoadTIFile) and the image dumped for inspection
// (BSLWriteTIFile), with the label, version and kind taken from a file's name.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "loader/host_bsl.h"
#include "platform/files.h"
#include "protocol/device_family.h"
#include "serial/fixed_text.h"

namespace {

constexpr size_t kMaxFileSize = 64u << 20;  // far beyond any TI-TXT file of a 20-bit flash

uint32_t Elapsed(uint32_t start) {
  return GetMilliseconds() - start;
}

int32_t LoadText(HostBSL* host, const char* text, size_t size, const char* path, uint32_t start) {
  TiTxtImage image;
  TiTxtError error;
  const int32_t rc = TiTxtRead(text, size, &image, &error);
  if (rc == kOutOfMemory) return rc;
  if (rc < 0) {
    if (error.fault == TiTxtFault::kNoLeadingAt || error.fault == TiTxtFault::kNoTerminator)
      return kInvalidFirmware;
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLLoadTIFile: file %s is not a valid TI-Text file (%d ms)", path,
               static_cast<int>(Elapsed(start)));
    LogMessage(host->loaderLog, kLogDetail, kLoaderTag, "BSLLoadTIFile: line %u: %s", error.line,
               TiTxtFaultText(error.fault));
    return kInvalidFirmware;
  }
  FirmwareName name;
  BSLNameFromPath(path, &name);
  host->imageText = std::move(image.text);
  host->imageLength = image.length;
  std::memcpy(host->vectors, image.vectors, sizeof host->vectors);
  CopyText(host->label, name.label);
  host->firmwareVersion = name.version;
  host->deviceKind = name.kind;
  LogMessage(host->loaderLog, kLogMilestone, kLoaderTag, "BSLLoadTIFile loaded file %s (%d ms)",
             path, static_cast<int>(Elapsed(start)));
  return 1;
}

}  // namespace

// --- Construction ---

HostBSL::HostBSL(EventLog* log) : HostBSL(log, kProductConfiguration) {}

HostBSL::HostBSL(EventLog* log, const ProductConfiguration& product) {
  channel.log = log;
  loaderLog = log;
  CopyText(label, product.image.label);
  deviceKind = product.buildType;
  firmwareVersion = 0;
  for (uint32_t i = 0; i < kVectorCount; ++i) vectors[i] = product.image.vectors[i] & 0xFFFF;

  const char* text = product.image.text ? product.image.text : "";
  // Bounded: a text longer than its length constant is damaged whatever follows.
  const size_t actual = strnlen(text, static_cast<size_t>(product.image.length) + 1);
  if (actual != product.image.length || TextCharacterSum(text, actual) != product.image.sum) {
    constructionStatus = kImageDamaged;
    return;
  }
  imageText.reset(new (std::nothrow) char[actual + 1]);
  if (!imageText) {
    constructionStatus = kOutOfMemory;
    return;
  }
  std::memcpy(imageText.get(), text, actual);
  imageText[actual] = '\0';
  imageLength = static_cast<uint32_t>(actual);
}

// --- Firmware image and TI-TXT files ---

int32_t BSLLoadTIText(HostBSL* host, const char* text, size_t size, const char* path) {
  if (!host) return kBadArgument;
  return LoadText(host, text, size, path ? path : "", GetMilliseconds());
}

int32_t BSLLoadTIFile(HostBSL* host, const char* path) {
  if (!host || !path) return kBadArgument;
  const uint32_t start = GetMilliseconds();
  std::string bytes;
  const int32_t rc = platform::CurrentFiles().ReadFile(path, kMaxFileSize, &bytes);
  if (rc == platform::kFileTooLarge) {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLLoadTIFile: file %s is not a valid TI-Text file (%d ms)", path,
               static_cast<int>(Elapsed(start)));
    LogMessage(host->loaderLog, kLogDetail, kLoaderTag,
               "BSLLoadTIFile: the file is larger than %zu bytes", kMaxFileSize);
    return kInvalidFirmware;
  }
  if (rc == platform::FileError(ENOMEM)) return kOutOfMemory;
  if (rc < 0) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLLoadTIFile got error %d trying to open datafile %s",
               static_cast<int>(-platform::FileErrorNumber(rc)), path);
    return rc;
  }
  return LoadText(host, bytes.data(), bytes.size(), path, start);
}

int32_t BSLWriteTIFile(HostBSL* host, const char* path) {
  if (!host || !path) return kBadArgument;
  const uint32_t start = GetMilliseconds();
  const std::string dump =
      TiTxtDumpText(host->imageText ? host->imageText.get() : "", host->imageLength, host->vectors);
  // Written beside and renamed into place: a full disk never leaves a cut dump that looks whole.
  const int32_t rc = platform::CurrentFiles().ReplaceFile(path, dump, 0, nullptr);
  if (rc < 0) {
    // A file that could be made but not filled is a write error; anything else an open error.
    const int error = -platform::FileErrorNumber(rc);
    if (platform::IsFileWriteError(rc))
      LogMessage(host->loaderLog, kLogError, kLoaderTag,
                 "BSLWriteTIFile got error %d trying to write datafile %s", error, path);
    else
      LogMessage(host->loaderLog, kLogError, kLoaderTag,
                 "BSLWriteTIFile got error %d trying to open datafile %s", error, path);
    return rc;
  }
  LogMessage(host->loaderLog, kLogMilestone, kLoaderTag, "BSLWriteTIFile wrote file %s (%d ms)",
             path, static_cast<int>(Elapsed(start)));
  return 1;
}

void BSLNameFromPath(const char* path, FirmwareName* name) {
  if (!name) return;
  *name = FirmwareName{};
  if (!path) path = "";
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  CopyText(name->label, base);
  if (char* ext = std::strstr(name->label, ".txt")) *ext = '\0';
  const char* label = name->label;

  // The type word: upper case, up to the first space, '-' or '_'.
  constexpr size_t kWordLimit = 32;  // a word this long matches nothing
  char word[kWordLimit + 1] = {};
  size_t wordLength = 0;
  for (; label[wordLength] && !std::strchr(" -_", label[wordLength]); ++wordLength) {
    if (wordLength < kWordLimit)
      word[wordLength] =
          static_cast<char>(std::toupper(static_cast<unsigned char>(label[wordLength])));
  }
  uint8_t kind = wordLength < kWordLimit ? KindFromToken(word) : kKindUnknown;
  if (kind == kKindUnknown) {
    char prefix[kLabelSize] = {};
    for (size_t i = 0; label[i] && label[i] != ' ' && label[i] != '_'; ++i)
      prefix[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[i])));
    if ((wordLength < kWordLimit && std::strcmp(word, "K4M") == 0) ||
        std::strcmp(prefix, "RQ-LX") == 0)
      kind = kKindDigitalSensor;
  }
  name->kind = kind;

  // The version: the digits after the first space or '-', at most 11 of them.
  constexpr int kMaxVersionDigits = 11;
  int64_t version = 0;
  if (const char* from = std::strpbrk(label, " -")) {
    int digits = 0;
    for (const char* p = from; *p && digits < kMaxVersionDigits; ++p) {
      if (!std::isdigit(static_cast<unsigned char>(*p))) continue;
      version = version * 10 + (*p - '0');
      ++digits;
    }
  }
  // Eleven digits can exceed 32 bits; such a number is no version at all.
  name->version = version > INT32_MAX ? 0 : static_cast<int32_t>(version);

  if (char* dash = std::strrchr(name->label, '-')) {
    if (dash > name->label && std::isdigit(static_cast<unsigned char>(dash[-1])) &&
        std::isdigit(static_cast<unsigned char>(dash[1])))
      *dash = '.';
  }
}
