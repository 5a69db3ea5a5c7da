/*
 * Checks that restart_delay doubles from one second with each restart and caps at thirty seconds,
 * even for the largest count, and how service_end_text words an exit code versus a signal.
 */
#include "app/service_launch.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace vorna::app {
namespace {

using namespace std::chrono_literals;

TEST(ServiceLaunch, RestartsBackOffToHalfAMinuteAndSayHowTheServiceEnded) {
  const std::pair<unsigned, std::chrono::milliseconds> delays[] = {
      {0, 1s}, {1, 2s}, {2, 4s}, {4, 16s}, {5, 30s}, {6, 30s}, {40, 30s}, {~0u, 30s}};
  for (const auto& [restarts, delay] : delays) {
    SCOPED_TRACE(restarts);
    EXPECT_EQ(restart_delay(restarts), delay);
  }
  EXPECT_EQ(service_end_text({.signalled = false, .code = 3}), "종료 코드 3");
  EXPECT_EQ(service_end_text({.signalled = true, .code = SIGKILL}), "신호 9(SIGKILL)");
}

}  // namespace
}  // namespace vorna::app
