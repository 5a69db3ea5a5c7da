/*
 * Finds and keeps the user's small files. It takes the config folder from the environment, finds
 * the program's own path through /proc and along PATH, reads whole files and creates folder
 * chains. It replaces a file by writing a synced temporary, renaming it over the file and syncing
 * the parent folder that parent_of names.
 */
#include "platform/user_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vorna::platform {
namespace {

// "a/b/c" gives "a/b", "/x" gives "/", and a bare "name" gives ".", the current folder.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::optional<std::string> user_config_dir() {
  // getenv: read on the main thread before threads that change the
  // environment could run (none do).
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string dir;
  // Only an absolute XDG_CONFIG_HOME counts; an empty or relative one falls back to HOME, which
  // must be absolute too.
  if (xdg != nullptr && xdg[0] == '/') {
    dir = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::nullopt;
    dir = std::string(home) + "/.config";
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::expected<std::string, SysError> self_exe_path() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(SysError{errno, "readlink"});
  // readlink adds no NUL and cuts a long target short, so a result that fills all 4096 bytes may
  // be cut and is reported as too long.
  if (size_t(n) >= buf.size()) return std::unexpected(SysError{ENAMETOOLONG, "readlink"});
  buf.resize(size_t(n));
  return buf;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

std::optional<std::string> command_on_path(std::string_view name, const std::string& program,
                                          std::string_view search_path) {
  struct stat target {};
  // A name with a slash is never looked up along PATH, and a program that cannot be stat-ed
  // matches nothing.
  if (name.empty() || name.find('/') != std::string_view::npos || ::stat(program.c_str(), &target) != 0) {
    return std::nullopt;
  }
  for (;;) {
    const size_t colon = search_path.find(':');
    const std::string_view folder = search_path.substr(0, colon);
    if (folder.starts_with('/')) {
      std::string candidate(folder);
      while (candidate.size() > 1 && candidate.back() == '/') candidate.pop_back();
      // Once trimmed, only "/" still ends in a slash: "/usr/bin//" becomes "/usr/bin/" and "/"
      // stays "/" before the name is added.
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      if (same_file(candidate, program)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

std::expected<std::string, SysError> read_whole_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError{errno, "open"});
  return read_to_end(fd);
}

std::expected<void, SysError> make_dirs(const std::string& dir) {
  // Makes each prefix that ends just before a slash, and then the whole path: "/a/b" makes "/a",
  // then "/a/b". Ones that exist already give EEXIST and are passed over.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string prefix = dir.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(SysError{errno, "mkdir"});
  }
  struct stat st{};
  // EEXIST also comes for a file that is not a folder, so the final stat checks that the path is a
  // directory.
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(SysError{errno, "stat"});
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SysError{ENOTDIR, "mkdir"});
  return {};
}

std::expected<void, ReplaceError> replace_file_durably(const std::string& path, const std::string& temp_path,
                                                       std::string_view bytes) {
  {
    // O_NOFOLLOW refuses a temporary path that is a symbolic link; the data is synced before the
    // rename so that a crash after it finds the new bytes on disk.
    Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(ReplaceError{ReplaceStage::write, {errno, "open"}});
    if (auto ok = write_all(fd.get(), bytes); !ok) return std::unexpected(ReplaceError{ReplaceStage::write, ok.error()});
    if (::fsync(fd.get()) != 0) return std::unexpected(ReplaceError{ReplaceStage::write, {errno, "fsync"}});
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    return std::unexpected(ReplaceError{ReplaceStage::rename, {errno, "rename"}});
  }
  // Syncing the parent folder makes the rename itself durable; a failure here counts as the rename
  // stage, though path already names the new file.
  Fd dir(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(ReplaceError{ReplaceStage::rename, {errno, "open"}});
  if (::fsync(dir.get()) != 0) return std::unexpected(ReplaceError{ReplaceStage::rename, {errno, "fsync"}});
  return {};
}

std::expected<void, SysError> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(SysError{errno, "unlink"});
  return {};
}

}  // namespace vorna::platform
