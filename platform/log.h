// platform/log.h: the service log on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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

// A state that comes and goes (closed connections waiting for a dropping
// child, say) is logged when it begins and when it ends, never per event,
// and a state that flaps costs at most one line per `interval`: the changes
// between two lines are counted and told in the next one, with the most
// that the state counted meanwhile. One owner's alone.
class StateLog {
 public:
  using Clock = std::chrono::steady_clock;
  // `began` and `ended`: the texts that open the lines.
  StateLog(std::string began, std::string ended, std::chrono::milliseconds interval);
  // The state is `on` at `now`, counting `count` (what waits, say); the
  // line to log, or none: no change since the last line, or the interval
  // since it still runs (update again by due()).
  [[nodiscard]] std::optional<std::string> update(bool on, uint64_t count, Clock::time_point now);
  // When a change held back may be told; none while nothing is held back.
  [[nodiscard]] std::optional<Clock::time_point> due() const noexcept;

 private:
  std::string began_, ended_;
  std::chrono::milliseconds interval_;
  bool on_ = false, told_on_ = false;
  std::optional<Clock::time_point> last_line_;
  uint64_t begins_ = 0;  // times the state began since the last line
  uint64_t most_ = 0;    // the most it counted since the last line
};

// Lines dropped by log_line since the process started (for status reports).
[[nodiscard]] uint64_t log_lines_dropped() noexcept;

}  // namespace vorna::platform
