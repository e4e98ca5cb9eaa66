// Progress of a long operation, for whoever shows it (the window, the terminal) and lets the user
// stop it: the command layer's wake sequence, query tries and settings read, and the loader
// host's erasing and writing of the flash. Both report through the one hook type below, so an
// update hands the same callable to each.
#pragma once

#include <cstdint>
#include <functional>

// The stage of a report.
inline constexpr int32_t kStageWorking = 1;   // the job goes on: `done` of `total`
inline constexpr int32_t kStageFinished = 2;  // once, when the job has finished (done == total)
inline constexpr int32_t kStageQueryTry = 4;  // the command layer's query: try `done` of `total`

// What is in progress.
inline constexpr char kOperationErase = 'X';  // the loader host erasing flash, in segments
inline constexpr char kOperationWrite = 'W';  // the loader host writing the image, in characters
// A long command of the command layer (the wake sequence in packets, the settings read in
// settings, the query in tries); the stage and the total tell them apart.
inline constexpr char kOperationCommand = '\0';

// `total` is the size of the whole job and `done` the part done, in the job's own unit. Returns
// true to go on and false to cancel: the operation then ends with kCancelled, after its final
// kStageFinished report where it makes one. An empty hook is never called.
using ProgressHook =
    std::function<bool(int32_t total, int32_t done, int32_t stage, char operation)>;
