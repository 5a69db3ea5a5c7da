// vorna-service end to end: the real program as a child process, as an
// unprivileged user, on small ext4 images loop-mounted in a mount namespace
// of this test's own. Needs root and loop devices; skips without them.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fd.h"
#include "platform/local_socket.h"
#include "protocol/frame_io.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using vorna::platform::Fd;

constexpr uid_t server_uid = 65534;  // nobody
constexpr int quiet_ms = 200;        // the server's debounce in these tests
const auto change_deadline = std::chrono::milliseconds(quiet_ms) + 1s;
const auto startup_deadline = 20s;

// Runs a program to its end, output discarded; returns its exit status.
int run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Exited {
  int code = -1;
  std::string err;
};

// A child running vorna-service as `uid`, its standard error collected.
class Child {
 public:
  Child(const std::vector<std::string>& args, uid_t uid, const std::vector<std::string>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    std::vector<std::string> a = {VORNA_SERVICE_BIN};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<std::string> e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 2);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      if (uid != 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(126);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(fds[1]);
    err_fd_ = Fd(fds[0]);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = read(err_fd_.get(), buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  Child(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  bool wait_log(std::string_view text, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return log().find(text) != std::string::npos;
  }

  // Waits for the exit (the process must end by itself).
  Exited wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, log()};
  }

  bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  Fd err_fd_;
  std::mutex mu_;
  std::string log_;  // guarded by mu_
  std::thread reader_;
};

// Connects with this process's credentials switched for one thread only, so
// that the server's peer check sees `uid`.
Fd connect_as(const std::string& path, uid_t uid) {
  Fd out;
  std::thread t([&] {
    if (uid != 0 && syscall(SYS_setresuid, uid, uid, uid) != 0) return;
    auto fd = vorna::platform::connect_local(path);
    if (fd) out = std::move(*fd);
  });
  t.join();
  return out;
}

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
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot make a mount namespace: " << strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) GTEST_SKIP() << "cannot make / private";
    char tmpl[] = "/tmp/vorna-e2e.XXXXXX";
    if (!mkdtemp(tmpl)) GTEST_SKIP() << "no temporary folder";
    base_ = tmpl;
    chmod(base_.c_str(), 0755);
    run_dir_ = base_ + "/run";
    mkdir(run_dir_.c_str(), 0700);
    if (chown(run_dir_.c_str(), server_uid, server_uid) != 0) GTEST_SKIP() << "cannot chown";
    socket_ = run_dir_ + "/vornafile-engine-e2e.sock";
    if (!make_image("a") || !make_image("b")) GTEST_SKIP() << "mke2fs is missing or failed";
    if (!mount_image("a")) GTEST_SKIP() << "loop devices are unavailable (no free /dev/loopN, or mounting it failed)";
  }

  void TearDown() override {
    server_.reset();
    for (const std::string& m : mounted_) umount2(m.c_str(), MNT_DETACH);
    for (const auto& [name, dev] : loops_) {
      const Fd loop(open(dev.c_str(), O_RDWR | O_CLOEXEC));
      if (loop) ioctl(loop.get(), LOOP_CLR_FD, 0);
    }
    if (!base_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(base_, ec);
    }
  }

  bool make_image(const std::string& name) {
    const std::string img = base_ + "/" + name + ".img";
    {
      std::ofstream f(img);
    }
    if (truncate(img.c_str(), 8 << 20) != 0) return false;
    mkdir((base_ + "/" + name).c_str(), 0755);
    return run_quietly({"mke2fs", "-q", "-F", "-t", "ext4", "-E",
                        "root_owner=" + std::to_string(server_uid) + ":" + std::to_string(server_uid), img}) == 0;
  }

  // Attaches the image to a loop device of its own, kept until TearDown, so
  // that mounting it again shows the same device (as a disk plugged in
  // again does).
  std::string loop_device(const std::string& name) {
    if (const auto it = loops_.find(name); it != loops_.end()) return it->second;
    const Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    const Fd image(open((base_ + "/" + name + ".img").c_str(), O_RDWR | O_CLOEXEC));
    if (!control || !image) return {};
    for (int attempt = 0; attempt < 20; ++attempt) {  // another process may take the free device first
      const int n = ioctl(control.get(), LOOP_CTL_GET_FREE);
      if (n < 0) return {};
      const std::string dev = "/dev/loop" + std::to_string(n);
      const Fd loop(open(dev.c_str(), O_RDWR | O_CLOEXEC));
      if (!loop) continue;
      if (ioctl(loop.get(), LOOP_SET_FD, image.get()) == 0) return loops_[name] = dev;
    }
    return {};
  }

  bool mount_image(const std::string& name) {
    const std::string dev = loop_device(name);
    const std::string dir = mount_point(name);
    if (dev.empty() || mount(dev.c_str(), dir.c_str(), "ext4", 0, nullptr) != 0) return false;
    mounted_.push_back(dir);
    return true;
  }

  // Unmounts without detaching: fails with EBUSY if anything holds the volume.
  int unmount(const std::string& name) {
    const std::string dir = mount_point(name);
    if (umount2(dir.c_str(), 0) != 0) return errno;
    std::erase(mounted_, dir);
    return 0;
  }

  std::string mount_point(const std::string& name) const { return base_ + "/" + name; }
  std::string root(const std::string& name) const { return mount_point(name) + "/"; }

  std::vector<std::string> server_env() const {
    return {"XDG_RUNTIME_DIR=" + run_dir_, "VORNA_SYNC_QUIET_MS=" + std::to_string(quiet_ms)};
  }

  void start_server(const std::string& volumes) {
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"--console", "--pipe-suffix", "e2e", "--volumes", volumes}, server_uid, server_env());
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

  static void write_file(const std::string& path) { std::ofstream(path) << "x"; }

  std::string base_, run_dir_, socket_;
  std::vector<std::string> mounted_;
  std::map<std::string, std::string> loops_;  // image name -> /dev/loopN
  std::unique_ptr<Child> server_;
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

  write_file(root("a") + "created_e2e.txt");
  EXPECT_TRUE(search_until("created_e2e", has("created_e2e.txt"), change_deadline));
  std::filesystem::rename(root("a") + "created_e2e.txt", root("a") + "renamed_e2e.txt");
  EXPECT_TRUE(search_until("e2e.txt", [](const std::vector<std::string>& n) {
    return has("renamed_e2e.txt")(n) && lacks("created_e2e.txt")(n);
  }, change_deadline));
  std::filesystem::remove(root("a") + "renamed_e2e.txt");
  EXPECT_TRUE(search_until("renamed_e2e", lacks("renamed_e2e.txt"), change_deadline));
}

TEST_F(ServiceE2E, VolumesComeGoOfflineAndComeBack) {
  start_server(mount_point("a") + "," + mount_point("b"));
  ASSERT_TRUE(volume(root("b")).is_null());

  ASSERT_TRUE(mount_image("b"));
  write_file(root("b") + "on_b.txt");
  EXPECT_TRUE(server_->wait_log("새 볼륨 " + root("b") + ": 색인 시작", 5s)) << server_->log();
  EXPECT_TRUE(volume_until(root("b"), [](const json& v) { return v["sync"] == "watching"; }, 10s));
  EXPECT_TRUE(search_until("on_b", has("on_b.txt"), change_deadline));

  // The server holds nothing open on the volume: a plain unmount succeeds.
  EXPECT_EQ(unmount("b"), 0);
  EXPECT_TRUE(volume_until(root("b"), [](const json& v) { return v["sync"] == "offline"; }, 5s))
      << volume(root("b")).dump();
  EXPECT_TRUE(has("on_b.txt")(search_names("on_b")));  // offline entries stay searchable

  ASSERT_TRUE(mount_image("b"));
  EXPECT_TRUE(server_->wait_log(root("b") + " 다시 연결됨", 5s)) << server_->log();
  EXPECT_TRUE(volume_until(root("b"), [](const json& v) { return v["sync"] == "watching"; }, 10s));
  write_file(root("b") + "after_return.txt");
  EXPECT_TRUE(search_until("after_return", has("after_return.txt"), change_deadline));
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

  Child second({"--console", "--pipe-suffix", "e2e"}, server_uid, server_env());
  const Exited e = second.wait_exit();
  EXPECT_EQ(e.code, 3);
  EXPECT_NE(e.err.find("파이프를 만들 수 없습니다(이미 다른 서비스가 실행 중일 수 있음): "), std::string::npos) << e.err;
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
    Child c(r.args, r.uid, {"XDG_RUNTIME_DIR=/nonexistent"});
    const Exited e = c.wait_exit();
    EXPECT_EQ(e.code, r.code);
    EXPECT_EQ(e.err, r.err);
  }
}

}  // namespace
