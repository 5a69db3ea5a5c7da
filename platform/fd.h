// platform/fd.h: an owned file descriptor and the errno-carrying error value.
#pragma once

#include <string_view>
#include <utility>

namespace vorna::platform {

// An operating-system failure: errno recorded on the line after the call,
// and the name of the call that failed.
struct SysError {
  int err = 0;                 // errno
  std::string_view call = {};  // static text, e.g. "openat"
};

// Owns one file descriptor; closes it when destroyed. Move-only.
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

}  // namespace vorna::platform
