#include "service/broker/broker.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/local_socket.h"
#include "platform/proc_identity.h"
#include "tests/service/test_user.h"
#include "tests/support/fixture_tree.h"

namespace vorna::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sessions as the test sets them; remembers which uid the broker asked for.
class FakeSessions final : public platform::SessionSource {
 public:
  std::expected<std::vector<platform::SeatSession>, platform::SysError> active_seat_sessions(
      std::optional<uint32_t> uid) override {
    std::lock_guard lock(mu);
    asked_for = uid;
    if (fail) return std::unexpected(platform::SysError{EIO, "test"});
    std::vector<platform::SeatSession> out;
    for (const auto& s : sessions)
      if (!uid || s.uid == *uid) out.push_back(s);
    return out;
  }
  std::mutex mu;
  std::vector<platform::SeatSession> sessions;  // guarded by mu
  std::optional<uint32_t> asked_for;            // guarded by mu
  bool fail = false;                            // guarded by mu
};

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    user_ = testing::TestUser::create(why);
    if (!user_) GTEST_SKIP() << why;
    exe_ = (dir_ / "worker").string();
    fs::copy_file(VORNA_FAKE_WORKER, exe_);
    ASSERT_EQ(::chmod(exe_.c_str(), 0711), 0);
    policy_path_ = (dir_ / "state" / "index-boundary.json").string();
    sessions_ = std::make_shared<FakeSessions>();
    sessions_->sessions.push_back({"c1", user_->uid()});
  }
  void TearDown() override { broker_.reset(); }

  Broker& start(std::optional<uint32_t> owner = std::nullopt, std::chrono::milliseconds reply_deadline = 500ms) {
    auto opened = PolicyFile::open(policy_path_, exe_);
    EXPECT_TRUE(opened);
    BrokerTimings timings = timings_;
    timings.reply_deadline = reply_deadline;
    broker_ = std::make_unique<Broker>(exe_, std::move(opened->file), owner, sessions_, timings);
    return *broker_;
  }
  BrokerTimings timings_ = [] {
    BrokerTimings t;
    t.first_backoff = 400ms;
    t.later_backoff = 600ms;
    t.reply_deadline = 500ms;
    t.probe_deadline = 500ms;
    return t;
  }();
  void behaviour(std::optional<std::string> what) {
    if (what) std::ofstream(dir_ / "behaviour") << *what;
    else fs::remove(dir_ / "behaviour");
  }
  void exit_code(std::optional<int> code) { behaviour(code ? std::optional(std::to_string(*code)) : std::nullopt); }
  static void wait_ended(const HeldWorker& worker) {
    ASSERT_TRUE(platform::pidfd_wait_ended(worker.process->pidfd(), 10000));
  }

  std::unique_ptr<testing::TestUser> user_;
  testsupport::TempDir tmp_;  // mode 0755: the worker's user runs the program here
  const fs::path dir_ = tmp_.path();
  std::string exe_, policy_path_;
  std::shared_ptr<FakeSessions> sessions_;
  std::unique_ptr<Broker> broker_;
};

TEST_F(BrokerTest, AdoptsTheOnlySeatUserAndStartsALimitedWorker) {
  Broker& broker = start();
  auto ok = broker.ensure_worker();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(broker.current_owner(), user_->uid());
  auto worker = broker.held();
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->seed, uint64_t{1} << 32);
  EXPECT_EQ(worker->range_end, (uint64_t{2} << 32) - 1);
  auto opened = PolicyFile::open(policy_path_, exe_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->owner, user_->uid());

  auto creds = platform::read_process_credentials(worker->pid);
  ASSERT_TRUE(creds);
  for (uint32_t u : creds->uid) EXPECT_EQ(u, user_->uid());
  EXPECT_EQ(creds->cap_permitted | creds->cap_effective | creds->cap_bounding | creds->cap_ambient, 0u);
  EXPECT_TRUE(creds->no_new_privs);
  for (uint32_t g : creds->groups) EXPECT_NE(g, 0u);
  EXPECT_EQ(platform::read_login_uid(worker->pid).value(), std::nullopt);
  EXPECT_EQ(platform::read_process_exe(worker->pid).value(), exe_);

  // A running worker is kept; once the owner is known only the owner's
  // sessions are asked for.
  ASSERT_TRUE(broker.ensure_worker());
  EXPECT_EQ(broker.held(), worker);
  std::lock_guard lock(sessions_->mu);
  EXPECT_EQ(sessions_->asked_for, user_->uid());
}

// The owner's memberships in groups that reach root, other users' files,
// the journal or raw devices stay behind; the others go with the worker.
TEST_F(BrokerTest, WorkerDropsTheAdministrativeGroups) {
  const std::vector<std::string> admin = {"staff", "systemd-journal", "lpadmin", "kvm", "input", "sudo"};
  std::vector<std::string> made;  // groups this machine lacked, made for the test
  struct Cleanup {
    std::vector<std::string>& made;
    ~Cleanup() {
      for (const auto& g : made) (void)testing::run_account_tool("groupdel " + g);
    }
  } cleanup{made};
  std::string joined = "vornatg" + std::to_string(::getpid() % 100000);  // an ordinary group
  ASSERT_TRUE(testing::run_account_tool("groupadd " + joined));
  made.push_back(joined);
  for (const auto& g : admin) {
    if (::getgrnam(g.c_str())) continue;
    ASSERT_TRUE(testing::run_account_tool("groupadd -r " + g)) << g;
    made.push_back(g);
  }
  std::string list = joined;
  for (const auto& g : admin) list += "," + g;
  ASSERT_TRUE(testing::run_account_tool("usermod -a -G " + list + " " + user_->name()));

  Broker& broker = start();
  auto ok = broker.ensure_worker();
  ASSERT_TRUE(ok) << ok.error();
  auto creds = platform::read_process_credentials(broker.held()->pid);
  ASSERT_TRUE(creds);
  auto has = [&](const std::string& name) {
    const group* gr = ::getgrnam(name.c_str());
    return gr && std::count(creds->groups.begin(), creds->groups.end(), static_cast<uint32_t>(gr->gr_gid)) > 0;
  };
  EXPECT_TRUE(has(joined));
  for (const auto& g : admin) EXPECT_FALSE(has(g)) << g;
}

TEST_F(BrokerTest, OwnerRulesOfTheSessionScan) {
  {
    SCOPED_TRACE("nobody at a seat");
    sessions_->sessions.clear();
    Broker& broker = start();
    EXPECT_EQ(broker.ensure_worker().error(), "collection_waiting: owner login/limited token required");
    EXPECT_FALSE(broker.current_owner());
  }
  {
    SCOPED_TRACE("two users");
    sessions_->sessions = {{"c1", user_->uid()}, {"c2", 65534}};
    Broker& broker = start();
    EXPECT_EQ(broker.ensure_worker().error(), "ambiguous owner login sessions");
    EXPECT_FALSE(broker.current_owner());
  }
  {
    SCOPED_TRACE("a recorded owner who is not the one at the seat");
    sessions_->sessions = {{"c1", user_->uid()}};
    auto opened = PolicyFile::open(policy_path_, exe_);
    ASSERT_TRUE(opened->file.write_owner(65534));
    Broker& broker = start();
    EXPECT_EQ(broker.ensure_worker().error(), "owner cannot change automatically");
    sessions_->sessions.clear();
    EXPECT_EQ(broker.ensure_worker().error(), "owner cannot change automatically");  // for good
  }
}

// A client learns what the broker waits for from a field of the reply, not
// from its message: the owner's desktop session, or the worker.
TEST_F(BrokerTest, AWaitingReplySaysWhatItWaitsForInAField) {
  sessions_->sessions.clear();
  Broker& broker = start(user_->uid());
  constexpr std::string_view request = R"({"id":2,"type":"status"})";
  auto reply = broker.handle_request(std::as_bytes(std::span(request.data(), request.size())), user_->uid());
  ASSERT_TRUE(reply);
  const auto value = nlohmann::json::parse(*reply);
  EXPECT_EQ(value["code"], "collection_waiting") << *reply;
  EXPECT_EQ(value["waiting_for"], "owner_login") << *reply;
}

TEST_F(BrokerTest, FailingSessionListEndsTheWorkerUntilItReadsAgain) {
  Broker& broker = start();
  ASSERT_TRUE(broker.ensure_worker());
  auto first = platform::open_pidfd(broker.held()->pid).value();
  {
    std::lock_guard lock(sessions_->mu);
    sessions_->fail = true;
  }
  EXPECT_EQ(broker.ensure_worker().error(), "Input/output error (os error 5)");
  EXPECT_FALSE(broker.held());
  EXPECT_FALSE(platform::pidfd_alive(first));  // ended before the call returned
  {
    std::lock_guard lock(sessions_->mu);
    sessions_->fail = false;
  }
  ASSERT_TRUE(broker.ensure_worker());
  EXPECT_EQ(broker.held()->seed, uint64_t{2} << 32);
}

TEST_F(BrokerTest, PlannedExitIsNotCountedAndCrashesExhaustTheBudget) {
  exit_code(74);
  Broker& broker = start();
  ASSERT_TRUE(broker.ensure_worker());
  wait_ended(*broker.held());
  // The next worker crashes: written before it starts, as a worker reads
  // its behaviour at once.
  exit_code(1);
  ASSERT_TRUE(broker.ensure_worker());  // replaced at once, under the next epoch
  EXPECT_EQ(broker.held()->seed, uint64_t{2} << 32);
  EXPECT_EQ(broker.failures(), 0);
  wait_ended(*broker.held());
  // Each crash is counted and delays the next launch; the third ends the
  // launches for good, even though every worker started.
  for (int crash = 1; crash <= 3; ++crash) {
    SCOPED_TRACE(crash);
    auto failed = broker.ensure_worker();
    ASSERT_FALSE(failed);
    EXPECT_EQ(broker.failures(), crash);
    if (crash == 3) {
      EXPECT_EQ(failed.error(), "worker unavailable: limited restart budget exhausted");
      break;
    }
    EXPECT_EQ(failed.error(), "worker restart backoff");
    std::this_thread::sleep_for(crash == 1 ? 550ms : 750ms);
    ASSERT_TRUE(broker.ensure_worker());
    wait_ended(*broker.held());
  }
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(broker.ensure_worker().error(), "worker unavailable: limited restart budget exhausted");

  // A new login of the owner is a new identity: a fresh budget.
  exit_code(std::nullopt);
  {
    std::lock_guard lock(sessions_->mu);
    sessions_->sessions = {{"c7", user_->uid()}};
  }
  ASSERT_TRUE(broker.ensure_worker());
  EXPECT_EQ(broker.failures(), 0);
}

// A worker that ends itself as planned right after each start is not a
// failure, but after the first quick end its relaunches back off, so it
// cannot spend the epochs.
TEST_F(BrokerTest, PlannedExitsInALoopAreRateLimited) {
  exit_code(74);
  Broker& broker = start();
  ASSERT_TRUE(broker.ensure_worker());
  wait_ended(*broker.held());
  ASSERT_TRUE(broker.ensure_worker());  // the first one is replaced at once
  wait_ended(*broker.held());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(broker.ensure_worker().error(), "worker restart backoff");
    EXPECT_EQ(broker.failures(), 0);
    std::this_thread::sleep_for(round == 1 ? 550ms : 750ms);
    ASSERT_TRUE(broker.ensure_worker());
    wait_ended(*broker.held());
  }
  EXPECT_EQ(broker.held()->seed, uint64_t{4} << 32);
}

// A policy write that fails for a passing reason (a full disk) is tried
// again after the back-off; it does not stop the broker's launches for good.
TEST_F(BrokerTest, TransientPolicyFailureIsRetried) {
  Broker& broker = start();
  fs::create_directory(policy_path_ + ".tmp");  // the flushed write cannot be made
  auto failed = broker.ensure_worker();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "File exists (os error 17)");
  fs::remove(policy_path_ + ".tmp");
  EXPECT_EQ(broker.ensure_worker().error(), "File exists (os error 17)");  // not before the back-off
  std::this_thread::sleep_for(550ms);
  auto ok = broker.ensure_worker();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(broker.current_owner(), user_->uid());
}

TEST_F(BrokerTest, AdmissionAndEarlyAnswers) {
  Broker& broker = start();
  auto bytes = [](std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); };
  // Before an owner is known, and for anyone but the owner: no reply.
  EXPECT_FALSE(broker.handle_request(bytes(R"({"id":1,"type":"status"})"), user_->uid()));
  ASSERT_TRUE(broker.ensure_worker());
  EXPECT_FALSE(broker.handle_request(bytes(R"({"id":1,"type":"status"})"), 0));

  const struct {
    std::string_view request, reply;
  } rows[] = {
      {"nope", ""},  // bad_request: checked by prefix below
      {R"({"id":7,"type":"search","query":"a","generation":4294967295})",
       R"({"code":"restart_required","generation":4294967296,"id":7,"message":"worker epoch changed","ok":false})"},
      {R"({"id":8,"type":"size","generation":8589934592})",
       R"({"code":"restart_required","generation":4294967296,"id":8,"message":"worker epoch changed","ok":false})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    auto reply = broker.handle_request(bytes(row.request), user_->uid());
    ASSERT_TRUE(reply);
    if (row.reply.empty()) {
      EXPECT_EQ(reply->rfind(R"({"code":"bad_request","generation":4294967296,"id":null,"message":"요청 해석 실패: )", 0),
                0u)
          << *reply;
    } else {
      EXPECT_EQ(*reply, row.reply);
    }
  }
  // A worker that never opens its socket fails the forwarding: it is ended
  // and counted.
  auto reply = broker.handle_request(bytes(R"({"id":9,"type":"status"})"), user_->uid());
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("code":"worker_unavailable")"), std::string::npos) << *reply;
  EXPECT_EQ(broker.failures(), 1);
  EXPECT_FALSE(broker.held());
}

// A reply that misses its deadline is a slow query when the worker still
// answers a `generation` request: the client is told, the worker stays and
// nothing is counted. A worker that answers neither is ended and counted.
TEST_F(BrokerTest, MissedDeadlineEndsOnlyAWorkerThatDoesNotAnswerAtAll) {
  auto bytes = [](std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); };
  const std::string_view search = R"({"id":4,"type":"search","query":"a"})";
  behaviour("slow");
  Broker& broker = start();
  ASSERT_TRUE(broker.ensure_worker());
  auto worker = broker.held();
  auto reply = broker.handle_request(bytes(R"({"id":3,"type":"status"})"), user_->uid());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"generation":4294967296,"id":3,"ok":true})");
  // The connection of a whole exchange is kept for the next request.
  EXPECT_EQ(worker->link->idle_count(), 1u);
  ASSERT_TRUE(broker.handle_request(bytes(R"({"id":5,"type":"status"})"), user_->uid()));
  EXPECT_EQ(worker->link->idle_count(), 1u);

  reply = broker.handle_request(bytes(search), user_->uid());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply,
            R"({"code":"worker_unavailable","generation":4294967296,"id":4,"message":"pipe cancelled/deadline","ok":false})");
  EXPECT_EQ(broker.held(), worker);
  EXPECT_EQ(broker.failures(), 0);

  worker.reset();
  behaviour("mute");
  broker.stop();
  Broker& second = start();
  ASSERT_TRUE(second.ensure_worker());
  reply = second.handle_request(bytes(search), user_->uid());
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("pipe cancelled/deadline"), std::string::npos) << *reply;
  EXPECT_FALSE(second.held());
  EXPECT_EQ(second.failures(), 1);
}

// The worker serves seven connections at a time and keeps a slot busy
// after the broker gave up on its reply. With one request stuck there and
// six more lent to slow requests, every probe still finds its slot: each
// client is told its request missed the deadline, the worker stays, nothing
// is counted, and the worker serves the next request once the slow ones end.
TEST_F(BrokerTest, ProbeFindsASlotWhileEveryOtherOneIsLentOrStuck) {
  auto bytes = [](std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); };
  const std::string_view search = R"({"id":4,"type":"search","query":"a"})";
  behaviour("slow");
  Broker& broker = start();
  ASSERT_TRUE(broker.ensure_worker());
  auto worker = broker.held();
  const std::string missed =
      R"({"code":"worker_unavailable","generation":4294967296,"id":4,"message":"pipe cancelled/deadline","ok":false})";

  EXPECT_EQ(broker.handle_request(bytes(search), user_->uid()), missed);  // now stuck in the worker
  std::vector<std::future<std::optional<std::string>>> lent;
  for (int i = 0; i < 6; ++i)
    lent.push_back(std::async(std::launch::async, [&] { return broker.handle_request(bytes(search), user_->uid()); }));
  for (auto& reply : lent) EXPECT_EQ(reply.get(), missed);
  EXPECT_EQ(broker.held(), worker);
  EXPECT_EQ(broker.failures(), 0);

  std::optional<std::string> reply;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  do {
    reply = broker.handle_request(bytes(R"({"id":3,"type":"status"})"), user_->uid());
  } while (reply && reply->find("\"ok\":true") == std::string::npos && std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(reply, R"({"generation":4294967296,"id":3,"ok":true})");
  EXPECT_EQ(broker.held(), worker);
  EXPECT_EQ(broker.failures(), 0);
}

// The reply is checked without a tree of its values: a reply of 64 MiB
// costs the broker a small multiple of its bytes, not gigabytes.
TEST_F(BrokerTest, LargestReplyIsCheckedWithinASmallMultipleOfItsSize) {
  behaviour("huge");
  // A guard against a stall: 64 MiB made, sent and checked on two busy
  // processors beside another suite takes tens of seconds.
  Broker& broker = start(std::nullopt, 300s);
  ASSERT_TRUE(broker.ensure_worker());
  auto status_kib = [](std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
    return -1ll;
  };
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
  const long long before = status_kib("VmRSS:");
  const std::string_view search = R"({"id":4,"type":"search","query":"a"})";
  auto reply = broker.handle_request(std::as_bytes(std::span(search.data(), search.size())), user_->uid());
  const long long peak = status_kib("VmHWM:");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->rfind(R"({"generation":4294967296,"id":4,"ok":true,"rows":[[],[])", 0), 0u) << reply->substr(0, 200);
  EXPECT_GT(reply->size(), 0x4000000u - 32);
  RecordProperty("peak_growth_kib", std::to_string(peak - before));
  // The thread sanitizer's shadow is four times the memory it covers, and
  // counts in the resident size too.
#if defined(__SANITIZE_THREAD__)
  constexpr long long resident_per_byte = 5;
#else
  constexpr long long resident_per_byte = 1;
#endif
  EXPECT_LT(peak - before, resident_per_byte * 4 * 64 * 1024) << "peak growth in KiB";
}

// Whatever is planted in the folder where the worker's socket used to lie,
// the broker never connects anywhere by a path: a root-only socket behind a
// link there gets no connection, and the worker is reached all the same.
TEST_F(BrokerTest, NothingIsConnectedByAPathTheOwnerControls) {
  const fs::path owned = "/tmp/vornafile-" + std::to_string(user_->uid());
  fs::remove_all(owned);
  const fs::path private_dir = dir_ / "root-only";
  fs::create_directory(private_dir);
  ASSERT_EQ(::chmod(private_dir.c_str(), 0700), 0);
  auto root_only = platform::LocalListener::listen((private_dir / "root.sock").string(), {0600, std::nullopt});
  ASSERT_TRUE(root_only);

  behaviour("slow");
  Broker& broker = start();
  ASSERT_TRUE(broker.ensure_worker());
  // What the owner can do: make the folder, and put a link to the root-only
  // socket in place of every socket found there (or of one by the name the
  // worker's would have).
  auto plant = [&] {
    std::error_code ec;
    fs::create_directory(owned, ec);
    for (const auto& entry : fs::directory_iterator(owned, ec)) {
      if (entry.path().extension() != ".sock") continue;
      fs::remove(entry.path());
      fs::create_symlink(private_dir / "root.sock", entry.path());
    }
    const fs::path named = owned / ("vornafile-engine-" + broker.held()->private_pipe.substr(17) + ".sock");
    if (!fs::exists(fs::symlink_status(named))) fs::create_symlink(private_dir / "root.sock", named);
  };
  // A worker of the old kind made its socket soon after it started.
  for (int i = 0; i < 50; ++i) {
    std::error_code ec;
    bool found = false;
    for (const auto& entry : fs::directory_iterator(owned, ec)) found |= entry.path().extension() == ".sock";
    if (found) break;
    std::this_thread::sleep_for(20ms);
  }
  plant();

  const std::string_view status = R"({"id":3,"type":"status"})";
  auto reply = broker.handle_request(std::as_bytes(std::span(status.data(), status.size())), user_->uid());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"generation":4294967296,"id":3,"ok":true})");
  auto accepted = root_only->accept_client(std::chrono::milliseconds(0));
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(*accepted) << "the broker connected to the planted socket";
  fs::remove_all(owned);
}

// The owner may stop the launch child between its drop to the owner and
// its exec. The launch then ends at its deadline as a counted failure;
// meanwhile other callers are answered without waiting for it, and a stop
// cancels it at once.
TEST_F(BrokerTest, LaunchStoppedBeforeExecNeitherHoldsTheBrokerNorOutlivesItsDeadline) {
  timings_.stop_launches_before_exec = true;
  auto bytes = [](std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); };
  {
    SCOPED_TRACE("deadline");
    timings_.launch_deadline = 700ms;
    Broker& broker = start();
    auto failed = broker.ensure_worker();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "worker start timed out");
    EXPECT_EQ(broker.failures(), 1);
    EXPECT_FALSE(broker.held());
    EXPECT_TRUE(user_->processes().empty());
  }
  {
    SCOPED_TRACE("other callers and a stop during the launch");
    timings_.launch_deadline = 120s;
    Broker& broker = start(user_->uid());
    auto launching = std::async(std::launch::async, [&] { return broker.ensure_worker(); });
    // The child has stopped itself as the owner.
    auto stopped = [&] {
      for (const auto& [pid, state] : user_->processes())
        if (state == 'T') return true;
      return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!stopped() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(stopped());
    EXPECT_EQ(broker.ensure_worker().error(), "worker starting");
    auto reply = broker.handle_request(bytes(R"({"id":2,"type":"status"})"), user_->uid());
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(R"("code":"collection_waiting")"), std::string::npos) << *reply;
    EXPECT_NE(reply->find(R"("waiting_for":"worker")"), std::string::npos) << *reply;
    EXPECT_EQ(launching.wait_for(0s), std::future_status::timeout);  // still launching: nobody waited for it

    broker.stop();
    ASSERT_EQ(launching.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(launching.get().error(), "broker stopping");
    EXPECT_FALSE(broker.held());
    EXPECT_TRUE(user_->processes().empty());
  }
}

// The worker keeps nothing of the broker's signal handling: no ignored
// signal and no blocked one crosses the exec.
TEST_F(BrokerTest, WorkerStartsWithDefaultSignals) {
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_action), 0);
  sigset_t usr1, old_mask;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  Broker& broker = start();  // its launcher thread inherits the mask
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  auto ok = broker.ensure_worker();
  ::sigaction(SIGUSR2, &old_action, nullptr);
  ASSERT_TRUE(ok) << ok.error();
  std::ifstream status("/proc/" + std::to_string(broker.held()->pid) + "/status");
  std::string line;
  int seen = 0;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
      ++seen;
      EXPECT_EQ(line.substr(line.find_first_not_of(" \t", 7)), "0000000000000000") << line;
    }
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(BrokerTest, StopEndsTheWorker) {
  Broker& broker = start();
  ASSERT_TRUE(broker.ensure_worker());
  auto pidfd = platform::open_pidfd(broker.held()->pid).value();
  broker.stop();
  EXPECT_FALSE(platform::pidfd_alive(pidfd));
  EXPECT_EQ(broker.ensure_worker().error(), "broker stopping");
}

}  // namespace
}  // namespace vorna::service
