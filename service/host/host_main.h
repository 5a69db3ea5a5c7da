// service/host/host_main.h: the entry of vorna-service. It reads the command
// line (service/host/command_line.h) and runs the mode it chooses: the broker
// service, the development console server or the limited worker
// (service/host/host_modes.h).
#pragma once

namespace vorna::service {

// The whole program; returns the exit code.
[[nodiscard]] int host_main(int argc, char** argv);

}  // namespace vorna::service
