// The program's entry and the console start-up: the parts of vorna-service
// that touch the system (environment, socket, threads).
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/utf8.h"
#include "platform/current_folder.h"
#include "platform/heap.h"
#include "platform/process_setup.h"
#include "platform/local_socket.h"
#include "platform/log.h"
#include "platform/stop_signals.h"
#include "platform/user_sid.h"
#include "protocol/pipe_name.h"
#include "service/host/command_line.h"
#include "service/host/host_main.h"
#include "service/host/host_modes.h"
#include "service/host/pipe_server.h"
#include "service/volumes/startup_volumes.h"
#include "service/worker/worker.h"
#include "transport/socket_place.h"

namespace vorna::service {

namespace {

HostExit usage(std::string message) { return HostExit{2, std::move(message)}; }

std::optional<std::string> suffix_from_env() {
  // getenv: read on the main thread before any other thread starts.
  const char* value = std::getenv(protocol::pipe_suffix_env);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int print_exit(const HostExit& e) {
  FILE* out = e.code == 0 ? stdout : stderr;
  std::fputs((e.message + "\n").c_str(), out);
  std::fflush(out);
  return e.code;
}

int run_console(const ServiceOptions& options) {
  // Before any thread starts, so that every thread inherits the mask: a
  // stop signal then ends the server only through the loop below, which
  // removes the socket and its lock file first.
  const auto stops = platform::StopSignals::take();
  const auto suffix = suffix_from_env();
  if (!suffix || suffix->empty() || !is_valid_utf8(*suffix)) {
    return print_exit(usage("--console 실행에는 --pipe-suffix <이름>이 필요합니다(제품 파이프 이름은 systemd 서비스 전용)."));
  }
  const auto sid = platform::current_user_sid();
  if (!sid) return print_exit({1, "사용자 SID를 얻지 못했습니다: " + platform::os_error_text(sid.error().err)});
  if (*sid == "0") return print_exit({1, "SYSTEM console collection is forbidden"});
  const auto name = protocol::pipe_name_from_env();
  if (!name) return print_exit(usage("파이프 이름을 만들 수 없습니다: " + name.error().message));
  // The socket's place (its private folder included) stands for the pipe's
  // access list: a place that cannot be made ours is that failure.
  // Either failure names the socket's path before the system's error: a
  // folder that is not ours or a full file system is found there.
  // (A path too long for a socket address has none to show.)
  const auto path = transport::pipe_socket_path(*name);
  if (!path) {
    const std::string shown = transport::shown_socket_path(*name);
    return print_exit({1, "파이프 보안 설명자를 만들지 못했습니다: " + (shown.empty() ? "" : printable(shown) + ": ") +
                              platform::os_error_text(path.error().err)});
  }
  auto listener = platform::LocalListener::listen(*path);
  if (!listener) {
    return print_exit({3, "파이프를 만들 수 없습니다(이미 다른 서비스가 실행 중일 수 있음): " + printable(*path) + ": " +
                              platform::os_error_text(listener.error().err)});
  }
  platform::log_line("파이프 " + printable(*path) + " · pid " + std::to_string(platform::current_pid()));

  auto state = create_worker_state(0, std::numeric_limits<uint64_t>::max());
  if (!state) {
    std::fputs(("default generation range: " + state.error() + "\n").c_str(), stderr);
    std::abort();  // a programming fault: the whole range is always valid
  }
  if (!stops) platform::log_line("종료 신호를 받을 수 없음: " + platform::os_error_text(stops.error().err));
  const auto startup = select_startup_volumes(*state, options.volumes);
  std::optional<int> stop_signal;
  auto served = run_console_server(*listener, *state, STOP_REQUESTED, [&] {
    if (stops && !stop_signal) stop_signal = stops->pending();
    return stop_signal.has_value();
  });
  if (stop_signal) {
    { platform::LocalListener gone = std::move(*listener); }  // removes the socket and its lock file
    platform::log_line(std::string(platform::stop_signal_name(*stop_signal)) + " 받음: 소켓을 지우고 끝냄");
    // The collection and watch threads end with the process; nothing of
    // theirs outlives it.
    platform::StopSignals::end_by(*stop_signal);
  }
  if (!served) {
    return print_exit({1, "콘솔 파이프 서버가 끝났습니다: " + platform::os_error_text(served.error().err)});
  }
  return 0;
}

}  // namespace

int host_main(int argc, char** argv) {
  platform::open_missing_standard_fds();
  platform::ignore_sigpipe();
  // Before any thread exists: the collection's heaps then hand freed
  // batches back instead of keeping tens of MB resident per million entries.
  platform::limit_heap_retention();

  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const auto options = parse_command_line(args, [](std::string_view value) {
    // setenv: still on the main thread, before any other thread exists.
    platform::set_environment(protocol::pipe_suffix_env, std::string(value));
  });
  if (!options) return print_exit(options.error());
  const auto suffix = suffix_from_env();
  const auto mode = choose_mode(*options, suffix);
  if (!mode) return print_exit(mode.error());
  switch (*mode) {
    case HostMode::service:
      return run_service_mode();
    case HostMode::worker:
      return run_worker_mode(WorkerArguments{*options->broker_pid, *options->broker_created,
                                             *options->generation_seed, *suffix});
    case HostMode::console: {
      // Relative --volumes items mean the folder it was started in, which
      // it leaves now.
      ServiceOptions console = *options;
      if (console.volumes && has_relative_volume_item(*console.volumes)) {
        const auto here = platform::current_folder();
        if (!here) {
          return print_exit({1, "--volumes의 상대 경로를 풀 작업 폴더를 알 수 없습니다: " +
                                    platform::os_error_text(here.error().err)});
        }
        console.volumes = absolute_volume_items(std::move(*console.volumes), *here);
      }
      platform::leave_working_folder();
      return run_console(console);
    }
  }
  return 1;
}

}  // namespace vorna::service
