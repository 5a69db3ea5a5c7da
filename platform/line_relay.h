// platform/line_relay.h: the lines another process writes to a pipe (a
// launched child's standard error), logged under its name as printable
// text and within a line budget, on a thread of its own.
#pragma once

#include <memory>
#include <string>

#include "platform/fd.h"

namespace vorna::platform {

class LineRelay {
 public:
  // Starts the reader of `read_end`. Each line is logged (log_line) as
  // `prefix` and the line as printable text (append_printable); of a line
  // longer than 4 KiB only the first 4 KiB are, and the rest of it, up to
  // its line feed, is left out. The log takes 100 units at once and then 10
  // a second on average, a line costing one per started 128 bytes: 10
  // ordinary lines a second, about 1.3 KiB of text. Among them goes the
  // line "<prefix><n> lines and <m> bytes not logged" (m: the bytes of the
  // lines left out and of the long lines' rests, line feeds apart), before
  // an allowed line at most once a second, and once more at the end. While
  // the budget is spent nothing is read, so a writer that keeps on waits on
  // its full pipe; what is read then is counted in bulk and left out, and
  // each read costs a unit even when it logs nothing (the rest of a line
  // that never ends). Idle, the reader blocks: it never wakes on a timer.
  [[nodiscard]] static std::unique_ptr<LineRelay> start(Fd read_end, std::string prefix);

  // Stops the reader: it logs what is still in the pipe (a bounded amount,
  // within the budget) and ends, and is joined. Call once the writers have
  // ended: the pipe's end then ends the reader anyway.
  ~LineRelay();
  LineRelay(const LineRelay&) = delete;
  LineRelay& operator=(const LineRelay&) = delete;

  struct State;

 private:
  explicit LineRelay(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace vorna::platform
