// Flash programming through the loader: erasing the information memory and the main flash,
// addressing, writing the image text in blocks and the interrupt vectors, with progress reports
// that can cancel.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "loader/host_bsl.h"
#include "serial/fixed_text.h"

namespace {

// Loader commands of flash programming.
constexpr char kAddressLetter = '@';  // where the next data go
constexpr char kWriteLetter = 'W';    // a block of image text
constexpr char kEraseLetter = 'X';    // erase one segment
constexpr char kVectorsLetter = 'V';  // the 16 vectors; the loader then starts the firmware
constexpr char kVectorsAck = '+';

constexpr uint32_t kVectorsPauseMs = 50;
constexpr uint32_t kEraseProgressEvery = 10;  // segments between erase progress calls

uint32_t Elapsed(uint32_t start) {
  return GetMilliseconds() - start;
}

long Seconds(uint32_t start) {
  return static_cast<long>(Elapsed(start) / 1000);
}

bool ReportProgress(HostBSL* host, int32_t total, int32_t done, int32_t stage, char operation) {
  if (!host->progress || !host->onProgress) return true;
  return host->onProgress(total, done, stage, operation);
}

// The retry rule of every flash operation: up to the retry count in all, a pumped pause between
// tries; the last result counts.
template <class Send>
int32_t WithRetries(HostBSL* host, Send send) {
  int32_t rc = kLoaderNoAttempt;
  for (uint32_t attempt = 0; attempt < host->retryCount; ++attempt) {
    if (attempt) PumpWait(kLoaderRetryPauseMs);
    rc = send();
    if (rc > 0) break;
  }
  return rc;
}

}  // namespace

int32_t BSLEraseINFO(HostBSL* host, uint32_t first, uint32_t count, uint32_t step,
                     bool fiveDigits) {
  if (!host) return kBadArgument;
  const uint32_t start = GetMilliseconds();
  int32_t rc = kBadArgument;  // no segment is no erase
  // Every segment must fit the address digits before the first one is erased.
  const bool fits =
      !count || first + static_cast<uint64_t>(count - 1) * step < AddressLimit(fiveDigits);
  if (!fits) rc = kLoaderBadRequest;
  uint32_t address = first;
  char reply[kReplySize];
  for (uint32_t i = 0; fits && i < count; ++i) {
    rc = WithRetries(host, [&] {
      uint32_t ms = 0;
      return BSLCommand(host, kEraseLetter, &address, 1, kLoaderLineEnd, reply, &ms, fiveDigits);
    });
    if (rc < 0) break;
    address += step;
  }
  if (rc < 0) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag, "BSLEraseINFO failed with error %d (%ld ms)",
               rc, static_cast<long>(Elapsed(start)));
  } else {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLEraseINFO successful: %d segments @ %X (%ld ms)", static_cast<int>(count), first,
               static_cast<long>(Elapsed(start)));
  }
  return rc;
}

int32_t BSLEraseFlash(HostBSL* host, uint32_t start, uint32_t end, bool fiveDigits) {
  if (!host) return kBadArgument;
  const uint32_t started = GetMilliseconds();
  if (start >= kLoaderAreaStart && start <= 0xFFFF) return kLoaderBadRequest;
  int32_t rc = 1;
  // An empty range erases nothing and succeeds; a reversed one is a caller's mistake.
  if (end < start) {
    rc = kBadArgument;
  } else if (end > AddressLimit(fiveDigits)) {
    // The digits cannot address the segments from the limit up; refuse before erasing anything.
    rc = kLoaderBadRequest;
  }
  if (rc < 0) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag, "BSLEraseFlash failed with error %d (%ld s)",
               rc, Seconds(started));
    return rc;
  }
  const int32_t total = static_cast<int32_t>((end - start) / kFlashSegment);
  char reply[kReplySize];
  uint32_t segment = 0;
  for (uint32_t address = start; address < end; ++segment) {
    if (host->progress && segment % kEraseProgressEvery == 0 &&
        !ReportProgress(host, total, static_cast<int32_t>((address - start) / kFlashSegment),
                        kStageWorking, kOperationErase)) {
      rc = kCancelled;
      break;
    }
    rc = WithRetries(host, [&] {
      uint32_t ms = 0;
      return BSLCommand(host, kEraseLetter, &address, 1, kLoaderLineEnd, reply, &ms, fiveDigits);
    });
    if (rc < 0) break;
    address += kFlashSegment;
    // The loader's area and the vectors are never erased.
    if (address >= kLoaderAreaStart && address <= 0xFFFF) address = 0x10000;
  }
  if (host->progress) ReportProgress(host, total, total, kStageFinished, kOperationErase);
  if (rc < 0) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag, "BSLEraseFlash failed with error %d (%ld s)",
               rc, Seconds(started));
  } else {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLEraseFlash successful: segment %X to %X (%ld s)", start, end, Seconds(started));
  }
  return rc;
}

int32_t BSLSendAddress(HostBSL* host, uint32_t address, bool fiveDigits) {
  if (!host) return kBadArgument;
  int32_t rc = kLoaderBadRequest;
  if (address < AddressLimit(fiveDigits)) {
    char digits[8];
    FormatText(digits, sizeof digits, fiveDigits ? "%05X" : "%04X", address);
    const uint32_t count = fiveDigits ? 5 : 4;
    char reply[kReplySize];
    rc = WithRetries(host, [&] {
      uint32_t ms = 0;
      return BSLCommand(host, kAddressLetter, digits, count, kLoaderLineEnd, reply, &ms);
    });
  }
  if (rc < 0) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag, "BSLSendAddress (%05X) failed with error %d",
               address, rc);
  } else {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag, "BSLSendAddress (%05X) successful",
               address);
  }
  return rc;
}

namespace {

// Sends the block in the block buffer; after every failed attempt the block's address goes
// out again, so that the loader writes a retried block at the right place.
int32_t SendBlock(HostBSL* host, uint32_t count, uint32_t blockAddress, bool fiveDigits) {
  char reply[kReplySize];
  int32_t rc = kLoaderNoAttempt;
  for (uint32_t attempt = 0; attempt < host->retryCount; ++attempt) {
    uint32_t ms = 0;
    rc = BSLCommand(host, kWriteLetter, host->blockBuffer, count, kLoaderLineEnd, reply, &ms);
    if (rc > 0) break;
    PumpWait(kLoaderRetryPauseMs);
    const int32_t addressed = BSLSendAddress(host, blockAddress, fiveDigits);
    if (addressed < 0) return addressed;
  }
  return rc;
}

// Reads the section of the image text at `*i`: its address and byte count; `*i` moves to the
// next marker. False for a damaged marker (then `*address` is 0).
bool NextSection(const char* text, uint32_t length, uint32_t* i, uint32_t* address,
                 uint32_t* bytes) {
  *address = 0;
  if (*i + kMarkerLength > length || text[*i] != '@') return false;
  uint32_t a = 0;
  for (uint32_t k = 1; k < kMarkerLength; ++k) {
    const char c = text[*i + k];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    a = a * 16 +
        static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                  ? c - '0'
                                  : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
  }
  const uint32_t data = *i + kMarkerLength;
  const char* next = static_cast<const char*>(std::memchr(text + data, '@', length - data));
  const uint32_t sectionEnd = next ? static_cast<uint32_t>(next - text) : length;
  *address = a;
  *bytes = (sectionEnd - data + 1) / 2;  // two digits a byte
  *i = sectionEnd;
  return true;
}

// Checks every marker of the image text before anything is sent: '@' and five digits, and
// every section, an empty one too, below the address digits' limit (with four digits the first
// digit is dropped, so a marker at 0x10000 would go out as "@0000"). Returns the offending
// marker's address in `*address`.
bool CheckImageMarkers(const HostBSL* host, bool fiveDigits, uint32_t* address) {
  const char* text = host->imageText.get();
  const uint32_t length = host->imageLength;
  uint32_t i = 0, a = 0, bytes = 0;
  while (i < length) {
    if (!NextSection(text, length, &i, &a, &bytes)) {
      *address = 0;
      return false;
    }
    if (a >= AddressLimit(fiveDigits) ||
        a + static_cast<uint64_t>(bytes) > AddressLimit(fiveDigits)) {
      *address = a;
      return false;
    }
  }
  return true;
}

}  // namespace

int32_t BSLSendFirmware(HostBSL* host, bool fiveDigits) {
  if (!host) return kBadArgument;
  const uint32_t start = GetMilliseconds();
  const char* text = host->imageText.get();
  if (!text) return kBadArgument;
  if (text[0] != '@') return kLoaderBadRequest;
  uint32_t badAddress = 0;
  if (!CheckImageMarkers(host, fiveDigits, &badAddress)) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLSendFirmware refused the image: section @%05X does not fit %s addresses",
               badAddress, fiveDigits ? "five-digit" : "four-digit");
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLSendFirmware failed with error %d (%d s)", kLoaderBadRequest, 0);
    return kLoaderBadRequest;
  }
  const uint32_t length = host->imageLength;
  const int32_t total = static_cast<int32_t>(length);
  uint32_t position = 0;
  uint32_t blockLength = 0;
  uint32_t blockAddress = 0;
  int32_t rc = 1;
  while (position < length && rc >= 0) {
    if (host->progress && position % kBlockDigits == 0 &&
        !ReportProgress(host, total, static_cast<int32_t>(position), kStageWorking,
                        kOperationWrite)) {
      rc = kCancelled;
      break;
    }
    if (text[position] == '@') {
      if (blockLength) {
        rc = SendBlock(host, blockLength, blockAddress, fiveDigits);
        if (rc < 0) break;
        blockLength = 0;
      }
      const char* digits = text + position + (fiveDigits ? 1 : 2);
      char addressText[6] = {};
      std::memcpy(addressText, digits, fiveDigits ? 5 : 4);
      position += kMarkerLength;
      blockAddress = static_cast<uint32_t>(std::strtoul(addressText, nullptr, 16));
      rc = BSLSendAddress(host, blockAddress, fiveDigits);
      continue;
    }
    host->blockBuffer[blockLength++] = text[position++];
    if (blockLength == kBlockDigits) {
      rc = SendBlock(host, blockLength, blockAddress, fiveDigits);
      if (rc < 0) break;
      blockAddress += kBlockDigits / 2;
      blockLength = 0;
    }
  }
  if (blockLength && rc > 0) rc = SendBlock(host, blockLength, blockAddress, fiveDigits);
  if (host->progress) ReportProgress(host, total, total, kStageFinished, kOperationWrite);
  if (rc < 0) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLSendFirmware failed with error %d (%d s)", rc, static_cast<int>(Seconds(start)));
  } else {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag, "BSLSendFirmware successful (%d s)",
               static_cast<int>(Seconds(start)));
  }
  return rc;
}

int32_t BSLSendVectors(HostBSL* host) {
  if (!host) return kBadArgument;
  // A vector that does not fit would be refused by every try and then pass for a missing
  // acknowledgement; refuse it as what it is.
  for (uint32_t i = 0; i < kVectorCount; ++i) {
    if (host->vectors[i] > 0xFFFF) {
      LogMessage(host->loaderLog, kLogError, kLoaderTag,
                 "BSLSendVectors refused vector %u (%X): it does not fit 4 digits", i,
                 host->vectors[i]);
      return kLoaderBadRequest;
    }
  }
  PumpWait(kVectorsPauseMs);
  char reply[kReplySize];
  int32_t rc = WithRetries(host, [&] {
    uint32_t ms = 0;
    return BSLCommand(host, kVectorsLetter, host->vectors, kVectorCount, kVectorsAck, reply, &ms,
                      false);
  });
  if (rc < 0) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLSendVectors with digital sensor didn't hear ACK");
    rc = 0;
  }
  LogMessage(host->loaderLog, kLogMilestone, kLoaderTag, "BSLSendVectors successful");
  return rc;
}

int32_t BSLImageFits(const HostBSL* host, const FlashRange* ranges, size_t count, bool fiveDigits,
                     uint32_t* address) {
  if (!host || !host->imageText || !address || (count && !ranges)) return kBadArgument;
  *address = 0;
  const char* text = host->imageText.get();
  const uint32_t length = host->imageLength;
  const uint64_t limit = AddressLimit(fiveDigits);
  uint32_t i = 0, a = 0, bytes = 0;
  while (i < length) {
    if (!NextSection(text, length, &i, &a, &bytes)) return 0;
    // Every byte of the section: inside one range, and outside what BSLEraseFlash never
    // erases: the loader's area and the segment that holds the vectors (from 0xFE00 up), whose
    // other bytes no erase reaches either.
    for (uint64_t b = a; b < static_cast<uint64_t>(a) + bytes; ++b) {
      bool inside = false;
      for (size_t r = 0; r < count && !inside; ++r)
        inside = b >= ranges[r].start && b < ranges[r].end;
      const bool reserved = b >= kLoaderAreaStart && b < 0x10000;
      if (!inside || reserved || b >= limit) {
        *address = static_cast<uint32_t>(b);
        return 0;
      }
    }
  }
  return 1;
}
