// Naming a port of the list: its identity, and the command line's selectors.
#include "serial/port_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_device_list.h"

namespace {

class PortChoiceTest : public ::testing::Test {
 protected:
  PortChoiceTest() {
    // Two cheap adapters that share one serial number, one without a serial number, a built-in
    // port.
    list.AddUsb("ttyUSB0", "0403", "6001", "A50285BI", "FT232R USB UART (ttyUSB0)",
                "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "pci-0000:00:14.0-usb-0:1:1.0");
    list.AddUsb("ttyUSB1", "0403", "6001", "A50285BI", "FT232R USB UART (ttyUSB1)", "",
                "pci-0000:00:14.0-usb-0:2:1.0");
    list.AddUsb("ttyUSB2", "1a86", "7523", "", "USB Serial (ttyUSB2)", "",
                "pci-0000:00:14.0-usb-0:3:1.0");
    list.AddUsb("ttyUSB3", "0403", "8414", "QUORVAN_PTH[A1B2]", "Quorvan USB Interface (ttyUSB3)",
                "usb-Quorvan_PTH-if00-port0", "pci-0000:00:14.0-usb-0:4:1.0");
    list.Add("ttyS0", 1, "");
    count = 5;
    EXPECT_EQ(CommPortEnum(&context, ports, &count, 0), 5);
  }
  testing_support::FakeDeviceList list;
  SerialChannel context;
  CommPortInfo ports[8];
  uint32_t count = 8;
};

TEST_F(PortChoiceTest, TheListCarriesEachAdaptersIdentityAndLinks) {
  EXPECT_EQ(AdapterIdentity(ports[0]), "0403:6001:A50285BI");
  EXPECT_EQ(AdapterIdentity(ports[2]), "1a86:7523:");
  EXPECT_EQ(AdapterIdentity(ports[3]), "0403:8414:QUORVAN_PTH[A1B2]");
  EXPECT_STREQ(ports[3].description, "ttyUSB3 Quorvan PTH [A1B2]");
  EXPECT_STREQ(ports[0].byIdLink, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
  EXPECT_STREQ(ports[1].byIdLink, "");
  EXPECT_STREQ(ports[2].byPathLink, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0");
  EXPECT_EQ(AdapterIdentity(ports[4]), "");  // not on USB
  EXPECT_STREQ(ports[4].byPathLink, "");
}

TEST_F(PortChoiceTest, SelectorsNameOnePortOrNoneButNeverGuess) {
  struct Case {
    const char* selector;
    int32_t index;
    std::vector<uint32_t> matches;
  };
  const Case cases[] = {
      {"ttyUSB2", 2, {2}},
      {"/dev/ttyUSB2", 2, {2}},
      {"/dev/serial/by-id/usb-Quorvan_PTH-if00-port0", 3, {3}},
      {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0", 1, {1}},
      {"usb:QUORVAN_PTH[A1B2]", 3, {3}},
      {"usb:A50285BI", -1, {0, 1}},  // two adapters: an error that lists both
      {"usb:NOSUCH", -1, {}},
      {"usb:", -1, {}},  // the adapter without a serial number is not "usb:"
      {"usb:quorvan_pth[a1b2]", -1, {}},
      {"/dev/pts/3", -1, {}},  // not listed: the caller opens it as given
      {"ttyUSB", -1, {}},
      {"", -1, {}},
  };
  for (const Case& c : cases) {
    const PortMatch m = MatchPortSelector(ports, count, c.selector);
    EXPECT_EQ(m.index, c.index) << c.selector;
    EXPECT_EQ(m.matches, c.matches) << c.selector;
  }
}

}  // namespace
