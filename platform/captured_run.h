// platform/captured_run.h: running a program without a shell and capturing
// what it writes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/fd.h"

namespace vorna::platform {

// Where the program's standard output goes: appended to `memory`, or, when
// `file` is set, written to that file, created or emptied first (mode 0644).
struct OutputTarget {
  std::string* memory = nullptr;
  const std::string* file = nullptr;
};

struct CapturedRun {
  bool over_cap = false;  // standard output passed the cap; the program was killed
  int exit_code = 0;      // its exit status; 128 + the signal number when a signal ended it
  std::string err;        // standard error, its first stderr_keep_bytes bytes
};

enum class RunStage : uint8_t {
  start,   // the program could not be started (err: the exec's errno included)
  wait,    // a pipe could not be read or the program not awaited
  output,  // OutputTarget::file could not be opened or written
};
struct RunFailure {
  RunStage stage;
  SysError sys;
};

inline constexpr size_t stderr_keep_bytes = 64 * 1024;  // an error text, not a log

// Runs the program at `path` with `args` (argv[1..]; argv[0] is `path`):
// no shell, standard input /dev/null, the caller's environment, no other
// descriptor of ours, default signal dispositions and an empty signal mask.
// Standard output and standard error are drained together with poll, so
// neither pipe can block the program. When standard output passes
// `out_cap_bytes` the program is killed at once and `over_cap` is set: the
// cap holds even when the program does not enforce it itself. Waits without
// a time limit; the program's own options bound it.
[[nodiscard]] std::expected<CapturedRun, RunFailure>
run_captured(const std::string& path, std::span<const std::string> args, OutputTarget out,
             uint64_t out_cap_bytes);

}  // namespace vorna::platform
