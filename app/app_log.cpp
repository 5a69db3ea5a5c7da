#include "app/app_log.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/text_sink.h"

namespace vorna::app {
namespace {

// A function-local static: initialised once, safely against concurrent
// first calls; never changes afterwards.
const std::optional<std::string>& log_path() {
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    const char* value = std::getenv("VORNA_APP_LOG");
    if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  }();
  return path;
}

}  // namespace

void app_log(std::string_view text) noexcept {
  try {
    std::string line = "[vornafile] ";
    line += text;
    line += '\n';
    platform::write_stderr(line);
    const auto& path = log_path();
    if (!path) return;
    std::string file_line = std::to_string(platform::unix_now_ms());
    file_line += ' ';
    file_line += text;
    file_line += '\n';
    platform::append_to_file(*path, file_line);
  } catch (...) {
    // Out of memory: the line is dropped, as every other failure is.
  }
}

bool app_log_file_configured() noexcept {
  try {
    return log_path().has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace vorna::app
