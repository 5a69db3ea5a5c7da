// app/update_check.h: fetching over HTTPS with curl, and the update check.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/update_state.h"
#include "platform/captured_run.h"

namespace vorna::app {

inline constexpr uint64_t manifest_cap_bytes = 1'000'000;
inline constexpr uint64_t installer_cap_bytes = 500'000'000;

// Runs curl (no shell) with "-fsSL --proto =https --proto-redir =https" and
// `args`: HTTPS only, also after redirects; HTTP errors fail. Standard
// output goes to `out` (memory or a file) and is capped at `cap_bytes`
// while it is read, because curl enforces --max-filesize only when the
// server announces a length. Failure texts:
//   "curl을 실행할 수 없습니다: {}"  (cannot start or await it)
//   "내려받기 실패: {}"             (curl's error text; the cap as curl states it)
//   the system's error text         (writing to the output file)
[[nodiscard]] std::expected<void, std::string> run_curl(const std::string& curl_path,
                                                        const std::vector<std::string>& args,
                                                        platform::OutputTarget out, uint64_t cap_bytes);

// The update check: fetches the manifest at `update_url`, validates it,
// compares versions, records the outcome in the update state and sets the
// main window's title. The UpdateCheckResult or the failure text.
[[nodiscard]] std::expected<nlohmann::json, std::string> check_for_update(Updater& updater);

// Wall-clock milliseconds since 1970 as the check results record them.
[[nodiscard]] uint64_t checked_ms_now();

}  // namespace vorna::app
