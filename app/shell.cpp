/*
 * Runs the main window's non-widget side on one Shell. ShellStartUp must come first. It stores the
 * window, derives the names and then the caption that both the title and the event log's file name
 * use, reads the command line and stored settings, creates the log before the service and loader
 * host that are given it, and picks the stored port among those listed. Later calls work on that
 * state: the drop-down relists ports and follows the stored port or its adapter, and the toggles
 * and timer handlers change flags. ShellClose saves the choices and destroys the engine objects,
 * the log last.
 */
#include "app/shell.h"

#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "platform/user_settings.h"
#include "sdi12/digital_sensor.h"
#include "serial/port_choice.h"
#include "serial/serial_channel.h"

namespace {

// The tag under which this file's messages go into the event log.
constexpr const char* kShellTag = "QuorBSL frmMain";
// Upload progress points of a whole image: 69 points of 512 characters.
constexpr float kUploadPoints = 35328.0f;

std::string SensorName(uint8_t type) {
  char name[kSensorTypeNameSize];
  SensorTypeName(type, name);
  return name;
}

// The port enumeration into the shell's list; the drop-down's items follow it.
int32_t ListPorts(Shell* s) {
  // Passed in as the list's capacity; on return it holds how many entries were filled.
  uint32_t count = kPortListSize;
  int32_t rc = CommPortEnum(s->portContext.get(), s->portList, &count, s->findAllComms ? 1 : 0);
  // A failed enumeration leaves an empty list rather than a stale count, and the code still
  // reaches the caller.
  s->portCount = rc < 0 ? 0 : count;
  s->portItems.clear();
  for (uint32_t i = 0; i < s->portCount; ++i) s->portItems.push_back(s->portList[i].description);
  return rc;
}

// The stored choice (commPortName on commPortAdapter) in the fresh list: the port of that name
// while it is still on that adapter, else that adapter's port wherever it went. Returns the
// entry, or -1 when the choice is not in the list.
int32_t FollowChoice(Shell* s) {
  const PortMatch m =
      FindStoredPort(s->portList, s->portCount, s->commPortName, s->commPortAdapter);
  // Cleared on every call, so candidates exist only after an ambiguous match.
  s->portCandidates.clear();
  if (m.index >= 0) {
    // The same name means the port never moved; another name at the found entry means the adapter
    // moved to a new port name.
    s->portFollow = s->commPortName == s->portList[m.index].portName ? PortFollow::kStoredPort
                                                                     : PortFollow::kFollowed;
  } else if (s->commPortAdapter.empty()) {
    s->portFollow = PortFollow::kDefault;
  } else if (m.matches.empty()) {
    s->portFollow = PortFollow::kAdapterMissing;
  } else {
    s->portFollow = PortFollow::kAmbiguous;
    s->portCandidates = m.matches;
  }
  return m.index;
}

// Entry `index` becomes the chosen port, its adapter with it.
void Choose(Shell* s, uint32_t index) {
  // `index` must be below portCount; it is not checked here.
  s->portIndex = index;
  s->commPortName = s->portList[index].portName;
  s->commPortAdapter = AdapterIdentity(s->portList[index]);
}

// The version in an image's label: the digits after its last space or '-' ("RQ-LX 2.12" is
// 212).
uint32_t VersionFromLabel(const std::string& label) {
  // "RQ-LX 2.12" is cut at the space, leaving "2.12"; a label with neither a space nor a '-' is
  // read whole.
  const size_t cut = label.find_last_of(" -");
  const std::string tail = cut == std::string::npos ? label : label.substr(cut + 1);
  uint32_t value = 0;
  bool digits = false;
  for (char ch : tail) {
    // Dots are skipped, so "2.12" and "21.2" both read as 212.
    if (ch == '.') continue;
    // Any other character gives 0, and stopping once value passes 100000 keeps value*10+9 within
    // 32 bits.
    if (ch < '0' || ch > '9' || value > 100000) return 0;
    value = value * 10 + static_cast<uint32_t>(ch - '0');
    digits = true;
  }
  // An empty tail, as after a trailing space, has no digits and gives 0.
  return digits ? value : 0;
}

}  // namespace

Shell::~Shell() = default;

void ShellSetLabel(Shell* s, WindowLabel label, const std::string& text) {
  switch (label) {
    case WindowLabel::kUserText1:
      s->userText1 = text;
      break;
    case WindowLabel::kUserText2:
      s->userText2 = text;
      break;
    case WindowLabel::kCommLabel:
      s->commLabel = text;
      break;
    case WindowLabel::kLblConnect:
      s->lblConnect = text;
      break;
  }
  // The state is updated even without a window, so the four text fields always hold the latest
  // labels.
  if (s->window) s->window->SetLabel(label, text);
}

void ShellStartUp(Shell* s, UpdateWindow* window, const ProductConfiguration& product,
                  const std::vector<std::string>& args) {
  s->window = window;
  s->product = product;
  const uint8_t buildType = product.buildType;
  // 1. Names.
  if (buildType == kKindDigitalSensor) {
    // The digital sensor build starts with the RQ-LX type, which also sets instrumentName and the
    // first label.
    SetDigitalSensorType(s, kSensorRqLx);
    s->commDeviceLongName = "KVD and Digital Sensor";
    s->commDeviceName = "KVD";
    s->digitalMode = true;
  } else {
    s->instrumentName = KindDisplayName(buildType);
    s->commDeviceLongName = s->instrumentName;
    s->commDeviceName = s->instrumentName;
    s->digitalMode = false;
  }
  // 2. Caption, application title, About item.
  s->caption = s->instrumentName + " Firmware Updater";
  s->applicationTitle = s->instrumentName + " Updater";
  s->aboutCaption = "About " + s->instrumentName + " Firmware Updater";
  window->SetCaption(s->caption);
  // 3. Command line: exact, case-sensitive matches only.
  for (const std::string& arg : args) {
    // A later "-rep" keeps factory mode; both arguments enable opening a firmware file.
    if (arg == "-factory") {
      s->factoryMode = true;
      s->openFileEnabled = true;
    } else if (arg == "-rep") {
      s->openFileEnabled = true;
    }
  }
  window->EnableControl(WindowControl::kOpenFirmwareFile, s->openFileEnabled);
  // 4. Persisted settings.
  const platform::UserSettings stored = platform::ReadUserSettings();
  s->findAllComms = stored.findAllComms;
  s->verboseLog = stored.verboseLog;
  s->storedPortPresent = stored.hasCommPort;
  // Without a stored port, both fields are empty, FollowChoice is skipped below and item 0 is
  // chosen.
  s->commPortName = stored.hasCommPort ? stored.commPort : "";
  s->commPortAdapter = stored.hasCommPort ? stored.commPortAdapter : "";
  // 5-6. Data folder and event log path.
  s->dataFolder = platform::DataFolder();
  // The log file's name contains the caption, so the caption must be set before this.
  s->errorsFilePath = s->dataFolder + "/" + s->caption + ".errors.txt";
  // 7. Engine objects.
  s->log = std::make_unique<EventLog>(s->errorsFilePath.c_str(),
                                      s->verboseLog ? kLogDetail : kLogError, false);
  s->service = std::make_unique<InstrumentService>(s->log.get());
  s->host = std::make_unique<HostBSL>(s->log.get(), product);
  // The callback captures the Shell pointer, so the Shell must outlive the host; ShellClose
  // destroys the host before the log.
  s->host->onProgress = [s](int32_t total, int32_t done, int32_t stage, char operation) {
    return BSLProgressStep(s, total, done, stage, operation);
  };
  s->portContext = std::make_unique<SerialChannel>();
  s->portContext->log = s->log.get();
  // 8. Port list: the stored port, or its adapter's under another name.
  ListPorts(s);
  // Reset before following, so that no stored choice, or one that is not found, lands on item 0.
  s->portIndex = 0;
  s->portFollow = PortFollow::kDefault;
  const int32_t found = s->storedPortPresent ? FollowChoice(s) : -1;
  if (s->portCount > 0) {
    Choose(s, found >= 0 ? static_cast<uint32_t>(found) : 0);
  } else {
    // With no ports, the drop-down shows one placeholder item, the choice is forgotten and Start
    // stays disabled until PortListChange picks a named port.
    s->portItems.assign(1, kNoPortsText);
    s->commPortName.clear();
    s->commPortAdapter.clear();
    window->EnableControl(WindowControl::kStart, false);
  }
  // 9. Labels.
  ShellSetLabel(s, WindowLabel::kUserText2, s->host->label);
  ShellSetLabel(s, WindowLabel::kUserText1,
                "This utility updates " + s->instrumentName + " firmware to");
  ShellSetLabel(s, WindowLabel::kCommLabel,
                "Connect to " + s->commDeviceLongName + " with Comm Port");
  ShellSetLabel(s, WindowLabel::kLblConnect,
                "Connect " + s->commDeviceName + " to computer comm port.");
  // 10. Progress and version of the image held.
  s->eraseProgressStep = 1;
  // A zero image length gives a step of 0 instead of a division by zero.
  s->uploadProgressStep =
      s->host->imageLength ? kUploadPoints / static_cast<float>(s->host->imageLength) : 0.0f;
  // The compiled-in image carries its version in its label ("RQ-LX 2.12" is 212); a loaded
  // file's comes from its name.
  s->updaterFirmwareVersion = s->host->firmwareVersion > 0
                                  ? static_cast<uint32_t>(s->host->firmwareVersion)
                                  : VersionFromLabel(s->host->label);
  s->standInImage = kBuiltInImageIsStandIn;
  // 11-12. Timers.
  s->timerEraseWarnArmed = KindWarnsOfDataErase(buildType) && !s->openFileEnabled;
  // A negative construction status arms the handler that reports it and closes the window.
  s->timerConstructorErrorsArmed = s->host->constructionStatus < 0;
}

void ShellClose(Shell* s) {
  platform::UserSettings stored;
  stored.findAllComms = s->findAllComms;
  stored.verboseLog = s->verboseLog;
  // A port is always recorded as stored, even an empty name, so the next start-up follows whatever
  // was chosen.
  stored.hasCommPort = true;
  stored.commPort = s->commPortName;
  stored.commPortAdapter = s->commPortAdapter;
  platform::WriteUserSettings(stored);
  // An event log that was never created or holds nothing is deleted, so an empty log leaves no
  // file behind.
  if (!s->log || GetSize(s->log.get()) == 0)
    platform::CurrentFiles().RemoveFile(s->errorsFilePath.c_str());
  // The log goes last because the channel, service and host were given its pointer.
  s->portContext.reset();
  s->service.reset();
  s->host.reset();
  s->log.reset();
}

void SetDigitalSensorType(Shell* s, uint8_t code) {
  // Codes other than kSensorK4M and kSensorRqLx become type 1 before the name is looked up.
  s->digitalSensorType = code == kSensorK4M || code == kSensorRqLx ? code : 1;
  s->instrumentName = SensorName(s->digitalSensorType);
  ShellSetLabel(s, WindowLabel::kUserText1,
                "This utility updates " + s->instrumentName + " firmware to");
}

void PortListDropDown(Shell* s) {
  const int32_t rc = ListPorts(s);
  // A failed enumeration or an empty list leaves the placeholder, and portIndex is left as it was.
  if (rc < 1 || s->portCount == 0) {
    s->portCount = 0;
    s->portItems.assign(1, kNoPortsText);
    return;
  }
  // The chosen port where it is now: by its name while that is still its adapter's, else by
  // its adapter under its new name. Otherwise the selection stays as it was.
  const int32_t found = FollowChoice(s);
  // When the stored choice is not found, an index beyond a shorter new list falls back to 0 so
  // that the drop-down's selection stays valid.
  if (found >= 0)
    Choose(s, static_cast<uint32_t>(found));
  else if (s->portIndex >= s->portCount)
    s->portIndex = 0;
}

void PortListChange(Shell* s, uint32_t index) {
  s->portIndex = index;
  // An index beyond the list, such as the placeholder's item 0 when no port is listed, clears both
  // the name and the adapter.
  s->commPortName = index < s->portCount ? s->portList[index].portName : "";
  s->commPortAdapter = index < s->portCount ? AdapterIdentity(s->portList[index]) : "";
  // Start is only ever enabled here, never disabled.
  if (!s->commPortName.empty() && s->window) s->window->EnableControl(WindowControl::kStart, true);
}

void SetVerboseLog(Shell* s, bool on) {
  s->verboseLog = on;
  // The new level applies to the open log at once.
  if (s->log) SetLevel(s->log.get(), on ? kLogDetail : kLogError);
}
void SetFindAllComms(Shell* s, bool on) {
  // Stored only; ListPorts reads it at the next enumeration.
  s->findAllComms = on;
}
void SetDontEraseData(Shell* s, bool on) {
  s->dontEraseData = on;
}
void SetReplaceSerialNumber(Shell* s, bool on) {
  s->replaceSerialNumber = on;
}

std::string HelpText(const Shell& s) {
  const std::string& n = s.instrumentName;
  std::string t = "The " + s.caption + " replaces the firmware that operates your " + n + ".\n";
  t += "Following the simple steps will help ensure a successful update.\n\n";
  // The same test that arms EraseWarnTimer decides whether the erase warning appears here.
  if (KindWarnsOfDataErase(s.product.buildType)) {
    t += "WARNING: Updating the firmware in your " + n +
         " will erase any stored measurement data.\n";
    t += "Please download any measurement data stored in your " + n + " that you want to save.\n\n";
  }
  t += "Before beginning these steps, please make sure your instrument is powered on.\n\n";
  t += "Step 1. Connect your " + n + " to an available serial communication port " +
       "on your computer.\n\n";
  t += "Step 2. Select the correct serial port from the Comm Port control.\n\n";
  t += "Step 3. Click the \"Start\" button. The updater shows progress in the Status area.\n\n";
  t +=
      "WARNING: Do not disconnect your " + n + " from the computer while the updater is running.\n";
  t += "An incomplete firmware update could leave your " + n + " unusable.\n\n";
  t += "WARNING: Do not quit the " + n + " Firmware Updater while the updater is running.\n";
  t += "An incomplete firmware update could leave your " + n + " unusable.\n\n";
  t +=
      "Step 4. Once the update is complete, you can disconnect your " + n + " from the computer.\n";
  t += "Please verify your " + n + " configuration is correct. ";
  t += "Enjoy using the updated firmware version.\n\n";
  t += "If you have trouble with this " + n + " Firmware Updater, Please contact Quorvan or\n";
  t += "an authorized Quorvan Distributor for help:\n\n";
  t += "Quorvan Devices, Inc.\n2100 Meridian Park Road\nPullman, WA 99163 USA\n"
       "Telephone: +1 509 555 0142\nFax: +1 509 555 0143\n"
       "E-mail: support@quorvan.example\nWeb: www.quorvan.example\n";
  return t;
}

std::string AboutText(const Shell& s) {
  std::string t = "Quorvan Universal Firmware Updater for Windows\n\n";
  t += std::string("QuorBSL Engine version ") + kProgramVersion;
  t += std::string("\nCommunication Protocol version ") + kCommunicationProtocolVersion + "\n\n";
  t += s.standInImage ? kStandInNotice
                      : "Built for Linux; updates over any serial port the system lists.";
  return t;
}

void ShowHelp(Shell* s) {
  s->window->ShowMessageDialog(HelpText(*s), "Help", MessageKind::kPlain);
}

void ShowAbout(Shell* s) {
  s->window->ShowMessageDialog(AboutText(*s), "About " + s->instrumentName + " Firmware Updater",
                               MessageKind::kInformation);
}

// The texts below keep their odd spellings ("firware", "an constructor", "measurment") on
// purpose: they are the product's own, quoted by manuals and matched in event logs.
void ConstructorErrorsTimer(Shell* s) {
  // Disarmed first so that the handler reports once.
  s->timerConstructorErrorsArmed = false;
  // Without a host the status is 0, which falls through to the generic message.
  const int32_t status = s->host ? s->host->constructionStatus : 0;
  std::string text;
  if (status == kOutOfMemory)
    text = "The " + s->caption + " ran out of memory while allocating internal buffers.\n\n" +
           "Please restart this application and try again.";
  else if (status == kImageDamaged)
    text = "The internal firware file for this " + s->caption + " is corrupt.\n\n" +
           "Please restart this application and try again.";
  else
    text = "The " + s->caption + " got an unexpected error starting up.\n" +
           "[Error: " + std::to_string(status) + "]\n\n" +
           "Please restart this application and try again.";
  s->window->ShowMessageDialog(text, "Application Launch Error", MessageKind::kError);
  if (s->log)
    LogMessage(s->log.get(), kLogError, kShellTag, "HostBSL class got an constructor error (%d)",
               static_cast<int>(status));
  // The window closes once the message has been shown, whatever the status.
  s->window->CloseWindow();
}

void EraseWarnTimer(Shell* s) {
  // Disarmed before the warning is shown, so it appears once.
  s->timerEraseWarnArmed = false;
  s->window->ShowMessageDialog("WARNING: The " + s->caption + " will erase all measurment data\n" +
                                   " stored in your " + s->instrumentName + ".\n\n" +
                                   " Please download any data you want to save before continuing.",
                               "Data Erase Warning", MessageKind::kWarning);
}

bool ConfirmQuit(Shell* s) {
  // During a run the quit is refused: the box only informs, and the window stays open.
  if (s->updateRunning) {
    const std::string& n = s->instrumentName;
    s->window->ShowMessageBox("The " + s->caption + " is updating your " + n +
                                  "!\nThis process should NOT be interrupted.\n\n" + "Your " + n +
                                  " may be unusable or have missing settings\n" +
                                  "until you complete the firmware update process.\n\n" +
                                  "Click OK to continue updating your " + n + ".\n",
                              "Don't Quit Now!");
    return false;
  }
  // continueUpdate is cleared before the window is asked to close.
  s->continueUpdate = false;
  s->window->CloseWindow();
  return true;
}
