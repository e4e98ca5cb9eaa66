#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "tests/support/environment.h"
#include "tests/support/scoped_env.h"

namespace testing_support {

void SetEnvironment(const char* name, const char* value) {
  // An empty value removes the variable from the C runtime's copy; the system's own follows.
  _putenv_s(name, value ? value : "");
  SetEnvironmentVariableA(name, value);
}

void ReadTimeZoneAgain() {
  _tzset();
}

std::string MakeNonFile(const std::string&) {
  return "NUL";
}

// Taking a permission away needs an access-control list of its own; the tests that would use it
// run on Linux.
bool DenyReading(const std::string&) {
  return false;
}

void RestoreReading(const std::string&) {}

ScopedFileSizeLimit::ScopedFileSizeLimit(uint64_t) {}
ScopedFileSizeLimit::~ScopedFileSizeLimit() = default;

// HKEY_CURRENT_USER is mapped, for this process, to a key of its own under the real hive, which
// is deleted at the end: the user's settings are neither read nor touched.
struct ScopedUserFolders::Saved {
  ScopedEnv appData;
  std::string keyName;
  HKEY key = nullptr;

  explicit Saved(const std::string& root) : appData("APPDATA", (root + "\\data").c_str()) {
    keyName = "Software\\QuorBSL tests\\" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(GetTickCount64());
    if (RegCreateKeyExA(HKEY_CURRENT_USER, keyName.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS ||
        RegOverridePredefKey(HKEY_CURRENT_USER, key) != ERROR_SUCCESS)
      throw std::runtime_error("could not map HKEY_CURRENT_USER for the test");
  }
  ~Saved() {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(key);
    RegDeleteTreeA(HKEY_CURRENT_USER, keyName.c_str());
  }
};

ScopedUserFolders::ScopedUserFolders(const std::string& root)
    : saved_(std::make_unique<Saved>(root)) {}
ScopedUserFolders::~ScopedUserFolders() = default;

}  // namespace testing_support
