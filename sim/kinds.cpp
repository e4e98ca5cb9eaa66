#include "sim/kinds.h"

#include <strings.h>

#include <iterator>

#include "sim/sim_text.h"

namespace sim {
namespace {

constexpr KindRow kKinds[] = {
    // kind token  name  family  layout  settings  version  login battery clock erase radio
    {1, "RK2", "Rk2", Family::kLogger, &kStandardLayout, "i sn w padc", 120, false, true,
     ClockForm::kDate, false, false},
    {2, "RK2B", "Rk2b", Family::kLogger, &kStandardLayout, "i sn w padc ports build", 205, false,
     true, ClockForm::kDate, true, false},
    {3, "RK20", "Rk20", Family::kLogger, &kStandardLayout,
     "i sn w padc ports trait r data build adc30 adc15 rch rsch rver", 119, false, true,
     ClockForm::kDate, true, true},
    {4, "GH", "Gatehold", Family::kLogger, &kStandardLayout, "i sn data build rch rsch rver", 110,
     false, true, ClockForm::kDate, true, true},
    {6, "SLITE", "Sorbex Lite", Family::kInstrument, &kStandardLayout, "sn lang contr fvals uvals",
     205, true, false, ClockForm::kNone, false, false},
    {7, "TK", "TK7 Pro", Family::kInstrument, &kStandardLayout, "sn contr units adc build", 120,
     false, true, ClockForm::kDate, true, false},
    {8, "LX60", "Lumira LX-60", Family::kInstrument, &kStandardLayout, "adccal loc x ext", 160,
     false, false, ClockForm::kSeconds, true, false},
    {9, "GX", "Stomatal Gauge", Family::kInstrument, &kStandardLayout, "sn contr fvals units build",
     110, false, true, ClockForm::kDate, true, false},
    {11, "HMIG", "Humera IG", Family::kInstrument, &kStandardLayout,
     "sn adccal wtoffset p1offset auto wtfactory sys", 110, false, false, ClockForm::kSeconds, true,
     false},
    {12, "V3C", "Sorbex Series 3", Family::kInstrument, &kStandardLayout, "adccal config", 352,
     true, false, ClockForm::kNone, false, false},
    {13, "KVD", "KVD", Family::kCommDevice, &kStandardLayout, "i sn", 130, false, true,
     ClockForm::kNone, false, false},
    {14, "VR", "Vantor", Family::kCommDevice, &kStandardLayout,
     "i sn contr build adc15 adc30 calprefs cal sensorlist units", 123, false, true,
     ClockForm::kDate, true, false},
    {15, "SB4", "Sorbex 4", Family::kInstrument, &kWideLayout,
     "sn config build user eqn tadj tau hadj", 100, false, false, ClockForm::kSeconds, true, false},
};

constexpr SettingDef kLoggerSettings[] = {
    {"i", ValueForm::kWord, 8, 0, false},      {"sn", ValueForm::kText, 15, 0, false},
    {"w", ValueForm::kNumber, 0, 0, false},    {"padc", ValueForm::kNumber, 0, 0, false},
    {"ports", ValueForm::kFive, 0, 0, false},  {"trait", ValueForm::kNumber, 0, 0, true},
    {"r", ValueForm::kNumber, 0, 0, false},    {"data", ValueForm::kNumber, 0, 0, false},
    {"build", ValueForm::kText, 16, 0, false}, {"adc30", ValueForm::kAdc, 0, 0, false},
    {"adc15", ValueForm::kAdc, 0, 0, false},   {"rch", ValueForm::kHex, 0, 0, false},
    {"rsch", ValueForm::kHex, 0, 0, false},    {"rver", ValueForm::kWord, 8, 0, true},
};

constexpr SettingDef kInstrumentSettings[] = {
    {"i", ValueForm::kWord, 8, 0, false},
    {"sn", ValueForm::kText, 15, 0, false},
    {"lang", ValueForm::kNumber, 0, 0, false},
    {"contr", ValueForm::kNumber, 0, 0, false},
    {"fvals", ValueForm::kText, 63, 0, false},
    {"uvals", ValueForm::kText, 63, 0, false},
    // "units" is a number on some kinds and unit names on others: text covers both.
    {"units", ValueForm::kText, 64, 0, false},
    {"adc", ValueForm::kText, 16, 0, false},
    {"adccal", ValueForm::kText, 63, 0, false},
    {"config", ValueForm::kText, 64, 0, false},
    {"wtoffset", ValueForm::kText, 63, 0, false},
    {"p1offset", ValueForm::kText, 63, 0, false},
    {"auto", ValueForm::kText, 63, 0, false},
    {"build", ValueForm::kText, 16, 0, false},
    {"wtfactory", ValueForm::kText, 63, 0, false},
    {"adc15", ValueForm::kText, 64, 0, false},
    {"adc30", ValueForm::kText, 64, 0, false},
    {"calprefs", ValueForm::kText, 64, 0, false},
    {"cal", ValueForm::kList, 20, 80, false},
    {"sensorlist", ValueForm::kText, 64, 0, false},
    {"loc", ValueForm::kText, 64, 0, false},
    {"x", ValueForm::kText, 16, 0, false},
    {"ext", ValueForm::kText, 16, 0, false},
    {"user", ValueForm::kList, 12, 100, false},
    {"eqn", ValueForm::kList, 20, 100, false},
    {"tadj", ValueForm::kText, 64, 0, false},
    {"tau", ValueForm::kNumber, 0, 0, false},
    {"hadj", ValueForm::kText, 64, 0, false},
    {"sys", ValueForm::kText, 64, 0, false},
};

}  // namespace

const KindRow* FindKind(uint8_t kind) {
  for (const KindRow& row : kKinds)
    if (row.kind == kind) return &row;
  return nullptr;
}

const KindRow* FindKind(std::string_view text) {
  for (const KindRow& row : kKinds) {
    const std::string t(text);
    if (strcasecmp(t.c_str(), row.token) == 0 || strcasecmp(t.c_str(), row.name) == 0) return &row;
  }
  return nullptr;
}

const SettingDef* FindSetting(Family family, std::string_view word) {
  const SettingDef* begin =
      family == Family::kLogger ? std::begin(kLoggerSettings) : std::begin(kInstrumentSettings);
  const SettingDef* end =
      family == Family::kLogger ? std::end(kLoggerSettings) : std::end(kInstrumentSettings);
  for (const SettingDef* d = begin; d != end; ++d)
    if (word == d->word) return d;
  return nullptr;
}

std::string KindList() {
  std::string out;
  for (const KindRow& row : kKinds)
    out += Format("  %-6s %-16s settings: %s\n", row.token, row.name, row.settings);
  return out;
}

}  // namespace sim
