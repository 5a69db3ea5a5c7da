// platform/single_instance.h: one desktop program per user and pipe suffix.
// The first start holds an flock on <dir>/app[-suffix].lock and listens on
// the socket <dir>/app[-suffix].sock beside it; a later start finds the lock
// taken and connects to the socket to ask for the main window.
// <dir> is $XDG_RUNTIME_DIR/vornafile, or /tmp/vornafile-<uid>/app when that
// is unset (transport/socket_place.h).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace vorna::platform {

struct InstancePaths {
  std::string lock;
  std::string socket;
};
// Where they lie: transport/socket_place.h (instance_paths).

// The first instance's hold: the locked file and the listening socket.
// Ending it (at the program's end) removes the socket file and the lock
// file, each only while its path still names the file this hold made, and
// the lock file while it is still locked: a start that opened the lock
// file meanwhile finds, once it has the lock, that the path no longer names
// what it locked, and claims afresh. Move-only.
struct InstanceHold {
  InstanceHold(InstancePaths where, Fd locked, Fd listening) noexcept;
  InstanceHold(InstanceHold&&) noexcept = default;
  InstanceHold& operator=(InstanceHold&&) = delete;
  InstanceHold(const InstanceHold&) = delete;
  InstanceHold& operator=(const InstanceHold&) = delete;
  ~InstanceHold();

  Fd lock;
  Fd listener;  // non-blocking; readable when a later start connects; may be taken away
  InstancePaths paths;
  uint64_t socket_dev = 0, socket_ino = 0;  // the socket file bound
};

enum class InstanceRole : uint8_t { first, second };
struct InstanceClaim {
  InstanceRole role = InstanceRole::first;
  std::optional<InstanceHold> hold;  // set for the first
};
[[nodiscard]] std::expected<InstanceClaim, SysError> claim_instance(const InstancePaths& paths);

// A later start's message to the first: `show` asks for the main window;
// without it the first only sees a connection.
[[nodiscard]] std::expected<void, SysError> notify_first_instance(const InstancePaths& paths, bool show);

// Accepts the pending connections on the listener and reads each one's
// message; true when any asked to show the window.
[[nodiscard]] bool take_activation_requests(const Fd& listener);

}  // namespace vorna::platform
