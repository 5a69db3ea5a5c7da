// engine/change_watcher.h: follows one volume's folder tree with one kernel
// watch per folder and hands every read of change records, as an ordered
// batch of WatchEvent, to a sink on its own thread "vorna-watch". It knows
// nothing about the index.
//
// What keeps the index right:
// - Trusted as they come: the records of a watched folder's children
//   (made, removed, changed), each told with its folder's path as the
//   folder table has it when the record is read; a move's two records,
//   paired by cookie; and a folder's own record of its move, paired with
//   that move by identity (engine/move_reading.h): the record names its
//   watch, the table says where that folder is filed, and the record
//   belongs to the move that left that name, looked for only until the
//   next change of names in either folder of the move. Such a folder is
//   filed at the move's new name; two moves between two names are an
//   exchange or a round trip as those records say. A folder whose watch
//   has reported before a move (so it was in place when the move was
//   made), and whose own record does not come before either folder of the
//   move changes names again, did not make it, whatever the disk shows
//   now: the table filed it at that name from the disk after the move was
//   queued. It keeps the name until its own records move it, and the
//   folder that made the move is taken up where it arrived. An exchange
//   is told as renames (exchange_stand_in), so that the index carries both
//   folders and what changed in them meanwhile.
// - Why that holds whatever order the records come in: the kernel queues
//   a rename's records (its own record last, and an exchange's six
//   together) holding the locks of both folders it changes, and every
//   record of a name made, removed or moved in a folder holding that
//   folder's lock. Renames in other folders are not serialised with it
//   (several programs renaming at once), so their records, and those of
//   changes inside folders, may come between a move's records; they never
//   change names in its folders, and they are matched by the watches and
//   cookies they carry, never by their place. An old name still pending
//   when its folder's names change again left the watched tree. A read
//   that ends inside a rename is joined to the next (below).
// - Re-derived from the disk, by identity (inode and birth time, and the
//   watch the kernel hands back for a folder it watches): a move of a
//   watched folder whose own record the read does not settle (it ended
//   before the record, or before the move's new name; the folder's watch
//   may be younger than the move), two moves
//   between two names that neither folder reported, and a folder filed at
//   a name from the disk after the name's record was queued (one move's or
//   an exchange's). The folder found at the old name did not leave (nor,
//   in an exchange, the other); the one found at the new name is filed
//   there. A folder filed where a move's record put it, as the one that
//   made the move on the disk's word, is checked against the disk: one
//   found in its place that the table does not hold is watched and read
//   whole (NewTree), one the table holds elsewhere is left to the records
//   still to come. The folder filed there gives way to the one found (it
//   may have made the move and gone on ahead of the records), but for one
//   the sink's walk saw elsewhere that the disk still has there: it is
//   filed there (below), as is any folder a new one takes the name of.
//   One whose own record put it there is not checked: another
//   folder found there now came later (the disk is ahead of the records),
//   even one the table had filed there ahead of them and gave up for it,
//   and the records of its coming bring it. An own record that matches no
//   move where the table files the folder (its move was re-derived so, or
//   the disk's word took the folder for one that made another move, and
//   it made a later one) leaves it filed at the new name of a move the
//   record may end (the last change of names there before it); else its
//   place is in doubt: it keeps it when the disk has it there (or cannot
//   tell), else it is looked for where the sink's walk saw it (below),
//   else it is forgotten, and watched again where the records of its
//   arrival or a listing find it. A watch the kernel hands back for
//   a folder the table holds files that folder, not a new one. A folder
//   the disk could not tell of (its parent closed to this user) is taken
//   to have left, and the parent is listed again once it opens. Two moves
//   between two names that neither folder reported, where the disk cannot
//   tell a round trip from an exchange, file no folder at either name: the
//   folder filed there is forgotten, and both parents are listed again once
//   they can be read. A folder that left its name with no record of its
//   new one (moved into a folder that had no watch yet) is looked for where
//   the sink's walk last opened it: filed and read whole there when the
//   disk shows it there, else it left the tree.
// - Re-derived by listing: a folder that appeared, or whose place the
//   records cannot give (a move whose other half never came, a path gone
//   stale before its listing), is listed and read whole; its parent is
//   listed again by the sink. After lost records (the kernel's queue
//   overflowed: Rescan) the table holds moves no longer told, so every
//   folder is listed again from the root and each watched folder found
//   is filed where it is found; records lost again meanwhile start that
//   listing over from the root, and what it reads on the way is handed
//   over as any read is. The kernel queues the record of lost records
//   once: while it is still queued, records lost after those queued behind
//   it leave no record, so those are read (up to a queue's worth) before
//   that listing reads any folder; read after it, a move told by them,
//   whose later moves were lost, would file a folder back where it was
//   before. One that listing cannot reach (closed to this
//   user) is listed so, with every folder below it, once it opens.
//   Removals below the root are owed and told together
//   (engine/owed_removals.h).
// - Joined reads (move_join): a read that ends inside a rename is joined
//   to the next reads while they keep ending inside one, for at most
//   move_join of wall time and never past join_cap records, a quarter of
//   the kernel's queue (fs.inotify.max_queued_events). Inside a rename:
//   a moved_from whose moved_to has not come (nor a later change of names
//   in its folder); or, after a move that neither of its folders has
//   changed names since, the move's own record not yet read (the folder
//   the table files at its old name is watched) or a folder filed at its
//   new name (the first half of an exchange). A read that ends after a
//   finished move, its own record read with it, is handed over at once.
//   The join is a saving only: a rename read apart (a cut the join does
//   not cover, its wait or cap passed, or move_join 0) is re-derived as
//   above; a folder whose own record comes only in a later read is one
//   whose move the read does not settle.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/inotify.h"

namespace vorna::engine {

// Paths are relative to the watched root: "/"-separated, no leading "/",
// the names' raw on-disk bytes (not necessarily UTF-8; whoever shows them
// normalises them), so that every later access reaches the same file.
namespace watch_event {
struct Added {
  std::string path;
  bool operator==(const Added&) const = default;
};
struct Removed {
  std::string path;
  bool operator==(const Removed&) const = default;
};
struct Modified {
  std::string path;
  bool operator==(const Modified&) const = default;
};
struct Renamed {
  std::string from, to;
  bool operator==(const Renamed&) const = default;
};
// An exchange of two entries (renameat2 with RENAME_EXCHANGE) of `a` and
// `b` comes as three Renamed: `a` to this stand-in name in a's folder, `b`
// to `a`, the stand-in to `b`. No entry can have this name (it holds a NUL
// byte), so the renames name the entries that traded places and nothing else.
inline constexpr std::string_view exchange_stand_in{"\0exchanged", 10};
// A folder whose attributes or owner changed: it may have become readable
// (or unreadable), so the folder itself must be listed again, not only its
// parent. Comes after the folder's Modified.
struct Relist {
  std::string path;
  bool operator==(const Relist&) const = default;
};
// A folder that appeared (made, moved in, or readable again), watched now
// with every folder below it: what it holds is not reported entry by
// entry but read from disk as a whole, in place of whatever the index
// holds at this path. Handed over after the watches of all the folders it
// stands for were added, so whatever a later read of it misses comes as
// events; the events of those folders up to then are left out.
struct NewTree {
  std::string path;
  bool operator==(const NewTree&) const = default;
};
// Events were lost (the kernel's queue overflowed): the whole volume must
// be collected again. The watch goes on.
struct Rescan {
  bool operator==(const Rescan&) const = default;
};
// The watch has ended: errno of the failed read, ENOENT when the root was
// deleted, ENODEV when its file system was unmounted, ENOSPC when the
// kernel's watch limit ran out (see watch_limit_text).
struct Error {
  uint32_t code = 0;
  bool operator==(const Error&) const = default;
};
}  // namespace watch_event

using WatchEvent = std::variant<watch_event::Added, watch_event::Removed, watch_event::Modified,
                                watch_event::Renamed, watch_event::Relist, watch_event::NewTree,
                                watch_event::Rescan,
                                watch_event::Error>;
using WatchBatch = std::vector<WatchEvent>;

// Called on the watch thread with the non-empty batches of each read, in
// order: one, or several slices when a read's paths or a listing of new
// folders run long. The removal of an entry in a folder below the root may
// come after events read after it, even with a later read's batch while
// removals follow at once (a tree removed, deepest first; some seconds at
// most), but always before anything that moves or makes a folder, and with
// the path it was removed at; a folder removed after what it held is one
// Removed for all of it.
// Returns false when it wants no more paths for now (it will collect the
// volume again); the rest of that read then only adds watches, and the next
// read is handed over in full again. Released when the thread ends. Never
// called holding the watcher's locks: it may call folder_opened() and
// held_events(), but not stop() of its own watcher.
using WatchSink = std::function<bool(WatchBatch)>;

// The warning for a volume left unwatched because the kernel's watch limit
// ran out: it names the limit that binds this process (the host's
// fs.inotify.max_user_watches, or its user namespace's own when that is
// lower), its current value and how to raise it.
[[nodiscard]] std::string watch_limit_text();

class ChangeWatcher {
 public:
  static constexpr size_t read_buffer_bytes = 262144;  // one read; pairing of moves is within a read (joined)
  // A long listing of new folders hands the events read meanwhile over in
  // slices of about this many.
  static constexpr size_t slice_events = 4096;
  // Any batch is handed over once its events and paths hold about this many
  // bytes: a path is as long as its folder is deep, and one read of the
  // kernel's records deep down would otherwise hold thousands of them.
  static constexpr size_t slice_bytes = size_t{256} << 10;
  // How long a read that ends inside a rename waits for the rest (see
  // move_join above): wall time from the end of the read. Only a saving.
  static constexpr std::chrono::microseconds default_move_join{20000};
  // The most records a batch grows to by joining reads, for a kernel
  // queue of `queued` records: a quarter of it, so that a joined batch
  // is applied long before the queue can fill behind it.
  [[nodiscard]] static constexpr size_t join_cap(size_t queued) noexcept { return queued / 4; }

  // Starts watching the folder `root` (its own watch only; folders below get
  // theirs through folder_opened as the first collection walks them, and
  // by themselves when they appear later). Error texts: "감시 핸들을 열 수
  // 없음(오류 {errno})", "이벤트를 만들 수 없음", "감시 스레드를 만들 수
  // 없음: {strerror}", or watch_limit_text() when the watch limit is used up.
  // `move_join`: how long a read cut inside a rename waits for the rest.
  [[nodiscard]] static std::expected<ChangeWatcher, std::string> start(
      std::string_view root, WatchSink sink, std::chrono::microseconds move_join = default_move_join);
  // As above, reading from `source` in place of the system's inotify.
  [[nodiscard]] static std::expected<ChangeWatcher, std::string> start(
      std::string_view root, WatchSink sink, std::unique_ptr<platform::WatchSource> source,
      std::chrono::microseconds move_join = default_move_join);

  ChangeWatcher(ChangeWatcher&&) noexcept;
  ChangeWatcher& operator=(ChangeWatcher&&) noexcept;
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;
  ~ChangeWatcher();  // stop()

  // Stops and joins the watch thread; hands nothing more to the sink.
  // A second call does nothing.
  void stop();

  [[nodiscard]] const std::string& root() const noexcept { return root_; }
  // True once the watch thread has left its loop (stopped, or after an Error).
  [[nodiscard]] bool ended() const noexcept;

  // The change records the watch thread has read and folders it has queued
  // for listing, not yet handed to the sink: more than 0 only while it is
  // behind (a burst of records, a big tree moved in). Any thread.
  [[nodiscard]] uint64_t held_events() const noexcept;

  // Adds the watch of a folder that a walk has open as `dir_fd` (-1: by path
  // only). `path` is the folder's absolute path below the root, or its path
  // relative to the root. `parent_wd` is what this returned for the
  // folder's parent in the same walk (-1: unknown): the parent is found by
  // it, not by walking its path down the table, so a folder costs the same
  // however deep it lies; one the table does not file (the walk went on
  // below a folder that has moved or gone meanwhile) files none below it,
  // the records that bring them where they are do. Returns the folder's
  // watch descriptor, -1 when it got none. Safe from several walking threads at once and while the
  // watch runs; does nothing once the watch has ended. A full watch table
  // ends the watch with Error(ENOSPC).
  int32_t folder_opened(int dir_fd, std::string_view path, int32_t parent_wd = -1);

  // Takes up the folder at `rel` (relative to the root) that appeared
  // without an event of its own (a file system mounted over it went away):
  // the watch thread watches it and every folder below it and hands it
  // over as a NewTree, as it does for a folder made in a watched one (with
  // its Added). Nothing when its parent is not watched. Safe from any
  // thread; does nothing once the watch has ended.
  void take_up(std::string_view rel);

  struct Shared;  // state of the watch thread and folder_opened

 private:
  ChangeWatcher(std::string root, std::shared_ptr<Shared> shared, std::thread thread);

  std::string root_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace vorna::engine
