// vornafile: the desktop program. Start-up settles everything that must be
// known before the first window: the command line, one instance per user and
// pipe suffix, the engine pipe name, a development service when asked, the
// settings; then the windows and the main loop take over.
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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
#include "base/version.h"
#include "transport/socket_place.h"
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

constexpr const char* usage =
    "사용법: vornafile [--tray] [--spawn-service]\n"
    "\n"
    "보르나파일: 로컬 볼륨의 모든 파일과 폴더를 이름으로 찾고, 용량과 중복 후보를 보여 줍니다.\n"
    "색인 서비스(vorna-service)에 소켓으로 연결합니다.\n"
    "\n"
    "  --tray            창을 띄우지 않고 트레이에서 시작합니다(자동 시작에 씁니다).\n"
    "  --spawn-service   개발용 서비스를 직접 띄우고, 끝나면 다시 띄우며, 종료할 때 끝냅니다.\n"
    "                    VORNA_PIPE_SUFFIX가 있어야 합니다. VORNA_SPAWN_SERVICE=1과 같습니다.\n"
    "  --help            이 도움말을 보이고 끝납니다.\n"
    "  --version         버전을 보이고 끝납니다.\n"
    "\n"
    "환경 변수: VORNA_PIPE_SUFFIX (개발용 소켓 이름의 접미사), VORNA_APP_LOG (로그 파일)\n"
    "다른 인자는 무시합니다. 두 번째 실행은 이미 떠 있는 창을 보이고 끝납니다.\n";

}  // namespace

int main(int argc, char** argv) {
  if (has_arg(argc, argv, "--help")) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (has_arg(argc, argv, "--version")) {
    std::printf("vornafile %s\n", project_version);
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // From here on a stop signal ends the program through the main loop, so
  // that the development service below is always ended with it.
  app::StopSignalSources stop_signals;
  const bool tray = has_arg(argc, argv, "--tray");
  const std::string suffix = env_text(protocol::pipe_suffix_env);
  // The suffix becomes part of file and socket names: it is checked by the
  // pipe-name rule before any path is built from it.
  const bool suffix_ok = suffix.empty() || protocol::is_valid_pipe_suffix(suffix);

  platform::Fd activation;
  // Held to the end of main: then it removes its lock and socket files.
  std::optional<platform::InstanceHold> instance;
  if (!suffix_ok) {
    app::app_log("파이프 접미사가 규칙에 맞지 않아 단일 실행 확인을 하지 않음");
  } else if (auto paths = transport::instance_paths(suffix); !paths) {
    app::app_log("단일 실행 확인을 할 수 없음: " + platform::os_error_text(paths.error().err));
  } else if (auto claim = platform::claim_instance(*paths); !claim) {
    app::app_log("단일 실행 확인을 할 수 없음: " + platform::os_error_text(claim.error().err));
  } else if (claim->role == platform::InstanceRole::second) {
    (void)platform::notify_first_instance(*paths, !tray);
    app::app_log("이미 실행 중: 그 창을 띄우라고 알리고 끝냄");
    return 0;
  } else {
    activation = std::move(claim->hold->listener);
    instance.emplace(std::move(*claim->hold));
  }

  auto pipe = protocol::pipe_name_from_env();
  const std::string pipe_name = pipe ? *pipe : std::string();
  app::app_log("앱 시작: pid " + std::to_string(::getpid()) + " · 파이프 " + transport::shown_socket_path(pipe_name) +
               " · 트레이 시작 " +
               (tray ? "true" : "false"));

  app::SettingsPlaces places = app::settings_places_from_env();
  places.icon = std::string(app::compiled_assets().identifier);  // the icon's name in the theme
  app::Settings loaded = app::load_settings(places.settings_file);
  // Lives until the process ends: threads of the pool may still hold it.
  auto* state = new app::AppState(pipe_name, std::move(places), std::move(loaded));

  if (has_arg(argc, argv, "--spawn-service") || env_text("VORNA_SPAWN_SERVICE") == "1") {
    app::start_development_service(*state, suffix_ok ? suffix : std::string());
  }

  // Before the display opens: the windows' WM_CLASS instance is then the
  // identifier, which the desktop entry's StartupWMClass names (GTK makes
  // the class part from it with a capital first letter). It also names the
  // icon and the desktop entry's file.
  g_set_prgname(std::string(app::compiled_assets().identifier).c_str());
  g_set_application_name("보르나파일");
  if (!gtk_init_check(&argc, &argv)) {
    app::app_log("화면을 열 수 없음: DISPLAY를 확인하세요");
    app::stop_development_service(*state);
    return 1;
  }

  const int code =
      app::run_desktop_shell(*state, app::compiled_assets(), {tray, std::move(activation), &stop_signals});
  app::stop_development_service(*state);
  app::app_log("앱 종료");
  return code;
}
