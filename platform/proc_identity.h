// platform/proc_identity.h: who a process is and what it may do, read from
// the live /proc. A process is named by its pid together with its start
// time (/proc/<pid>/stat field 22, clock ticks since boot), because a pid
// is reused as soon as its process has been reaped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/process_setup.h"  // current_pid

namespace vorna::platform {

// The credentials of /proc/<pid>/status.
struct ProcessCredentials {
  uint32_t uid[4] = {};  // real, effective, saved, file system
  uint32_t gid[4] = {};
  std::vector<uint32_t> groups;  // supplementary, as listed
  uint64_t cap_inheritable = 0, cap_permitted = 0, cap_effective = 0, cap_bounding = 0, cap_ambient = 0;
  bool no_new_privs = false;
};

// Parses the text of /proc/<pid>/status. EINVAL when a line it needs is
// missing or malformed.
[[nodiscard]] std::expected<ProcessCredentials, SysError> parse_proc_status(std::string_view text);
// Parses the text of /proc/<pid>/stat: field 22, the start time. The name
// in field 2 may hold blanks and ')', so fields are counted after the last ')'.
[[nodiscard]] std::expected<uint64_t, SysError> parse_proc_start_time(std::string_view text);

[[nodiscard]] std::expected<ProcessCredentials, SysError> read_process_credentials(uint32_t pid);
[[nodiscard]] std::expected<uint64_t, SysError> read_process_start_time(uint32_t pid);
// The login uid of the process's audit session; none when unset
// (4294967295), as for every process that no login started.
[[nodiscard]] std::expected<std::optional<uint32_t>, SysError> read_login_uid(uint32_t pid);
// The target of /proc/<pid>/exe.
[[nodiscard]] std::expected<std::string, SysError> read_process_exe(uint32_t pid);
// Whether the process has a controlling terminal (stat field 7).
[[nodiscard]] std::expected<bool, SysError> has_controlling_terminal(uint32_t pid);

// A pidfd of the process (pidfd_open), close-on-exec.
[[nodiscard]] std::expected<Fd, SysError> open_pidfd(uint32_t pid);
// True while the process of the pidfd has not ended (a poll of 0 ms).
[[nodiscard]] bool pidfd_alive(const Fd& pidfd) noexcept;
// Waits up to `timeout_ms` for the process to end; true when it has.
[[nodiscard]] bool pidfd_wait_ended(const Fd& pidfd, int timeout_ms) noexcept;

// Every component of `path`, from / to the file itself, is owned by root
// and writable by neither group nor others, and no component is a link.
// EPERM names the first component that is not; other errors are the
// failed lstat's.
[[nodiscard]] std::expected<void, SysError> path_is_root_protected(const std::string& path);

// The owner and permission bits of the file at `path` (following links).
struct FileAccess {
  uint32_t uid = 0, gid = 0;
  uint32_t mode = 0;  // the permission bits alone (07777)
};
[[nodiscard]] std::expected<FileAccess, SysError> file_access(const std::string& path);

// Whether the kernel lets the process's own user take it over: a dumpable
// process's /proc entries are its user's (ptrace, /proc/<pid>/mem,
// pidfd_getfd), a process that is not dumpable has them owned by root.
// The kernel makes a process that execs an image its user cannot read not
// dumpable from that exec on.
[[nodiscard]] std::expected<bool, SysError> process_dumpable(uint32_t pid);

// The canonical form of the running program's path (/proc/self/exe).
[[nodiscard]] std::expected<std::string, SysError> own_exe_path();
// realpath of `path`.
[[nodiscard]] std::expected<std::string, SysError> canonical_path(const std::string& path);

// The gids of the named groups that exist on this system.
[[nodiscard]] std::vector<uint32_t> group_ids(const std::vector<std::string_view>& names);
// The supplementary groups of user `uid` (with its primary gid), from the
// group database; EINVAL for an unknown user.
struct UserGroups {
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  std::string name;
  std::string home;
};
[[nodiscard]] std::expected<UserGroups, SysError> user_groups(uint32_t uid);

}  // namespace vorna::platform
