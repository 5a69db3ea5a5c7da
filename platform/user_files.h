// platform/user_files.h: the small files the desktop program keeps for its
// user (settings, the autostart entry), and where they live.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace vorna::platform {

// $XDG_CONFIG_HOME when it is absolute, else $HOME/.config; none without
// either. No trailing '/'.
[[nodiscard]] std::optional<std::string> user_config_dir();

// The running program's own path (/proc/self/exe).
[[nodiscard]] std::expected<std::string, SysError> self_exe_path();

// The command by which the user runs `program`: the first <folder>/<name>
// along `search_path` (a PATH value, ':' between folders) that is the same
// file as `program`, links followed. Folders that are not absolute are
// passed over; none when no folder leads to it.
[[nodiscard]] std::optional<std::string> command_on_path(std::string_view name, const std::string& program,
                                                         std::string_view search_path);

// Whether the two paths lead to the same file (device and inode), links
// followed. False when either cannot be looked at.
[[nodiscard]] bool same_file(const std::string& a, const std::string& b);

// Reads a whole file, to its end whatever its size says.
[[nodiscard]] std::expected<std::string, SysError> read_whole_file(const std::string& path);

// Creates `dir` and its missing parents (0700 for the ones created).
[[nodiscard]] std::expected<void, SysError> make_dirs(const std::string& dir);

// Where a durable replace failed: writing the temporary file, or putting it
// in place (rename, or the folder's flush).
enum class ReplaceStage : uint8_t { write, rename };
struct ReplaceError {
  ReplaceStage stage = ReplaceStage::write;
  SysError sys;
};
// Writes `bytes` to `temp_path` (created 0600 or truncated), flushes it to
// disk, renames it over `path` and flushes the folder, so that after a crash
// `path` holds either the old or the new bytes. A failed write leaves the
// temporary file behind and `path` untouched.
[[nodiscard]] std::expected<void, ReplaceError> replace_file_durably(const std::string& path,
                                                                     const std::string& temp_path,
                                                                     std::string_view bytes);

// Removes a file; a missing file is no error.
[[nodiscard]] std::expected<void, SysError> remove_file(const std::string& path);

}  // namespace vorna::platform
