/*
 * Maps pipe names and instance suffixes to Unix socket and lock paths, under the user's absolute
 * XDG_RUNTIME_DIR or under /tmp/vornafile-<uid>. runtime_folder picks the base folder.
 * map_pipe_name builds a path from an explicit runtime dir and uid without touching the file
 * system, and this_process_place feeds it this process's environment and effective uid.
 * pipe_socket_path and instance_paths also call ensure_private_dir on the folders they use, while
 * shown_socket_path creates and checks nothing.
 */
#include "transport/socket_place.h"

#include <cerrno>
#include <cstdlib>

#include "platform/local_socket.h"
#include "platform/private_dir.h"
#include "platform/socket_client.h"
#include "protocol/pipe_name.h"

namespace vorna::transport {
namespace {

using platform::SysError;

// The folder a user's sockets go to: XDG_RUNTIME_DIR when it is absolute,
// else /tmp/vornafile-<uid>, which must be made private before use.
struct RuntimeFolder {
  std::string dir;  // no trailing '/'
  bool is_private_tmp = false;
};

RuntimeFolder runtime_folder(std::optional<std::string_view> runtime_dir, uint32_t uid) {
  // An unset or relative value, such as "run/user", falls through to the /tmp folder.
  if (runtime_dir && runtime_dir->starts_with('/')) {
    std::string dir(*runtime_dir);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return {std::move(dir), false};
  }
  return {"/tmp/vornafile-" + std::to_string(uid), true};
}

std::optional<std::string_view> runtime_dir_of_process() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime ? std::optional<std::string_view>(runtime) : std::nullopt;
}

std::expected<SocketPlace, SysError> this_process_place(std::string_view pipe_name) {
  return map_pipe_name(pipe_name, runtime_dir_of_process(), platform::effective_uid());
}

}  // namespace

std::expected<SocketPlace, SysError> map_pipe_name(std::string_view pipe_name,
                                                   std::optional<std::string_view> runtime_dir, uint32_t uid) {
  using protocol::pipe_base_name;
  // The bare base name always maps to the fixed service path, with no private dir and no length
  // check.
  if (pipe_name == pipe_base_name) return SocketPlace{std::string(product_socket_path), std::nullopt};
  if (!pipe_name.starts_with(pipe_base_name) || pipe_name.size() <= pipe_base_name.size() ||
      pipe_name[pipe_base_name.size()] != '-') {
    return std::unexpected(SysError{EINVAL, "pipe_socket_path"});
  }
  // The suffix becomes a file name: its rule keeps '/' and ".." out.
  const std::string_view suffix = pipe_name.substr(pipe_base_name.size() + 1);
  if (!protocol::is_valid_pipe_suffix(suffix)) return std::unexpected(SysError{EINVAL, "pipe_socket_path"});

  RuntimeFolder folder = runtime_folder(runtime_dir, uid);
  SocketPlace place;
  place.path = folder.dir + "/vornafile-engine-" + std::string(suffix) + ".sock";
  // Only the /tmp case records a folder; callers must make it private before binding.
  if (folder.is_private_tmp) place.private_dir = std::move(folder.dir);
  // The length is checked only after the full path is built, so a long runtime dir yields
  // ENAMETOOLONG.
  if (place.path.size() > platform::max_socket_path_bytes) {
    return std::unexpected(SysError{ENAMETOOLONG, "pipe_socket_path"});
  }
  return place;
}

std::string shown_socket_path(std::string_view pipe_name) {
  auto place = this_process_place(pipe_name);
  // Any mapping error becomes an empty string.
  return place ? std::move(place->path) : std::string();
}

std::expected<std::string, SysError> pipe_socket_path(std::string_view pipe_name) {
  auto place = this_process_place(pipe_name);
  if (!place) return std::unexpected(place.error());
  // A runtime-dir path is returned without any folder check.
  if (place->private_dir) {
    if (auto ok = platform::ensure_private_dir(*place->private_dir, platform::effective_uid()); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return std::move(place->path);
}

std::expected<platform::InstancePaths, SysError> instance_paths(std::string_view suffix) {
  // The suffix becomes part of a file name: only the pipe-suffix rule's
  // characters, so no '/', ".." or NUL reaches a path.
  if (!suffix.empty() && !protocol::is_valid_pipe_suffix(suffix)) {
    return std::unexpected(SysError{EINVAL, "instance_paths"});
  }
  const uint32_t uid = platform::effective_uid();
  RuntimeFolder folder = runtime_folder(runtime_dir_of_process(), uid);
  std::string dir = std::move(folder.dir);
  // In the /tmp case the uid folder is made private first, then its "app" subfolder; otherwise
  // "vornafile" under the runtime dir is made private.
  if (folder.is_private_tmp) {
    if (auto ok = platform::ensure_private_dir(dir, uid); !ok) return std::unexpected(ok.error());
    dir.append("/app");
  } else {
    dir.append("/vornafile");
  }
  if (auto ok = platform::ensure_private_dir(dir, uid); !ok) return std::unexpected(ok.error());
  std::string stem = std::move(dir);
  stem.append("/app");
  // An empty suffix gives "app.lock" and "app.sock"; suffix dev_1 gives "app-dev_1.sock".
  if (!suffix.empty()) stem.append("-").append(suffix);
  platform::InstancePaths paths;
  paths.lock.append(stem).append(".lock");
  paths.socket.append(stem).append(".sock");
  // Only the socket is checked, because ".lock" and ".sock" make both paths the same length.
  if (paths.socket.size() > platform::max_socket_path_bytes) {
    return std::unexpected(SysError{ENAMETOOLONG, "instance_paths"});
  }
  return paths;
}

}  // namespace vorna::transport
