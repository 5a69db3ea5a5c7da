/*
 * Gives each desktop test a world of its own: a private Xvfb display, a temporary folder with run,
 * config and home folders, environment variables that point the program at them, a service double
 * on the runtime socket, and a listening socket for the program's test hook. `start` launches the
 * program, optionally through a launcher and with standard error sent to a file, and then accepts
 * its hook connection. `hook` and `js` exchange one framed JSON message at a time over that
 * connection. The destructor takes this down in reverse order and removes the folder last, because
 * every socket lives inside it.
 */
#include "tests/desktop/desktop_program.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/fd_channel.h"
#include "protocol/frame.h"
#include "transport/frame_io.h"

namespace vorna::testing {
namespace {

// `poll` takes its timeout as an int of milliseconds, so the 300000 ms guard is converted once
// here.
constexpr int hook_wait_ms = static_cast<int>(stall_guard.count());

// The path is cut to fit `sun_path` with room left for the terminator, and the backlog is 4. A
// failed bind or listen throws.
platform::Fd listen_on(const std::string& path) {
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0) {
    throw std::runtime_error("cannot listen on " + path);
  }
  return fd;
}

// A timeout (0) and an error (-1) both give false. A hung-up descriptor also counts as readable,
// and its read then returns 0.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

// Up to five attempts are made; an attempt counts as failed when Xvfb closes its end of the pipe
// before it writes a full number.
VirtualDisplay::VirtualDisplay() {
  // Two servers started at once (suites side by side) may pick the same
  // free display; the one that loses the race ends without a number: it is
  // started again, to pick another.
  for (int attempt = 0; attempt < 5 && name_.empty(); ++attempt) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // -displayfd: Xvfb picks a free display and writes its number here, the
    // one descriptor it gets besides 0-2.
    auto child = platform::start_process({.program = XVFB_PROGRAM,
                                          .args = {"-displayfd", std::to_string(platform::inherited_channel_fd),
                                                   "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                                          .keep_fd = fds[1]});
    ::close(fds[1]);
    // The read end is closed here because the throw would otherwise leave it open.
    if (!child) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start Xvfb");
    }
    xvfb_ = std::move(*child);  // a previous attempt's server, if any, is ended here
    // The parent closed its copy of the write end, so an Xvfb that exits makes `read` return 0 and
    // the loop stops with `number` still empty.
    std::string number;
    char c;
    // A guard against a stall, far from a start on a busy machine.
    while (readable(fds[0], 120000) && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  // If all five attempts end without a number, construction fails.
  if (name_.empty()) throw std::runtime_error("Xvfb gave no display");
}

// These variables are set in this process's own environment, where every later call to `start`
// finds them.
DesktopWorld::DesktopWorld(bool real_pages, const DoubleIndexOptions& index)
    : program_(real_pages ? VORNAFILE_PROGRAM : VORNAFILE_TEST_PROGRAM) {
  char tmpl[] = "/tmp/vorna-desktop-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  for (const char* sub : {"/run", "/config", "/home"}) std::filesystem::create_directories(dir_ + sub);
  ::chmod((dir_ + "/run").c_str(), 0700);
  // The display has to exist before DISPLAY is set, because its name is only known once Xvfb
  // reports it.
  display_ = std::make_unique<VirtualDisplay>();
  ::setenv("DISPLAY", display_->name().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  ::setenv("HOME", (dir_ + "/home").c_str(), 1);
  ::setenv("VORNA_PIPE_SUFFIX", "gui", 1);
  ::setenv("VORNA_APP_LOG", (dir_ + "/app.log").c_str(), 1);
  ::setenv("VORNA_TEST_HOOK", (dir_ + "/hook.sock").c_str(), 1);
  ::setenv("VORNA_WINDOW_NOFOCUS", "1", 1);
  // No session bus: the tray falls back quietly, nothing gets activated.
  // "disabled:" also keeps GLib from autolaunching a bus through dbus-launch.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  // The socket name ends in "gui" to match VORNA_PIPE_SUFFIX above.
  service_ = std::make_unique<ServiceDouble>(dir_ + "/run/vornafile-engine-gui.sock", index);
  service_->start();
  // The listener path is the one exported as VORNA_TEST_HOOK.
  hook_listener_ = listen_on(dir_ + "/hook.sock");
}

// The hook is closed first and the service double stopped next, which joins its thread. The tray
// and Xvfb are ended after that, and the folder is removed only once nothing uses its sockets.
DesktopWorld::~DesktopWorld() {
  hook_.reset();
  service_.reset();
  tray_.end_and_wait();
  display_.reset();
  std::filesystem::remove_all(dir_);
}

platform::Process DesktopWorld::start(const std::vector<std::string>& args, bool wait_for_hook,
                                           const std::string& stderr_file) {
  // The child inherits standard error: point ours at the file around the start.
  platform::Fd saved;
  if (!stderr_file.empty()) {
    platform::Fd file(::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // Standard error is saved on the lowest free descriptor from 3 up, with close-on-exec set so
    // the child does not inherit the saved copy.
    saved = platform::Fd(::fcntl(2, F_DUPFD_CLOEXEC, 3));
    if (!file || !saved || ::dup2(file.get(), 2) < 0) throw std::runtime_error("cannot redirect standard error");
  }
  platform::ProcessOptions options{.program = program_, .args = args};
  // For example, a launcher {"unshare","-m"} with args {"--x"} runs "unshare" with "-m", program_,
  // "--x".
  if (!launcher_.empty()) {
    options.program = launcher_.front();
    options.args.assign(launcher_.begin() + 1, launcher_.end());
    options.args.push_back(program_);
    options.args.insert(options.args.end(), args.begin(), args.end());
  }
  auto child = platform::start_process(options);
  // Standard error is restored right after the start, whether or not the start succeeded.
  if (saved) ::dup2(saved.get(), 2);
  if (!child) throw std::runtime_error("cannot start the program");
  // The listener becomes readable once a connection is pending. `accept4` then takes it as the
  // hook connection for `hook`.
  if (wait_for_hook) {
    if (!readable(hook_listener_.get(), hook_wait_ms)) throw std::runtime_error("the program never reached its hook");
    hook_ = platform::Fd(::accept4(hook_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  return std::move(*child);
}

bool DesktopWorld::start_xembed_tray() {
  // An empty TRAYER_PROGRAM means no trayer was found at build time.
  if (std::string_view(TRAYER_PROGRAM).empty()) return false;
  auto tray = platform::start_process({.program = TRAYER_PROGRAM});
  if (!tray) throw std::runtime_error("cannot start trayer");
  tray_ = std::move(*tray);
  return true;
}

void DesktopWorld::stop_xembed_tray() { tray_.end_and_wait(); }

// Each call sends one frame and waits up to the guard for one reply frame, capped at
// `max_reply_frame_bytes`. Bytes that are not valid JSON make `parse` throw.
nlohmann::json DesktopWorld::hook(const nlohmann::json& command) {
  const std::string bytes = command.dump();
  if (!transport::write_frame(hook_, std::as_bytes(std::span(bytes.data(), bytes.size())))) {
    throw std::runtime_error("hook write failed");
  }
  if (!readable(hook_.get(), hook_wait_ms)) throw std::runtime_error("hook gave no answer");
  auto frame = transport::read_frame(hook_, protocol::max_reply_frame_bytes);
  if (!frame) throw std::runtime_error("hook read failed");
  const auto* begin = reinterpret_cast<const char*>(frame->data());
  return nlohmann::json::parse(begin, begin + frame->size());
}

// If the reply has no "ok" field, or "ok" is false, this throws. Otherwise `operator[]` on the
// reply yields null when "value" is absent.
nlohmann::json DesktopWorld::js(const std::string& body) {
  auto reply = hook({{"js", body}});
  if (!reply.value("ok", false)) throw std::runtime_error("js failed: " + reply.dump());
  return reply["value"];
}

// The whole log is read again on each 50 ms poll. A log that does not exist yet reads as empty.
bool DesktopWorld::log_has(const std::string& text) {
  return eventually([&] {
    std::ifstream in(dir_ + "/app.log");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str().find(text) != std::string::npos;
  });
}

// The exit status is polled every 20 ms. The result of `eventually` is dropped, because whether
// `code` holds a value already says whether the child ended.
std::optional<int> DesktopWorld::wait_exit(platform::Process& child, std::chrono::milliseconds wait) {
  std::optional<int> code;
  (void)eventually([&] {
    if (auto end = child.try_wait()) code = end->exit_code();
    return code.has_value();
  }, std::chrono::milliseconds(20), wait);
  return code;
}

}  // namespace vorna::testing
