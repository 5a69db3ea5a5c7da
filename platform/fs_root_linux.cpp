/*
 * Opens a path read-only, reads it whole through read_to_end, and for one-line files strips
 * trailing white space.
 */
#include "platform/fs_root.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace vorna::platform {

std::expected<std::string, SysError> read_file_to_end(const std::string& path) {
  // O_NOCTTY keeps a terminal device under /dev from becoming the controlling terminal when
  // opened.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(SysError{errno, "open"});
  return read_to_end(fd);
}

std::expected<std::string, SysError> read_trimmed(const std::string& path) {
  auto text = read_file_to_end(path);
  if (!text) return text;
  // Only newline, space, tab and carriage return are stripped, and only at the end; an all-blank
  // file yields an empty string, not an error.
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ' || text->back() == '\t' ||
                            text->back() == '\r')) {
    text->pop_back();
  }
  return text;
}

}  // namespace vorna::platform
