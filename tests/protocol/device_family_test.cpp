/*
 * Checks the per-kind device table and the version-text parser against fixed expectations.
 * FillDeviceIdentity fills a DeviceIdentity from a kind and a firmware version. The tests read
 * back its name, capability flags, restart delay, flash layout, loader rate and updatable flag,
 * and round-trip kinds through KindToken and KindFromToken. ParseVersionText is given an identity
 * that was filled beforehand, so every field it rewrites, or leaves alone, shows in the result.
 */
#include "protocol/device_family.h"

#include <gtest/gtest.h>

#include <string>

#include "serial/result_codes.h"

namespace {

TEST(DeviceFamilyTest, RowsOfTheTable) {
  struct Case {
    uint8_t kind;
    const char* token;
    const char* name;
    // Each character is '0' or '1' for one boolean of DeviceIdentity, in the order the flags
    // string below builds them. For example, RK20's "11101100" sets save, erase, battery, clock
    // and post, and clears login, calibration and address-mode.
    const char* flags;  // save erase battery login clock post calibration address-mode
    uint32_t restartMs;
  };
  const Case cases[] = {
      {0, "UNKNOWN", "UNKNOWN", "00000000", 7000},
      {1, "RK2", "Rk2", "10101100", 1000},
      {2, "RK2B", "Rk2b", "10101100", 1000},
      {3, "RK20", "Rk20", "11101100", 6000},
      {4, "GH", "Gatehold", "11100100", 6000},
      {5, "LH", "Linkhold", "11000100", 4000},
      {6, "SLITE", "Sorbex Lite", "10010000", 8500},
      {7, "TK", "TK7 Pro", "11101000", 7000},
      {8, "LX60", "Lumira LX-60", "11001010", 3000},
      {9, "GX", "Stomatal Gauge", "11101000", 7000},
      {10, "ZELQO-LV", "Digital Sensor", "00000000", 1000},
      {11, "HMIG", "Humera IG", "11001000", 2000},
      {12, "V3C", "Sorbex Series 3", "10010000", 2000},
      {13, "KVD", "KVD", "10100000", 7000},
      {14, "VR", "Vantor", "11101000", 2000},
      {15, "SB4", "Sorbex 4", "11001001", 4000},
  };
  for (const Case& c : cases) {
    DeviceIdentity id;
    // The version is the same for every row, so this table checks only per-kind fields. Filling
    // leaves versionText empty, as checked below.
    FillDeviceIdentity(c.kind, 100, &id);
    const std::string flags = {
        char('0' + id.saveSettings),        char('0' + id.eraseData),  char('0' + id.checkBattery),
        char('0' + id.serviceLogin),        char('0' + id.setClock),   char('0' + id.postInit),
        char('0' + id.calibrationReminder), char('0' + id.addressMode)};
    EXPECT_EQ(id.kind, c.kind);
    EXPECT_STREQ(KindToken(c.kind), c.token);
    EXPECT_STREQ(id.displayName, c.name);
    EXPECT_EQ(flags, c.flags) << c.token;
    EXPECT_EQ(id.restartDelayMs, c.restartMs) << c.token;
    EXPECT_EQ(id.versionText[0], '\0');
    // Both branches of the ternary yield c.kind, so every token, UNKNOWN included, must map back
    // to its own row's kind.
    EXPECT_EQ(KindFromToken(c.token), c.kind == 0 ? 0 : c.kind);
  }
  // END is no row's token, so it maps to kKindUnknown like any other unmatched text.
  EXPECT_EQ(KindFromToken("END"), kKindUnknown);
  EXPECT_EQ(KindFromToken("rk20"), kKindUnknown);  // the token compare itself is exact
}

TEST(DeviceFamilyTest, DataEraseWarningIsTheShellsOwnColumn) {
  // Character k is '1' when kind k warns of data erase; for example, kind 0 is '0' and kind 1 is
  // '1'. The string is indexed by kind, so it must hold at least kKindCount characters.
  const std::string expected = "0111110111010011";
  for (uint8_t kind = 0; kind < kKindCount; ++kind)
    EXPECT_EQ(KindWarnsOfDataErase(kind), expected[kind] == '1') << int(kind);
}

TEST(DeviceFamilyTest, FlashLayoutAndLoaderRate) {
  DeviceIdentity id;
  // Sorbex 4 alone uses the larger flash map and the 57600 baud loader. The loop below checks that
  // every lower kind shares the smaller map at 9600 baud.
  FillDeviceIdentity(kKindSorbex4, kAnyVersion, &id);
  EXPECT_EQ(id.mainFlashStart, 0x2100u);
  EXPECT_EQ(id.mainFlashEnd, 0x1FF00u);
  EXPECT_EQ(id.infoStart, 0x1000u);
  EXPECT_EQ(id.infoSegments, 3u);
  EXPECT_EQ(id.infoSegmentSize, 64u);
  EXPECT_EQ(id.loaderBaud, 57600u);
  for (uint8_t kind = 0; kind < kKindSorbex4; ++kind) {
    FillDeviceIdentity(kind, kAnyVersion, &id);
    EXPECT_EQ(id.mainFlashStart, 0x1100u);
    EXPECT_EQ(id.mainFlashEnd, 0xF9FFu);
    EXPECT_EQ(id.infoSegments, 2u);
    EXPECT_EQ(id.infoSegmentSize, 128u);
    EXPECT_EQ(id.loaderBaud, 9600u);
  }
}

TEST(DeviceFamilyTest, UpdatableDependsOnTheFirmwareVersion) {
  struct Case {
    uint8_t kind;
    uint32_t oldest;  // 0: always; 1000: never
  };
  const Case cases[] = {{0, 1000}, {1, 1000}, {2, 0},   {3, 103}, {4, 105}, {5, 1000},
                        {6, 118},  {7, 0},    {8, 150}, {9, 0},   {10, 0},  {11, 0},
                        {12, 351}, {13, 0},   {14, 0},  {15, 0}};
  for (const Case& c : cases) {
    DeviceIdentity id;
    FillDeviceIdentity(c.kind, kAnyVersion, &id);
    // kAnyVersion probes the two extremes: oldest 0 must be updatable and oldest 1000 must not.
    EXPECT_EQ(id.updatable, c.oldest <= kAnyVersion) << int(c.kind);
    // A version equal to oldest is the first updatable one. For example, kind 3 with oldest 103 is
    // not updatable at 102 and is at 103.
    if (c.oldest > 0 && c.oldest < 1000) {
      FillDeviceIdentity(c.kind, c.oldest - 1, &id);
      EXPECT_EQ(id.updatable, 0) << int(c.kind);
      FillDeviceIdentity(c.kind, c.oldest, &id);
      EXPECT_EQ(id.updatable, 1) << int(c.kind);
    }
  }
}

TEST(DeviceFamilyTest, KindOutsideTheTableIsUnknown) {
  DeviceIdentity id;
  // 16 is one past the last row, and an out-of-range kind falls back to the UNKNOWN row and its
  // name.
  FillDeviceIdentity(16, kAnyVersion, &id);
  EXPECT_EQ(id.kind, kKindUnknown);
  EXPECT_STREQ(id.displayName, "UNKNOWN");
  FillDeviceIdentity(255, 1, nullptr);  // does nothing
  EXPECT_STREQ(KindToken(200), "UNKNOWN");
}

TEST(ParseVersionTextTest, Texts) {
  struct Case {
    const char* text;
    int32_t result;
    uint8_t kind;
    uint32_t version;
  };
  // The number is major times 100 plus a two-digit minor, so "VR 10.05" gives 1005 and "Sb4 3.1"
  // gives 310. Tokens match here regardless of case, unlike KindFromToken. An unknown token still
  // yields its number with kVersionUnreadable, while a malformed number yields 0.
  const Case cases[] = {
      {"RK20 1.02", 1, kKindRk20, 102},
      {"RK20 1.03", 1, kKindRk20, 103},
      {"rk20 2.15", 1, kKindRk20, 215},
      {"Sb4 3.1", 1, kKindSorbex4, 310},  // a missing patch digit counts as 0
      {"KVD 1.30\r\n", 1, kKindKvd, 130},
      {"VR 10.05", 1, kKindVantor, 1005},
      {"ZELQO-LV 2.12", 1, kKindDigitalSensor, 212},
      {"no version here", 1, kKindUnknown, 0},
      {"FOO 1.00", kVersionUnreadable, kKindUnknown, 100},
      {"UNKNOWN 1.00", kVersionUnreadable, kKindUnknown, 100},
      {"END 1.00", kVersionUnreadable, kKindUnknown, 100},
      {"RK20 x.02", kVersionUnreadable, kKindUnknown, 0},
      {"RK20 1.", kVersionUnreadable, kKindUnknown, 0},
      {"RK20.1", kVersionUnreadable, kKindUnknown, 0},
      {"RK20 -1.02", kVersionUnreadable, kKindUnknown, 0},
      {"RK20 99999999.99", kVersionUnreadable, kKindUnknown, 0},
      {"RK20AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 1.00", kVersionUnreadable, kKindUnknown, 100},
  };
  for (const Case& c : cases) {
    DeviceIdentity id;
    // Every case ends with a kind and number other than TK7 Pro and 5, so each rewrite made by the
    // parse is visible.
    FillDeviceIdentity(kKindTk7Pro, 5, &id);
    EXPECT_EQ(ParseVersionText(c.text, &id), c.result) << c.text;
    EXPECT_EQ(id.kind, c.kind) << c.text;
    EXPECT_EQ(id.versionNumber, c.version) << c.text;
    // Whatever the result, versionText holds the input cut to kVersionTextSize - 1 characters, so
    // even the overlong-token case keeps the start of its text.
    EXPECT_EQ(std::string(id.versionText), std::string(c.text).substr(0, kVersionTextSize - 1));
  }
}

TEST(ParseVersionTextTest, MissingArgumentsChangeNothing) {
  DeviceIdentity id;
  FillDeviceIdentity(kKindRk20, 150, &id);
  // Null or empty text and a null identity are all refused, and the identity filled above keeps
  // its kind and number.
  EXPECT_EQ(ParseVersionText(nullptr, &id), kBadArgument);
  EXPECT_EQ(ParseVersionText("", &id), kBadArgument);
  EXPECT_EQ(ParseVersionText("RK20 1.00", nullptr), kBadArgument);
  EXPECT_EQ(id.kind, kKindRk20);
  EXPECT_EQ(id.versionNumber, 150u);
}

}  // namespace
