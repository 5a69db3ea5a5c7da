// platform/child_process.h: a program this process started, ended and
// waited for by its owner.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace vorna::platform {

class ChildProcess {
 public:
  ChildProcess() noexcept = default;
  explicit ChildProcess(int pid) noexcept : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  // An unended child is ended as end_and_wait() does.
  ~ChildProcess();

  [[nodiscard]] int pid() const noexcept { return pid_; }
  [[nodiscard]] bool running() const noexcept { return pid_ > 0; }
  // SIGTERM, then SIGKILL if it has not ended after `grace_ms`; waits for
  // it either way and returns its wait status.
  int end_and_wait(int grace_ms = 3000) noexcept;
  // The wait status if the child has ended (it is reaped then), else nullopt.
  [[nodiscard]] std::optional<int> try_wait() noexcept;

 private:
  int pid_ = -1;
};

// How a child ended, from its wait status.
struct ChildEnd {
  bool signalled = false;  // ended by a signal
  int code = 0;            // its exit code, or the signal's number
};
[[nodiscard]] ChildEnd child_end(int wait_status) noexcept;

// Starts `path` with `args` (argv[0] is the path), inheriting the
// environment, folder and standard streams; no shell is involved.
[[nodiscard]] std::expected<ChildProcess, SysError> spawn_process(const std::string& path,
                                                                  const std::vector<std::string>& args);

}  // namespace vorna::platform
