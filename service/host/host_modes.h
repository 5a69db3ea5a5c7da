// service/host/host_modes.h: the two modes of vorna-service that the broker
// brings: the service under the service manager, and the limited worker it
// starts. host_main calls them once their command line has passed its
// checks (service/broker/broker.h, service/host/worker_mode.h).
#pragma once

#include <cstdint>
#include <string>

namespace vorna::service {

// The worker's command line, checked: the broker's pid and start time, the
// first generation of its range (a multiple of 2^32 from 2^32 to
// 0x1FFFFF << 32) and its private suffix (32 hex digits, also in
// VORNA_PIPE_SUFFIX).
struct WorkerArguments {
  uint32_t broker_pid = 0;
  uint64_t broker_created = 0;
  uint64_t generation_seed = 0;
  std::string suffix;
};

// Exit code of a mode that this build does not have yet (EX_UNAVAILABLE).
inline constexpr int not_built_exit_code = 69;

// Runs the broker service until the service manager stops it; returns the
// process's exit code.
[[nodiscard]] int run_service_mode();

// Runs the limited worker; returns the process's exit code (0, 1 or 74).
[[nodiscard]] int run_worker_mode(const WorkerArguments& args);

}  // namespace vorna::service
