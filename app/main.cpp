// vornafile: the desktop program. Start-up settles everything that must be
// known before the first window: the command line, one instance per user and
// pipe suffix, the engine pipe name, a development service when asked, the
// settings; then the windows and the main loop take over.
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/app_log.h"
#include "app/app_state.h"
#include "app/asset_table.h"
#include "app/desktop_shell.h"
#include "app/engine_client.h"
#include "app/service_launch.h"
#include "app/settings.h"
#include "base/utf8.h"
#include "platform/pipe_socket_path.h"
#include "platform/single_instance.h"
#include "platform/socket_client.h"
#include "protocol/pipe_name.h"

namespace {

using namespace vorna;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return {};
  return v;
}

bool has_arg(int argc, char** argv, std::string_view option) {
  for (int i = 1; i < argc; ++i) {
    if (option == argv[i]) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const bool tray = has_arg(argc, argv, "--tray");
  const std::string suffix = env_text(protocol::pipe_suffix_env);
  // The suffix becomes part of file and socket names: it is checked by the
  // pipe-name rule before any path is built from it.
  const bool suffix_ok = suffix.empty() || protocol::is_valid_pipe_suffix(suffix);

  platform::Fd activation;
  if (!suffix_ok) {
    app::app_log("파이프 접미사가 규칙에 맞지 않아 단일 실행 확인을 하지 않음");
  } else if (auto paths = platform::instance_paths(suffix); !paths) {
    app::app_log("단일 실행 확인을 할 수 없음: " + platform::os_error_text(paths.error().err));
  } else if (auto claim = platform::claim_instance(*paths); !claim) {
    app::app_log("단일 실행 확인을 할 수 없음: " + platform::os_error_text(claim.error().err));
  } else if (claim->role == platform::InstanceRole::second) {
    (void)platform::notify_first_instance(*paths, !tray);
    app::app_log("이미 실행 중: 그 창을 띄우라고 알리고 끝냄");
    return 0;
  } else {
    activation = std::move(claim->hold->listener);
    // The lock is held for the life of the process: its fd is never closed.
    (void)claim->hold->lock.release();
  }

  auto pipe = protocol::pipe_name_from_env();
  const std::string pipe_name = pipe ? *pipe : std::string();
  app::app_log("앱 시작: pid " + std::to_string(::getpid()) + " · 파이프 " + platform::shown_socket_path(pipe_name) +
               " · 트레이 시작 " +
               (tray ? "true" : "false"));

  app::SettingsPlaces places = app::settings_places_from_env();
  app::Settings loaded = app::load_settings(places.settings_file);
  // Lives until the process ends: threads of the pool may still hold it.
  auto* state = new app::AppState(pipe_name, std::move(places), std::move(loaded));

  if (has_arg(argc, argv, "--spawn-service") || env_text("VORNA_SPAWN_SERVICE") == "1") {
    app::start_development_service(*state, suffix_ok ? suffix : std::string());
  }

  if (!gtk_init_check(&argc, &argv)) {
    app::app_log("화면을 열 수 없음: DISPLAY를 확인하세요");
    app::stop_development_service(*state);
    return 1;
  }
  g_set_prgname(std::string(app::compiled_assets().identifier).c_str());
  g_set_application_name("보르나파일");

  const int code = app::run_desktop_shell(*state, app::compiled_assets(), {tray, std::move(activation)});
  app::stop_development_service(*state);
  app::app_log("앱 종료");
  return code;
}
