/*
 * Gathers the process's own figures: memory counters parsed from the text of /proc/self/status,
 * processor time from getrusage, and the processor count and pid. status_counter_bytes does all
 * the parsing; parse_process_memory calls it once per counter and fails as a whole if any is
 * missing, while the readers only fetch the file text and hand it on.
 */
#include "platform/process_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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
    // The line must begin with key and then ':' directly, so "VmRSS" never matches a longer name;
    // a line holding only the key is skipped.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':')
      continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t kib = 0;
    size_t digits = 0;
    for (; digits < line.size() && line[digits] >= '0' && line[digits] <= '9'; ++digits) {
      const uint64_t d = static_cast<uint64_t>(line[digits] - '0');
      // Stops before kib could exceed UINT64_MAX / 1024, so the final kib * 1024 cannot overflow.
      if (kib > (UINT64_MAX / 1024 - d) / 10) return std::unexpected(invalid);
      kib = kib * 10 + d;
    }
    // Exactly "<digits> kB" is accepted: "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152 bytes; any
    // trailing text fails.
    if (digits == 0 || line.substr(digits) != " kB") return std::unexpected(invalid);
    return kib * 1024;
  }
  // The first matching line decides; no match at all gives EINVAL.
  return std::unexpected(invalid);
}

std::expected<uint64_t, SysError> private_memory_bytes(const FsRoot& root) {
  auto text = read_file_to_end(root.path("/proc/self/status"));
  if (!text) return std::unexpected(text.error());
  return status_counter_bytes(*text, "RssAnon");
}

std::expected<ProcessMemory, SysError> parse_process_memory(std::string_view status) {
  const auto size = status_counter_bytes(status, "VmSize");
  const auto peak_size = status_counter_bytes(status, "VmPeak");
  const auto rss = status_counter_bytes(status, "VmRSS");
  const auto peak_rss = status_counter_bytes(status, "VmHWM");
  const auto anon = status_counter_bytes(status, "RssAnon");
  if (!size || !peak_size || !rss || !peak_rss || !anon) return std::unexpected(SysError{EINVAL, "parse"});
  return ProcessMemory{*size, *peak_size, *rss, *peak_rss, *anon};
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
    // For example 2 s and 500000 µs give 2000 + 500 = 2500 ms.
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

uint32_t processor_count() noexcept {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the count is unknown.
  return n == 0 ? 1 : n;
}

uint32_t current_process_id() noexcept { return static_cast<uint32_t>(::getpid()); }

}  // namespace vorna::platform
