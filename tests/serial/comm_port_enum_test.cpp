/*
 * Runs the serial port enumeration against a fake system device list and checks the entries it
 * fills. The fixture's Enumerate sizes the output to a capacity plus one guard entry, passes the
 * capacity in count and gets the number filled back in it. The fake list records which port
 * numbers were probed and which friendly names were written back, so tests can tell ports found by
 * listing from ports found by probing, and check how a description is built from a friendly name
 * and an instance path.
 */
#include "serial/comm_port_enum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fake_device_list.h"

namespace {

using testing_support::FakeDeviceList;

class CommPortEnumTest : public ::testing::Test {
 protected:
  // Runs the enumeration with `capacity` entries and returns the result.
  int32_t Enumerate(uint32_t capacity = 16, uint8_t probe = 0) {
    ports.assign(capacity + 1, CommPortInfo{});
    // Any change to the guard's 0x5A bytes means an entry past capacity was written.
    std::memset(&ports.back(), 0x5A, sizeof(CommPortInfo));  // guard after the array
    // count carries the capacity in and the number of entries filled out.
    count = capacity;
    return CommPortEnum(&context, ports.data(), &count, probe);
  }
  std::string Description(uint32_t i) const { return ports.at(i).description; }

  FakeDeviceList list;
  SerialChannel context;
  std::vector<CommPortInfo> ports;
  uint32_t count = 0;
};

TEST_F(CommPortEnumTest, Descriptions) {
  struct Case {
    const char* port;
    const char* friendly;
    const char* instance;
    const char* description;
    const char* writtenName;  // friendly name written back, or null
  };
  // A trailing "(port)" is cut from the friendly name and the port name put in front; an empty
  // name gives Communications Port; both radio modem names become Quorvan USB Rz3; PID_8414
  // followed by a QUORVAN_PTH marker gives Quorvan PTH with any bracketed serial, and that name is
  // written back.
  const Case cases[] = {
      {"ttyUSB7", "USB Serial Port (ttyUSB7)", "", "ttyUSB7 USB Serial Port", nullptr},
      {"ttyS0", "", "", "ttyS0 Communications Port", nullptr},
      {"ttyACM0", "CDC Device", "", "ttyACM0 CDC Device", nullptr},
      {"ttyUSB9", "Digi PKG-U (ttyUSB9)", "", "ttyUSB9 Quorvan USB Rz3", nullptr},
      {"ttyUSB8", "MaxStream PKG-U Modem (ttyUSB8)", "", "ttyUSB8 Quorvan USB Rz3", nullptr},
      {"ttyUSB4", "Quorvan USB Interface (ttyUSB4)", "USB\\VID_0403&PID_8414\\QUORVAN_PTH[A1B2]",
       "ttyUSB4 Quorvan PTH [A1B2]", "Quorvan PTH [A1B2] (ttyUSB4)"},
      {"ttyUSB3", "Quorvan USB Interface (ttyUSB3)", "USB\\VID_0403&PID_8414\\XQUORVAN_PTH",
       "ttyUSB3 Quorvan PTH", "Quorvan PTH (ttyUSB3)"},
      // Not the adapter: another product, the serial before the product, no serial marker.
      {"ttyUSB5", "Quorvan USB Interface (ttyUSB5)", "USB\\VID_0403&PID_6001\\QUORVAN_PTH",
       "ttyUSB5 Quorvan USB Interface", nullptr},
      {"ttyUSB6", "Quorvan USB Interface (ttyUSB6)", "QUORVAN_PTH\\PID_8414\\A1",
       "ttyUSB6 Quorvan USB Interface", nullptr},
      {"ttyUSB2", "Other USB (ttyUSB2)", "USB\\VID_0403&PID_8414\\QUORVAN_PTH", "ttyUSB2 Other USB",
       nullptr},
      // A radio modem's make inside the maker's adapter description is left alone.
      {"ttyUSB1", "Quorvan USB Digi PKG-U (ttyUSB1)", "USB\\VID_0403&PID_8414\\QUORVAN_PTH",
       "ttyUSB1 Quorvan PTH", "Quorvan PTH (ttyUSB1)"},
  };
  for (const Case& c : cases) {
    list.devices.clear();
    list.written.clear();
    // Each case lists only its own port, with number 1.
    list.Add(c.port, 1, c.friendly, c.instance);
    ASSERT_EQ(Enumerate(), 1) << c.port;
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(ports[0].portName, c.port);
    EXPECT_EQ(Description(0), c.description) << c.port;
    if (c.writtenName) {
      ASSERT_EQ(list.written.size(), 1u) << c.port;
      EXPECT_EQ(list.written[0].second, c.writtenName);
    } else {
      EXPECT_TRUE(list.written.empty()) << c.port;
    }
  }
}

TEST_F(CommPortEnumTest, ListOrderNumbersAndZeroFill) {
  list.Add("ttyUSB0", 0, "FT232R USB UART (ttyUSB0)");
  list.Add("ttyS0", 1, "");
  EXPECT_EQ(Enumerate(4), 2);
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(ports[0].portName, "ttyUSB0");
  EXPECT_EQ(ports[1].portNumber, 1u);
  // Entries from count up to capacity are zero-filled.
  EXPECT_EQ(ports[2].portName[0], '\0');
  EXPECT_EQ(ports[3].description[0], '\0');
  EXPECT_EQ(ports[3].portNumber, 0u);
  EXPECT_EQ(static_cast<unsigned char>(ports[4].portName[0]), 0x5A);  // nothing past capacity
  EXPECT_TRUE(list.probed.empty());
}

TEST_F(CommPortEnumTest, NamesThatWouldBeCutArePassedOver) {
  // A name longer than kMaxPortName, which would not fit, and an empty name are both skipped.
  list.Add(std::string(platform::kMaxPortName + 1, 'x'), 0, "Too long");
  list.Add("", 0, "Nameless");
  list.Add("pts/3", 3, "");
  EXPECT_EQ(Enumerate(), 1);
  EXPECT_STREQ(ports[0].portName, "pts/3");
}

TEST_F(CommPortEnumTest, ProbingAddsPortsTheListMissed) {
  list.Add("ttyS0", 1, "");
  // present holds the port numbers a probe finds.
  list.present = {1, 2, 5};
  EXPECT_EQ(Enumerate(16, 0), 1);  // without the flag: no probing
  EXPECT_TRUE(list.probed.empty());

  // With probing on, every number but the listed 1 is probed, 15 in all; 2 and 5 become ttyS1 and
  // ttyS4, and the result is 1 while count holds all 3 entries.
  EXPECT_EQ(Enumerate(16, 1), 1);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::find(list.probed.begin(), list.probed.end(), 1u), list.probed.end());
  EXPECT_EQ(list.probed.size(), 15u);
  EXPECT_STREQ(ports[1].portName, "ttyS1");
  EXPECT_EQ(ports[1].portNumber, 2u);
  EXPECT_EQ(Description(1), "ttyS1 Communications Port");
  EXPECT_STREQ(ports[2].portName, "ttyS4");
}

TEST_F(CommPortEnumTest, ResultCountsListedPortsWhenProbingAddsNone) {
  list.Add("ttyUSB0", 0, "A (ttyUSB0)");
  list.Add("ttyUSB1", 1, "B (ttyUSB1)");
  // When probing adds nothing, the result is the listed count, 2.
  EXPECT_EQ(Enumerate(16, 1), 2);
  EXPECT_EQ(count, 2u);
}

TEST_F(CommPortEnumTest, SystemThatCannotBeAskedIsProbed) {
  // A list that cannot be read is probed even without the flag; number 3 gives ttyS2.
  list.available = false;
  list.present = {3};
  EXPECT_EQ(Enumerate(16, 0), 1);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(ports[0].portName, "ttyS2");

  list.present.clear();  // nothing anywhere: no port found, not "1"
  EXPECT_EQ(Enumerate(16, 0), 0);
  EXPECT_EQ(count, 0u);
}

TEST_F(CommPortEnumTest, StopsWhenFull) {
  for (int i = 0; i < 20; ++i) list.Add("ttyUSB" + std::to_string(i), i, "");
  list.present = {1, 2};
  // A full list stops before any probing, and the result is the 16 entries filled.
  EXPECT_EQ(Enumerate(16, 1), 16);
  EXPECT_EQ(count, 16u);
  EXPECT_STREQ(ports[15].portName, "ttyUSB15");
  EXPECT_TRUE(list.probed.empty());

  list.devices.resize(15);
  // Probing stops after the first find once the last free entry is taken.
  EXPECT_EQ(Enumerate(16, 1), 1);  // one place left: the first probed port takes it
  EXPECT_EQ(count, 16u);
  EXPECT_STREQ(ports[15].portName, "ttyS0");
  EXPECT_EQ(list.probed.size(), 1u);
}

TEST_F(CommPortEnumTest, MissingArguments) {
  uint32_t n = 4;
  CommPortInfo one[4];
  EXPECT_EQ(CommPortEnum(&context, nullptr, &n, 0), kBadArgument);
  EXPECT_EQ(CommPortEnum(&context, one, nullptr, 0), kBadArgument);
  n = 0;
  // A zero capacity is its own error, separate from a missing pointer.
  EXPECT_EQ(CommPortEnum(&context, one, &n, 0), kPortListZeroCapacity);
  n = 4;
  EXPECT_EQ(CommPortEnum(nullptr, one, &n, 0), 0);  // the context is only carried
}

}  // namespace
