// The device kinds the simulator plays, as data: one row per kind, numbered as the family
// table numbers them. Behaviour that differs between kinds is a column here, never a branch on
// the kind in the models.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sim/flash.h"

namespace sim {

enum class Family {
  kLogger,      // data loggers: answers "\r<text>\r>", logger settings commands
  kInstrument,  // instruments: answers "\r\n<text>\r\n>", one get/set command per setting
  kCommDevice,  // an instrument that also carries the SDI-12 sensor and its relay
};

enum class ClockForm {
  kNone,
  kDate,     // "set -t h:m:s", "set -d y-m-d", "get -t" (old firmware: "time")
  kSeconds,  // "set -sec", "get -sec": seconds since 2000-01-01 local time
};

enum class ValueForm {
  kText,    // any text up to the capacity
  kWord,    // text without spaces up to the capacity
  kNumber,  // signed decimal
  kHex,     // hexadecimal (radio channel and subchannel)
  kFive,    // five decimal numbers (ports)
  kAdc,     // five slope/offset pairs; set and get carry a checksum as an eleventh number
  kList,    // indexed text entries: "get -cal 3", "set -cal 3 <text>"
};

struct SettingDef {
  const char* word;  // the option word: "sn" for "get -sn" and "set -sn"
  ValueForm form;
  uint16_t capacity;       // characters of a text, or entries of a list
  uint16_t entryCapacity;  // characters of one list entry
  bool readOnly;
};

struct KindRow {
  uint8_t kind;
  const char* token;  // first word of the version answer
  const char* name;
  Family family;
  const FlashLayout* layout;
  const char* settings;  // the kind's setting words, separated by spaces
  int32_t version;       // default firmware version
  bool serviceLogin;     // settings commands need "login *7290" first
  bool battery;          // answers "get -batt"
  ClockForm clock;
  bool dataErase;  // answers "yes" by erasing its stored data
  bool radio;      // loggers: carries a radio module (sim/radio.h)
  // New firmware's radio commands: the confirmation of "set -rch" and "set -rsch", and what
  // stands before the value of "get -rch", "get -rsch" and "get -rver".
  const char* radioSetReply;
  const char* radioGetLead;
  // Settings of a device in use, "word=value" separated by ';' (the factory values are empty
  // texts and zeros).
  const char* sample;
};

// The row of `kind`, or null.
const KindRow* FindKind(uint8_t kind);
// The row whose token or name equals `text` (case-insensitive), or null.
const KindRow* FindKind(std::string_view text);
// The definition of a setting word for a family, or null.
const SettingDef* FindSetting(Family family, std::string_view word);
// Every row, for --help.
std::string KindList();

constexpr char kServicePassword[] = "*7290";

}  // namespace sim
