/*
 * Writes timestamped lines to standard error with one writev each, and counts the lines it has to
 * drop. It also keeps two rate controls for what gets logged: LineBudget is a token bucket that
 * may run into debt, and StateLog turns a state that comes and goes into begin and end lines no
 * closer together than an interval. The drop counter is atomic, but the classes have no lock.
 */
#include "platform/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <utility>

namespace vorna::platform {
namespace {

// Process-wide, as standard error is; only ever incremented.
std::atomic<uint64_t> dropped_lines{0};

}  // namespace

void log_line(std::string_view text) noexcept {
  // "[vorna-service " + 20 digits at most + "] "
  char prefix[48] = "[vorna-service ";
  // 15 is the length of the literal, so the digits follow its space; a 13-digit time ends at 28
  // bytes, and with "] " the prefix is 30.
  char* at = prefix + 15;
  // The end stops 2 bytes short of the buffer so that "] " always fits.
  at = std::to_chars(at, prefix + sizeof prefix - 2, unix_now_ms()).ptr;
  *at++ = ']';
  *at++ = ' ';
  char newline = '\n';
  iovec parts[3] = {{prefix, static_cast<size_t>(at - prefix)},
                    {const_cast<char*>(text.data()), text.size()},
                    {&newline, 1}};
  // One writev carries the whole line; a pipe may still take a long line in
  // parts, and the rest then follows at once.
  iovec* left = parts;
  int count = 3;
  while (count > 0) {
    const ssize_t n = ::writev(STDERR_FILENO, left, count);
    // An interrupted write retries the same parts; any other failure, or a write of nothing, drops
    // the rest of the line and counts it once.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      dropped_lines.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    size_t done = static_cast<size_t>(n);
    // Skips the parts written whole and trims the one written in part: with a 30-byte prefix and
    // 100-byte text, n = 40 leaves 90 bytes of text and the newline.
    while (count > 0 && done >= left->iov_len) {
      done -= left->iov_len;
      ++left;
      --count;
    }
    if (count > 0) {
      left->iov_base = static_cast<char*>(left->iov_base) + done;
      left->iov_len -= done;
    }
  }
}

LineBudget::LineBudget(uint32_t burst, uint32_t per_second) noexcept
    : burst_(burst), per_second_(per_second), tokens_(burst) {}

void LineBudget::earn(Clock::time_point now) noexcept {
  // Only time moving forward earns, capped at burst_; an earlier now earns nothing and leaves
  // last_ where it is, so no stretch of time is counted twice.
  if (last_ && now > *last_) {
    const double seconds = std::chrono::duration<double>(now - *last_).count();
    tokens_ = std::min<double>(burst_, tokens_ + seconds * per_second_);
  }
  if (!last_ || now > *last_) last_ = now;
}

bool LineBudget::take(Clock::time_point now, uint32_t units) noexcept {
  earn(now);
  // One whole token lets the line go with its whole cost: with 1.5 tokens, units 3 leaves -1.5.
  if (tokens_ >= 1.0) {
    tokens_ -= units;
    return true;
  }
  ++refused_;
  return false;
}

void LineBudget::charge(Clock::time_point now, uint32_t units) noexcept {
  earn(now);
  tokens_ -= units;
}

LineBudget::Clock::duration LineBudget::wait_for_line(Clock::time_point now) const noexcept {
  double tokens = tokens_;
  if (last_ && now > *last_)
    tokens = std::min<double>(burst_, tokens + std::chrono::duration<double>(now - *last_).count() * per_second_);
  if (tokens >= 1.0) return Clock::duration::zero();
  if (per_second_ == 0) return std::chrono::hours(1);
  // The time until tokens climb back to 1: from -1.5 at 2 a second, (1 + 1.5) / 2 = 1.25 s,
  // rounded up to the clock's tick.
  return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>((1.0 - tokens) / per_second_));
}

uint64_t LineBudget::take_refused() noexcept { return std::exchange(refused_, 0); }

StateLog::StateLog(std::string began, std::string ended, std::chrono::milliseconds interval)
    : began_(std::move(began)), ended_(std::move(ended)), interval_(interval) {}

std::optional<std::string> StateLog::update(bool on, uint64_t count, Clock::time_point now) {
  if (on && !on_) ++begins_;
  on_ = on;
  if (on) most_ = std::max(most_, count);
  // A change to tell: the state differs from the last line's, or it ended
  // and began again since.
  const bool changed = on_ != told_on_ || (on_ && begins_ > 0);
  if (!changed || (last_line_ && now - *last_line_ < interval_)) return std::nullopt;
  // The times it began and ended unseen since the last line.
  const uint64_t unseen = on_ ? begins_ - std::min<uint64_t>(begins_, 1) : begins_;
  const std::string began_again =
      unseen > 0 ? "left out since the last line: " + std::to_string(unseen) + " starts, " : std::string();
  std::string line = on_ ? began_ + ": " + std::to_string(count) + " now" : ended_;
  if (on_ && !began_again.empty()) line += " (" + began_again + "at most " + std::to_string(most_) + ")";
  if (!on_) line += " (" + began_again + "at most " + std::to_string(most_) + ")";
  told_on_ = on_;
  last_line_ = now;
  begins_ = 0;
  // A state still on counts its most afresh from what it counts now.
  most_ = on_ ? count : 0;
  return line;
}

std::optional<StateLog::Clock::time_point> StateLog::due() const noexcept {
  const bool changed = on_ != told_on_ || (on_ && begins_ > 0);
  if (!changed) return std::nullopt;
  // Nothing logged yet: due at the clock's epoch, that is, at once.
  if (!last_line_) return Clock::time_point{};
  return *last_line_ + interval_;
}

uint64_t log_lines_dropped() noexcept { return dropped_lines.load(std::memory_order_relaxed); }

}  // namespace vorna::platform
