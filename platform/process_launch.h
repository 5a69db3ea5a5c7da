// platform/process_launch.h: starting a process as another user, without
// privileges, stopped at its exec so that it can be checked before it runs,
// inside a job that ends with it (platform/process.h starts it).
//
// Every start happens on one long-lived thread ("vorna-launch"): the
// parent-death signal of a child fires when the thread that created it
// ends, and a ptrace-stopped child obeys only that same thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/line_relay.h"
#include "platform/process.h"

namespace vorna::platform {

struct LaunchSpec {
  std::string exe;                // absolute; argv[0] too
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;   // "NAME=value", the child's whole environment
  std::string cwd;
  uint32_t uid = 0, gid = 0;
  std::vector<uint32_t> groups;
  // How long the child may take from its creation to the stop at its exec.
  // Once it runs as `uid` that user may stop it with a kill(); a start that
  // misses this is ended and fails.
  std::chrono::milliseconds start_deadline{5000};
  // Non-empty: the child's standard error is a pipe of its own, whose
  // lines this process logs (log_line) as "<prefix> <pid>: <line>", as
  // printable text (append_printable: controls, bidirectional and separator
  // characters and invalid bytes shown as '?'), of a long line its first
  // 4 KiB, so the child can write nothing that reads as this process's own
  // lines. Within the relay's budget (platform/line_relay.h: 10 ordinary
  // lines, about 1.3 KiB of text, a second); the rest is counted in a line
  // "<prefix> <pid>: <n> lines and <m> bytes not logged". Empty: the child
  // shares this process's standard error.
  std::string stderr_prefix;
  // Tests only: the child stops itself (SIGSTOP) once it runs as `uid`,
  // before its exec, as that user's kill() could stop it.
  bool stop_before_exec = false;
  // A descriptor the child keeps, at inherited_channel_fd
  // (platform/fd_channel.h); -1: none.
  int channel_fd = -1;
};

// A started process and the kill-on-close job around it: its own cgroup
// when the system lets us make one (ended through cgroup.kill), else its
// process group (it leads a session of its own). A descendant can leave
// that group (setsid), so the launcher makes this process a child
// subreaper: such a descendant, once orphaned, becomes our child; the
// launcher thread reaps it once it ends (at once where the program blocks
// SIGCHLD, platform/child_ends.h; else within 100 ms), and ending a job
// without a cgroup also ends every such child of the job's user. The destructor ends the job, waits up to 5 s for the process and
// reaps it.
class LaunchedProcess {
 public:
  LaunchedProcess(const LaunchedProcess&) = delete;
  LaunchedProcess& operator=(const LaunchedProcess&) = delete;
  ~LaunchedProcess();

  [[nodiscard]] uint32_t pid() const noexcept { return process_.pid(); }
  [[nodiscard]] uint64_t start_time() const noexcept { return start_time_; }
  [[nodiscard]] const Fd& pidfd() const noexcept { return process_.pidfd(); }
  [[nodiscard]] bool in_cgroup() const noexcept { return !cgroup_.empty(); }

  // False once the process has ended (it may not be reaped yet).
  [[nodiscard]] bool running() const noexcept;
  // Reaps an ended process and returns its exit code (128 + signal for a
  // killed one); none while it runs. Later calls return the same value.
  [[nodiscard]] std::optional<int> exit_code();
  // Ends every process of the job (SIGKILL) and waits up to `timeout_ms`.
  void end_job(int timeout_ms) noexcept;

 private:
  friend class Launcher;
  LaunchedProcess() = default;
  Process process_;
  uint32_t uid_ = 0;           // the user it runs as
  int launcher_tid_ = 0;       // the thread whose children the launched processes are
  uint64_t start_time_ = 0;
  std::string cgroup_;  // the job's cgroup folder; empty: the process group
  std::unique_ptr<LineRelay> relay_;  // the standard error's reader, when piped
};

// The check run on the stopped child before it may run; a failure's text
// becomes the launch's error and the child is ended without having run.
using StoppedCheck = std::function<std::expected<void, std::string>(const LaunchedProcess&)>;

class Launcher {
 public:
  // Launches are abandoned once `abandon` (when given) is set, or after
  // cancel(). While a launcher lives, this process is a child subreaper
  // (LaunchedProcess); its end gives the setting back as it found it.
  explicit Launcher(const std::atomic<bool>* abandon = nullptr);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Starts `spec` from the launcher thread: clone3 with a pidfd (into a new
  // cgroup where possible); in the child a new session, the parent-death
  // signal, the groups and ids of `spec`, no capabilities in any set,
  // no_new_privs, every signal's disposition at its default and none
  // blocked, fds 0 and 1 on /dev/null, 2 kept or piped, the spec's channel
  // at fd 3, every other fd closed, then exec, stopped at once by
  // PTRACE_TRACEME. Then `check`, and only if it passes the child is let
  // go. Errors are texts ready for a reply. The waits for the exec and its
  // stop are bounded by the spec's deadline ("worker start timed out") and
  // end early on a cancel ("broker stopping"); the child is then ended and
  // reaped before this returns.
  [[nodiscard]] std::expected<std::unique_ptr<LaunchedProcess>, std::string> launch(const LaunchSpec& spec,
                                                                                const StoppedCheck& check);

  // Ends the launch in progress and fails every later one. Any thread.
  void cancel() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorna::platform
