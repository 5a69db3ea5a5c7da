// platform/pipe_socket_path.h: where the stream socket of a pipe name lies.
//   \\.\pipe\vornafile-engine        => /run/vornafile/vornafile-engine.sock
//   \\.\pipe\vornafile-engine-dev_1  => $XDG_RUNTIME_DIR/vornafile-engine-dev_1.sock
//                                       or /tmp/vornafile-<uid>/vornafile-engine-dev_1.sock
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace vorna::platform {

// The product pipe's socket; its directory belongs to the service manager.
inline constexpr std::string_view product_socket_path = "/run/vornafile/vornafile-engine.sock";

// The longest socket path a Unix socket address holds: sun_path is 108
// bytes, the last of them the closing NUL.
inline constexpr size_t max_socket_path_bytes = 107;

// Where a name's socket lies, and the private directory that must be made
// safe before it is used.
struct SocketPlace {
  std::string path;
  std::optional<std::string> private_dir;  // set when the directory is /tmp/vornafile-<uid>
};

// Pure mapping, for tests: `runtime_dir` is XDG_RUNTIME_DIR (ignored unless
// absolute). EINVAL for a text that is not one of our pipe names;
// ENAMETOOLONG when the path would be longer than max_socket_path_bytes (a
// long XDG_RUNTIME_DIR), rather than a path that binding would cut short.
[[nodiscard]] std::expected<SocketPlace, SysError> map_pipe_name(std::string_view pipe_name,
                                                                 std::optional<std::string_view> runtime_dir,
                                                                 uint32_t uid);

// The socket path of `pipe_name` for this process (XDG_RUNTIME_DIR, the
// effective uid). When the socket goes to /tmp/vornafile-<uid>, makes sure
// that directory exists (created 0700), is a directory and no link, and is
// owned by the effective uid (group and other bits are removed); refuses it
// otherwise (EPERM for a foreign owner, ENOTDIR for a link or a file).
[[nodiscard]] std::expected<std::string, SysError> pipe_socket_path(std::string_view pipe_name);

// Where this process finds `pipe_name`'s socket, for showing to a person
// (logs, the settings window): the path pipe_socket_path gives, without
// making or checking any directory; empty for a name that maps to no path.
[[nodiscard]] std::string shown_socket_path(std::string_view pipe_name);

// The private-directory check alone, on any directory path.
[[nodiscard]] std::expected<void, SysError> ensure_private_dir(const std::string& dir, uint32_t uid);

}  // namespace vorna::platform
