// app/app_state.h: the desktop program's one shared state, built once at
// start-up and reached by every command, window and thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/engine_client.h"
#include "app/settings.h"
#include "app/update_hook.h"
#include "platform/process.h"

namespace vorna::app {

struct AppState {
  AppState(std::string pipe, SettingsPlaces places, Settings loaded);

  const std::string pipe_name;    // empty when the suffix broke the rule; the name compared on the wire
  const std::string socket_path;  // where pipe_name's socket lies, as people are shown it; empty with it
  ConnectionPool connection_pool;
  ReachWatch reach;  // the log's record of the service's reachability
  std::atomic<uint64_t> request_counter{0};

  std::mutex service_child_mu;
  // Replaced only by the launcher thread below, which started it.
  platform::Process service_child;            // guarded by service_child_mu
  std::optional<uint32_t> spawned_service_pid;  // guarded by service_child_mu; kept after the child ends
  // Why the development service cannot run here, once it has said so: the
  // text a failed engine call then carries in place of the socket's error.
  std::string service_refusal;  // guarded by service_child_mu
  // The development service's launcher (app/service_launch.h), which starts
  // it and starts it again when it ends unasked. Set once at exit; wakes its
  // back-off.
  bool service_stopping = false;  // guarded by service_child_mu
  std::condition_variable service_stop_cv;
  std::thread service_watch;  // guarded by service_child_mu

  // Taken inside settings' lock only (settings before update).
  std::mutex update_mu;
  UpdateStatePtr update;  // guarded by update_mu

  SettingsStore settings;
};

}  // namespace vorna::app
