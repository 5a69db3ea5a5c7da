// app/service_launch.h: the development service a desktop program starts for
// itself (--spawn-service or VORNA_SPAWN_SERVICE=1) and ends when it exits.
// Only ever a console server on a suffixed pipe: the product pipe belongs to
// the installed service.
#pragma once
#include <string>

namespace vorna::app {

struct AppState;

// `suffix` is the checked pipe suffix, empty when none or invalid. Logs
// every outcome; start-up goes on whatever happens.
void start_development_service(AppState& app, const std::string& suffix);

// Ends and awaits the service this program started, if any.
void stop_development_service(AppState& app);

// Where the service program is looked for: beside this program, then in the
// build tree's service/ folder beside app/.
[[nodiscard]] std::string service_program_path(const std::string& own_path);

}  // namespace vorna::app
