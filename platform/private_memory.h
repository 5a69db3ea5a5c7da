// platform/private_memory.h: how much memory the process holds privately,
// as the compaction report shows it.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/fd.h"
#include "platform/fs_root.h"

namespace vorna::platform {

// The process's private memory in bytes: RssAnon of /proc/self/status under
// `root` (resident anonymous pages: heaps, stacks, anonymous mappings; not
// the mapped program or files), the counterpart on Linux of a process's
// private usage. Fails with the read's error, or EINVAL when the counter is
// missing or not "<digits> kB".
[[nodiscard]] std::expected<uint64_t, SysError> private_memory_bytes(const FsRoot& root = {});

// The counter `key` (e.g. "RssAnon") of a status file's text, in bytes;
// EINVAL as above.
[[nodiscard]] std::expected<uint64_t, SysError> status_counter_bytes(std::string_view status,
                                                                     std::string_view key);

}  // namespace vorna::platform
