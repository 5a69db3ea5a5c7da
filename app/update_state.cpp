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

std::expected<nlohmann::json, std::string> Updater::download() { return download_and_stage_update(*this); }

UpdateView Updater::view() const {
  std::lock_guard lock(update_mu_);
  return UpdateView{state_.last ? *state_.last : nlohmann::json(nullptr), state_.staged != nullptr};
}

void Updater::reset() {
  std::shared_ptr<const StagedInstaller> dropped;
  std::lock_guard lock(update_mu_);
  state_.pending.reset();
  dropped = std::move(state_.staged);
  state_.staged = nullptr;
  state_.last.reset();
  ++state_.address_epoch;
}

}  // namespace vorna::app
