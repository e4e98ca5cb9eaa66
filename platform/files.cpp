// What every file backend shares: file errors, the files in force, and dated backups.
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/calendar.h"
#include "platform/clock.h"
#include "platform/files_backend.h"

namespace platform {
namespace {

// The Files a test installed with SetFiles, not owned; null means CurrentFiles gives SystemFiles.
Files* gInstalled = nullptr;

// A backup's name after the file's name: "<date>.bak" or "<date>-<n>.bak", where the date is
// "yyyymmdd-hhmmss". Its order key is the date and n (1 without one); false for other names.
bool BackupOrder(const std::string& name, const std::string& prefix, std::string* date, int* n) {
  // The name must be longer than the prefix, which is the file's name plus a dot, so the file
  // itself never counts as its own backup.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rest = name.substr(prefix.size());
  constexpr size_t kDateLength = 15;
  // Fifteen characters of "yyyymmdd-hhmmss" plus ".bak"; for example, "20260101-120000-3.bak"
  // leaves rest "20260101-120000-3".
  if (rest.size() < kDateLength + 4 || rest.compare(rest.size() - 4, 4, ".bak") != 0) return false;
  rest.resize(rest.size() - 4);
  for (size_t i = 0; i < kDateLength; ++i) {
    const bool digit = rest[i] >= '0' && rest[i] <= '9';
    // Position 8 must be the dash between date and time; every other date position must be a
    // digit.
    if (i == 8 ? rest[i] != '-' : !digit) return false;
  }
  *date = rest.substr(0, kDateLength);
  *n = 1;
  if (rest.size() == kDateLength) return true;
  // At most three digits may follow the dash, so value stays far below int overflow.
  if (rest[kDateLength] != '-' || rest.size() > kDateLength + 4) return false;
  int value = 0;
  for (size_t i = kDateLength + 1; i < rest.size(); ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    value = value * 10 + (rest[i] - '0');
  }
  *n = value;
  // A lone trailing dash with no digits is refused.
  return rest.size() > kDateLength + 1;
}

}  // namespace

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

std::string BackupDate() {
  CalendarTime now;
  // If the conversion fails, the default fields give the date "19700101-000000".
  if (!LocalCalendar(static_cast<int64_t>(CurrentClock().WallTime()), &now)) now = CalendarTime{};
  char date[32];
  std::snprintf(date, sizeof date, "%04d%02d%02d-%02d%02d%02d", static_cast<int>(now.year),
                static_cast<int>(now.month), static_cast<int>(now.day), static_cast<int>(now.hour),
                static_cast<int>(now.minute), static_cast<int>(now.second));
  return date;
}

std::string BackupName(const std::string& path, const std::string& date, int n) {
  std::string backup = path + "." + date;
  // The first backup in a second carries no number, and BackupOrder reads a name without one as n
  // 1.
  if (n > 1) backup += "-" + std::to_string(n);
  return backup + ".bak";
}

void PruneBackups(const std::string& file, size_t kept) {
  struct Backup {
    std::string date;
    int n;
    std::filesystem::path file;
  };
  const std::filesystem::path path = PathOf(file);
  const std::string prefix = Utf8Of(path.filename()) + ".";
  std::vector<Backup> backups;
  std::error_code ec;
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  // Any listing error ends the scan quietly, so pruning may leave extra backups.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    Backup b;
    if (BackupOrder(Utf8Of(it->path().filename()), prefix, &b.date, &b.n)) {
      b.file = it->path();
      backups.push_back(std::move(b));
    }
  }
  if (backups.size() <= kept) return;
  // Fixed-width digit dates compare in time order as strings; ties fall to n. This puts the oldest
  // first.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.date != b.date ? a.date < b.date : a.n < b.n;
  });
  // Removes the first size minus kept; for example, five backups with kept 3 removes the two
  // oldest. Removal errors are ignored.
  for (size_t i = 0; i + kept < backups.size(); ++i) std::filesystem::remove(backups[i].file, ec);
}

int32_t FileError(int error) {
  // Numbers outside 1..4095 become EIO, so every result lies from -10001 to -14095, above
  // kFileTooLarge and kFileHeld.
  if (error <= 0 || error > 4095) error = EIO;
  return kFileErrorBase - error;
}

bool IsFileError(int32_t rc) {
  // kFileHeld is the lowest code, so this range also covers kFileTooLarge.
  return rc <= kFileErrorBase - 1 && rc >= kFileHeld;
}

int32_t FileErrorNumber(int32_t rc) {
  // The two special codes are mapped first because subtracting the base would give -4096 and
  // -4097.
  if (rc == kFileTooLarge) return -EFBIG;
  if (rc == kFileHeld) return -EWOULDBLOCK;
  if (!IsFileError(rc)) return rc;
  // For example, -10002 gives -2.
  return rc - kFileErrorBase;
}

std::string FileErrorText(int32_t rc) {
  if (rc == kFileTooLarge) return "File too large";
  if (rc == kFileHeld) return "In use by another update";
  if (!IsFileError(rc)) return "Not a file error";
  return std::strerror(-FileErrorNumber(rc));
}

Files& CurrentFiles() {
  return gInstalled ? *gInstalled : SystemFiles();
}

Files* SetFiles(Files* files) {
  Files* previous = gInstalled;
  gInstalled = files;
  return previous;
}

}  // namespace platform
