#include "app/service_launch.h"

#include <unistd.h>

#include "app/app_log.h"
#include "app/app_state.h"
#include "app/engine_client.h"
#include "platform/socket_client.h"
#include "platform/user_files.h"

namespace vorna::app {

std::string service_program_path(const std::string& own_path) {
  const std::string dir = own_path.substr(0, own_path.rfind('/') + 1);
  const std::string beside = dir + "vorna-service";
  if (::access(beside.c_str(), X_OK) == 0) return beside;
  const std::string in_build_tree = dir + "../service/vorna-service";
  if (::access(in_build_tree.c_str(), X_OK) == 0) return in_build_tree;
  return beside;
}

void start_development_service(AppState& app, const std::string& suffix) {
  if (!app.pipe_name.empty()) {
    if (auto probe = open_pipe_with_retry(app.pipe_name, std::chrono::milliseconds(100)); probe) {
      app_log("서비스가 이미 실행 중이라 띄우지 않음");
      return;
    }
  }
  if (suffix.empty()) {
    app_log("개발 서비스를 띄우지 않음: VORNA_PIPE_SUFFIX가 없음(제품 이름은 설치된 서비스 전용)");
    return;
  }
  auto own = platform::self_exe_path();
  if (!own) return;
  const std::string program = service_program_path(*own);
  auto child = platform::spawn_process(program, {"--console", "--pipe-suffix", suffix});
  if (!child) {
    app_log("서비스를 띄우지 못함: " + platform::os_error_text(child.error().err));
    return;
  }
  const int pid = child->pid();
  std::lock_guard lock(app.service_child_mu);
  app.service_child = std::move(*child);
  app.spawned_service_pid = uint32_t(pid);
  app_log("서비스를 띄움: pid " + std::to_string(pid) + " · " + program);
}

void stop_development_service(AppState& app) {
  std::lock_guard lock(app.service_child_mu);
  if (!app.service_child.running()) return;
  app_log("띄웠던 서비스 정리: pid " + std::to_string(app.service_child.pid()));
  (void)app.service_child.end_and_wait();
}

}  // namespace vorna::app
