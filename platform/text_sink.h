// platform/text_sink.h: the two places a desktop log line goes. Both never
// fail: a line that cannot be written is dropped.
#pragma once
#include <string>
#include <string_view>

namespace vorna::platform {

// Writes `line` to standard error in as few writes as it takes (one, unless a
// pipe takes it in parts), so lines of concurrent threads do not mix.
void write_stderr(std::string_view line) noexcept;

// Opens `path` for appending (created 0644 when missing, close-on-exec),
// writes `line` in one write and closes it again.
void append_to_file(const std::string& path, std::string_view line) noexcept;

}  // namespace vorna::platform
