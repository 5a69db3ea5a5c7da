// service/host/worker_mode.h: the limited worker: checks its broker and itself,
// takes the channel its broker left it, builds the index and answers the
// broker alone, on the connections the broker hands it, until the broker is
// gone.
#pragma once

#include <string>

#include "service/host/host_modes.h"

namespace vorna::service {

// Start-up in this order: the broker by pid, start time and uid 0; this
// program at `protected_path`; this process's own identity (a limited one
// of its user: no capabilities, no administrative group, no_new_privs, no
// login session); the broker's channel at fd 3 (a sequenced-packet socket
// made by the broker's pid); the worker state over the seed's range; the
// start-up selection of every drive; the supervisor; the loop over the
// connections handed on the channel. Returns 0 when that loop finds the
// broker gone (or its end of the channel closed),
// 1 after "limited worker failed: {}" on standard error; the supervisor
// ends the process with 74.
[[nodiscard]] int run_limited_worker(const WorkerArguments& args, const std::string& protected_path);

}  // namespace vorna::service
