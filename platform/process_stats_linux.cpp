#include "platform/process_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <thread>

namespace vorna::platform {

namespace {

// The value of one "Key:\t  1234 kB" line, in bytes; none when the key is
// missing or its value is not whole kilobytes.
std::optional<uint64_t> kilobyte_field(std::string_view status, std::string_view key) {
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
      continue;
    }
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t kb = 0;
    const char* const end_of_line = line.data() + line.size();
    const auto [rest, ec] = std::from_chars(line.data(), end_of_line, kb);
    if (ec != std::errc() || std::string_view(rest, end_of_line - rest) != " kB") return std::nullopt;
    if (kb > UINT64_MAX / 1024) return std::nullopt;
    return kb * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::expected<ProcessMemory, SysError> parse_process_memory(std::string_view status) {
  const auto size = kilobyte_field(status, "VmSize");
  const auto peak_size = kilobyte_field(status, "VmPeak");
  const auto rss = kilobyte_field(status, "VmRSS");
  const auto peak_rss = kilobyte_field(status, "VmHWM");
  if (!size || !peak_size || !rss || !peak_rss) return std::unexpected(SysError{EINVAL, "parse"});
  return ProcessMemory{*size, *peak_size, *rss, *peak_rss};
}

std::expected<ProcessMemory, SysError> read_process_memory(const FsRoot& root) {
  auto text = read_file_to_end(root.path("/proc/self/status"));
  if (!text) return std::unexpected(text.error());
  return parse_process_memory(*text);
}

std::expected<double, SysError> process_cpu_ms() noexcept {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::unexpected(SysError{errno, "getrusage"});
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

uint32_t processor_count() noexcept {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

uint32_t current_process_id() noexcept { return static_cast<uint32_t>(::getpid()); }

}  // namespace vorna::platform
