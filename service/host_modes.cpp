/*
 * Both entry points write a one-line notice to standard error and return not_built_exit_code; the
 * worker mode ignores its arguments.
 */
#include "service/host_modes.h"

#include <cstdio>

namespace vorna::service {

int run_service_mode() {
  std::fputs("vorna-service: service mode is not built yet (use --console)\n", stderr);
  return not_built_exit_code;
}

int run_worker_mode(const WorkerArguments&) {
  std::fputs("vorna-service: worker mode is not built yet\n", stderr);
  return not_built_exit_code;
}

}  // namespace vorna::service
