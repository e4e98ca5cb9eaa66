// The reader of udev rules that doctor uses: which rules apply to an adapter, and what they set.
#include "app/udev_rules.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The tty of an FTDI adapter as rules see it, with the USB device above it.
UdevDevice FtdiTty() {
  UdevDevice d;
  d.self = {"ttyUSB0", "tty", "", {}};
  d.parents = {{"ttyUSB0", "usb-serial", "ftdi_sio", {}},
               {"1-2:1.0", "usb", "ftdi_sio", {{"bInterfaceNumber", "00"}}},
               {"1-2", "usb", "usb", {{"idVendor", "0403"}, {"idProduct", "6001"}}}};
  d.env = {{"ID_VENDOR_ID", "0403"}, {"SUBSYSTEM", "tty"}};
  return d;
}

TEST(UdevRulesTest, WhichRulesApplyToAnAdapter) {
  struct Case {
    const char* rule;
    bool applies;
  };
  const Case cases[] = {
      {R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001", ENV{X}="1")", true},
      {R"(ATTRS{idVendor}=="0403",ATTRS{idProduct}=="60[0-9]1|8414",ENV{X}="1")", true},
      {R"(KERNEL=="ttyUSB*", DRIVERS=="ftdi_sio", ENV{X}="1")", true},
      {R"(ACTION=="add|change", ENV{ID_VENDOR_ID}=="0403", ENV{X}="1")", true},
      {R"(ACTION=="remove", ENV{ID_VENDOR_ID}=="0403", ENV{X}="1")", false},
      {R"(SUBSYSTEM!="tty", ENV{X}="1")", false},
      {R"(ATTRS{idVendor}=="1a86", ENV{X}="1")", false},
      {R"(ATTR{idVendor}=="0403", ENV{X}="1")", false},  // ATTR: the tty itself has none
      {R"(ATTRS{serial}!="A1B2C3", ENV{X}="1")", true},  // it has no serial at all
      {R"(ENV{ID_MODEL_ID}=="", ENV{X}="1")", true},     // a value not set reads empty
      {R"(TEST=="/sys/x", ATTRS{idVendor}=="0403", ENV{X}="1")", false},  // a key not known
      {R"(ATTRS{idVendor}=="0403" ENV{X}="1")", true},                    // a comma left out
  };
  for (const Case& c : cases) {
    const std::vector<UdevRule> rules = ParseUdevRules(c.rule);
    ASSERT_EQ(rules.size(), 1u) << c.rule;
    EXPECT_EQ(UdevRuleMatches(rules[0], FtdiTty()) && UdevRuleSetsEnv(rules[0], "X", "1"),
              c.applies)
        << c.rule;
  }
}

TEST(UdevRulesTest, FilesWithCommentsContinuationsAndBrokenLines) {
  const std::vector<UdevRule> rules = ParseUdevRules(
      "# a comment; below, a line that does not end its value, and an assignment to a key that\n"
      "# can only be matched: both are left out\n"
      "\n"
      "SUBSYSTEMS==\"usb\", \\\r\n"
      "   ATTRS{idVendor}==\"0403\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
      "KERNEL==\"unterminated\n"
      "ATTRS{idVendor}=\"0403\", ENV{X}=\"1\"\n"
      "ENV{A}+=\"x\", ENV{B}-=\"1\", ENV{C}:=\"a \\\"quoted\\\" value\"\n");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].line, 4);
  EXPECT_TRUE(UdevRuleMatches(rules[0], FtdiTty()));
  EXPECT_TRUE(UdevRuleSetsEnv(rules[0], "ID_MM_DEVICE_IGNORE", "1"));
  EXPECT_FALSE(UdevRuleSetsEnv(rules[0], "ID_MM_DEVICE_IGNORE", "0"));
  EXPECT_EQ(rules[1].line, 8);
  EXPECT_TRUE(UdevRuleSetsEnv(rules[1], "A", "x"));
  EXPECT_FALSE(UdevRuleSetsEnv(rules[1], "B", "1"));  // removes, does not set
  EXPECT_TRUE(UdevRuleSetsEnv(rules[1], "C", "a \"quoted\" value"));
}

}  // namespace

namespace {

// The reader matches udev's globs itself (so that it builds where the C library has no
// fnmatch): it decides as fnmatch() without flags does.
TEST(UdevRulesTest, GlobsMatchAsFnmatchDoes) {
  const char* patterns[] = {"ttyUSB*",     "tty?SB0", "tty[A-Z]*", "tty[!A-Z]*", "tty[^U]SB0",
                            "*0",          "*",       "t*y*0",     "tty[]]*",    "tty[a-",
                            "[t]ty*[0-9]", "**USB0",  "ttyUSB0?"};
  const char* values[] = {"ttyUSB0", "ttyS0", "tty]x", "", "ttyusb0", "tty[a-", "ttyUSB00"};
  for (const char* pattern : patterns) {
    const std::vector<UdevRule> rules =
        ParseUdevRules(std::string("KERNEL==\"") + pattern + "\", ENV{X}=\"1\"\n");
    ASSERT_EQ(rules.size(), 1u) << pattern;
    for (const char* value : values) {
      UdevDevice d;
      d.self = {value, "tty", "", {}};
      EXPECT_EQ(UdevRuleMatches(rules[0], d), fnmatch(pattern, value, 0) == 0)
          << pattern << " " << value;
    }
  }
}

}  // namespace
