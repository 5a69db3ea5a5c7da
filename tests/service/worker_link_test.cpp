#include "service/broker/worker_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "platform/fd_channel.h"

namespace vorna::service {
namespace {

using namespace std::chrono_literals;

// The worker's side of the channel is played by the test.
TEST(WorkerLinkTest, KeepsConnectionsAndShutsEveryOneAtOnce) {
  auto channel = platform::make_channel_pair();
  ASSERT_TRUE(channel);
  WorkerLink link(std::move(channel->first));
  auto probes = platform::receive_descriptor(channel->second, 1000ms);  // the probe's, handed first
  ASSERT_TRUE(probes && *probes);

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

// The worker serves seven connections at a time and a connection keeps its
// slot until it closes. The probe's connection, handed first, takes one of
// them for good: requests never have more than the other six, so however
// many are lent or stuck the probe is answered on a slot of its own.
TEST(WorkerLinkTest, ProbeKeepsASlotThatRequestsNeverTake) {
  auto channel = platform::make_channel_pair();
  ASSERT_TRUE(channel);
  WorkerLink link(std::move(channel->first));
  auto handed_first = platform::receive_descriptor(channel->second, 1000ms);
  ASSERT_TRUE(handed_first && *handed_first);

  std::vector<WorkerLink::Lease> lent;
  for (size_t i = 0; i < WorkerLink::max_connections; ++i) {
    auto lease = link.open(1000ms);
    ASSERT_TRUE(lease) << lease.error().text;
    lent.push_back(std::move(*lease));
  }
  // A seventh request connection is not made: it would wait in the channel
  // for a slot. The open waits for one given back instead.
  auto seventh = link.open(100ms);
  ASSERT_FALSE(seventh);
  EXPECT_TRUE(seventh.error().timed_out);

  // The probe goes over the connection handed first, and keeps it.
  auto probe = link.open_probe(100ms);
  ASSERT_TRUE(probe) << probe.error().text;
  ASSERT_EQ(::send(probe->socket().get(), "p", 1, MSG_NOSIGNAL), 1);
  char byte = 0;
  ASSERT_EQ(::recv((*handed_first)->get(), &byte, 1, MSG_DONTWAIT), 1);
  EXPECT_EQ(byte, 'p');
  {
    // A second probe waits for the first.
    auto second_probe = link.open_probe(50ms);
    ASSERT_FALSE(second_probe);
    EXPECT_TRUE(second_probe.error().timed_out);
    const uint64_t answered = link.probes_answered();
    link.give_back(std::move(*probe));
    EXPECT_EQ(link.probes_answered(), answered + 1);
    auto third_probe = link.open_probe(50ms);
    ASSERT_TRUE(third_probe);
  }  // dropped without being given back: its exchange failed

  // The probe's connection is gone with its failed exchange. With every
  // request connection still lent, the next probe takes a fresh one handed
  // over the channel, at once: never one of the six, never a wait for them.
  ASSERT_FALSE(link.open(50ms));
  std::vector<platform::Fd> worker_ends;  // the request connections handed so far
  for (;;) {
    auto got = platform::receive_descriptor(channel->second, 0ms);
    ASSERT_TRUE(got);
    if (!*got) break;
    worker_ends.push_back(std::move(**got));
  }
  EXPECT_EQ(worker_ends.size(), WorkerLink::max_connections);
  auto fresh = link.open_probe(100ms);
  ASSERT_TRUE(fresh) << fresh.error().text;
  auto handed_fresh = platform::receive_descriptor(channel->second, 1000ms);
  ASSERT_TRUE(handed_fresh && *handed_fresh);
  ASSERT_EQ(::send(fresh->socket().get(), "q", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(::recv((*handed_fresh)->get(), &byte, 1, MSG_DONTWAIT), 1);
  EXPECT_EQ(byte, 'q');
  // Given back, it is the probe's own from now on: the next probe takes it
  // again and nothing new is handed.
  const int fresh_fd = fresh->socket().get();
  link.give_back(std::move(*fresh));
  auto again = link.open_probe(100ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->socket().get(), fresh_fd);
  auto nothing = platform::receive_descriptor(channel->second, 0ms);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  // A lent connection that closes (a request given up on) makes room for
  // one fresh request connection, and no more.
  lent.pop_back();
  auto refill = link.open(100ms);
  EXPECT_TRUE(refill);
  EXPECT_FALSE(link.open(50ms));
}

}  // namespace
}  // namespace vorna::service
