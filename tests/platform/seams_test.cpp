// The test seams put back what they replaced, so that fixtures nest: a fixture that ends inside
// another leaves the outer one in force, not the real backend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/device_list.h"
#include "serial/serial_channel.h"
#include "tests/support/fake_device_list.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/virtual_clock.h"

namespace {

using testing_support::FakeDeviceList;
using testing_support::FakeLine;
using testing_support::ScopedFakeOpener;
using testing_support::VirtualClock;

// Each VirtualClock puts itself in force when it is made. After the inner one ends, the outer one
// is back, both by identity and by the time it reads.
TEST(SeamsTest, AnInnerVirtualClockGivesBackTheOuterOne) {
  VirtualClock outer(5'000);
  {
    VirtualClock inner(9'000);
    EXPECT_EQ(GetMilliseconds(), 9'000u);
  }
  EXPECT_EQ(&platform::CurrentClock(), &outer);
  EXPECT_EQ(GetMilliseconds(), 5'000u);
}

// The inner opener is installed and removed without ever being used, so the open below must reach
// the outer line, which counts one open.
TEST(SeamsTest, AnInnerFakeOpenerGivesBackTheOuterOne) {
  FakeLine outerLine;
  ScopedFakeOpener outer(outerLine);
  {
    FakeLine innerLine;
    ScopedFakeOpener inner(innerLine);
  }
  SerialChannel ch;
  EXPECT_EQ(QSOpen(&ch, "ttyUSB0", 9600), 1);
  EXPECT_EQ(outerLine.opens, 1);
  QSClose(&ch);
}

// The inner list is empty; the listing after it ends sees only the outer list's single device.
TEST(SeamsTest, AnInnerFakeDeviceListGivesBackTheOuterOne) {
  FakeDeviceList outer;
  outer.Add("ttyUSB3", 3, "");
  { FakeDeviceList inner; }
  std::vector<platform::SerialDeviceInfo> devices;
  EXPECT_TRUE(platform::CurrentDeviceList().List(&devices));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].portName, "ttyUSB3");
}

// WaitForMessage returns at once so nothing blocks, and each dispatch is counted.
class CountingPump final : public platform::MessagePump {
 public:
  void WaitForMessage(uint32_t) override {}
  void DispatchMessages() override { ++dispatches; }
  int dispatches = 0;
};

TEST(SeamsTest, SettersReturnWhatTheyReplace) {
  CountingPump first, second;
  platform::MessagePump* const before = platform::SetMessagePump(&first);
  EXPECT_EQ(platform::SetMessagePump(&second), &first);
  EXPECT_EQ(platform::SetMessagePump(&first), &second);
  // Only the first pump counts the dispatch, because it was the one in force.
  platform::CurrentClock().DispatchMessages();  // the real clock asks the pump in force
  EXPECT_EQ(first.dispatches, 1);
  // Putting back the pump found at the start returns the first pump.
  EXPECT_EQ(platform::SetMessagePump(before), &first);

  VirtualClock clock;
  // The VirtualClock made just above is the clock in force; it is put back at once.
  EXPECT_EQ(platform::SetClock(nullptr), &clock);
  EXPECT_EQ(platform::SetClock(&clock), nullptr);

  FakeDeviceList list;
  EXPECT_EQ(platform::SetDeviceList(nullptr), &list);
  EXPECT_EQ(platform::SetDeviceList(&list), nullptr);

  FakeLine line;
  ScopedFakeOpener opener(line);
  // The opener is a callable that tests as true when set. After it is cleared, putting it back
  // returns an empty one.
  platform::SerialOpener installed = platform::SetSerialOpener(nullptr);
  ASSERT_TRUE(installed);
  EXPECT_FALSE(platform::SetSerialOpener(installed));
}

}  // namespace
