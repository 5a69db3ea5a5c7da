#include "platform/captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

extern char** environ;

namespace vorna::platform {
namespace {

constexpr size_t read_chunk_bytes = 64 * 1024;

// posix_spawn's attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false, actions_ok = false;
  ~SpawnSetup() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
};

// Reaps `pid`, retrying on EINTR; the exit status as CapturedRun counts it.
[[nodiscard]] std::expected<int, SysError> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(SysError{errno, "waitpid"});
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

}  // namespace

std::expected<CapturedRun, RunFailure> run_captured(const std::string& path, std::span<const std::string> args,
                                                    OutputTarget out, uint64_t out_cap_bytes) {
  Fd out_file;
  if (out.file != nullptr) {
    out_file.reset(::open(out.file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out_file) return std::unexpected(RunFailure{RunStage::output, {errno, "open"}});
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(RunFailure{RunStage::start, {errno, "pipe2"}});
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(RunFailure{RunStage::start, {errno, "pipe2"}});
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup;
  int rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return std::unexpected(RunFailure{RunStage::start, {rc, "posix_spawnattr_init"}});
  setup.attr_ok = true;
  rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return std::unexpected(RunFailure{RunStage::start, {rc, "posix_spawn_file_actions_init"}});
  setup.actions_ok = true;

  // The caller may ignore SIGPIPE or block signals; neither must reach the
  // program, which would otherwise not end when its reader goes away.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  // Descriptors that a library opened without O_CLOEXEC stay ours.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(RunFailure{RunStage::start, {rc, "posix_spawn"}});
  out_write.reset();
  err_write.reset();

  CapturedRun run;
  uint64_t out_bytes = 0;
  std::optional<RunFailure> failure;
  std::vector<char> buf(read_chunk_bytes);
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = RunFailure{RunStage::wait, {errno, "poll"}};
      break;
    }
    for (int i = 0; i < 2 && !failure; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        failure = RunFailure{RunStage::wait, {errno, "read"}};
        break;
      }
      if (n == 0) {
        fds[i].fd = -1;
        continue;
      }
      size_t got = static_cast<size_t>(n);
      if (i == 1) {
        size_t room = stderr_keep_bytes - std::min(stderr_keep_bytes, run.err.size());
        run.err.append(buf.data(), std::min(room, got));
        continue;
      }
      if (got > out_cap_bytes - out_bytes) {
        run.over_cap = true;
        break;
      }
      out_bytes += got;
      if (out_file) {
        if (auto wrote = write_all(out_file.get(), std::string_view(buf.data(), got)); !wrote) {
          failure = RunFailure{RunStage::output, wrote.error()};
        }
      } else if (out.memory != nullptr) {
        out.memory->append(buf.data(), got);
      }
    }
    if (run.over_cap || failure) {
      // The pid is not reaped yet, so it still names our child.
      ::kill(pid, SIGKILL);
      break;
    }
  }
  auto status = reap(pid);
  if (failure) return std::unexpected(*failure);
  if (!status) return std::unexpected(RunFailure{RunStage::wait, status.error()});
  run.exit_code = *status;
  return run;
}

}  // namespace vorna::platform
