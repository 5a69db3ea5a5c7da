// platform/process.h: starting another program, the one way this program
// does it, and the started process, owned and reaped through its pidfd.
//
// One core starts every process (start_process and start_detached); the
// options say what the child gets: its standard streams, the descriptors it
// keeps, another user, the bytes of a sealed file instead of a path, a stop
// at its exec. Whether the exec happened is known before the start returns:
// a step that fails in the child comes back as that step's errno, and the
// child is gone by then.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace vorna::platform {

// How a process ended.
struct ProcessEnd {
  bool signalled = false;  // ended by a signal
  int code = 0;            // its exit code, or the signal's number
  // As a shell counts it: the exit code, or 128 + the signal's number.
  [[nodiscard]] int exit_code() const noexcept { return signalled ? 128 + code : code; }
};

// A child of this process, owned through its pidfd: it is reaped through
// that pidfd only, so its pid names no other process while this is held.
// Move-only; one not yet reaped is ended at destruction as end_and_wait()
// ends it.
class Process {
 public:
  Process() noexcept = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  [[nodiscard]] uint32_t pid() const noexcept { return pid_; }
  [[nodiscard]] const Fd& pidfd() const noexcept { return pidfd_; }
  // Holds a process not reaped yet (it may have ended).
  [[nodiscard]] bool running() const noexcept { return pid_ != 0 && !end_; }

  // Reaps an ended process and returns how it ended; none while it runs.
  // Later calls return the same end. A stop of a child this process traces
  // is no end: it is left to be waited for (waitid with WSTOPPED).
  [[nodiscard]] std::optional<ProcessEnd> try_wait() noexcept;
  // Waits for the end without a time limit and reaps, past any stop.
  // Retries EINTR.
  [[nodiscard]] std::expected<ProcessEnd, SysError> wait() noexcept;
  // Sends `sig` unless the process is reaped already.
  void signal(int sig) noexcept;
  // SIGTERM, then SIGKILL if it has not ended after `grace_ms`; waits for
  // it either way. The end, once reaped; a zeroed end for an empty owner.
  ProcessEnd end_and_wait(int grace_ms = 3000) noexcept;

 private:
  friend struct ProcessStarter;
  Process(uint32_t pid, Fd pidfd) noexcept : pid_(pid), pidfd_(std::move(pidfd)) {}
  uint32_t pid_ = 0;
  Fd pidfd_;
  std::optional<ProcessEnd> end_;  // set once reaped
};

// Where a standard stream of the child goes: a descriptor of ours put in
// its place, or one of these.
inline constexpr int stream_inherited = -1;  // the same as ours
inline constexpr int stream_null = -2;       // /dev/null

// The user a child runs as. Besides the ids and groups it has no
// capability in any set, no_new_privs, and SIGKILL as its parent-death
// signal: it ends with the thread that started it.
struct RunAs {
  uint32_t uid = 0, gid = 0;
  std::vector<uint32_t> groups;
};

struct ProcessOptions {
  std::string program;            // the file run (no PATH search); argv[0] unless argv0 is set
  std::string argv0;              // empty: `program`
  std::vector<std::string> args;  // after argv[0]
  // >= 0: run these bytes (a sealed memory file) instead of `program`. The
  // descriptor stays open across the exec, so a "#!" script's interpreter
  // reads it through /dev/fd.
  int exec_fd = -1;
  // "NAME=value" each, the child's whole environment; none: ours.
  std::optional<std::vector<std::string>> env;
  std::string cwd;  // empty: ours
  int stdin_fd = stream_inherited, stdout_fd = stream_inherited, stderr_fd = stream_inherited;
  // Every descriptor above 2 is closed but `keep_fd`, which the child finds
  // at fd 3 (platform/fd_channel.h inherited_channel_fd), and `exec_fd`.
  // Off: the child inherits every descriptor of ours that lacks O_CLOEXEC,
  // which no start of this program wants (a library may leave one).
  bool close_other_fds = true;
  int keep_fd = -1;
  bool new_session = false;  // leads a session (and process group) of its own
  std::optional<RunAs> user;
  // Non-zero: the signal the child gets when the thread that started it
  // ends (the process dying ends that thread too), so that it does not
  // outlive its starter, also when that one is killed: start it from a
  // thread that lives as long as the child is wanted. A starter that ended
  // before the child could arrange it fails the start ("parent gone").
  // With `user` it is SIGKILL whatever this says.
  int parent_death_signal = 0;
  int cgroup_fd = -1;        // >= 0: created inside that cgroup (CLONE_INTO_CGROUP)
  // Stopped at its exec (PTRACE_TRACEME): the caller checks it, then lets
  // it go with PTRACE_DETACH from the thread that started it.
  bool stop_at_exec = false;
  // Tests only: the child stops itself (SIGSTOP) once it runs as `user`,
  // before its exec, as that user's kill() could stop it.
  bool stop_before_exec = false;
  // The wait for the exec ends early, the child killed and reaped, once
  // this is past or `give_up` returns true (asked every 50 ms).
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::function<bool()> give_up;
};

enum class StartFault : uint8_t {
  system,     // a call of ours failed (sys: errno and the call)
  child,      // a step in the child failed (sys: errno and the step)
  timed_out,  // the deadline passed before the exec
  given_up,   // give_up said so before the exec
  // Options the start cannot keep (start_detached); nothing was started.
  refused,
};
struct StartFailure {
  StartFault fault;
  SysError sys;
};

// Starts `options` as a child of this thread. In the child every signal's
// disposition is the default and none is blocked (ours may be ignored or
// blocked: an ignored SIGPIPE would keep the program from ending when its
// reader goes), then the options in this order: new session, user, the
// stop before exec, the parent-death signal, folder, standard streams, kept
// descriptor, closing the rest, the stop at exec. Returns once the exec happened or failed. Any
// thread; the child runs only async-signal-safe calls.
[[nodiscard]] std::expected<Process, StartFailure> start_process(const ProcessOptions& options);

// Starts `options` as nobody's child: through a short-lived intermediate
// process, reaped before this returns, so it runs on after we end.
// Returns once its exec happened or failed. A process that outlives us
// cannot have our end as its parent-death signal, another user (which
// brings one) or a stop at its exec for us to check: `user`,
// `parent_death_signal` and `stop_at_exec` are refused before anything
// starts (StartFault::refused, EINVAL, naming the option).
[[nodiscard]] std::expected<void, StartFailure> start_detached(const ProcessOptions& options);

}  // namespace vorna::platform
