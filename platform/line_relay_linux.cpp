#include "platform/line_relay.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "platform/wake_event.h"

namespace vorna::platform {
namespace {

using Clock = LineBudget::Clock;

constexpr size_t max_relayed_line = 4096;
// 100 units at once, then 10 a second. A line costs a unit per started 128
// bytes, so that the log grows by at most about 1.3 KiB of text a second
// (with the prefix and the count of what was left out, under 2 KiB): ten
// ordinary lines, or a line of 4 KiB every three seconds or so. A child
// that writes without end (a line that never ends, lines of 4 KiB) fills
// a log at that rate: about 150 MiB a day rather than gigabytes.
constexpr uint32_t relayed_burst = 100;
constexpr uint32_t relayed_per_second = 10;
constexpr size_t bytes_per_unit = 128;
// How often the log may say how much it left out.
constexpr std::chrono::seconds left_out_interval{1};
// One read takes a whole pipe's default capacity: while the budget is spent
// a flood costs one read per unit the budget lets through.
constexpr size_t read_bytes = 65536;
// What is still read once stopped: a descendant that keeps writing does not
// hold a stop for long.
constexpr int reads_after_stop = 64;

uint32_t units_of(std::string_view text) {
  return static_cast<uint32_t>(std::max<size_t>(1, (text.size() + bytes_per_unit - 1) / bytes_per_unit));
}

}  // namespace

struct LineRelay::State {
  Fd read_end;
  std::string prefix;
  std::optional<WakeEvent> stop;  // none: the reader looks at `stopping` every 100 ms
  std::atomic<bool> stopping{false};
  std::thread thread;

  LineBudget budget{relayed_burst, relayed_per_second};
  std::string line;  // the raw bytes of the line so far
  // The first piece of a line longer than max_relayed_line was logged (or
  // left out): the rest of it, up to its line feed, is left out.
  bool cutting = false;
  uint64_t left_out_bytes = 0;  // since the last count in the log; line feeds not counted
  bool charged = false;         // this read has spent a unit of the budget
  std::optional<Clock::time_point> last_left_out;

  void say_left_out(Clock::time_point now) {
    const uint64_t lines = budget.take_refused();
    if (lines == 0 && left_out_bytes == 0) return;
    log_line(prefix + std::to_string(lines) + " lines and " + std::to_string(std::exchange(left_out_bytes, 0)) +
             " bytes not logged");
    last_left_out = now;
  }

  // One whole line (or the first piece of a long one), logged when the
  // budget allows.
  void emit(std::string_view text, Clock::time_point now) {
    charged = true;
    const uint32_t units = units_of(text);
    if (!budget.take(now, 1)) {
      left_out_bytes += text.size();
      return;
    }
    if (count_due(now)) {
      // The count takes this unit of the budget; the line needs another
      // place (when refused, it is counted for the next time).
      say_left_out(now);
      if (!budget.take(now, units)) {
        left_out_bytes += text.size();
        return;
      }
    } else {
      budget.charge(now, units - 1);
    }
    std::string shown = prefix;
    append_printable(shown, text);
    log_line(shown);
  }

  // The bytes of one read, `now` asked once for all of them.
  void take(std::string_view bytes, Clock::time_point now) {
    charged = false;
    take_bytes(bytes, now);
    // A read that logged nothing (the rest of a long line) still costs a
    // unit: a writer that never ends a line is read at the budget's pace,
    // and waits on its full pipe meanwhile, as any other flood. The count
    // of what was left out, when one is due, goes on that unit.
    if (!charged) {
      budget.charge(now, 1);
      if (count_due(now)) say_left_out(now);
    }
  }

  [[nodiscard]] bool count_due(Clock::time_point now) const {
    return (budget.refused() > 0 || left_out_bytes > 0) && (!last_left_out || now - *last_left_out >= left_out_interval);
  }

  void take_bytes(std::string_view bytes, Clock::time_point now) {
    while (!bytes.empty()) {
      if (cutting) {
        const size_t end = bytes.find('\n');
        left_out_bytes += std::min(end, bytes.size());
        if (end == std::string_view::npos) return;
        cutting = false;
        bytes.remove_prefix(end + 1);
        continue;
      }
      if (budget.wait_for_line(now) > Clock::duration::zero()) {
        // The budget is spent: every line this read ends is left out,
        // counted without being looked at, and the unfinished one waits.
        charged = true;
        const size_t last = bytes.rfind('\n');
        if (last != std::string_view::npos) {
          const auto ends = static_cast<uint64_t>(std::count(bytes.begin(), bytes.begin() + last + 1, '\n'));
          budget.refuse(ends);
          left_out_bytes += line.size() + last + 1 - ends;
          line.clear();
          bytes.remove_prefix(last + 1);
        }
        const size_t room = max_relayed_line - std::min(line.size(), max_relayed_line);
        if (bytes.size() >= room) {
          // A long line: left out whole, its first piece counted as a line.
          budget.refuse(1);
          left_out_bytes += line.size() + bytes.size();
          line.clear();
          cutting = true;
          return;
        }
        line.append(bytes);
        return;
      }
      const size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      const size_t room = max_relayed_line - line.size();
      if (piece.size() > room) {
        // A long line: its first piece is logged, cut between two
        // characters rather than inside one, and the rest is left out.
        line.append(piece.substr(0, room));
        bytes.remove_prefix(room);
        const size_t whole = whole_characters_prefix(line);
        const size_t cut = whole > 0 ? whole : line.size();
        emit(std::string_view(line).substr(0, cut), now);
        left_out_bytes += line.size() - cut;
        line.clear();
        cutting = true;
        continue;
      }
      if (end == std::string_view::npos) {
        line.append(piece);
        return;
      }
      line.append(piece);
      emit(line, now);
      line.clear();
      bytes.remove_prefix(end + 1);
    }
  }

  // Waits until `read_end` may be read: the budget allows a line and there
  // is something (or the writers' end). False once stopped.
  bool wait_for_input() {
    for (;;) {
      if (stopping.load()) return false;
      const auto wait = budget.wait_for_line(Clock::now());
      const bool spent = wait > Clock::duration::zero();
      pollfd fds[2] = {{stop ? stop->fd().get() : -1, POLLIN, 0}, {spent ? -1 : read_end.get(), POLLIN, 0}};
      int timeout = -1;
      if (spent) timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      if (!stop) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) return false;
      if (fds[0].revents != 0) stopping.store(true);
      if (fds[1].revents != 0) return !stopping.load();
    }
  }

  // Reads once; false at the pipe's end or on an error.
  bool read_once(std::vector<char>& buf) {
    const ssize_t n = ::read(read_end.get(), buf.data(), buf.size());
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    take(std::string_view(buf.data(), static_cast<size_t>(n)), Clock::now());
    return true;
  }

  void run() {
    set_thread_name("vorna-relay");
    std::vector<char> buf(read_bytes);
    bool open = true;
    while (open && wait_for_input()) open = read_once(buf);
    // Stopped: what the pipe still holds, without waiting for more or for
    // the budget.
    for (int i = 0; open && i < reads_after_stop; ++i) {
      pollfd p{read_end.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      open = read_once(buf);
    }
    const auto now = Clock::now();
    if (!line.empty()) emit(line, now);
    say_left_out(now);
  }
};

std::unique_ptr<LineRelay> LineRelay::start(Fd read_end, std::string prefix) {
  auto state = std::make_unique<State>();
  state->read_end = std::move(read_end);
  state->prefix = std::move(prefix);
  if (auto made = WakeEvent::make()) state->stop.emplace(std::move(*made));
  state->thread = std::thread([s = state.get()] { s->run(); });
  return std::unique_ptr<LineRelay>(new LineRelay(std::move(state)));
}

LineRelay::LineRelay(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}

LineRelay::~LineRelay() {
  state_->stopping.store(true);
  if (state_->stop) state_->stop->wake();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace vorna::platform
