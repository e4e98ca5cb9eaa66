// quorbsl-cli's command line: arguments it refuses (status 2), its help, the port list, runs
// that end before the update starts (each still prints its code), and --verbose-log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/user_settings.h"
#include "protocol/device_family.h"
#include "serial/result_codes.h"
#include "tests/cli/processes.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using cli_test::Finished;
using cli_test::RunProgram;
using cli_test::SimProcess;

constexpr auto kLimit = std::chrono::seconds(120);
using cli_test::kExitFailed;
using cli_test::kExitOk;
using cli_test::kExitPort;
using cli_test::kExitUsage;

// The time limit handed to RunProgram for each run of quorbsl-cli in this file, including the full
// update against the simulator in the verbose-log test.
std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  // std::getline drops each newline, and a final newline yields no empty last element, so "a\nb\n"
  // gives two lines.
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

// Every run gets folders derived from this test's temporary directory, so stored settings and log
// files start empty for each test.
class CliOptionsTest : public ::testing::Test {
 protected:
  Finished Cli(const std::vector<std::string>& args) {
    return RunProgram(QUORBSL_CLI_PATH, args, cli_test::OwnFolders(dir), kLimit);
  }
  // An empty string here means nothing has been stored, as the check after the refused command
  // lines relies on.
  std::string StoredSettings() { return cli_test::StoredSettings(dir); }
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = dir.Path(name);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void. ReplaceFile reports success as 1.
    EXPECT_EQ(platform::CurrentFiles().ReplaceFile(path.c_str(), text, 0, nullptr), 1);
    return path;
  }
  testing_support::TempDir dir;
};

// Each case is a command line that must be refused with kExitUsage, with its reason and the --help
// hint on stderr and nothing on stdout.
TEST_F(CliOptionsTest, BadArgumentsEndWithStatus2AndSayWhy) {
  const std::string file = File("file.txt", "not firmware\n");
  // The allowed --sensor-type values depend on the build. Only a sensor build checks the full list
  // {K4M,RQ-LX}. Other builds check just the "XYZ not in" prefix, and get a different refusal for
  // K4M.
  const bool sensorBuild = QUORBSL_BUILD_TYPE == kKindDigitalSensor;
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{}, "A subcommand is required"},
      {{"update", "--bogus"}, "The following argument was not expected: --bogus"},
      {{"update", "--port"}, "--port: 1 required TEXT missing"},
      {{"update", "--firmware", file}, "--firmware: needs --rep or --factory"},
      {{"update", "--rep", "--firmware", dir.Path("none.txt")}, "--firmware: File does not exist"},
      {{"update", "--rep", "--factory"}, "--rep excludes --factory"},
      {{"update", "--yes", "--no"}, "--yes excludes --no"},
      {{"update", "--factory", "--sensor-type", "XYZ"},
       sensorBuild ? "--sensor-type: XYZ not in {K4M,RQ-LX}" : "--sensor-type: XYZ not in"},
      {{"update", "--sensor-type", "K4M"},
       sensorBuild ? "--sensor-type, --new-serial and --dont-erase-data: need --factory"
                   : "--sensor-type: this build updates no digital sensors"},
      {{"update", "--new-serial", "SN1"},
       "--sensor-type, --new-serial and --dont-erase-data: need --factory"},
      {{"update", "--dont-erase-data"},
       "--sensor-type, --new-serial and --dont-erase-data: need --factory"},
      {{"update", "--factory", "--new-serial", "0123456789ABCDEF"},
       "--new-serial: at most 15 characters"},
      {{"ports", "--port", "x"}, "The following arguments were not expected"},
      {{"dump-image"}, "FILE is required"},
  };
  for (const Case& c : cases) {
    std::string line;
    // Rebuilds the command for SCOPED_TRACE so a failure names its case. For example, {"update",
    // "--bogus"} is traced as "quorbsl-cli update --bogus".
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE("quorbsl-cli" + line);
    const Finished f = Cli(c.args);
    EXPECT_EQ(f.status, kExitUsage) << f.out << f.err;
    EXPECT_NE(f.err.find(c.says), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("Run with --help for more information."), std::string::npos) << f.err;
    EXPECT_EQ(f.out, "");
  }
  // Nothing was started: no settings were stored.
  EXPECT_EQ(StoredSettings(), "");
}

// The top-level help must name every subcommand and --version. Each subcommand's help must name
// its own options, found as plain substrings of the output.
TEST_F(CliOptionsTest, HelpNamesEveryCommandAndOption) {
  Finished f = Cli({"--help"});
  EXPECT_EQ(f.status, kExitOk) << f.err;
  for (const char* command : {"update", "ports", "doctor", "dump-image", "--version"})
    EXPECT_NE(f.out.find(command), std::string::npos) << command << " not in\n" << f.out;
  f = Cli({"update", "--help"});
  EXPECT_EQ(f.status, kExitOk) << f.err;
  for (const char* option :
       {"--port", "--rep", "--factory", "--firmware", "--sensor-type", "--new-serial",
        "--dont-erase-data", "--verbose-log", "--settings-file", "--yes", "--no", "--json"})
    EXPECT_NE(f.out.find(option), std::string::npos) << option << " not in\n" << f.out;
  f = Cli({"ports", "--help"});
  EXPECT_EQ(f.status, kExitOk) << f.err;
  EXPECT_NE(f.out.find("--probe"), std::string::npos) << f.out;
}

// The plain list and the JSON list name the same ports; --probe adds to the list, never drops.
TEST_F(CliOptionsTest, PortsListsTheSamePortsPlainAndAsJson) {
  // Holds the ports found in the previous pass. The pass without --probe runs first, so the
  // --probe pass checks that none of those ports was dropped.
  std::vector<std::string> listed;
  for (const bool probe : {false, true}) {
    SCOPED_TRACE(probe ? "--probe" : "without --probe");
    std::vector<std::string> args = {"ports"};
    if (probe) args.push_back("--probe");
    const Finished plain = Cli(args);
    args.push_back("--json");
    // The same arguments plus --json, so both lists come from the same probe setting.
    const Finished json = Cli(args);
    ASSERT_EQ(plain.status, kExitOk) << plain.err;
    ASSERT_EQ(json.status, kExitOk) << json.err;
    std::vector<std::string> ports;
    for (const nlohmann::json& j : JsonLines(json.out)) {
      ASSERT_TRUE(j.is_object()) << json.out;
      ASSERT_TRUE(j["port"].is_string() && j["description"].is_string()) << j.dump();
      const std::string port = j["port"];
      ports.push_back(port);
      // Its line in the plain list: the name, then the description.
      std::string name = port;
      // The plain list pads a name to at least 16 characters, then adds one space and the
      // description. For example, "ttyUSB0" (7 characters) gets 9 spaces of padding before the
      // separating space. A name longer than 16 characters is left as it is.
      name.resize(std::max<size_t>(name.size(), 16), ' ');
      EXPECT_NE(plain.out.find(name + " " + j["description"].get<std::string>() + "\n"),
                std::string::npos)
          << plain.out;
    }
    // With no ports, the plain output must be exactly this message. Only the run without --probe
    // suggests trying --probe.
    if (ports.empty()) {
      EXPECT_EQ(plain.out, probe ? "No Comm Ports Found\n"
                                 : "No Comm Ports Found\n(try: quorbsl-cli ports --probe)\n");
    }
    // On the first pass listed is empty, so nothing is checked.
    for (const std::string& p : listed)
      EXPECT_NE(std::find(ports.begin(), ports.end(), p), ports.end()) << p << " was dropped";
    listed = ports;
  }
}

// A run that ends before the update starts prints its code like any other: the result line,
// or with --json a message and the result object; the stored choice of port stays as it was.
TEST_F(CliOptionsTest, ARunThatEndsBeforeTheUpdatePrintsItsCode) {
  const std::string junk = File("junk.txt", "not firmware\n");
  struct Case {
    const char* name;
    std::optional<platform::UserSettings> stored;
    std::vector<std::string> args;  // after "update --no"
    int exitStatus;
    int code;
    std::string title;  // of the message with --json
    std::string says;   // its text
  };
  // A stored port choice whose adapter will not be found. The update without --port must then stop
  // with kExitPort rather than falling back to ttyUSB7.
  platform::UserSettings goneAdapter;
  goneAdapter.hasCommPort = true;
  goneAdapter.commPort = "ttyUSB7";
  goneAdapter.commPortAdapter = "0403:6001:QUORBSL-TEST-NONE";
  const Case cases[] = {
      {"FirmwareFileRefused",
       std::nullopt,
       {"--rep", "--firmware", junk},
       kExitFailed,
       kInvalidFirmware,
       "File Error",
       "The file \"junk.txt\" is not a valid firmware file."},
      {"NoAdapterWithThatSerialNumber",
       std::nullopt,
       {"--port", "usb:QUORBSL-TEST-NONE"},
       kExitPort,
       kPortNotFound,
       "Serial Port",
       "--port no USB adapter with serial number \"QUORBSL-TEST-NONE\" is plugged in"},
      {"StoredAdapterGone",
       goneAdapter,
       {},
       kExitPort,
       kPortNotFound,
       "Serial Port",
       "the adapter of the last update (0403:6001:QUORBSL-TEST-NONE, then ttyUSB7) is not "
       "plugged in: plug it in, or name a port with --port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that settings stored for an earlier case do not reach a case that
    // stores none.
    std::filesystem::remove_all(dir.Path("config"));
    if (c.stored) {
      // The variable is set only for this block and restored when it ends. Only the write goes to
      // the test's own config folder.
      testing_support::ScopedEnv config("XDG_CONFIG_HOME", dir.Path("config").c_str());
      ASSERT_EQ(platform::WriteUserSettings(*c.stored), 1);
    }
    // Taken before the run, so the check after it proves the run left the stored choice unchanged.
    const std::string storedBefore = StoredSettings();
    std::vector<std::string> args = {"update", "--no"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    Finished f = Cli(args);
    EXPECT_EQ(f.status, c.exitStatus) << f.out << f.err;
    EXPECT_NE((f.out + f.err).find(c.says), std::string::npos) << f.out << f.err;
    const std::string last = "Update failed (code " + std::to_string(c.code) + ", ";
    // The result line must be the last line of the output. rfind finds the last "Update failed
    // (code C, ", which must start a line. The first newline after it must be the final character,
    // so "x\nUpdate failed (code C, ...)\n" passes, and any further line fails the check.
    const size_t at = f.out.rfind(last);
    EXPECT_TRUE(at != std::string::npos && (at == 0 || f.out[at - 1] == '\n') &&
                f.out.find('\n', at) == f.out.size() - 1)
        << "the last line is not \"" << last << "...\":\n"
        << f.out;
    if (c.stored) {
      EXPECT_EQ(StoredSettings(), storedBefore);
    }

    args.push_back("--json");
    f = Cli(args);
    EXPECT_EQ(f.status, c.exitStatus) << f.out << f.err;
    const std::vector<nlohmann::json> lines = JsonLines(f.out);
    // ASSERT, because lines.back() below needs at least one line.
    ASSERT_FALSE(lines.empty()) << f.err;
    bool said = false;
    for (const nlohmann::json& j : lines) {
      ASSERT_TRUE(j.is_object()) << f.out;
      // contains() skips lines without a message, such as the result line.
      if (j.contains("message") && j["message"]["title"] == c.title &&
          j["message"]["kind"] == "error" &&
          j["message"]["text"].get<std::string>().find(c.says) != std::string::npos)
        said = true;
    }
    EXPECT_TRUE(said) << f.out;
    // The result object must come last, after any messages.
    const nlohmann::json& result = lines.back();
    ASSERT_TRUE(result.contains("result")) << f.out;
    EXPECT_EQ(result["result"]["code"], c.code) << f.out;
    EXPECT_TRUE(result["result"]["seconds"].is_number()) << f.out;
  }
}

// --verbose-log writes the detailed event log for this run only: the stored choice stays off.
TEST_F(CliOptionsTest, VerboseLogDetailsThisRunOnly) {
  // The simulator is started as a KVD sensor, which only a sensor build updates.
  if (QUORBSL_BUILD_TYPE != kKindDigitalSensor) GTEST_SKIP() << "a sensor build's test";
  SimProcess sim;
  ASSERT_EQ(sim.Start(QUORBSL_SIM_PATH, {"--kind", "KVD", "--address", "3", "--calibration",
                                         "1.02 0.01", "--state-dir", dir.Path("state")}),
            "");
  const std::string log = dir.Path("data/Quorvan/QuorBSL/RQ-LX Sensor Firmware Updater.errors.txt");
  Finished f = Cli({"update", "--port", sim.port(), "--no", "--verbose-log"});
  ASSERT_EQ(f.status, kExitOk) << f.out << f.err;
  const std::string detailed = testing_support::ReadWholeFile(log);
  // Every exchange of the run is in it, the loader's among them.
  EXPECT_NE(detailed.find("BSL"), std::string::npos) << detailed;
  // More than 20 newlines, so at least 21 lines of log.
  EXPECT_GT(std::count(detailed.begin(), detailed.end(), '\n'), 20) << detailed;
  // The flag applies to this run alone: the stored setting stays false.
  EXPECT_NE(StoredSettings().find("VerboseLog=false"), std::string::npos) << StoredSettings();

  // The next run without it logs no more than its errors: none.
  f = Cli({"update", "--port", sim.port(), "--no"});
  ASSERT_EQ(f.status, kExitOk) << f.out << f.err;
  // The file must match byte for byte. A second run without errors adds nothing to it.
  EXPECT_EQ(testing_support::ReadWholeFile(log), detailed);
}

}  // namespace
