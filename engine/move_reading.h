// engine/move_reading.h: what the kernel's move records of one read say
// moved where. A move is two records, its entry leaving one name
// (moved_from) and arriving at another (moved_to), paired by cookie; a
// watched folder that moves also reports its own move (moved_self), which
// names its watch. An exchange of two names (renameat2 with
// RENAME_EXCHANGE) is two moves, a to b and b to a, and so is a folder
// moved away and back.
//
// A folder's own record is paired with its move by identity, never by
// position: renames in different folders are not serialised by the
// kernel, and the records of several programs' renames interleave in the
// one queue, so the first moved_self after a move may well be another
// folder's. The record names a watch; the folder table knows where that
// folder is filed (its parent and name); the record belongs to the move
// whose old name that is. The kernel queues a move's records, its own
// record last, holding the locks of both folders it changes (and an
// exchange's six holding them throughout), so a folder's own record comes
// before any later record of a name made, removed or moved in either of
// them: the search for it ends there. Only records of other folders and
// of changes inside folders can come between a move and its own record,
// and they are told apart by the watch they name, not by their place.
#pragma once

#include <cstddef>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/inotify.h"

namespace vorna::engine {

inline constexpr size_t no_record = SIZE_MAX;

// Two moves back to back between the same two names: a to b, then b to a,
// each with its own cookie, nothing else changing names in either folder
// between their records. Any other record may come between and after
// them: the moves' own records (moved_self), and records of other folders
// and of changes inside folders (other programs' renames at the same
// moment); those are read in their own turn.
struct MovesBetween {
  size_t first_from = no_record, first_to = no_record, first_self = no_record;
  size_t second_from = no_record, second_to = no_record, second_self = no_record;
};

// Where a read may have cut a rename apart, so that the next read should
// be joined to it (looked for among the read's last join_look records):
// - ends_inside_move: a moved_from whose moved_to is not in the read and
//   whose folder changes names no more after it (paired_to's rule: were
//   its new name to come, it would come before that);
// - last_finished_moves: the moves wholly in the read (their moved_from
//   and moved_to) after which neither of their folders changes names
//   (only own records, changes inside folders and other folders' records
//   come after them), latest first, into `out`. The look for such a
//   move's own record does not close in the read, and the move is the
//   first half of an exchange when its new name was held when it was
//   made: the records alone tell neither, the caller's table does.
inline constexpr size_t join_look = 256;
[[nodiscard]] bool ends_inside_move(std::span<const platform::WatchRecord> records);
void last_finished_moves(std::span<const platform::WatchRecord> records,
                         std::vector<std::pair<size_t, size_t>>& out);

enum class MoveReading : uint8_t {
  exchange,   // the two names traded their entries
  two_moves,  // one folder made both moves: away and back
  undecided,  // neither move was reported by its folder: the records alone do not tell
};

// The records of one read, with where each folder's changes of names, each
// folder's own records, each cookie's new names and the lost records lie
// looked up once: a read of many moves whose other records never come (a
// move out of the watched tree) costs a lookup per move, not a pass over
// the rest of the read. The records must outlive it.
class MoveRecords {
 public:
  explicit MoveRecords(std::span<const platform::WatchRecord> records);

  // The moved_to paired with the moved_from at records[from]: the first
  // moved_to of its cookie after it, before any later change of names in
  // the folder it left (other folders' records may come between);
  // no_record when none in this read.
  [[nodiscard]] size_t paired_to(size_t from) const;

  // The own record (moved_self) of the folder watched as `wd` for the
  // move whose records are records[from] and records[to]: the first
  // moved_self of `wd` after records[to], looked for until a record of a
  // name made, removed or moved in either folder of the move. no_record
  // when none: the folder did not make that move, or the read ended
  // before its record.
  [[nodiscard]] size_t own_record(size_t from, size_t to, int32_t wd) const;

  // Whether this read holds where the search for the own record of the
  // move records[from] to records[to] ends (a later change of names in
  // either of its folders): a folder watched when the move was made,
  // whose own record is not found before that, did not make the move.
  // False when the read ends first, or records were lost first.
  [[nodiscard]] bool own_record_closes(size_t from, size_t to) const;

  // Whether the own record at records[self] may end a move onto `name` in
  // the folder watched as `folder`: the last change of names there before
  // it is that name's moved_to, with no records lost since.
  [[nodiscard]] bool may_end_arrival(size_t self, int32_t folder, std::string_view name) const;

  // The two moves starting at records[i], or none when the records there
  // are not two such moves. Their own records are left to read_moves.
  [[nodiscard]] std::optional<MovesBetween> moves_between(size_t i) const;

  // Reads two moves by the own records of the folders the table files at
  // their names: `at_a` the watch of the folder filed at a, `at_b` of the
  // one at b (-1: none there, or one without a watch). The folder at a
  // that reports both moves went away and back; one that reports the
  // first and not the second, or the folder at b reporting the second,
  // traded names. Sets m.first_self and m.second_self to the own records
  // found.
  [[nodiscard]] MoveReading read_moves(MovesBetween& m, int32_t at_a, int32_t at_b) const;

 private:
  // What a record is looked up as: a change of names in its folder, its
  // folder's own record, a new name of its cookie, or lost records.
  enum class Look : uint8_t { name_change, own, arrival, lost };
  // The first record after records[after] looked up as `look` of `value`
  // (a watch or a cookie), or no_record.
  [[nodiscard]] size_t next(Look look, uint32_t value, size_t after) const;
  // The first record after records[after] that changes names in the
  // folder `one` or `other`, unless records were lost first: no_record.
  [[nodiscard]] size_t next_in(size_t after, int32_t one, int32_t other) const;
  // Where the look for an own record of a move between the folders `left`
  // and `arrived`, after records[to], ends.
  [[nodiscard]] size_t own_look_end(size_t to, int32_t left, int32_t arrived) const;

  struct Found {
    uint64_t key;       // look << 32 | value
    uint32_t position;  // in records_
    auto operator<=>(const Found&) const = default;
  };
  std::span<const platform::WatchRecord> records_;
  std::vector<Found> found_;  // sorted: one look's records of one value together, in the order they came
};

}  // namespace vorna::engine
