// app/update_hook.h: where the command dispatcher, the settings and the
// shell meet the update modules (app/update_state.h and beside it).
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/settings.h"

namespace vorna::app {

struct AppState;

// The update modules' state (the pending manifest, the staged installer,
// the last check result, behind their own lock). Lives in AppState.
class Updater;
struct UpdateStateDeleter {
  void operator()(Updater* state) const noexcept;
};
using UpdateStatePtr = std::unique_ptr<Updater, UpdateStateDeleter>;
// Reads `update_url` from app.settings when a check runs.
[[nodiscard]] UpdateStatePtr make_update_state(AppState& app);

// What the settings view shows, and the reset after a changed update_url.
[[nodiscard]] UpdateFacts update_facts(Updater& state);
void clear_update_state(Updater& state);

// The shell's part, given once before the event loop runs: setting the main
// window's title and ending the event loop. Both are called from worker
// threads, so they must move their work to the main thread.
void connect_update_shell(AppState& app, std::function<void(const std::string&)> set_main_title,
                          std::function<void(int)> end_event_loop);
// The one check after start-up, on a thread of its own (joined when the
// update state ends).
void start_startup_update_check(AppState& app);

// `update_check` and `update_download` run on the blocking pool.
[[nodiscard]] std::expected<nlohmann::json, std::string> update_check_command(AppState& app);
[[nodiscard]] std::expected<nlohmann::json, std::string> update_download_command(AppState& app);
// `update_install` is called on the main thread and returns at once; the
// re-verification runs on a worker, which calls `done` (null, or the
// rejection text) and, after a start, ends the event loop 300 ms later.
void update_install_command(AppState& app, std::function<void(std::expected<nlohmann::json, std::string>)> done);

}  // namespace vorna::app
