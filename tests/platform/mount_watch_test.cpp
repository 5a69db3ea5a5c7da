/*
 * Tests MountWatch, whose wait reports quiet on a timeout, changed after a nudge, and stopped once
 * stop is called, which then holds for every later wait. The nudger is a callable that may run on
 * another thread; two nudges before one wait merge into one change. Calling a nudger after its
 * watch is destroyed does nothing. open fails with the errno of a missing table.
 */
#include "platform/mount_watch.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace vorna::platform {
namespace {

TEST(MountWatch, StopWakesAWaitAndStaysInForce) {
  auto watch = MountWatch::open("/dev/null");  // a file that never reports a change
  ASSERT_TRUE(watch);
  // With nothing pending, a 10 ms wait ends quiet.
  EXPECT_EQ(watch->wait(10), MountWatch::Wake::quiet);
  std::thread stopper([&] { watch->stop(); });
  EXPECT_EQ(watch->wait(), MountWatch::Wake::stopped);
  stopper.join();
  // Stop is sticky: a later wait returns stopped at once.
  EXPECT_EQ(watch->wait(), MountWatch::Wake::stopped);
}

TEST(MountWatch, NudgesWakeOneWaitAsAChangeAndOutliveTheWatch) {
  std::function<void()> nudge;
  {
    auto watch = MountWatch::open("/dev/null");
    ASSERT_TRUE(watch);
    nudge = watch->nudger();
    nudge();
    nudge();  // taken together with the first
    EXPECT_EQ(watch->wait(10), MountWatch::Wake::changed);
    EXPECT_EQ(watch->wait(10), MountWatch::Wake::quiet);
    std::thread nudger([&] { nudge(); });
    EXPECT_EQ(watch->wait(), MountWatch::Wake::changed);
    nudger.join();
  }
  nudge();  // the watch is gone: nothing happens
}

TEST(MountWatch, MissingTableIsAnError) {
  const auto watch = MountWatch::open("/nonexistent/mountinfo");
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().err, ENOENT);
}

}  // namespace
}  // namespace vorna::platform
