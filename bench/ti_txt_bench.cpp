// Loading a TI-TXT file of 1 MiB with BSLLoadTIFile, side by side with srec_cat reading the same
// file and writing it as binary (timed as a whole process, which is how it is used). Prints both
// times, their ratio, and what one load allocates; exits with 1 when the load is not faster.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "loader/host_bsl.h"

extern char** environ;

namespace {

std::atomic<size_t> gAllocations{0};
std::atomic<size_t> gAllocatedBytes{0};

constexpr size_t kFileSize = 1u << 20;
constexpr int kRuns = 9;

// At least 1 MiB of TI-TXT in ascending order: the main flash from 0x1100, the vectors, then
// 4 KiB sections from 0x10000 up; 16 bytes per line.
std::string MakeFile() {
  std::mt19937 rng(1);
  std::string out;
  out.reserve(kFileSize + 4096);
  char line[64];
  auto section = [&](uint32_t address, uint32_t bytes) {
    std::snprintf(line, sizeof line, "@%X\n", address);
    out += line;
    for (uint32_t i = 0; i < bytes; ++i) {
      std::snprintf(line, sizeof line, "%02X%c", static_cast<unsigned>(rng() & 0xFF),
                    (i % 16 == 15 || i + 1 == bytes) ? '\n' : ' ');
      out += line;
    }
  };
  section(0x1100, 0xF9FF - 0x1100);
  section(0xFFE0, 32);
  for (uint32_t a = 0x10000; out.size() < kFileSize && a < 0xFF000; a += 0x1000) section(a, 0x1000);
  out += "q\n";
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Milliseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

// One run of srec_cat as a process; returns its wall time, or a negative number on failure.
double TimeSrecCat(const std::string& in, const std::string& out) {
  std::vector<std::string> args = {"srec_cat", in, "-TI_TXT", "-o", out, "-Binary"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "srec_cat", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return Milliseconds(start);
}

}  // namespace

void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gAllocatedBytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gAllocatedBytes.fetch_add(size, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ti_txt_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string in = (dir / "image.txt").string();
  const std::string out = (dir / "image.bin").string();
  const std::string file = MakeFile();
  if (std::FILE* f = std::fopen(in.c_str(), "wb")) {
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
  }

  HostBSL host(nullptr);
  std::vector<double> ours, theirs;
  size_t allocations = 0, allocatedBytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Alternate the two so that both see the same state of the machine.
    const size_t countBefore = gAllocations, bytesBefore = gAllocatedBytes;
    const auto start = std::chrono::steady_clock::now();
    if (BSLLoadTIFile(&host, in.c_str()) != 1) {
      std::fprintf(stderr, "BSLLoadTIFile failed\n");
      return 2;
    }
    ours.push_back(Milliseconds(start));
    allocations = gAllocations - countBefore;
    allocatedBytes = gAllocatedBytes - bytesBefore;
    const double srec = TimeSrecCat(in, out);
    if (srec < 0) {
      std::fprintf(stderr, "srec_cat failed (is the srecord package installed?)\n");
      return 2;
    }
    theirs.push_back(srec);
  }
  std::filesystem::remove_all(dir);

  const double a = Median(ours), b = Median(theirs);
  std::printf("TI-TXT file: %zu bytes, image text %u characters\n", file.size(), host.imageLength);
  std::printf("BSLLoadTIFile:             %8.2f ms (median of %d)\n", a, kRuns);
  std::printf("srec_cat -> binary:        %8.2f ms (median of %d, whole process)\n", b, kRuns);
  std::printf("ratio srec_cat / load:     %8.2f\n", b / a);
  std::printf("one load allocates:        %zu blocks, %zu bytes (%.2f x the file)\n", allocations,
              allocatedBytes, static_cast<double>(allocatedBytes) / file.size());
  return a < b ? 0 : 1;
}
