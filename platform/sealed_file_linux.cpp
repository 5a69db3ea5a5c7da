#include "platform/sealed_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/process.h"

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
  ProcessOptions options;
  options.program = argv0;
  options.args.assign(args.begin(), args.end());
  options.exec_fd = fd_.get();
  options.new_session = true;
  options.stdin_fd = options.stdout_fd = options.stderr_fd = stream_null;
  options.close_other_fds = true;  // nothing else of ours reaches the program
  auto started = platform::start_detached(options);
  if (!started) return std::unexpected(started.error().sys);
  return {};
}

}  // namespace vorna::platform
