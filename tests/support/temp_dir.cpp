/*
 * Makes a uniquely named folder under the system temporary directory and removes it recursively on
 * destruction; also reads and writes whole files in binary mode.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
  // A name nobody has taken: create_directory says whether it made the folder.
  static std::mt19937_64 random{std::random_device{}()};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "quorbsl-test-%012llx",
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    std::error_code ec;
    // False when the name is taken or on error; either way the next attempt tries another name, up
    // to 100.
    if (std::filesystem::create_directory(base / name, ec)) {
      dir_ = base / name;
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be made");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing first flushes the buffer, so a failed write shows up in good().
  out.close();
  EXPECT_TRUE(out.good()) << "could not write " << path;
}

}  // namespace testing_support
