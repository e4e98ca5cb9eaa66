// What tests change of the process's surroundings, done the way the system at hand does it
// (posix_environment.cpp, win32_environment.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace testing_support {

// Sets the environment variable `name` to `value`, or removes it when `value` is null.
void SetEnvironment(const char* name, const char* value);

// Makes the C library read TZ again after it changed.
void ReadTimeZoneAgain();

// Makes something at `path` that is not a file, for the refusal of non-files, and returns the
// path that names it: a pipe on POSIX systems; on Windows, which has none in its folders, the
// NUL device.
std::string MakeNonFile(const std::string& path);

// Takes the permission to read the file at `path` away from this user, or returns false where
// that cannot be done (for root, which reads whatever the permissions say; on Windows).
bool DenyReading(const std::string& path);
void RestoreReading(const std::string& path);

// Writes beyond `bytes` fail (EFBIG) while it lives, as on a full disk. Windows has no such
// limit for a process: there it is not Active().
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(uint64_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  bool Active() const { return active_; }

 private:
  bool active_ = false;
  bool saved_ = false;
  uint64_t old_[2] = {};
  void (*oldSignal_)(int) = nullptr;
};

// Points the program's persisted settings and its data folder into `root` for as long as it
// lives, and puts the user's own back afterwards. The data folder's base is `root`/data; on Linux
// the settings file lies under `root`/config (XDG_CONFIG_HOME and XDG_DATA_HOME), on Windows the
// registry's current-user hive is a fresh key of its own and APPDATA is `root`/data.
class ScopedUserFolders {
 public:
  explicit ScopedUserFolders(const std::string& root);
  ~ScopedUserFolders();
  ScopedUserFolders(const ScopedUserFolders&) = delete;
  ScopedUserFolders& operator=(const ScopedUserFolders&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace testing_support
