// JSON scenarios: what the reader takes and what it refuses with a reason. A scenario file is
// the simulator's input: a value of the wrong form is refused, never taken in some other way.
#include "sim/scenario.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ScenarioJsonTest, AKindIsATokenANameOrANumberOfAKind) {
  struct Case {
    const char* json;
    int kind;  // -1: refused
  };
  const Case cases[] = {
      {R"({"kind": "RK20"})", 3}, {R"({"kind": "Sorbex 4"})", 15}, {R"({"kind": 13})", 13},
      {R"({"kind": 3.0})", -1},   {R"({"kind": 1e300})", -1},      {R"({"kind": -1})", -1},
      {R"({"kind": 259})", -1},   {R"({"kind": 99})", -1},         {R"({"kind": "XX"})", -1},
      {R"({"kind": [3]})", -1},   {R"({"kind": true})", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    sim::Scenario s;
    const std::string why = sim::ReadScenarioJson(c.json, &s);
    if (c.kind < 0) {
      EXPECT_NE(why, "");
    } else {
      EXPECT_EQ(why, "");
      EXPECT_EQ(s.device.kind, c.kind);
    }
  }
}

}  // namespace
