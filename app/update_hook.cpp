#include "app/update_hook.h"

#include "app/app_log.h"
#include "app/app_state.h"
#include "app/update_state.h"
#include "platform/package_owner.h"
#include "platform/user_files.h"

namespace vorna::app {

void UpdateStateDeleter::operator()(Updater* state) const noexcept { delete state; }

UpdateStatePtr make_update_state(AppState& app) {
  UpdateHooks hooks;
  hooks.update_url = [&app] { return app.settings.copy().update_url; };
  hooks.log = [](const std::string& line) { app_log(line); };
  // Until the shell connects: no window to title, no loop to end.
  hooks.set_main_title = [](const std::string&) {};
  hooks.end_event_loop = [](int) {};
  UpdateConfig config{app_version};
  // Run from the desktop package (the top CMakeLists.txt names it), the
  // program leaves its files to apt. A build run from elsewhere asks no one;
  // dpkg is asked when an update is first looked at, off the start.
  constexpr std::string_view package = "vornafile";
  if (const auto exe = platform::self_exe_path(); exe && exe->starts_with("/usr/")) {
    config.apt_package = package;
    config.package_owns_program = [exe = *exe] { return platform::dpkg_owns(package, exe); };
  }
  return UpdateStatePtr(new Updater(std::move(config), std::move(hooks)));
}

UpdateFacts update_facts(Updater& state) {
  UpdateView view = state.view();
  return UpdateFacts{std::move(view.last), view.ready};
}

void clear_update_state(Updater& state) { state.reset(); }

void connect_update_shell(AppState& app, std::function<void(const std::string&)> set_main_title,
                          std::function<void(int)> end_event_loop) {
  app.update->connect_shell(std::move(set_main_title), std::move(end_event_loop));
}

void start_startup_update_check(AppState& app) { app.update->start_startup_check(); }

std::expected<nlohmann::json, std::string> update_check_command(AppState& app) { return app.update->check(); }

std::expected<nlohmann::json, std::string> update_download_command(AppState& app) { return app.update->download(); }

void update_install_command(AppState& app, std::function<void(std::expected<nlohmann::json, std::string>)> done) {
  app.update->install([done = std::move(done)](std::optional<std::string> failure) {
    if (failure) done(std::unexpected(std::move(*failure)));
    else done(nullptr);
  });
}

}  // namespace vorna::app
