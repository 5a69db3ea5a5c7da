#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;

// A state that comes and goes: a line as it begins and as it ends, with
// what it counted, and a state that flaps costs a line an interval at most,
// the next line counting what was left out.
TEST(StateLogTest, LogsChangesWithCountsAndAtMostALineAnInterval) {
  struct Step {
    std::chrono::milliseconds at;
    bool on;
    uint64_t count;
    std::optional<std::string> line;
  };
  const std::vector<Step> steps = {
      {0ms, false, 0, std::nullopt},  // off from the start: nothing to tell
      {100ms, true, 1, "waits: 1 now"},
      {200ms, true, 7, std::nullopt},   // no change
      {300ms, false, 0, std::nullopt},  // ended within the interval: held back
      {400ms, true, 3, std::nullopt},   // and began again
      {500ms, false, 0, std::nullopt},
      {10100ms, false, 0, "waits no more (left out since the last line: 1 starts, at most 7)"},
      {10200ms, true, 2, std::nullopt},
      {10300ms, false, 0, std::nullopt},
      {10400ms, true, 5, std::nullopt},
      {20200ms, true, 5, "waits: 5 now (left out since the last line: 1 starts, at most 5)"},
      {20300ms, true, 9, std::nullopt},
      {40000ms, false, 0, "waits no more (at most 9)"},
  };
  StateLog log("waits", "waits no more", 10s);
  const StateLog::Clock::time_point t0{};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(log.update(step.on, step.count, t0 + step.at), step.line);
  }
  EXPECT_EQ(log.due(), std::nullopt);
  // A change held back is due when the interval since the last line ends.
  EXPECT_EQ(log.update(true, 1, t0 + 40001ms), std::nullopt);
  EXPECT_EQ(log.due(), t0 + 50000ms);
}

}  // namespace
}  // namespace vorna::platform
