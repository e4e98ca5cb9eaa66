// The shell's core: the state of the main window and of an update run, the engine objects it
// owns, and everything the window does that is not a widget: start-up, the port list, the
// Settings toggles, the Help and About texts, the quit guard, close, opening a firmware file,
// the run frame and its progress. The Qt window and the command line drive it through these
// operations and show what it tells their UpdateWindow.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/update_window.h"
#include "loader/host_bsl.h"
#include "platform/system_facts.h"
#include "protocol/device_family.h"
#include "serial/comm_port_enum.h"
#include "serial/event_log.h"
#include "service/instrument_service.h"

inline constexpr uint32_t kPortListSize = 16;
inline constexpr const char* kNoPortsText = "No Comm Ports Found";
inline constexpr const char* kCommunicationProtocolVersion = "1.6.6";
// The program's version, as the About box shows it: the build's project version.
#ifndef QUORBSL_VERSION
#define QUORBSL_VERSION "unknown"
#endif
inline constexpr const char* kProgramVersion = QUORBSL_VERSION;
#ifndef QUORBSL_STAND_IN_IMAGE
#define QUORBSL_STAND_IN_IMAGE 0
#endif
// Whether the compiled-in image is the stand-in made for tests and demonstrations.
inline constexpr bool kBuiltInImageIsStandIn = QUORBSL_STAND_IN_IMAGE != 0;
inline constexpr const char* kStandInNotice =
    "This build carries a stand-in firmware image, not the maker's firmware: "
    "a device programmed with it does nothing useful.";
inline constexpr uint32_t kStartTimerMs = 100;
inline constexpr uint32_t kEraseWarnTimerMs = 500;
inline constexpr uint32_t kConstructorErrorsTimerMs = 100;
// ChoosePort: a selector that no listed adapter fits, or that two fit.
inline constexpr int32_t kPortSelectorUnmatched = kPortNotFound;
inline constexpr int32_t kPortSelectorAmbiguous = -7;

// How the port was chosen at start-up or when the list was last dropped down.
enum class PortFollow : uint8_t {
  kDefault,         // nothing stored, or a stored name without adapter not listed: item 0
  kStoredPort,      // the stored port, still on its adapter (or stored without one)
  kFollowed,        // the stored adapter, found under another port name
  kAdapterMissing,  // the stored adapter is not plugged in: item 0
  kAmbiguous,       // the stored adapter fits two ports, neither of the stored name: item 0
};

struct Shell {
  Shell() = default;
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  UpdateWindow* window = nullptr;  // not owned
  ProductConfiguration product{};

  // Shell state.
  bool digitalMode = false;
  std::string caption;  // the window caption, set once at start-up
  std::string applicationTitle;
  std::string aboutCaption;
  std::string instrumentName;
  std::string commDeviceLongName;
  std::string commDeviceName;
  std::string commPortName;
  std::string commPortAdapter;  // the USB adapter behind commPortName; persisted as
                                // CommPortAdapter so that the choice follows the adapter
  bool storedPortPresent = false;
  PortFollow portFollow = PortFollow::kDefault;
  std::vector<uint32_t> portCandidates;  // kAmbiguous: the entries the stored adapter fits
  uint32_t portIndex = 0;
  CommPortInfo portList[kPortListSize] = {};
  uint32_t portCount = 0;
  std::vector<std::string> portItems;  // what the drop-down shows
  std::string dataFolder;
  std::string errorsFilePath;
  std::string settingsFilePath;
  std::string settingsFileOverride;  // a settings file named by the user for every run
  bool standInImage = false;         // the image held is the build's stand-in, not the maker's
  bool findAllComms = false;
  bool verboseLog = false;
  bool factoryMode = false;
  bool openFileEnabled = false;
  bool replaceSerialNumber = false;
  bool dontEraseData = false;
  uint8_t digitalSensorType = 0;
  std::string userText1, userText2, commLabel, lblConnect;

  // Update state.
  bool updateRunning = false;
  bool continueUpdate = false;
  bool settingsNotRetrieved = false;
  int32_t eraseProgressStep = 1;
  float uploadProgressStep = 0;
  float uploadProgress = 0;
  uint32_t updaterFirmwareVersion = 0;
  DeviceIdentity deviceIdentity{};
  int32_t progress = 0;        // the bar's position
  int32_t settingsHold = 0;    // the files seam's hold on the run's settings file
  bool restoreFailed = false;  // the run's restore failed: its settings file is kept
  // The programs that held the port when the run found it in use.
  std::vector<platform::ProcessFacts> portHolders;

  // One-shot timers the window runs: armed here, fired by the window's handlers.
  bool timerStartArmed = false;
  bool timerEraseWarnArmed = false;
  bool timerConstructorErrorsArmed = false;

  // Engine objects, from start-up to close.
  std::unique_ptr<EventLog> log;
  std::unique_ptr<InstrumentService> service;
  std::unique_ptr<HostBSL> host;
  std::unique_ptr<SerialChannel> portContext;
};

// Start-up: names, the command line ("-factory", "-rep"; `args` without the program name),
// persisted settings, data folder, event log, engine objects, port list, labels, progress
// parameters and the timers' decisions.
void ShellStartUp(Shell* shell, UpdateWindow* window, const ProductConfiguration& product,
                  const std::vector<std::string>& args);
// Close: persists the settings, removes an empty event log, destroys the engine objects.
void ShellClose(Shell* shell);

void SetDigitalSensorType(Shell* shell, uint8_t code);
// The drop-down was opened: the port list again. The drop-down shows shell->portItems and
// selects shell->portIndex; a chosen port whose name moved with its adapter is followed.
void PortListDropDown(Shell* shell);
// A port chosen by a selector (the command line's --port): a port name or device path, listed
// or not, a stable link (/dev/serial/by-id/..., by-path/...), or "usb:SERIAL". Returns 1, or
// kPortSelectorUnmatched (no adapter has that serial number) or kPortSelectorAmbiguous (two
// have), with `problem` saying which.
int32_t ChoosePort(Shell* shell, const std::string& selector, std::string* problem = nullptr);
// The user picked item `index`.
void PortListChange(Shell* shell, uint32_t index);
// The Settings toggles take the new check state.
void SetVerboseLog(Shell* shell, bool on);
void SetFindAllComms(Shell* shell, bool on);
void SetDontEraseData(Shell* shell, bool on);
void SetReplaceSerialNumber(Shell* shell, bool on);

std::string HelpText(const Shell& shell);
std::string AboutText(const Shell& shell);
void ShowHelp(Shell* shell);
void ShowAbout(Shell* shell);
// The timers' handlers.
void ConstructorErrorsTimer(Shell* shell);
void EraseWarnTimer(Shell* shell);
// The quit guard: true when the window may close (and has been asked to).
bool ConfirmQuit(Shell* shell);

// Open Firmware File after the dialog returned `path`; Dump Firmware Image to `path`.
// OpenFirmwareFile returns BSLLoadTIFile's result.
int32_t OpenFirmwareFile(Shell* shell, const std::string& path);
void DumpFirmwareImage(Shell* shell, const std::string& path);

// Start (and Update Firmware): arms the start timer. False when a run is armed or running.
bool StartClick(Shell* shell);
// The run frame (the start timer's handler): runs the configuration's workflow and reports.
// Returns the workflow's result.
int32_t StartTimer(Shell* shell);
// The loader host's progress callback.
bool BSLProgressStep(Shell* shell, int32_t total, int32_t done, int32_t stage, char operation);
void ShowCalibrationReminder(Shell* shell, uint8_t kind);

// Helpers the workflows share.
// Sets a label in the shell's state and in the window.
void ShellSetLabel(Shell* shell, WindowLabel label, const std::string& text);
void ShowStatus(Shell* shell, const std::string& text);
void SetProgress(Shell* shell, int32_t position);
void StepProgress(Shell* shell, int32_t points);
// The description of the chosen port, as port messages show it.
std::string PortDescription(const Shell& shell);
// A USB port as a choice between adapters lists it: "ttyUSB0 (0403:6001, serial A1B2C3,
// /dev/serial/by-path/...)".
std::string AdapterDescription(const CommPortInfo& port);
// The two workflows. They return 1 on success, or the failing call's code, or one of these.
inline constexpr int32_t kWorkflowConnectionFailed = -20;    // nothing answered on the port
inline constexpr int32_t kWorkflowLoaderUnreachable = -110;  // the loader could not be started
inline constexpr int32_t kWorkflowWrongVersion = -120;       // firmware this updater cannot update
inline constexpr int32_t kWorkflowWrongDevice = -121;        // not the device this build updates
inline constexpr int32_t kWorkflowBatteryLow = -130;         // too little battery to go on
int32_t UpdateInstrument(Shell* shell);
int32_t UpdateDigitalSensor(Shell* shell);
