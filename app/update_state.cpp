/*
 * Implements the Updater's entry points over shared state. Check and download delegate to their
 * modules, and download first refuses when a package owns the program. The shell hooks are swapped
 * under shell_mu_, and the check result and staged installer are read and cleared under
 * update_mu_. Worker threads are recorded under install_mu_.
 */
#include "app/update_state.h"

#include "app/update_check.h"
#include "app/update_download.h"
#include "app/update_verify.h"

namespace vorna::app {

Updater::Updater(UpdateConfig config, UpdateHooks hooks) : config_(std::move(config)), hooks_(std::move(hooks)) {}

Updater::~Updater() = default;

std::string_view Updater::public_key() const noexcept {
  return config_.public_key.empty() ? builtin_update_public_key() : std::string_view(config_.public_key);
}

std::expected<nlohmann::json, std::string> Updater::check() { return check_for_update(*this); }

// call_once runs the dpkg question for the first caller while concurrent callers wait. Without a
// package_owns_program, the configured package counts as the owner. A "no" leaves the name empty
// for every later call.
const std::string& Updater::apt_package() const {
  std::call_once(package_asked_, [this] {
    if (!config_.apt_package.empty() && (!config_.package_owns_program || config_.package_owns_program())) {
      apt_package_ = config_.apt_package;
    }
  });
  return apt_package_;
}

std::string apt_upgrade_command(std::string_view package) {
  return "sudo apt update && sudo apt install --only-upgrade " + std::string(package);
}

std::string packaged_update_text(std::string_view package) {
  return "패키지로 설치된 프로그램은 apt로 업데이트합니다: " + apt_upgrade_command(package);
}

std::expected<nlohmann::json, std::string> Updater::download() {
  if (!apt_package().empty()) return std::unexpected(packaged_update_text(apt_package()));
  return download_and_stage_update(*this);
}

void Updater::connect_shell(std::function<void(const std::string&)> set_main_title,
                            std::function<void(int)> end_event_loop) {
  std::lock_guard lock(shell_mu_);
  hooks_.set_main_title = std::move(set_main_title);
  hooks_.end_event_loop = std::move(end_event_loop);
}

// The hook is copied under the lock and called outside it, so a slow or reentrant hook does not
// hold shell_mu_.
void Updater::set_main_title(const std::string& title) const {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(shell_mu_);
    fn = hooks_.set_main_title;
  }
  if (fn) fn(title);
}

void Updater::end_event_loop(int code) const {
  std::function<void(int)> fn;
  {
    std::lock_guard lock(shell_mu_);
    fn = hooks_.end_event_loop;
  }
  if (fn) fn(code);
}

void Updater::start_startup_check() {
  std::lock_guard lock(install_mu_);
  // The lambda takes no stop token, so a stop request at destruction does not cut the check short;
  // the join waits for it to finish.
  threads_.emplace_back([this] {
    auto result = check();
    if (result) hooks_.log("업데이트 확인: " + result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    else hooks_.log("업데이트 확인 실패: " + result.error());
  });
}

UpdateView Updater::view() const {
  std::lock_guard lock(update_mu_);
  return UpdateView{state_.last ? *state_.last : nlohmann::json(nullptr), state_.staged != nullptr};
}

void Updater::reset() {
  // Declared before the lock so the dropped installer is destroyed after update_mu_ is released.
  std::shared_ptr<const StagedInstaller> dropped;
  std::lock_guard lock(update_mu_);
  state_.pending.reset();
  dropped = std::move(state_.staged);
  state_.staged = nullptr;
  state_.last.reset();
  ++state_.address_epoch;
}

}  // namespace vorna::app
