// What a worker sends the broker besides its replies, through the real
// broker on the path of Debian 12's kernel: descriptors with a reply, and
// a standard error that never ends a line.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc_identity.h"
#include "service/broker/worker_link.h"
#include "tests/service/broker_fixture.h"

namespace vorna::service {
namespace {

class BrokerReplyTest : public BrokerServiceTest {
 protected:
  // The stand-in worker as the broker's worker program, doing `behaviour`.
  std::string stage_fake_worker(const std::string& behaviour) {
    const std::string worker = (dir_ / "worker").string();
    fs::copy_file(VORNA_FAKE_WORKER, worker, fs::copy_options::overwrite_existing);
    EXPECT_EQ(::chmod(worker.c_str(), 0711), 0);
    std::ofstream(dir_ / "behaviour") << behaviour;
    return worker;
  }

  // Sends one request more than the worker keeps request connections, all
  // at once: request i has the id `first_id` + i and `fields` after it. The
  // replies; none where the broker closed without one.
  std::vector<std::optional<std::string>> requests_at_once(size_t first_id, const std::string& fields) {
    std::vector<std::optional<std::string>> replies(WorkerLink::max_connections + 1);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < replies.size(); ++i) {
      clients.emplace_back([&, i] {
        replies[i] = request_as(user_->uid(), user_->gid(), socket_,
                                R"({"id":)" + std::to_string(first_id + i) + "," + fields + "}", 120s);
      });
    }
    for (auto& c : clients) c.join();
    return replies;
  }

  // Each of `replies` (from requests_at_once) answers its own request and
  // is never a reply of the hostile worker (whose generation seed is
  // `hostile_seed`), and one of them says `told`. Which worker a request of
  // the batch reaches is not fixed: those that arrive once the hostile one
  // is ended are served by the worker launched in its place.
  void expect_none_forwarded(const std::vector<std::optional<std::string>>& replies, size_t first_id,
                             uint64_t hostile_seed, const std::string& told) {
    bool said = false;
    for (size_t i = 0; i < replies.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(replies[i]) << read_file(dir_ / "stderr");
      EXPECT_NE(replies[i]->find("\"id\":" + std::to_string(first_id + i)), std::string::npos) << *replies[i];
      if (replies[i]->find("\"ok\":true") != std::string::npos) {
        // A served request: by a later worker, whose seed is not the hostile one's.
        EXPECT_EQ(replies[i]->find("\"generation\":" + std::to_string(hostile_seed) + ","), std::string::npos)
            << *replies[i];
        // The broker logs a launch just after the worker starts serving.
        EXPECT_TRUE(wait_until([&] { return workers().size() >= 2; }, 60s)) << *replies[i] << read_file(dir_ / "stderr");
      }
      said |= replies[i]->find(told) != std::string::npos;
    }
    EXPECT_TRUE(said) << told;
  }
};

// A worker whose reply carries a descriptor (on the reply's last byte, a TCP
// socket whose ordinary close waits out a 60 s linger), then answers every
// further request on that connection at once: the reply is not forwarded,
// the worker is ended and counted as failed without a probe, and a worker
// launched in its place serves. No connection is kept with the reply left
// in it: every request is answered, and the broker stays far under half a
// core meanwhile (a connection read from where an earlier read left it
// peeking spins a whole core until the reply deadline).
TEST_F(BrokerReplyTest, AWorkerWhoseReplyCarriesADescriptorIsReplacedAndNothingSpins) {
  const std::string worker = stage_fake_worker("passes");
  start_harness({}, worker, as_on_debian_12());
  // Once it has read what to do (the broker may log its launch first).
  ASSERT_TRUE(wait_until([&] {
    return !workers().empty() && read_file(dir_ / "stderr").find(": sending descriptors\n") != std::string::npos;
  }, 60s)) << read_file(dir_ / "stderr");
  const uint32_t first = workers().front().first;
  const uint64_t first_seed = workers().front().second;
  auto first_alive = platform::open_pidfd(first);
  ASSERT_TRUE(first_alive);
  // Every later worker answers plainly.
  std::ofstream(dir_ / "behaviour", std::ios::trunc) << "slow";

  const auto cpu_before = cpu_time_of(harness_);
  const auto started = std::chrono::steady_clock::now();
  // Each fresh connection's first reply carries a descriptor.
  ASSERT_NO_FATAL_FAILURE(
      expect_none_forwarded(requests_at_once(30, R"("type":"generation")"), 30, first_seed, "worker sent descriptors"));
  // Searches next, which that worker would answer after 2 s on the
  // connections it used: each is answered, by the broker or a new worker.
  const auto replies = requests_at_once(40, R"("type":"search","query":"x","limit":1)");
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(replies[i]) << read_file(dir_ / "stderr");
    EXPECT_NE(replies[i]->find("\"id\":" + std::to_string(40 + i)), std::string::npos) << *replies[i];
  }

  // The next requests are served, by a worker launched in its place.
  std::optional<std::string> reply;
  ASSERT_NO_FATAL_FAILURE(wait_served(&reply));
  const auto cpu = cpu_time_of(harness_) - cpu_before;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LT(cpu * 2, wall) << cpu.count() << " ms of processor time in " << wall.count() << " ms";
  ASSERT_TRUE(wait_until([&] { return !platform::pidfd_alive(*first_alive); }, 60s)) << read_file(dir_ / "stderr");
  const auto now = workers();
  ASSERT_GE(now.size(), 2u) << read_file(dir_ / "stderr");
  EXPECT_NE(now.back().first, first);
  EXPECT_TRUE(wait_until([&] {
    return read_file(dir_ / "stderr").find("worker pid " + std::to_string(first) + " ended: worker sent descriptors") !=
           std::string::npos;
  }, 60s)) << read_file(dir_ / "stderr");
  // Served again and again over the connections it keeps.
  for (int i = 0; i < 20; ++i) {
    reply = request_as(user_->uid(), user_->gid(), socket_, R"({"id":61,"type":"generation"})", 120s);
    ASSERT_TRUE(reply && reply->find("\"ok\":true") != std::string::npos) << (reply ? *reply : "no reply");
  }

  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(60s), 0) << read_file(dir_ / "stderr");
}

// A worker whose reply has an out-of-band byte in its middle, on each
// connection's first reply: the half before it is never forwarded as a
// reply, the worker is ended and counted as failed, requests at once are
// each answered, and a worker launched in its place serves, while the
// broker stays far under half a core.
TEST_F(BrokerReplyTest, AWorkerWhoseReplyHasAnOutOfBandByteIsReplacedAndNothingSpins) {
  const std::string worker = stage_fake_worker("urgent");
  start_harness({}, worker, as_on_debian_12());
  ASSERT_TRUE(wait_until([&] {
    return !workers().empty() && read_file(dir_ / "stderr").find(": sending an out-of-band byte\n") != std::string::npos;
  }, 60s)) << read_file(dir_ / "stderr");
  const uint32_t first = workers().front().first;
  const uint64_t first_seed = workers().front().second;
  auto first_alive = platform::open_pidfd(first);
  ASSERT_TRUE(first_alive);
  // Every later worker answers plainly.
  std::ofstream(dir_ / "behaviour", std::ios::trunc) << "slow";

  const auto cpu_before = cpu_time_of(harness_);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(
      expect_none_forwarded(requests_at_once(30, R"("type":"generation")"), 30, first_seed, "out-of-band byte"));
  ASSERT_TRUE(wait_until([&] { return !platform::pidfd_alive(*first_alive); }, 60s)) << read_file(dir_ / "stderr");
  // The broker logs the end once the worker is gone.
  EXPECT_TRUE(wait_until([&] {
    return read_file(dir_ / "stderr").find("worker pid " + std::to_string(first) + " ended: worker sent") !=
           std::string::npos;
  }, 60s)) << read_file(dir_ / "stderr");
  // The next requests are served, by a worker launched in its place.
  ASSERT_NO_FATAL_FAILURE(wait_served());
  EXPECT_NE(workers().back().first, first);
  const auto cpu = cpu_time_of(harness_) - cpu_before;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LT(cpu * 2, wall) << cpu.count() << " ms of processor time in " << wall.count() << " ms";

  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(60s), 0) << read_file(dir_ / "stderr");
}

// A worker that writes one line to its standard error and never ends it
// adds a bounded amount to the broker's log: the line's first 4 KiB, then
// only the counts of what was left out, and the broker reads the rest at
// the budget's pace while the worker waits on its full pipe.
TEST_F(BrokerReplyTest, AStandardErrorLineThatNeverEndsAddsABoundedAmountToTheLog) {
  const std::string worker = stage_fake_worker("endless");
  start_harness({}, worker, as_on_debian_12());
  ASSERT_TRUE(wait_until([&] { return !workers().empty(); }, 60s)) << read_file(dir_ / "stderr");
  const std::string from = "] worker " + std::to_string(workers().front().first) + ": ";
  ASSERT_TRUE(wait_until([&] { return read_file(dir_ / "stderr").find("bytes not logged") != std::string::npos; }, 60s))
      << read_file(dir_ / "stderr").substr(0, 8000);

  const auto cpu_before = cpu_time_of(harness_);
  const auto size_before = fs::file_size(dir_ / "stderr");
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5s);
  const auto grown = fs::file_size(dir_ / "stderr") - size_before;
  const auto cpu = cpu_time_of(harness_) - cpu_before;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall_before);
  EXPECT_LT(cpu * 2, wall) << cpu.count() << " ms of processor time in " << wall.count() << " ms";
  // The relay's budget is under 2 KiB a second at worst; the fault logged
  // the line at 38 KB a second.
  EXPECT_LE(grown, static_cast<uintmax_t>(2048 * (seconds + 1))) << grown << " bytes in " << seconds << " s";

  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(60s), 0) << read_file(dir_ / "stderr");
  // One piece of the line, at most 4 KiB of it; the rest only counted, and
  // the counts tell of far more than was logged.
  const std::string log = read_file(dir_ / "stderr");
  uint64_t pieces = 0, left_out_bytes = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(from);
    if (at == std::string::npos) continue;
    const std::string text = line.substr(at + from.size());
    unsigned long long n = 0, bytes = 0;
    if (text.find_first_not_of('y') == std::string::npos) {
      ++pieces;
      EXPECT_LE(text.size(), 4096u);
    } else if (std::sscanf(text.c_str(), "%llu lines and %llu bytes not logged", &n, &bytes) == 2) {
      left_out_bytes += bytes;
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(pieces, 1u) << log.substr(0, 8000);
  EXPECT_GT(left_out_bytes, 64u * 1024);
}

}  // namespace
}  // namespace vorna::service
