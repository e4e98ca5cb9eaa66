/*
 * Models one instrument or logger firmware together with its loader and, for kinds with one, a
 * radio module. Receive ticks first, then takes the host's bytes one at a time: a rate mismatch
 * refuses the rest, and a running loader takes the rest. Otherwise each byte goes through
 * Intercept, the radio and the echo, and lines are built up to a carriage return. A finished line
 * goes to the old- or new-firmware interpreter, which reads and writes the settings map and the
 * clock. Send stacks reply delays from the start of each Receive, and loader callbacks restart the
 * firmware or restore factory settings.
 */
#include "sim/instrument.h"

#include <chrono>
#include <ctime>
#include <sstream>

#include "sim/sim_text.h"

namespace sim {
namespace {

// Seconds from 1970-01-01 to 2000-01-01; this shifts the device clock onto the system clock.
constexpr int64_t kUnixTo2000 = 946684800;
// A baud code is an index into this table: code 3 gives 57600.
constexpr int32_t kBaudCodes[] = {9600, 19200, 38400, 57600, 115200};
// A calibration holds ten numbers; setting one takes an eleventh, their checksum.
constexpr int kAdcNumbers = 10;
constexpr int kPorts = 5;

// Reads exactly `count` unsigned decimal numbers separated by spaces.
bool ReadNumbers(std::string_view text, int count, std::vector<int64_t>* numbers) {
  numbers->clear();
  while (!text.empty()) {
    std::string_view word = NextWord(&text);
    if (word.empty()) continue;
    const auto n = ParseDecimal(word);
    if (!n || *n < 0) return false;
    numbers->push_back(*n);
  }
  return static_cast<int>(numbers->size()) == count;
}

// The factory value of a setting from its form alone; lists and radio words never reach here from
// the constructor.
std::string DefaultValue(const SettingDef& def, bool radio) {
  switch (def.form) {
    case ValueForm::kNumber:
      // Traits are read as 255 minus the number: 254 is "radio present".
      if (std::string_view(def.word) == "trait") return radio ? "254" : "255";
      return "0";
    case ValueForm::kHex:
      return "0";
    case ValueForm::kFive:
      return "0 0 0 0 0";
    case ValueForm::kAdc:
      return "0 0 0 0 0 0 0 0 0 0";
    case ValueForm::kWord:
      return "";
    case ValueForm::kText:
    case ValueForm::kList:
      return "";
  }
  return "";
}

// These settings live in the radio module, not in the settings map.
bool IsRadioWord(std::string_view word) {
  return word == "rch" || word == "rsch" || word == "rver";
}

constexpr char kRadioVersion[] = "1A2B";
constexpr char kTerm[] = "term";

// Splits a whitespace-separated word list, such as a row's settings list.
std::vector<std::string> Words(const char* list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// A code outside the table gives 0, which the callers treat as refused.
int32_t BaudOfCode(int64_t code) {
  return code >= 0 && code < static_cast<int64_t>(std::size(kBaudCodes)) ? kBaudCodes[code] : 0;
}

// Settings start as factory values, are overridden by the row's sample items ("key=value"
// separated by ';'), then by the setup's own settings, in that order. Radio words go instead to a
// side map that configures the radio module.
InstrumentModel::InstrumentModel(const KindRow& row, const DeviceSetup& setup, SimContext& context)
    : row_(row),
      setup_(setup),
      context_(context),
      loader_(row.name, *row.layout, context),
      unit_(row.name),
      version_(setup.version ? setup.version : row.version) {
  // Words with no definition for the family, list settings (kept per entry under "word index"
  // keys) and radio words get no factory value.
  for (const std::string& word : Words(row.settings)) {
    const SettingDef* def = FindSetting(row.family, word);
    if (def && def->form != ValueForm::kList && !IsRadioWord(word))
      factory_[word] = DefaultValue(*def, row.radio);
  }
  values_ = factory_;
  // rver starts as kRadioVersion unless the sample or the setup gives another.
  std::map<std::string, std::string> radio = {{"rver", kRadioVersion}};
  auto take = [&](const std::string& key, const std::string& value) {
    (IsRadioWord(key) ? radio : values_)[key] = value;
  };
  std::istringstream sample(row.sample);
  for (std::string item; std::getline(sample, item, ';');) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos) take(item.substr(0, eq), item.substr(eq + 1));
  }
  for (const auto& [key, value] : setup.settings) take(key, value);
  if (row.radio) {
    // The module keeps its own settings; an empty or unreadable value is 0.
    radio_.emplace(unit_, context);
    radio_->Configure(ParseHex(radio["rch"]).value_or(0), ParseHex(radio["rsch"]).value_or(0),
                      radio["rver"]);
  }
  loader_.version = 12;
  loader_.faults = setup.loader;
  // The loader reports each firmware start here, and erasing information memory restores the
  // factory settings.
  loader_.onFirmwareStart = [this](bool programmed) { FirmwareStarted(programmed); };
  loader_.onInfoErased = [this] { values_ = factory_; };
  // Only the base is taken here; the moment it counts from is fixed at the first Tick.
  clockBase_ = setup.clock;
}

// Every start, after a reset or after programming, returns to the default rate, logs out, leaves
// radio pass-through and drops any partial line. Only a start after programming switches to
// versionAfter and notifies onProgrammed.
void InstrumentModel::FirmwareStarted(bool programmed) {
  baud_ = kDefaultBaud;
  loggedIn_ = false;
  passThrough_ = false;
  line_.clear();
  overlong_ = false;
  if (!programmed) return;
  if (setup_.versionAfter) version_ = setup_.versionAfter;
  if (context_.onProgrammed) context_.onProgrammed(unit_);
}

void InstrumentModel::ClearFaults() {
  setup_.faults = FirmwareFaults{};
  setup_.loader = LoaderFaults{};
  loader_.faults = LoaderFaults{};
}

// While the loader runs, the device listens and talks at the loader's rate rather than the
// firmware's.
int32_t InstrumentModel::Baud() const {
  return loader_.Running() ? row_.layout->loaderBaud : baud_;
}

// The first Tick anchors the clock, so it reads clockBase_ at that moment.
void InstrumentModel::Tick(uint64_t nowMs) {
  if (!clockStarted_) {
    clockStarted_ = true;
    clockSetAtMs_ = nowMs;
  }
  loader_.Tick(nowMs);
  if (radio_) radio_->Tick(nowMs);
}

// Delays stack within one Receive: a 50 ms reply followed by a 10 ms one leaves at 50 and 60 ms,
// plus slowMs for each. Each emission is stamped with the rate in force when it is sent.
void InstrumentModel::Send(Emissions* out, std::string bytes, uint32_t delayMs) {
  replyAfter_ += delayMs + setup_.faults.slowMs;
  out->push_back({replyAfter_, std::move(bytes), baud_});
}

void InstrumentModel::Receive(std::string_view bytes, uint64_t nowMs, int32_t hostBaud,
                              Emissions* out) {
  Tick(nowMs);
  // Delays count from this Receive, so the stacked delay restarts at zero.
  replyAfter_ = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Checked per byte because the rate can change partway through a write, after set -baud or a
    // boot. The rest of the write is then journalled and dropped.
    if (hostBaud && hostBaud != Baud()) {
      context_.Refuse(unit_, bytes.substr(i),
                      Format("sent at %d baud while the device listens at %d", hostBaud, Baud()));
      return;
    }
    if (loader_.Running()) {
      // The rest of this write belongs to the loader (it may have started on this very line).
      Emissions replies;
      loader_.Receive(bytes.substr(i), nowMs, row_.layout->loaderBaud, &replies);
      for (Emission& e : replies) {
        // Loader replies are shifted behind the firmware replies already queued by this write.
        e.afterMs += replyAfter_;
        out->push_back(std::move(e));
      }
      return;
    }
    const char c = bytes[i];
    // Intercept sees each byte first, then the radio; only a byte neither takes is echoed and
    // added to the line.
    if (Intercept(c, nowMs, hostBaud, out)) continue;
    if (radio_ && RadioByte(c, nowMs, out)) continue;
    if (setup_.faults.echo) Send(out, std::string(1, c), 1);
    if (c == '\n') continue;
    if (c != '\r') {
      // Characters past kMaxCommandLine are dropped and mark the line, which is refused as a whole
      // at its carriage return.
      if (line_.size() >= kMaxCommandLine) overlong_ = true;
      if (!overlong_) line_ += c;
      continue;
    }
    std::string line;
    // Swapping empties the buffer for the next line before this one is handled.
    line.swap(line_);
    if (overlong_) {
      overlong_ = false;
      Send(out, Refused(line, "command line too long"));
      continue;
    }
    Line(line, nowMs, out);
  }
}

// Old firmware: the radio hears bytes only in pass-through, entered by "term", and every byte is
// then taken. The bytes of a line are also gathered, so that "term" followed by a carriage return
// leaves pass-through with a prompt. The gathered text stops growing after a few characters, which
// is enough because no longer line can equal "term".
bool InstrumentModel::RadioByte(char c, uint64_t nowMs, Emissions* out) {
  if (setup_.oldFirmware) {
    if (!passThrough_) return false;
    const RadioModule::Reply reply = radio_->Hear(c, nowMs);
    if (!reply.bytes.empty()) Send(out, reply.bytes, reply.afterMs ? reply.afterMs : kAnswerMs);
    if (c == '\r') {
      if (passLine_ == kTerm) {
        passThrough_ = false;
        Send(out, "\r>");
      }
      passLine_.clear();
    } else if (c != '\n' && passLine_.size() <= sizeof kTerm) {
      passLine_ += c;
    }
    return true;
  }
  // New firmware: every byte is offered to the radio, and its taken flag decides whether the
  // interpreter also sees it.
  const bool wasCommandMode = radio_->commandMode();
  const RadioModule::Reply reply = radio_->Hear(c, nowMs);
  if (!reply.bytes.empty()) Send(out, reply.bytes, reply.afterMs ? reply.afterMs : kAnswerMs);
  if (!wasCommandMode && radio_->commandMode()) {
    // The escape: what the interpreter holds of a line is the escape's own '+'.
    line_.clear();
    overlong_ = false;
  }
  return reply.taken;
}

// Loggers frame replies with bare carriage returns, other kinds with CR LF; both end with the
// prompt. Answer("OK") for a logger gives "\rOK\r>".
std::string InstrumentModel::Answer(std::string_view text) const {
  const bool logger = row_.family == Family::kLogger;
  std::string out = logger ? "\r" : "\r\n";
  out += text;
  out += logger ? "\r>" : "\r\n>";
  return out;
}

// Journals the refusal and answers ERROR, so the host sees a reply either way.
std::string InstrumentModel::Refused(const std::string& line, const std::string& reason) {
  context_.Refuse(unit_, line, reason);
  return Answer("ERROR");
}

void InstrumentModel::Line(const std::string& line, uint64_t nowMs, Emissions* out) {
  // A bare carriage return (a wake-up) gets the prompt alone.
  if (line.empty()) {
    Send(out, Answer(""));
    return;
  }
  // The old interpreter serves only loggers set up with old firmware; every other case uses the
  // new one.
  if (row_.family == Family::kLogger && setup_.oldFirmware)
    OldFirmwareLine(line, nowMs, out);
  else
    NewFirmwareLine(line, nowMs, out);
}

// Scans the row's settings list word by word on each call.
bool InstrumentModel::HasSetting(std::string_view word) const {
  for (const std::string& w : Words(row_.settings))
    if (w == word) return true;
  return false;
}

// A wrong argument or a missing loader returns a reply for the caller to send. On success the
// announcement has already been sent here, at the firmware's rate, and the empty return tells the
// caller to send nothing more.
std::string InstrumentModel::Boot(std::string_view argument, const std::string& line,
                                  uint64_t nowMs, Emissions* out, bool* started) {
  *started = false;
  if (argument != kBootArgument) return Refused(line, "wrong boot argument");
  if (setup_.loader.missing) {
    context_.Refuse(unit_, line, "no loader");
    return Answer("QuorBSL MISSING");
  }
  // The announcement leaves at the firmware's rate; the loader then listens at its own.
  Send(out, Answer("Starting QuorBSL"));
  *started = loader_.Start(nowMs);
  return {};
}

void InstrumentModel::NewFirmwareLine(const std::string& line, uint64_t nowMs, Emissions* out) {
  std::string_view rest = line;
  // Only get and set take an option word, so for "post -init" the rest is "-init".
  const std::string_view command = NextWord(&rest);
  const std::string_view option =
      command == "get" || command == "set" ? NextWord(&rest) : std::string_view();

  if (command == "get" && option == "-ver" && rest.empty()) {
    const std::string text = Format("%s %s", row_.token, VersionText(version_).c_str());
    // Loggers get the framed answer; other kinds get the text without a leading line break,
    // followed by CR LF and the prompt.
    Send(out, row_.family == Family::kLogger ? Answer(text) : text + "\r\n>");
  } else if (command == "get" && option == "-batt" && row_.battery) {
    Send(out, Answer(Format("%d", setup_.faults.lowBattery ? kLowBatteryPercent : setup_.battery)));
  } else if (command == "get" && option == "-hver" && row_.family == Family::kCommDevice) {
    Send(out, Answer(setup_.hardwareRevision));
  } else if (command == "set" && option == "-baud") {
    const auto code = ParseDecimal(rest);
    const int32_t rate = code ? BaudOfCode(*code) : 0;
    if (!rate) {
      Send(out, Refused(line, "unknown baud code"));
      return;
    }
    Send(out, Answer("OK"));
    baud_ = rate;  // after the confirmation has left
  } else if (command == "get" && option == "-sec" && row_.clock == ClockForm::kSeconds) {
    Send(out, Answer(Format("%lld", static_cast<long long>(ClockNow(nowMs)))));
  } else if (command == "set" && option == "-sec" && row_.clock == ClockForm::kSeconds) {
    const auto seconds = ParseDecimal(rest);
    if (!seconds || *seconds < 0) {
      Send(out, Refused(line, "not a seconds count"));
      return;
    }
    SetClock(*seconds, nowMs);
    Send(out, Answer("OK"));
  } else if (command == "get" && option == "-t" && row_.clock == ClockForm::kDate) {
    Send(out, Answer(DateTimeText(nowMs)));
  } else if (command == "set" && option == "-t" && row_.clock == ClockForm::kDate) {
    Send(out, SetTimeOfDay(rest, nowMs) ? Answer("OK") : Refused(line, "not a time of day"));
  } else if (command == "set" && option == "-d" && row_.clock == ClockForm::kDate) {
    Send(out, SetDate(rest, nowMs) ? Answer("OK") : Refused(line, "not a date"));
  } else if (command == "post" && (rest.empty() || rest == "-init")) {
    // The code counts as good only when the loader reports a valid application and no
    // corrupt-check fault is set.
    const bool good = loader_.applicationValid() && !setup_.faults.corruptCheck;
    Send(out, Answer(good ? "Code Good!" : "Code Corrupt!"), 200);
  } else if (command == "yes" && rest.empty() && row_.dataErase) {
    if (setup_.faults.dataFlashFail) {
      context_.Refuse(unit_, line, "data flash broken");
      Send(out, Answer("DataFlash FAIL"), 500);
      return;
    }
    ++dataErasures_;
    Send(out, Answer("OK"), 2000);
  } else if (command == "boot") {
    bool started = false;
    const std::string reply = Boot(rest, line, nowMs, out, &started);
    if (!reply.empty()) Send(out, reply);
  } else if (command == "login") {
    if (row_.serviceLogin) {
      // Any wrong password also logs out.
      loggedIn_ = rest == kServicePassword;
      Send(out, loggedIn_ ? Answer("OK") : Refused(line, "wrong service password"));
    } else {
      Send(out, Answer(""));
    }
  } else if (command == "logout" && rest.empty()) {
    loggedIn_ = false;
    Send(out, Answer(row_.serviceLogin ? "OK" : ""));
  } else if ((command == "get" || command == "set") && option.size() > 1 && option[0] == '-' &&
             HasSetting(option.substr(1))) {
    if (row_.serviceLogin && !loggedIn_) {
      Send(out, Refused(line, "service login needed"));
      return;
    }
    Send(out, command == "get" ? GetSetting(option.substr(1), rest, line)
                               : SetSetting(option.substr(1), rest, line));
  } else {
    Send(out, Refused(line, "unknown command"));
  }
}

std::string InstrumentModel::GetSetting(std::string_view word, std::string_view rest,
                                        const std::string& line) {
  const SettingDef& def = *FindSetting(row_.family, word);
  const std::string key(word);
  // Radio settings are read live from the module, channels in hexadecimal, with the row's lead
  // text in front.
  if (IsRadioWord(key)) {
    if (!radio_) return Answer("No Radio");
    if (!rest.empty()) return Refused(line, "unexpected argument");
    const std::string value = key == "rch"    ? Format("%X", radio_->channel())
                              : key == "rsch" ? Format("%X", radio_->subchannel())
                                              : radio_->version();
    return Answer(row_.radioGetLead + value);
  }
  // "get -eqn 3" reads the entry stored under the key "eqn 3". An entry never set answers empty,
  // and the index must be below the list's capacity.
  if (def.form == ValueForm::kList) {
    const auto index = ParseDecimal(rest);
    if (!index || *index < 0 || *index >= def.capacity) return Refused(line, "no such entry");
    const auto it = values_.find(Format("%s %d", key.c_str(), static_cast<int>(*index)));
    return Answer(it == values_.end() ? "" : it->second);
  }
  if (!rest.empty()) return Refused(line, "unexpected argument");
  const std::string& value = values_[key];
  // The checksum is appended: numbers summing to 300 answer with 300 % 256 = 44. A stored value
  // that is not ten numbers gets 0.
  if (def.form == ValueForm::kAdc) {
    std::vector<int64_t> n;
    int64_t sum = 0;
    if (ReadNumbers(value, kAdcNumbers, &n))
      for (int64_t v : n) sum += v;
    return Answer(Format("%s %lld", value.c_str(), static_cast<long long>(sum % 256)));
  }
  return Answer(value);
}

std::string InstrumentModel::SetSetting(std::string_view word, std::string_view rest,
                                        const std::string& line) {
  const SettingDef& def = *FindSetting(row_.family, word);
  const std::string key(word);
  // Read-only settings are refused before any parsing.
  if (def.readOnly) return Refused(line, "read-only setting");
  std::vector<int64_t> n;
  std::string value(rest);
  switch (def.form) {
    case ValueForm::kText:
      // Up to capacity characters; an empty text is accepted.
      if (rest.size() > def.capacity)
        return Refused(line, Format("longer than %u characters", def.capacity));
      break;
    case ValueForm::kWord:
      // A word must be non-empty, within capacity, and free of spaces.
      if (rest.empty() || rest.size() > def.capacity || rest.find(' ') != std::string_view::npos)
        return Refused(line, Format("not a word of at most %u characters", def.capacity));
      break;
    case ValueForm::kNumber: {
      const auto v = ParseDecimal(rest);
      if (!v) return Refused(line, "not a number");
      // The number is stored as Format writes it, not as the host typed it.
      value = Format("%lld", static_cast<long long>(*v));
      break;
    }
    // Channel and subchannel have separate limits. Store is given both, with the one not being set
    // kept as it is.
    case ValueForm::kHex: {
      if (!radio_) return Answer("No Radio");
      const bool channel = key == "rch";
      const auto v = ParseHex(rest);
      if (!v || *v > (channel ? kRadioMaxChannel : kRadioMaxSubchannel))
        return Refused(line, "not a hexadecimal number in the radio's range");
      radio_->Store(channel ? *v : radio_->channel(), channel ? radio_->subchannel() : *v);
      return Answer(row_.radioSetReply);
    }
    case ValueForm::kFive:
      // Five numbers, checked but stored as the host typed them.
      if (!ReadNumbers(rest, kPorts, &n)) return Refused(line, "not five numbers");
      break;
    case ValueForm::kAdc: {
      // Ten numbers plus their checksum: "1 2 3 4 5 6 7 8 9 10 55" passes because the sum is 55.
      // Only the ten are stored, rewritten with single spaces.
      if (!ReadNumbers(rest, kAdcNumbers + 1, &n)) return Refused(line, "not eleven numbers");
      int64_t sum = 0;
      for (int i = 0; i < kAdcNumbers; ++i) sum += n[i];
      if (sum % 256 != n[kAdcNumbers]) return Refused(line, "calibration checksum wrong");
      value.clear();
      for (int i = 0; i < kAdcNumbers; ++i)
        value += Format(i ? " %lld" : "%lld", static_cast<long long>(n[i]));
      break;
    }
    // The first word is the index and the rest of the text is the entry, stored under the key
    // "word index".
    case ValueForm::kList: {
      std::string_view text = rest;
      const auto index = ParseDecimal(NextWord(&text));
      if (!index || *index < 0 || *index >= def.capacity) return Refused(line, "no such entry");
      if (text.size() > def.entryCapacity)
        return Refused(line, Format("longer than %u characters", def.entryCapacity));
      values_[Format("%s %d", key.c_str(), static_cast<int>(*index))] = std::string(text);
      return Answer("OK");
    }
  }
  values_[key] = value;
  return Answer("OK");
}

// Old logger firmware: a small fixed command set, whose setters answer with a bare prompt.
void InstrumentModel::OldFirmwareLine(const std::string& line, uint64_t nowMs, Emissions* out) {
  std::string_view rest = line;
  const std::string_view command = NextWord(&rest);
  const std::string_view option = command == "set" ? NextWord(&rest) : std::string_view();
  const std::string prompt = "\r>";
  if (command == "show" && rest.empty()) {
    Send(out, Format("\rID: %s\rVersion: %s\rRadio: %s\rWake: %s\rResets: %d\r>",
                     values_["i"].c_str(), VersionText(version_).c_str(), values_["r"].c_str(),
                     values_["w"].c_str(), setup_.resets));
  } else if (command == "time" && rest.empty()) {
    Send(out, Answer(DateTimeText(nowMs)));
  } else if (command == "hertz" && rest.empty()) {
    Send(out, Answer(values_["padc"]));
  } else if (command == "set" &&
             (option == "-i" || option == "-w" || option == "-r" || option == "-p")) {
    const std::string key = option == "-p" ? "padc" : std::string(option.substr(1));
    // The ID must be 1 to 8 characters; w, r and padc must read as decimal. Each value is then
    // stored as typed.
    if (key == "i" ? rest.empty() || rest.size() > 8 : !ParseDecimal(rest)) {
      Send(out, Refused(line, "bad value"));
      return;
    }
    values_[key] = std::string(rest);
    Send(out, prompt);
  } else if (command == "set" && option == "-t") {
    Send(out, SetTimeOfDay(rest, nowMs) ? prompt : Refused(line, "not a time of day"));
  } else if (command == "set" && option == "-d") {
    Send(out, SetDate(rest, nowMs) ? prompt : Refused(line, "not a date"));
  } else if (command == kTerm && rest.empty() && radio_) {
    passThrough_ = true;
    passLine_.clear();
  } else if (command == "yes" && rest.empty()) {
    ++dataErasures_;
    Send(out, "\rErasing... OK!\r>", 2000);
  } else if (command == "boot") {
    bool started = false;
    const std::string reply = Boot(rest, line, nowMs, out, &started);
    if (!reply.empty()) Send(out, reply);
  } else {
    Send(out, Refused(line, "not known to old firmware"));
  }
}

// Whole seconds since the clock was set: base 100 set at 5000 ms reads 102 at 7999 ms.
int64_t InstrumentModel::ClockNow(uint64_t nowMs) const {
  return clockBase_ + static_cast<int64_t>((nowMs - clockSetAtMs_) / 1000);
}

void InstrumentModel::SetClock(int64_t seconds, uint64_t nowMs) {
  clockBase_ = seconds;
  clockSetAtMs_ = nowMs;
}

// The device clock counts local wall-clock seconds from 2000-01-01; broken down as if UTC, its
// fields are the wall-clock fields.
std::string InstrumentModel::DateTimeText(uint64_t nowMs) const {
  using namespace std::chrono;
  const sys_seconds t{seconds{ClockNow(nowMs) + kUnixTo2000}};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{t - day};
  return Format("Date\\Time: %d-%u-%u %d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
}

// The trailing %c makes any extra character raise the count to 4, so "12:30:00x" is refused. Each
// field takes at most two digits. The day is kept and only the time of day is replaced.
bool InstrumentModel::SetTimeOfDay(std::string_view text, uint64_t nowMs) {
  int h = 0, m = 0, s = 0;
  char tail = 0;
  const std::string t(text);
  if (std::sscanf(t.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &tail) != 3 || h > 23 || m > 59 ||
      s > 59 || h < 0 || m < 0 || s < 0)
    return false;
  const int64_t day = ClockNow(nowMs) / 86400 * 86400;
  SetClock(day + h * 3600 + m * 60 + s, nowMs);
  return true;
}

// Years 2000 to 2099 with trailing characters refused. Day 30 of February 2023 becomes March 2,
// and the time of day is kept.
bool InstrumentModel::SetDate(std::string_view text, uint64_t nowMs) {
  int y = 0, mo = 0, d = 0;
  char tail = 0;
  const std::string t(text);
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) != 3 || y < 2000 || y > 2099 ||
      mo < 1 || mo > 12 || d < 1 || d > 31)
    return false;
  // A day past the month's end runs into the next month.
  using namespace std::chrono;
  const sys_days day = sys_days{year{y} / mo / 1} + days{d - 1};
  const int64_t timeOfDay = ClockNow(nowMs) % 86400;
  // Days since 1970 become seconds and are then shifted to the device's 2000 origin.
  SetClock(static_cast<int64_t>(day.time_since_epoch().count()) * 86400 - kUnixTo2000 + timeOfDay,
           nowMs);
  return true;
}

// The first six entries come in a fixed order that CommDeviceModel relies on when it inserts at
// index 3. The settings follow in key order, then the radio's mode and saved values.
UnitState InstrumentModel::FirmwareState() const {
  UnitState s;
  s.name = unit_;
  s.flash = &loader_.flash();
  s.settings.push_back({"kind", row_.token});
  s.settings.push_back({"version", VersionText(version_)});
  s.settings.push_back({"running", loader_.Running() ? "loader" : "firmware"});
  s.settings.push_back({"application valid", loader_.applicationValid() ? "yes" : "no"});
  s.settings.push_back({"data erasures", Format("%d", dataErasures_)});
  s.settings.push_back({"clock base", Format("%lld", static_cast<long long>(clockBase_))});
  for (const auto& [key, value] : settings()) s.settings.push_back({key, value});
  if (radio_) {
    s.settings.push_back({"radio", radio_->commandMode() ? "command mode" : "data mode"});
    s.settings.push_back({"radio saved", Format("rch=%X rsch=%X", radio_->savedChannel(),
                                                radio_->savedSubchannel())});
  }
  return s;
}

// The settings map with the radio's live channel, subchannel (both hexadecimal) and version laid
// over it.
std::map<std::string, std::string> InstrumentModel::settings() const {
  std::map<std::string, std::string> all = values_;
  if (radio_) {
    all["rch"] = Format("%X", radio_->channel());
    all["rsch"] = Format("%X", radio_->subchannel());
    all["rver"] = radio_->version();
  }
  return all;
}

std::vector<UnitState> InstrumentModel::State() const {
  return {FirmwareState()};
}

}  // namespace sim
