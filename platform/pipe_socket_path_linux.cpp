/*
 * Maps a pipe name to the path of its Unix stream socket and, for the fallback under /tmp,
 * prepares the per-user directory. map_pipe_name is the pure step, taking the runtime directory
 * and uid as arguments, and this_process_place feeds it the environment and effective uid.
 * pipe_socket_path adds ensure_private_dir only when the mapping names a private directory;
 * shown_socket_path stops after the mapping.
 */
#include "platform/pipe_socket_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "protocol/pipe_name.h"

namespace vorna::platform {

// Ties the path limit to the platform's sun_path size, so a mismatch fails the build instead of
// letting bind cut a path short.
static_assert(max_socket_path_bytes + 1 == sizeof(sockaddr_un{}.sun_path));

std::expected<SocketPlace, SysError> map_pipe_name(std::string_view pipe_name,
                                                   std::optional<std::string_view> runtime_dir, uint32_t uid) {
  using protocol::pipe_base_name;
  if (pipe_name == pipe_base_name) return SocketPlace{std::string(product_socket_path), std::nullopt};
  // Anything other than the bare base name must be the base name, a '-', and at least one more
  // character; a name with no dash after the base is EINVAL.
  if (!pipe_name.starts_with(pipe_base_name) || pipe_name.size() <= pipe_base_name.size() ||
      pipe_name[pipe_base_name.size()] != '-') {
    return std::unexpected(SysError{EINVAL, "pipe_socket_path"});
  }
  // The suffix becomes a file name: its rule keeps '/' and ".." out.
  const std::string_view suffix = pipe_name.substr(pipe_base_name.size() + 1);
  if (!protocol::is_valid_pipe_suffix(suffix)) return std::unexpected(SysError{EINVAL, "pipe_socket_path"});
  const std::string file = "vornafile-engine-" + std::string(suffix) + ".sock";

  SocketPlace place;
  // A relative XDG_RUNTIME_DIR counts as unset, so the socket falls back to the uid's directory
  // under /tmp.
  if (runtime_dir && runtime_dir->starts_with('/')) {
    std::string dir(*runtime_dir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Trailing slashes collapse to one: "/run/user/1000//" gives "/run/user/1000/", and "/" stays
    // "/" so no "//" is formed.
    if (dir != "/") dir.push_back('/');
    place.path = dir + file;
  } else {
    std::string dir = "/tmp/vornafile-" + std::to_string(uid);
    place.path = dir + "/" + file;
    place.private_dir = std::move(dir);
  }
  if (place.path.size() > max_socket_path_bytes) return std::unexpected(SysError{ENAMETOOLONG, "pipe_socket_path"});
  return place;
}

std::expected<void, SysError> ensure_private_dir(const std::string& dir, uint32_t uid) {
  // EEXIST is no error: an existing directory goes on to the checks below, which decide whether it
  // is used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(SysError{errno, "mkdir"});
  // O_NOFOLLOW with O_DIRECTORY: a link planted in its place is refused.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError{errno, "open"});
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError{errno, "fstat"});
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SysError{ENOTDIR, "fstat"});
  if (st.st_uid != uid) return std::unexpected(SysError{EPERM, "fstat"});
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(SysError{errno, "fchmod"});
  return {};
}

namespace {

std::expected<SocketPlace, SysError> this_process_place(std::string_view pipe_name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return map_pipe_name(pipe_name, runtime ? std::optional<std::string_view>(runtime) : std::nullopt, ::geteuid());
}

}  // namespace

std::string shown_socket_path(std::string_view pipe_name) {
  auto place = this_process_place(pipe_name);
  return place ? std::move(place->path) : std::string();
}

std::expected<std::string, SysError> pipe_socket_path(std::string_view pipe_name) {
  const uint32_t uid = ::geteuid();
  auto place = this_process_place(pipe_name);
  if (!place) return std::unexpected(place.error());
  // Only the /tmp fallback is created and checked; its errors, such as EPERM for another uid's
  // directory, reach the caller unchanged.
  if (place->private_dir) {
    if (auto ok = ensure_private_dir(*place->private_dir, uid); !ok) return std::unexpected(ok.error());
  }
  return std::move(place->path);
}

}  // namespace vorna::platform
