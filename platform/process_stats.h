// platform/process_stats.h: what the status reply tells of the process
// itself: its memory, its processor time, its id and the processor count.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/fd.h"
#include "platform/fs_root.h"

namespace vorna::platform {

// The memory counters of /proc/<self>/status, in bytes.
struct ProcessMemory {
  uint64_t size_bytes = 0;       // VmSize: what the process has mapped now
  uint64_t peak_size_bytes = 0;  // VmPeak: the largest VmSize so far
  uint64_t rss_bytes = 0;        // VmRSS: resident now
  uint64_t peak_rss_bytes = 0;   // VmHWM: the largest VmRSS so far
  uint64_t private_bytes = 0;    // RssAnon: see private_memory_bytes
};

// Reads /proc/self/status under `root`. Fails with the read's error, or
// with EINVAL when a counter is missing or not "<digits> kB".
[[nodiscard]] std::expected<ProcessMemory, SysError> read_process_memory(const FsRoot& root = {});

// The counters from the text of a status file; EINVAL as above.
[[nodiscard]] std::expected<ProcessMemory, SysError> parse_process_memory(std::string_view status);

// The process's private memory in bytes: RssAnon of /proc/self/status under
// `root` (resident anonymous pages: heaps, stacks, anonymous mappings; not
// the mapped program or files), the counterpart on Linux of a process's
// private usage. Fails with the read's error, or EINVAL as above.
[[nodiscard]] std::expected<uint64_t, SysError> private_memory_bytes(const FsRoot& root = {});

// The counter `key` (e.g. "RssAnon") of a status file's text, in bytes;
// EINVAL when it is missing or not "<digits> kB".
[[nodiscard]] std::expected<uint64_t, SysError> status_counter_bytes(std::string_view status,
                                                                     std::string_view key);

// Processor time the process has used, user plus system, in milliseconds.
[[nodiscard]] std::expected<double, SysError> process_cpu_ms() noexcept;

// Processors the system reports; 1 when it reports none.
[[nodiscard]] uint32_t processor_count() noexcept;

[[nodiscard]] uint32_t current_process_id() noexcept;

}  // namespace vorna::platform
