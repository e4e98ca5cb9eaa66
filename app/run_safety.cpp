#include "app/run_safety.h"

#include <cstdio>
#include <cstring>

#include "platform/calendar.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "service/settings_file.h"
#include "service/settings_kinds.h"

namespace {

// The size cap handed to ReadFile when an origin record is read.
constexpr size_t kOriginMaxSize = 4096;

// Pairs a key as written in the origin file with the SettingsOrigin member it fills, so writing
// and parsing share one table and cannot drift apart.
struct OriginKey {
  const char* key;
  std::string SettingsOrigin::*field;
};

// This order is the line order AfterCapture writes. ReadSettingsOrigin accepts the lines in any
// order, and a later duplicate overwrites an earlier one.
constexpr OriginKey kOriginKeys[] = {
    {"device", &SettingsOrigin::device},       {"identification", &SettingsOrigin::identification},
    {"serial", &SettingsOrigin::serialNumber}, {"address", &SettingsOrigin::address},
    {"port", &SettingsOrigin::port},           {"saved", &SettingsOrigin::saved},
};

// One line per value: control characters would end it early.
std::string Clean(const std::string& value) {
  std::string out;
  // Newlines, tabs, other control bytes and double quotes become spaces. The unsigned cast keeps
  // bytes 0x80 and above as they are; compared as a signed char they would fall below 0x20 and be
  // blanked.
  for (char ch : value) out += static_cast<unsigned char>(ch) < 0x20 || ch == '"' ? ' ' : ch;
  return out;
}

std::string Now() {
  platform::CalendarTime t;
  // When LocalCalendar fails, this text stands in the saved field, and DescribeOrigin shows it
  // after "saved".
  if (!platform::LocalCalendar(static_cast<int64_t>(platform::CurrentClock().WallTime()), &t))
    return "unknown time";
  // 32 bytes hold the 19 characters of "yyyy-mm-dd hh:mm:ss" with room for wider fields, and
  // snprintf truncates rather than overruns.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(t.year),
                static_cast<int>(t.month), static_cast<int>(t.day), static_cast<int>(t.hour),
                static_cast<int>(t.minute), static_cast<int>(t.second));
  return text;
}

bool SettingsFileExists(const Shell* s) {
  // FileSize is negative when the file cannot be sized, so only a file that can be sized counts as
  // present, even an empty one.
  return platform::CurrentFiles().FileSize(s->settingsFilePath.c_str()) >= 0;
}

// What is known of the file's device, or that nothing is.
std::string FileDevice(const Shell* s) {
  SettingsOrigin origin;
  // ReadSettingsOrigin fails both when no origin file exists and when the file has no device line.
  if (ReadSettingsOrigin(s->settingsFilePath, &origin)) return DescribeOrigin(origin);
  return "(no record of the device it came from)";
}

}  // namespace

std::string OriginPath(const std::string& settingsPath) {
  // Every reader and writer derives the record's path here, so AfterCapture, ReadSettingsOrigin
  // and RetireSettingsFile all reach the same file: "/data/s.txt" gives "/data/s.txt.origin".
  return settingsPath + ".origin";
}

bool ReadSettingsOrigin(const std::string& settingsPath, SettingsOrigin* origin) {
  std::string text;
  if (platform::CurrentFiles().ReadFile(OriginPath(settingsPath).c_str(), kOriginMaxSize, &text) <
      0)
    return false;
  *origin = SettingsOrigin{};
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // When the last line has no newline, end is text.size() and start moves past it, which ends
    // the loop. A trailing newline ends it the same way, so no empty last line is parsed.
    start = end + 1;
    for (const OriginKey& k : kOriginKeys) {
      const std::string head = std::string(k.key) + "=\"";
      // A line must start with key=" and end in a quote past that head. For example,
      // `port="ttyUSB0"` (14 characters, head 6) yields substr(6, 7), which is "ttyUSB0", and
      // `port=""` yields an empty value. The size test rejects a bare `port="`, where the head's
      // own quote is the last character and the length would come out as -1. A line ending in "\r"
      // is skipped.
      if (line.compare(0, head.size(), head) == 0 && line.size() > head.size() &&
          line.back() == '"')
        (*origin).*k.field = line.substr(head.size(), line.size() - head.size() - 1);
    }
  }
  // A record without a device name counts as no record at all.
  return !origin->device.empty();
}

// Empty parts are left out. Device "Rk20", identification "2.10", port "ttyUSB0" and no saved time
// give `Rk20 "2.10", on ttyUSB0, saved at an unknown time`.
std::string DescribeOrigin(const SettingsOrigin& o) {
  std::string t = o.device;
  if (!o.identification.empty()) t += " \"" + o.identification + "\"";
  if (!o.serialNumber.empty()) t += ", serial number " + o.serialNumber;
  if (!o.address.empty()) t += ", address " + o.address;
  if (!o.port.empty()) t += ", on " + o.port;
  t += ", saved " + (o.saved.empty() ? std::string("at an unknown time") : o.saved);
  return t;
}

int32_t HoldSettingsFile(Shell* s) {
  // Dropping any earlier hold first means that calling this twice never leaves an older handle
  // open.
  ReleaseSettingsFile(s);
  // The hold is taken on a separate ".lock" file rather than on the settings file itself, so two
  // runs given the same settings path collide on the same lock.
  const std::string lock = s->settingsFilePath + ".lock";
  const int32_t rc = platform::CurrentFiles().HoldFile(lock.c_str());
  // A positive result is the hold's handle, kept so that ReleaseSettingsFile can give it back.
  if (rc > 0) {
    s->settingsHold = rc;
    return 1;
  }
  if (rc == platform::kFileHeld) {
    s->window->ShowMessageDialog(
        "Another update is using the settings file\n\"" + s->settingsFilePath + "\"\n" +
            "(an update of another " + s->instrumentName + " on another port).\n\n" +
            "Wait for it to finish, or give this update a settings file of its own " +
            "(quorbsl-cli update --settings-file).",
        "Settings File In Use", MessageKind::kError);
    return kSettingsFileBusy;
  }
  // A folder that cannot hold the lock cannot hold the settings either: the capture says so.
  return 1;
}

void ReleaseSettingsFile(Shell* s) {
  // Zeroing after release makes a second call, or a call with no hold, do nothing.
  if (s->settingsHold > 0) platform::CurrentFiles().ReleaseFile(s->settingsHold);
  s->settingsHold = 0;
}

int32_t AskAboutLeftSettings(Shell* s, bool* useLeftFile) {
  *useLeftFile = false;
  if (!SettingsFileExists(s)) return 1;
  const int32_t answer = s->window->AskOkCancel(
      "A settings file saved by an earlier update was found:\n" + FileDevice(s) +
          ".\n\nClick OK to restore these settings after the update.\n" +
          "Click CANCEL to read the settings from your " + s->instrumentName +
          " afresh (the file is kept as a backup).",
      "Settings From An Unfinished Update");
  *useLeftFile = answer == kAnswerOk;
  return 1;
}

int32_t ConfirmSettingsForLoaderDevice(Shell* s) {
  if (!SettingsFileExists(s)) return 1;
  const int32_t answer = s->window->AskOkCancel(
      "Your " + s->instrumentName + " was found in its firmware loader, so its settings " +
          "cannot be read now.\nAfter the update, these saved settings will be written to it:\n" +
          FileDevice(s) + ".\n\nClick OK if they belong to this " + s->instrumentName + ".\n" +
          "Click CANCEL to stop; the settings file is kept.",
      "Settings For A Device In Its Loader");
  // Any answer other than OK stops the run with kCancelled, and nothing is written to the device.
  return answer == kAnswerOk ? 1 : kCancelled;
}

void AfterCapture(Shell* s) {
  // The service holds what the capture just read, and the record is built from it.
  const InstrumentService* service = s->service.get();
  SettingsOrigin o;
  o.device = s->instrumentName;
  o.port = s->commPortName;
  o.saved = Now();
  if (s->digitalMode) {
    o.identification = service->sensor.identification;
    // A zero address byte means the sensor gave none, so the field stays empty rather than holding
    // a NUL character.
    if (service->sensor.address) o.address = std::string(1, service->sensor.address);
  } else {
    o.identification =
        std::string(s->deviceIdentity.displayName) + " " + s->deviceIdentity.versionText;
    // The serial number in the captured settings wins when its first character is set; otherwise
    // the device's own is used.
    o.serialNumber = service->settings.serialNumber[0] ? service->settings.serialNumber
                                                       : service->device.serialNumber;
  }
  std::string text;
  // Every key is written, an empty value as key="", in the table's order. Clean keeps each value
  // on one line so that ReadSettingsOrigin reads back what was written.
  for (const OriginKey& k : kOriginKeys)
    text += std::string(k.key) + "=\"" + Clean(o.*k.field) + "\"\n";
  // The result of ReplaceFile is not checked. With no record, later questions say there is no
  // record of the file's device.
  platform::CurrentFiles().ReplaceFile(OriginPath(s->settingsFilePath).c_str(), text, 0, nullptr);
  // A partial capture is shown before anything is erased: what it missed cannot come back.
  if (service->missedMask) {
    s->window->ShowMessageDialog(
        "The " + s->caption + " could not read these settings from your " + s->instrumentName +
            ": " + SettingNames(service->deviceKind, service->missedMask) + ".\n\n" +
            "Every other setting was saved and will be restored after the update.\n" +
            "Please check these settings once the update is finished.",
        "Settings Not Read", MessageKind::kWarning);
  }
}

void RetireSettingsFile(Shell* s) {
  // After a failed restore, both files stay where the failure message said they are.
  if (s->restoreFailed) return;
  // Both files are retired with the same count, so each settings backup keeps its origin beside
  // it.
  platform::CurrentFiles().RetireFile(s->settingsFilePath.c_str(), kSettingsBackupsKept, nullptr);
  platform::CurrentFiles().RetireFile(OriginPath(s->settingsFilePath).c_str(), kSettingsBackupsKept,
                                      nullptr);
}

int32_t CheckImageFits(Shell* s, const DeviceIdentity& id) {
  // The main flash is erased segment by segment up to its last address; the information
  // memory segment by segment from its start.
  const FlashRange ranges[] = {
      {id.infoStart, id.infoStart + id.infoSegments * id.infoSegmentSize},
      {id.mainFlashStart, id.mainFlashEnd + 1},
  };
  uint32_t address = 0;
  // A positive result means the image fits, and a negative one is reported below as no image held;
  // otherwise `address` carries the address that does not fit.
  const int32_t rc = BSLImageFits(s->host.get(), ranges, 2, id.addressMode != 0, &address);
  if (rc > 0) return 1;
  if (rc < 0) {
    s->window->ShowMessageDialog("The " + s->caption + " holds no firmware image to program.\n\n" +
                                     "Please restart this application and try again.",
                                 "Firmware Image Error", MessageKind::kError);
    return kImageDoesNotFit;
  }
  char where[16];
  // Five hex digits cover addresses past 0xFFFF: 0x1F000 prints as "0x1F000" and 0x4400 as
  // "0x04400".
  std::snprintf(where, sizeof where, "0x%05X", static_cast<unsigned>(address));
  s->window->ShowMessageDialog("The firmware image \"" + std::string(s->host->label) +
                                   "\" does not fit your " + s->instrumentName +
                                   ": it holds data at address " + where +
                                   ", which this device's flash memory cannot take.\n\n" +
                                   "Nothing was erased and the settings file was kept.\n" +
                                   "Please choose the firmware file made for this device.",
                               "Firmware Image Error", MessageKind::kError);
  return kImageDoesNotFit;
}
