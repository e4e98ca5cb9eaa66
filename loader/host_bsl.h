// The host side of the on-device bootstrap loader (QuorBSL): the firmware image to program
// (host_bsl_image.cpp), the link to the loader (host_bsl_link.cpp) and the flash operations
// (host_bsl_flash.cpp).
//
// HostBSL holds the image as image text (see loader/ti_txt.h) and a table of 16 interrupt
// vectors. It starts with the image compiled into the build; BSLLoadTIFile replaces it with a
// TI-TXT file. The loader is reached either on a port of its own (BSLConnect ... BSLDisconnect)
// or on the open channel that the device connection lends (BSLHandOff ... BSLHandBack).
//
// Every loader command is one line: letter, arguments, '.', four-digit checksum, carriage
// return. Each flash operation retries every command up to the retry count, with a pumped
// pause of 175 ms between tries. All log lines carry the tag "QuorBSL".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "loader/built_in_image.h"
#include "loader/ti_txt.h"
#include "serial/progress.h"
#include "serial/result_codes.h"
#include "serial/serial_channel.h"

// Result codes of the loader host (the channel's codes pass through unchanged).
inline constexpr int32_t kLoaderRefused = -1;      // the loader refused or replied unexpectedly
inline constexpr int32_t kLoaderBadRequest = -11;  // too much for one command, an address that
                                                   // does not fit, the loader's own area, ...
inline constexpr int32_t kLoaderNoAttempt = -22;   // the retry count allowed no attempt
inline constexpr int32_t kLoaderActive = kLoaderAnswered;    // -80 running and connected
inline constexpr int32_t kLoaderWaiting = kLoaderAnswered2;  // -81 waiting for a connection
inline constexpr int32_t kLoaderNotConfirmed = -110;         // "ERROR", or no '#' after 'P'
inline constexpr int32_t kLoaderMissing = -112;              // no loader, silence, or no '$'

inline constexpr const char* kLoaderTag = "QuorBSL";
inline constexpr size_t kLabelSize = 65;          // up to 64 characters
inline constexpr size_t kLoaderBufferSize = 544;  // command line, data block
inline constexpr size_t kReplySize = 21;          // a reply keeps at most 20 characters
inline constexpr uint32_t kMaxValues = 128;       // value-form arguments of one command
inline constexpr uint32_t kMaxDataChars = 512;    // data-form argument characters of one command
inline constexpr uint32_t kBlockDigits = 512;     // image characters per 'W' block (256 bytes)
inline constexpr uint32_t kFlashSegment = 512;    // bytes per main flash segment
inline constexpr int32_t kLinkBaud = 9600;        // the device firmware's rate for "boot"
inline constexpr uint32_t kDefaultRetries = 3;    // BSLHandOff's retry count when out of range
inline constexpr uint32_t kMaxHandOffRetries = 5;
inline constexpr uint32_t kFourDigitLimit = 0x10000;  // first address four digits cannot carry
inline constexpr char kLoaderLineEnd = '\r';          // ends every line and most replies
inline constexpr uint32_t kLoaderRetryPauseMs = 175;  // pumped pause between tries of a command

// The first address that the loader's address form cannot carry: 0x10000 with four digits,
// 0x100000 with five. Every address that reaches a line is below it.
constexpr uint32_t AddressLimit(bool fiveDigits) {
  return fiveDigits ? kAddressLimit : kFourDigitLimit;
}

struct HostBSL {
  // The image, label and kind of the build's product configuration. Check constructionStatus:
  // 0, or kImageDamaged when the compiled-in text does not match its check values (the host
  // then holds no image at all, so a damaged image is never programmed).
  explicit HostBSL(EventLog* log);
  HostBSL(EventLog* log, const ProductConfiguration& product);
  // Closes a port this host opened itself; a borrowed port is left to its owner.
  ~HostBSL();
  HostBSL(const HostBSL&) = delete;
  HostBSL& operator=(const HostBSL&) = delete;

  SerialChannel channel;                  // its own port, or the one lent by BSLHandOff
  int32_t loaderVersion = 0;              // reported by the loader at BSLConnect
  char label[kLabelSize] = {};            // the image's display label
  int32_t firmwareVersion = 0;            // from the firmware file's name; 0 for the built-in image
  uint8_t deviceKind = 0;                 // the kind the image is for; 0 when the name says none
  int32_t constructionStatus = 0;         // 0, kOutOfMemory or kImageDamaged
  uint32_t imageLength = 0;               // characters of the image text
  std::unique_ptr<char[]> imageText;      // NUL-terminated; null when there is no image
  uint32_t vectors[kVectorCount] = {};    // for 0xFFE0, 0xFFE2 ... 0xFFFE, each 0..0xFFFF
  EventLog* loaderLog = nullptr;          // the channel's log too; may be null
  uint8_t connected = 0;                  // the channel is usable for loader commands
  uint8_t borrowed = 0;                   // the channel's port and buffer belong to a connection
  uint8_t progress = 0;                   // erase and write operations call onProgress
  uint32_t retryCount = kDefaultRetries;  // attempts per loader command
  // Erasing and writing report here while `progress` is set: `total` is the size of the whole
  // job (segments when erasing, image characters when writing), `done` the part done; stage
  // kStageWorking while the job runs, kStageFinished once at its end (also after a cancel or a
  // failed command; a request refused before the start reports nothing); operation
  // kOperationErase or kOperationWrite. False cancels with kCancelled.
  ProgressHook onProgress;
  char commandBuffer[kLoaderBufferSize] = {};  // the command line being sent
  char blockBuffer[kLoaderBufferSize] = {};    // the 'W' block being assembled
};

// --- Firmware image and TI-TXT files ---

// Loads the TI-TXT file at `path` and takes the label, firmware version and kind from its name.
// Returns 1; kInvalidFirmware when the file is not valid TI-TXT (logged at level 10, except for
// a file that does not begin with '@' or has no 'q'); kOutOfMemory; a file error
// (platform/files.h) when the file cannot be opened or read. On failure nothing held before the
// call changes.
int32_t BSLLoadTIFile(HostBSL* host, const char* path);

// BSLLoadTIFile's reader on a buffer: `text[0..size)` is the file's content and `path` its name.
// Same results and log lines; the fuzz target and the tests reach the reader through here.
int32_t BSLLoadTIText(HostBSL* host, const char* text, size_t size, const char* path);

// Writes the current image as a dump for inspection (see TiTxtDumpText; it is not input for
// BSLLoadTIFile), replacing the file whole. Returns 1, or a file error (platform/files.h) when
// it cannot be written (a full disk is reported, not hidden, and leaves no cut dump).
int32_t BSLWriteTIFile(HostBSL* host, const char* path);

struct FirmwareName {
  char label[kLabelSize];  // the file name without its folder, cut at ".txt"
  int32_t version;         // the digits after the first space or '-', 0 when none
  uint8_t kind;            // the kind the name's type word names, 0 when none
};

// Takes the label, version and kind from a firmware file's path. The folder ends at the last
// '/' or '\'. "C:\fw\K4M 3.04.txt" gives "K4M 3.04", 304, kind 10; "RK20-2-41.txt" gives
// "RK20-2.41", 241, kind 3; "Readme.txt" gives kind 0, version 0. A version too large for
// 32 bits counts as none.
void BSLNameFromPath(const char* path, FirmwareName* name);

// --- Loader link ---

// The line checksum: the sum of `chars` (letter, arguments and '.'), each a signed byte, modulo
// 65535. A sum of 65535 gives 0.
uint16_t BSLChecksum(const char* chars, size_t count);

// Value form: each value as "%04X", or "%05X" when `fiveDigits` is set. Data form: `args` as
// they are (null with `count` 0 only for 'g'). `reply` must hold kReplySize bytes; it receives
// at most 20 reply characters and a NUL. Sends once, waits up to 1000 ms for `awaited`, and
// judges the reply by its first character. Returns the number of reply characters when the
// loader accepted; kLoaderRefused; kNoAnswer when not connected (nothing is written) or nothing
// came back; kBadArgument for a missing reply buffer or arguments; kLoaderBadRequest for more
// than 128 values, more than 512 characters, a line longer than the command buffer, or a value
// that does not fit its digits; the channel's codes.
int32_t BSLCommand(HostBSL* host, char letter, const uint32_t* values, uint32_t count, char awaited,
                   char* reply, uint32_t* elapsedMs, bool fiveDigits);
int32_t BSLCommand(HostBSL* host, char letter, const char* args, uint32_t count, char awaited,
                   char* reply, uint32_t* elapsedMs);

// Starts the loader through the device's firmware ("boot TZRK\r" at 9600 baud) and connects
// to it (carriage return, then 'P', at `loaderBaud`). Returns 1 (also when the loader was
// already running), kLoaderNotConfirmed, kLoaderMissing, kLoaderNoAttempt, or a channel error.
int32_t BSLInvocation(HostBSL* host, int32_t loaderBaud);

// Connects to a loader that is waiting (carriage return, then 'P'). Returns 1 (also when it
// was already connected), kLoaderNotConfirmed, kLoaderNoAttempt, or a channel error.
int32_t BSLAttach(HostBSL* host);

// Probes for a loader: switches the ready channel to `baud`, or opens `portName` at `baud`.
// Returns kLoaderActive (running and connected), kLoaderWaiting, kNoAnswer, or a channel error.
int32_t BSLCheck(HostBSL* host, const char* portName, int32_t baud);

// Own-port road: opens `portName` at 9600, starts and connects the loader, asks its version.
// Returns the version (positive), or a negative code after closing the port again;
// kBadArgument for a missing name (no port touched); kLoaderNoAttempt for a retry count of 0.
int32_t BSLConnect(HostBSL* host, const char* portName, int32_t loaderBaud, uint8_t progress,
                   uint32_t retryCount);

// Closes the host's own port. Returns 1 closed, 0 nothing to close (a borrowed port is only
// forgotten), or the channel's close error.
int32_t BSLDisconnect(HostBSL* host);

// Borrowed-channel road: uses the connection's open port, receive buffer and port name. A retry
// count of 0 or more than 5 becomes 3. Returns 1, or kLoaderBadRequest when the port, the buffer
// or the name is missing. A port of the host's own that was still open is closed first.
int32_t BSLHandOff(HostBSL* host, platform::SerialPort* port, char* readBuffer,
                   const char* portName, uint8_t progress, uint32_t retryCount);
// The same with the lending connection's channel: its open port, its receive buffer and its port
// name. kLoaderBadRequest for a missing channel or one that is not open.
int32_t BSLHandOff(HostBSL* host, SerialChannel* lender, uint8_t progress, uint32_t retryCount);

// Forgets the borrowed port and buffer without closing them (the connection owns them) and
// clears the connected flag. A port of the host's own is closed rather than leaked. Returns 1.
int32_t BSLHandBack(HostBSL* host);

// --- Flash programming ---

// Erases `count` information segments from `first`, `step` bytes apart ('X' per segment).
// Returns the last reply's length, or the first failure; kBadArgument for a count of 0;
// kLoaderBadRequest, before anything is sent, when a segment lies beyond the address digits.
int32_t BSLEraseINFO(HostBSL* host, uint32_t first, uint32_t count, uint32_t step, bool fiveDigits);

// Erases the main flash from `start` up to `end` (excluded) in 512-byte segments, skipping the
// loader's area and the vectors (the walk continues at 0x10000). Reports progress every tenth
// segment and once at the end. Returns the last reply's length; kLoaderBadRequest for a start in
// the loader's area or an end beyond the address digits' limit (nothing is sent);
// kBadArgument for an end below the start; kCancelled; or the failing command's code. An empty
// range sends nothing, makes the final progress call and returns 1.
int32_t BSLEraseFlash(HostBSL* host, uint32_t start, uint32_t end, bool fiveDigits);

// Tells the loader where the next data go ('@' with four or five digits). Returns the reply's
// length, kLoaderBadRequest for an address that does not fit four digits, or the failure.
int32_t BSLSendAddress(HostBSL* host, uint32_t address, bool fiveDigits);

// Writes the whole image text in 'W' blocks of up to 512 digits; a block that fails is sent
// again after its address. Reports progress every 512 image characters and once at the end.
// Returns the last reply's length; kBadArgument without an image; kLoaderBadRequest for an
// image that does not begin with '@', has a damaged marker, or has a section (an empty one
// too) at or past the address digits' limit, before anything is sent; kCancelled; or the
// failing command's code.
int32_t BSLSendFirmware(HostBSL* host, bool fiveDigits);

// A stretch of the device's flash, from `start` up to the byte before `end`.
struct FlashRange {
  uint32_t start;
  uint32_t end;
};

// Whether the image fits the device before anything is erased: 1 when every byte of the image
// text lies in one of `ranges`, outside the loader's area and the vectors' segment (0xFA00 to
// 0xFFFF, which BSLEraseFlash skips), and (without
// `fiveDigits`) below 0x10000; 0 with the first byte that does not in `*address` (0 for a
// damaged marker); kBadArgument without an image.
int32_t BSLImageFits(const HostBSL* host, const FlashRange* ranges, size_t count, bool fiveDigits,
                     uint32_t* address);

// Writes the 16 vectors ('V', awaiting '+'). Returns the reply's length, or 0 when no
// acknowledgement was heard: the device may restart before it reaches the host;
// kLoaderBadRequest, with nothing sent, for a vector beyond 0xFFFF.
int32_t BSLSendVectors(HostBSL* host);
