/*
 * Feeds each host write to the model through the line's hook, and clears the hook on destruction.
 */
#include "tests/support/sim_on_fake_line.h"

#include "platform/clock.h"

namespace testing_support {

SimOnFakeLine::SimOnFakeLine(FakeLine& line, sim::DeviceModel& model) : line_(line), model_(model) {
  line_.onHostWrite = [this](std::string_view bytes) {
    sim::Emissions out;
    model_.Receive(bytes, platform::CurrentClock().NowMs(), line_.baud, &out);
    for (sim::Emission& e : out) {
      // A host that has set no rate (baud 0) hears every answer; otherwise an answer at another
      // rate is lost.
      if (line_.baud != 0 && e.baud != line_.baud) {
        ++lostAnswers;
        continue;
      }
      line_.Deliver(std::move(e.bytes), e.afterMs);
    }
  };
}

SimOnFakeLine::~SimOnFakeLine() {
  line_.onHostWrite = nullptr;
}

}  // namespace testing_support
