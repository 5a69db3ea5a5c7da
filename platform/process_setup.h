// platform/process_setup.h: the process-wide set-up a server does first.
#pragma once

#include <string>

namespace vorna::platform {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no later socket or file lands there and receives stray output.
void open_missing_standard_fds() noexcept;

// Writes to a peer that has gone fail with EPIPE instead of ending the
// process.
void ignore_sigpipe() noexcept;

// Makes this process not dumpable: processes of its own user can no
// longer ptrace it, read its memory or most of its /proc entries, and no
// core file is written. False when the system refused.
[[nodiscard]] bool forbid_dumps() noexcept;

// Moves the working folder to "/", so that the process never keeps the
// volume it was started from busy (an unmount must succeed).
void leave_working_folder() noexcept;

// Sets an environment variable of this process. Only before other threads
// start: the environment is not guarded.
void set_environment(const char* name, const std::string& value) noexcept;

// The process id.
[[nodiscard]] unsigned current_pid() noexcept;

}  // namespace vorna::platform
