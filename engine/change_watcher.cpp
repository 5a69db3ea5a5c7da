#include "engine/change_watcher.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/collect.h"
#include "engine/held_folders.h"
#include "engine/move_reading.h"
#include "engine/owed_removals.h"
#include "engine/pending_names.h"
#include "engine/watch_tree.h"
#include "platform/dir_list.h"
#include "platform/thread.h"

namespace vorna::engine {

using platform::WatchKind;
using platform::WatchRecord;
namespace ev = watch_event;

struct ChangeWatcher::Shared {
  Shared(std::string root, std::unique_ptr<platform::WatchSource> src, int32_t root_wd,
         std::chrono::microseconds join)
      : root_abs(std::move(root)), source(std::move(src)), move_join(join), tree(root_wd) {}

  const std::string root_abs;  // absolute; no trailing '/' except for "/" itself
  const std::unique_ptr<platform::WatchSource> source;
  const std::chrono::microseconds move_join;  // see complete_last_move

  // Adds and removals of watches run under a shared hold of source_mu, so
  // that walking threads add at once; closing the source takes it whole.
  // Order: table_mu before source_mu.
  std::shared_mutex source_mu;
  bool closed = false;            // guarded by source_mu: the source is closed, no more adds

  std::mutex table_mu;
  WatchTree tree;                 // guarded by table_mu
  std::vector<int32_t> dropped;   // guarded by table_mu: scratch for removed watches

  // Folders open during one read, by watch descriptor: the watch
  // thread's own, given back before it waits again.
  HeldFolders<int32_t> open;

  // Folders to take up as if just made (take_up), relative paths: any
  // thread adds, the watch thread takes them at its next wake.
  std::mutex taken_up_mu;
  std::vector<std::string> taken_up;  // guarded by taken_up_mu

  std::atomic<bool> stop{false};
  std::atomic<bool> limit_hit{false};  // a watch was refused with ENOSPC: the watch ends
  std::atomic<bool> ended{false};
  // Records read and folders queued for listing that the watch thread has
  // not handed over yet (see held_events()).
  std::atomic<uint64_t> held{0};

  // root_abs joined with a relative path.
  [[nodiscard]] std::string absolute(std::string_view rel) const {
    if (rel.empty()) return root_abs;
    std::string p = root_abs;
    if (p.back() != '/') p.push_back('/');
    p.append(rel);
    return p;
  }
  // As absolute(), into the watch thread's own buffer, which keeps its
  // room: a deep folder's path is long, and a fresh string for every
  // folder of a chain was most of what watching it cost. Valid until the
  // next call.
  const std::string& absolute_scratch(std::string_view rel) {
    scratch_abs.assign(root_abs);
    if (!rel.empty()) {
      if (scratch_abs.back() != '/') scratch_abs.push_back('/');
      scratch_abs.append(rel);
    }
    return scratch_abs;
  }
  std::string scratch_abs;  // the watch thread's own

  // The watches added (or folders listed) since the last batch was handed
  // over, by descriptor, which the kernel does not hand out again soon
  // (node ids are reused from one read to the next): the watch thread's
  // own. Each is handed over with that batch as a NewTree, the topmost of
  // them standing for those below; until then the changes inside them are
  // left out, since the read of the whole folder after the hand-over sees
  // them.
  std::vector<int32_t> fresh;
  std::unordered_set<int32_t> fresh_set;

  // Records were lost (the kernel's queue overflowed): whatever moves
  // they told are not in the table, so every folder is listed again from
  // the root and each watched folder found is filed where the listing
  // finds it, by the watch the kernel hands back for it. The watch
  // thread's own; set until that listing ends.
  bool refile = false;
  // What that listing could not reach (a folder closed to this user, or
  // not found by the path it had): below it the lost records may have
  // moved folders anywhere. Such a folder, once it can be read, is listed
  // with every folder below it, each filed where it is found. By watch:
  // folders whose listing failed; by parent's watch and name: folders
  // that could not be opened at all. The watch thread's own.
  std::unordered_set<int32_t> refile_owed;
  std::set<std::pair<int32_t, std::string>> refile_owed_at;
  // Records that may still be queued behind the record of lost records,
  // read before that listing reads any folder. The kernel queues that
  // record once: while it is queued, records lost after those queued
  // behind it leave no record of their own, so those behind it may be
  // older than the disk with the moves that followed them lost. Read after
  // the listing filed a folder, they would move it back to a name it has
  // left; read before, the listing files it where the disk has it. At most
  // the queue's size; a read that finds none left ends it. The watch
  // thread's own.
  size_t behind_lost = 0;

  // Removals read and not told yet: the watch thread's own, under table_mu.
  OwedRemovals owed;
  // Folders the sink's walk opened at another place than the table files
  // them, by watch: the parent's watch and the name there. The table keeps
  // its place, the records tell where the folder went, but for a move into
  // a folder not yet watched when it was made: no record tells its new name,
  // and it is found where the walk saw it (found_where_seen).
  // Under table_mu; each entry is checked on the disk when used. One per
  // folder the table files at most: an entry goes when it is used and with
  // the folder's watch (remove_dropped), so it needs no bound of its own;
  // one that dropped entries would leave a folder moved during a walk
  // unfollowed until the volume is collected again. Reading one of the
  // folder's moves does not make its sighting stale: the walk may have
  // seen it where a later move, whose new name no record tells, takes it.
  std::unordered_map<int32_t, std::pair<int32_t, std::string>> seen_elsewhere;
  void note_seen_elsewhere(uint32_t node, int32_t wd, int32_t parent_wd, std::string_view name) {
    if (parent_wd < 0) return;
    const uint32_t up = tree.parent(node);
    if (up != WatchTree::none && tree.wd(up) == parent_wd && tree.name(node) == name) return;
    seen_elsewhere.insert_or_assign(wd, std::pair{parent_wd, std::string(name)});
  }
  void note_fresh(int32_t wd) {
    if (wd >= 0 && fresh_set.insert(wd).second) fresh.push_back(wd);
  }
  [[nodiscard]] bool is_fresh(int32_t wd) const { return fresh_set.contains(wd); }

  // The folder filed at the relative path `rel` ("" the root), or none when
  // a folder on the way is not filed under that name. Holds table_mu.
  [[nodiscard]] uint32_t filed_folder(std::string_view rel) const {
    uint32_t at = WatchTree::root;
    size_t pos = 0;
    while (pos <= rel.size() && at != WatchTree::none) {
      const size_t slash = std::min(rel.find('/', pos), rel.size());
      if (slash > pos) at = tree.child(at, rel.substr(pos, slash - pos));
      pos = slash + 1;
    }
    return at;
  }
  // The absolute path of the folder that holds `abs`.
  [[nodiscard]] static std::string absolute_parent(std::string_view abs) {
    const size_t slash = abs.rfind('/');
    return std::string(abs.substr(0, slash == 0 ? 1 : slash));
  }

  // Removes the watches that the last tree updates dropped. Holds table_mu.
  void remove_dropped() {
    if (dropped.empty()) return;
    if (!seen_elsewhere.empty())
      for (int32_t wd : dropped) seen_elsewhere.erase(wd);
    std::shared_lock lock(source_mu);
    if (!closed)
      for (int32_t wd : dropped) source->remove_watch(wd);
    dropped.clear();
  }

  // Watches the folder at `abs` (open as `dir_fd`, or -1); nothing when it
  // cannot be watched (gone, another mount), the watch has ended or the
  // watch limit is reached, which also wakes the watch thread to end it.
  // The error is the errno, 0 when no add was tried.
  [[nodiscard]] std::expected<int32_t, int> add_watch(std::string_view abs, int dir_fd) {
    if (limit_hit.load()) return std::unexpected(0);
    std::shared_lock lock(source_mu);
    if (closed) return std::unexpected(0);
    auto wd = dir_fd >= 0 ? source->add_watch_fd(dir_fd, abs) : source->add_watch(abs);
    if (wd) return *wd;
    if (wd.error().err == ENOSPC) {
      limit_hit = true;
      source->wake();
    }
    return std::unexpected(wd.error().err);
  }

  // The nearest folder above `node` that the watch thread holds open, and
  // the names from there down to `node` as the table has them (a held,
  // node a/b/c: "b/c"); none held: a null fd. A deep folder is reached
  // from there by a name per folder between, not by every name of its
  // path from the root. Holds table_mu.
  struct HeldAbove {
    const platform::Fd* dir = nullptr;
    std::string rest;
  };
  [[nodiscard]] HeldAbove held_above(uint32_t node) const {
    HeldAbove out;
    if (open.empty()) return out;
    size_t bytes = 0;
    uint32_t at = node;
    for (uint32_t up = tree.parent(at); up != WatchTree::none; at = up, up = tree.parent(up)) {
      bytes += tree.name(at).size() + 1;
      out.dir = open.find(tree.wd(up));
      if (out.dir == nullptr) continue;
      // The names between, filled in from the end.
      out.rest.assign(bytes - 1, '/');
      size_t end = out.rest.size();
      for (uint32_t n = node; n != up; n = tree.parent(n)) {
        const std::string_view name = tree.name(n);
        end -= name.size();
        out.rest.replace(end, name.size(), name);
        if (end > 0) --end;  // past its '/'
      }
      return out;
    }
    return out;
  }

  // Opens the folder watched as `wd` at `rel`, its path as the table has it
  // now, for listing: the fd held since it got its watch when there is
  // one, else beneath the nearest held folder above it (`above`, from
  // held_above under the same hold of table_mu), else by its path. A path
  // (or the names below a held folder) is stale while a move or
  // replacement of a folder on the way is not read yet, and then leads to
  // another folder, or none. The kernel tells which folder it reached: one
  // watched already keeps its descriptor, one not watched gets a new one
  // (left to the event that brought that folder there, which files it).
  // None unless it reaches the watched folder and it can be opened. Watch
  // thread only.
  [[nodiscard]] std::optional<platform::Fd> open_watched(int32_t wd, const HeldAbove& above, const std::string& rel) {
    if (wd < 0) return std::nullopt;
    if (auto held = open.take_unlisted(wd)) return held;
    const std::string& abs = absolute_scratch(rel);
    std::expected<platform::Fd, platform::ListFailure> dir =
        above.dir != nullptr ? platform::open_folder_beneath(*above.dir, above.rest)
                             : platform::open_folder(abs, /*follow_link=*/rel.empty());
    if (!dir) return std::nullopt;
    const auto reached = add_watch(abs, dir->get());
    if (!reached || *reached != wd) return std::nullopt;
    return std::move(*dir);
  }

  // Watches the child folder `name` of `parent`, open as `parent_dir`, and
  // files it there; none when it gets no watch. It is opened beneath the
  // parent's fd, not by its path, so that it is the parent's child whatever
  // the table's paths say; a child gone meanwhile has its own event to
  // come. `rel` is its relative path (the watch falls back on it only
  // where an fd cannot be watched). A folder the table holds already (the
  // kernel hands back its descriptor and its identity is the one filed) is
  // only moved here: its watches and those below it are in place, so
  // `known` is set and it is not to be listed; one that moved is read
  // whole by the sync thread (a NewTree), since changes inside it may have
  // been reported under its old path meanwhile. Holds table_mu.
  uint32_t watch_child(uint32_t parent, const platform::Fd& parent_dir, std::string_view name,
                       const std::string& rel, bool& known) {
    known = false;
    // A watch dropped from the table but still held would be handed back
    // for the same folder, filed, and then removed under the new entry.
    remove_dropped();
    auto dir = platform::open_folder_beneath(parent_dir, name);
    if (!dir) return WatchTree::none;
    const auto wd = add_watch(absolute_scratch(rel), dir->get());
    if (!wd) return WatchTree::none;
    if (const uint32_t seen = tree.by_wd(*wd); seen != WatchTree::none && tree.alive(seen)) {
      const auto id = platform::identify_folder(*dir);
      if (id && tree.identity_is(seen, id->inode, id->birth_time)) {
        const bool moved = tree.parent(seen) != parent || tree.name(seen) != name;
        tree.add(parent, name, *wd, dropped);  // (left where it is when the table is stale above)
        remove_dropped();
        known = true;
        if (moved) note_fresh(*wd);
        return seen;
      }
    }
    const uint32_t node = tree.add(parent, name, *wd, dropped);
    remove_dropped();
    note_identity(node, *dir);
    if (node != WatchTree::none) note_fresh(*wd);
    // Listed next, or the parent of the next folder made.
    if (node != WatchTree::none) open.keep(*wd, std::move(*dir), /*listed=*/false);
    return node;
  }

  // Whether the folder filed as `node`, the child `name` of `parent`, is
  // found there now. Then it is not the folder that has just left that
  // name but one that took the name after it and was watched by that path
  // before the move was read (its own arrival comes later); the folder
  // that left is watched where it arrives. A parent that cannot be opened
  // (closed to this user, or its path stale) cannot tell: the folder is
  // taken to have left, and the parent is listed again once it opens or
  // its own move is read, which watches whatever it holds then.
  bool still_there(uint32_t parent, const std::string& parent_rel, std::string_view name, uint32_t node) {
    const platform::Fd* dir = open_parent(parent, parent_rel);
    if (dir == nullptr) {
      tree.mark_incomplete(parent);
      return false;
    }
    const auto child = platform::open_folder_beneath(*dir, name);
    if (!child) return false;
    std::string rel = parent_rel;
    if (!rel.empty()) rel.push_back('/');
    rel.append(name);
    const auto wd = add_watch(absolute_scratch(rel), child->get());
    return wd && *wd == tree.wd(node);
  }

  // The folder `node` open, checked to be the one watched, or null; held
  // for the rest of the read (many folders made in one folder are common,
  // and so is a chain). Valid until the next folder is held.
  const platform::Fd* open_parent(uint32_t node, const std::string& rel) {
    const int32_t wd = tree.wd(node);
    if (const platform::Fd* held = open.find(wd)) return held;
    auto dir = open_watched(wd, held_above(node), rel);
    if (!dir) return nullptr;
    open.keep(wd, std::move(*dir), /*listed=*/false);
    return open.find(wd);
  }

  // A folder that left its name with no record of its new one, seen by the
  // sink's walk in another folder of the tree: that folder had no watch
  // when it moved in, and got one since. Filed there when the disk still
  // has it there, and read whole (what changed in it meanwhile was told at
  // its old path); else it left the tree.
  bool found_where_seen(uint32_t node) {
    const int32_t wd = tree.wd(node);
    const auto seen = seen_elsewhere.find(wd);
    if (seen == seen_elsewhere.end()) return false;
    const auto [parent_wd, name] = std::move(seen->second);
    seen_elsewhere.erase(seen);
    const uint32_t parent = tree.by_wd(parent_wd);
    if (parent == WatchTree::none || !tree.alive(parent)) return false;
    for (uint32_t p = parent; p != WatchTree::none; p = tree.parent(p)) {
      if (p == node) return false;  // not below itself: the table is stale there
    }
    std::string parent_rel;
    tree.append_path(parent, parent_rel);
    if (!still_there(parent, parent_rel, name, node)) return false;
    tree.attach(node, parent, name, dropped);
    note_fresh(wd);
    return true;
  }

  // The watched folder the table files as `name` below `parent`, about to
  // give way to another folder found there: one the sink's walk saw
  // elsewhere that the disk still has there left this name ahead of the
  // records, into a folder that had no watch yet, and no record will tell
  // where it went. It is filed where it was seen (found_where_seen), not
  // dropped with every folder below it. Holds table_mu; called before the
  // parent is taken from `open` (it may hold other folders there).
  void keep_seen_elsewhere(uint32_t parent, std::string_view name) {
    if (seen_elsewhere.empty()) return;
    const uint32_t named = tree.child(parent, name);
    if (named != WatchTree::none && tree.wd(named) >= 0 && seen_elsewhere.contains(tree.wd(named)))
      found_where_seen(named);
  }

  // Files the identity of the folder open as `dir` with its node. Holds table_mu.
  void note_identity(uint32_t node, platform::FdView dir) {
    if (node == WatchTree::none) return;
    if (const auto id = platform::identify_folder(dir)) tree.set_identity(node, id->inode, id->birth_time);
  }
};

namespace {

std::string open_failure(int err) { return "감시 핸들을 열 수 없음(오류 " + std::to_string(err) + ")"; }

// Bytes an event keeps in a batch: the event and the paths it names.
size_t event_bytes(const WatchEvent& e) {
  return sizeof(WatchEvent) + std::visit(
                                  [](const auto& v) -> size_t {
                                    if constexpr (requires { v.from; }) return v.from.size() + v.to.size();
                                    else if constexpr (requires { v.path; }) return v.path.size();
                                    else return 0;
                                  },
                                  e);
}

// Hands batches to the sink: a read's events, and a long read's or
// listing's in slices of at most slice_events or about slice_bytes, so
// that a big tree moved in or a burst of changes deep down never sits in
// memory as one long path per entry. Once the sink has said that it wants
// no more paths (it will collect the volume again), no more are made until
// the next read (a listing's reads too) or the folders watched meanwhile
// are handed over: the read goes on only to keep the folder table and the
// listing only to watch the folders.
class Emitter {
 public:
  Emitter(ChangeWatcher::Shared& s, WatchSink& sink) : s_(s), sink_(sink) {}

  // Appends an event, built in place (a temporary variant trips GCC 12's
  // maybe-uninitialized check under the sanitizers); one that names paths
  // is left out while the sink wants none. Never calls the sink nor takes
  // table_mu, so the translation may call it holding that: whoever holds
  // it hands the slice over once full() and the lock is let go.
  template <class T, class... Args>
  void put(Args&&... args) {
    constexpr bool names_paths = !std::is_same_v<T, ev::Rescan> && !std::is_same_v<T, ev::Error>;
    if (names_paths && !wants_paths_) return;
    batch_.emplace_back(std::in_place_type<T>, std::forward<Args>(args)...);
    bytes_ += event_bytes(batch_.back());
  }

  [[nodiscard]] bool wants_paths() const { return wants_paths_; }
  // A new read: the sink is asked again.
  void next_read() { wants_paths_ = true; }
  // The slice holds slice_events events or slice_bytes.
  [[nodiscard]] bool full() const {
    return batch_.size() >= ChangeWatcher::slice_events || bytes_ >= ChangeWatcher::slice_bytes;
  }

  // The folders watched since the last hand-over, then the batch. Takes
  // table_mu; not to be called holding it.
  void flush() {
    hand_over_fresh();
    hand_over();
  }
  void flush_if_full() {
    if (full()) flush();
  }
  // The events so far, without the folders watched meanwhile (a listing
  // still running adds folders below them). Not to be called holding table_mu.
  void hand_over_events() { hand_over(); }

 private:
  void hand_over() {
    bytes_ = 0;
    if (batch_.empty()) return;
    if (s_.stop.load()) {
      batch_.clear();
      return;
    }
    if (!sink_(std::exchange(batch_, WatchBatch{}))) wants_paths_ = false;
  }

  // The folders watched since the last hand-over, as one NewTree for each
  // of them whose parent is not among them. Every watch they stand for is
  // in place by now, so a read of them after this batch misses nothing
  // that no event will tell. Full slices go to the sink between holds of
  // the table.
  void hand_over_fresh() {
    if (s_.fresh.empty()) return;
    // Offered even when the sink refused paths earlier in this read: what
    // changed in these folders since they were listed is left to this read
    // of them, and a refusal covers only what came before it (the
    // collection it waits for starts later), not a collection started since.
    wants_paths_ = true;
    std::string rel;
    for (size_t i = 0; i < s_.fresh.size() && wants_paths_;) {
      {
        std::lock_guard lock(s_.table_mu);
        for (; i < s_.fresh.size() && !full(); ++i) {
          const uint32_t node = s_.tree.by_wd(s_.fresh[i]);
          if (node == WatchTree::none || !s_.tree.alive(node)) continue;  // gone since
          const uint32_t up = s_.tree.parent(node);
          if (up == WatchTree::none) continue;  // the root
          if (s_.is_fresh(s_.tree.wd(up))) continue;
          rel.clear();
          s_.tree.append_path(node, rel);
          put<ev::NewTree>(rel);
        }
      }
      if (full()) hand_over();
    }
    s_.fresh.clear();
    s_.fresh_set.clear();
  }

  ChangeWatcher::Shared& s_;
  WatchSink& sink_;
  WatchBatch batch_;
  size_t bytes_ = 0;  // event_bytes of batch_
  bool wants_paths_ = true;
};

// One read's records into events, and the folder table kept in step.
class Translator {
 public:
  Translator(ChangeWatcher::Shared& s, Emitter& out) : s_(s), out_(out), pending_(s.tree) {}

  // Returns false when the watch must end (an Error was appended). With
  // `carry`, the removals still owed after a read of nothing but removals
  // stay owed (engine/owed_removals.h): the caller reads on at once, and settles
  // them (settle()) when no more follow.
  bool translate(const std::vector<WatchRecord>& records, bool carry = false) {
    std::unique_lock lock(s_.table_mu);
    const int32_t root_wd = s_.tree.wd(WatchTree::root);
    bool go_on = true;
    bool removals_only = true;
    taken_.clear();
    // Looked up once, when the read holds a move.
    std::optional<MoveRecords> moves;
    for (size_t i = 0; i < records.size(); ++i, ++record_) {
      if (out_.full()) hand_over(lock);
      const WatchRecord& r = records[i];
      // Its watch was in place for every record after this one.
      if (const uint32_t named = s_.tree.by_wd(r.wd); named != WatchTree::none) s_.tree.note_reported(named);
      if (i < taken_.size() && taken_[i]) continue;  // read with a move before it
      switch (r.kind) {
        case WatchKind::deleted:
        case WatchKind::self_deleted:
        case WatchKind::ignored:
        case WatchKind::moved_self:
        case WatchKind::other:
          break;
        default:
          removals_only = false;
          // A folder moved, made or opened up is filed or moved in the
          // table: the removals owed so far are told with the paths they
          // happened at.
          if (r.kind == WatchKind::moved_from || r.kind == WatchKind::moved_to || r.is_dir) pay_owed(lock);
      }
      if (s_.owed.size() > ChangeWatcher::slice_events) {
        s_.owed.forget_gone(s_.tree);
        if (s_.owed.size() > ChangeWatcher::slice_events / 2) pay_owed(lock);
      }
      own_ = Own::not_looked_for;
      if (r.kind == WatchKind::moved_from) {
        if (!moves) moves.emplace(records);
        if (auto m = moves->moves_between(i)) {
          const MoveReading how =
              moves->read_moves(*m, watch_filed_at(records[m->first_from]), watch_filed_at(records[m->first_to]));
          const Trip trip =
              how == MoveReading::undecided ? round_trip(records[i], records[m->second_from]) : Trip::no;
          if (how == MoveReading::exchange || (how == MoveReading::undecided && trip != Trip::yes)) {
            exchange(records, *m, trip == Trip::unknown);
            // Records of other folders between its four are read next.
            for (const size_t at : {m->first_to, m->second_from, m->second_to, m->first_self, m->second_self})
              read_with_move(records.size(), at);
            continue;
          }
        }
        // A watched folder reports its own move: the folder filed at the
        // old name made it when its watch's record follows. A move whose
        // new name is not in this read (the read ended between its two
        // records) has no own record to look for: the folder filed at the
        // old name may not be the one that left it (a folder moved there
        // over another whose exchange is still being read), so the disk
        // tells, as for one that does not report it. One whose watch has
        // reported before the move, and whose own record does not come
        // before the move's folders change names again, did not make it,
        // wherever the disk shows it now: the table filed it here from the
        // disk after the move was queued.
        if (const int32_t wd = r.is_dir ? watch_filed_at(r) : -1; wd >= 0) {
          const size_t to = moves->paired_to(i);
          if (to == no_record) {
            own_ = Own::missing;
          } else if (const size_t self = moves->own_record(i, to, wd); self != no_record) {
            own_ = Own::found;
            read_with_move(records.size(), self);
          } else {
            own_ = s_.tree.has_reported(s_.tree.by_wd(wd)) && moves->own_record_closes(i, to) ? Own::not_made
                                                                                             : Own::missing;
          }
        }
      }
      switch (r.kind) {
        case WatchKind::overflow:
          // Listed from the root again even while a listing for earlier
          // lost records runs: the folders it has listed already may have
          // moved in the records lost now.
          out_.put<ev::Rescan>();
          s_.refile = true;
          s_.behind_lost = s_.source->queued_records_limit();
          s_.refile_owed.clear();  // (what the listing from the root cannot reach is owed again)
          s_.refile_owed_at.clear();
          new_folders_.push_back(WatchTree::root);
          continue;
        case WatchKind::unmounted:
          finish_pending();
          out_.put<ev::Error>(ENODEV);
          go_on = false;
          break;
        case WatchKind::self_deleted:
        case WatchKind::ignored:
          if (r.wd == root_wd) {
            finish_pending();
            out_.put<ev::Error>(ENOENT);
            go_on = false;
            break;
          }
          if (r.kind == WatchKind::self_deleted) {
            s_.owed.folder_deleted(r.wd, std::chrono::steady_clock::now());
            continue;
          }
          // A folder below whose watch is gone: it was deleted (its parent
          // reports that, before or after) or its watch removed; forget it
          // and what is below. Only a deleted one can take the removals
          // owed in it along into its own.
          if (const uint32_t gone = s_.tree.by_wd(r.wd); gone != WatchTree::none) {
            if (!s_.owed.deleted_itself(r.wd)) pay_owed(lock);
            drop(gone);
          }
          continue;
        case WatchKind::moved_self:
          // One paired with its move was read with it (taken_ above).
          if (!moves) moves.emplace(records);
          own_unpaired(lock, *moves, i, r.wd);
          continue;
        case WatchKind::other:
          continue;
        default:
          child_event(r);
          continue;
      }
      break;
    }
    finish_pending();
    if (!go_on) {
      s_.owed.clear();  // the watch ends: its next start collects the volume again
    } else if (!carry || !removals_only || !new_folders_.empty()) {
      pay_owed(lock);  // (new folders are listed next, which files folders)
    }
    s_.owed.forget_gone(s_.tree);  // before their node ids are handed out again
    s_.remove_dropped();
    s_.tree.recycle();
    return go_on;
  }

  // Marks records[at] (of `count`) as read with a move before it.
  void read_with_move(size_t count, size_t at) {
    if (at == no_record) return;
    taken_.resize(count);
    taken_[at] = 1;
  }

  // A folder's own record, records[self], that no move of the read was
  // paired with (the folder the table files at the old name of the move it
  // ends is another, or none). The table may file the folder at that
  // move's new name already (from the disk, ahead of the records), or its
  // move was read apart from it and re-derived from the disk; or the table
  // files it where a guess put it: taken, not found at a name another
  // folder left, for the one that left (still_there), it made a later move
  // instead, one whose old name the table did not file it at. Filed at the
  // new name of a move it may end, it keeps it. Else its place is in
  // doubt: kept where the disk has it where the table files it (or cannot
  // tell); else looked for where the sink's walk saw it; else forgotten,
  // as a folder that left its name with no record of its new one, and
  // watched again where the records of its arrival, or a listing of the
  // folder that holds it, find it. Left filed by the guess, it would keep a
  // name it no longer has, and tell what changes in it under that.
  void own_unpaired(std::unique_lock<std::mutex>& lock, const MoveRecords& moves, size_t self, int32_t wd) {
    const uint32_t node = s_.tree.by_wd(wd);
    if (node == WatchTree::none || !s_.tree.alive(node)) return;
    const uint32_t up = s_.tree.parent(node);
    // The root; or a folder whose old name is pending: its new one, or the
    // end of the read, tells.
    if (up == WatchTree::none || s_.tree.child(up, s_.tree.name(node)) != node) return;
    if (moves.may_end_arrival(self, s_.tree.wd(up), s_.tree.name(node))) return;
    std::string parent_rel;
    s_.tree.append_path(up, parent_rel);
    // A parent that cannot be opened (closed to this user, or its path
    // stale) cannot tell: the folder keeps its place.
    if (s_.open_parent(up, parent_rel) == nullptr) return;
    const std::string name(s_.tree.name(node));
    if (s_.still_there(up, parent_rel, name, node)) return;
    // What was removed in it is told at the paths it happened at, not
    // taken along as its own removal: the records have not moved it away.
    pay_owed(lock);
    if (s_.tree.by_wd(wd) != node || !s_.tree.alive(node)) return;  // refiled by a walk meanwhile
    if (!s_.found_where_seen(node)) drop(node);
  }

  // Tells the removals still owed (see translate's `carry`).
  void settle() {
    std::unique_lock lock(s_.table_mu);
    pay_owed(lock);
  }

  // Folders that appeared: watched already, still to be listed.
  std::vector<uint32_t>& new_folders() { return new_folders_; }

 private:
  void child_event(const WatchRecord& r) {
    // A folder's own changes come again, with its name, from its parent;
    // the root's have no parent to come from. Its mode or owner changed:
    // it is listed again, and what could not be watched below it while it
    // was closed is watched now.
    if (r.name.empty()) {
      if (r.kind == WatchKind::modified && r.wd == s_.tree.wd(WatchTree::root)) {
        if (!s_.is_fresh(r.wd)) out_.put<ev::Relist>(std::string());
        s_.tree.take_incomplete(WatchTree::root, new_folders_);
      }
      return;
    }
    // An old name still pending in this folder left the tree: its new name
    // would have come before any later change of names here. It is told
    // before a name leaves, or one arrives under its name; after one
    // arrives under another name, which may be the folder that left, back
    // by a way no watch saw (found by its identity, it keeps its watches).
    if (r.kind == WatchKind::deleted || r.kind == WatchKind::moved_from) {
      finish_pending_in(r.wd, r.wd);
    } else if (r.kind == WatchKind::created || r.kind == WatchKind::moved_to) {
      finish_pending_named(r.wd, r.name);
    }
    struct Later {
      Translator& t;
      const WatchRecord& r;
      ~Later() {
        if (r.kind == WatchKind::created || r.kind == WatchKind::moved_to) t.finish_pending_in(r.wd, r.wd);
      }
    } later{*this, r};
    const uint32_t folder = s_.tree.by_wd(r.wd);
    if (folder == WatchTree::none) return;  // a watch already forgotten
    // A folder watched since the last hand-over is read whole after it:
    // what comes and goes in it meanwhile needs no event of its own.
    const bool covered = s_.is_fresh(r.wd);
    if (r.kind == WatchKind::deleted) {
      // A folder removed takes the removals owed in it along (drop), and
      // its own is owed in turn: no path is made here.
      if (r.is_dir) drop(s_.tree.child(folder, r.name));
      if (!covered) removed(folder, r.name);
      return;
    }
    // A file's change that the sink will not take keeps nothing in the table.
    if (!r.is_dir && !out_.wants_paths() && r.kind != WatchKind::moved_from && r.kind != WatchKind::moved_to) return;
    // Below a deep chain a path runs to megabytes: it is built once, with
    // room for the name, and the folder's own path is copied out of it only
    // where a folder's record needs both.
    std::string path, folder_path;
    s_.tree.append_path(folder, path, 1 + r.name.size());
    if (r.is_dir || r.kind == WatchKind::moved_from || r.kind == WatchKind::moved_to) folder_path = path;
    if (!path.empty()) path.push_back('/');
    path.append(r.name);
    // The path handed over: a file's is not needed after it.
    const auto handed = [&]() -> std::string { return r.is_dir ? path : std::move(path); };

    switch (r.kind) {
      case WatchKind::created:
        if (!covered) out_.put<ev::Added>(handed());
        if (r.is_dir) appeared(folder, folder_path, r.name, path);
        break;
      case WatchKind::modified:
        if (!covered) out_.put<ev::Modified>(handed());
        if (r.is_dir) opened_up(folder, folder_path, r.name, path, covered);
        break;
      case WatchKind::moved_from: {
        bool reported = false;
        uint32_t left = r.is_dir ? s_.tree.child(folder, r.name) : WatchTree::none;
        if (left != WatchTree::none) {
          if (own_ == Own::found) {
            // The folder filed here said so itself: it made the move, even
            // when it is back by now (moved away and back).
            s_.tree.forget_took_name(left);
            reported = true;
          } else if (own_ == Own::not_made) {
            // Another folder left this name before the one filed here came;
            // the one that left is taken up where it arrived.
            s_.tree.forget_took_name(left);
            left = WatchTree::none;
          } else if (own_ == Own::missing || s_.tree.took_name(left) || s_.is_fresh(s_.tree.wd(left))) {
            // Not certain: a watched folder that does not report the move
            // (another folder made it, one the table filed here from the
            // disk after this record was queued), or one filed here that
            // way, whose own record is not in this read. The disk tells:
            // the folder still found here did not leave; the one that left
            // is taken up where it arrived, by its identity.
            s_.tree.forget_took_name(left);
            if (s_.still_there(folder, folder_path, r.name, left)) left = WatchTree::none;
          }
          // Out of the name index until its new name is known, so that a
          // new folder of the same name meanwhile is not mistaken for it.
          if (left != WatchTree::none) s_.tree.detach(left);
        }
        pending_.add(r.cookie, r.wd, r.name, std::move(path), left, reported);
        break;
      }
      case WatchKind::moved_to:
        if (auto left = pending_.take_cookie(r.cookie)) {
          out_.put<ev::Renamed>(std::move(left->from), path);
          if (left->node != WatchTree::none) {
            const uint32_t moved = left->node;
            s_.tree.attach(moved, folder, r.name, s_.dropped);
            // Folders below it whose children were missed at the old path.
            s_.tree.take_incomplete(moved, new_folders_);
            // A folder that reported the move holds the new name until its
            // own records move it on: another folder found there now came
            // later (the disk is ahead of the records), and the records of
            // its coming bring it. Only a folder taken to have made the move
            // from the disk is checked there.
            if (!left->reported) confirm(moved, folder, folder_path, r.name, path);
          } else if (r.is_dir) {
            appeared(folder, folder_path, r.name, path);  // a folder we never watched
          }
        } else {
          if (!covered) out_.put<ev::Added>(path);
          if (r.is_dir) appeared(folder, folder_path, r.name, path);
        }
        break;
      default:
        break;
    }
  }

  // A folder made or moved in: watch it now, list it after the read. Its
  // parent is marked incomplete when the parent's path has gone stale: the
  // parent is listed again once its move is read. Another watched folder
  // the table files at that name gives way to it, but for one the sink's
  // walk saw elsewhere (keep_seen_elsewhere).
  void appeared(uint32_t parent, const std::string& parent_rel, std::string_view name,
                const std::string& rel) {
    s_.keep_seen_elsewhere(parent, name);
    const platform::Fd* dir = s_.open_parent(parent, parent_rel);
    if (dir == nullptr) {
      s_.tree.mark_incomplete(parent);
      return;
    }
    bool known = false;
    const uint32_t node = s_.watch_child(parent, *dir, name, rel, known);
    forget_dropped_pending();
    if (node == WatchTree::none) return;
    // The folder whose old name is pending, found at its new place (its new
    // name came with another cookie, or a move above it is not read yet):
    // it has not left the tree.
    pending_.found(node);
    // A folder watched already is not listed again, but for the folders
    // below it whose listing missed their children at a stale path.
    if (known) {
      s_.tree.take_incomplete(node, new_folders_);
    } else {
      new_folders_.push_back(node);
    }
  }

  // The watch of the folder the table files at the name `r` tells of, or
  // -1 (none there, or one without a watch).
  int32_t watch_filed_at(const WatchRecord& r) const {
    if (r.name.empty()) return -1;
    const uint32_t folder = s_.tree.by_wd(r.wd);
    if (folder == WatchTree::none) return -1;
    const uint32_t node = s_.tree.child(folder, r.name);
    return node == WatchTree::none ? -1 : s_.tree.wd(node);
  }

  // Whether the four records that look like an exchange of `a` and `b`
  // (`c` the entry leaving `b`), which neither folder reported, are a
  // folder moved away and back: the table holds a folder at `a` and none
  // at `b`, and that folder is at `a` on disk now (its identity). They are
  // read as two moves then; read as an exchange, the folder would be filed
  // at `b` and have to be found at `a` again. `unknown` when the disk
  // cannot tell: `a`'s folder cannot be opened (closed to this user, or
  // its path stale), nor the folder found at `a`.
  enum class Trip : uint8_t { yes, no, unknown };
  Trip round_trip(const WatchRecord& a, const WatchRecord& c) {
    if (!a.is_dir || !c.is_dir) return Trip::no;
    const uint32_t fa = s_.tree.by_wd(a.wd), fb = s_.tree.by_wd(c.wd);
    if (fa == WatchTree::none || fb == WatchTree::none) return Trip::no;
    const uint32_t went = s_.tree.child(fa, a.name);
    if (went == WatchTree::none || s_.tree.child(fb, c.name) != WatchTree::none) return Trip::no;
    std::string pa;
    s_.tree.append_path(fa, pa);
    const platform::Fd* dir = s_.open_parent(fa, pa);
    if (dir == nullptr) return Trip::unknown;
    const auto child = platform::open_folder_beneath(*dir, a.name);
    if (!child) return child.error().err == ENOENT || child.error().err == ENOTDIR ? Trip::no : Trip::unknown;
    const auto id = platform::identify_folder(*child);
    if (!id) return Trip::unknown;
    return s_.tree.identity_is(went, id->inode, id->birth_time) ? Trip::yes : Trip::no;
  }

  // The entry at `a` went to `b` and the one at `b` came to `a` (the two
  // moves `m` of `records`). Told as three renames through a stand-in
  // name, as a swap by hand would be; their folders swap places in the
  // table, are neither listed nor watched again, and are confirmed on disk.
  // `unchecked`: neither move was reported, and the disk could not tell
  // whether the folder filed at `a` went away and back (round_trip).
  void exchange(const std::vector<WatchRecord>& records, const MovesBetween& m, bool unchecked = false) {
    const WatchRecord &a = records[m.first_from], &b = records[m.first_to], &c = records[m.second_from];
    // A name left in either folder before, whose new name has not come,
    // left the tree: no record of another rename comes between a rename's
    // two records but one of other folders.
    finish_pending_in(a.wd, b.wd);
    const uint32_t fa = s_.tree.by_wd(a.wd), fb = s_.tree.by_wd(b.wd);
    if (fa == WatchTree::none || fb == WatchTree::none) {
      // One side's folder is no longer watched: as an entry that left and
      // another that came, on the side still watched. The removal is told
      // at once: the folder made next may be filed over the one it names.
      const bool was = std::exchange(tell_now_, true);
      if (fa != WatchTree::none) {
        child_event({a.wd, 0, WatchKind::deleted, a.is_dir, a.name});
        child_event({a.wd, 0, WatchKind::created, c.is_dir, a.name});
      }
      if (fb != WatchTree::none) {
        child_event({b.wd, 0, WatchKind::deleted, c.is_dir, b.name});
        child_event({b.wd, 0, WatchKind::created, a.is_dir, b.name});
      }
      tell_now_ = was;
      return;
    }
    std::string pa, pb;
    s_.tree.append_path(fa, pa);
    s_.tree.append_path(fb, pb);
    const auto join = [](const std::string& parent, std::string_view name) {
      std::string p = parent;
      if (!p.empty()) p.push_back('/');
      p.append(name);
      return p;
    };
    const std::string a_path = join(pa, a.name), b_path = join(pb, b.name);
    std::string stand_in = join(pa, watch_event::exchange_stand_in);
    out_.put<ev::Renamed>(a_path, stand_in);
    out_.put<ev::Renamed>(b_path, a_path);
    out_.put<ev::Renamed>(std::move(stand_in), b_path);
    // The folders that made the moves, as their own records name them;
    // without one, the folder filed at the name it left when that has no
    // watch to report with, or when neither move was reported so (a
    // source that does not report them).
    const bool undecided = m.first_self == no_record && m.second_self == no_record;
    const auto mover = [&](size_t self, const WatchRecord& left, uint32_t parent) {
      if (!left.is_dir) return WatchTree::none;
      if (self != no_record) {
        const uint32_t node = s_.tree.by_wd(records[self].wd);
        return node != WatchTree::none && s_.tree.alive(node) ? node : WatchTree::none;
      }
      const uint32_t at = s_.tree.child(parent, left.name);
      return at != WatchTree::none && (undecided || s_.tree.wd(at) < 0) ? at : WatchTree::none;
    };
    const uint32_t went = mover(m.first_self, a, fa);
    const uint32_t came = mover(m.second_self, c, fb);
    if (unchecked && undecided) {
      // Filed at either name it would be a guess that nothing checks
      // again: its later moves' own records would match no move, and it
      // would be followed at a name it may never have had. It is
      // forgotten instead, and both folders are listed again as soon as
      // they can be read (now, once they open, or once their own move is
      // read), which watches whatever holds either name then.
      drop(went);
      drop(came);
      for (const uint32_t parent : {fa, fb}) {
        if (!s_.tree.alive(parent)) continue;
        std::string rel;
        s_.tree.append_path(parent, rel);
        if (s_.open_parent(parent, rel) == nullptr) {
          s_.tree.mark_incomplete(parent);
        } else {
          new_folders_.push_back(parent);
        }
      }
      return;
    }
    // Neither reported: the table may have filed them from the disk after
    // these records were queued (made and exchanged, or moved away and
    // back, before a watch; or filed by a listing that ran ahead of the
    // records, whose folders are not marked once handed over). The disk
    // tells: only a folder found at the other name now made the move, and
    // then both trade places. One still at its name did not leave it; one
    // found at neither moved on since, and the table has it where the disk
    // had it after these records (its own later records tell where it
    // went). Then neither moves, and both are read whole, whatever the
    // renames told.
    if (undecided) {
      if (!(went != WatchTree::none && s_.still_there(fb, pb, b.name, went)) &&
          !(came != WatchTree::none && s_.still_there(fa, pa, a.name, came))) {
        for (const uint32_t node : {went, came}) {
          if (node != WatchTree::none) s_.note_fresh(s_.tree.wd(node));
        }
        settle(went, fa, pa, a.name, a_path, c.is_dir);
        settle(came, fb, pb, b.name, b_path, a.is_dir);
        return;
      }
    }
    if (went != WatchTree::none) s_.tree.detach(went);
    if (came != WatchTree::none) s_.tree.detach(came);
    if (went != WatchTree::none) {
      s_.tree.attach(went, fb, b.name, s_.dropped);
      s_.tree.take_incomplete(went, new_folders_);
    }
    if (came != WatchTree::none) {
      s_.tree.attach(came, fa, a.name, s_.dropped);
      s_.tree.take_incomplete(came, new_folders_);
    }
    forget_dropped_pending();
    // A folder at either name that the table did not hold is watched now;
    // one it holds is checked to be the folder found there.
    settle(went, fb, pb, b.name, b_path, a.is_dir);
    settle(came, fa, pa, a.name, a_path, c.is_dir);
  }

  void settle(uint32_t node, uint32_t parent, const std::string& parent_rel, std::string_view name,
              const std::string& rel, bool is_dir) {
    if (!is_dir || !s_.tree.alive(parent)) return;
    if (node == WatchTree::none) {
      appeared(parent, parent_rel, name, rel);
    } else if (s_.tree.alive(node)) {
      confirm(node, parent, parent_rel, name, rel);
    }
  }

  // A folder that a paired move filed at `name` below `parent` is checked
  // to be the one there now, by its identity. When another folder holds
  // the name (the table had taken a folder for another), that one is
  // watched and listed in its place; when none does, a later move or
  // delete of it is still to be read, and tells.
  void confirm(uint32_t node, uint32_t parent, const std::string& parent_rel, std::string_view name,
               const std::string& rel) {
    const platform::Fd* dir = s_.open_parent(parent, parent_rel);
    if (dir == nullptr) return;  // a stale parent: listed again once its own move is read
    const auto child = platform::open_folder_beneath(*dir, name);
    if (!child) return;
    const auto id = platform::identify_folder(*child);
    if (!id || s_.tree.may_be(node, id->inode, id->birth_time)) return;
    // One the table holds elsewhere has moved on ahead of the records read
    // so far (a cycle of names, a swap): the records still to come bring
    // it here. Only a folder the table does not know is watched now.
    const auto wd = s_.add_watch(s_.absolute_scratch(rel), child->get());
    if (wd && s_.tree.by_wd(*wd) != WatchTree::none) return;
    appeared(parent, parent_rel, name, rel);
  }

  // A child folder's attributes or owner changed (chmod, chown): it is
  // listed again itself, and one that has no watch (it was unreadable when
  // it was walked) or whose listing failed is watched and walked now.
  void opened_up(uint32_t parent, const std::string& parent_rel, std::string_view name,
                 const std::string& rel, bool covered) {
    if (!covered) out_.put<ev::Relist>(rel);
    // One that the listing after lost records could not open is filed
    // where it is found, as that listing files every folder: the table's
    // folder at its name dates from before the lost records.
    const bool owed = s_.refile_owed_at.erase({s_.tree.wd(parent), std::string(name)}) > 0;
    if (owed && s_.open_parent(parent, parent_rel) == nullptr) {
      // Its parent's path is stale: owed still, and the parent is listed
      // again once its move is read.
      s_.refile_owed_at.emplace(s_.tree.wd(parent), std::string(name));
      s_.tree.mark_incomplete(parent);
      return;
    }
    const uint32_t node = s_.tree.child(parent, name);
    if (owed || node == WatchTree::none || s_.tree.wd(node) < 0) {
      appeared(parent, parent_rel, name, rel);
    } else {
      s_.tree.take_incomplete(node, new_folders_);
    }
    // It is listed with every folder below it.
    if (!owed) return;
    if (const uint32_t now = s_.tree.child(parent, name); now != WatchTree::none && s_.tree.wd(now) >= 0) {
      s_.refile_owed.insert(s_.tree.wd(now));
      new_folders_.push_back(now);
    }
  }

  // An old name whose new name did not follow in this read: the folder left
  // the watched tree (or its new name comes in a later read, as Added).
  // Each in the order they came.
  void finish_pending() {
    while (auto left = pending_.take_first()) finish(std::move(*left));
  }
  // Those that left `name` in the folder `wd`.
  void finish_pending_named(int32_t wd, std::string_view name) {
    while (auto left = pending_.take_first_named(wd, name)) finish(std::move(*left));
  }
  // Those that left the folder `one` or `other`: a name changed there
  // since, and a rename's new name comes before any later change of names
  // in either of its folders (the kernel queues both holding their locks).
  void finish_pending_in(int32_t one, int32_t other) {
    while (auto left = pending_.take_first_in(one, other)) finish(std::move(*left));
  }
  void finish(PendingNames::Left left) {
    out_.put<ev::Removed>(std::move(left.from));
    if (left.node != WatchTree::none && !s_.found_where_seen(left.node)) drop(left.node);
  }

  // Forgets the folder and every folder below it. Removals owed in them
  // become the removal of the folder from its parent: it is gone from disk
  // (deleted, or moved away) whenever this is called with removals owed.
  void drop(uint32_t node) {
    if (node == WatchTree::none || !s_.tree.alive(node)) return;
    const uint32_t up = s_.tree.parent(node);
    const bool owed = s_.owed.owed_anywhere();
    std::string name;
    if (owed) name = s_.tree.name(node);
    dropped_nodes_.clear();
    s_.tree.drop(node, s_.dropped, owed ? &dropped_nodes_ : nullptr);
    if (s_.owed.take_along(dropped_nodes_) && up != WatchTree::none) removed(up, name);
    forget_dropped_pending();
  }

  // The entry `name` removed from `folder`: owed (engine/owed_removals.h), or
  // told at once in the root, whose path costs nothing.
  void removed(uint32_t folder, std::string_view name) {
    if (!out_.wants_paths()) return;
    if (folder == WatchTree::root || tell_now_) {
      // A folder removed is told once, though both its own end and its
      // removal from its parent, one record after the other, tell of it.
      if (told_record_ + 1 >= record_ && told_folder_ == folder && told_name_ == name) return;
      told_record_ = record_;
      told_folder_ = folder;
      told_name_.assign(name);
      std::string path;
      s_.tree.append_path(folder, path, 1 + name.size());
      if (!path.empty()) path.push_back('/');
      path.append(name);
      out_.put<ev::Removed>(std::move(path));
      return;
    }
    s_.owed.owe(folder, name);
  }

  // Tells the removals owed, each with its folder's path now. Full slices
  // go to the sink on the way.
  void pay_owed(std::unique_lock<std::mutex>& lock) {
    if (s_.owed.empty()) return;
    std::vector<OwedRemovals::Owed> owed = s_.owed.take();
    std::string folder_path, path;
    uint32_t at = WatchTree::none;
    for (OwedRemovals::Owed& o : owed) {
      if (!out_.wants_paths()) break;                 // the volume is collected again
      if (!s_.tree.alive(o.folder)) continue;         // its folder's removal took it along
      if (out_.full()) hand_over(lock);               // (walking threads only file folders meanwhile)
      if (o.folder != at) {
        folder_path.clear();
        s_.tree.append_path(o.folder, folder_path);
        at = o.folder;
      }
      path.assign(folder_path);
      if (!path.empty()) path.push_back('/');
      path.append(o.name);
      out_.put<ev::Removed>(std::move(path));
    }
  }

  // Hands the events so far to the sink, letting go of the table meanwhile.
  void hand_over(std::unique_lock<std::mutex>& lock) {
    // The sink is never called holding the table: it may take long (its
    // queue folds what it holds) while walking threads wait to file
    // folders, and it must be free to call back into the watcher.
    lock.unlock();
    out_.hand_over_events();
    lock.lock();
    forget_dropped_pending();  // a walking thread may have filed over its old parent meanwhile
  }

  // A pending folder dropped with another (its old parent deleted or
  // replaced) is forgotten; node ids are not reused within one read.
  void forget_dropped_pending() { pending_.forget_dropped(); }

  ChangeWatcher::Shared& s_;
  Emitter& out_;
  // Old names whose new names have not come yet: several when other
  // programs' renames in other folders interleave with them.
  PendingNames pending_;
  std::vector<uint32_t> new_folders_;
  std::vector<uint32_t> dropped_nodes_;  // scratch of drop()
  std::vector<uint8_t> taken_;           // records of this read already read with a move (an exchange's, own records)
  bool tell_now_ = false;                // removals are told at once, not owed
  // Whether the watched folder filed at the old name of the move read now
  // reports it with its own record (engine/move_reading.h).
  // not_made: the folder filed there did not make the move (its watch had
  // reported, and the move's records close without its own record).
  enum class Own : uint8_t { not_looked_for, found, missing, not_made };
  Own own_ = Own::not_looked_for;
  size_t record_ = 1;                    // the record being translated, counted from 1
  size_t told_record_ = 0;               // the last removal told at once: at which record,
  uint32_t told_folder_ = WatchTree::none;  // in which folder,
  std::string told_name_;                   // of which name
};

// The children of one listed folder.
struct Children final : platform::EntrySink {
  struct Child {
    uint32_t offset, len;
    bool descend;
  };
  std::string names;
  std::vector<Child> list;
  void add(const platform::ListedEntry& e) override {
    list.push_back({static_cast<uint32_t>(names.size()), static_cast<uint32_t>(e.name.size()),
                    e.is_dir && !e.name_surrogate});
    names.append(e.name);
  }
};

// The records of one rename are queued one after the other, and a read
// can land between them. Read apart, a move is a removal and an addition
// and an exchange two moves, the second replacing what the first brought:
// the translation then re-derives the folders from the disk and lists what
// it cannot place, which is right but costs a folder's whole subtree read
// again. So a read that ends inside a rename is joined to the next: one
// with a moved_from whose moved_to has not come (ends_inside_move); or
// with a move after which neither of its folders changes names, onto a
// name where the table files a folder (the first half of an exchange: a
// plain move onto a folder replaces only an empty one), or of a watched
// folder whose own record has not come (the kernel queues it with the
// move's other two). A read that ends after a finished move, its own
// record read with it, is handed over at once.
//
// The join ends once the batch no longer ends inside a rename, `wait`
// (wall time) after it began, or before the batch passes join_cap
// records: each joined read takes no more than that leaves room for
// (every record is at least 16 bytes). While several programs rename at
// once read after read may end inside one, and a batch applied whole
// must not grow to what the kernel's queue holds meanwhile. The names of
// the first read are copied out first: the source's buffer is reused by
// the next read.
std::expected<bool, platform::SysError> complete_last_move(ChangeWatcher::Shared& s,
                                                           std::vector<WatchRecord>& records,
                                                           std::deque<std::string>& names) {
  // How often the source is asked again while nothing has come.
  constexpr auto pause = std::chrono::microseconds(500);
  const auto wait = s.move_join;
  const size_t cap = ChangeWatcher::join_cap(s.source->queued_records_limit());
  const auto room = [&] {
    return records.size() < cap ? (cap - records.size()) * platform::record_header_bytes : 0;
  };
  std::vector<std::pair<size_t, size_t>> open_moves;
  const auto filed_at = [&](const WatchRecord& r) {
    const uint32_t folder = s.tree.by_wd(r.wd);
    return folder == WatchTree::none ? WatchTree::none : s.tree.child(folder, r.name);
  };
  const auto cut_inside = [&] {
    if (ends_inside_move(records)) return true;
    last_finished_moves(records, open_moves);
    if (open_moves.empty()) return false;
    std::lock_guard lock(s.table_mu);
    return std::ranges::any_of(open_moves, [&](const auto& move) {
      const auto [from, to] = move;
      if (filed_at(records[to]) != WatchTree::none) return true;  // over a folder: an exchange's first half
      // A watched folder's move whose own record has not come yet: the
      // rename is still being queued.
      const uint32_t went = records[from].is_dir ? filed_at(records[from]) : WatchTree::none;
      // Looked up among the records from the move on: the last few of the read.
      return went != WatchTree::none && s.tree.wd(went) >= 0 &&
             MoveRecords(std::span<const WatchRecord>(records).subspan(from)).own_record(0, to - from, s.tree.wd(went)) ==
                 no_record;
    });
  };
  const auto own_names = [&](size_t from) {
    for (size_t i = from; i < records.size(); ++i) {
      if (records[i].name.empty()) continue;
      records[i].name = names.emplace_back(records[i].name);
    }
  };
  if (wait.count() <= 0 || room() < platform::longest_record_bytes || !cut_inside()) return true;
  own_names(0);
  const auto until = s.source->now() + wait;
  for (;;) {
    const size_t before = records.size();
    const auto more = s.source->read_ready(records, room());
    if (!more) return std::unexpected(more.error());
    if (*more) {
      own_names(before);
      if (room() < platform::longest_record_bytes || !cut_inside()) return true;
    }
    const auto now = s.source->now();
    if (now >= until) return true;
    if (!*more) std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
  }
}

// Lists the folders that appeared, and every folder found below them, to
// watch each: whatever was made in them before the watch landed is read by
// the NewTree handed over after it, whatever comes after arrives as events.
// The listing reports no entries itself: a chain or a tree made at once
// would otherwise cost a path per entry, each as long as its depth. Each folder is
// listed through an fd checked to be the watched one, and its child folders
// are opened beneath that fd: a path gone stale meanwhile (a folder above
// moved or replaced, not read yet) must not hand one folder's children to
// another. A folder not reached is marked incomplete and listed again once
// its move is read; one deleted is dropped by its own events.
//
// A long listing (a big tree moved in) keeps reading the kernel's records
// between folders, so that its queue does not overflow meanwhile; the
// folders those records bring join the listing. False when they ended the
// watch (an Error was appended).
bool list_new_folders(ChangeWatcher::Shared& s, std::vector<uint32_t> stack,
                      platform::FolderLister& lister, Emitter& emit) {
  constexpr uint32_t folders_between_reads = 16;
  Children kids;
  std::string rel, child_rel;
  ChangeWatcher::Shared::HeldAbove above;  // where each folder is opened from
  std::vector<WatchRecord> records;
  std::deque<std::string> names;
  std::vector<uint32_t> incomplete;
  // A folder is queued once however often it is asked for (a folder moved
  // to and fro while a long listing runs asks at each return).
  std::unordered_set<uint32_t> queued;
  const auto queue = [&](uint32_t node) {
    if (queued.insert(node).second) stack.push_back(node);
  };
  {
    std::vector<uint32_t> first = std::move(stack);
    stack.clear();
    for (const uint32_t node : first) queue(node);
  }
  uint32_t listed = 0;
  while (!stack.empty() && !s.stop.load() && !s.limit_hit.load()) {
    // After lost records, those queued behind their record are read before
    // any folder is listed (Shared::behind_lost).
    if (++listed % folders_between_reads == 0 || s.behind_lost > 0) {
      // What was read up to then (the lost records' Rescan) goes first.
      if (s.behind_lost > 0) emit.hand_over_events();
      records.clear();
      names.clear();
      auto got = s.source->read_ready(records);
      if (got && *got) got = complete_last_move(s, records, names);
      if (!got) {
        emit.put<ev::Error>(static_cast<uint32_t>(got.error().err));
        return false;
      }
      s.behind_lost = *got ? s.behind_lost - std::min(s.behind_lost, records.size()) : 0;
      if (*got) {
        // A read of its own: the sink that wanted no more paths while a
        // re-collection was owed may have taken that up since, and whatever
        // changes after its walk read a folder comes only as these events.
        emit.next_read();
        s.held = records.size() + stack.size();
        Translator t(s, emit);
        if (!t.translate(records)) return false;
        for (const uint32_t node : t.new_folders()) queue(node);
        // What was read meanwhile goes to the sink now, not after the
        // listing: the folders listed so far are handed over at its end.
        emit.hand_over_events();
      }
      s.held = stack.size();
      if (s.behind_lost > 0) continue;  // more may be queued behind the lost records: read on first
    }
    const uint32_t node = stack.back();
    stack.pop_back();
    queued.erase(node);
    rel.clear();
    int32_t wd;
    {
      std::lock_guard lock(s.table_mu);
      if (!s.tree.alive(node)) continue;
      s.tree.append_path(node, rel);
      wd = s.tree.wd(node);
      above = s.held_above(node);
    }
    // Listed now: read whole after the next hand-over, whatever is missed
    // by this listing or by events meanwhile. A folder listed again after
    // lost records only to file the folders below it is not: its changes
    // keep coming as events (the volume is collected again anyway).
    if (!s.refile) s.note_fresh(wd);
    // Every folder below it is listed too, known ones as well: after lost
    // records, or for a folder that listing could not reach then.
    const bool deep = s.refile || s.refile_owed.erase(wd) > 0;
    kids.names.clear();
    kids.list.clear();
    auto dir = s.open_watched(wd, above, rel);
    if (!dir || !lister.list(*dir, platform::ListMethod::by_path, kids)) {
      std::lock_guard lock(s.table_mu);
      if (s.tree.alive(node)) s.tree.mark_incomplete(node);
      if (deep) s.refile_owed.insert(wd);
      continue;
    }
    for (const Children::Child& c : kids.list) {
      if (!c.descend) continue;
      const std::string_view child(kids.names.data() + c.offset, c.len);
      child_rel.assign(rel);
      child_rel.push_back('/');
      child_rel.append(child);
      std::lock_guard lock(s.table_mu);
      if (!s.tree.alive(node)) break;
      // The folder filed at this name may have gone on ahead of the
      // records, as one that appeared there may (Translator::appeared).
      s.keep_seen_elsewhere(node, child);
      bool known = false;
      const uint32_t sub = s.watch_child(node, *dir, child, child_rel, known);
      if (sub == WatchTree::none) {
        if (deep) s.refile_owed_at.emplace(wd, child);  // listed so once it opens (opened_up)
        continue;
      }
      if (known && !deep) {
        s.tree.take_incomplete(sub, incomplete);
        for (const uint32_t i : incomplete) queue(i);
        incomplete.clear();
      } else {
        queue(sub);  // (a folder known already, listed again after lost records: those below it may have moved)
        if (deep && !s.refile) s.refile_owed.insert(s.tree.wd(sub));
      }
    }
    // For folders made in it after this listing.
    s.open.keep(wd, std::move(*dir), /*listed=*/true);
    emit.flush_if_full();
  }
  if (stack.empty()) s.refile = false;
  return true;
}

// Appends to a read, for each folder to take up whose parent is watched,
// the record of its making in that parent, its name kept in `names`. True
// when it appended any.
bool append_taken_up(ChangeWatcher::Shared& s, std::vector<WatchRecord>& records,
                     std::deque<std::string>& names) {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(s.taken_up_mu);
    taken.swap(s.taken_up);
  }
  bool appended = false;
  std::lock_guard lock(s.table_mu);
  for (const std::string& rel : taken) {
    const size_t slash = rel.rfind('/');
    const bool top = slash == std::string::npos;
    const uint32_t parent = s.filed_folder(top ? std::string_view() : std::string_view(rel).substr(0, slash));
    if (parent == WatchTree::none || s.tree.wd(parent) < 0) continue;
    names.push_back(rel.substr(top ? 0 : slash + 1));
    records.push_back({s.tree.wd(parent), 0, WatchKind::created, true, names.back()});
    appended = true;
  }
  return appended;
}

void watch_loop(std::shared_ptr<ChangeWatcher::Shared> shared, WatchSink sink) {
  platform::set_thread_name("vorna-watch");
  ChangeWatcher::Shared& s = *shared;
  platform::FolderLister lister;
  Emitter emit(s, sink);
  std::vector<WatchRecord> records;
  std::deque<std::string> names;  // the records' names, where a read had to be joined to the next
  auto carry = OwedRemovals::first_carry;  // how long removals may be owed now (see max_carry)
  for (;;) {
    records.clear();
    names.clear();
    auto got = s.source->wait(records);
    if (s.stop.load()) break;
    // One read handed over: false when the watch ends.
    const auto take = [&](std::expected<bool, platform::SysError> got) {
      if (got && *got) got = complete_last_move(s, records, names);
      if (got && append_taken_up(s, records, names)) got = true;
      emit.next_read();
      if (got && *got) s.held = records.size();
      if (!got) {
        emit.put<ev::Error>(static_cast<uint32_t>(got.error().err));
        return false;
      }
      if (!*got) return true;
      Translator t(s, emit);
      if (!t.translate(records, /*carry=*/true)) return false;
      if (t.new_folders().empty()) return true;
      emit.flush_if_full();
      return list_new_folders(s, std::move(t.new_folders()), lister, emit);
    };
    bool go_on = take(std::move(got));
    // Removals still owed (a tree being removed, deepest first) wait for
    // the next read while one follows at once, for at most `carry`: the
    // folder they are in is likely the next one removed.
    const auto carried_from = std::chrono::steady_clock::now();
    bool carried = false, burst_goes_on = false;
    while (go_on && !s.owed.empty() && !s.stop.load() && !s.limit_hit.load()) {
      carried = true;
      if (std::chrono::steady_clock::now() - carried_from >= carry) {
        burst_goes_on = true;
        break;
      }
      emit.hand_over_events();  // what this read told goes over now (no folders were watched: nothing owed else)
      records.clear();
      names.clear();
      auto more = s.source->read_ready(records);
      int tries;
      {
        std::lock_guard lock(s.table_mu);  // walking threads file folders meanwhile
        tries = s.owed.tries_for_next_read(s.tree);
      }
      for (int i = 0; i < tries && more && !*more && !s.stop.load(); ++i) {
        std::this_thread::sleep_for(OwedRemovals::carry_pause);
        more = s.source->read_ready(records);
      }
      if (more && !*more) break;
      go_on = take(std::move(more));
    }
    carry = burst_goes_on ? std::min(carry * 2, OwedRemovals::max_carry) : OwedRemovals::first_carry;
    if (carried && !burst_goes_on) s.owed.burst_over();
    if (go_on && s.limit_hit.load()) {
      // The wake that tells of the limit comes before what the kernel
      // queued until then is read (a folder changed while a collection
      // still added watches): that is handed over too, then the watch ends.
      for (;;) {
        records.clear();
        names.clear();
        auto ready = s.source->read_ready(records);
        if (ready && !*ready) break;
        if (!take(std::move(ready))) break;
      }
      Translator(s, emit).settle();
      emit.put<ev::Error>(ENOSPC);
      go_on = false;
    }
    if (go_on) Translator(s, emit).settle();
    emit.flush();
    s.held = 0;
    s.open.clear();
    if (!go_on) break;
  }
  {
    // Give the watches back at once (a full watch table is shared by every
    // volume of the user), and keep walking threads from adding more.
    std::unique_lock lock(s.source_mu);
    s.closed = true;
    s.source->close();
  }
  s.ended = true;
}

}  // namespace

std::string watch_limit_text() {
  // The limit that ran out where this process runs: a container's own may
  // be far below the host's.
  const auto limit = platform::effective_watch_limit();
  const std::string name(limit ? limit->name : std::string_view("fs.inotify.max_user_watches"));
  uint64_t raise_to = 524288;
  std::string text = "inotify 감시 한도 " + name;
  if (limit) {
    text += "(현재 " + std::to_string(limit->value);
    if (limit->in_namespace) text += ", 이 프로세스의 사용자 네임스페이스";
    text += ")";
    raise_to = std::max<uint64_t>(raise_to, limit->value * 2);
  }
  text += "에 이르러 이 볼륨은 감시하지 않음. 한도를 올리려면: sysctl " + name + "=" + std::to_string(raise_to);
  return text;
}

std::expected<ChangeWatcher, std::string> ChangeWatcher::start(std::string_view root, WatchSink sink,
                                                               std::chrono::microseconds move_join) {
  auto source = platform::open_inotify(read_buffer_bytes);
  if (!source) {
    if (std::string_view(source.error().call) == "eventfd") return std::unexpected("이벤트를 만들 수 없음");
    return std::unexpected(open_failure(source.error().err));
  }
  return start(root, std::move(sink), std::move(*source), move_join);
}

std::expected<ChangeWatcher, std::string> ChangeWatcher::start(
    std::string_view root, WatchSink sink, std::unique_ptr<platform::WatchSource> source,
    std::chrono::microseconds move_join) {
  std::string abs = extended_path(root);
  // The root is followed when it is a link, as the collection does for a root the user named.
  auto root_wd = source->add_watch(abs, /*follow_link=*/true);
  if (!root_wd) {
    if (root_wd.error().err == ENOSPC) return std::unexpected(watch_limit_text());
    return std::unexpected(open_failure(root_wd.error().err));
  }
  auto shared = std::make_shared<Shared>(std::move(abs), std::move(source), *root_wd, move_join);
  std::thread thread;
  try {
    thread = std::thread(watch_loop, shared, std::move(sink));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("감시 스레드를 만들 수 없음: ") + std::strerror(e.code().value()));
  }
  return ChangeWatcher(std::string(root), std::move(shared), std::move(thread));
}

ChangeWatcher::ChangeWatcher(std::string root, std::shared_ptr<Shared> shared, std::thread thread)
    : root_(std::move(root)), shared_(std::move(shared)), thread_(std::move(thread)) {}

ChangeWatcher::ChangeWatcher(ChangeWatcher&&) noexcept = default;

ChangeWatcher& ChangeWatcher::operator=(ChangeWatcher&& other) noexcept {
  if (this != &other) {
    stop();
    root_ = std::move(other.root_);
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ChangeWatcher::~ChangeWatcher() { stop(); }

void ChangeWatcher::stop() {
  if (!thread_.joinable()) return;
  shared_->stop = true;
  shared_->source->wake();
  thread_.join();
}

bool ChangeWatcher::ended() const noexcept { return !shared_ || shared_->ended.load(); }

uint64_t ChangeWatcher::held_events() const noexcept {
  return shared_ ? shared_->held.load(std::memory_order_relaxed) : 0;
}

void ChangeWatcher::take_up(std::string_view rel) {
  if (!shared_ || shared_->ended.load()) return;
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  if (rel.empty()) return;  // the root is watched since start
  {
    std::lock_guard lock(shared_->taken_up_mu);
    shared_->taken_up.emplace_back(rel);
  }
  shared_->source->wake();
}

int32_t ChangeWatcher::folder_opened(int dir_fd, std::string_view path, int32_t parent_wd) {
  if (!shared_) return -1;
  Shared& s = *shared_;
  std::string_view rel = path;
  if (!rel.empty() && rel.front() == '/') {
    const std::string_view root = s.root_abs;
    if (root == "/") {
      rel.remove_prefix(1);
    } else if (rel.starts_with(root) && (rel.size() == root.size() || rel[root.size()] == '/')) {
      rel.remove_prefix(std::min(rel.size(), root.size() + 1));
    } else {
      return -1;  // not below this root
    }
  }
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  if (rel.empty()) {  // watched since start (never moved or dropped)
    std::lock_guard lock(s.table_mu);  // the table's nodes move as it grows
    return s.tree.wd(WatchTree::root);
  }

  // A deep folder's path is long: it is copied only when it must be made absolute.
  std::string joined;
  const std::string_view abs = path.front() == '/' ? path : std::string_view(joined = s.absolute(rel));
  // The watch is added and filed under one hold of the table: the kernel
  // hands back the descriptor of a folder the watch thread watches already,
  // and that thread must not drop and remove it in between, or this would
  // file a descriptor that is gone.
  std::lock_guard lock(s.table_mu);
  const auto wd = s.add_watch(abs, dir_fd);
  if (!wd) return -1;
  // Where a folder is, the watch thread's table says: the walk listed this
  // one under a name it may have lost since (the watch has read its
  // rename, or watched it at its new place by itself), and filing it there
  // now would send its later changes to a path it no longer has. A folder
  // the table holds stays where it is; the walk supplies only the watch,
  // and where it was seen, for a move that no record will tell.
  const size_t last_slash = rel.rfind('/');
  const std::string_view name = last_slash == std::string_view::npos ? rel : rel.substr(last_slash + 1);
  const std::string_view parent_rel = last_slash == std::string_view::npos ? std::string_view() : rel.substr(0, last_slash);
  if (const uint32_t held = s.tree.by_wd(*wd); held != WatchTree::none) {
    int32_t seen_in = parent_wd;
    if (seen_in < 0) {
      const uint32_t up = s.filed_folder(parent_rel);
      seen_in = up == WatchTree::none ? -1 : s.tree.wd(up);
    }
    s.note_seen_elsewhere(held, *wd, seen_in, name);
    return *wd;
  }
  // The parent the walk opened, found by its watch; else by its path. A
  // parent the walk had a watch of that the table does not file (left to
  // the records that bring it where it is, or gone since) files none of
  // its folders either: by its path they would hang below whatever folder
  // has that path now.
  uint32_t parent = parent_wd >= 0 ? s.tree.by_wd(parent_wd) : WatchTree::none;
  if (parent_wd >= 0 && parent == WatchTree::none) return *wd;
  if (parent == WatchTree::none) parent = s.filed_folder(parent_rel);
  bool taken = false;  // the walk's parent path leads to another folder now
  if (parent != WatchTree::none && parent != WatchTree::root && dir_fd >= 0) {
    const auto up = platform::identify_parent_folder(platform::FdView(dir_fd));  // the walk's fd
    if (up && !s.tree.may_be(parent, up->inode, up->birth_time)) {
      parent = WatchTree::none;
      taken = true;
    }
  }
  if (parent == WatchTree::none && dir_fd >= 0) {
    // A folder on the walk's path has been moved since: the parent is the
    // one that holds the folder now, found by its watch.
    auto up = platform::open_parent_folder(platform::FdView(dir_fd));  // the walk's fd
    if (up) {
      if (const auto up_wd = s.add_watch(std::string_view(s.absolute_parent(abs)), up->get())) {
        parent = s.tree.by_wd(*up_wd);
        // Not a folder of the table (it has left the volume): no watch of
        // this call's making stays on it.
        if (parent == WatchTree::none) {
          s.dropped.push_back(*up_wd);
          s.remove_dropped();
        }
      }
    }
  }
  if (parent == WatchTree::none) {
    // Filed by the event that brought it where it is now.
    if (taken) return *wd;
    // The folders on the way are filed (without a watch when they have
    // none) so that this one hangs below its parent.
    parent = WatchTree::root;
    size_t pos = 0;
    for (size_t slash; (slash = rel.find('/', pos)) != std::string_view::npos; pos = slash + 1) {
      const std::string_view part = rel.substr(pos, slash - pos);
      if (part.empty()) continue;
      uint32_t next = s.tree.child(parent, part);
      if (next == WatchTree::none) next = s.tree.add(parent, part, -1, s.dropped);
      parent = next;
    }
  }
  // Another watched folder filed under this name took it after the walk
  // listed it: it keeps it. This one is filed by the event that brought it
  // where it is now.
  if (const uint32_t named = s.tree.child(parent, name); named != WatchTree::none && s.tree.wd(named) >= 0) return *wd;
  const uint32_t node = s.tree.add(parent, name, *wd, s.dropped);
  s.remove_dropped();
  if (dir_fd >= 0) s.note_identity(node, platform::FdView(dir_fd));  // the walk's fd
  return *wd;
}

}  // namespace vorna::engine
