// tests/desktop/desktop_program.h: a virtual display, the service double and the
// desktop program on them, driven through the program's test hook.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/fd.h"
#include "tests/double/service_double.h"

namespace vorna::testing {

// How long a test waits for a state the program reaches (its hook, a line
// of its log, its end, a page's answer, a child's end) before it calls the
// program stalled: a guard, not a figure. A cold WebKit start on two busy
// processors takes tens of seconds.
inline constexpr std::chrono::milliseconds stall_guard{300000};

// Asks `done` every `step` until it holds; false once `within` has passed
// without it.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds step = std::chrono::milliseconds(50),
                std::chrono::milliseconds within = stall_guard) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

// A private Xvfb display, ended with the object.
class VirtualDisplay {
 public:
  VirtualDisplay();
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  platform::Process xvfb_;
  std::string name_;
};

// One test's world: a temporary home, runtime and config folder, the
// service double over `index` on the suffix "gui", and the test hook's
// listening socket.
class DesktopWorld {
 public:
  // `real_pages`: the program built from ui/, else the one over the test pages.
  explicit DesktopWorld(bool real_pages = false, const DoubleIndexOptions& index = {});
  ~DesktopWorld();

  // Starts the program; `wait_for_hook` waits until its main page has loaded
  // and it has connected to the hook. With `stderr_file` its standard error
  // goes to that file.
  platform::Process start(const std::vector<std::string>& args = {}, bool wait_for_hook = true,
                               const std::string& stderr_file = {});
  // Later starts run the program through `launcher` (a command and its
  // arguments, the program's path and arguments appended), e.g. to run it
  // as another user or in a mount namespace of its own.
  void launch_through(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  [[nodiscard]] const std::string& program() const { return program_; }
  // Starts an XEmbed system tray (trayer) on the display; false when the
  // machine has none.
  bool start_xembed_tray();
  // Ends that tray, as a panel that quits does.
  void stop_xembed_tray();
  // One hook command and its reply ({"ok":…}); throws on a dead hook.
  nlohmann::json hook(const nlohmann::json& command);
  // The value of a JS function body run in the main page; throws when it fails.
  nlohmann::json js(const std::string& body);
  // Waits for a line in the program's log file that contains `text`.
  bool log_has(const std::string& text);
  // Waits for `child` to end and returns its exit code, or nullopt when it
  // has not ended within `wait`.
  static std::optional<int> wait_exit(platform::Process& child, std::chrono::milliseconds wait = stall_guard);

  ServiceDouble& service() { return *service_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  std::string program_;
  std::vector<std::string> launcher_;
  std::string dir_;
  std::unique_ptr<VirtualDisplay> display_;
  platform::Process tray_;
  std::unique_ptr<ServiceDouble> service_;
  platform::Fd hook_listener_;
  platform::Fd hook_;
};

}  // namespace vorna::testing
