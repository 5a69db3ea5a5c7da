// app/app_log.h: the desktop program's one log. Every line goes to standard
// error as "[vornafile] <text>" and, when VORNA_APP_LOG names a file, is
// appended there as "<unix ms> <text>". The variable is read once per
// process, at the first line.
#pragma once
#include <string_view>

namespace vorna::app {

void app_log(std::string_view text) noexcept;

// Whether VORNA_APP_LOG configures a log file (the engine command writes its
// summary lines only then).
[[nodiscard]] bool app_log_file_configured() noexcept;

}  // namespace vorna::app
