// Loaded into the desktop program (LD_PRELOAD) by a test: once the file that
// VORNA_TEST_PIDFD_TRIGGER names exists, every pidfd_open the program asks
// for through syscall() fails with EMFILE, as it does when its descriptor
// table is full. Nothing else changes. The variables are taken out of the
// environment at load, so no process the program starts carries them.
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

char trigger[4096];

__attribute__((constructor)) void load() {
  if (const char* path = ::getenv("VORNA_TEST_PIDFD_TRIGGER")) ::strncpy(trigger, path, sizeof trigger - 1);
  ::unsetenv("VORNA_TEST_PIDFD_TRIGGER");
  ::unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& v : a) v = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_pidfd_open && trigger[0] != '\0' && ::access(trigger, F_OK) == 0) {
    errno = EMFILE;
    return -1;
  }
  using Next = long (*)(long, ...);
  static const Next next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "syscall"));
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
