// scripts/run.sh and scripts/run_desktop.sh as a user meets them: the
// README's quick start as root, then a run as an ordinary user in the same
// tree; a server that dies under the script; no display.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint32_t nobody = 65534;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A script started in a session of its own, its standard output and error
// in one file.
struct ScriptRun {
  platform::Process process;
  std::string out;

  // Waits until `done` holds for the output (or the script ends); false
  // after a stall of minutes.
  bool wait_for(const std::function<bool(const std::string&)>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 5min;
    while (std::chrono::steady_clock::now() < give_up) {
      if (done(read_file(out))) return true;
      if (process.try_wait()) return done(read_file(out));
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int wait_end() {
    const auto give_up = std::chrono::steady_clock::now() + 2min;
    while (std::chrono::steady_clock::now() < give_up) {
      if (auto end = process.try_wait()) return end->exit_code();
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  [[nodiscard]] std::string text() const { return read_file(out); }
};

class RunScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the scripts as root and as another user";
    // run.sh builds build/release of its tree: only that tree's own test
    // run may use it, or the test would build a second tree.
    std::error_code ec;
    if (!fs::equivalent(fs::path(VORNA_SOURCE_DIR) / "build/release", VORNA_BINARY_DIR, ec)) {
      GTEST_SKIP() << "the build tree is not the source tree's build/release";
    }
    // The other user must reach the tree (a checkout in /root is closed).
    for (fs::path p = VORNA_SOURCE_DIR; !p.empty() && p != p.root_path(); p = p.parent_path()) {
      struct stat st{};
      if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) GTEST_SKIP() << p << " is closed to other users";
    }
    char tmpl[] = "/tmp/vorna-scripts-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Starts `script` with `args`; `user` runs it as that user. No display.
  ScriptRun start(const std::string& name, const std::string& script, const std::vector<std::string>& args,
                  std::optional<uint32_t> user, std::vector<std::string> env) {
    ScriptRun run;
    run.out = dir_ + "/" + name + ".out";
    platform::Fd file(::open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) throw std::runtime_error("cannot open " + run.out);
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    env.push_back("VORNA_RUN_SUFFIX=scripts" + std::to_string(::getpid()));
    platform::ProcessOptions options{.program = std::string(VORNA_SOURCE_DIR) + "/" + script, .args = args};
    options.env = env;
    options.stdin_fd = platform::stream_null;
    options.stdout_fd = file.get();
    options.stderr_fd = file.get();
    options.new_session = true;
    if (user) options.user = platform::RunAs{*user, *user, {}};
    auto started = platform::start_process(options);
    if (!started) throw std::runtime_error("cannot start " + script);
    run.process = std::move(*started);
    return run;
  }

  std::string dir_;
};

// The server's pid as it logs it ("· pid N"), 0 before.
pid_t server_pid(const std::string& text) {
  const std::string mark = "· pid ";
  const size_t at = text.find(mark);
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(text.substr(at + mark.size())));
}

// The quick start's run as root, its server killed, then stopped as Ctrl-C
// stops it; then an ordinary user's run in the same tree, whose build
// folder is root's: it builds in a folder of its own instead of failing.
TEST_F(RunScripts, RootRunThenAnotherUsersRunInTheSameTree) {
  const std::vector<std::string> args = {"--volumes", "/nonexistent"};  // selects nothing: no collection
  {
    SCOPED_TRACE("a killed server");
    auto run = start("killed", "scripts/run.sh", args, std::nullopt, {"HOME=/root"});
    ASSERT_TRUE(run.wait_for([](const std::string& t) { return server_pid(t) != 0; })) << run.text();
    ASSERT_EQ(::kill(server_pid(run.text()), SIGKILL), 0);
    EXPECT_EQ(run.wait_end(), 128 + SIGKILL) << run.text();
    EXPECT_NE(run.text().find("서버가 신호 9(SIGKILL)로 끝났습니다."), std::string::npos) << run.text();
    EXPECT_EQ(run.text().find("서버를 끝냈습니다."), std::string::npos) << run.text();
  }
  {
    SCOPED_TRACE("stopped as Ctrl-C stops it");
    auto run = start("stopped", "scripts/run.sh", args, std::nullopt, {"HOME=/root"});
    ASSERT_TRUE(run.wait_for([](const std::string& t) { return t.find("시작 수집 완료") != std::string::npos; }))
        << run.text();
    ASSERT_EQ(::kill(static_cast<pid_t>(run.process.pid()), SIGINT), 0);
    EXPECT_EQ(run.wait_end(), 0) << run.text();
    EXPECT_NE(run.text().find("서버를 끝냈습니다."), std::string::npos) << run.text();
  }
  {
    SCOPED_TRACE("another user");
    const std::string cache = dir_ + "/cache";
    fs::create_directories(cache);
    ASSERT_EQ(::chown(cache.c_str(), nobody, nobody), 0);
    const std::string own = cache + "/vornafile/build-release";
    auto run = start("user", "scripts/run.sh", args, nobody, {"HOME=/nonexistent", "XDG_CACHE_HOME=" + cache});
    // Its own folder is configured (CMake wrote no error on root's folder);
    // the build that follows is what any first build is, and is not waited for.
    ASSERT_TRUE(run.wait_for([&](const std::string&) { return fs::exists(own + "/build.ninja"); })) << run.text();
    ::kill(-static_cast<pid_t>(run.process.pid()), SIGKILL);
    (void)run.wait_end();
    const std::string text = run.text();
    EXPECT_NE(text.find("build/release 는 다른 사용자의 빌드라 이 사용자의 폴더 " + own + " 에 따로 빌드합니다."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("CMake Error"), std::string::npos) << text;
  }
}

// Without a display the desktop script starts nothing and says why and what
// to run instead.
TEST(RunDesktopScript, WithoutADisplaySaysWhatToRunInstead) {
  platform::ProcessOptions options{.program = std::string(VORNA_SOURCE_DIR) + "/scripts/run_desktop.sh"};
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  char tmpl[] = "/tmp/vorna-nodisplay-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  options.stderr_fd = fd;
  auto run = platform::start_process(options);
  ASSERT_TRUE(run.has_value());
  const auto end = run->wait();
  ::close(fd);
  ASSERT_TRUE(end.has_value());
  const std::string text = read_file(tmpl);
  ::unlink(tmpl);
  EXPECT_EQ(end->exit_code(), 3);
  EXPECT_NE(text.find("화면이 없어"), std::string::npos) << text;
  EXPECT_NE(text.find("scripts/run.sh"), std::string::npos) << text;
}

}  // namespace
}  // namespace vorna
