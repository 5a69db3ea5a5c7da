#include "engine/collect.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/path.h"
#include "base/utf8.h"
#include "platform/current_folder.h"
#include "platform/heap.h"
#include "platform/thread.h"

namespace vorna::engine {
namespace {

inline constexpr uint32_t no_frame = 0xFFFFFFFF;

// A folder waiting to be read: its name (or, for a task with no parent
// frame, its whole path) is `len` bytes at `offset` of the stack's name
// arena. The stack is last-in-first-out, so the top task's name is always
// the arena's tail and popping it truncates the arena: no allocation per
// folder once the arena has grown. A task holds no path: a folder's path is
// as long as it is deep, and copying it for every folder made a chain of
// folders cost the square of its depth.
struct FolderTask {
  size_t offset = 0, len = 0;
  uint64_t device = 0;  // as the parent's listing saw the folder
  uint64_t file_id = 0;  // likewise; 0 when unknown
  uint32_t folder_id = 0;
  uint32_t parent_frame = no_frame;  // the frame of the folder that listed it
  int32_t parent_tag = -1;           // what the folder hook returned for that folder
};

// A folder read with subfolders found in it: its name, and the frame of its
// parent. A walker takes the path of a task from the frames above it, the
// part it does not hold already (see Walker::take_path). `depth` counts
// frames above it.
struct Frame {
  size_t name_offset = 0;
  uint32_t name_len = 0;
  uint32_t parent = no_frame;
  uint32_t depth = 0;
  uint32_t folder_id = 0;
};

struct CollectState {
  CollectState(const CollectionJob& j, IoBudget& b, std::string r)
      : job(j), budget(b), root(std::move(r)) {}

  const CollectionJob& job;
  IoBudget& budget;
  const std::string root;  // extended_path of the root; every task's path begins with it
  // Written once, by the read of the root, before any other task exists:
  // the root's path with no link in it (empty when unknown) and its mount.
  // Folders are opened by that path and checked to be on that mount.
  std::string real_root;
  uint64_t root_mount = 0;
  std::atomic<uint64_t> denied_dirs{0}, error_dirs{0}, lossy_names{0}, skipped{0};
  std::atomic<uint32_t> next_folder_id{1};

  std::mutex stack_mu;
  std::vector<FolderTask> stack;  // guarded by stack_mu
  std::string stack_paths;        // guarded by stack_mu: the tasks' names
  std::vector<Frame> frames;      // guarded by stack_mu
  std::string frame_names;        // guarded by stack_mu
  uint64_t in_flight = 0;         // guarded by stack_mu: folders taken, not yet finished
  // Guarded by stack_mu: the finished folders' batches. A folder's batch is
  // filed before its subfolders' tasks exist, so it precedes theirs. One
  // array, grown on huge pages: no per-walker lists to merge into a second
  // array once the walk ends, and few page faults for the first growth.
  std::vector<FolderBatch> batches;

  std::atomic<uint32_t> wake{0};  // idle walkers wait on it; read under stack_mu

  // The open parents the caller gave for the folders it named (folder id
  // i + 1 for parents[i]); null where it gave none.
  std::span<const platform::Fd* const> parents;

  // Guarded by stack_mu: see CollectedVolume::retry_folders. Filled by
  // collect_volume's walk only.
  std::vector<std::string> retry_folders;
  bool keep_retry_folders = false;

  std::atomic<uint64_t> entries{0};       // recorded so far, counted only under a bound
  std::atomic<bool> over_bound{false};    // more than job.max_entries recorded

  // Counts a folder's entries against the job's bound.
  void count_entries(size_t n) noexcept {
    if (job.max_entries == 0) return;
    if (entries.fetch_add(n, std::memory_order_relaxed) + n > job.max_entries) {
      over_bound.store(true, std::memory_order_relaxed);
    }
  }

  [[nodiscard]] bool cancelled() const noexcept {
    return stop_requested(job) || over_bound.load(std::memory_order_relaxed);
  }
};

// Under stack_mu: room for one more batch. Grows by doubling, at least to
// the folders found so far, each of which will file one.
void make_room_for_batch(CollectState& st) {
  if (st.batches.size() < st.batches.capacity()) return;
  const size_t found = st.next_folder_id.load(std::memory_order_relaxed);
  std::vector<FolderBatch> bigger;
  platform::reserve_with_huge_pages(bigger, std::max({size_t{4096}, 2 * st.batches.size(), found}));
  std::move(st.batches.begin(), st.batches.end(), std::back_inserter(bigger));
  st.batches = std::move(bigger);
}

template <class T>
std::vector<T> exact_copy(const std::vector<T>& v) {
  return std::vector<T>(v.begin(), v.end());
}

// One walking thread. Its buffers are allocated once and reused for every
// folder; each batch gets exact-size copies so the buffers keep capacity.
class Walker final : public platform::EntrySink {
 public:
  explicit Walker(CollectState& st) : st_(st), lister_(st.job.record_source) {
    names_.reserve(64 * 1024);
    entries_.reserve(4096);
    sub_paths_.reserve(16 * 1024);
    subs_.reserve(256);
  }

  void run();
  void add(const platform::ListedEntry& e) override;

 private:
  struct SubTask {
    size_t offset = 0, len = 0;  // the name, in sub_paths_
    uint64_t device = 0, file_id = 0;
    uint32_t folder_id = 0;
  };

  // Under stack_mu: pops the next task; false when there is none now.
  bool pop_task();
  // Under stack_mu: makes path_ the path of a folder named `name` below the
  // frame `parent` (no_frame: `name` is the whole path).
  void take_path(uint32_t parent, std::string_view name);
  // Waits for a task; false when the walk is over.
  bool take_task(std::unique_lock<std::mutex>& lock);
  void read_folder();
  // Opens the task's folder: the root by path, any other beneath the
  // deepest open folder that holds it (its parent, most often).
  [[nodiscard]] std::expected<platform::Fd, platform::ListFailure> open_folder();
  // The root for a walker that holds no folder open: by its path without
  // links, on its mount, when that path is known and short; else by the
  // path it was given, a part at a time.
  [[nodiscard]] std::expected<platform::Fd, platform::ListFailure> open_root() const;
  // Closes every open folder; before any wait, and when the walk ends.
  void close_open() noexcept { open_.clear(); }
  [[nodiscard]] std::expected<void, platform::ListFailure> open_and_list();
  // Files the folder's batch, pushes its subfolders and takes the next task
  // in the same critical section; false when the walk is over.
  bool finish_folder();

  CollectState& st_;
  platform::FolderLister lister_;
  // The folder being read: its path, where its name begins in it, the
  // frame of its parent and the hook's tags for it and its parent.
  std::string path_;
  size_t name_start_ = 0;
  uint32_t parent_frame_ = no_frame;
  int32_t parent_tag_ = -1, tag_ = -1;
  // The frames that path_ passes through, outermost first: entry k is the
  // frame of depth k and the length of path_ up to the end of its name.
  // Only what differs from the last task's path is taken from the frames,
  // so a walker going down a chain pays for each name once.
  struct Step {
    uint32_t frame = no_frame;
    uint32_t folder_id = 0;
    size_t path_len = 0;
  };
  std::vector<Step> steps_;
  std::vector<uint32_t> missing_frames_;  // take_path's scratch
  uint32_t folder_id_ = 0;
  // The device of the folder being read: its files' (what joining hard
  // links needs, and right even if the folder was swapped since it was
  // listed), else as its parent's listing saw it.
  uint64_t device_ = 0;
  // The file id its parent's listing gave the folder being read (0: none).
  uint64_t listed_id_ = 0;
  // The folders open along the path of the folder read last, outermost
  // first: the root, then up to open_max of that folder's nearest
  // ancestors and the folder itself. A task is opened beneath the deepest
  // of them that holds it: one name to resolve for a subfolder or a
  // sibling's, where a path from the root would resolve every name on the
  // way again. Each is known by its folder id and its depth among the
  // steps: it holds the task when steps_ has it at that depth. All are
  // closed before the walker waits, so no folder stays open while it is
  // idle.
  struct OpenFolder {
    platform::Fd fd;
    uint32_t folder_id = 0;
    size_t depth = 0;
  };
  static constexpr size_t open_max = 8;
  std::vector<OpenFolder> open_;
  std::string names_;
  std::vector<CollectedEntry> entries_;
  std::string raw_names_;
  std::vector<RawName> raw_;
  std::string sub_paths_;
  std::vector<SubTask> subs_;
  uint64_t lossy_ = 0, skipped_ = 0;  // of the folder being read
  FolderStatus status_ = FolderStatus::ok;
  uint32_t os_error_ = 0;
};

bool Walker::pop_task() {
  if (st_.cancelled()) {
    st_.stack.clear();
    st_.stack_paths.clear();
  }
  if (st_.stack.empty()) return false;
  const FolderTask t = st_.stack.back();
  st_.stack.pop_back();
  take_path(t.parent_frame, std::string_view(st_.stack_paths).substr(t.offset, t.len));
  st_.stack_paths.resize(t.offset);
  parent_frame_ = t.parent_frame;
  parent_tag_ = t.parent_tag;
  folder_id_ = t.folder_id;
  device_ = t.device;
  listed_id_ = t.file_id;
  ++st_.in_flight;
  return true;
}

void Walker::take_path(uint32_t parent, std::string_view name) {
  // The frames from `parent` up to the first one that steps_ holds at its
  // depth, deepest first; then steps_ is cut back to that one and the
  // rest is appended.
  std::vector<uint32_t>& missing = missing_frames_;
  missing.clear();
  uint32_t f = parent;
  while (f != no_frame) {
    const Frame& fr = st_.frames[f];
    if (fr.depth < steps_.size() && steps_[fr.depth].frame == f) break;
    missing.push_back(f);
    f = fr.parent;
  }
  if (f == no_frame) {
    steps_.clear();
    path_.clear();
  } else {
    steps_.resize(st_.frames[f].depth + 1);
    path_.resize(steps_.back().path_len);
  }
  const auto append_name = [&](std::string_view n) {
    if (!path_.empty() && path_.back() != '/') path_.push_back('/');
    path_.append(n);
  };
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const Frame& fr = st_.frames[*it];
    append_name(std::string_view(st_.frame_names).substr(fr.name_offset, fr.name_len));
    steps_.push_back({*it, fr.folder_id, path_.size()});
  }
  if (!name.empty() && !path_.empty() && path_.back() != '/') path_.push_back('/');
  name_start_ = path_.size();
  path_.append(name);
}

bool Walker::take_task(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (pop_task()) return true;
    if (st_.in_flight == 0) {
      // The walk is over: let every idle walker see it.
      lock.unlock();
      close_open();
      st_.wake.fetch_add(1, std::memory_order_release);
      st_.wake.notify_all();
      return false;
    }
    const uint32_t seen = st_.wake.load(std::memory_order_acquire);
    lock.unlock();
    close_open();  // nothing stays open while idle
    st_.wake.wait(seen, std::memory_order_acquire);
    lock.lock();
  }
}

void Walker::add(const platform::ListedEntry& e) {
  if (e.name_surrogate ||
      (st_.job.skip_reparse_points && (e.attributes & platform::file_attr_reparse_point))) {
    ++skipped_;
    return;
  }
  CollectedEntry c;
  // Bounded: a batch's names above 4 GiB could never enter a snapshot, whose
  // names are addressed by u32 too (it refuses such a volume whole).
  c.name_offset = static_cast<uint32_t>(names_.size());
  const bool lossy = append_utf8_lossy(names_, e.name);
  if (names_.size() - c.name_offset > collected_name_max) {
    // No Linux file system lists such a name; a record source that makes one
    // up gets it left out, not cut short.
    names_.resize(c.name_offset);
    ++skipped_;
    return;
  }
  c.name_len = static_cast<uint16_t>(names_.size() - c.name_offset);
  if (lossy) {
    raw_.push_back({static_cast<uint32_t>(entries_.size()), static_cast<uint32_t>(raw_names_.size()),
                    static_cast<uint32_t>(e.name.size())});
    raw_names_.append(e.name);
    c.lossy_name = 1;
    ++lossy_;
  }
  c.attributes = static_cast<uint16_t>(e.attributes);
  c.mtime = e.mtime_filetime;
  c.file_id = e.file_id;
  if (e.is_dir) {
    c.is_dir = 1;
    c.folder_id = st_.next_folder_id.fetch_add(1, std::memory_order_relaxed);
    // The child's name keeps the on-disk bytes, so lossy names stay reachable.
    subs_.push_back({sub_paths_.size(), e.name.size(), e.device, e.file_id, c.folder_id});
    sub_paths_.append(e.name);
  } else {
    c.size = e.size_bytes;
    c.allocated = e.allocated_bytes;
    if (e.device != 0) device_ = e.device;
  }
  entries_.push_back(c);
}

void Walker::read_folder() {
  names_.clear();
  entries_.clear();
  raw_names_.clear();
  raw_.clear();
  sub_paths_.clear();
  subs_.clear();
  lossy_ = skipped_ = 0;
  std::expected<void, platform::ListFailure> listed;
  {
    BudgetGuard guard = st_.budget.acquire(st_.job.budget_keys);
    listed = open_and_list();
  }
  status_ = FolderStatus::ok;
  os_error_ = 0;
  if (!listed) {
    status_ = listed.error().kind == platform::ListError::refused ? FolderStatus::denied
                                                                   : FolderStatus::error;
    os_error_ = static_cast<uint32_t>(listed.error().err);
  }
}

std::expected<platform::Fd, platform::ListFailure> Walker::open_root() const {
  if (!st_.real_root.empty() && st_.real_root.size() < PATH_MAX)
    return platform::open_folder_on_mount(st_.real_root, st_.root_mount);
  return platform::open_folder(st_.root, true);  // deep paths, a part at a time
}

std::expected<platform::Fd, platform::ListFailure> Walker::open_folder() {
  // The root may be a link the caller named (as /var/run); below it, links
  // are never followed.
  if (folder_id_ == 0) {
    close_open();
    return platform::open_folder(path_, true);
  }
  // A folder the caller named, with its parent open: beneath it.
  if (parent_frame_ == 0 && folder_id_ >= 1 && folder_id_ <= st_.parents.size() &&
      st_.parents[folder_id_ - 1] != nullptr) {
    const std::string_view rel = std::string_view(path_).substr(name_start_);
    const size_t slash = rel.rfind('/');
    return platform::open_folder_beneath(*st_.parents[folder_id_ - 1],
                                         slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  }
  // An open folder holds the task when the task's path passes through it.
  const auto holds = [&](const OpenFolder& f) {
    return f.depth < steps_.size() && steps_[f.depth].folder_id == f.folder_id;
  };
  while (!open_.empty() && !holds(open_.back())) open_.pop_back();
  if (open_.empty()) {
    // Each walker holds a root of its own: an fd shared by all would have
    // its reference count touched by every walker at every open.
    if (steps_.empty() || steps_[0].folder_id != 0)
      return std::unexpected(platform::ListFailure{platform::ListError::failed, EINVAL});
    auto root = open_root();
    if (!root) return root;
    open_.push_back({std::move(*root), 0, 0});
  }
  size_t at = steps_[open_.back().depth].path_len;
  if (at < path_.size() && path_[at] == '/') ++at;
  if (at >= path_.size()) return std::unexpected(platform::ListFailure{platform::ListError::failed, EINVAL});
  // Resolved beneath it, never through a link or into another mount.
  return platform::open_folder_beneath(open_.back().fd, std::string_view(path_).substr(at));
}

std::expected<void, platform::ListFailure> Walker::open_and_list() {
  auto dir = open_folder();
  if (!dir) {
    device_ = 0;
    return std::unexpected(dir.error());
  }
  if (folder_id_ == 0) {  // no parent listed it
    const auto identity = platform::identify_folder(*dir);
    if (!identity) return std::unexpected(identity.error());
    device_ = identity->device;
    if (identity->mount_id != 0) {
      st_.root_mount = identity->mount_id;
      st_.real_root = platform::folder_path(*dir).value_or(std::string());
    }
  } else if (auto same = listed_folder_check(*dir, listed_id_); !same) {
    device_ = 0;
    return same;
  }
  tag_ = -1;
  if (st_.job.folder_hook) tag_ = st_.job.folder_hook->folder_opened(folder_id_, parent_tag_, dir->get(), path_);
  const auto method =
      st_.job.enumerate_by_path ? platform::ListMethod::by_path : platform::ListMethod::by_handle;
  auto listed = lister_.list(*dir, method, *this);
  // Kept open for its subfolders and its siblings, which are read next. Its
  // step is the one its subfolders' paths add at this depth.
  if (open_.size() > open_max) open_.erase(open_.begin() + 1);  // the root stays
  open_.push_back({std::move(*dir), folder_id_, steps_.size()});
  return listed;
}

bool Walker::finish_folder() {
  if (st_.job.progress) {
    st_.job.progress->dirs.fetch_add(1, std::memory_order_relaxed);
    st_.job.progress->entries.fetch_add(entries_.size(), std::memory_order_relaxed);
  }
  st_.count_entries(entries_.size());
  if (status_ == FolderStatus::denied) st_.denied_dirs.fetch_add(1, std::memory_order_relaxed);
  if (status_ == FolderStatus::error) st_.error_dirs.fetch_add(1, std::memory_order_relaxed);
  if (lossy_) st_.lossy_names.fetch_add(lossy_, std::memory_order_relaxed);
  if (skipped_) st_.skipped.fetch_add(skipped_, std::memory_order_relaxed);

  FolderBatch batch;
  batch.names = std::string(names_.data(), names_.size());  // exact size
  batch.entries = exact_copy(entries_);
  if (!raw_.empty()) {
    batch.raw_names = std::string(raw_names_.data(), raw_names_.size());
    batch.raw = exact_copy(raw_);
  }
  batch.status = status_;
  batch.os_error = os_error_;
  batch.folder_id = folder_id_;
  batch.device = device_;
  if (st_.job.batch_hook) st_.job.batch_hook->batch_filed(batch);

  std::unique_lock lock(st_.stack_mu);
  if (status_ == FolderStatus::error && st_.keep_retry_folders && is_passing_failure(os_error_)) {
    // path_ begins with the root's path (see CollectState::root).
    std::string_view rel = std::string_view(path_).substr(std::min(path_.size(), st_.root.size()));
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    st_.retry_folders.emplace_back(rel);
  }
  make_room_for_batch(st_);
  st_.batches.push_back(std::move(batch));
  if (!subs_.empty()) {
    // The frame its subfolders' paths go through.
    const uint32_t frame = static_cast<uint32_t>(st_.frames.size());
    const uint32_t depth = parent_frame_ == no_frame ? 0 : st_.frames[parent_frame_].depth + 1;
    st_.frames.push_back({st_.frame_names.size(), static_cast<uint32_t>(path_.size() - name_start_),
                          parent_frame_, depth, folder_id_});
    st_.frame_names.append(path_, name_start_, std::string::npos);
    // Reverse order of discovery, so the first subfolder found is read next.
    for (auto it = subs_.rbegin(); it != subs_.rend(); ++it) {
      st_.stack.push_back({st_.stack_paths.size(), it->len, it->device, it->file_id, it->folder_id, frame, tag_});
      st_.stack_paths.append(sub_paths_, it->offset, it->len);
    }
  }
  --st_.in_flight;
  if (pop_task()) {
    const bool more_left = !st_.stack.empty();
    lock.unlock();
    if (more_left) {  // idle walkers may take the rest
      st_.wake.fetch_add(1, std::memory_order_release);
      st_.wake.notify_all();
    }
    return true;
  }
  const bool more = take_task(lock);
  if (more) lock.unlock();
  return more;
}

void Walker::run() {
  std::unique_lock lock(st_.stack_mu);
  if (!take_task(lock)) return;
  lock.unlock();
  do {
    read_folder();
  } while (finish_folder());
  close_open();
}

}  // namespace

bool is_passing_failure(uint32_t os_error) noexcept {
  switch (os_error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case ESTALE:
      return true;
    default:
      return false;
  }
}

std::expected<void, platform::ListFailure> listed_folder_check(platform::FdView dir, uint64_t listed_id) {
  if (listed_id == 0) return {};
  const auto identity = platform::identify_folder(dir);
  if (!identity) return std::unexpected(identity.error());
  if (identity->inode != listed_id) return std::unexpected(platform::ListFailure{platform::ListError::failed, ESTALE});
  return {};
}

std::string extended_path(std::string_view text, std::string_view cwd) {
  if (text.empty() || text.front() == '/') return collapse_separators(text);
  return collapse_separators(join_path(cwd, text));
}

std::string extended_path(std::string_view text) {
  if (text.empty() || text.front() == '/') return collapse_separators(text);
  auto cwd = platform::current_folder();
  if (!cwd) return collapse_separators(text);
  return extended_path(text, *cwd);
}

namespace {

// Runs the walk of `st`, whose stack holds its first tasks, to its end.
CollectedVolume walk(CollectState& st, std::string_view root,
                     std::chrono::steady_clock::time_point start) {
  const CollectionJob& job = st.job;
  const uint64_t threads = std::max<uint64_t>(1, job.parallelism);
  std::vector<std::unique_ptr<Walker>> walkers;
  if (threads > 1) {
    std::vector<std::thread> pool;
    pool.reserve(threads);
    walkers.reserve(threads);
    for (uint64_t i = 0; i < threads; ++i) {
      walkers.push_back(std::make_unique<Walker>(st));
      Walker* w = walkers.back().get();
      try {
        pool.emplace_back([w] {
          platform::set_thread_name("vorna-collect");
          w->run();
        });
      } catch (const std::system_error&) {
        walkers.pop_back();
        break;  // carry on with the walkers that did start
      }
    }
    if (pool.empty()) {
      walkers.push_back(std::make_unique<Walker>(st));
      walkers.back()->run();
    }
    for (auto& t : pool) t.join();
  } else {
    walkers.push_back(std::make_unique<Walker>(st));
    walkers.back()->run();
  }

  CollectedVolume out;
  out.root = std::string(root);
  out.batches = std::move(st.batches);
  out.denied_dirs = st.denied_dirs.load();
  out.error_dirs = st.error_dirs.load();
  out.lossy_names = st.lossy_names.load();
  out.skipped = st.skipped.load();
  out.reparse_kept = 0;
  out.threads = threads;
  out.cancelled = stop_requested(st.job);
  out.over_bound = st.over_bound.load();
  out.folder_count = st.next_folder_id.load();
  out.retry_folders = std::move(st.retry_folders);
  out.collect_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return out;
}

}  // namespace

CollectedVolume collect_volume(std::string_view root, const CollectionJob& job, IoBudget& budget) {
  const auto start = std::chrono::steady_clock::now();
  const platform::HeapGrowthInLargeSteps heap_steps;  // the walkers' heaps fill fast
  CollectState st(job, budget, extended_path(root));
  st.keep_retry_folders = true;
  st.stack_paths = st.root;
  st.stack.push_back({0, st.stack_paths.size(), 0, 0, 0, no_frame, -1});
  return walk(st, root, start);
}

CollectedVolume collect_folders(std::string_view root, const std::vector<std::string>& folders,
                                const CollectionJob& job, IoBudget& budget,
                                std::span<const platform::Fd* const> parents,
                                std::span<const uint64_t> file_ids) {
  const auto start = std::chrono::steady_clock::now();
  CollectState st(job, budget, extended_path(root));
  if (parents.size() == folders.size()) st.parents = parents;
  // What the read of the root tells a walk: its path without links and its
  // mount. Unknown (the root cannot be opened now), every folder is tried
  // beneath the root opened again, and fails as the root does.
  {
    BudgetGuard guard = budget.acquire(job.budget_keys);
    if (auto dir = platform::open_folder(st.root, true)) {
      const auto identity = platform::identify_folder(*dir);
      if (identity && identity->mount_id != 0) {
        st.root_mount = identity->mount_id;
        st.real_root = platform::folder_path(*dir).value_or(std::string());
      }
    }
  }
  // The root's frame, which every folder's path goes through; the root
  // itself is not read.
  st.frames.push_back({0, static_cast<uint32_t>(st.root.size()), no_frame, 0, 0});
  st.frame_names = st.root;
  // Last in, first out: folders[0] is read first.
  for (size_t i = folders.size(); i-- > 0;) {
    const size_t offset = st.stack_paths.size();
    std::string_view rel = folders[i];
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    st.stack_paths.append(rel);
    const uint64_t listed_id = file_ids.size() == folders.size() ? file_ids[i] : 0;
    st.stack.push_back({offset, st.stack_paths.size() - offset, 0, listed_id, static_cast<uint32_t>(i + 1), 0, -1});
  }
  st.next_folder_id.store(static_cast<uint32_t>(folders.size() + 1));
  return walk(st, root, start);
}

}  // namespace vorna::engine
