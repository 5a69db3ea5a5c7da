// protocol/pipe_name.h: the names of every pipe of the system: one base name,
// optionally followed by '-' and a suffix. The name is the text both programs
// show and compare; transport/socket_place.h maps it to a socket path.
//   no suffix  => \\.\pipe\vornafile-engine
//   dev_1      => \\.\pipe\vornafile-engine-dev_1
//   "dev 1"    => refused
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::protocol {

inline constexpr std::string_view pipe_base_name = "\\\\.\\pipe\\vornafile-engine";  // 25 characters
inline constexpr size_t max_pipe_suffix_bytes = 32;
// The development server's and the desktop program's suffix; the service
// host stores --pipe-suffix here before building the name.
inline constexpr const char* pipe_suffix_env = "VORNA_PIPE_SUFFIX";

// 1 to 32 bytes, each an ASCII letter or digit, '-' or '_'.
[[nodiscard]] constexpr bool is_valid_pipe_suffix(std::string_view suffix) noexcept {
  if (suffix.empty() || suffix.size() > max_pipe_suffix_bytes) return false;
  for (char c : suffix) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

// An invalid-input error; `message` is the text shown.
struct PipeNameError {
  std::string message;
};

// The base name, or the base name, '-' and the suffix; an invalid suffix is
// refused with "파이프 접미사는 영문 · 숫자 · - · _ 1~32자: " and the suffix as given.
[[nodiscard]] std::expected<std::string, PipeNameError> pipe_name(std::optional<std::string_view> suffix);

// pipe_name of VORNA_PIPE_SUFFIX taken as it stands (not trimmed); unset,
// empty or not valid UTF-8 means no suffix.
[[nodiscard]] std::expected<std::string, PipeNameError> pipe_name_from_env();

}  // namespace vorna::protocol
