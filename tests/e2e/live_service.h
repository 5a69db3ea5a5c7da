// tests/e2e/live_service.h: the fixture of the end-to-end tests. The real
// vorna-service runs as a child process, as an unprivileged user, on small
// ext4 images loop-mounted in a mount namespace of the test's own, and the
// test talks to it over its socket. Needs root and loop devices; skips
// without them.
#pragma once

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fd.h"
#include "transport/frame_io.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/service_child.h"

namespace vorna::e2e {

// Predicates of search_until on the names a search found.
inline const auto has = [](std::string name) {
  return [name](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
};
inline const auto lacks = [](std::string name) {
  return [name](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) == names.end();
  };
};

// tmpfs mounts of the test's own namespace, unmounted last first whatever
// the test reached.
struct Mounts {
  std::vector<std::string> at;
  Mounts() = default;
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;
  ~Mounts() {
    for (auto it = at.rbegin(); it != at.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  bool tmpfs(const std::string& path, const std::string& options = "size=1m,mode=0755") {
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    at.push_back(path);
    return true;
  }
  // The mount made at `was` is now reached at `now` (a folder above it renamed).
  void moved(const std::string& was, const std::string& now) { std::replace(at.begin(), at.end(), was, now); }
  bool unmount(const std::string& path) {
    if (::umount2(path.c_str(), 0) != 0) return false;
    std::erase(at, path);
    return true;
  }
};

using nlohmann::json;
using namespace std::chrono_literals;
using platform::Fd;
using testsupport::connect_as;
using testsupport::LoopImages;
using testsupport::ServiceChild;

inline constexpr uid_t server_uid = 65534;  // nobody
inline constexpr int quiet_ms = 200;        // the server's debounce in these tests
// How long a test waits for what the server reports (a line of its log, a
// volume's state, a change found by search) before it calls the server
// stalled. A guard, not a figure: the waits end as soon as the state is
// reached, and a busy machine under a sanitizer may take many times the
// server's usual second.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under the thread sanitizer on two busy processors one apply of a churn
// round has taken over 20 s, with more records queued behind it.
inline constexpr auto stall_guard = std::chrono::milliseconds(600s);
#else
inline constexpr auto stall_guard = std::chrono::milliseconds(300s);
#endif
inline constexpr auto startup_deadline = stall_guard;

// One request and its reply; null when the connection failed.
inline json request(const Fd& fd, const json& req) {
  const std::string text = req.dump();
  auto written = transport::write_frame(fd, std::as_bytes(std::span(text)));
  if (!written) return json();
  auto reply = transport::read_frame(fd, 64u << 20);
  if (!reply) return json();
  return json::parse(std::string(reinterpret_cast<const char*>(reply->data()), reply->size()));
}

// The lowest descriptor number `pid` does not use: with its limit there,
// every open of the process fails with EMFILE.
inline rlim_t lowest_free_fd(pid_t pid) {
  std::vector<long> used;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.push_back(std::stol(e.path().filename().string()));
  }
  std::sort(used.begin(), used.end());
  long free = 0;
  for (long fd : used) {
    if (fd == free) ++free;
    else if (fd > free) break;
  }
  return static_cast<rlim_t>(free);
}

// The soft descriptor limit of `pid`, from /proc; 0 when unreadable.
inline rlim_t soft_fd_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    return static_cast<rlim_t>(std::stoull(line.substr(std::string_view("Max open files").size())));
  }
  return 0;
}

// Sets the soft descriptor limit of `pid`, which runs as `uid`, as that
// user: this process may lack the right to change another user's limits.
inline bool set_soft_fd_limit(pid_t pid, uid_t uid, rlim_t soft) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    struct rlimit now {};
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &now) != 0) ::_exit(4);
    now.rlim_cur = soft;
    ::_exit(::prlimit(pid, RLIMIT_NOFILE, &now, nullptr) == 0 ? 0 : 5);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Puts the soft descriptor limit of `pid` (running as `uid`) back to what
// it was when made, whatever the test reached.
struct RestoreFdLimit {
  pid_t pid;
  uid_t uid;
  rlim_t soft;
  ~RestoreFdLimit() { (void)set_soft_fd_limit(pid, uid, soft); }
};

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: loop-mounts ext4 images in a private mount namespace";
    if (const std::string why = testsupport::enter_private_mount_namespace(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    run_dir_ = tmp_.path() + "/run";
    ::mkdir(run_dir_.c_str(), 0700);
    if (::chown(run_dir_.c_str(), server_uid, server_uid) != 0) GTEST_SKIP() << "cannot chown the runtime folder";
    socket_ = run_dir_ + "/vornafile-engine-e2e.sock";
    if (!images_.make("a", image_bytes_, server_uid) || !images_.make("b", image_bytes_, server_uid)) {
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
    if (move_join_ms_) env.push_back("VORNA_SYNC_MOVE_JOIN_MS=" + std::to_string(*move_join_ms_));
    env.insert(env.end(), server_settings_.begin(), server_settings_.end());
    // A sanitizer build's server stops at its first report, as the tests do.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }

  // With a `watch_limit`, the server runs in a user namespace of its own
  // whose inotify watch limit is that (the test is skipped when no such
  // namespace can be made).
  void start_server(const std::string& volumes, uint64_t watch_limit = 0) {
    launch_server(volumes, watch_limit);
    if (IsSkipped()) return;
    ASSERT_TRUE(server_->wait_log("시작 수집 완료", startup_deadline)) << server_->log();
    client_ = connect_as(socket_, server_uid);
    ASSERT_TRUE(client_.valid());
  }

  // Starts the server over `volumes` (see start_server), not waiting for
  // anything; skips the test when it cannot be started.
  void launch_server(const std::string& volumes, uint64_t watch_limit = 0) {
    try {
      server_ = std::make_unique<ServiceChild>(
          VORNA_SERVICE_BIN, std::vector<std::string>{"--console", "--pipe-suffix", "e2e", "--volumes", volumes},
          server_uid, server_env(), watch_limit);
    } catch (const std::runtime_error& e) {
      GTEST_SKIP() << e.what();
    }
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
    if (!r.is_object()) return found;  // no answer (a server out of descriptors)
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

  // How long to wait for a change to reach search: the stall guard. The
  // server takes quiet + 1 s on an idle machine, plus the spacing it keeps
  // after a slow commit; the tests check that a change arrives, not how
  // fast a busy machine brings it.
  std::chrono::milliseconds change_deadline_of(const std::string&) { return stall_guard; }

  // Waits until the volume at `mount` (as root() names it) is watched with
  // nothing pending and the generation holds still over a few polls (every
  // change read is applied); false after `within`, a guard against a stall.
  bool settle(const std::string& mount, std::chrono::milliseconds within = stall_guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(quiet_ms + 100));
    const auto end = std::chrono::steady_clock::now() + within;
    int calm = 0;
    uint64_t generation = 0;
    while (std::chrono::steady_clock::now() < end) {
      const json r = ask({{"id", 5}, {"type", "status"}});
      const json v = volume(mount);
      const bool idle = !v.is_null() && v.value("pending_events", uint64_t{1}) == 0 && v.value("sync", "") == "watching";
      const uint64_t g = r.is_object() ? r.value("generation", uint64_t{0}) : 0;
      calm = idle && g == generation ? calm + 1 : 0;
      generation = g;
      if (calm >= 3) return true;
      std::this_thread::sleep_for(150ms);
    }
    return false;
  }

  static void write_file(const std::string& path) { std::ofstream(path) << "x"; }

  // In the volume root `a`: folder held (x_held, s/y_held) with a tmpfs
  // mounted over it that holds t_tmpfs, and folder cov (c_one, d/c_two).
  static void make_held_and_cov(const std::string& a, Mounts& mounts) {
    std::filesystem::create_directories(a + "held/s");
    write_file(a + "held/x_held");
    write_file(a + "held/s/y_held");
    ASSERT_TRUE(mounts.tmpfs(a + "held")) << std::strerror(errno);
    write_file(a + "held/t_tmpfs");
    std::filesystem::create_directories(a + "cov/d");
    write_file(a + "cov/c_one");
    write_file(a + "cov/d/c_two");
  }

  uint64_t image_bytes_ = 8 << 20;  // set before SetUp runs to make bigger images
  // How long the server waits for the rest of a rename a read cut apart
  // (VORNA_SYNC_MOVE_JOIN_MS); its own default when none. Set before start_server.
  std::optional<uint64_t> move_join_ms_;
  // More of the server's settings, as NAME=value. Set before start_server.
  std::vector<std::string> server_settings_;
  testsupport::TempDir tmp_;
  LoopImages images_{tmp_.path()};
  std::string run_dir_, socket_;
  std::unique_ptr<ServiceChild> server_;
  Fd client_;
};

// A storm test run twice: with the server's own wait for the rest of a
// rename a read cuts, and with none, so that every rename a read cuts is
// read apart and must be re-derived. The parameter is the wait in ms, -1
// for the server's default; instantiate with join_waits and join_wait_name.
template <class Fixture>
class WithJoinWaits : public Fixture, public ::testing::WithParamInterface<int> {
 protected:
  WithJoinWaits() {
    if (this->GetParam() >= 0) this->move_join_ms_ = static_cast<uint64_t>(this->GetParam());
  }
};
inline const auto join_waits = ::testing::Values(-1, 0);
inline std::string join_wait_name(const ::testing::TestParamInfo<int>& p) {
  return p.param < 0 ? std::string("Default") : "Ms" + std::to_string(p.param);
}

}  // namespace vorna::e2e
