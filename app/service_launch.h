// app/service_launch.h: the development service a desktop program starts for
// itself (--spawn-service or VORNA_SPAWN_SERVICE=1), keeps running and ends
// when it exits. Only ever a console server on a suffixed pipe: the product
// pipe belongs to the installed service.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace vorna::app {

struct AppState;

// `suffix` is the checked pipe suffix, empty when none or invalid. Logs
// every outcome; start-up goes on whatever happens. The service is started
// from a launcher thread of its own, which lives as long as any service it
// started (the service's parent-death signal fires when the thread that
// started it ends) and watches it: when it ends without being asked
// (killed, crashed), it is reaped at once and started again after
// restart_delay, so that the pages' reconnection finds a service again. It
// is not started again when it refused its command line (code 2: it would
// refuse again), when it failed to start while this program runs as root
// (it never runs as root; development_service_refusal then says so), or when
// another server answers on the pipe by then. Returns once the first start
// has been tried.
void start_development_service(AppState& app, const std::string& suffix);

// What the window says in place of an unreachable socket's error once the
// development service has refused for good; none before.
[[nodiscard]] std::optional<std::string> development_service_refusal(AppState& app);

// The refusal of a development service started as root: what the user
// runs instead.
inline constexpr std::string_view root_refusal_text =
    "개발 서비스는 root로 실행되지 않습니다. 보르나파일을 일반 사용자로 시작하거나"
    "(scripts/run_desktop.sh), 서버만 쓰려면 그 사용자가 sudo scripts/run.sh를 실행하세요"
    "(부른 사용자로 서버를 띄웁니다).";

// Ends and awaits the service this program started, if any, and its
// watcher. Called once, at exit.
void stop_development_service(AppState& app);

// The wait before the restart that follows `restarts_in_a_row` earlier
// ones: 1 s, 2 s, 4 s, ... up to 30 s. A service that ran for
// steady_service_run before it ended starts the count anew.
[[nodiscard]] std::chrono::milliseconds restart_delay(unsigned restarts_in_a_row) noexcept;
inline constexpr std::chrono::seconds steady_service_run{60};

// "종료 코드 N" or "신호 N(SIGKILL)": how the service ended, for the log.
[[nodiscard]] std::string service_end_text(const platform::ProcessEnd& end);

// Where the service program is looked for: beside this program, then in the
// build tree's service/ folder beside app/.
[[nodiscard]] std::string service_program_path(const std::string& own_path);

}  // namespace vorna::app
