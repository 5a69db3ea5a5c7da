// platform/fd.h: an owned file descriptor and the errno-carrying error value.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vorna::platform {

// An operating-system failure: errno recorded on the line after the call,
// and the name of the call that failed.
struct SysError {
  int err = 0;                 // errno
  std::string_view call = {};  // static text, e.g. "openat"
};

// An errno value as the system shows it everywhere: the system's message,
// " (os error ", the code and ")". Thread-safe.
[[nodiscard]] std::string os_error_text(int err);
[[nodiscard]] inline std::string os_error_text(const SysError& error) { return os_error_text(error.err); }

class Fd;

// Whether `path` names the file open at `fd` (a link at `path` is not
// followed): false when either cannot be looked at.
[[nodiscard]] bool names_open_file(const std::string& path, const Fd& fd) noexcept;

// Reads `fd` from where it stands to the end of the file, retrying EINTR.
// The size stat reports is not used: files under /proc and /sys report 0
// or 4096. More than `limit` bytes is E2BIG.
[[nodiscard]] std::expected<std::string, SysError> read_to_end(const Fd& fd, size_t limit = size_t(1) << 30);

// Writes all of `bytes` to `fd`, retrying EINTR and short writes; a write
// that moves nothing is EIO.
[[nodiscard]] std::expected<void, SysError> write_all(int fd, std::string_view bytes);

// Owns one file descriptor; closes it when destroyed. Move-only. A call
// that only uses a descriptor someone else owns takes an FdView instead:
// never build an Fd over a borrowed number to release it again.
// close() is never retried on EINTR: the descriptor is gone either way.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// A descriptor owned elsewhere, looked at but never closed: the argument of
// a call that only uses it. An Fd converts to it; a bare number (a borrowed
// one, such as a walk's folder or a lease's socket) is named explicitly.
class FdView {
 public:
  constexpr FdView() noexcept = default;
  constexpr explicit FdView(int fd) noexcept : fd_(fd) {}
  FdView(const Fd& fd) noexcept : fd_(fd.get()) {}  // NOLINT(google-explicit-constructor): a view of it

  [[nodiscard]] constexpr int get() const noexcept { return fd_; }
  [[nodiscard]] constexpr bool valid() const noexcept { return fd_ >= 0; }
  constexpr explicit operator bool() const noexcept { return valid(); }

 private:
  int fd_ = -1;
};

}  // namespace vorna::platform
