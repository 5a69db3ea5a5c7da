#include "platform/sealed_file.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace vorna::platform {
namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // Linux 6.3: executable even where vm.memfd_noexec asks otherwise
#endif

constexpr size_t copy_chunk_bytes = 1 << 20;
constexpr int all_seals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

constexpr size_t memfd_name_bytes = 200;  // the kernel refuses names over 249 bytes

[[nodiscard]] int make_memfd(const std::string& full_name) {
  // The name only labels the file in /proc; a long one is cut, not refused.
  const std::string name = full_name.substr(0, memfd_name_bytes);
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  // Kernels before 6.3 do not know MFD_EXEC; their memory files are executable anyway.
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  return fd;
}

// Only async-signal-safe calls from here on: the caller may have threads.
[[noreturn]] void report_and_exit(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::expected<SealedFile, SysError> SealedFile::copy_of(const std::string& path, const std::string& name) {
  Fd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return std::unexpected(SysError{errno, "open"});
  Fd mem(make_memfd(name));
  if (!mem) return std::unexpected(SysError{errno, "memfd_create"});
  std::vector<char> buf(copy_chunk_bytes);
  uint64_t size = 0;
  for (;;) {
    ssize_t n = ::read(src.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError{errno, "read"});
    }
    if (n == 0) break;
    if (auto wrote = write_all(mem.get(), std::string_view(buf.data(), static_cast<size_t>(n))); !wrote) {
      return std::unexpected(wrote.error());
    }
    size += static_cast<uint64_t>(n);
  }
  if (::fcntl(mem.get(), F_ADD_SEALS, all_seals) != 0) return std::unexpected(SysError{errno, "fcntl"});
  // The seals are what makes the bytes trustworthy: check that they hold.
  int seals = ::fcntl(mem.get(), F_GET_SEALS);
  if (seals < 0) return std::unexpected(SysError{errno, "fcntl"});
  if ((seals & all_seals) != all_seals) return std::unexpected(SysError{EPERM, "fcntl"});
  return SealedFile(std::move(mem), size);
}

std::expected<size_t, SysError> SealedFile::read_at(uint64_t offset, std::span<char> into) const {
  for (;;) {
    ssize_t n = ::pread(fd_.get(), into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(SysError{errno, "pread"});
  }
}

std::expected<void, SysError> SealedFile::start_detached(const std::string& argv0,
                                                         std::span<const std::string> args) const {
  // Everything the children need is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return std::unexpected(SysError{errno, "open"});
  // Carries the exec's errno back; end of file means the exec succeeded.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(SysError{errno, "pipe2"});
  Fd report_read(report[0]), report_write(report[1]);
  const int exe = fd_.get(), dev_null = null_fd.get(), rw = report_write.get();

  pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(SysError{errno, "fork"});
  if (middle == 0) {
    pid_t program = ::fork();
    if (program < 0) report_and_exit(rw, errno);
    if (program > 0) ::_exit(0);
    if (::setsid() < 0) report_and_exit(rw, errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);  // ours is ignored; an ignored signal would stay so
    for (int target = 0; target < 3; ++target) {
      if (::dup2(dev_null, target) < 0) report_and_exit(rw, errno);
    }
    // Nothing else of ours reaches the program.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) report_and_exit(rw, errno);
    // A "#!" script is read by its interpreter through /dev/fd/<exe>, so
    // the memory file must survive the exec; the seals keep it read-only.
    if (::fcntl(exe, F_SETFD, 0) != 0) report_and_exit(rw, errno);
    ::syscall(SYS_execveat, exe, "", argv.data(), environ, AT_EMPTY_PATH);
    report_and_exit(rw, errno);
  }
  report_write.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(SysError{errno, "waitpid"});
  }
  int exec_err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &exec_err, sizeof exec_err);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(SysError{errno, "read"});
  if (n == static_cast<ssize_t>(sizeof exec_err)) return std::unexpected(SysError{exec_err, "execveat"});
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(SysError{ECHILD, "fork"});
  return {};
}

}  // namespace vorna::platform
