// A line budget charged by size: a long line goes while a unit is left and
// its whole cost is paid off before the next one goes.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/log.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;

TEST(LineBudgetUnitsTest, ALongLineGoesWhileAUnitIsLeftAndItsDebtIsPaidBeforeTheNext) {
  const LineBudget::Clock::time_point t0{};
  LineBudget budget(4, 10);  // 4 units at once, then 10 a second
  const struct {
    std::chrono::milliseconds at;
    uint32_t units;  // 0: a charge of one unit for a read that logs nothing
    bool taken;
  } rows[] = {
      {0ms, 1, true},       // 3 left
      {0ms, 32, true},      // a unit was left: goes, 29 in debt
      {0ms, 1, false},      // refused
      {2900ms, 1, false},   // 29 earned: at 0, still no whole unit
      {3000ms, 1, true},    // one earned: goes
      {3000ms, 0, false},   // a read that logs nothing: 1 in debt
      {3100ms, 1, false},   // at 0
      {3200ms, 1, true},
      {60000ms, 1, true},   // a long pause earns the burst, not more
      {60000ms, 1, true},
      {60000ms, 1, true},
      {60000ms, 1, true},
      {60000ms, 1, false},
  };
  uint64_t refused = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at.count());
    if (row.units == 0) {
      budget.charge(t0 + row.at, 1);
      continue;
    }
    EXPECT_EQ(budget.take(t0 + row.at, row.units), row.taken);
    refused += !row.taken;
  }
  EXPECT_EQ(budget.take_refused(), refused);
}

}  // namespace
}  // namespace vorna::platform
