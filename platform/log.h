// platform/log.h: the service log on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/clock.h"

namespace vorna::platform {

// Writes "[vorna-service <unix ms>] <text>\n" to standard error in one
// write, so that lines of concurrent threads never interleave. Never fails
// and never allocates: a line that cannot be written whole (standard error
// closed, its reader gone, a full disk, EIO, a non-blocking pipe that is
// full) is dropped and counted, and the caller's work goes on.
void log_line(std::string_view text) noexcept;

// How much a source that another party controls (a child's standard
// error) may add to the log, in units (a line, or a share of a long one):
// `burst` at once, then `per_second` a second on average. The refused lines
// are counted, so that the log can say how many it left out. One reader's
// alone.
class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;
  LineBudget(uint32_t burst, uint32_t per_second) noexcept;
  // Whether one more line, costing `units`, may be logged at `now`: while
  // a unit is left it goes, and its whole cost is charged (the budget may
  // run into debt, which later time pays off before the next line goes).
  // A refusal is counted.
  [[nodiscard]] bool take(Clock::time_point now, uint32_t units = 1) noexcept;
  // Charges `units` at `now` for work that logs nothing (reading what is
  // then left out), running into debt where needed; counts no refusal.
  void charge(Clock::time_point now, uint32_t units) noexcept;
  // How long from `now` until take() would let a line through (zero: now).
  [[nodiscard]] Clock::duration wait_for_line(Clock::time_point now) const noexcept;
  // Counts `lines` refused without asking for each: lines read while the
  // budget is spent.
  void refuse(uint64_t lines) noexcept { refused_ += lines; }
  // The lines refused since the last take_refused().
  [[nodiscard]] uint64_t refused() const noexcept { return refused_; }
  // The lines refused since the last call.
  [[nodiscard]] uint64_t take_refused() noexcept;

 private:
  void earn(Clock::time_point now) noexcept;  // what the time since the last call earned
  uint32_t burst_, per_second_;
  double tokens_;  // below 0 while in debt
  std::optional<Clock::time_point> last_;
  uint64_t refused_ = 0;
};

// Lines dropped by log_line since the process started (for status reports).
[[nodiscard]] uint64_t log_lines_dropped() noexcept;

}  // namespace vorna::platform
