// A files double: the real files, except that chosen operations fail with a chosen error, as
// on a full disk or a read-only folder. Installed for its lifetime; puts back what it replaced.
#pragma once

#include <cerrno>
#include <string>

#include "platform/files.h"

namespace testing_support {

class FailingFiles final : public platform::Files {
 public:
  enum Operation : unsigned {
    kRead = 1,
    kReplace = 2,
    kAppend = 4,
    kRemove = 8,
    kRename = 16,
    kMakeFolders = 32,
    kRetire = 64,
    kHold = 128
  };

  explicit FailingFiles(unsigned failing, int error = ENOSPC)
      : failing_(failing),
        error_(platform::FileError(error)),
        previous_(platform::SetFiles(this)) {}
  ~FailingFiles() override { platform::SetFiles(previous_); }
  FailingFiles(const FailingFiles&) = delete;
  FailingFiles& operator=(const FailingFiles&) = delete;

  int calls = 0;  // operations that were refused

  int32_t ReadFile(const char* path, size_t maxBytes, std::string* bytes) override {
    if (Fails(kRead)) return error_;
    return Real().ReadFile(path, maxBytes, bytes);
  }
  int32_t ReplaceFile(const char* path, const std::string& bytes, size_t kept,
                      std::string* backup) override {
    if (Fails(kReplace)) return error_;
    return Real().ReplaceFile(path, bytes, kept, backup);
  }
  int32_t AppendToFile(const char* path, const std::string& bytes) override {
    if (Fails(kAppend)) return error_;
    return Real().AppendToFile(path, bytes);
  }
  int64_t FileSize(const char* path) override { return Real().FileSize(path); }
  int32_t RemoveFile(const char* path) override {
    if (Fails(kRemove)) return error_;
    return Real().RemoveFile(path);
  }
  int32_t RenameFile(const char* from, const char* to) override {
    if (Fails(kRename)) return error_;
    return Real().RenameFile(from, to);
  }
  int32_t MakeFolders(const char* path) override {
    if (Fails(kMakeFolders)) return error_;
    return Real().MakeFolders(path);
  }
  int32_t RetireFile(const char* path, size_t kept, std::string* backup) override {
    if (Fails(kRetire)) return error_;
    return Real().RetireFile(path, kept, backup);
  }
  int32_t HoldFile(const char* path) override {
    if (Fails(kHold)) return error_;
    return Real().HoldFile(path);
  }
  void ReleaseFile(int32_t handle) override { Real().ReleaseFile(handle); }

 private:
  bool Fails(Operation op) {
    if (!(failing_ & op)) return false;
    ++calls;
    return true;
  }
  // The files that were in force before this double (the real ones when none was).
  platform::Files& Real() {
    platform::Files* self = platform::SetFiles(previous_);
    platform::Files& real = platform::CurrentFiles();
    platform::SetFiles(self);
    return real;
  }

  unsigned failing_;
  int32_t error_;
  platform::Files* previous_;
};

}  // namespace testing_support
