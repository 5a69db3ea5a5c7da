// vorna-service end to end: the real program as a child process, as an
// unprivileged user, on small ext4 images loop-mounted in a mount namespace
// of this test's own. Needs root and loop devices; skips without them.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "platform/fd.h"
#include "protocol/frame_io.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/service_child.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using vorna::platform::Fd;
using vorna::testsupport::connect_as;
using vorna::testsupport::LoopImages;
using vorna::testsupport::ServiceChild;

constexpr uid_t server_uid = 65534;  // nobody
constexpr int quiet_ms = 200;        // the server's debounce in these tests
const auto change_deadline = std::chrono::milliseconds(quiet_ms) + 1s;
const auto startup_deadline = 20s;
constexpr uint64_t image_bytes = 8 << 20;

json request(const Fd& fd, const json& req) {
  const std::string text = req.dump();
  auto written = vorna::protocol::write_frame(fd, std::as_bytes(std::span(text)));
  if (!written) return json();
  auto reply = vorna::protocol::read_frame(fd, 64u << 20);
  if (!reply) return json();
  return json::parse(std::string(reinterpret_cast<const char*>(reply->data()), reply->size()));
}

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: loop-mounts ext4 images in a private mount namespace";
    if (const std::string why = vorna::testsupport::enter_private_mount_namespace(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    run_dir_ = tmp_.path() + "/run";
    ::mkdir(run_dir_.c_str(), 0700);
    if (::chown(run_dir_.c_str(), server_uid, server_uid) != 0) GTEST_SKIP() << "cannot chown the runtime folder";
    socket_ = run_dir_ + "/vornafile-engine-e2e.sock";
    if (!images_.make("a", image_bytes, server_uid) || !images_.make("b", image_bytes, server_uid)) {
      GTEST_SKIP() << "mke2fs is missing or failed";
    }
    if (!images_.mount("a")) GTEST_SKIP() << "loop devices are unavailable (no free /dev/loopN, or mounting it failed)";
  }

  void TearDown() override { server_.reset(); }

  bool mount_image(const std::string& name) { return images_.mount(name); }
  int unmount(const std::string& name) { return images_.unmount(name); }

  std::string mount_point(const std::string& name) const { return images_.mount_point(name); }
  std::string root(const std::string& name) const { return mount_point(name) + "/"; }

  std::vector<std::string> server_env() const {
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + run_dir_, "VORNA_SYNC_QUIET_MS=" + std::to_string(quiet_ms)};
    // A sanitizer build's server stops at its first report, as the tests do.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }

  void start_server(const std::string& volumes) {
    server_ = std::make_unique<ServiceChild>(
        VORNA_SERVICE_BIN, std::vector<std::string>{"--console", "--pipe-suffix", "e2e", "--volumes", volumes},
        server_uid, server_env());
    ASSERT_TRUE(server_->wait_log("시작 수집 완료", startup_deadline)) << server_->log();
    client_ = connect_as(socket_, server_uid);
    ASSERT_TRUE(client_.valid());
  }

  json ask(const json& req) { return request(client_, req); }

  std::vector<std::string> search_names(const std::string& query) {
    const json r = ask({{"id", 1}, {"type", "search"}, {"query", query}});
    std::vector<std::string> names;
    if (!r.contains("rows")) return names;
    for (const json& row : r["rows"]) names.push_back(row["name"]);
    return names;
  }

  // Polls search until `pred` holds or `within` passes.
  template <class Pred>
  bool search_until(const std::string& query, Pred pred, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (pred(search_names(query))) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(25ms);
    }
  }

  json volume(const std::string& mount) {
    const json r = ask({{"id", 2}, {"type", "status"}});
    json found;
    for (const json& v : r.value("volumes", json::array())) {
      if (v["mount"] == mount) found = v;  // the newest entry of the mount
    }
    return found;
  }

  template <class Pred>
  bool volume_until(const std::string& mount, Pred pred, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      const json v = volume(mount);
      if (!v.is_null() && pred(v)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(25ms);
    }
  }

  // Quiet + 1 s from a change to search, plus the spacing the sync loop
  // keeps after a slow commit (8 times its duration; only sanitizer builds
  // are that slow here).
  std::chrono::milliseconds change_deadline_of(const std::string& mount) {
    const json last = volume(mount).value("last_update", json());
    const double total_ms = last.is_object() ? last.value("total_ms", 0.0) : 0.0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(change_deadline) +
           std::chrono::milliseconds(static_cast<int64_t>(8 * total_ms));
  }

  static void write_file(const std::string& path) { std::ofstream(path) << "x"; }

  vorna::testsupport::TempDir tmp_;
  LoopImages images_{tmp_.path()};
  std::string run_dir_, socket_;
  std::unique_ptr<ServiceChild> server_;
  Fd client_;
};

const auto has = [](std::string name) {
  return [name](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
};
const auto lacks = [](std::string name) {
  return [name](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) == names.end();
  };
};

TEST_F(ServiceE2E, AnswersEveryRequestKindAndFollowsChanges) {
  write_file(root("a") + "before_start.txt");
  start_server(mount_point("a"));

  for (const char* kind : {"status", "generation", "search", "size", "duplicates"}) {
    SCOPED_TRACE(kind);
    json req = {{"id", 7}, {"type", kind}};
    if (std::string_view(kind) == "search") req["query"] = "before";
    const json r = ask(req);
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    EXPECT_EQ(r.value("id", 0), 7);
  }
  EXPECT_TRUE(has("before_start.txt")(search_names("before_start")));
  const json a = volume(root("a"));
  EXPECT_EQ(a["state"], "ready");
  EXPECT_EQ(a["sync"], "watching");
  const json status = ask({{"id", 3}, {"type", "status"}});
  EXPECT_EQ(status["selection"], json::array({mount_point("a")}));

  auto deadline = change_deadline_of(root("a"));
  write_file(root("a") + "created_e2e.txt");
  EXPECT_TRUE(search_until("created_e2e", has("created_e2e.txt"), deadline));
  deadline = change_deadline_of(root("a"));
  std::filesystem::rename(root("a") + "created_e2e.txt", root("a") + "renamed_e2e.txt");
  EXPECT_TRUE(search_until("e2e.txt", [](const std::vector<std::string>& n) {
    return has("renamed_e2e.txt")(n) && lacks("created_e2e.txt")(n);
  }, deadline));
  deadline = change_deadline_of(root("a"));
  std::filesystem::remove(root("a") + "renamed_e2e.txt");
  EXPECT_TRUE(search_until("renamed_e2e", lacks("renamed_e2e.txt"), deadline));
}

// Names that are not UTF-8 on a real ext4 volume, collected at start and
// seen by the watcher later: every row carries the real path, and it names
// the file on disk.
TEST_F(ServiceE2E, RowsOfNamesThatAreNotUtf8CarryTheirRealBytes) {
  const std::string cp949 = root("a") + "lossy_e2e_\xC7\xD1\xB1\xDB.txt";  // CP949 한글
  write_file(cp949);
  start_server(mount_point("a"));
  const std::string lone = root("a") + "lossy_e2e_new_\xFF";
  const auto deadline = change_deadline_of(root("a"));
  write_file(lone);
  json rows;
  const auto end = std::chrono::steady_clock::now() + deadline;
  do {
    rows = ask({{"id", 4}, {"type", "search"}, {"query", "lossy_e2e"}}).value("rows", json::array());
    if (rows.size() == 2) break;
    std::this_thread::sleep_for(25ms);
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  std::set<std::string> real;
  for (const json& row : rows) {
    SCOPED_TRACE(row.dump());
    ASSERT_TRUE(row.contains("path_bytes"));
    const auto path = vorna::percent_decode_path(row["path_bytes"].get<std::string>());
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(std::filesystem::exists(*path));
    real.insert(*path);
  }
  EXPECT_EQ(real, (std::set<std::string>{cp949, lone}));
}

TEST_F(ServiceE2E, VolumesComeGoOfflineAndComeBack) {
  start_server(mount_point("a") + "," + mount_point("b"));
  ASSERT_TRUE(volume(root("b")).is_null());

  ASSERT_TRUE(mount_image("b"));
  write_file(root("b") + "on_b.txt");
  EXPECT_TRUE(server_->wait_log("새 볼륨 " + root("b") + ": 색인 시작", 5s)) << server_->log();
  EXPECT_TRUE(volume_until(root("b"), [](const json& v) { return v["sync"] == "watching"; }, 10s));
  EXPECT_TRUE(search_until("on_b", has("on_b.txt"), change_deadline_of(root("b"))));

  // The server holds nothing open on the volume: a plain unmount succeeds.
  EXPECT_EQ(unmount("b"), 0);
  EXPECT_TRUE(volume_until(root("b"), [](const json& v) { return v["sync"] == "offline"; }, 5s))
      << volume(root("b")).dump();
  EXPECT_TRUE(has("on_b.txt")(search_names("on_b")));  // offline entries stay searchable

  ASSERT_TRUE(mount_image("b"));
  EXPECT_TRUE(server_->wait_log(root("b") + " 다시 연결됨", 5s)) << server_->log();
  EXPECT_TRUE(volume_until(root("b"), [](const json& v) { return v["sync"] == "watching"; }, 10s));
  const auto deadline = change_deadline_of(root("b"));
  write_file(root("b") + "after_return.txt");
  EXPECT_TRUE(search_until("after_return", has("after_return.txt"), deadline))
      << volume(root("b")).dump() << "\n" << server_->log();
  const json status = ask({{"id", 4}, {"type", "status"}});
  int entries_of_b = 0;
  for (const json& v : status["volumes"]) entries_of_b += v["mount"] == root("b") ? 1 : 0;
  EXPECT_EQ(entries_of_b, 1);  // re-attached, not added again
  EXPECT_EQ(unmount("b"), 0);
}

TEST_F(ServiceE2E, ClientsAreIsolatedAndTheSocketIsHeldOnce) {
  start_server(mount_point("a"));

  // Another user's connection is closed before a byte is read or written.
  Fd stranger = connect_as(socket_, 0);
  ASSERT_TRUE(stranger.valid());
  const std::string status = R"({"id":1,"type":"status"})";
  (void)vorna::protocol::write_frame(stranger, std::as_bytes(std::span(status)));
  char byte;
  EXPECT_LE(recv(stranger.get(), &byte, 1, 0), 0);

  // Half a frame header, then silence: the others are served meanwhile.
  Fd hanging = connect_as(socket_, server_uid);
  ASSERT_TRUE(hanging.valid());
  ASSERT_EQ(send(hanging.get(), "\x10\x00", 2, MSG_NOSIGNAL), 2);
  Fd other = connect_as(socket_, server_uid);
  EXPECT_EQ(request(other, {{"id", 9}, {"type", "generation"}}).value("ok", false), true);
  EXPECT_EQ(ask({{"id", 10}, {"type", "status"}}).value("ok", false), true);

  ServiceChild second(VORNA_SERVICE_BIN, {"--console", "--pipe-suffix", "e2e"}, server_uid, server_env());
  EXPECT_EQ(second.wait_exit(), 3);
  EXPECT_NE(second.log().find("파이프를 만들 수 없습니다(이미 다른 서비스가 실행 중일 수 있음): "), std::string::npos) << second.log();
  EXPECT_TRUE(server_->running());
}

// Needs no mount: each refusal's line on standard error and exit code.
TEST(ServiceCommandLine, RefusalsPrintTheirLineAndExitCode) {
  struct Row {
    std::vector<std::string> args;
    uid_t uid;
    int code;
    std::string err;
  };
  const uid_t user = geteuid() == 0 ? server_uid : geteuid();
  std::vector<Row> rows = {
      {{"--volumes", "/", "--nope"}, user, 2, "알 수 없는 인자: --nope\n"},
      {{"--console"}, user, 2,
       "--console 실행에는 --pipe-suffix <이름>이 필요합니다(제품 파이프 이름은 SCM 서비스 전용).\n"},
      {{"--console", "--pipe-suffix", "a.b"}, user, 2,
       "파이프 이름을 만들 수 없습니다: 파이프 접미사는 영문 · 숫자 · - · _ 1~32자: a.b\n"},
      {{"--console", "--pipe-suffix"}, user, 2, "--pipe-suffix 값이 필요합니다\n"},
      {{"--broker-pid", "12"}, user, 2, "worker-only arguments\n"},
      {{"--worker", "--console"}, user, 2, "worker arguments cannot be combined with console/volumes\n"},
      {{"--pipe-suffix", "dev"}, user, 2, "SCM 실행에는 --volumes/--pipe-suffix를 사용하지 않습니다.\n"},
      {{"--worker", "--broker-pid", "1", "--broker-created", "1", "--generation-seed", "4294967297"}, user, 1,
       "limited worker failed: invalid production generation seed\n"},
  };
  if (geteuid() == 0) rows.push_back({{"--console", "--pipe-suffix", "e2e-root"}, 0, 1, "SYSTEM console collection is forbidden\n"});
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    ServiceChild c(VORNA_SERVICE_BIN, r.args, r.uid, {"XDG_RUNTIME_DIR=/nonexistent"});
    EXPECT_EQ(c.wait_exit(), r.code);
    EXPECT_EQ(c.log(), r.err);
  }
}

}  // namespace
