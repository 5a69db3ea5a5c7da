/*
 * Compares an index kept as a snapshot with a layer over it against a freshly collected snapshot,
 * and checks a layer's own bookkeeping. compare_index walks both trees at once from the root
 * through Comparer, pairing children by on-disk name and gathering one readable line per
 * difference until the limit is reached. layer_faults recounts what the layer records about itself
 * and reports every count or record that disagrees. collect_fresh produces the other side of the
 * comparison from a single-threaded collection of the same job.
 */
#include "tests/support/index_compare.h"

#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vorna::testsupport {
namespace {

using namespace engine;

// Readable form of on-disk bytes: bytes outside printable ASCII as \xNN.
std::string shown(std::string_view bytes) {
  // A backslash is escaped as well, so an escape such as \x0A in the output always stands for one
  // byte and never for those four characters in a name.
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// Paths are relative to the root: an empty parent gives just the name, so a child of the root
// reads "a" rather than "/a".
std::string join(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

// fl_ is a Layer built from the fresh snapshot's entry count, so the fresh side is read through
// the same accessors as (s, l).
class Comparer {
 public:
  Comparer(const Snapshot& s, const Layer& l, const Snapshot& fresh, size_t limit)
      : s_(s), l_(l), f_(fresh), fl_(fresh.entry_count()), limit_(limit) {}

  // Depth-first over an explicit stack of paths and paired ids. For each popped folder, the
  // index's children go into a map by on-disk name; each fresh child is then looked up and erased,
  // so whatever is left in the map exists only in the index. Once the limit of lines is reached,
  // no further folders are popped.
  std::vector<std::string> run() {
    // The root is compared on its own first because the loop only compares children; its label is
    // never used as a path prefix.
    compare_entry("(root)", root_entry, root_entry);
    std::vector<std::pair<std::string, std::pair<EntryId, EntryId>>> stack{
        {"", {root_entry, root_entry}}};
    while (!stack.empty() && out_.size() < limit_) {
      auto [path, pair] = stack.back();
      stack.pop_back();
      std::unordered_map<std::string_view, EntryId> mine;
      for (EntryId c : list_children(s_, l_, pair.first)) {
        const auto name = entry_disk_name(s_, l_, c);
        // On a duplicate name the first child stays in the map and is the one paired; the second
        // is only reported.
        if (!mine.emplace(name, c).second) note(join(path, shown(name)) + ": listed twice");
      }
      for (EntryId c : list_children(f_, fl_, pair.second)) {
        const auto name = entry_disk_name(f_, fl_, c);
        const std::string child = join(path, shown(name));
        const auto it = mine.find(name);
        if (it == mine.end()) {
          note(child + ": missing from the index");
          continue;
        }
        const EntryId m = it->second;
        // Erasing the match is what leaves only the index-only names for the "not on disk" pass
        // below.
        mine.erase(it);
        // Only pairs that are both folders are pushed, so a kind mismatch stops the descent at
        // that entry.
        if (compare_entry(child, m, c)) stack.push_back({child, {m, c}});
      }
      for (const auto& [name, id] : mine) note(join(path, shown(name)) + ": not on disk");
    }
    return std::move(out_);
  }

 private:
  void note(std::string line) {
    // Lines past the limit are dropped: with limit 20, the 21st difference is never recorded.
    if (out_.size() < limit_) out_.push_back(std::move(line));
  }

  // True when both are folders to descend.
  bool compare_entry(const std::string& path, EntryId m, EntryId f) {
    // On a kind mismatch it returns at once, so the pair yields a single line and no field lines.
    const bool dir = entry_is_dir(s_, l_, m);
    if (dir != entry_is_dir(f_, fl_, f)) {
      note(path + ": kind differs");
      return false;
    }
    if (entry_name(s_, l_, m) != entry_name(f_, fl_, f)) note(path + ": display name differs");
    const EntryMetadata a = entry_metadata(s_, l_, m), b = entry_metadata(f_, fl_, f);
    // A mismatch reads like "a/b: size 10 (fresh 12)", with the index's value first.
    auto field = [&](const char* what, uint64_t x, uint64_t y) {
      if (x != y) {
        note(path + ": " + what + " " + std::to_string(x) + " (fresh " + std::to_string(y) + ")");
      }
    };
    field("size", a.size, b.size);
    field("allocated", a.allocated, b.allocated);
    field("mtime", a.mtime, b.mtime);
    field("attributes", a.attributes, b.attributes);
    field("flags", entry_flags(s_, l_, m), entry_flags(f_, fl_, f));
    // Files stop here; folders also compare their subtree sums and return true so that run
    // descends into them.
    if (!dir) return false;
    const FolderAggregate x = folder_aggregate(s_, l_, m), y = folder_aggregate(f_, fl_, f);
    field("sum size", x.size, y.size);
    field("sum allocated", x.allocated, y.allocated);
    field("sum allocated_unknown_files", x.allocated_unknown_files, y.allocated_unknown_files);
    field("sum files", x.files, y.files);
    field("sum dirs", x.dirs, y.dirs);
    field("sum zero_files", x.zero_files, y.zero_files);
    field("sum unreadable_dirs", x.unreadable_dirs, y.unreadable_dirs);
    field("sum size_unknown_files", x.size_unknown_files, y.size_unknown_files);
    return true;
  }

  const Snapshot& s_;
  const Layer& l_;
  const Snapshot& f_;
  const Layer fl_;
  size_t limit_;
  std::vector<std::string> out_;
};

}  // namespace

std::vector<std::string> compare_index(const Snapshot& s, const Layer& l, const Snapshot& fresh,
                                       size_t limit) {
  return Comparer(s, l, fresh, limit).run();
}

std::vector<std::string> layer_faults(const Snapshot& s, const Layer& l) {
  std::vector<std::string> out;
  uint32_t alive = 0, dead = 0;
  for (const AddedEntry& a : l.added) alive += a.alive;
  // dead_count is recounted over the base snapshot's entries only, one for each entry is_removed
  // reports.
  for (uint32_t e = 0; e < s.entry_count(); ++e) dead += l.is_removed(EntryId{e});
  if (alive != l.live_added) {
    out.push_back("live_added " + std::to_string(l.live_added) + ", counted " + std::to_string(alive));
  }
  if (dead != l.dead_count) {
    out.push_back("dead_count " + std::to_string(l.dead_count) + ", counted " + std::to_string(dead));
  }
  for (const auto& [id, d] : l.size_deltas) {
    // The record is read as consecutive uint64_t values starting at its size field, as many as
    // FolderAggregate has room for; a record in which every one is zero is reported.
    const uint64_t* f = &d.size;
    bool zero = true;
    for (size_t i = 0; i < sizeof(FolderAggregate) / sizeof(uint64_t); ++i) zero = zero && f[i] == 0;
    if (zero) out.push_back("all-zero size_deltas record for " + std::to_string(to_index(id)));
  }
  for (const auto& [id, m] : l.meta_overrides) {
    if (l.is_removed(id)) out.push_back("override of removed entry " + std::to_string(to_index(id)));
  }
  // The unreadable folders the counts name: every present folder by its
  // flags as the layer shows them.
  uint64_t denied = 0, failed = 0;
  // Only entries present through the layer that are folders count, and each adds at most one to
  // denied and one to failed by its flag bits.
  auto count = [&](EntryId e) {
    if (!is_present(s, l, e) || !entry_is_dir(s, l, e)) return;
    const uint8_t f = entry_flags(s, l, e);
    denied += (f & entry_read_denied) != 0;
    failed += (f & entry_read_failed) != 0;
  };
  for (uint32_t e = 0; e < s.entry_count(); ++e) count(EntryId{e});
  // Added entries are addressed by their index in l.added through layer_entry.
  for (uint32_t i = 0; i < l.added.size(); ++i) count(layer_entry(i));
  const UnreadableFolders held = unreadable_folders(s, l);
  if (held.denied != denied || held.failed != failed) {
    out.push_back("unreadable folders " + std::to_string(held.denied) + " refused, " +
                  std::to_string(held.failed) + " failed; counted " + std::to_string(denied) + ", " +
                  std::to_string(failed));
  }
  return out;
}

std::shared_ptr<const Snapshot> collect_fresh(const std::string& root, const CollectionJob& job,
                                              IoBudget& budget) {
  // The copy runs on one thread with no cancel hook and no record source, leaving the caller's job
  // untouched.
  CollectionJob one = job;
  one.parallelism = 1;
  one.cancel = nullptr;
  one.record_source = nullptr;
  return std::make_shared<const Snapshot>(build_snapshot(collect_volume(root, one, budget), 1));
}

}  // namespace vorna::testsupport
