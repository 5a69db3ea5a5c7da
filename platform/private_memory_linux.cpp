/*
 * Reads the status file under the given root and turns one counter into bytes;
 * status_counter_bytes is the pure parser, scanning line by line for "key:" and accepting only
 * digits followed by " kB".
 */
#include "platform/private_memory.h"

#include <cerrno>

namespace vorna::platform {

std::expected<uint64_t, SysError> status_counter_bytes(std::string_view status,
                                                       std::string_view key) {
  const SysError invalid{EINVAL, "parse /proc/self/status"};
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':')
      continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t kib = 0;
    size_t digits = 0;
    for (; digits < line.size() && line[digits] >= '0' && line[digits] <= '9'; ++digits) {
      const uint64_t d = static_cast<uint64_t>(line[digits] - '0');
      // Bounds kib so that both kib * 10 + d and the final * 1024 stay within 64 bits; a count
      // that would overflow is EINVAL.
      if (kib > (UINT64_MAX / 1024 - d) / 10) return std::unexpected(invalid);
      kib = kib * 10 + d;
    }
    // For "RssAnon:\t 2048 kB" the blanks are skipped, 2048 is read and 2097152 bytes returned; a
    // missing unit or extra text after it is EINVAL.
    if (digits == 0 || line.substr(digits) != " kB") return std::unexpected(invalid);
    return kib * 1024;
  }
  return std::unexpected(invalid);
}

std::expected<uint64_t, SysError> private_memory_bytes(const FsRoot& root) {
  auto text = read_file_to_end(root.path("/proc/self/status"));
  if (!text) return std::unexpected(text.error());
  return status_counter_bytes(*text, "RssAnon");
}

}  // namespace vorna::platform
