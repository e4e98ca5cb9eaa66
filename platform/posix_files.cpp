// Files on a POSIX system. Every errno is turned into a file error in FileError, nowhere else.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "platform/files.h"
#include "platform/files_backend.h"

namespace platform {
namespace {

int32_t LastError() {
  return FileError(errno);
}

int32_t WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    done += static_cast<size_t>(n);
  }
  return 1;
}

// Writes `bytes` to a new file `path` (which must not exist), synced; removes it on failure.
int32_t WriteNewFile(const std::string& path, const std::string& bytes, bool replaceExisting) {
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (replaceExisting ? O_TRUNC : O_EXCL);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return LastError();
  int32_t rc = WriteAll(fd, bytes);
  if (rc > 0 && ::fsync(fd) != 0) rc = LastError();
  if (::close(fd) != 0 && rc > 0) rc = LastError();
  if (rc < 0) ::unlink(path.c_str());
  return rc;
}

void SyncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

class PosixFiles final : public Files {
 public:
  int32_t ReadFile(const char* path, size_t maxBytes, std::string* bytes) override {
    if (!path || !bytes) return FileError(EINVAL);
    bytes->clear();
    // Not blocking: a path that names a pipe must not hang the caller.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return LastError();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int32_t rc = LastError();
      ::close(fd);
      return rc;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return FileError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
      ::close(fd);
      return kFileTooLarge;
    }
    int32_t rc = 1;
    try {
      bytes->reserve(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
      ::close(fd);
      return FileError(ENOMEM);
    }
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        rc = LastError();
        break;
      }
      if (n == 0) break;
      if (bytes->size() + static_cast<size_t>(n) > maxBytes) {  // the file grew
        rc = kFileTooLarge;
        break;
      }
      try {
        bytes->append(buffer, static_cast<size_t>(n));
      } catch (const std::bad_alloc&) {
        rc = FileError(ENOMEM);
        break;
      }
    }
    ::close(fd);
    if (rc < 0) bytes->clear();
    return rc;
  }

  int32_t ReplaceFile(const char* path, const std::string& bytes, size_t backupsKept,
                      std::string* backupPath) override {
    if (backupPath) backupPath->clear();
    if (!path || !path[0]) return FileError(EINVAL);
    // Only a file is replaced: renaming over a device, a folder or a pipe would destroy it.
    struct stat st {};
    if (::lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      return FileError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    const std::string temp = std::string(path) + ".new";
    int32_t rc = WriteNewFile(temp, bytes, true);
    if (rc < 0) return rc;
    if (backupsKept > 0) {
      rc = KeepBackup(path, bytes, backupsKept, backupPath);
      if (rc < 0) {
        ::unlink(temp.c_str());
        return rc;
      }
    }
    if (::rename(temp.c_str(), path) != 0) {
      rc = LastError();
      ::unlink(temp.c_str());
      return rc;
    }
    SyncFolder(std::filesystem::path(path).parent_path());
    return 1;
  }

  int32_t AppendToFile(const char* path, const std::string& bytes) override {
    if (!path) return FileError(EINVAL);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return LastError();
    int32_t rc = WriteAll(fd, bytes);
    if (::close(fd) != 0 && rc > 0) rc = LastError();
    return rc;
  }

  int64_t FileSize(const char* path) override {
    if (!path) return FileError(EINVAL);
    struct stat st {};
    if (::stat(path, &st) != 0) return LastError();
    return static_cast<int64_t>(st.st_size);
  }

  int32_t RemoveFile(const char* path) override {
    if (!path) return FileError(EINVAL);
    if (::unlink(path) != 0 && errno != ENOENT) return LastError();
    return 1;
  }

  int32_t RenameFile(const char* from, const char* to) override {
    if (!from || !to) return FileError(EINVAL);
    if (::rename(from, to) != 0) return LastError();
    SyncFolder(std::filesystem::path(to).parent_path());
    return 1;
  }

  int32_t MakeFolders(const char* path) override {
    if (!path || !path[0]) return FileError(EINVAL);
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return FileError(ec.value());
    if (!std::filesystem::is_directory(path, ec)) return FileError(ENOTDIR);
    return 1;
  }

  int32_t RetireFile(const char* path, size_t kept, std::string* backupPath) override {
    if (backupPath) backupPath->clear();
    if (!path || !path[0]) return FileError(EINVAL);
    struct stat st {};
    if (::lstat(path, &st) != 0) return LastError();
    const std::string date = BackupDate();
    for (int n = 1; n <= kMaxBackupsPerSecond; ++n) {
      const std::string backup = BackupName(path, date, n);
      // link + unlink rather than rename: an existing backup of that name is never replaced.
      if (::link(path, backup.c_str()) != 0) {
        if (errno == EEXIST) continue;
        return LastError();
      }
      if (::unlink(path) != 0) {
        const int32_t rc = LastError();
        ::unlink(backup.c_str());
        return rc;
      }
      SyncFolder(std::filesystem::path(path).parent_path());
      if (backupPath) *backupPath = backup;
      PruneBackups(path, kept);
      return 1;
    }
    return FileError(EEXIST);
  }

  int32_t HoldFile(const char* path) override {
    if (!path || !path[0]) return FileError(EINVAL);
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return LastError();
    // flock holds belong to the open file: a second open in this process is refused as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      return error == EWOULDBLOCK ? kFileHeld : FileError(error);
    }
    return fd + 1;
  }

  void ReleaseFile(int32_t handle) override {
    if (handle > 0) ::close(handle - 1);
  }

 private:
  // Keeps the file at `path`, when there is one whose bytes differ from `bytes`, as a dated
  // backup beside it.
  int32_t KeepBackup(const char* path, const std::string& bytes, size_t kept,
                     std::string* backupPath) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return errno == ENOENT ? 1 : LastError();
    if (!S_ISREG(st.st_mode)) return 1;  // not a plain file; the rename reports what is wrong
    std::string old;
    const int32_t read = ReadFile(path, bytes.size() + 1, &old);
    // Writing the same bytes again keeps no second copy, so that repeated runs do not push the
    // older, different backups out.
    if (read > 0 && old == bytes) return 1;
    const std::string date = BackupDate();
    for (int n = 1; n <= kMaxBackupsPerSecond; ++n) {
      const std::string backup = BackupName(path, date, n);
      // A hard link keeps the earlier file without copying it, so it works on a full disk too;
      // where links are not supported the bytes are copied.
      if (::link(path, backup.c_str()) != 0) {
        if (errno == EEXIST) continue;
        std::string whole;
        const int32_t rc = ReadFile(path, static_cast<size_t>(st.st_size) + 4096, &whole);
        if (rc < 0) return rc;
        const int32_t written = WriteNewFile(backup, whole, false);
        if (written == FileError(EEXIST)) continue;
        if (written < 0) return written;
      }
      if (backupPath) *backupPath = backup;
      PruneBackups(path, kept);
      return 1;
    }
    return FileError(EEXIST);
  }
};

}  // namespace

bool IsFileWriteError(int32_t rc) {
  if (rc == kFileTooLarge) return true;
  if (!IsFileError(rc)) return false;
  const int error = -FileErrorNumber(rc);
  return error == ENOSPC || error == EIO || error == EDQUOT || error == EFBIG;
}

Files& SystemFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace platform
