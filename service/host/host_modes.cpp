#include "service/host/host_modes.h"

#include "service/broker/broker.h"
#include "service/host/worker_mode.h"

// The installed vorna-service: a build-time constant, so that nothing at run
// time can point the checks at another file. Tests build a copy with a path
// of their own.
#ifndef VORNA_PROTECTED_INSTALL_PATH
#define VORNA_PROTECTED_INSTALL_PATH "/usr/lib/vornafile/vorna-service"
#endif

namespace vorna::service {

int run_service_mode() {
  BrokerOptions options;
  options.protected_path = VORNA_PROTECTED_INSTALL_PATH;
  return run_broker_service(options);
}

int run_worker_mode(const WorkerArguments& args) { return run_limited_worker(args, VORNA_PROTECTED_INSTALL_PATH); }

}  // namespace vorna::service
