// scripts/run.sh and scripts/run_desktop.sh as a user meets them: the
// README's quick start as root, then a run as an ordinary user in the same
// tree; a server that dies under the script; the ways a user stops it (Ctrl-C
// in its terminal, a signal to its process group, timeout); no display.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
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
// in one file (or on its terminal, whose output the test copies there).
struct ScriptRun {
  platform::Process process;
  std::string out;
  platform::Fd terminal;  // the master side of its controlling terminal, when it has one
  bool on_terminal = false;
  // What reads its output when that goes to a pipe (cat, copying to `out`).
  platform::Process reader;
  // The pipe's writing end, kept when the launch asks for a pipe of a given
  // size (the test fills it).
  platform::Fd pipe_in;

  // Ends the pipe's reader, as Ctrl-C ends `tee` beside the script: from
  // then on every write of the script's to the pipe fails.
  void end_reader() {
    reader.signal(SIGINT);
    (void)reader.wait();
  }

  // Copies what the script wrote to its terminal into `out`, while the
  // terminal is open.
  void copy_terminal() {
    if (!on_terminal || !terminal) return;
    std::ofstream file(out, std::ios::app);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(terminal.get(), buf, sizeof buf);
      if (n <= 0) return;
      file.write(buf, n);
    }
  }
  // Waits until `done` holds for the output (or the script ends); false
  // after a stall of minutes.
  bool wait_for(const std::function<bool(const std::string&)>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 5min;
    while (std::chrono::steady_clock::now() < give_up) {
      copy_terminal();
      if (done(read_file(out))) return true;
      if (process.try_wait()) return done(read_file(out));
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int wait_end() {
    const auto give_up = std::chrono::steady_clock::now() + 2min;
    while (std::chrono::steady_clock::now() < give_up) {
      copy_terminal();
      if (auto end = process.try_wait()) return end->exit_code();
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  [[nodiscard]] std::string text() const { return read_file(out); }
};

// How a script is started besides its own session.
struct Launch {
  // A command that runs the script (the script's path and arguments
  // follow it), e.g. timeout.
  std::vector<std::string> through;
  // In a session whose controlling terminal is a fresh pseudo-terminal
  // (its standard input), as a shell in a terminal runs it in the
  // foreground: the terminal's signals go to its process group.
  bool terminal = false;
  // Its standard output and error are that terminal too, as in a terminal
  // window: once the terminal is gone, writing there fails.
  bool output_on_terminal = false;
  // Its standard output and error are a pipe that a process of its own
  // (cat) copies to the output file, as in `scripts/run.sh 2>&1 | tee log`.
  bool output_to_pipe = false;
  // That pipe's size in bytes (0: the system's), its writing end kept in
  // ScriptRun::pipe_in.
  int pipe_size = 0;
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
                  std::optional<uint32_t> user, std::vector<std::string> env, const Launch& launch = {}) {
    ScriptRun run;
    run.out = dir_ + "/" + name + ".out";
    platform::Fd file(::open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) throw std::runtime_error("cannot open " + run.out);
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    env.push_back("VORNA_RUN_SUFFIX=scripts" + std::to_string(::getpid()));
    const std::string path = std::string(VORNA_SOURCE_DIR) + "/" + script;
    platform::ProcessOptions options{.program = path, .args = args};
    std::vector<std::string> through = launch.through;
    // setsid(1) makes the session and its standard input the controlling
    // terminal, then execs the script in the same process.
    if (launch.terminal) through.insert(through.begin(), {"/usr/bin/setsid", "--ctty"});
    if (!through.empty()) {
      options.program = through.front();
      options.args.assign(through.begin() + 1, through.end());
      options.args.push_back(path);
      options.args.insert(options.args.end(), args.begin(), args.end());
    }
    options.env = env;
    options.stdin_fd = platform::stream_null;
    options.stdout_fd = file.get();
    options.stderr_fd = file.get();
    platform::Fd pipe_in;
    if (launch.output_to_pipe) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
      platform::Fd pipe_out(ends[0]);
      pipe_in = platform::Fd(ends[1]);
      if (launch.pipe_size != 0 && ::fcntl(pipe_in.get(), F_SETPIPE_SZ, launch.pipe_size) != launch.pipe_size)
        throw std::runtime_error("cannot size the pipe");
      auto reader = platform::start_process(
          {.program = "/bin/cat", .stdin_fd = pipe_out.get(), .stdout_fd = file.get(), .new_session = true});
      if (!reader) throw std::runtime_error("cannot start the pipe's reader");
      run.reader = std::move(*reader);
      options.stdout_fd = pipe_in.get();
      options.stderr_fd = pipe_in.get();
    }
    options.new_session = !launch.terminal;  // setsid(1) makes it, as a child that leads no group
    platform::Fd terminal_side;
    if (launch.terminal) {
      run.terminal = platform::Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (!run.terminal || ::grantpt(run.terminal.get()) != 0 || ::unlockpt(run.terminal.get()) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
      terminal_side = platform::Fd(::open(::ptsname(run.terminal.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (!terminal_side) throw std::runtime_error("cannot open the pseudo-terminal's terminal side");
      options.stdin_fd = terminal_side.get();
      if (launch.output_on_terminal) {
        options.stdout_fd = terminal_side.get();
        options.stderr_fd = terminal_side.get();
        // Read as it comes (a terminal's output waits for its reader), as
        // it was written (no carriage return added before each newline).
        ::fcntl(run.terminal.get(), F_SETFL, O_NONBLOCK);
        termios modes{};
        if (::tcgetattr(terminal_side.get(), &modes) != 0) throw std::runtime_error("cannot read the terminal's modes");
        modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        if (::tcsetattr(terminal_side.get(), TCSANOW, &modes) != 0) throw std::runtime_error("cannot set the terminal's modes");
        run.on_terminal = true;
      }
    }
    if (user) options.user = platform::RunAs{*user, *user, {}};
    auto started = platform::start_process(options);
    if (!started) throw std::runtime_error("cannot start " + script);
    run.process = std::move(*started);
    if (launch.pipe_size != 0) run.pipe_in = std::move(pipe_in);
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

// The quick start's run as root, its server killed; then an ordinary
// user's run in the same tree, whose build folder is root's: it builds in a
// folder of its own instead of failing.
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
    // The script's message stands alone, without bash's report of the job.
    EXPECT_EQ(run.text().find("Killed"), std::string::npos) << run.text();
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

// The server's socket as the script names it ("소켓: PATH"), empty before.
std::string socket_path(const std::string& text) {
  const std::string mark = "소켓: ";
  const size_t at = text.find(mark);
  if (at == std::string::npos) return {};
  const size_t end = text.find('\n', at);
  if (end == std::string::npos) return {};
  return text.substr(at + mark.size(), end - at - mark.size());
}

// The state of process `pid` as the kernel reports it ('T' stopped), 0 when
// it is gone.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t at = stat.rfind(") ");
  return at == std::string::npos || at + 2 >= stat.size() ? 0 : stat[at + 2];
}

// Whether process `pid` has a child running program `name` (as the kernel
// names it).
bool has_child_named(pid_t pid, const std::string& name) {
  std::istringstream children(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child = 0; children >> child;) {
    if (read_file("/proc/" + std::to_string(child) + "/comm") == name + "\n") return true;
  }
  return false;
}

// A stop that comes twice, the second time while the server is still
// ending and the script waits between its reminders to it (its `sleep`):
// the server is held stopped until then, as one slow to end would be.
std::function<void(ScriptRun&)> stop_twice(std::function<void(ScriptRun&)> stop) {
  return [stop](ScriptRun& run) {
    const pid_t server = server_pid(run.text());
    ASSERT_NE(server, 0) << run.text();
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    // Let go on every way out, a failed step's too.
    struct Resume {
      pid_t pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{server};
    const auto give_up = std::chrono::steady_clock::now() + 2min;
    while (process_state(server) != 'T' && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(process_state(server), 'T');
    stop(run);
    const pid_t script = static_cast<pid_t>(run.process.pid());
    while (!has_child_named(script, "sleep") && process_state(script) != 'Z' &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(has_child_named(script, "sleep")) << run.text();
    stop(run);
  };
}

// A stop signal that reaches the script is the normal end, also when the
// server got it too, as it does from Ctrl-C in a terminal, a signal to the
// process group and timeout, and also while the server is being started: the
// server ends and removes its socket, and the script says it ended the server
// and exits 0.
TEST_F(RunScripts, AStopSignalThatReachesTheScriptIsTheNormalEnd) {
  const std::vector<std::string> args = {"--volumes", "/nonexistent"};  // selects nothing: no collection
  const std::string started = "시작 수집 완료";  // the server's start-up collection is done
  const struct {
    const char* name;
    Launch launch;
    std::function<void(ScriptRun&)> stop;
    // The stop comes once the output holds this line (null: `started`).
    const char* after = nullptr;
  } cases[] = {
      // A terminal sends SIGINT to its foreground process group: the script
      // and the server beside it.
      {"ctrl-c in the terminal", {.terminal = true},
       [](ScriptRun& run) { ASSERT_EQ(::write(run.terminal.get(), "\x03", 1), 1); }},
      // The script's last line before it starts the server: the server is
      // starting, or not started yet.
      {"ctrl-c in the terminal as the server starts", {.terminal = true},
       [](ScriptRun& run) { ASSERT_EQ(::write(run.terminal.get(), "\x03", 1), 1); }, "서버 로그 (Ctrl-C로 종료)"},
      // A terminal that goes away hangs up its session.
      {"the terminal closed", {.terminal = true}, [](ScriptRun& run) { run.terminal.reset(); }},
      // The terminal the script writes to goes away: its last words are
      // lost, its end is the same.
      {"the terminal it writes to closed", {.terminal = true, .output_on_terminal = true},
       [](ScriptRun& run) { run.terminal.reset(); }},
      {"kill -INT -<pgid>", {}, [](ScriptRun& run) { ASSERT_EQ(::kill(-static_cast<pid_t>(run.process.pid()), SIGINT), 0); }},
      {"kill -TERM -<pgid>", {}, [](ScriptRun& run) { ASSERT_EQ(::kill(-static_cast<pid_t>(run.process.pid()), SIGTERM), 0); }},
      {"kill -HUP -<pgid>", {}, [](ScriptRun& run) { ASSERT_EQ(::kill(-static_cast<pid_t>(run.process.pid()), SIGHUP), 0); }},
      {"SIGINT to the script alone", {}, [](ScriptRun& run) { ASSERT_EQ(::kill(static_cast<pid_t>(run.process.pid()), SIGINT), 0); }},
      // Its output goes to a pipe whose reader Ctrl-C ends too: the reader
      // has gone before the script says it ended the server.
      {"ctrl-c with the output's pipe reader ended too", {.terminal = true, .output_to_pipe = true},
       [](ScriptRun& run) {
         run.end_reader();
         ASSERT_EQ(::write(run.terminal.get(), "\x03", 1), 1);
       }},
      {"kill -INT -<pgid> with the output's pipe reader ended too", {.output_to_pipe = true},
       [](ScriptRun& run) {
         run.end_reader();
         ASSERT_EQ(::kill(-static_cast<pid_t>(run.process.pid()), SIGINT), 0);
       }},
      // A second stop while the server is still ending cuts short the
      // script's wait between its reminders to the server; the script goes
      // on waiting.
      {"SIGINT to the script alone twice, the server slow to end", {},
       stop_twice([](ScriptRun& run) { ASSERT_EQ(::kill(static_cast<pid_t>(run.process.pid()), SIGINT), 0); })},
      {"kill -TERM -<pgid> twice, the server slow to end", {},
       stop_twice([](ScriptRun& run) { ASSERT_EQ(::kill(-static_cast<pid_t>(run.process.pid()), SIGTERM), 0); })},
      {"ctrl-c twice in the terminal, the server slow to end", {.terminal = true},
       stop_twice([](ScriptRun& run) { ASSERT_EQ(::write(run.terminal.get(), "\x03", 1), 1); })},
      // timeout's time is up when its alarm rings: it sends SIGINT to the
      // script and to its process group. --preserve-status gives the
      // script's own status in place of timeout's 124.
      {"timeout -s INT", {.through = {"/usr/bin/timeout", "--preserve-status", "-s", "INT", "1h"}},
       [](ScriptRun& run) { ASSERT_EQ(::kill(static_cast<pid_t>(run.process.pid()), SIGALRM), 0); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = start("stop" + std::to_string(n++), "scripts/run.sh", args, std::nullopt, {"HOME=/root"}, c.launch);
    const std::string after = c.after ? c.after : started;
    ASSERT_TRUE(run.wait_for([&](const std::string& t) { return t.find(after) != std::string::npos; }))
        << run.text();
    const std::string socket = socket_path(run.text());
    ASSERT_FALSE(socket.empty()) << run.text();
    if (after == started) {
      ASSERT_TRUE(fs::exists(socket)) << run.text();
    }
    c.stop(run);
    EXPECT_EQ(run.wait_end(), 0) << run.text();
    const std::string text = run.text();
    // What the script wrote after its terminal had gone is nowhere.
    if (!c.launch.output_on_terminal && !c.launch.output_to_pipe) {
      EXPECT_NE(text.find("서버를 끝냈습니다."), std::string::npos) << text;
    }
    // Bash says nothing of its own: no complaint, no report of a job.
    EXPECT_EQ(text.find("run.sh: line"), std::string::npos) << text;
    // Neither end it did not ask for is told.
    EXPECT_EQ(text.find("서버가 신호"), std::string::npos) << text;
    EXPECT_EQ(text.find("서버가 종료 코드"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(socket)) << text;
  }
}

// A SIGINT that comes while the script builds ends it as SIGINT does, once
// the build step it came in has ended, and no server is started: sent to the
// script alone (the build goes on to its end) as well as by Ctrl-C in its
// terminal (the build is stopped too).
TEST_F(RunScripts, ASigintDuringTheBuildEndsTheScriptBeforeTheServer) {
  const std::vector<std::string> args = {"--volumes", "/nonexistent"};
  const struct {
    const char* name;
    Launch launch;
    std::function<void(ScriptRun&)> stop;
  } cases[] = {
      {"SIGINT to the script alone", {},
       [](ScriptRun& run) { ASSERT_EQ(::kill(static_cast<pid_t>(run.process.pid()), SIGINT), 0); }},
      {"ctrl-c in the terminal", {.terminal = true},
       [](ScriptRun& run) { ASSERT_EQ(::write(run.terminal.get(), "\x03", 1), 1); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = start("build" + std::to_string(n++), "scripts/run.sh", args, std::nullopt, {"HOME=/root"}, c.launch);
    const pid_t script = static_cast<pid_t>(run.process.pid());
    const auto give_up = std::chrono::steady_clock::now() + 2min;
    while (!has_child_named(script, "cmake") && process_state(script) != 'Z' &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(has_child_named(script, "cmake")) << run.text();
    c.stop(run);
    const int status = run.wait_end();
    EXPECT_EQ(status, 128 + SIGINT) << run.text();
    if (status == -1) {  // a server was started and serves: stop it as a user would
      ::kill(-script, SIGTERM);
      (void)run.wait_end();
    }
    for (const char* heading : {"소켓: ", "서버 로그", "서버를 끝냈습니다", "서버가 "}) {
      EXPECT_EQ(run.text().find(heading), std::string::npos) << heading << "\n" << run.text();
    }
  }
}

// The script's socket line and log heading belong to a run of the server:
// the socket it names is the one the server makes on the suffix it is
// given, the last one when several are (one the server refuses before it
// counts for nothing); --help, --version and arguments the server refuses,
// a last suffix it refuses among them, get the server's answer alone, with
// its exit status (on standard output, --version's, which the build's words
// do not come before).
TEST_F(RunScripts, TheHeadingBelongsToARunOfTheServer) {
  std::string longest = "given" + std::to_string(::getpid());
  longest.resize(32, 'x');  // the longest suffix the server takes
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string suffix;  // the one served
  } serving[] = {
      {"--pipe-suffix", {"--pipe-suffix", "given" + std::to_string(::getpid())}, "given" + std::to_string(::getpid())},
      {"a refused suffix, then the longest one taken", {"--pipe-suffix", "a/b", "--pipe-suffix", longest}, longest},
  };
  int n = 0;
  for (const auto& c : serving) {
    SCOPED_TRACE(c.name);
    const std::string suffix = c.suffix;
    std::vector<std::string> args = {"--volumes", "/nonexistent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = start("suffix" + std::to_string(n++), "scripts/run.sh", args, std::nullopt, {"HOME=/root"});
    ASSERT_TRUE(run.wait_for([](const std::string& t) { return t.find("시작 수집 완료") != std::string::npos; }))
        << run.text();
    const std::string socket = socket_path(run.text());
    EXPECT_TRUE(socket.ends_with("/vornafile-engine-" + suffix + ".sock")) << run.text();
    EXPECT_TRUE(fs::exists(socket)) << run.text();
    ASSERT_EQ(::kill(-static_cast<pid_t>(run.process.pid()), SIGINT), 0);
    EXPECT_EQ(run.wait_end(), 0) << run.text();
    EXPECT_FALSE(fs::exists(socket)) << run.text();
  }
  const Launch standard_output_alone = {.through = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null"}};
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string says;  // the server's answer
    Launch launch = {};
    bool alone = false;  // the output is that answer and nothing before it
  } answers[] = {
      {"--help", {"--help"}, 0, "사용법: vorna-service --console"},
      {"--version", {"--volumes", "/", "--version"}, 0, "vorna-service "},
      {"an unknown argument", {"--volumes", "/", "--bogus"}, 2, "알 수 없는 인자: --bogus"},
      {"--pipe-suffix without its value", {"--pipe-suffix"}, 2, "--pipe-suffix 값이 필요합니다"},
      {"a suffix the server refuses", {"--pipe-suffix", "a/b"}, 2, "파이프 접미사는 영문 · 숫자 · - · _ 1~32자: a/b"},
      {"a suffix taken, then one refused", {"--volumes", "/nonexistent", "--pipe-suffix", "b59", "--pipe-suffix", "a/b"},
       2, "파이프 접미사는 영문 · 숫자 · - · _ 1~32자: a/b"},
      {"a suffix one byte too long", {"--pipe-suffix", longest + "x"}, 2,
       "파이프 접미사는 영문 · 숫자 · - · _ 1~32자: " + longest + "x"},
      {"a suffix of letters outside the set", {"--pipe-suffix", "é"}, 2, "파이프 접미사는 영문 · 숫자 · - · _ 1~32자: é"},
      {"an empty suffix last", {"--pipe-suffix", "b59", "--pipe-suffix", ""}, 2,
       "--console 실행에는 --pipe-suffix <이름>이 필요합니다"},
      {"--version, standard output alone", {"--version"}, 0, "vorna-service ", standard_output_alone, true},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.name);
    auto run = start("answer" + std::to_string(n++), "scripts/run.sh", c.args, std::nullopt, {"HOME=/root"}, c.launch);
    EXPECT_EQ(run.wait_end(), c.status) << run.text();
    const std::string text = run.text();
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    if (c.alone) {
      EXPECT_TRUE(text.starts_with(c.says)) << text;
    }
    for (const char* heading : {"소켓: ", "서버 로그", "root 권한으로 실행됨", "서버를 끝냈습니다", "서버가 종료 코드"}) {
      EXPECT_EQ(text.find(heading), std::string::npos) << heading << "\n" << text;
    }
  }
}

// A relative --volumes item names a place below the folder the script was
// started in (not the tree the script builds in): the server is started
// there.
TEST_F(RunScripts, RelativeVolumesAreTakenFromTheFolderTheScriptStartedIn) {
  const Launch elsewhere = {.through = {"/bin/sh", "-c", "cd " + dir_ + " && exec \"$0\" \"$@\""}};
  auto run = start("relative", "scripts/run.sh", {"--volumes", "nothere"}, std::nullopt, {"HOME=/root"}, elsewhere);
  const std::string said = "--volumes " + dir_ + "/nothere: 없는 경로입니다";
  ASSERT_TRUE(run.wait_for([&](const std::string& t) { return t.find(said) != std::string::npos; })) << run.text();
  ASSERT_EQ(::kill(-static_cast<pid_t>(run.process.pid()), SIGINT), 0);
  EXPECT_EQ(run.wait_end(), 0) << run.text();
}

// Whether a child of `pid` is blocked writing to a pipe (as the kernel
// names where a process sleeps).
bool child_writes_to_a_pipe(pid_t pid) {
  std::istringstream children(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child = 0; children >> child;) {
    if (read_file("/proc/" + std::to_string(child) + "/wchan").find("pipe_write") != std::string::npos) return true;
  }
  return false;
}

// A message of the script's held up by a full pipe when a stop signal comes
// to the whole group, the pipe's reader then gone: the message is lost, and
// the script ends as it would have (here with the status of a server killed
// outright), not by a SIGPIPE of its own.
TEST_F(RunScripts, AMessageHeldUpByAFullPipeOutlivesTheGroupsSignal) {
  const std::vector<std::string> args = {"--volumes", "/nonexistent"};  // selects nothing: no collection
  const struct {
    const char* name;
    int signal;
  } cases[] = {{"SIGHUP", SIGHUP}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = start("held" + std::to_string(n++), "scripts/run.sh", args, std::nullopt, {"HOME=/root"},
                     {.output_to_pipe = true, .pipe_size = 4096});
    ASSERT_TRUE(run.wait_for([](const std::string& t) { return t.find("시작 수집 완료") != std::string::npos; }))
        << run.text();
    const pid_t server = server_pid(run.text());
    ASSERT_NE(server, 0) << run.text();
    const std::string socket = socket_path(run.text());
    // The reader stops reading, and the pipe is filled through a writing
    // end of the test's own (not blocking, unlike the script's).
    run.reader.signal(SIGSTOP);
    const auto stop_by = std::chrono::steady_clock::now() + 2min;
    while (process_state(static_cast<pid_t>(run.reader.pid())) != 'T' && std::chrono::steady_clock::now() < stop_by) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(process_state(static_cast<pid_t>(run.reader.pid())), 'T');
    {
      platform::Fd fill(::open(("/proc/self/fd/" + std::to_string(run.pipe_in.get())).c_str(),
                               O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(fill);
      const std::string bytes(512, '.');
      for (size_t size = bytes.size(); size > 0; size /= 2) {
        while (::write(fill.get(), bytes.data(), size) > 0) {
        }
      }
    }
    // The server's end is told by a message that the full pipe holds up.
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    const auto give_up = std::chrono::steady_clock::now() + 2min;
    while (!child_writes_to_a_pipe(static_cast<pid_t>(run.process.pid())) &&
           process_state(static_cast<pid_t>(run.process.pid())) != 'Z' &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(child_writes_to_a_pipe(static_cast<pid_t>(run.process.pid())));
    ASSERT_EQ(::kill(-static_cast<pid_t>(run.process.pid()), c.signal), 0);
    run.reader.signal(SIGKILL);
    (void)run.reader.wait();
    EXPECT_EQ(run.wait_end(), 128 + SIGKILL) << run.text();
    std::error_code ec;
    fs::remove(socket, ec);  // a server killed outright leaves it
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
