/*
 * Starts programs with posix_spawn and ends them. A ChildProcess owns its pid, where -1 means
 * there is nothing to end. end_and_wait sends SIGTERM, polls waitpid every 20 ms until the grace
 * period runs out, then sends SIGKILL and blocks until the child is reaped. The destructor and
 * move assignment end any running child first.
 */
#include "platform/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace vorna::platform {

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child already held is ended and reaped before the other's pid is taken over.
    if (running()) end_and_wait();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (running()) end_and_wait();
}

int ChildProcess::end_and_wait(int grace_ms) noexcept {
  if (!running()) return 0;
  ::kill(pid_, SIGTERM);
  int status = 0;
  constexpr int step_ms = 20;
  // With the default 3000 ms grace, waitpid is polled about 150 times before SIGKILL is sent.
  for (int waited = 0;; waited += step_ms) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // The loop also stops on an error other than EINTR, such as ECHILD; status then keeps whatever
    // value it last held.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (waited >= grace_ms) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  pid_ = -1;
  return status;
}

std::optional<int> ChildProcess::try_wait() noexcept {
  if (!running()) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return std::nullopt;
  pid_ = -1;
  return status;
}

ChildEnd child_end(int wait_status) noexcept {
  if (WIFSIGNALED(wait_status)) return {true, WTERMSIG(wait_status)};
  // A status that is neither an exit nor a signal reads as exit code 0.
  return {false, WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 0};
}

std::expected<ChildProcess, SysError> spawn_process(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error number rather than setting errno.
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(SysError{rc, "posix_spawn"});
  return ChildProcess(pid);
}

}  // namespace vorna::platform
