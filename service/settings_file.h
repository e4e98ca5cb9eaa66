// Saving a device's settings before its firmware is replaced and restoring them afterwards.
// QPSaveInfo captures them into the service (by the kind's row of settings_kinds.h) and writes
// the settings file; QPRestoreInfo writes them back to the device, from memory when the service
// still holds them, else from the file that an earlier run left. The file's text is
// settings_text.h's.
//
// Files are reached only through the files seam (platform/files.h). Writing never leaves a
// half-written settings file behind: the new text replaces the file whole or not at all. An
// existing file with other contents is first kept as "<path>.<yyyymmdd-hhmmss>.bak" beside
// it, the newest kSettingsBackupsKept of them kept, so that a run that captures a half-updated
// device cannot overwrite the only copy of the calibration.
//
// File errors come back in the files' own range (platform::IsFileError), never as a code a
// caller could take for a device's answer or the user's choice, except for the three codes
// below that the reader's callers tell the user about.
#pragma once

#include <cstddef>
#include <cstdint>

#include "service/instrument_service.h"

// Codes of ReadInfoFile.
inline constexpr int32_t kSettingsFileNotFound = -102;
inline constexpr int32_t kSettingsFileDenied = -105;     // no permission to read it
inline constexpr int32_t kSettingsFileBadHandle = -106;  // a folder, a pipe: not a file to read

// The settings read differently on every read of a capture: nothing is saved.
inline constexpr int32_t kSettingsUnsteady = -107;
// How often a capture reads the settings at most, waiting for two reads that agree, and how
// often a restore writes them at most, waiting for a read-back that shows them.
inline constexpr int kCaptureReads = 3;
inline constexpr int kRestoreWrites = 3;

inline constexpr size_t kSettingsBackupsKept = 5;
// A real settings file is a few kilobytes; anything larger is not read.
inline constexpr size_t kSettingsFileMaxSize = 256 * 1024;

// Captures the settings of the connected device (by its kind) into the service and writes them
// to `path`. The device's answers carry no check, so a byte lost or damaged on the line would
// make a value read once wrong unseen: the settings are read until two reads agree (as the
// file would hold them), at most kCaptureReads times; kSettingsUnsteady when no two agree
// (nothing saved, nothing held). 1 on success; kNotInitialised for a data logger without a name
// (nothing saved, nothing held); kKindNotSupported for a kind without settings; the capture's code;
// or WriteInfoFile's code (the settings then stay held). A partial capture is saved and returns 1:
// some settings failed and others were read (also when the failed one was the last query),
// unless the device stopped answering. Afterwards the service's missedMask holds the settings
// of the kind's capture that were not got (logged by name), whatever the result.
int32_t QPSaveInfo(InstrumentService* s, const char* path);
// Writes the held settings back, reading `path` first when none are held. A non-empty
// `newSerialNumber` (at most 15 characters taken) replaces the serial number first; an empty
// one counts as none (logged, nothing sent for it). For the Sorbex 4 a new serial number also
// moves a held config number by the change of the serial number's character sum (unsigned
// 32-bit); without a held config nothing is sent for it. Returns the write-back's result (not
// negative, or kSomeFailed, on success), ReadInfoFile's code, or kKindNotSupported. For a data
// logger the record's have mask then holds the settings written.
int32_t QPRestoreInfo(InstrumentService* s, const char* path, const char* newSerialNumber);
// QPRestoreInfo, then what was written read back (a byte lost or damaged on the line changes a
// value unseen) and written again while the device does not show it, at most kRestoreWrites
// writes in all. QPRestoreInfo's result; kSomeFailed when the device still does not show the
// settings. The settings held stay as they were meant. For a sensor the address and the
// calibration are compared; a sensor without a valid address to restore is not read back.
int32_t QPRestoreInfoChecked(InstrumentService* s, const char* path, const char* newSerialNumber);
// Writes the held settings as the text of the service's kind. 1; kBadArgument for a null or
// empty path; or the file error of the replace (the earlier file, if any, is then unchanged).
int32_t WriteInfoFile(InstrumentService* s, const char* path);
// Reads `path` into the service with the reader of the service's kind (ParseInfoText). Not
// negative on success; kBadArgument; kSettingsFileNotFound, kSettingsFileDenied,
// kSettingsFileBadHandle; kOutOfMemory for a file larger than kSettingsFileMaxSize; another
// file error; or ParseInfoText's kKindNotSupported or kUnrecognised.
int32_t ReadInfoFile(InstrumentService* s, const char* path);
