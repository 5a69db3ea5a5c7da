// platform/fs_root.h: the directory under which /proc, /sys and /dev are
// read, so that tests can point the readers at a fixture tree.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace vorna::platform {

struct FsRoot {
  std::string dir;  // prefix of every absolute path read; empty for the real root

  // `abs` (which begins with '/') as seen under this root.
  [[nodiscard]] std::string path(std::string_view abs) const {
    std::string out = dir;
    out += abs;
    return out;
  }
};

// Reads the whole file at `path` until end of file. The size that stat
// reports is ignored: files under /proc and /sys report 0 or 4096.
[[nodiscard]] std::expected<std::string, SysError> read_file_to_end(const std::string& path);

// Reads a one-line file and drops trailing white space ("1\n" -> "1").
[[nodiscard]] std::expected<std::string, SysError> read_trimmed(const std::string& path);

}  // namespace vorna::platform
