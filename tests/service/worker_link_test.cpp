#include "service/broker/worker_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>

#include "platform/fd_channel.h"

namespace vorna::service {
namespace {

using namespace std::chrono_literals;

// The worker's side of the channel is played by the test.
TEST(WorkerLinkTest, KeepsConnectionsAndShutsEveryOneAtOnce) {
  auto channel = platform::make_channel_pair();
  ASSERT_TRUE(channel);
  WorkerLink link(std::move(channel->first));

  auto first = link.open(1000ms);
  ASSERT_TRUE(first) << first.error().text;
  auto handed = platform::receive_descriptor(channel->second, 1000ms);
  ASSERT_TRUE(handed && *handed);
  const int kept = first->socket().get();
  link.give_back(std::move(*first));
  EXPECT_EQ(link.idle_count(), 1u);

  // The kept one comes back; nothing new is handed.
  auto again = link.open(1000ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->socket().get(), kept);
  auto nothing = platform::receive_descriptor(channel->second, 0ms);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  // A connection in use wakes with its end, the channel's end reaches the
  // worker, and no further connection is made.
  link.shut();
  char byte;
  EXPECT_EQ(::recv(again->socket().get(), &byte, 1, MSG_DONTWAIT), 0);
  auto ended = platform::receive_descriptor(channel->second, 1000ms);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().err, EPIPE);
  auto refused = link.open(1000ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "broker stopping");
}

}  // namespace
}  // namespace vorna::service
