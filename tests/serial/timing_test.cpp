/*
 * Checks the timing helpers under a virtual clock: PumpWait's switch from a plain sleep to
 * dispatching messages at 170 ms, elapsed times that stay right across the wrap of 32-bit
 * millisecond counts, and GetUtcOffset for zones with and without daylight saving, including both
 * sides of a change.
 */
#include <gtest/gtest.h>

#include "serial/serial_channel.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/virtual_clock.h"

namespace {

using testing_support::FakeLine;
using testing_support::ScopedFakeOpener;
using testing_support::ScopedTimeZone;
using testing_support::UtcTime;
using testing_support::VirtualClock;

TEST(PumpWaitTest, BelowThresholdSleepsWithoutDispatching) {
  VirtualClock clock;
  clock.PostMessage(50);
  const uint64_t start = clock.NowMs();
  // 169 ms is a single plain sleep; the message posted at 50 ms is never dispatched.
  EXPECT_EQ(PumpWait(169), 0);
  EXPECT_EQ(clock.NowMs() - start, 169u);
  EXPECT_EQ(clock.sleeps, 1);
  EXPECT_EQ(clock.messageWaits, 0);
  EXPECT_EQ(clock.dispatches, 0);
}

TEST(PumpWaitTest, FromThresholdDispatchesAndKeepsTheFullTime) {
  VirtualClock clock;
  int handled = 0;
  clock.onDispatch = [&] { ++handled; };
  clock.PostMessage(50);
  clock.PostMessage(120);
  const uint64_t start = clock.NowMs();
  // From 170 ms both queued messages are dispatched and the call still lasts the full 170 ms.
  EXPECT_EQ(PumpWait(170), 0);
  EXPECT_EQ(clock.NowMs() - start, 170u);
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(clock.sleeps, 0);
}

TEST(GetMillisecondsTest, WaitsSurviveTheWrap) {
  VirtualClock clock(0xFFFFFFFFull - 40);  // 32-bit milliseconds wrap 41 ms from now
  const uint32_t before = GetMilliseconds();
  EXPECT_EQ(PumpWait(500), 0);
  // The difference is taken as uint32_t, so it comes out as 500 although the counter passed zero
  // 41 ms in.
  EXPECT_EQ(static_cast<uint32_t>(GetMilliseconds() - before), 500u);

  VirtualClock again(0xFFFFFFFFull - 40);
  FakeLine line;
  ScopedFakeOpener opener(line);
  SerialChannel ch;
  ASSERT_EQ(QSOpen(&ch, "ttyS0", 9600), 1);
  const uint64_t start = again.NowMs();
  // A read ending at exactly 600 ms does not exceed the 600 ms limit, so one more pumped wait and
  // read follow, across the wrap.
  EXPECT_EQ(QSWait(&ch, 600, '>'), 0);
  EXPECT_EQ(again.NowMs() - start, 900u);  // six empty reads, 200 ms pumped, one more read
  QSClose(&ch);
}

TEST(GetUtcOffsetTest, LocalOffsetWithDaylightSaving) {
  struct Case {
    const char* tz;
    time_t when;
    int32_t offset;
  };
  const Case cases[] = {
      {"UTC0", UtcTime(2026, 7, 1, 12, 0, 0), 0},
      {"EST5EDT,M3.2.0,M11.1.0", UtcTime(2026, 1, 15, 12, 0, 0), -5 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", UtcTime(2026, 7, 15, 12, 0, 0), -4 * 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", UtcTime(2026, 12, 7, 9, 0, 0), 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", UtcTime(2026, 6, 7, 9, 0, 0), 7200},
      {"IST-5:30", UtcTime(2026, 3, 1, 0, 0, 0), 19800},
      // Just after the spring change (2026-03-08 07:00 UTC in the eastern zone).
      {"EST5EDT,M3.2.0,M11.1.0", UtcTime(2026, 3, 8, 7, 0, 1), -4 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", UtcTime(2026, 3, 8, 6, 59, 59), -5 * 3600},
  };
  VirtualClock clock;
  for (const Case& c : cases) {
    // The zone is set only for this case, and the virtual wall clock is moved to the instant being
    // tested.
    ScopedTimeZone tz(c.tz);
    clock.SetWallTime(c.when);
    EXPECT_EQ(GetUtcOffset(), c.offset) << c.tz << " at " << c.when;
  }
}

}  // namespace
