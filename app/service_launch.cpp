#include "app/service_launch.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "app/app_log.h"
#include "app/app_state.h"
#include "app/engine_client.h"
#include "platform/process.h"
#include "platform/proc_identity.h"
#include "platform/socket_client.h"
#include "platform/thread.h"
#include "platform/user_files.h"

namespace vorna::app {
namespace {

using Clock = std::chrono::steady_clock;

// Exit code of a service that refused its command line: starting it again
// with the same one cannot help.
constexpr int command_line_refused = 2;

bool service_answers(const AppState& app) {
  if (app.pipe_name.empty()) return false;
  return bool(open_pipe_with_retry(app.pipe_name, std::chrono::milliseconds(100)));
}

// Starts the program and records it as the service child. The caller is the
// launcher thread and holds service_child_mu.
bool spawn_locked(AppState& app, const std::string& program, const std::string& suffix) {
  // It ends with the launcher thread, which outlives it, and so also when
  // this program is killed and cannot end it: SIGTERM lets it remove its
  // socket.
  auto child = platform::start_process(
      {.program = program, .args = {"--console", "--pipe-suffix", suffix}, .parent_death_signal = SIGTERM});
  if (!child) {
    app_log("서비스를 띄우지 못함: " + platform::os_error_text(child.error().sys));
    return false;
  }
  const uint32_t pid = child->pid();
  app.service_child = std::move(*child);
  app.spawned_service_pid = pid;
  app_log("서비스를 띄움: pid " + std::to_string(pid) + " · " + program);
  return true;
}

// Whether a service that ended so is started again; logs why not.
bool worth_restarting(AppState& app, const platform::ProcessEnd& end) {
  if (end.signalled) return true;
  if (end.code == command_line_refused) {
    app_log("서비스가 명령줄을 거부해 다시 띄우지 않음");
    return false;
  }
  // The development server never collects as root and ends with a start-up
  // failure there; it runs as this program's user, so no later start of it
  // would differ.
  if (end.code == 1 && platform::effective_uid() == 0) {
    app.service_refusal = std::string(root_refusal_text);
    app_log("서비스가 root 실행을 거부해 다시 띄우지 않음");
    return false;
  }
  return true;
}

// The launcher thread: the first start, then the watch and every restart.
// It returns only once no service of its starting runs (stopped by
// stop_development_service, or ended and not started again), so that the
// parent-death signal never ends a service this program still wants.
// Sleeps in poll on the service's pidfd (no periodic wake-ups);
// stop_development_service wakes it by ending the service and its back-off
// through service_stop_cv.
void launch_and_watch(AppState& app, const std::string& program, const std::string& suffix,
                      std::promise<void>& first_tried) {
  platform::set_thread_name("vorna-svclaunch");
  std::unique_lock lock(app.service_child_mu);
  const bool first = !app.service_stopping && spawn_locked(app, program, suffix);
  first_tried.set_value();
  if (!first) return;
  unsigned restarts = 0;
  Clock::time_point started = Clock::now();
  for (;;) {
    if (app.service_stopping) return;
    if (app.service_child.running()) {
      const uint32_t pid = app.service_child.pid();
      // Only this thread replaces the child, and the stopper leaves its
      // pidfd open: it stays valid unlocked.
      const platform::Fd& pidfd = app.service_child.pidfd();
      lock.unlock();
      (void)platform::pidfd_wait_ended(pidfd, -1);
      lock.lock();
      if (app.service_stopping) return;  // the stopper has ended and reaped it
      const auto end = app.service_child.try_wait();
      if (!end) continue;  // a poll that failed without an end: look again
      app_log("띄운 서비스가 끝남: pid " + std::to_string(pid) + " · " + service_end_text(*end));
      if (!worth_restarting(app, *end)) return;
      if (Clock::now() - started >= steady_service_run) restarts = 0;
    }
    const auto delay = restart_delay(restarts++);
    app_log("서비스를 " + std::to_string(delay.count()) + " ms 뒤 다시 띄움");
    if (app.service_stop_cv.wait_for(lock, delay, [&app] { return app.service_stopping; })) return;
    lock.unlock();
    if (service_answers(app)) {
      app_log("서비스가 이미 실행 중이라 띄우지 않음");
      return;
    }
    lock.lock();
    if (app.service_stopping) return;
    started = Clock::now();
    (void)spawn_locked(app, program, suffix);  // a failure is tried again after the next delay
  }
}

}  // namespace

std::chrono::milliseconds restart_delay(unsigned restarts_in_a_row) noexcept {
  constexpr std::chrono::milliseconds first{1000}, most{30000};
  const unsigned shift = std::min(restarts_in_a_row, 5u);
  return std::min(first * (1u << shift), most);
}

std::string service_end_text(const platform::ProcessEnd& end) {
  if (!end.signalled) return "종료 코드 " + std::to_string(end.code);
  const char* name = ::sigabbrev_np(end.code);
  return "신호 " + std::to_string(end.code) + (name != nullptr ? "(SIG" + std::string(name) + ")" : std::string());
}

std::string service_program_path(const std::string& own_path) {
  const std::string dir = own_path.substr(0, own_path.rfind('/') + 1);
  const std::string beside = dir + "vorna-service";
  if (::access(beside.c_str(), X_OK) == 0) return beside;
  const std::string in_build_tree = dir + "../service/vorna-service";
  if (::access(in_build_tree.c_str(), X_OK) == 0) return in_build_tree;
  return beside;
}

void start_development_service(AppState& app, const std::string& suffix) {
  if (service_answers(app)) {
    app_log("서비스가 이미 실행 중이라 띄우지 않음");
    return;
  }
  if (suffix.empty()) {
    app_log("개발 서비스를 띄우지 않음: VORNA_PIPE_SUFFIX가 없음(제품 이름은 설치된 서비스 전용)");
    return;
  }
  auto own = platform::self_exe_path();
  if (!own) return;
  const std::string program = service_program_path(*own);
  std::promise<void> first_tried;
  auto tried = first_tried.get_future();
  {
    std::lock_guard lock(app.service_child_mu);
    if (app.service_stopping) return;
    app.service_watch = std::thread(
        [&app, program, suffix, first = std::move(first_tried)]() mutable { launch_and_watch(app, program, suffix, first); });
  }
  tried.wait();
}

std::optional<std::string> development_service_refusal(AppState& app) {
  std::lock_guard lock(app.service_child_mu);
  if (app.service_refusal.empty()) return std::nullopt;
  return app.service_refusal;
}

void stop_development_service(AppState& app) {
  std::thread watch;
  {
    std::lock_guard lock(app.service_child_mu);
    app.service_stopping = true;
    watch = std::move(app.service_watch);
    if (app.service_child.running()) {
      app_log("띄웠던 서비스 정리: pid " + std::to_string(app.service_child.pid()));
      (void)app.service_child.end_and_wait();
    }
  }
  app.service_stop_cv.notify_all();
  if (watch.joinable()) watch.join();
}

}  // namespace vorna::app
