// Files: the only way the engine reads, writes, replaces and removes files and makes folders.
//
// The real backend works on the operating system's files; a test installs a double (for example
// one whose disk is full) with SetFiles. Every operation returns 1 (or a size) on success and a
// file error on failure. File errors lie in a range of their own, below every engine code, so
// that no caller can read "file not found" as "no answer" or "cancelled"; FileErrorNumber gives
// back the system's error number for a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// File errors are kFileErrorBase minus the system's error number (ENOENT gives -10002).
inline constexpr int32_t kFileErrorBase = -10000;
// The file holds more than the caller's bound.
inline constexpr int32_t kFileTooLarge = kFileErrorBase - 4096;
// HoldFile: another update holds the file.
inline constexpr int32_t kFileHeld = kFileErrorBase - 4097;
// (kFileHeld, below, follows it.)

// The file error for the system's error number `error` (0 is taken as EIO).
int32_t FileError(int error);
bool IsFileError(int32_t rc);
// The system's error number a file error carries, negated as messages show it ("Error -2");
// kFileTooLarge gives -EFBIG.
int32_t FileErrorNumber(int32_t rc);
// Whether a file error means that bytes could not be written (a full disk, a quota or size
// limit, a failed write) rather than that the file could not be made or opened.
bool IsFileWriteError(int32_t rc);
// A short text for a file error ("No such file or directory").
std::string FileErrorText(int32_t rc);

class Files {
 public:
  virtual ~Files() = default;
  // Reads the regular file at `path` whole into `*bytes`. A path that names no regular file
  // (a folder, a pipe, a device) is refused without blocking. More than `maxBytes` bytes:
  // kFileTooLarge.
  virtual int32_t ReadFile(const char* path, size_t maxBytes, std::string* bytes) = 0;
  // Replaces the file at `path` with `bytes`: written beside it under a new name, synced, then
  // renamed into place, so a crash or a full disk leaves either the old file or the new one.
  // A path that names something other than a file (a device, a folder) is refused.
  // With `backupsKept` > 0, an existing file whose bytes differ is first kept beside it as
  // "<path>.<yyyymmdd-hhmmss>.bak" (local time; "-2", "-3"... for more in one second) and only
  // the newest `backupsKept` such backups stay. `*backupPath` (may be null) receives the
  // backup's path, empty when none was made.
  virtual int32_t ReplaceFile(const char* path, const std::string& bytes, size_t backupsKept,
                              std::string* backupPath) = 0;
  // Appends `bytes` to the file at `path`, creating it.
  virtual int32_t AppendToFile(const char* path, const std::string& bytes) = 0;
  // The size of the file at `path` in bytes, or a file error.
  virtual int64_t FileSize(const char* path) = 0;
  // Removes the file at `path`; a file that is not there counts as removed.
  virtual int32_t RemoveFile(const char* path) = 0;
  // Renames `from` to `to`, replacing `to`.
  virtual int32_t RenameFile(const char* from, const char* to) = 0;
  // Makes the folder `path` and every missing folder above it.
  virtual int32_t MakeFolders(const char* path) = 0;
  // Renames the file at `path` to a dated backup beside it, named as ReplaceFile names them,
  // and keeps only the newest `backupsKept` backups. `*backupPath` (may be null) receives the
  // new name. A file that is not there: FileError(ENOENT).
  virtual int32_t RetireFile(const char* path, size_t backupsKept, std::string* backupPath) = 0;
  // Takes an exclusive hold on `path` (created when missing) for as long as the returned
  // handle (> 0) is not released: another process, or another hold in this one, gets
  // kFileHeld. The hold ends when the program ends, however it ends.
  virtual int32_t HoldFile(const char* path) = 0;
  virtual void ReleaseFile(int32_t handle) = 0;
};

// The files in force: the real ones unless a test installed others.
Files& CurrentFiles();
// Installs `files` (not owned; null restores the real files) and returns what was installed
// before (null for the real files).
Files* SetFiles(Files* files);

}  // namespace platform
