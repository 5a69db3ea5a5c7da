// service/stop_flag.h: the process-wide stop request of the service program.
#pragma once

#include <atomic>

namespace vorna::service {

// Set once, by the broker's stop handling (SIGTERM from the service
// manager); only read elsewhere: by every pending frame read and write of
// service/boundary_pipe.h, by the accept loops and the client threads. Never
// set in the worker or the development console server. The only mutable
// global of the program.
inline std::atomic<bool> STOP_REQUESTED{false};

}  // namespace vorna::service
