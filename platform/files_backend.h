// What the file backends (posix_files.cpp, win32_files.cpp) share: the system's Files, and the
// naming and pruning of dated backups. Nothing above platform/ includes this.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/files.h"

namespace platform {

// The system's own files, which CurrentFiles gives when no test installed others.
Files& SystemFiles();

// Backups made within one second are numbered up to this.
inline constexpr int kMaxBackupsPerSecond = 100;

// The local time now as backups are dated: "yyyymmdd-hhmmss".
std::string BackupDate();
// "<path>.<date>.bak", or "<path>.<date>-<n>.bak" for n > 1.
std::string BackupName(const std::string& path, const std::string& date, int n);
// Removes all but the newest `kept` backups of `path`.
void PruneBackups(const std::string& path, size_t kept);

// The path of a UTF-8 file name, and back: paths are UTF-8 throughout the engine.
std::filesystem::path PathOf(const std::string& utf8);
std::string Utf8Of(const std::filesystem::path& path);

}  // namespace platform
