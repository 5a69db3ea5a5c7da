// service/host/command_line.h: the command line of vorna-service. One
// program, three modes chosen by it:
//   (no arguments)                                   the broker service
//   --console --pipe-suffix NAME [--volumes LIST]    a development server for one user
//   --worker --pipe-suffix HEX32 --broker-pid N --broker-created N --generation-seed N
//                                                    the limited worker the broker starts
// Every refusal is one line on standard error and an exit code: 2 for a
// wrong command line, 1 for a start-up failure (a console run as root
// among them), 3 when another server holds the console socket.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::service {

// The parsed command line. `--pipe-suffix` has no field: its value goes to
// VORNA_PIPE_SUFFIX at once, so an inherited variable acts the same.
struct ServiceOptions {
  bool worker = false;
  bool console = false;
  std::optional<std::vector<std::string>> volumes;  // none: all drives; empty: none
  std::optional<uint32_t> broker_pid;
  std::optional<uint64_t> broker_created;  // FILETIME-sized start time
  std::optional<uint64_t> generation_seed;
};

// How the program ends before (or instead of) running a mode.
struct HostExit {
  int code = 0;
  // Written with a line feed: to standard output for code 0 (the usage that
  // --help asks for), to standard error for every refusal.
  std::string message;
};

enum class HostMode : uint8_t { service, console, worker };

// An unsigned decimal: an optional "+", then digits only, within `max`.
//   "12", "+12", "007" => 12, 12, 7;  "", "+", "-1", " 1", "1 ", "1x" => none
[[nodiscard]] std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) noexcept;

// `--volumes`' value split at ",", each item trimmed of Unicode white
// space, empty items dropped:  " /a , ,/b/" => {"/a", "/b/"};  " , " => {}.
[[nodiscard]] std::vector<std::string> split_volume_list(std::string_view value);

// A relative --volumes item names a place below the folder the program
// was started in, which the console server leaves: each is made absolute
// against `working_folder` (absolute itself), "." and ".." folded as text;
// absolute items stay as they are.
//   "mnt/usb", "./x/../y/" in "/home/u" => "/home/u/mnt/usb", "/home/u/y/"
[[nodiscard]] std::vector<std::string> absolute_volume_items(std::vector<std::string> items,
                                                             std::string_view working_folder);
// Whether any item is relative.
[[nodiscard]] bool has_relative_volume_item(const std::vector<std::string>& items) noexcept;

// What --help prints: the modes, the options and what --volumes takes.
[[nodiscard]] std::string_view usage_text() noexcept;

// The first phase: every argument after the program name, in order; the
// first wrong one ends the parse, and so does --help (code 0, the usage)
// where an option may stand (as a value it is only a value). `set_suffix` receives each
// `--pipe-suffix` value as it is read.
[[nodiscard]] std::expected<ServiceOptions, HostExit> parse_command_line(
    std::span<const std::string_view> args, const std::function<void(std::string_view)>& set_suffix);

// The second phase, given VORNA_PIPE_SUFFIX as it stands now (none when
// unset). The worker's checks fail through "limited worker failed: {}".
[[nodiscard]] std::expected<HostMode, HostExit> choose_mode(const ServiceOptions& options,
                                                            const std::optional<std::string>& suffix);

}  // namespace vorna::service
