// platform/single_instance.h: one desktop program per user and pipe suffix.
// The first start holds an flock on <dir>/app[-suffix].lock and listens on
// the socket <dir>/app[-suffix].sock beside it; a later start finds the lock
// taken and connects to the socket to ask for the main window.
// <dir> is $XDG_RUNTIME_DIR/vornafile, or /tmp/vornafile-<uid>/app when that
// is unset (transport/socket_place.h).
#pragma once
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
struct InstanceHold {
  Fd lock;
  Fd listener;  // non-blocking; readable when a later start connects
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
