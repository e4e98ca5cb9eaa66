/*
 * Drives a device's serial boot loader from the host. A HostBSL holds one firmware image, taken
 * from the compiled-in product configuration when it is built, or replaced later from TI-TXT text
 * or a file. It either opens its own port or borrows one from a device connection, and shares its
 * channel, its connected and borrowed flags, its retry count, its progress callback and its
 * buffers with every function here. A loader command is a letter followed by hex values or data
 * characters, then '.', a four-digit checksum and CR; SendLine writes it, waits for the awaited
 * character and judges the reply. BSLCommand refuses to run until BSLConnect or BSLHandOff has
 * marked the host connected. BSLHandBack returns a borrowed port, and BSLDisconnect closes a port
 * the host opened itself.
 */
#include "loader/host_bsl.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "protocol/device_family.h"
#include "serial/fixed_text.h"

namespace {

// Loader link wire constants.
constexpr const char* kBootFormat = "boot %s\r";  // to the device's normal firmware, at 9600
// Sent as "boot TZRK\r" at the link baud; the loader sequence in BSLInvocation starts from this
// line.
constexpr const char* kBootArgument = "TZRK";
constexpr const char* kConnectFormat = "%c";  // 'P' alone asks the waiting loader to connect
constexpr char kConnectLetter = 'P';
constexpr char kLineEnd = '\r';
constexpr char kSeparator = '.';
constexpr char kVersionLetter = 'g';  // the loader's version, as "+<n>+"
constexpr char kAddressLetter = '@';  // where the next data go
constexpr char kWriteLetter = 'W';    // a block of image text
constexpr char kEraseLetter = 'X';    // erase one segment
constexpr char kVectorsLetter = 'V';  // the 16 vectors; the loader then starts the firmware
constexpr char kVectorsAck = '+';
constexpr const char* kAnswerError = "ERROR";
constexpr const char* kAnswerMissing = "QuorBSL MISSING";
// Matched with its CR, so a lone '?' inside other text does not count as a refusal.
constexpr const char* kAnswerRejected = "?\r";  // the loader is running and refused the line
constexpr char kAnswerWaiting = '$';            // the loader waits for a connection
constexpr char kAnswerConnected = '#';

constexpr uint32_t kReplyWaitMs = 1000;  // a loader command's reply
constexpr uint32_t kRetryPauseMs = 175;
constexpr uint32_t kBootAnswerMs = 750;
constexpr uint32_t kLinkAnswerMs = 100;
constexpr uint32_t kSettleMs = 1000;  // after opening the port, before the first probe
constexpr uint32_t kClosePauseMs = 100;
constexpr uint32_t kVectorsPauseMs = 50;
// Link answers are read into 32-byte arrays, leaving room for the terminating NUL that ReadLink
// adds.
constexpr uint32_t kLinkReplySize = 32;  // 31 characters and a NUL
// The modulus is 65535, not 65536, so a checksum ranges from 0 to 0xFFFE and always prints as four
// hex digits.
constexpr uint32_t kChecksumModulus = 65535;
constexpr uint32_t kEraseProgressEvery = 10;  // segments between erase progress calls
// BSLLoadTIFile sizes its buffer to at most this plus one byte, so a file over the limit shows up
// as a length one past it.
constexpr size_t kMaxFileSize = 64u << 20;    // far beyond any TI-TXT file of a 20-bit flash

// Searches exactly `length` characters rather than stopping at a NUL, so a NUL inside an answer
// does not hide the text that follows it.
bool Contains(const char* text, uint32_t length, std::string_view what) {
  return std::string_view(text, length).find(what) != std::string_view::npos;
}

// Unsigned subtraction, so the result stays right when the millisecond counter wraps between start
// and now.
uint32_t Elapsed(uint32_t start) {
  return GetMilliseconds() - start;
}

long Seconds(uint32_t start) {
  return static_cast<long>(Elapsed(start) / 1000);
}

SerialChannel* Channel(HostBSL* host) {
  return &host->channel;
}

// With progress turned off, or with no callback set, reporting always reports "go on". Only a
// callback that returns false cancels an erase or a write.
bool ReportProgress(HostBSL* host, int32_t total, int32_t done, int32_t stage, char operation) {
  if (!host->progress || !host->onProgress) return true;
  return host->onProgress(total, done, stage, operation);
}

// The retry rule of every flash operation: up to the retry count in all, a pumped pause between
// tries; the last result counts.
template <class Send>
int32_t WithRetries(HostBSL* host, Send send) {
  // With a retry count of 0, nothing is sent and kLoaderNoAttempt is returned.
  int32_t rc = kLoaderNoAttempt;
  // Example: with a retry count of 3 and every try refused, there are three sends and two 175 ms
  // pauses, and the third result is returned.
  for (uint32_t attempt = 0; attempt < host->retryCount; ++attempt) {
    if (attempt) PumpWait(kRetryPauseMs);
    rc = send();
    if (rc > 0) break;
  }
  return rc;
}

// Writes a link text without framing. Returns QSWrite's result.
int32_t WriteLink(HostBSL* host, const char* text) {
  uint32_t written = 0;
  return QSWrite(Channel(host), text, static_cast<uint32_t>(std::strlen(text)), &written);
}

// Reads up to 31 characters of a link answer into `reply` and terminates it.
int32_t ReadLink(HostBSL* host, char (&reply)[kLinkReplySize], uint32_t* length) {
  // The reply is cleared first, so that a short or failed read leaves no stale characters for the
  // Contains and memchr tests.
  std::memset(reply, 0, sizeof reply);
  *length = 0;
  int32_t rc = QSRead(Channel(host), reply, kLinkReplySize - 1, length);
  // After a read error, the reply is treated as empty instead of trusting whatever count the read
  // left.
  if (rc < 0) *length = 0;
  reply[*length] = '\0';
  return rc;
}

// Reads "+<digits>" as sscanf("+%d+") would, refusing a minus sign (a loader version is never
// negative, and a negative one would read as an error code) and numbers beyond 32 bits.
bool ParseLoaderVersion(const char* reply, int32_t* version) {
  // Examples: "+12+" gives 12; "+ +7" gives 7 (blanks, then one optional '+'); "+-3+" and "+x" are
  // refused.
  if (reply[0] != '+') return false;
  const char* p = reply + 1;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') ++p;
  if (*p == '+') ++p;
  int64_t value = 0;
  int digits = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    // The 64-bit sum cannot overflow here: it is checked after each digit from the tenth on, and
    // refused as soon as it passes INT32_MAX.
    if (++digits > 9 && value > INT32_MAX) return false;
  }
  if (!digits) return false;
  *version = static_cast<int32_t>(value);
  return true;
}

enum class Form { kValue, kData };

// Sends the line in the command buffer once and judges the reply.
int32_t SendLine(HostBSL* host, uint32_t length, char awaited, char* reply, uint32_t* elapsedMs,
                 Form form) {
  SerialChannel* ch = Channel(host);
  const uint32_t start = GetMilliseconds();
  // Stale bytes are discarded first, so that the reply read below belongs to this line.
  QSPurge(ch);
  // Each failing step overwrites `failure`, so the code of the last failing step is the one
  // reported. The later steps still run after an earlier one fails.
  int32_t failure = 0;
  uint32_t count = 0;
  int32_t rc = QSWrite(ch, host->commandBuffer, length, &count);
  if (rc < 0) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLCommand got unexpected response (%d) from DCommWrite", rc);
    failure = rc;
  }
  rc = QSWait(ch, kReplyWaitMs, static_cast<unsigned char>(awaited));
  if (rc < 0) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLCommand got unexpected response (%d) from DCommWait", rc);
    failure = rc;
  }
  count = 0;
  rc = QSRead(ch, reply, kReplySize - 1, &count);
  if (rc < 0) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLCommand got unexpected response (%d) from DCommRead", rc);
    failure = rc;
    count = 0;
  }
  // The caller's reply must hold kReplySize characters; count is at most kReplySize-1, so the NUL
  // always fits.
  reply[count] = '\0';
  // A silent device with no I/O error is reported as kNoAnswer, not as a refusal.
  if (count == 0 && failure == 0) failure = kNoAnswer;
  if (elapsedMs) *elapsedMs = Elapsed(start);

  const unsigned char first = static_cast<unsigned char>(reply[0]);
  bool accepted = false;
  bool refused = false;
  // Value commands (address digits, erase, vectors) accept a '+'. They also accept 'e' or ';'
  // unless the reply is refused ('-', '?' or "ERROR" anywhere), so an "e..." reply containing
  // "ERROR" is a refusal.
  if (form == Form::kValue) {
    accepted = first == '+';
    refused = !accepted && (first == '-' || first == '?' || Contains(reply, count, kAnswerError));
    accepted = accepted || (!refused && (first == 'e' || first == ';'));
  } else {
    // Data commands judge only the first byte and also accept the bytes 0xC3 and 0xF0. A reply
    // starting with CR counts as a refusal here.
    accepted = first == '+' || first == 'e' || first == 0xC3 || first == 0xF0;
    refused = first == '?' || first == '-' || first == '\r';
  }
  // On success, the number of reply characters is returned; callers such as BSLConnect use it as
  // the length of the reply.
  if (accepted && count > 0) return static_cast<int32_t>(count);
  if (refused) return kLoaderRefused;
  return failure ? failure : kLoaderRefused;
}

// Appends '.', the checksum and the line end to the `length` characters in the command buffer.
uint32_t FinishLine(HostBSL* host, uint32_t length) {
  char* line = host->commandBuffer;
  // The '.' is part of the checksummed text. Example: "@1000." sums 64+49+48+48+48+46 = 303 =
  // 0x12F, so the line goes out as "@1000.012F\r".
  line[length++] = kSeparator;
  const uint16_t sum = BSLChecksum(line, length);
  FormatText(line + length, kLoaderBufferSize - length, "%04X%c", sum, kLineEnd);
  // Four checksum digits and the CR make five more characters; the NUL that FormatText writes is
  // not counted or sent.
  return length + 5;
}

// Closes a handle that a failed QSOpen left in the channel, so that the port is not held.
void ReleaseFailedOpen(HostBSL* host) {
  // QSOpen can fail after storing a port handle in the channel; closing it here keeps the port
  // from staying held.
  if (Channel(host)->port) QSClose(Channel(host));
}

int32_t LoadText(HostBSL* host, const char* text, size_t size, const char* path, uint32_t start) {
  TiTxtImage image;
  TiTxtError error;
  const int32_t rc = TiTxtRead(text, size, &image, &error);
  // A failed allocation is passed up unchanged so that callers can tell it from a bad file.
  if (rc == kOutOfMemory) return rc;
  if (rc < 0) {
    // These two faults return kInvalidFirmware without the log lines that the other faults write.
    if (error.fault == TiTxtFault::kNoLeadingAt || error.fault == TiTxtFault::kNoTerminator)
      return kInvalidFirmware;
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLLoadTIFile: file %s is not a valid TI-Text file (%d ms)", path,
               static_cast<int>(Elapsed(start)));
    LogMessage(host->loaderLog, kLogDetail, kLoaderTag, "BSLLoadTIFile: line %u: %s", error.line,
               TiTxtFaultText(error.fault));
    return kInvalidFirmware;
  }
  // Label, version and kind come from the file name, not from the text. Nothing on the host
  // changes until the whole file has been read without a fault.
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
  // Every vector is masked to 16 bits here, which BSLSendVectors's four-digit check relies on.
  for (uint32_t i = 0; i < kVectorCount; ++i) vectors[i] = product.image.vectors[i] & 0xFFFF;

  // A configuration without text is checked as the empty string, which passes only when its length
  // and sum are both 0.
  const char* text = product.image.text ? product.image.text : "";
  // Bounded: a text longer than its length constant is damaged whatever follows.
  const size_t actual = strnlen(text, static_cast<size_t>(product.image.length) + 1);
  // When the check fails, the host keeps no image text; BSLSendFirmware then returns kBadArgument
  // for it.
  if (actual != product.image.length || TextCharacterSum(text, actual) != product.image.sum) {
    constructionStatus = kImageDamaged;
    return;
  }
  // The copy is owned by the host and NUL-terminated, like an image loaded by LoadText.
  imageText.reset(new (std::nothrow) char[actual + 1]);
  if (!imageText) {
    constructionStatus = kOutOfMemory;
    return;
  }
  std::memcpy(imageText.get(), text, actual);
  imageText[actual] = '\0';
  imageLength = static_cast<uint32_t>(actual);
}

HostBSL::~HostBSL() {
  // A borrowed port goes back to the connection it came from. An owned one is closed.
  if (borrowed)
    BSLHandBack(this);
  else
    BSLDisconnect(this);
}

// --- Firmware image and TI-TXT files ---

int32_t BSLLoadTIText(HostBSL* host, const char* text, size_t size, const char* path) {
  if (!host) return kBadArgument;
  // An empty path still gives BSLNameFromPath a string, so the label, version and kind come out
  // empty or zero.
  return LoadText(host, text, size, path ? path : "", GetMilliseconds());
}

int32_t BSLLoadTIFile(HostBSL* host, const char* path) {
  if (!host || !path) return kBadArgument;
  const uint32_t start = GetMilliseconds();
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    const int err = errno;
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLLoadTIFile got error %d trying to open datafile %s", err, path);
    // Open errors are returned as negative errno values.
    return -err;
  }
  // One buffer of the file's size; it grows only for files whose size is not known in advance.
  struct stat st {};
  size_t capacity = 64 * 1024;
  // The extra byte lets the read loop reach end of file without growing the buffer. Example: a
  // 100-byte file gets 101 bytes; one fread returns 100, the next returns 0, and the loop ends.
  if (fstat(fileno(file), &st) == 0 && st.st_size > 0)
    capacity = static_cast<size_t>(st.st_size) + 1;
  // Size is capped here, so a huge file never costs more than the limit plus one byte.
  if (capacity > kMaxFileSize + 1) capacity = kMaxFileSize + 1;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity]);
  size_t length = 0;
  int err = 0;
  // A failed first allocation, or a failed grow, leaves `buffer` null, which ends the loop and
  // gives kOutOfMemory.
  while (buffer) {
    if (length == capacity) {
      // A buffer already past the limit stops growing; the full buffer then holds kMaxFileSize+1
      // bytes and is refused below.
      if (capacity > kMaxFileSize) break;
      // When the size is unknown, growth doubles from 64 KiB: 128 KiB, 256 KiB and so on, up to
      // the limit plus one.
      const size_t larger = capacity * 2 > kMaxFileSize + 1 ? kMaxFileSize + 1 : capacity * 2;
      std::unique_ptr<char[]> grown(new (std::nothrow) char[larger]);
      if (grown) std::memcpy(grown.get(), buffer.get(), length);
      buffer = std::move(grown);
      capacity = larger;
      continue;
    }
    const size_t got = std::fread(buffer.get() + length, 1, capacity - length, file);
    if (got == 0) {
      // A read error with errno unset is still reported, as EIO.
      if (std::ferror(file)) err = errno ? errno : EIO;
      break;
    }
    length += got;
  }
  std::fclose(file);
  if (!buffer) return kOutOfMemory;
  if (err) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLLoadTIFile got error %d trying to open datafile %s", err, path);
    return -err;
  }
  if (length > kMaxFileSize) {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLLoadTIFile: file %s is not a valid TI-Text file (%d ms)", path,
               static_cast<int>(Elapsed(start)));
    LogMessage(host->loaderLog, kLogDetail, kLoaderTag,
               "BSLLoadTIFile: the file is larger than %zu bytes", kMaxFileSize);
    return kInvalidFirmware;
  }
  return LoadText(host, buffer.get(), length, path, start);
}

int32_t BSLWriteTIFile(HostBSL* host, const char* path) {
  if (!host || !path) return kBadArgument;
  const uint32_t start = GetMilliseconds();
  std::FILE* file = std::fopen(path, "wb");
  if (!file) {
    const int err = errno;
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLWriteTIFile got error %d trying to open datafile %s", err, path);
    return -err;
  }
  // errno is cleared before writing, so that a failure that sets no errno is not blamed on an
  // older error.
  errno = 0;
  bool ok = TiTxtWriteDump(file, host->imageText ? host->imageText.get() : "", host->imageLength,
                           host->vectors);
  int err = ok ? 0 : errno;
  // fclose flushes buffered output, so its failure is a write failure too.
  if (std::fclose(file) != 0) {
    if (!err) err = errno;
    ok = false;
  }
  if (!ok) {
    // A full disk would otherwise leave a cut dump that looks complete.
    if (!err) err = EIO;
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLWriteTIFile got error %d trying to write datafile %s", err, path);
    return -err;
  }
  LogMessage(host->loaderLog, kLogMilestone, kLoaderTag, "BSLWriteTIFile wrote file %s (%d ms)",
             path, static_cast<int>(Elapsed(start)));
  return 1;
}

void BSLNameFromPath(const char* path, FirmwareName* name) {
  if (!name) return;
  *name = FirmwareName{};
  if (!path) path = "";
  // The base name starts after the last '/' or '\\', so Windows and POSIX paths both work.
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  CopyText(name->label, base);
  // The first ".txt" anywhere in the name cuts the label there.
  if (char* ext = std::strstr(name->label, ".txt")) *ext = '\0';
  const char* label = name->label;

  // The type word: upper case, up to the first space, '-' or '_'.
  constexpr size_t kWordLimit = 32;  // a word this long matches nothing
  char word[kWordLimit + 1] = {};
  size_t wordLength = 0;
  // The loop runs to the end of the word even past the limit, so wordLength tells whether the word
  // was too long.
  for (; label[wordLength] && !std::strchr(" -_", label[wordLength]); ++wordLength) {
    if (wordLength < kWordLimit)
      word[wordLength] =
          static_cast<char>(std::toupper(static_cast<unsigned char>(label[wordLength])));
  }
  uint8_t kind = wordLength < kWordLimit ? KindFromToken(word) : kKindUnknown;
  // Fallbacks for names the token table does not know: a "K4M" word, or a prefix up to the first
  // space or '_' of "RQ-LX". Example: "RQ-LX 2-12.txt" has the word "RQ"; when that matches no
  // kind, its prefix "RQ-LX" makes it a digital sensor.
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
  // Every digit after the first space or '-' counts, whatever lies between them. In "RQ-LX 2-12",
  // the first '-' leads to the digits 2, 1 and 2, which give version 212.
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

  // Only the last '-' becomes '.', and only between two digits: "RQ-LX 2-12" is shown as "RQ-LX
  // 2.12", while "RQ-LX" keeps its dash.
  if (char* dash = std::strrchr(name->label, '-')) {
    if (dash > name->label && std::isdigit(static_cast<unsigned char>(dash[-1])) &&
        std::isdigit(static_cast<unsigned char>(dash[1])))
      *dash = '.';
  }
}

// --- Loader link ---

uint16_t BSLChecksum(const char* chars, size_t count) {
  // C++ keeps the sign of a negative sum through %, hence the correction on the next line.
  int64_t sum = TextCharacterSum(chars, count) % kChecksumModulus;
  // Bytes above 0x7F count as negative; the checksum is still four digits.
  if (sum < 0) sum += kChecksumModulus;
  return static_cast<uint16_t>(sum);
}

int32_t BSLCommand(HostBSL* host, char letter, const uint32_t* values, uint32_t count, char awaited,
                   char* reply, uint32_t* elapsedMs, bool fiveDigits) {
  // No line is sent until BSLConnect, or BSLHandOff followed by a loader wake-up, has set
  // `connected`.
  if (!host || !host->connected) return kNoAnswer;
  if (count > kMaxValues) return kLoaderBadRequest;
  if (!reply || (count && !values)) return kBadArgument;
  const uint32_t digits = fiveDigits ? 5 : 4;
  // The largest value that the chosen number of hex digits can print.
  const uint32_t limit = AddressLimit(fiveDigits) - 1;
  // letter, values, '.', checksum, line end and a NUL
  if (1 + count * digits + 1 + 4 + 1 + 1 > kLoaderBufferSize) return kLoaderBadRequest;
  char* line = host->commandBuffer;
  line[0] = letter;
  uint32_t length = 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (values[i] > limit) {
      // "%04X" would print a fifth digit and the loader would read another address.
      LogMessage(host->loaderLog, kLogError, kLoaderTag,
                 "BSLCommand refused value %X: it does not fit %u digits", values[i], digits);
      return kLoaderBadRequest;
    }
    // Each value is zero-padded to a fixed width, so the loader can split the values by position
    // without separators.
    FormatText(line + length, kLoaderBufferSize - length, fiveDigits ? "%05X" : "%04X", values[i]);
    length += digits;
  }
  length = FinishLine(host, length);
  return SendLine(host, length, awaited, reply, elapsedMs, Form::kValue);
}

int32_t BSLCommand(HostBSL* host, char letter, const char* args, uint32_t count, char awaited,
                   char* reply, uint32_t* elapsedMs) {
  if (!host || !host->connected) return kNoAnswer;
  if (count > kMaxDataChars) return kLoaderBadRequest;
  // Only the version letter 'g' may go out with no data characters; every other data command needs
  // at least one.
  if (!reply || (count == 0 && letter != kVersionLetter) || (count && !args)) return kBadArgument;
  char* line = host->commandBuffer;
  line[0] = letter;
  // Data characters are copied as given; callers supply hex text, such as address digits or image
  // text.
  if (count) std::memcpy(line + 1, args, count);
  const uint32_t length = FinishLine(host, 1 + count);
  return SendLine(host, length, awaited, reply, elapsedMs, Form::kData);
}

int32_t BSLInvocation(HostBSL* host, int32_t loaderBaud) {
  if (!host) return kBadArgument;
  SerialChannel* ch = Channel(host);
  char boot[16];
  // The boot line is built at this point, so the 16-byte buffer has to hold "boot TZRK\r" and its
  // NUL.
  FormatText(boot, sizeof boot, kBootFormat, kBootArgument);
  char connect[2];
  FormatText(connect, sizeof connect, kConnectFormat, kConnectLetter);
  char reply[kLinkReplySize];
  uint32_t length = 0;
  int32_t rc = kLoaderNoAttempt;
  uint32_t tries = 0;
  for (uint32_t attempt = 1; attempt <= host->retryCount; ++attempt) {
    tries = attempt;
    QSPurge(ch);
    std::memset(reply, 0, sizeof reply);
    // The normal firmware answers at the link baud, so the boot line always goes out at that
    // speed.
    if (loaderBaud != kLinkBaud) QSHostBaud(ch, kLinkBaud);
    int32_t io = WriteLink(host, boot);
    if (io < 0) {
      rc = io;
      break;
    }
    PumpWait(kBootAnswerMs);
    if ((io = ReadLink(host, reply, &length)) < 0) {
      rc = io;
      break;
    }
    // An "ERROR" answer is retried. A "MISSING" answer or a refusal ends the attempts at once. No
    // answer at all is retried as kLoaderMissing.
    if (Contains(reply, length, kAnswerError)) {
      rc = kLoaderNotConfirmed;
      PumpWait(kRetryPauseMs);
      continue;
    }
    if (Contains(reply, length, kAnswerMissing)) {
      rc = kLoaderMissing;
      break;
    }
    // A "?\r" means the loader already runs and took "boot" for a bad line; this is reported as
    // success below.
    if (Contains(reply, length, kAnswerRejected)) {
      rc = kLoaderActive;
      break;
    }
    if (length == 0) {
      rc = kLoaderMissing;
      PumpWait(kRetryPauseMs);
      continue;
    }
    QSPurge(ch);
    // After the boot line, the loader is addressed at its own baud.
    if (loaderBaud != kLinkBaud) QSHostBaud(ch, loaderBaud);
    char cr[2] = {kLineEnd, '\0'};
    if ((io = WriteLink(host, cr)) < 0) {
      rc = io;
      break;
    }
    PumpWait(kLinkAnswerMs);
    if ((io = ReadLink(host, reply, &length)) < 0) {
      rc = io;
      break;
    }
    // Without the '$' prompt the next try starts at once, with no pause.
    if (reply[0] != kAnswerWaiting) {
      rc = kLoaderMissing;
      continue;
    }
    QSPurge(ch);
    if ((io = WriteLink(host, connect)) < 0) {
      rc = io;
      break;
    }
    PumpWait(kLinkAnswerMs);
    if ((io = ReadLink(host, reply, &length)) < 0) {
      rc = io;
      break;
    }
    // A '#' anywhere in the answer confirms the connection.
    if (std::memchr(reply, kAnswerConnected, length)) {
      rc = 1;
      break;
    }
    rc = kLoaderNotConfirmed;
    PumpWait(kRetryPauseMs);
  }
  if (rc > 0) {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag, "BSLInvocation successful (%d tries)",
               static_cast<int>(tries));
  } else if (rc == kLoaderActive) {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLInvocation found the QuorBSL already active");
    // An already active loader counts as connected, and 1 is returned.
    rc = 1;
  } else {
    LogMessage(host->loaderLog, kLogError, kLoaderTag, "BSLInvocation failed with error %d", rc);
  }
  return rc;
}

// Like BSLInvocation without the boot line: for a loader that is already running or waiting. Here
// only a reply that starts with '#' counts as connected.
int32_t BSLAttach(HostBSL* host) {
  if (!host) return kBadArgument;
  SerialChannel* ch = Channel(host);
  char connect[2];
  FormatText(connect, sizeof connect, kConnectFormat, kConnectLetter);
  const char cr[2] = {kLineEnd, '\0'};
  char reply[kLinkReplySize];
  uint32_t length = 0;
  int32_t rc = kLoaderNoAttempt;
  uint32_t tries = 0;
  for (uint32_t attempt = 1; attempt <= host->retryCount; ++attempt) {
    tries = attempt;
    QSPurge(ch);
    int32_t io = WriteLink(host, cr);
    if (io < 0) {
      rc = io;
      break;
    }
    PumpWait(kLinkAnswerMs);
    if ((io = ReadLink(host, reply, &length)) < 0) {
      rc = io;
      break;
    }
    if (Contains(reply, length, kAnswerRejected)) {
      rc = kLoaderActive;
      break;
    }
    QSPurge(ch);
    if ((io = WriteLink(host, connect)) < 0) {
      rc = io;
      break;
    }
    // This waits the longer retry pause, not the 100 ms link pause, before the '#' answer is read.
    PumpWait(kRetryPauseMs);
    if ((io = ReadLink(host, reply, &length)) < 0) {
      rc = io;
      break;
    }
    if (reply[0] == kAnswerConnected) {
      rc = 1;
      break;
    }
    rc = kLoaderNotConfirmed;
    PumpWait(kRetryPauseMs);
  }
  if (rc > 0) {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag, "BSLAttach successful (%d tries)",
               static_cast<int>(tries));
  } else if (rc == kLoaderActive) {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLAttach found the QuorBSL already active");
    rc = 1;
  } else {
    LogMessage(host->loaderLog, kLogError, kLoaderTag, "BSLAttach failed with error %d", rc);
  }
  return rc;
}

int32_t BSLCheck(HostBSL* host, const char* portName, int32_t baud) {
  if (!host) return kBadArgument;
  SerialChannel* ch = Channel(host);
  // An open port keeps its handle and only changes speed; otherwise the port is opened and becomes
  // the host's own.
  if (host->connected) {
    QSHostBaud(ch, baud);
  } else {
    const int32_t rc = QSOpen(ch, portName, baud);
    if (rc < 0) {
      ReleaseFailedOpen(host);
      LogMessage(host->loaderLog, kLogError, kLoaderTag,
                 "BSLCheck received error while opening serial port (%d)", rc);
      return rc;
    }
    host->connected = 1;
    host->borrowed = 0;
  }
  PumpWait(kSettleMs);
  QSPurge(ch);
  char reply[kLinkReplySize];
  uint32_t length = 0;
  const char cr[2] = {kLineEnd, '\0'};
  int32_t io = WriteLink(host, cr);
  if (io < 0) return io;
  PumpWait(kLinkAnswerMs);
  if ((io = ReadLink(host, reply, &length)) < 0) return io;
  if (Contains(reply, length, kAnswerRejected)) {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLCheck found the QuorBSL already active");
    return kLoaderActive;
  }
  // The '$' prompt can appear anywhere in the answer.
  if (std::memchr(reply, kAnswerWaiting, length)) {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLCheck found the QuorBSL waiting for a connection");
    return kLoaderWaiting;
  }
  LogMessage(host->loaderLog, kLogDetail, kLoaderTag,
             "BSLCheck didn't get a response from the QuorBSL");
  // An answer that is neither a refusal nor a prompt counts the same as none.
  return kNoAnswer;
}

int32_t BSLConnect(HostBSL* host, const char* portName, int32_t loaderBaud, uint8_t progress,
                   uint32_t retryCount) {
  if (!host) return kBadArgument;
  if (!portName || !portName[0]) return kBadArgument;
  host->progress = progress;
  host->retryCount = retryCount;
  // Opening over a borrowed port would close the connection's port under it.
  if (host->borrowed) BSLHandBack(host);
  SerialChannel* ch = Channel(host);
  // The port always opens at the link baud; BSLInvocation moves to loaderBaud after the boot line.
  int32_t rc = QSOpen(ch, portName, kLinkBaud);
  if (rc < 0) {
    ReleaseFailedOpen(host);
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLConnect received error while opening serial port (%d)", rc);
    return rc;
  }
  host->connected = 1;
  host->borrowed = 0;
  host->loaderVersion = 0;
  PumpWait(kSettleMs);

  // Without a single attempt nothing is connected; that is not a success.
  int32_t result = retryCount ? 1 : kLoaderNoAttempt;
  char reply[kReplySize];
  for (uint32_t attempt = 0; attempt < retryCount; ++attempt) {
    const int32_t invoked = BSLInvocation(host, loaderBaud);
    if (invoked < 0) {
      result = invoked;
      // A failed invocation still succeeds when the port turns out to hold an active loader;
      // BSLCheck only changes the baud of the open port. Any other state ends the attempts with
      // the invocation's error.
      if (BSLCheck(host, portName, loaderBaud) != kLoaderActive) break;
      result = 1;
    }
    uint32_t ms = 0;
    // The reply length comes back as g, so the "ERROR" search below covers only what was received.
    const int32_t g = BSLCommand(host, kVersionLetter, nullptr, 0, kLineEnd, reply, &ms);
    if (g < 0) {
      result = g;
      PumpWait(kRetryPauseMs);
      continue;
    }
    if (Contains(reply, static_cast<uint32_t>(g), kAnswerError)) {
      result = kLoaderNotConfirmed;
      PumpWait(kRetryPauseMs);
      continue;
    }
    int32_t version = 0;
    // The loader's version is the result. Example: the answer "+3+" makes BSLConnect return 3.
    if (ParseLoaderVersion(reply, &version)) {
      host->loaderVersion = version;
      result = version;
      break;
    }
  }
  // Every failure closes the port again, so a failed connect leaves nothing held.
  if (result < 0) {
    BSLDisconnect(host);
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLConnect failed to connect to device (error %d)", result);
  } else {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLConnect connected to device running QuorBSL version %d", host->loaderVersion);
  }
  return result;
}

int32_t BSLDisconnect(HostBSL* host) {
  // Disconnecting a host that is not connected does nothing and returns 0.
  if (!host || !host->connected) return 0;
  if (host->borrowed) {
    // The connection that lent the port closes it.
    BSLHandBack(host);
    return 0;
  }
  const int32_t rc = QSClose(Channel(host));
  host->connected = 0;
  PumpWait(kClosePauseMs);
  return rc;
}

int32_t BSLHandOff(HostBSL* host, platform::SerialPort* port, char* readBuffer,
                   const char* portName, uint8_t progress, uint32_t retryCount) {
  if (!host) return kBadArgument;
  if (!port || !readBuffer || !portName || !portName[0]) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLHandOff called with some NULL parameters");
    return kLoaderBadRequest;
  }
  // A port of the host's own is closed before the lent one takes its place.
  if (host->connected && !host->borrowed) BSLDisconnect(host);
  // 0, or a count above kMaxHandOffRetries, falls back to kDefaultRetries.
  if (retryCount == 0 || retryCount > kMaxHandOffRetries) retryCount = kDefaultRetries;
  SerialChannel* ch = Channel(host);
  ch->port = port;
  ch->baudRate = kLinkBaud;
  ch->gReadBuffer = readBuffer;
  // The lent read buffer is marked as not the channel's own.
  ch->ownsBuffer = 0;
  ch->readLength = 0;
  // The lent port is assumed to be at the link baud, with nothing read or pending yet.
  ch->pending = 0;
  std::memset(ch->portName, 0, sizeof ch->portName);
  CopyText(ch->portName, portName);
  host->progress = progress;
  host->retryCount = retryCount;
  host->connected = 1;
  host->borrowed = 1;
  return 1;
}

int32_t BSLHandBack(HostBSL* host) {
  if (!host) return kBadArgument;
  // A port of the host's own has nobody to go back to; forgetting it would leak it, still
  // locked against every other program.
  if (host->connected && !host->borrowed) BSLDisconnect(host);
  SerialChannel* ch = Channel(host);
  // A borrowed port is only forgotten, not closed, so the lending connection can go on using it.
  if (host->borrowed) {
    ch->port = nullptr;
    ch->gReadBuffer = nullptr;
    ch->ownsBuffer = 0;
  }
  ch->readLength = 0;
  ch->pending = 0;
  host->connected = 0;
  host->borrowed = 0;
  return 1;
}

// --- Flash programming ---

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
      return BSLCommand(host, kEraseLetter, &address, 1, kLineEnd, reply, &ms, fiveDigits);
    });
    // The first segment that still fails after every retry ends the erase; segments after it are
    // left as they are.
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
  // A start in the loader's area or among the vectors is refused before anything else.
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
  // The total spans every segment from start to end, the skipped loader area included, so the done
  // count jumps when the skip happens.
  const int32_t total = static_cast<int32_t>((end - start) / kFlashSegment);
  char reply[kReplySize];
  uint32_t segment = 0;
  // start == end sends no erase, returns 1, and still reports final progress.
  for (uint32_t address = start; address < end; ++segment) {
    // Progress is reported every tenth segment; a callback that returns false cancels before that
    // segment is erased.
    if (host->progress && segment % kEraseProgressEvery == 0 &&
        !ReportProgress(host, total, static_cast<int32_t>((address - start) / kFlashSegment), 1,
                        kEraseLetter)) {
      rc = kCancelled;
      break;
    }
    rc = WithRetries(host, [&] {
      uint32_t ms = 0;
      return BSLCommand(host, kEraseLetter, &address, 1, kLineEnd, reply, &ms, fiveDigits);
    });
    if (rc < 0) break;
    address += kFlashSegment;
    // The loader's area and the vectors are never erased.
    if (address >= kLoaderAreaStart && address <= 0xFFFF) address = 0x10000;
  }
  // The final report at stage 2 goes out after a failure or a cancel too, so a progress line can
  // end.
  if (host->progress) ReportProgress(host, total, total, 2, kEraseLetter);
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
    // The address goes out as data characters after '@'. Example: 0x1000 with four digits is sent
    // as "@1000.012F\r".
    FormatText(digits, sizeof digits, fiveDigits ? "%05X" : "%04X", address);
    const uint32_t count = fiveDigits ? 5 : 4;
    char reply[kReplySize];
    rc = WithRetries(host, [&] {
      uint32_t ms = 0;
      return BSLCommand(host, kAddressLetter, digits, count, kLineEnd, reply, &ms);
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
    // Block data go out as data characters, so SendLine judges the reply by its first byte only.
    rc = BSLCommand(host, kWriteLetter, host->blockBuffer, count, kLineEnd, reply, &ms);
    if (rc > 0) break;
    PumpWait(kRetryPauseMs);
    // The address is sent again after every failed try, the last one included; if that fails, its
    // error is returned in place of the block's.
    const int32_t addressed = BSLSendAddress(host, blockAddress, fiveDigits);
    if (addressed < 0) return addressed;
  }
  return rc;
}

// Checks every marker of the image text before anything is sent: '@' and five digits, and
// every section, an empty one too, below the address digits' limit (with four digits the first
// digit is dropped, so a marker at 0x10000 would go out as "@0000"). Returns the offending
// marker's address in `*address`.
bool CheckImageMarkers(const HostBSL* host, bool fiveDigits, uint32_t* address) {
  const char* text = host->imageText.get();
  const uint32_t length = host->imageLength;
  uint32_t i = 0;
  while (i < length) {
    // A section must start with '@' and a full marker, or the whole image is refused with address
    // 0.
    if (i + kMarkerLength > length || text[i] != '@') {
      *address = 0;
      return false;
    }
    uint32_t a = 0;
    for (uint32_t k = 1; k < kMarkerLength; ++k) {
      const char c = text[i + k];
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        *address = 0;
        return false;
      }
      // Hex digits of either case are read here, although a loaded image is written in upper case.
      a = a * 16 +
          static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                    ? c - '0'
                                    : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
    }
    i += kMarkerLength;
    const char* next = static_cast<const char*>(std::memchr(text + i, '@', length - i));
    const uint32_t sectionEnd = next ? static_cast<uint32_t>(next - text) : length;
    // A section's end is rounded up by half a byte. Example: "@0FF00" followed by 8 digits ends at
    // 0xFF04, and this end must not pass the limit.
    const uint64_t sectionEndAddress = a + (static_cast<uint64_t>(sectionEnd - i) + 1) / 2;
    if (a >= AddressLimit(fiveDigits) || sectionEndAddress > AddressLimit(fiveDigits)) {
      *address = a;
      return false;
    }
    i = sectionEnd;
  }
  return true;
}

}  // namespace

int32_t BSLSendFirmware(HostBSL* host, bool fiveDigits) {
  if (!host) return kBadArgument;
  const uint32_t start = GetMilliseconds();
  const char* text = host->imageText.get();
  if (!text) return kBadArgument;
  // An image that does not start with a marker is refused before CheckImageMarkers reads it.
  if (text[0] != '@') return kLoaderBadRequest;
  uint32_t badAddress = 0;
  // The whole image is checked before the first byte goes out, so a refused image never leaves a
  // half-written flash.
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
    // Positions count marker characters too, so progress calls come at multiples of kBlockDigits
    // in the text, not in the data.
    if (host->progress && position % kBlockDigits == 0 &&
        !ReportProgress(host, total, static_cast<int32_t>(position), 1, kWriteLetter)) {
      rc = kCancelled;
      break;
    }
    // A marker first sends any pending partial block at the old address, then selects the new
    // address.
    if (text[position] == '@') {
      if (blockLength) {
        rc = SendBlock(host, blockLength, blockAddress, fiveDigits);
        if (rc < 0) break;
        blockLength = 0;
      }
      // With four digits, the marker's first digit is skipped. Example: "@01000" is sent as
      // "1000", and as "01000" with five digits.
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
      // Each full block moves the address on by half its character count, since two hex characters
      // make one byte.
      blockAddress += kBlockDigits / 2;
      blockLength = 0;
    }
  }
  // A partial block left at the end of the text goes out only if no earlier step failed.
  if (blockLength && rc > 0) rc = SendBlock(host, blockLength, blockAddress, fiveDigits);
  if (host->progress) ReportProgress(host, total, total, 2, kWriteLetter);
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
    // Vectors go out as four hex digits, so a value above 0xFFFF is refused before anything is
    // sent.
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
    // All 16 vectors go out in one line of four-digit values, and the line waits for '+' instead
    // of CR.
    return BSLCommand(host, kVectorsLetter, host->vectors, kVectorCount, kVectorsAck, reply, &ms,
                      false);
  });
  if (rc < 0) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLSendVectors with digital sensor didn't hear ACK");
    // When every try fails, the error is logged and 0 is returned instead of a negative code.
    rc = 0;
  }
  LogMessage(host->loaderLog, kLogMilestone, kLoaderTag, "BSLSendVectors successful");
  return rc;
}
