// The settings file: a device's settings captured before its firmware is replaced and written
// back afterwards. QPSaveInfo captures them into the service and writes the file; QPRestoreInfo
// writes them back to the device, from memory when the service still holds them, else from the
// file that an earlier run left.
//
// The file is 8-bit text with "\r\n" line ends: the header line, an empty line, then one
// key="value" line per setting (values unescaped, numbers in decimal). Three bodies exist, by
// device kind: data loggers (2, 3, 4), the digital sensor (10) and the instruments (the rest).
//
// Writing never leaves a half-written settings file behind: the text goes to "<path>.new",
// which replaces the file by a rename only when all of it is on disk. An existing file with
// other contents is first kept as "<path>.<yyyymmdd-hhmmss>.bak" beside it, the newest
// kSettingsBackupsKept of them kept, so that a run that captures a half-updated device cannot
// overwrite the only copy of the calibration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/instrument_service.h"

// Codes of ReadInfoFile.
inline constexpr int32_t kSettingsFileNotFound = -102;
inline constexpr int32_t kSettingsFileDenied = -105;     // no permission to read it
inline constexpr int32_t kSettingsFileBadHandle = -106;  // opened but not readable as a file

inline constexpr size_t kSettingsBackupsKept = 5;
// A real settings file is a few kilobytes; anything larger is not read.
inline constexpr size_t kSettingsFileMaxSize = 256 * 1024;

inline constexpr const char* kSettingsHeader =
    "***** Auto-Generated Settings File -- DO NOT EDIT *****\r\n\r\n";

// Captures the settings of the connected device (by its kind) into the service and writes them
// to `path`. 1 on success; kNotInitialised for a data logger without a name (nothing saved,
// nothing held); kKindNotSupported for a kind without settings; the capture's code; or
// WriteInfoFile's code (the settings then stay held). A partial capture (kSomeFailed) is saved.
int32_t QPSaveInfo(InstrumentService* s, const char* path);
// Writes the held settings back, reading `path` first when none are held. A non-empty
// `newSerialNumber` (at most 15 characters taken) replaces the serial number first (an empty one
// counts as none: logged, nothing sent for it); for the
// Sorbex 4 it also adjusts the config number by the change of the serial number's character
// sum. Returns the write-back's result (not negative, or kSomeFailed, on success), ReadInfoFile's
// code, or kKindNotSupported. For a data logger the record's have mask then holds the settings
// written.
int32_t QPRestoreInfo(InstrumentService* s, const char* path, const char* newSerialNumber);
// Writes the held settings as the body of the service's kind. 1; kBadArgument for a null or
// empty path; or the negated errno of the create, a write, the flush or the rename (the
// earlier file, if any, is then unchanged).
int32_t WriteInfoFile(InstrumentService* s, const char* path);
// Reads `path` into the service with the reader of the service's kind. Not negative on success;
// kBadArgument; kSettingsFileNotFound, kSettingsFileDenied, kSettingsFileBadHandle, or another
// negated errno; kOutOfMemory for a file larger than kSettingsFileMaxSize; kKindNotSupported;
// kUnrecognised when the kind's type line is missing.
int32_t ReadInfoFile(InstrumentService* s, const char* path);

// The readers behind ReadInfoFile, on the file's text (NUL-terminated): the reader of the
// service's kind. Bounded: any text is safe. Same results as ReadInfoFile's parsing step.
int32_t ParseInfoText(InstrumentService* s, const char* text);
// The whole file's text, header and the body of the service's kind, as WriteInfoFile writes it.
std::string FormatInfoText(const InstrumentService* s);
