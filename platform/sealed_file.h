// platform/sealed_file.h: a file's bytes copied into memory that nobody can
// change any more, and the program started from exactly those bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/fd.h"

namespace vorna::platform {

// An anonymous memory file sealed against writing, growing, shrinking and
// further seal changes. Whatever is read from it, and whatever is started
// from it, are the same bytes for as long as it exists; the file it was
// copied from may change or vanish meanwhile. Move-only.
class SealedFile {
 public:
  // Copies the whole file at `path` (opened read-only, links followed as
  // for any open) into a new sealed memory file named after `name`.
  [[nodiscard]] static std::expected<SealedFile, SysError> copy_of(const std::string& path, const std::string& name);

  [[nodiscard]] uint64_t size_bytes() const noexcept { return size_bytes_; }

  // Reads up to into.size() bytes at `offset`; 0 at the end. Retries EINTR.
  [[nodiscard]] std::expected<size_t, SysError> read_at(uint64_t offset, std::span<char> into) const;

  // Starts the sealed bytes as a program (an ELF file or a "#!" script)
  // with argv[0] = `argv0` and `args` after it: in a new session, standard
  // input, output and error on /dev/null, the caller's environment. Does
  // not wait for it; it is nobody's child once this returns (it is started
  // by a short-lived intermediate process), so it runs on after we end.
  // Fails with the exec's errno when the program cannot be started.
  [[nodiscard]] std::expected<void, SysError> start_detached(const std::string& argv0,
                                                             std::span<const std::string> args) const;

 private:
  SealedFile(Fd fd, uint64_t size) noexcept : fd_(std::move(fd)), size_bytes_(size) {}
  Fd fd_;
  uint64_t size_bytes_ = 0;
};

}  // namespace vorna::platform
