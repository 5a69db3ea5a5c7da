// app/update_hook.h: where the command dispatcher meets the update modules.
// app/update_hook_stub.cpp answers every update command with the refusal of
// a program whose updates are off, until the update check and install
// modules provide these functions.
#pragma once
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/settings.h"

namespace vorna::app {

struct AppState;

// The update modules' state; defined by them. Lives in AppState.
struct UpdateState;
struct UpdateStateDeleter {
  void operator()(UpdateState* state) const noexcept;
};
using UpdateStatePtr = std::unique_ptr<UpdateState, UpdateStateDeleter>;
[[nodiscard]] UpdateStatePtr make_update_state();

// What the settings view shows, and the reset after a changed update_url.
[[nodiscard]] UpdateFacts update_facts(UpdateState& state);
void clear_update_state(UpdateState& state);

// `update_check` and `update_download` run on the blocking pool;
// `update_install` runs inline on the main thread.
[[nodiscard]] std::expected<nlohmann::json, std::string> update_check_command(AppState& app);
[[nodiscard]] std::expected<nlohmann::json, std::string> update_download_command(AppState& app);
[[nodiscard]] std::expected<nlohmann::json, std::string> update_install_command(AppState& app);

}  // namespace vorna::app
