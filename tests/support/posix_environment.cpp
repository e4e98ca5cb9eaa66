/*
 * POSIX versions of the test environment helpers, which change process-wide state: variables, the
 * time zone, a FIFO standing where a plain file is expected, a file's read permission, the
 * file-size limit and the XDG folders. The two scoped types save what they change when constructed
 * and put it back when destroyed.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "tests/support/environment.h"
#include "tests/support/scoped_env.h"

namespace testing_support {

// A null value unsets the variable; the 1 lets setenv overwrite an existing value.
void SetEnvironment(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

void ReadTimeZoneAgain() {
  tzset();
}

std::string MakeNonFile(const std::string& path) {
  if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path);
  return path;
}

// Always false for root, whom mode bits do not stop reading, so a caller can skip a test instead
// of expecting a read to fail.
bool DenyReading(const std::string& path) {
  return geteuid() != 0 && chmod(path.c_str(), 0) == 0;
}

void RestoreReading(const std::string& path) {
  chmod(path.c_str(), 0600);
}

ScopedFileSizeLimit::ScopedFileSizeLimit(uint64_t bytes) {
  rlimit limit{};
  // If the limit cannot be read, saved_ stays false and the destructor restores nothing.
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  old_[0] = limit.rlim_cur;
  old_[1] = limit.rlim_max;
  // Past the limit a write fails with EFBIG instead of ending the program.
  oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
  saved_ = true;
  // Only the soft limit drops; the hard limit is kept, so the destructor may raise the soft one
  // back.
  limit.rlim_cur = bytes;
  // active_ records whether the lower limit really took effect.
  active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  if (!saved_) return;
  const rlimit limit{static_cast<rlim_t>(old_[0]), static_cast<rlim_t>(old_[1])};
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, oldSignal_);
}

struct ScopedUserFolders::Saved {
  ScopedEnv config, data;
  explicit Saved(const std::string& root)
      : config("XDG_CONFIG_HOME", (root + "/config").c_str()),
        data("XDG_DATA_HOME", (root + "/data").c_str()) {}
};

ScopedUserFolders::ScopedUserFolders(const std::string& root)
    : saved_(std::make_unique<Saved>(root)) {}
ScopedUserFolders::~ScopedUserFolders() = default;

}  // namespace testing_support
