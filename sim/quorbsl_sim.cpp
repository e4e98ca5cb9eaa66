// quorbsl-sim: plays a Quorvan device setup on a pseudo-terminal, for demonstrations and
// end-to-end tests of the updater without hardware.

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kinds.h"
#include "sim/pty_host.h"
#include "sim/scenario.h"
#include "sim/sim_text.h"
#include "sim/state_dump.h"

namespace {

// Set by OnSignal and checked by PtyHost::Run at the top of each pass; sig_atomic_t and volatile
// make the handler's write visible there.
volatile std::sig_atomic_t gStop = 0;

void OnSignal(int) {
  gStop = 1;
}

// A printf format whose one %s takes the kind list, so a literal percent sign is written %%.
const char kUsage[] =
    "Usage: quorbsl-sim [options]\n"
    "\n"
    "Plays one device setup on a pseudo-terminal and prints the terminal's path as\n"
    "\"port: <path>\". Stops on SIGINT or SIGTERM and then writes its state.\n"
    "\n"
    "Scenario (a JSON file first, then the options in the order given):\n"
    "  --scenario FILE        JSON scenario, e.g.\n"
    "      {\"kind\": \"KVD\", \"version\": \"1.30\", \"battery\": 85,\n"
    "       \"sensor\": {\"model\": \"RQ-LX\", \"version\": \"2.05\", \"address\": \"3\",\n"
    "                  \"calibration\": \"1.02 0.01\", \"faults\": {\"no_loader\": true}},\n"
    "       \"faults\": {\"loss\": 0.001, \"seed\": 7}}\n"
    "    keys: kind, version, version_after, hardware_revision, battery, old_firmware,\n"
    "    resets, clock, settings {word: value}, in_loader, flash, faults {name: value},\n"
    "    sensor {model, vendor, serial, version, version_after, address, calibration,\n"
    "    type, in_loader, faults} or null for none\n"
    "  --kind K               device kind, by token or name (default KVD):\n"
    "%s"
    "  --version V            firmware version, e.g. 1.30 (default: the kind's)\n"
    "  --version-after V      firmware version once programmed (default: unchanged)\n"
    "  --hardware-revision R  hardware revision answered to \"get -hver\" (default B)\n"
    "  --battery N            battery charge in percent (default 85)\n"
    "  --old-firmware         loggers: old firmware with the \"show\" page\n"
    "  --clock S              device clock, seconds since 2000-01-01 (default 0)\n"
    "  --set WORD=VALUE       a setting, by its command word (\"sn\", \"cal 0\", \"adc30\")\n"
    "  --in-loader            the device starts in its loader (an interrupted update)\n"
    "  --flash FILE           TI-TXT file with the firmware the device holds\n"
    "  --sensor-model M       sensor model: RQ-LX, K4M, RQ-LV (default RQ-LX)\n"
    "  --sensor-version V     sensor firmware version (default 2.05)\n"
    "  --sensor-version-after V\n"
    "  --sensor-serial S      serial number in the identification\n"
    "  --address C            sensor SDI-12 address (default 0)\n"
    "  --calibration TEXT     sensor calibration text\n"
    "  --sensor-type N        sensor type code (default: the model's)\n"
    "  --sensor-in-loader     the sensor starts in its loader\n"
    "  --fault NAME[=VALUE]   a fault; \"sensor-\" before a firmware or loader fault puts it\n"
    "                         on the sensor:\n"
    "      loss=RATE, corruption=RATE, seed=N   bytes lost or damaged on the line\n"
    "      silent-after-blocks=N                loader stops answering after N blocks\n"
    "      power-loss-at-block=N                power fails during block N, comes back in\n"
    "                                           the loader\n"
    "      power-off-ms=MS                      how long power then stays off (default 2000)\n"
    "      echo, slow=MS                        firmware repeats what it hears; answers late\n"
    "      low-battery                          battery at 5%%\n"
    "      no-loader                            \"QuorBSL MISSING\" / \"No BSL\"\n"
    "      corrupt-check                        firmware check reports corrupt code\n"
    "      data-flash-fail                      erasing data reports a broken data flash\n"
    "\n"
    "Running:\n"
    "  --link PATH            make PATH a symbolic link to the terminal\n"
    "  --line-rate            every byte takes 10 bits at the rate the host set\n"
    "  --adapter-latency MS   a USB bridge between device and host whose latency timer\n"
    "                         holds a short answer up to MS ms (16: an FTDI bridge's\n"
    "                         default, 1: its low-latency mode; default 0, none)\n"
    "  --state-dir DIR        write the state at exit and after each programming:\n"
    "                         <unit>.flash.txt (TI-TXT), settings.txt, refused.txt\n"
    "  --help                 this text\n";

// Identifiers start at 1000 so that none collides with a character getopt_long could return, such
// as '?' for an error.
enum Option {
  kScenario = 1000,
  kKind,
  kVersion,
  kVersionAfter,
  kHardwareRevision,
  kBattery,
  kOldFirmware,
  kClock,
  kSet,
  kInLoader,
  kFlash,
  kSensorModel,
  kSensorVersion,
  kSensorVersionAfter,
  kSensorSerial,
  kAddress,
  kCalibration,
  kSensorType,
  kSensorInLoader,
  kFault,
  kLink,
  kLineRate,
  kAdapterLatency,
  kStateDir,
  kHelp,
};

// Each flag pointer is null so that getopt_long returns the identifier itself; the all-zero entry
// ends the table.
const option kOptions[] = {
    {"scenario", required_argument, nullptr, kScenario},
    {"kind", required_argument, nullptr, kKind},
    {"version", required_argument, nullptr, kVersion},
    {"version-after", required_argument, nullptr, kVersionAfter},
    {"hardware-revision", required_argument, nullptr, kHardwareRevision},
    {"battery", required_argument, nullptr, kBattery},
    {"old-firmware", no_argument, nullptr, kOldFirmware},
    {"clock", required_argument, nullptr, kClock},
    {"set", required_argument, nullptr, kSet},
    {"in-loader", no_argument, nullptr, kInLoader},
    {"flash", required_argument, nullptr, kFlash},
    {"sensor-model", required_argument, nullptr, kSensorModel},
    {"sensor-version", required_argument, nullptr, kSensorVersion},
    {"sensor-version-after", required_argument, nullptr, kSensorVersionAfter},
    {"sensor-serial", required_argument, nullptr, kSensorSerial},
    {"address", required_argument, nullptr, kAddress},
    {"calibration", required_argument, nullptr, kCalibration},
    {"sensor-type", required_argument, nullptr, kSensorType},
    {"sensor-in-loader", no_argument, nullptr, kSensorInLoader},
    {"fault", required_argument, nullptr, kFault},
    {"link", required_argument, nullptr, kLink},
    {"line-rate", no_argument, nullptr, kLineRate},
    {"adapter-latency", required_argument, nullptr, kAdapterLatency},
    {"state-dir", required_argument, nullptr, kStateDir},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// Everything the command line decides: the scenario to build and how the terminal is served.
struct Run {
  sim::Scenario scenario;
  std::string link, stateDir;
  bool lineRate = false;
  uint32_t adapterLatencyMs = 0;
};

// Any sensor option creates a default sensor when the scenario holds none, also after a scenario
// file, so such an option adds a sensor.
sim::SensorSetup& Sensor(sim::Scenario* s) {
  if (!s->device.sensor) s->device.sensor = sim::SensorSetup{};
  return *s->device.sensor;
}

// Leaves *version untouched and returns a message when the text does not parse.
std::string Version(const char* text, int32_t* version) {
  const auto v = sim::ParseVersion(text);
  if (!v) return "a version is written like 1.30";
  *version = *v;
  return {};
}

// The range is inclusive; on failure, *n is left as it was and the message is returned.
std::string Number(const char* text, int64_t low, int64_t high, int64_t* n) {
  const auto v = sim::ParseDecimal(text);
  if (!v || *v < low || *v > high) return "a number out of range";
  *n = *v;
  return {};
}

// Applies one option. Returns an empty text or what is wrong.
std::string Apply(int id, const char* arg, Run* run) {
  sim::Scenario* s = &run->scenario;
  sim::DeviceSetup& d = s->device;
  int64_t n = 0;
  std::string why;
  switch (id) {
    // The whole file is read as bytes into one text and parsed into the scenario; main applies
    // this option before all others, so later options change what the file set.
    case kScenario: {
      std::ifstream in(arg, std::ios::binary);
      if (!in) return sim::Format("cannot read %s", arg);
      std::ostringstream text;
      text << in.rdbuf();
      return sim::ReadScenarioJson(text.str(), s);
    }
    case kKind: {
      const sim::KindRow* row = sim::FindKind(arg);
      if (!row) return sim::Format("unknown kind %s", arg);
      d.kind = row->kind;
      return {};
    }
    case kVersion:
      return Version(arg, &d.version);
    case kVersionAfter:
      return Version(arg, &d.versionAfter);
    case kHardwareRevision:
      d.hardwareRevision = arg;
      return {};
    case kBattery:
      // The value is stored before the message is looked at, here and for the clock, type and
      // latency; any message makes main exit, so such a value is never used.
      why = Number(arg, 0, 100, &n);
      d.battery = static_cast<int32_t>(n);
      return why;
    case kOldFirmware:
      d.oldFirmware = true;
      return {};
    case kClock:
      why = Number(arg, 0, INT32_MAX, &n);
      d.clock = n;
      return why;
    case kSet: {
      const char* eq = std::strchr(arg, '=');
      // Splits at the first '=', so a value may itself contain '='; the word must not be empty,
      // but the value may be.
      if (!eq || eq == arg) return "--set takes WORD=VALUE";
      d.settings[std::string(arg, eq)] = eq + 1;
      return {};
    }
    case kInLoader:
      d.inLoader = true;
      return {};
    case kFlash:
      d.flashFile = arg;
      return {};
    case kSensorModel:
      Sensor(s).model = arg;
      return {};
    case kSensorVersion:
      return Version(arg, &Sensor(s).version);
    case kSensorVersionAfter:
      return Version(arg, &Sensor(s).versionAfter);
    case kSensorSerial:
      Sensor(s).serial = arg;
      return {};
    case kAddress:
      // Exactly one character, whatever it is.
      if (std::strlen(arg) != 1) return "the address is one character";
      Sensor(s).address = arg[0];
      return {};
    case kCalibration:
      Sensor(s).calibration = arg;
      return {};
    case kSensorType:
      why = Number(arg, 1, 254, &n);
      Sensor(s).type = static_cast<int32_t>(n);
      return why;
    case kSensorInLoader:
      Sensor(s).inLoader = true;
      return {};
    case kFault: {
      const char* eq = std::strchr(arg, '=');
      // The name ends at the first '=' and the value follows it; without '=', the value is empty,
      // as for echo or no-loader.
      return sim::ApplyFault(eq ? std::string_view(arg, static_cast<size_t>(eq - arg)) : arg,
                             eq ? eq + 1 : "", s);
    }
    case kLink:
      run->link = arg;
      return {};
    case kLineRate:
      run->lineRate = true;
      return {};
    case kAdapterLatency:
      why = Number(arg, 0, 255, &n);
      run->adapterLatencyMs = static_cast<uint32_t>(n);
      return why;
    case kStateDir:
      run->stateDir = arg;
      return {};
    default:
      return "unknown option";
  }
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  // The scenario file is read before the other options, so that they can change it.
  std::vector<std::pair<int, std::string>> options;
  // An empty short-option string accepts long options only; options are collected here and applied
  // later, after sorting.
  for (int id; (id = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    // Help prints and exits before any option is applied, wherever it stands.
    if (id == kHelp) {
      std::printf(kUsage, sim::KindList().c_str());
      return 0;
    }
    // getopt_long returns '?' for an unknown option or a missing argument, after printing its own
    // message.
    if (id == '?') {
      std::fprintf(stderr, "quorbsl-sim: see --help\n");
      return 2;
    }
    // Options without an argument have no optarg and are stored with an empty text.
    options.push_back({id, optarg ? optarg : ""});
  }
  // Positional arguments are refused.
  if (optind < argc) {
    std::fprintf(stderr, "quorbsl-sim: unexpected argument %s\n", argv[optind]);
    return 2;
  }
  // Moves every --scenario to the front and keeps the order within each group: "--battery 50
  // --scenario a.json --kind X" applies a.json, then the battery, then the kind.
  std::stable_partition(options.begin(), options.end(),
                        [](const auto& o) { return o.first == kScenario; });
  // The first failing option stops the program with status 2, the status for usage and scenario
  // errors; failures of the system give 1.
  for (const auto& [id, arg] : options) {
    const std::string why = Apply(id, arg.c_str(), &run);
    if (!why.empty()) {
      std::fprintf(stderr, "quorbsl-sim: %s\n", why.c_str());
      return 2;
    }
  }

  sim::SimContext context;
  bool programmed = false;
  // The callback only raises a flag; the state is written later from afterStep, on the loop's own
  // pass.
  context.onProgrammed = [&programmed](const std::string&) { programmed = true; };
  sim::Setup setup;
  // The scenario becomes the models, and setup.line is the model served and saved.
  std::string why = sim::BuildSetup(run.scenario, context, &setup);
  if (!why.empty()) {
    std::fprintf(stderr, "quorbsl-sim: %s\n", why.c_str());
    return 2;
  }
  if (!run.stateDir.empty()) {
    std::error_code error;
    // Creates the directory with any missing parents; an existing directory is no error.
    std::filesystem::create_directories(run.stateDir, error);
    if (error) {
      std::fprintf(stderr, "quorbsl-sim: cannot make %s: %s\n", run.stateDir.c_str(),
                   error.message().c_str());
      return 1;
    }
  }
  sim::PtyHost pty;
  // Set before Run, which builds its bridge from this latency and picks the send path by it.
  pty.SetAdapterLatency(run.adapterLatencyMs);
  if (!(why = pty.Open(run.link)).empty()) {
    std::fprintf(stderr, "quorbsl-sim: %s\n", why.c_str());
    return 1;
  }

  // Zero-initialised, so the mask is empty and no flags are set; the handler only sets gStop,
  // which Run checks at the top of its next pass.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // Does nothing without a state directory; a failure is reported but does not stop the simulator.
  auto writeState = [&] {
    if (run.stateDir.empty()) return;
    const std::string failed = sim::WriteState(run.stateDir, *setup.line, context);
    if (!failed.empty()) std::fprintf(stderr, "quorbsl-sim: %s\n", failed.c_str());
  };
  // The state is written once before the port is announced, so the files exist by the time a
  // reader sees the "port:" line.
  writeState();
  std::printf("port: %s\n", pty.path().c_str());
  // Flushed so that a program reading stdout through a pipe sees the line at once, not when the
  // buffer fills.
  std::fflush(stdout);

  pty.Run(*setup.line, run.lineRate, &gStop, [&] {
    // Writes the state once for each programming the model reported, then clears the flag.
    if (!programmed) return;
    programmed = false;
    writeState();
  });
  // After a signal ends the loop, the final state is written, as the usage promises.
  writeState();
  return 0;
}
