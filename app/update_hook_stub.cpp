/*
 * Gives every update entry point fixed behavior with nothing behind it. The state is an empty
 * struct, facts are default and clearing does nothing. The check, download and install commands
 * fail at once with constant Korean texts.
 */
#include "app/update_hook.h"

namespace vorna::app {

struct UpdateState {};

void UpdateStateDeleter::operator()(UpdateState* state) const noexcept { delete state; }
UpdateStatePtr make_update_state() { return UpdateStatePtr(new UpdateState); }

UpdateFacts update_facts(UpdateState&) { return {}; }
void clear_update_state(UpdateState&) {}

std::expected<nlohmann::json, std::string> update_check_command(AppState&) {
  return std::unexpected(std::string("업데이트 주소가 없어 비활성입니다"));
}
std::expected<nlohmann::json, std::string> update_download_command(AppState&) {
  return std::unexpected(std::string("업데이트 주소가 없어 비활성입니다"));
}
std::expected<nlohmann::json, std::string> update_install_command(AppState&) {
  return std::unexpected(std::string("검증된 인스톨러가 없습니다"));
}

}  // namespace vorna::app
