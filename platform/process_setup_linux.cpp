/*
 * Linux versions of the process set-up calls, each one or two system calls;
 * open_missing_standard_fds is the only one with logic, filling 0, 1 and 2 in ascending order so
 * each open lands on the lowest free slot.
 */
#include "platform/process_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vorna::platform {

void open_missing_standard_fds() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD fails with EBADF only for a closed descriptor; any other outcome leaves it alone.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open returns the lowest free descriptor: this one. Not close-on-exec:
    // a child inherits its standard descriptors.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // A different descriptor means fd was filled meanwhile, so the spare is closed.
    if (got >= 0 && got != fd) ::close(got);
  }
}

void ignore_sigpipe() noexcept { ::signal(SIGPIPE, SIG_IGN); }

bool forbid_dumps() noexcept { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

void leave_working_folder() noexcept { [[maybe_unused]] const int rc = ::chdir("/"); }

void set_environment(const char* name, const std::string& value) noexcept {
  [[maybe_unused]] const int rc = ::setenv(name, value.c_str(), 1);
}

unsigned current_pid() noexcept { return static_cast<unsigned>(::getpid()); }

}  // namespace vorna::platform
