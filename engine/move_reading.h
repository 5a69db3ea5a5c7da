// engine/move_reading.h: what the kernel's move records of one read say
// moved where. A move is two records, its entry leaving one name
// (moved_from) and arriving at another (moved_to), paired by cookie; a
// watched folder that moves also reports its own move (moved_self) right
// after them, and so names the folder that made it. An exchange of two
// names (renameat2 with RENAME_EXCHANGE) is two moves, a to b and b to a,
// and so is a folder moved away and back: only which folders made the two
// moves tells them apart, never the disk, which later moves have changed
// by the time the records are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/inotify.h"

namespace vorna::engine {

inline constexpr size_t no_record = SIZE_MAX;

// The moved_self record of the move whose moved_to is records[to]: the
// first after it, before the next record of a move; no_record when none
// (no watched folder made the move, or the read ended first).
[[nodiscard]] size_t mover_record(std::span<const platform::WatchRecord> records, size_t to);

// Two moves back to back between the same two names: a to b, then b to a,
// each with its own cookie, each followed by its moved_self when a watched
// folder made it.
struct MovesBetween {
  size_t first_from = no_record, first_to = no_record, first_self = no_record;
  size_t second_from = no_record, second_to = no_record, second_self = no_record;
  size_t end = no_record;  // one past the last record they take
};
// The two moves starting at records[i], or none when the records there
// are not two such moves.
[[nodiscard]] std::optional<MovesBetween> moves_between(std::span<const platform::WatchRecord> records,
                                                        size_t i);

enum class MoveReading : uint8_t {
  exchange,   // the two names traded their entries
  two_moves,  // one folder made both moves: away and back
  undecided,  // no folder reported its own move: the records alone do not tell
};
// Two watched folders, or a watched one and an entry without a watch, that
// made one move each traded names; one folder that made both went and came
// back.
[[nodiscard]] MoveReading read_moves(std::span<const platform::WatchRecord> records, const MovesBetween& m);

}  // namespace vorna::engine
