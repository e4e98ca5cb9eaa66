// The serial channel on a pseudo-terminal with the real clock: how soon QSWait returns after
// the awaited character arrives, and how much processor time a wait for nothing costs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "serial/serial_channel.h"
#include "tests/support/pty_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Milliseconds from the device's '>' to QSWait's return; the median is the figure that counts.
void BM_WaitReturnsOnArrival(benchmark::State& state) {
  testing_support::PtyPair pty;
  SerialChannel ch;
  if (QSOpen(&ch, pty.slavePath().c_str(), 9600) != 1) {
    state.SkipWithError("cannot open the pseudo-terminal");
    return;
  }
  std::mt19937 rng(42);
  std::vector<double> latencies;
  for (auto _ : state) {
    QSPurge(&ch);
    std::atomic<int64_t> sentAt{0};
    const int delayMs = 5 + static_cast<int>(rng() % 40);
    std::thread device([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      sentAt = Clock::now().time_since_epoch().count();
      pty.Send("answer>");
    });
    const int32_t rc = QSWait(&ch, 2000, '>');
    const int64_t back = Clock::now().time_since_epoch().count();
    device.join();
    if (rc != '>') {
      state.SkipWithError("QSWait did not find '>'");
      break;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::duration(back - sentAt.load())).count();
    latencies.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  QSClose(&ch);
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["max_ms"] = latencies.back();
  state.counters["goal_ms"] = 5;
}
BENCHMARK(BM_WaitReturnsOnArrival)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

// Share of one core that a two-second QSWait for nothing takes (goal: under 5%).
void BM_IdleWaitCpu(benchmark::State& state) {
  testing_support::PtyPair pty;
  SerialChannel ch;
  if (QSOpen(&ch, pty.slavePath().c_str(), 9600) != 1) {
    state.SkipWithError("cannot open the pseudo-terminal");
    return;
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double cpu0 = ThreadCpuSeconds();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(QSWait(&ch, 2000, '>'));
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += ThreadCpuSeconds() - cpu0;
  }
  QSClose(&ch);
  state.counters["cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
  state.counters["goal_percent"] = 5;
}
BENCHMARK(BM_IdleWaitCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
