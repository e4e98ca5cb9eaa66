// A fresh folder per test, removed with everything in it at the end, and file helpers.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// `path` with the system's own separators, for comparing paths that were joined differently
// ("a/b" and "a\b" on Windows).
inline std::string SamePath(const std::string& path) {
  return std::filesystem::path(path).make_preferred().string();
}

// The whole file, bytes as they are; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// Writes `text` as the whole file; a failed test when it cannot.
void WriteWholeFile(const std::string& path, const std::string& text);

}  // namespace testing_support
