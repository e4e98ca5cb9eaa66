// Files on Windows, through the wide-character file functions: paths are UTF-8 in the engine and
// UTF-16 here. Every system error becomes a file error in one place, ErrnoOf, as its errno
// counterpart, so that a caller and its tests read the same codes on every system.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "platform/files.h"
#include "platform/files_backend.h"
#include "platform/win32_text.h"

namespace platform {
namespace {

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    default:
      return EIO;
  }
}

int32_t LastError() {
  return FileError(ErrnoOf(GetLastError()));
}

// What is at `path`: nothing, a plain file, a folder, or something else (a device).
enum class Kind { kNone, kFile, kFolder, kOther };

Kind KindOf(const std::wstring& path, DWORD* error) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a)) {
    *error = GetLastError();
    // Device names ("NUL", "COM1") have no attributes of a file.
    return *error == ERROR_FILE_NOT_FOUND || *error == ERROR_PATH_NOT_FOUND ? Kind::kNone
                                                                            : Kind::kOther;
  }
  if (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::kFolder;
  if (a.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return Kind::kOther;
  return Kind::kFile;
}

int32_t WriteAll(HANDLE h, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) return LastError();
    done += n;
  }
  return 1;
}

// Writes `bytes` to the file `path`, synced: a new file (which must not exist), or one that
// replaces what is there. Removes it on failure.
int32_t WriteNewFile(const std::wstring& path, const std::string& bytes, bool replaceExisting) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                  replaceExisting ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  int32_t rc = WriteAll(h, bytes);
  if (rc > 0 && !FlushFileBuffers(h)) rc = LastError();
  if (!CloseHandle(h) && rc > 0) rc = LastError();
  if (rc < 0) DeleteFileW(path.c_str());
  return rc;
}

class Win32Files final : public Files {
 public:
  int32_t ReadFile(const char* path, size_t maxBytes, std::string* bytes) override {
    if (!path || !bytes) return FileError(EINVAL);
    bytes->clear();
    const std::wstring w = Wide(path);
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      // A folder does not open as a file.
      DWORD error = 0;
      return FileError(KindOf(w, &error) == Kind::kFolder ? EISDIR : ErrnoOf(e));
    }
    int32_t rc = 1;
    LARGE_INTEGER size;
    // A device ("NUL", "COM1") or a pipe is no file.
    if (GetFileType(h) != FILE_TYPE_DISK) {
      rc = FileError(EINVAL);
    } else if (!GetFileSizeEx(h, &size)) {
      rc = LastError();
    } else if (static_cast<uint64_t>(size.QuadPart) > maxBytes) {
      rc = kFileTooLarge;
    } else {
      try {
        bytes->reserve(static_cast<size_t>(size.QuadPart));
      } catch (const std::bad_alloc&) {
        rc = FileError(ENOMEM);
      }
    }
    char buffer[16384];
    while (rc > 0) {
      DWORD n = 0;
      if (!::ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
        rc = LastError();
        break;
      }
      if (n == 0) break;
      if (bytes->size() + n > maxBytes) {  // the file grew
        rc = kFileTooLarge;
        break;
      }
      try {
        bytes->append(buffer, n);
      } catch (const std::bad_alloc&) {
        rc = FileError(ENOMEM);
      }
    }
    CloseHandle(h);
    if (rc < 0) bytes->clear();
    return rc;
  }

  int32_t ReplaceFile(const char* path, const std::string& bytes, size_t backupsKept,
                      std::string* backupPath) override {
    if (backupPath) backupPath->clear();
    if (!path || !path[0]) return FileError(EINVAL);
    const std::wstring w = Wide(path);
    // Only a file is replaced: renaming over a device or a folder would destroy it.
    DWORD error = 0;
    const Kind kind = KindOf(w, &error);
    if (kind == Kind::kFolder) return FileError(EISDIR);
    if (kind == Kind::kOther) return FileError(EINVAL);
    const std::wstring temp = Wide(std::string(path) + ".new");
    int32_t rc = WriteNewFile(temp, bytes, true);
    if (rc < 0) return rc;
    if (backupsKept > 0 && kind == Kind::kFile) {
      rc = KeepBackup(path, bytes, backupsKept, backupPath);
      if (rc < 0) {
        DeleteFileW(temp.c_str());
        return rc;
      }
    }
    if (!MoveFileExW(temp.c_str(), w.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      rc = LastError();
      DeleteFileW(temp.c_str());
      return rc;
    }
    return 1;
  }

  int32_t AppendToFile(const char* path, const std::string& bytes) override {
    if (!path) return FileError(EINVAL);
    // Others may read the log while it grows.
    HANDLE h = CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    int32_t rc = WriteAll(h, bytes);
    if (!CloseHandle(h) && rc > 0) rc = LastError();
    return rc;
  }

  int64_t FileSize(const char* path) override {
    if (!path) return FileError(EINVAL);
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &a)) return LastError();
    return (static_cast<int64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
  }

  int32_t RemoveFile(const char* path) override {
    if (!path) return FileError(EINVAL);
    if (!DeleteFileW(Wide(path).c_str())) {
      const DWORD e = GetLastError();
      if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return FileError(ErrnoOf(e));
    }
    return 1;
  }

  int32_t RenameFile(const char* from, const char* to) override {
    if (!from || !to) return FileError(EINVAL);
    if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return LastError();
    return 1;
  }

  int32_t MakeFolders(const char* path) override {
    if (!path || !path[0]) return FileError(EINVAL);
    const std::wstring w = Wide(path);
    // Every prefix that ends before a separator, then the whole path; a drive ("C:") or the
    // server part of a network path is there already or not at all.
    for (size_t i = 1; i <= w.size(); ++i) {
      if (i < w.size() && w[i] != L'\\' && w[i] != L'/') continue;
      const std::wstring part = w.substr(0, i);
      if (part.back() == L':' || part.back() == L'\\' || part.back() == L'/') continue;
      if (CreateDirectoryW(part.c_str(), nullptr)) continue;
      const DWORD e = GetLastError();
      // A part that is there already must be a folder.
      DWORD kindError = 0;
      const Kind kind = KindOf(part, &kindError);
      if (kind == Kind::kFolder) continue;
      return FileError(kind == Kind::kNone ? ErrnoOf(e) : ENOTDIR);
    }
    DWORD error = 0;
    const Kind kind = KindOf(w, &error);
    if (kind == Kind::kNone) return FileError(ErrnoOf(error));
    if (kind != Kind::kFolder) return FileError(ENOTDIR);
    return 1;
  }

  int32_t RetireFile(const char* path, size_t kept, std::string* backupPath) override {
    if (backupPath) backupPath->clear();
    if (!path || !path[0]) return FileError(EINVAL);
    const std::wstring w = Wide(path);
    DWORD error = 0;
    if (KindOf(w, &error) == Kind::kNone) return FileError(ErrnoOf(error));
    const std::string date = BackupDate();
    for (int n = 1; n <= kMaxBackupsPerSecond; ++n) {
      const std::string backup = BackupName(path, date, n);
      // Without MOVEFILE_REPLACE_EXISTING: an existing backup of that name is never replaced.
      if (!MoveFileExW(w.c_str(), Wide(backup).c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD e = GetLastError();
        if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) continue;
        return FileError(ErrnoOf(e));
      }
      if (backupPath) *backupPath = backup;
      PruneBackups(path, kept);
      return 1;
    }
    return FileError(EEXIST);
  }

  int32_t HoldFile(const char* path) override {
    if (!path || !path[0]) return FileError(EINVAL);
    // Opened without sharing: any other open of the file, in this process or another, is
    // refused until the handle is closed, and the system closes it when the program ends.
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ? kFileHeld
                                                                       : FileError(ErrnoOf(e));
    }
    // Kernel handles fit in 32 bits, also in a 64-bit process.
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(h));
  }

  void ReleaseFile(int32_t handle) override {
    if (handle > 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)));
  }

 private:
  // Keeps the file at `path`, when its bytes differ from `bytes`, as a dated backup beside it.
  int32_t KeepBackup(const char* path, const std::string& bytes, size_t kept,
                     std::string* backupPath) {
    std::string old;
    const int32_t read = ReadFile(path, bytes.size() + 1, &old);
    // Writing the same bytes again keeps no second copy, so that repeated runs do not push the
    // older, different backups out.
    if (read > 0 && old == bytes) return 1;
    const std::wstring w = Wide(path);
    const std::string date = BackupDate();
    for (int n = 1; n <= kMaxBackupsPerSecond; ++n) {
      const std::string backup = BackupName(path, date, n);
      // A hard link keeps the earlier file without copying it, so it works on a full disk too;
      // where links are not supported the bytes are copied.
      if (!CreateHardLinkW(Wide(backup).c_str(), w.c_str(), nullptr)) {
        const DWORD e = GetLastError();
        if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) continue;
        if (!CopyFileW(w.c_str(), Wide(backup).c_str(), TRUE)) {
          const DWORD c = GetLastError();
          if (c == ERROR_ALREADY_EXISTS || c == ERROR_FILE_EXISTS) continue;
          return FileError(ErrnoOf(c));
        }
      }
      if (backupPath) *backupPath = backup;
      PruneBackups(path, kept);
      return 1;
    }
    return FileError(EEXIST);
  }
};

}  // namespace

// Windows has no quota error of its own: a full quota is a full disk.
bool IsFileWriteError(int32_t rc) {
  if (rc == kFileTooLarge) return true;
  if (!IsFileError(rc)) return false;
  const int error = -FileErrorNumber(rc);
  return error == ENOSPC || error == EIO || error == EFBIG;
}

Files& SystemFiles() {
  static Win32Files files;
  return files;
}

}  // namespace platform
