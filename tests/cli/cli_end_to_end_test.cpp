// quorbsl-cli against quorbsl-sim on real pseudo-terminals, in real time: whole updates as a
// user runs them, checked by what the simulated device holds afterwards (its flash and its
// settings, from the simulator's state folder) and by what the command line said and returned.
//
// Each build serves one device kind, so each build runs the cases of its kind: the sensor
// through a KVD or a Vantor (the default build), the Rk20 or the Sorbex 4 (the instrument
// builds, see scripts/test.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/device_family.h"
#include "sim/state_dump.h"
#include "tests/cli/processes.h"
#include "tests/engine/image_in_flash.h"
#include "tests/support/temp_dir.h"

namespace {

using cli_test::Finished;
using cli_test::PortHolder;
using cli_test::RunProgram;
using cli_test::SimProcess;
using testing_support::ReadWholeFile;
using testing_support::TempDir;

constexpr auto kRunLimit = std::chrono::seconds(120);

using cli_test::kExitCancelled;
using cli_test::kExitFailed;
using cli_test::kExitOk;
using cli_test::kExitPort;

// The unit names of the simulator's state.
constexpr char kSensorUnit[] = "Digital Sensor";
constexpr char kRk20Unit[] = "Rk20";
constexpr char kSorbex4Unit[] = "Sorbex 4";

// A device's clock is set by an update; its value is the time of the run.
constexpr char kClockKey[] = "clock base";

// A unit's settings in the simulator's state, by key.
using Settings = std::map<std::string, std::string>;

// One run of quorbsl-cli update on the simulator's port.
struct CliRun {
  std::vector<std::string> args;  // after "update --port <port>"
  int exitStatus;
  std::vector<std::string> said;  // texts its output holds
  uint32_t waitBeforeMs = 0;      // the user waits this long first (for power to come back)
};

enum class Outcome {
  kUpdated,    // the unit holds the image; every setting is as before but for `changes`
  kUntouched,  // every unit's flash and settings are exactly as before
};

struct Case {
  const char* name;
  uint8_t buildType;             // the build whose device kind this case updates
  std::vector<std::string> sim;  // quorbsl-sim's options
  bool holdPort;                 // a helper process holds the port during the runs
  std::vector<CliRun> runs;      // in turn, against the same simulated device
  Outcome outcome;
  const char* unit;                  // the unit the update is for
  Settings changes;                  // the unit's settings an update changes
  std::set<std::string> notKept;     // settings the update does not capture
  const char* knownFault = nullptr;  // why the case is skipped: a reported fault it shows
};

const char kSucceeded[] = "Update succeeded (code 1,";
const char kUploadError[] = "error: Firmware Upload Error:";
const char kInUse[] = "\" is already in use by another application.";
// A question no one answered: the run says which flag would have.
const std::vector<std::string> kUnanswered = {"question: Newer Firmware:", "-> Cancel",
                                              "answer with --yes or --no"};

// The sensor after a run of the image (version 2.12): its identification names the new version
// and its address.
Settings SensorAfter(char address) {
  return {{"version", "212"},
          {"identification", std::string(1, address) + "13QUORVAN RQ-LX 212SN00001"}};
}

std::vector<Case> AllCases() {
  auto with = [](std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // clang-format off
  const std::vector<std::string> kvd = {"--kind", "KVD", "--sensor-version", "2.05",
      "--sensor-version-after", "2.12", "--address", "3", "--calibration", "1.02 0.01"};
  const std::vector<std::string> vantor = {"--kind", "VR", "--version", "1.23",
      "--hardware-revision", "B", "--sensor-version", "2.05", "--sensor-version-after", "2.12",
      "--address", "7", "--calibration", "0.98 0.02 24.5"};
  const std::vector<std::string> rk20 = {"--kind", "RK20", "--version-after", "2.41"};
  const std::vector<std::string> sorbex4 = {"--kind", "SB4", "--version-after", "1.20"};
  // Power fails while a block is written and stays off longer than the loader host retries the
  // block (about 4.5 s with the instruments' 3 tries, 7 s with the sensor's 5), so the first run
  // fails with the device in its loader. Once power is back, the second run finds it there,
  // programs it and restores the settings from the file the first run left.
  const std::vector<std::string> powerLoss = {
      "--fault", "power-loss-at-block=5", "--fault", "power-off-ms=7000"};
  const std::vector<std::string> sensorPowerLoss = {
      "--fault", "sensor-power-loss-at-block=5", "--fault", "sensor-power-off-ms=10000"};
  auto failThenResume = [](uint32_t powerOffMs, std::vector<std::string> second) {
    // The second run restores the file the first left into a device found in its loader, after
    // naming the device the file came from: --yes answers that question.
    return std::vector<CliRun>{{{"--no"}, kExitFailed, {kUploadError}},
                               {std::move(second), kExitOk, {"Settings For A Device In Its Loader"},
                                powerOffMs}};
  };
  const Settings instrumentAfter41 = {{"version", "2.41"}, {"data erasures", "1"}};
  const Settings instrumentAfter120 = {{"version", "1.20"}, {"data erasures", "1"}};
  // Factory runs: the sensor given another type (K4M's code is 122), from a firmware file.
  Settings sensorAsK4M = SensorAfter('3');
  sensorAsK4M["type"] = "122";
  // Every setting of the Sorbex 4 is kept, hadj and tau among them.
  const std::set<std::string> sorbex4NotKept = {};

  return {
    // name, build, simulator, port held, runs, outcome, unit, changes, not kept, known fault
    {"SensorThroughKvd", kKindDigitalSensor, kvd, false,
     {{{"--no"}, kExitOk, {kSucceeded}}},
     Outcome::kUpdated, kSensorUnit, SensorAfter('3'), {}},
    {"SensorThroughVantorJson", kKindDigitalSensor, vantor, false,
     {{{"--json"}, kExitOk, {"\"Successfully updated firmware in "}}},
     Outcome::kUpdated, kSensorUnit, SensorAfter('7'), {}},
    {"SensorPowerLostMidUploadThenResumed", kKindDigitalSensor, with(kvd, sensorPowerLoss), false,
     failThenResume(10000, {"--yes"}),
     Outcome::kUpdated, kSensorUnit, SensorAfter('3'), {}},
    {"SensorFactoryTypeFromAFile", kKindDigitalSensor, kvd, false,
     {{{"--factory", "--firmware", QUORBSL_IMAGE_FILE, "--sensor-type", "K4M", "--yes"}, kExitOk,
       {"question: Wrong Sensor Type:", "Connecting to K4M Sensor...", kSucceeded}}},
     Outcome::kUpdated, kSensorUnit, sensorAsK4M, {}},
    {"SensorNewerThanImageUnattended", kKindDigitalSensor,
     {"--kind", "KVD", "--sensor-version", "2.50", "--address", "3"}, false,
     {{{}, kExitCancelled, kUnanswered}},
     Outcome::kUntouched, kSensorUnit, {}, {}},
    {"SensorPortInUse", kKindDigitalSensor, kvd, true,
     {{{"--no"}, kExitPort, {"error: Connection Error: Comm Port \"", kInUse}}},
     Outcome::kUntouched, kSensorUnit, {}, {}},

    {"Rk20", kKindRk20, rk20, false,
     {{{"--no"}, kExitOk, {kSucceeded, "Erasing old data..."}}},
     Outcome::kUpdated, kRk20Unit, instrumentAfter41, {}},
    // A new serial number, and the stored data kept: no data erasure.
    {"Rk20FactoryNewSerialDataKept", kKindRk20, rk20, false,
     {{{"--factory", "--new-serial", "SN777", "--dont-erase-data", "--no"}, kExitOk, {kSucceeded}}},
     Outcome::kUpdated, kRk20Unit, {{"version", "2.41"}, {"sn", "SN777"}}, {}},
    {"Rk20PowerLostMidUploadThenResumed", kKindRk20, with(rk20, powerLoss), false,
     failThenResume(7000, {"--yes", "--json"}),
     Outcome::kUpdated, kRk20Unit, instrumentAfter41, {}},
    {"Rk20NewerThanImageUnattended", kKindRk20, {"--kind", "RK20", "--version", "2.50"}, false,
     {{{}, kExitCancelled, kUnanswered}},
     Outcome::kUntouched, kRk20Unit, {}, {}},
    // With --json too, the answer no one gave names the flags that would give it.
    {"Rk20NewerThanImageUnattendedJson", kKindRk20, {"--kind", "RK20", "--version", "2.50"}, false,
     {{{"--json"}, kExitCancelled, {"--yes", "--no"}}},
     Outcome::kUntouched, kRk20Unit, {}, {}},
    {"Rk20PortInUse", kKindRk20, rk20, true,
     {{{"--no"}, kExitPort, {kInUse}}},
     Outcome::kUntouched, kRk20Unit, {}, {}},

    {"Sorbex4", kKindSorbex4, sorbex4, false,
     {{{"--json"}, kExitOk, {}}},
     Outcome::kUpdated, kSorbex4Unit, instrumentAfter120, sorbex4NotKept},
    // The second run finds no firmware at 9600 baud, and the loader at the Sorbex 4's 57600.
    {"Sorbex4PowerLostMidUploadThenResumed", kKindSorbex4, with(sorbex4, powerLoss), false,
     failThenResume(7000, {"--yes"}),
     Outcome::kUpdated, kSorbex4Unit, instrumentAfter120, sorbex4NotKept},
    {"Sorbex4PortInUse", kKindSorbex4, sorbex4, true,
     {{{"--no"}, kExitPort, {kInUse}}},
     Outcome::kUntouched, kSorbex4Unit, {}, {}},
  };
  // clang-format on
}

std::vector<Case> CasesOfThisBuild() {
  std::vector<Case> cases;
  for (Case& c : AllCases())
    if (c.buildType == QUORBSL_BUILD_TYPE) cases.push_back(std::move(c));
  return cases;
}

// The simulator's state folder: each unit's settings and flash dump, and its refusals.
struct SimState {
  std::map<std::string, Settings> settings;
  std::map<std::string, std::string> flash;
  std::string refused;
};

SimState ReadState(const std::string& dir) {
  SimState state;
  std::istringstream lines(ReadWholeFile(dir + "/settings.txt"));
  std::string line, unit;
  while (std::getline(lines, line)) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      unit = line.substr(1, line.size() - 2);
      state.settings[unit];
      state.flash[unit] = ReadWholeFile(dir + "/" + sim::UnitFileName(unit) + ".flash.txt");
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || line.size() < eq + 3) continue;
    state.settings[unit][line.substr(0, eq)] = line.substr(eq + 2, line.size() - eq - 3);
  }
  state.refused = ReadWholeFile(dir + "/refused.txt");
  return state;
}

bool Has(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// Every line of standard output is a JSON object of one of the output's kinds, and the last
// is the result, whose code agrees with the exit status.
void ExpectJsonLines(const std::string& out, int exitStatus) {
  std::istringstream lines(out);
  std::string line;
  nlohmann::json last;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "not JSON: " << line;
    ASSERT_TRUE(j.is_object()) << line;
    EXPECT_TRUE(j.contains("status") || j.contains("progress") || j.contains("message") ||
                j.contains("question") || j.contains("result"))
        << line;
    last = j;
  }
  ASSERT_GT(count, 0);
  ASSERT_TRUE(last.contains("result")) << "the last line is not the result: " << line;
  ASSERT_TRUE(last["result"]["code"].is_number_integer()) << last.dump();
  ASSERT_TRUE(last["result"]["seconds"].is_number()) << last.dump();
  EXPECT_EQ(last["result"]["code"].get<int>() >= 0, exitStatus == kExitOk) << last.dump();
}

// The last line a plain run prints names its outcome and the engine's code.
void ExpectFinalLine(const std::string& out, int exitStatus) {
  const size_t from = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  const std::string last = out.substr(from == std::string::npos ? 0 : from + 1);
  EXPECT_EQ(
      last.rfind(exitStatus == kExitOk ? "Update succeeded (code " : "Update failed (code ", 0), 0u)
      << last;
}

// `after` equals `before` with `changes` applied, leaving out `ignored`.
::testing::AssertionResult SameSettings(const Settings& before, const Settings& after,
                                        const Settings& changes,
                                        const std::set<std::string>& ignored) {
  Settings expected = before;
  for (const auto& [key, value] : changes) expected[key] = value;
  std::string report;
  for (const auto& [key, value] : expected) {
    if (ignored.count(key)) continue;
    const auto found = after.find(key);
    if (found == after.end())
      report += " " + key + " is gone;";
    else if (found->second != value)
      report += " " + key + "=\"" + found->second + "\", not \"" + value + "\";";
  }
  for (const auto& [key, value] : after)
    if (!expected.count(key) && !ignored.count(key)) report += " " + key + " is new;";
  if (report.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << report;
}

class CliEndToEndTest : public ::testing::TestWithParam<Case> {};

TEST_P(CliEndToEndTest, UpdatesOnAPseudoTerminal) {
  const Case& c = GetParam();
  if (c.knownFault) GTEST_SKIP() << "KNOWN FAULT, reported: " << c.knownFault;
  TempDir dir;
  const std::string stateDir = dir.Path("state");
  std::vector<std::string> simArgs = c.sim;
  simArgs.insert(simArgs.end(), {"--state-dir", stateDir});
  SimProcess sim;
  ASSERT_EQ(sim.Start(QUORBSL_SIM_PATH, simArgs), "");
  const SimState before = ReadState(stateDir);
  ASSERT_TRUE(before.settings.count(c.unit)) << "the simulator plays no " << c.unit;

  // The user's settings and data folder are the test's own.
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir.Path("config"),
                                        "XDG_DATA_HOME=" + dir.Path("data")};
  std::unique_ptr<PortHolder> holder;
  if (c.holdPort) {
    holder = std::make_unique<PortHolder>(sim.port());
    ASSERT_TRUE(holder->holds()) << "could not hold " << sim.port();
  }
  for (size_t i = 0; i < c.runs.size(); ++i) {
    const CliRun& run = c.runs[i];
    SCOPED_TRACE("run " + std::to_string(i + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(run.waitBeforeMs));
    std::vector<std::string> args = {"update", "--port", sim.port()};
    args.insert(args.end(), run.args.begin(), run.args.end());
    const Finished f = RunProgram(QUORBSL_CLI_PATH, args, env, kRunLimit);
    const std::string said = f.out + f.err;
    ASSERT_FALSE(f.timedOut) << "quorbsl-cli did not finish:\n" << said;
    EXPECT_EQ(f.status, run.exitStatus) << said;
    for (const std::string& text : run.said)
      EXPECT_NE(said.find(text), std::string::npos) << "\"" << text << "\" not in:\n" << said;
    if (holder) {
      // The program that holds the port, in the message and, with its process id, on its own.
      const std::string who =
          std::string(PortHolder::kProgram) + " (process " + std::to_string(holder->pid()) + ")";
      EXPECT_NE(said.find(sim.port() + " is held by " + who), std::string::npos) << said;
      EXPECT_NE(said.find("In use by: " + std::string(PortHolder::kProgram)), std::string::npos)
          << said;
    }
    if (Has(run.args, "--json"))
      ExpectJsonLines(f.out, f.status);
    else
      ExpectFinalLine(f.out, f.status);
  }
  holder.reset();
  ASSERT_EQ(sim.Stop(), 0);
  const SimState after = ReadState(stateDir);

  // A device without a fault refuses nothing the updater sends.
  if (!Has(c.sim, "--fault")) {
    EXPECT_EQ(after.refused, "");
  }
  for (const auto& [unit, settings] : before.settings) {
    SCOPED_TRACE(unit);
    ASSERT_TRUE(after.settings.count(unit));
    const bool updated = c.outcome == Outcome::kUpdated && unit == c.unit;
    if (!updated) {
      EXPECT_EQ(after.flash.at(unit), before.flash.at(unit)) << "the flash changed";
      EXPECT_TRUE(SameSettings(settings, after.settings.at(unit), {}, {}));
      continue;
    }
    EXPECT_TRUE(engine_test::DumpHoldsImage(after.flash.at(unit)));
    Settings changes = c.changes;
    changes["running"] = "firmware";
    changes["application valid"] = "yes";
    std::set<std::string> ignored = c.notKept;
    ignored.insert(kClockKey);
    EXPECT_TRUE(SameSettings(settings, after.settings.at(unit), changes, ignored));
  }
  if (c.outcome == Outcome::kUpdated) {
    // A successful run removes the settings file it restored from.
    const std::filesystem::path data = dir.Path("data/Quorvan/QuorBSL");
    for (const auto& entry : std::filesystem::directory_iterator(data))
      EXPECT_FALSE(entry.path().string().ends_with(".settings.txt")) << entry.path();
  }
}

// A build that carries one of our stand-in images says so (README), here in --version.
TEST(CliStandInImageTest, VersionSaysSo) {
  const std::string image = QUORBSL_IMAGE_FILE;
  if (!image.ends_with("_stand_in.txt")) GTEST_SKIP() << "this build carries another image";
  const Finished f = RunProgram(QUORBSL_CLI_PATH, {"--version"}, {}, kRunLimit);
  EXPECT_EQ(f.status, kExitOk) << f.err;
  EXPECT_NE(f.out.find("This build carries a stand-in firmware image"), std::string::npos) << f.out;
}

// Test names and failures name the case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// A build of a kind without cases here runs none.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CliEndToEndTest);
INSTANTIATE_TEST_SUITE_P(ThisBuild, CliEndToEndTest, ::testing::ValuesIn(CasesOfThisBuild()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
