/*
 * Holds the simulator's kind table and both setting tables as constant arrays in an anonymous
 * namespace, so other files reach them only through the lookups at the bottom. Every lookup is a
 * linear scan that returns a pointer into these arrays, or null when nothing matches. The setting
 * words listed in a kind's row are resolved against its family's table by FindSetting. Loggers use
 * the logger table, while instruments and communication devices share the instrument table.
 * KindList walks the same kind table to print the help text.
 */
#include "sim/kinds.h"

#include <strings.h>

#include <iterator>

#include "sim/sim_text.h"

namespace sim {
namespace {

// Each row's settings words all appear in its family's setting table. List settings such as "cal",
// "user" and "eqn" put the entry index after the word in the sample, as in "cal 0=RQ-LX 1.02". No
// row is numbered 10.
constexpr KindRow kKinds[] = {
    // kind token name family layout settings version login battery clock erase radio
    // radio-set-reply radio-get-lead sample
    // The Rk2 relays its module's confirmations: the escape's "OK", then the command's.
    {1, "RK2", "Rk2", Family::kLogger, &kStandardLayout, "i sn w padc rch rsch rver", 120, false,
     true, ClockForm::kDate, false, true, "OK\r\rOK", "OK\r",
     "i=RK2UNIT;sn=RK2-00017;w=600;padc=10;rch=4;rsch=7F"},
    {2, "RK2B", "Rk2b", Family::kLogger, &kStandardLayout, "i sn w padc ports build", 205, false,
     true, ClockForm::kDate, true, false, "", "",
     "i=FIELD2;sn=RK2B-00031;w=300;padc=10;ports=1 2 3 0 0;build=B2051"},
    {3, "RK20", "Rk20", Family::kLogger, &kStandardLayout,
     "i sn w padc ports trait r data build adc30 adc15 rch rsch rver", 119, false, true,
     ClockForm::kDate, true, true, "OK", "",
     "i=FIELD1;sn=RK20-00042;w=300;padc=10;ports=1 2 3 4 5;r=1;data=2;build=B1193;"
     "adc30=120 30 121 31 122 32 123 33 124 34;adc15=60 15 61 16 62 17 63 18 64 19;rch=3;"
     "rsch=1A2"},
    {4, "GH", "Gatehold", Family::kLogger, &kStandardLayout, "i sn data build rch rsch rver", 110,
     false, true, ClockForm::kDate, true, true, "OK", "",
     "i=GATE1;sn=GH-00007;data=1;build=G1101;rch=2;rsch=55"},
    // A link station: a logger without battery check whose radio is its purpose.
    {5, "LH", "Linkhold", Family::kLogger, &kStandardLayout, "i sn rch rsch rver", 105, false,
     false, ClockForm::kDate, true, true, "OK", "", "i=LINK1;sn=LH-00003;rch=1;rsch=2C"},
    {6, "SLITE", "Sorbex Lite", Family::kInstrument, &kStandardLayout, "sn lang contr fvals uvals",
     205, true, false, ClockForm::kNone, false, false, "", "",
     "sn=SL-00042;lang=1;contr=7;fvals=1.0 2.0 3.0;uvals=0.5 0.6"},
    {7, "TK", "TK7 Pro", Family::kInstrument, &kStandardLayout, "sn contr units adc build", 120,
     false, true, ClockForm::kDate, true, false, "", "",
     "sn=TK-00123;contr=5;units=1;adc=0123456789ABCDEF;build=T1201"},
    {8, "LX60", "Lumira LX-60", Family::kInstrument, &kStandardLayout, "adccal loc x ext", 160,
     false, false, ClockForm::kSeconds, true, false, "", "",
     "adccal=1.002 0.998;loc=Greenhouse 2;x=CH-7;ext=E1"},
    {9, "GX", "Stomatal Gauge", Family::kInstrument, &kStandardLayout, "sn contr fvals units build",
     110, false, true, ClockForm::kDate, true, false, "", "",
     "sn=GX-00088;contr=6;fvals=12 34;units=2;build=X1101"},
    {11, "HMIG", "Humera IG", Family::kInstrument, &kStandardLayout,
     "sn adccal wtoffset p1offset auto wtfactory sys", 110, false, false, ClockForm::kSeconds, true,
     false, "", "",
     "sn=HM-00005;adccal=0.99;wtoffset=0.1;p1offset=0.2;auto=30;wtfactory=1.5;sys=S1"},
    {12, "V3C", "Sorbex Series 3", Family::kInstrument, &kStandardLayout, "adccal config", 352,
     true, false, ClockForm::kNone, false, false, "", "", "adccal=1.01 1.02;config=4242"},
    {13, "KVD", "KVD", Family::kCommDevice, &kStandardLayout, "i sn", 130, false, true,
     ClockForm::kNone, false, false, "", "", "i=KVD1;sn=KVD-00311"},
    {14, "VR", "Vantor", Family::kCommDevice, &kStandardLayout,
     "i sn contr build adc15 adc30 calprefs cal sensorlist units", 123, false, true,
     ClockForm::kDate, true, false, "", "",
     "i=VANTOR1;sn=VR-00077;contr=8;build=V1231;adc15=1 2 3;adc30=4 5 6;calprefs=P1;"
     "cal 0=RQ-LX 1.02;cal 1=K4M 0.98;sensorlist=RQ-LX K4M;units=kPa mm C"},
    {15, "SB4", "Sorbex 4", Family::kInstrument, &kWideLayout,
     "sn config build user eqn tadj tau hadj", 100, false, false, ClockForm::kSeconds, true, false,
     "", "",
     "sn=SB4-00001;config=12345;build=S1001;user 0=u0;user 1=u1;eqn 0=a+b;tadj=0.5;"
     "tau=30;hadj=0.7"},
};

// Of these words, only "trait" and "rver" are read-only. The capacity column matters only for
// text, word and list forms, so number, hex, five and adc entries leave it at 0.
constexpr SettingDef kLoggerSettings[] = {
    {"i", ValueForm::kWord, 8, 0, false},      {"sn", ValueForm::kText, 15, 0, false},
    {"w", ValueForm::kNumber, 0, 0, false},    {"padc", ValueForm::kNumber, 0, 0, false},
    {"ports", ValueForm::kFive, 0, 0, false},  {"trait", ValueForm::kNumber, 0, 0, true},
    {"r", ValueForm::kNumber, 0, 0, false},    {"data", ValueForm::kNumber, 0, 0, false},
    {"build", ValueForm::kText, 16, 0, false}, {"adc30", ValueForm::kAdc, 0, 0, false},
    {"adc15", ValueForm::kAdc, 0, 0, false},   {"rch", ValueForm::kHex, 0, 0, false},
    {"rsch", ValueForm::kHex, 0, 0, false},    {"rver", ValueForm::kWord, 8, 0, true},
};

// Communication devices use this table too, so one word can take a different form by family. For
// example, "adc15" is kAdc for a logger but plain text of up to 64 characters for the Vantor.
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

// The first row whose number matches wins. Since no row carries kind 10, FindKind(10) returns
// null.
const KindRow* FindKind(uint8_t kind) {
  for (const KindRow& row : kKinds)
    if (row.kind == kind) return &row;
  return nullptr;
}

const KindRow* FindKind(std::string_view text) {
  for (const KindRow& row : kKinds) {
    // strcasecmp needs a NUL-terminated string, and a string_view does not guarantee one, so the
    // text is copied first.
    const std::string t(text);
    // Matching against either column lets "rk20" find the RK20 row by token and "sorbex lite" find
    // kind 6 by name. Because rows are tried in order, "rk2" stops at row 1 (token RK2, name Rk2)
    // before reaching RK2B.
    if (strcasecmp(t.c_str(), row.token) == 0 || strcasecmp(t.c_str(), row.name) == 0) return &row;
  }
  return nullptr;
}

const SettingDef* FindSetting(Family family, std::string_view word) {
  // The choice is made only on kLogger; kInstrument and kCommDevice both fall through to the
  // instrument table.
  const SettingDef* begin =
      family == Family::kLogger ? std::begin(kLoggerSettings) : std::begin(kInstrumentSettings);
  const SettingDef* end =
      family == Family::kLogger ? std::end(kLoggerSettings) : std::end(kInstrumentSettings);
  // Unlike FindKind, this is an exact, case-sensitive comparison, so "SN" does not find "sn". A
  // word from the other family's table, such as "lang" for a logger, yields null.
  for (const SettingDef* d = begin; d != end; ++d)
    if (word == d->word) return d;
  return nullptr;
}

std::string KindList() {
  std::string out;
  // The token is left-aligned to 6 columns and the name to 16, so the settings lists line up. Rows
  // are printed in table order.
  for (const KindRow& row : kKinds)
    out += Format("  %-6s %-16s settings: %s\n", row.token, row.name, row.settings);
  return out;
}

}  // namespace sim
