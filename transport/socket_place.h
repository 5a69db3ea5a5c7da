// transport/socket_place.h: where the sockets of this system lie. A pipe
// name (protocol/pipe_name.h) maps to the service's socket, a pipe suffix to
// the desktop program's own instance socket; both live in the user's runtime
// folder, or in a private folder under /tmp when there is none.
//   \\.\pipe\vornafile-engine        => /run/vornafile/vornafile-engine.sock
//   \\.\pipe\vornafile-engine-dev_1  => $XDG_RUNTIME_DIR/vornafile-engine-dev_1.sock
//                                       or /tmp/vornafile-<uid>/vornafile-engine-dev_1.sock
//   instance, suffix dev_1           => $XDG_RUNTIME_DIR/vornafile/app-dev_1.{lock,sock}
//                                       or /tmp/vornafile-<uid>/app/app-dev_1.{lock,sock}
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/single_instance.h"

namespace vorna::transport {

// The product pipe's socket; its directory belongs to the service manager.
inline constexpr std::string_view product_socket_path = "/run/vornafile/vornafile-engine.sock";

// Where a name's socket lies, and the private directory that must be made
// safe before it is used.
struct SocketPlace {
  std::string path;
  std::optional<std::string> private_dir;  // set when the directory is /tmp/vornafile-<uid>
};

// Pure mapping, for tests: `runtime_dir` is XDG_RUNTIME_DIR (ignored unless
// absolute). EINVAL for a text that is not one of our pipe names;
// ENAMETOOLONG when the path would be longer than a socket address holds (a
// long XDG_RUNTIME_DIR), rather than a path that binding would cut short.
[[nodiscard]] std::expected<SocketPlace, platform::SysError> map_pipe_name(
    std::string_view pipe_name, std::optional<std::string_view> runtime_dir, uint32_t uid);

// The socket path of `pipe_name` for this process (XDG_RUNTIME_DIR, the
// effective uid). When the socket goes to /tmp/vornafile-<uid>, makes sure
// that directory exists (created 0700), is a directory and no link, and is
// owned by the effective uid (platform::ensure_private_dir).
[[nodiscard]] std::expected<std::string, platform::SysError> pipe_socket_path(std::string_view pipe_name);

// Where this process finds `pipe_name`'s socket, for showing to a person
// (logs, the settings window): the path pipe_socket_path gives, without
// making or checking any directory; empty for a name that maps to no path.
[[nodiscard]] std::string shown_socket_path(std::string_view pipe_name);

// The desktop program's lock and socket for a pipe suffix (empty for none),
// its folders made private on the way. A suffix that breaks the pipe-suffix
// rule is refused with EINVAL before any path is built from it.
[[nodiscard]] std::expected<platform::InstancePaths, platform::SysError> instance_paths(std::string_view suffix);

}  // namespace vorna::transport
