// service/broker/stop_flag.h: the process-wide stop request of the service program,
// and the limits every frame of the broker and the worker is read and
// written under.
#pragma once

#include <atomic>
#include <chrono>

#include "transport/frame_io.h"

namespace vorna::service {

// Set once, by the broker's stop handling (SIGTERM from the service
// manager, SIGINT or SIGHUP, taken through platform::StopSignals); only
// read elsewhere: by every pending frame read and write of
// the broker and the worker, by the accept loops and the client threads.
// Never set in the worker or the development console server. The only
// mutable global of the program.
inline std::atomic<bool> STOP_REQUESTED{false};

// How long one whole frame may take.
inline constexpr std::chrono::seconds frame_deadline{30};

// The broker's and the worker's frames: cancelled by the stop request, and
// by frame_deadline. The development console server reads and writes with
// no deadline (service/host/pipe_server.h).
[[nodiscard]] inline transport::FrameOptions frame_options() {
  transport::FrameOptions options;
  options.stop = &STOP_REQUESTED;
  options.deadline = frame_deadline;
  return options;
}

}  // namespace vorna::service
