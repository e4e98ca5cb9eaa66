// quorbsl-cli: QuorBSL on a terminal, for scripted and factory use. The update runs the same
// core as the window; this file only parses the command line and presents.
#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/doctor.h"
#include "app/shell.h"
#include "cli/printable.h"
#include "cli/terminal_window.h"
#include "platform/clock.h"
#include "platform/device_list.h"
#include "platform/files.h"
#include "platform/user_settings.h"
#include "sdi12/digital_sensor.h"
#include "serial/comm_port_enum.h"
#include "serial/port_choice.h"

namespace {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;     // the update (or the command) failed, or its settings were
                                   // not restored
constexpr int kExitUsage = 2;      // bad arguments
constexpr int kExitCancelled = 3;  // a question was answered Cancel, or Ctrl-C stopped it
constexpr int kExitPort = 4;       // the port could not be used or nothing answered on it

constexpr uint64_t kSecondInterruptMs = 5000;

std::atomic<int> gInterrupts{0};

extern "C" void OnInterrupt(int) {
  // Where a handler is reset once it has run (Windows), it is put back for the next Ctrl-C.
  std::signal(SIGINT, OnInterrupt);
  gInterrupts.fetch_add(1);
}

// A Ctrl-C during an update shows the quit guard and the update goes on; a second one within a
// few seconds stops it at the next safe point, as closing the window would.
struct InterruptGuard {
  Shell* shell = nullptr;
  int seen = 0;
  uint64_t firstMs = 0;
  static void Check(void* context) {
    auto* g = static_cast<InterruptGuard*>(context);
    const int now = gInterrupts.load();
    if (now == g->seen) return;
    const uint64_t ms = platform::CurrentClock().NowMs();
    for (; g->seen < now; ++g->seen) {
      if (g->firstMs != 0 && ms - g->firstMs <= kSecondInterruptMs) {
        g->shell->continueUpdate = false;
        std::fprintf(stderr,
                     "quorbsl-cli: stopping before the loader starts, or at the loader's next "
                     "report (the device then waits in its loader: run the update again)\n");
      } else {
        g->firstMs = ms;
        ConfirmQuit(g->shell);
        std::fprintf(stderr, "quorbsl-cli: press Ctrl-C again within 5 seconds to stop\n");
      }
    }
  }
};

// The window's messages run between the engine's waits: here, the interrupt check.
class CliPump final : public platform::MessagePump {
 public:
  explicit CliPump(InterruptGuard* g) : guard_(g) {}
  void WaitForMessage(uint32_t ms) override { platform::CurrentClock().Sleep(ms); }
  void DispatchMessages() override { InterruptGuard::Check(guard_); }

 private:
  InterruptGuard* guard_;
};

struct UpdateOptions {
  std::string port, firmware, sensorType, newSerial, settingsFile;
  bool rep = false, factory = false, dontErase = false, verbose = false, yes = false, no = false,
       json = false;
};

std::string StoredAdapter() {
  return platform::ReadUserSettings().commPortAdapter;
}
std::string StoredPort() {
  return platform::ReadUserSettings().commPort;
}

// Ends a run that chose no port, keeping the stored choice as it was.
int ClosePortUnchosen(Shell* shell) {
  const platform::UserSettings stored = platform::ReadUserSettings();
  shell->commPortName = stored.commPort;
  shell->commPortAdapter = stored.commPortAdapter;
  ShellClose(shell);
  return kExitPort;
}

double SecondsSince(uint64_t startMs) {
  return static_cast<double>(platform::CurrentClock().NowMs() - startMs) / 1000.0;
}

// The title of a port problem as a JSON message.
constexpr char kPortProblemTitle[] = "Serial Port";

int Update(const UpdateOptions& o) {
  const uint64_t start = platform::CurrentClock().NowMs();
  std::vector<std::string> args;
  if (o.rep) args.push_back("-rep");
  if (o.factory) args.push_back("-factory");
  TerminalWindow window(o.json,
                        o.yes  ? Unattended::kYes
                        : o.no ? Unattended::kNo
                               : Unattended::kAsk,
                        o.newSerial);
  Shell shell;
  // Every run prints its code, one that ends before the update starts too: a script always
  // gets one.
  auto endEarly = [&](int32_t code, int exitStatus) {
    window.Result(code, SecondsSince(start));
    return exitStatus;
  };
  ShellStartUp(&shell, &window, kProductConfiguration, args);
  if (shell.timerConstructorErrorsArmed) {
    // Armed only for a host that failed to construct: its (negative) status is the code.
    const int32_t status = shell.host->constructionStatus;
    ConstructorErrorsTimer(&shell);
    ShellClose(&shell);
    return endEarly(status, kExitFailed);
  }
  if (shell.timerEraseWarnArmed) EraseWarnTimer(&shell);
  const bool storedVerbose = shell.verboseLog;
  if (o.verbose) SetVerboseLog(&shell, true);
  if (!o.firmware.empty()) {
    const int32_t rc = OpenFirmwareFile(&shell, o.firmware);
    if (rc < 0) {
      if (o.verbose) SetVerboseLog(&shell, storedVerbose);
      ShellClose(&shell);
      return endEarly(rc, kExitFailed);
    }
  }
  if (!o.sensorType.empty())
    SetDigitalSensorType(&shell, o.sensorType == "K4M" ? kSensorK4M : kSensorRqLx);
  if (!o.newSerial.empty()) SetReplaceSerialNumber(&shell, true);
  if (o.dontErase) SetDontEraseData(&shell, true);
  if (!o.settingsFile.empty()) shell.settingsFileOverride = o.settingsFile;
  // A port that cannot be chosen ends the run before it starts, with the code that names why.
  auto portProblem = [&](int32_t code, const std::string& text) {
    window.Problem(kPortProblemTitle, text);
    if (o.verbose) SetVerboseLog(&shell, storedVerbose);
    ClosePortUnchosen(&shell);
    return endEarly(code, kExitPort);
  };
  std::string problem;
  if (!o.port.empty()) {
    const int32_t rc = ChoosePort(&shell, o.port, &problem);
    if (rc < 0) return portProblem(rc, "--port " + problem);
  }
  // Without --port the stored port is used, or its adapter's under a new name; when the stored
  // adapter is gone or fits two ports, a guess could update the wrong device.
  if (o.port.empty() && shell.portFollow == PortFollow::kAdapterMissing) {
    return portProblem(kPortNotFound,
                       "the adapter of the last update (" + StoredAdapter() + ", then " +
                           StoredPort() +
                           ") is not plugged in: plug it in, or name a port with --port "
                           "(quorbsl-cli ports lists them)");
  }
  if (o.port.empty() && shell.portFollow == PortFollow::kAmbiguous) {
    std::string fits;
    for (uint32_t i : shell.portCandidates)
      fits += " " + AdapterDescription(shell.portList[i]) + ";";
    return portProblem(kPortSelectorAmbiguous, "the adapter of the last update (" +
                                                   StoredAdapter() + ") fits " +
                                                   std::to_string(shell.portCandidates.size()) +
                                                   " ports:" + fits + " name one with --port");
  }
  if (shell.commPortName.empty()) {
    window.Problem(kPortProblemTitle,
                   "no serial port: name one with --port (quorbsl-cli ports lists them)");
    if (o.verbose) SetVerboseLog(&shell, storedVerbose);
    ShellClose(&shell);
    return endEarly(kPortNotFound, kExitPort);
  }

  InterruptGuard guard;
  guard.shell = &shell;
  window.onInterrupt = &InterruptGuard::Check;
  window.interruptContext = &guard;
  CliPump pump(&guard);
  platform::SetMessagePump(&pump);
  // signal() restarts an interrupted read on Linux: a question being asked goes on being asked.
  const auto previous = std::signal(SIGINT, OnInterrupt);

  const uint64_t runStart = platform::CurrentClock().NowMs();
  StartClick(&shell);
  const int32_t rc = StartTimer(&shell);
  const double seconds = SecondsSince(runStart);
  for (const platform::ProcessFacts& p : shell.portHolders)
    window.PortHolder(shell.commPortName, p.program, p.pid);
  // A run whose restore failed put the new firmware in, but the device's settings are only in
  // the kept settings file. To a script that is no success: it would go on without running
  // the update again, which restores them.
  const bool restored = !(rc >= 0 && shell.restoreFailed);
  window.Result(rc, seconds, restored);

  std::signal(SIGINT, previous == SIG_ERR ? SIG_DFL : previous);
  platform::SetMessagePump(nullptr);
  if (o.verbose) SetVerboseLog(&shell, storedVerbose);
  ShellClose(&shell);
  if (rc >= 0) return restored ? kExitOk : kExitFailed;
  if (rc == kCancelled) return kExitCancelled;
  if (rc == kWorkflowConnectionFailed) return kExitPort;
  return kExitFailed;
}

int ListPorts(bool probe, bool json) {
  SerialChannel context;
  CommPortInfo ports[kPortListSize];
  uint32_t count = kPortListSize;
  const int32_t rc = CommPortEnum(&context, ports, &count, probe ? 1 : 0);
  if (rc < 0) {
    std::fprintf(stderr, "quorbsl-cli: could not list the serial ports (error %d)\n", rc);
    return kExitFailed;
  }
  // Names and descriptions come from the system and from USB descriptors, which a device sets.
  auto text = [](const char* value) { return Printable(value, LineEnds::kSpaces); };
  if (json) {
    for (uint32_t i = 0; i < count; ++i) {
      const CommPortInfo& p = ports[i];
      nlohmann::json j = {{"port", text(p.portName)}, {"description", text(p.description)}};
      if (p.usbVendor[0]) {
        j["vendor"] = text(p.usbVendor);
        j["product"] = text(p.usbProduct);
        j["serial"] = text(p.usbSerial);
        j["by_id"] = text(p.byIdLink);
        j["by_path"] = text(p.byPathLink);
      }
      std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    return kExitOk;
  }
  if (count == 0) {
    std::puts(kNoPortsText);
    if (!probe) std::puts("(try: quorbsl-cli ports --probe)");
    return kExitOk;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const CommPortInfo& p = ports[i];
    std::printf("%-16s %s\n", text(p.portName).c_str(), text(p.description).c_str());
    // A USB adapter: what --port takes to name it whatever its port name becomes.
    if (!p.usbVendor[0]) continue;
    const std::string serial = text(p.usbSerial);
    std::printf("%-16s USB %s:%s%s%s\n", "", text(p.usbVendor).c_str(), text(p.usbProduct).c_str(),
                p.usbSerial[0] ? ", serial " : " (no serial number)", serial.c_str());
    if (p.usbSerial[0]) std::printf("%-16s --port usb:%s\n", "", serial.c_str());
    if (p.byIdLink[0]) std::printf("%-16s --port %s\n", "", text(p.byIdLink).c_str());
    if (p.byPathLink[0]) std::printf("%-16s --port %s\n", "", text(p.byPathLink).c_str());
  }
  return kExitOk;
}

int Doctor(const std::string& selector, bool json) {
  const DoctorReport report = RunDoctor(selector);
  // Findings name programs and ports as the system reports them.
  auto text = [](const std::string& value) { return Printable(value, LineEnds::kSpaces); };
  for (const Finding& f : report.findings) {
    if (json) {
      nlohmann::json j = {
          {"check", f.check}, {"verdict", VerdictName(f.verdict)}, {"found", text(f.found)}};
      if (!f.fix.empty()) j["fix"] = text(f.fix);
      std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
      std::printf("%-13s %-8s %s%s%s\n", f.check.c_str(), VerdictName(f.verdict),
                  text(f.found).c_str(), f.fix.empty() ? "" : ". Next: ", text(f.fix).c_str());
    }
  }
  if (!json)
    std::puts(report.Blocks() ? "Something above would stop an update (PROBLEM)."
                              : "Nothing would stop an update.");
  return report.Blocks() ? kExitPort : kExitOk;
}

int DumpImage(const std::string& path) {
  HostBSL host(nullptr, kProductConfiguration);
  int32_t rc = BSLWriteTIFile(&host, path.c_str());
  if (rc < 0) {
    if (platform::IsFileError(rc)) {
      std::fprintf(stderr, "quorbsl-cli: could not write %s: %s\n", path.c_str(),
                   platform::FileErrorText(rc).c_str());
      rc = platform::FileErrorNumber(rc);
    }
    std::fprintf(stderr, "Error saving firmware image: %d\n", static_cast<int>(rc));
    return kExitFailed;
  }
  return kExitOk;
}

std::string VersionText() {
  HostBSL host(nullptr, kProductConfiguration);
  std::string t = std::string("quorbsl-cli ") + kProgramVersion + "\nfirmware image: " + host.label;
  if (kBuiltInImageIsStandIn) t += "\n" + std::string(kStandInNotice);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"QuorBSL: updates the firmware of Quorvan devices over a serial port."};
  app.set_version_flag("--version", VersionText());
  app.require_subcommand(1);

  UpdateOptions u;
  CLI::App* update = app.add_subcommand("update", "Update the device on a serial port");
  update->add_option("--port", u.port,
                     "Serial port: ttyUSB0, pts/3, a path, a /dev/serial/by-id or by-path link, "
                     "or usb:SERIAL; default: the stored one, or its adapter's new port");
  auto* rep = update->add_flag("--rep", u.rep, "Allow another firmware file (like -rep)");
  auto* factory = update->add_flag("--factory", u.factory, "Factory mode (like -factory)");
  rep->excludes(factory);
  auto* fw = update->add_option("--firmware", u.firmware,
                                "TI-TXT firmware file to program instead of the built-in image");
  fw->check(CLI::ExistingFile);
  update->add_option("--sensor-type", u.sensorType, "Sensor type to give the sensor (factory)")
      ->check(CLI::IsMember({"K4M", "RQ-LX"}));
  update
      ->add_option("--new-serial", u.newSerial,
                   "New serial number, at most 15 characters (factory)")
      ->check([](const std::string& v) {
        return v.size() <= 15 ? std::string() : std::string("at most 15 characters");
      });
  update->add_flag("--dont-erase-data", u.dontErase, "Keep the device's stored data (factory)");
  update->add_flag("--verbose-log", u.verbose, "Detailed event log for this run");
  update->add_option("--settings-file", u.settingsFile,
                     "Settings file to use instead of the data folder's");
  auto* yes = update->add_flag("--yes", u.yes, "Answer OK to every question");
  auto* no = update->add_flag("--no", u.no, "Answer Cancel to every question");
  yes->excludes(no);
  update->add_flag("--json", u.json, "One JSON object per line on standard output");

  bool probe = false, portsJson = false;
  CLI::App* ports = app.add_subcommand("ports", "List the computer's serial ports");
  platform::DeviceList& devices = platform::CurrentDeviceList();
  ports->add_flag(
      "--probe", probe,
      "Also try " + devices.ProbeName(1) + "-" + devices.ProbeName(kProbePortCount) + " directly");
  ports->add_flag("--json", portsJson, "One JSON object per port");

  std::string doctorPort;
  bool doctorJson = false;
  CLI::App* doctor =
      app.add_subcommand("doctor", "Check what on this machine would get in the way of an update");
  doctor->add_option("--port", doctorPort,
                     "Port to check (as update takes it); default: the one an update would use");
  doctor->add_flag("--json", doctorJson, "One JSON object per check");

  std::string dumpPath;
  CLI::App* dump = app.add_subcommand("dump-image", "Write the firmware image held to a file");
  dump->add_option("FILE", dumpPath, "Where to write it")->required();

  try {
    app.parse(argc, argv);
    if (!u.firmware.empty() && !u.rep && !u.factory)
      throw CLI::ValidationError("--firmware", "needs --rep or --factory");
    if (!u.sensorType.empty() && kProductConfiguration.buildType != kKindDigitalSensor)
      throw CLI::ValidationError("--sensor-type", "this build updates no digital sensors");
    if ((!u.sensorType.empty() || !u.newSerial.empty() || u.dontErase) && !u.factory)
      throw CLI::ValidationError("--sensor-type, --new-serial and --dont-erase-data",
                                 "need --factory");
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return e.get_exit_code() == 0 ? rc : kExitUsage;
  }
  if (*update) return Update(u);
  if (*ports) return ListPorts(probe, portsJson);
  if (*doctor) return Doctor(doctorPort, doctorJson);
  if (*dump) return DumpImage(dumpPath);
  return kExitUsage;
}
