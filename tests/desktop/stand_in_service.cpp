// A stand-in for `vorna-service --console --pipe-suffix NAME`, built beside
// the test program where the desktop program looks for the service: the
// service double on that suffix's socket until a stop signal ends it. The
// real service indexes every drive it finds, which a test of the desktop
// program's supervision has no use for.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/double/service_double.h"

int main(int argc, char** argv) {
  std::string suffix;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--pipe-suffix") suffix = argv[i + 1];
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (suffix.empty() || runtime == nullptr) return 2;
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  vorna::testing::ServiceDouble server(std::string(runtime) + "/vornafile-engine-" + suffix + ".sock");
  server.start();
  int signal = 0;
  sigwait(&stops, &signal);
  server.stop();
  return 0;
}
