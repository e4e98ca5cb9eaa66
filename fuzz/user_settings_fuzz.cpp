// Feeds arbitrary persisted-settings files (QuorBSL.conf) to their reader, through a files seam
// that holds them in memory. What the reader takes must come back through the writer: the
// settings read from the text written are the settings read, and writing them again gives the
// same text.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/files.h"
#include "platform/user_settings.h"

namespace {

// Files in memory: enough for the reader and the writer of the persisted settings.
class MemoryFiles final : public platform::Files {
 public:
  std::map<std::string, std::string> files;

  int32_t ReadFile(const char* path, size_t maxBytes, std::string* bytes) override {
    const auto it = files.find(path);
    if (it == files.end()) return platform::FileError(ENOENT);
    if (it->second.size() > maxBytes) return platform::kFileTooLarge;
    *bytes = it->second;
    return 1;
  }
  int32_t ReplaceFile(const char* path, const std::string& bytes, size_t,
                      std::string* backupPath) override {
    files[path] = bytes;
    if (backupPath) backupPath->clear();
    return 1;
  }
  int32_t AppendToFile(const char* path, const std::string& bytes) override {
    files[path] += bytes;
    return 1;
  }
  int64_t FileSize(const char* path) override {
    const auto it = files.find(path);
    return it == files.end() ? platform::FileError(ENOENT)
                             : static_cast<int64_t>(it->second.size());
  }
  int32_t RemoveFile(const char* path) override {
    files.erase(path);
    return 1;
  }
  int32_t RenameFile(const char*, const char*) override { return platform::FileError(EPERM); }
  int32_t MakeFolders(const char*) override { return 1; }
  int32_t RetireFile(const char*, size_t, std::string*) override {
    return platform::FileError(EPERM);
  }
  int32_t HoldFile(const char*) override { return platform::FileError(EPERM); }
  void ReleaseFile(int32_t) override {}
};

bool Same(const platform::UserSettings& a, const platform::UserSettings& b) {
  return a.findAllComms == b.findAllComms && a.verboseLog == b.verboseLog &&
         a.hasCommPort == b.hasCommPort && a.commPort == b.commPort;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFiles files;
  static const bool installed = (platform::SetFiles(&files), true);
  (void)installed;
  const std::string path = platform::UserSettingsPath();
  files.files.clear();
  files.files[path] = std::string(reinterpret_cast<const char*>(data), size);

  platform::UserSettings read = platform::ReadUserSettings();
  if (platform::WriteUserSettings(read) < 0) std::abort();
  const std::string written = files.files[path];
  // The writer keeps a value on one line: line ends in a port name are not written.
  std::string oneLine;
  for (char c : read.commPort)
    if (c != '\r' && c != '\n') oneLine += c;
  read.commPort = oneLine;
  read.hasCommPort = true;  // the writer always writes CommPort
  const platform::UserSettings again = platform::ReadUserSettings();
  if (!Same(again, read)) std::abort();
  if (platform::WriteUserSettings(again) < 0 || files.files[path] != written) std::abort();
  return 0;
}
