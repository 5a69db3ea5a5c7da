#include "engine/change_watcher.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/held_folders.h"
#include "platform/dir_list.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/service_child.h"

namespace vorna::engine::watch_event {

// Readable failures: gtest prints each alternative of an event through these.
void PrintTo(const Added& v, std::ostream* os) { *os << "Added " << ::testing::PrintToString(v.path); }
void PrintTo(const Removed& v, std::ostream* os) { *os << "Removed " << ::testing::PrintToString(v.path); }
void PrintTo(const Modified& v, std::ostream* os) { *os << "Modified " << ::testing::PrintToString(v.path); }
void PrintTo(const Renamed& v, std::ostream* os) {
  *os << "Renamed " << ::testing::PrintToString(v.from) << " -> " << ::testing::PrintToString(v.to);
}
void PrintTo(const Relist& v, std::ostream* os) { *os << "Relist " << ::testing::PrintToString(v.path); }
void PrintTo(const NewTree& v, std::ostream* os) { *os << "NewTree " << ::testing::PrintToString(v.path); }
void PrintTo(const Rescan&, std::ostream* os) { *os << "Rescan"; }
void PrintTo(const Error& v, std::ostream* os) { *os << "Error " << v.code; }

}  // namespace vorna::engine::watch_event

namespace vorna::engine {
namespace {

using platform::WatchKind;
using namespace watch_event;

// A scripted event source. The test keeps a handle on the script while the
// watcher owns the source.
struct Rec {
  int32_t wd;
  WatchKind kind;
  std::string name;
  uint32_t cookie = 0;
  bool is_dir = false;
};
struct Read {
  std::vector<Rec> records;
  int error = 0;  // a failed read
};

struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Read> reads;       // guarded by mu
  bool woken = false;           // guarded by mu
  bool idle = false;            // guarded by mu: waiting with nothing left to hand out
  bool closed = false;          // guarded by mu
  int32_t next_wd = 1;          // guarded by mu
  int enospc_at_add = -1;       // guarded by mu: the add (0 = the root's) that finds the table full
  int adds = 0;                 // guarded by mu
  bool paths_on_disk = false;   // guarded by mu: an add of a path not on disk fails with ENOENT
  std::vector<std::string> watched;  // guarded by mu: paths given to add_watch*
  std::multiset<int32_t> removed;    // guarded by mu
  // guarded by mu: as the kernel, one watch per folder on disk: adding a
  // folder watched already gives back its descriptor.
  std::map<std::pair<dev_t, ino_t>, int32_t> by_inode;
  // Runs after each add with its path (under mu): changes the disk between
  // a watch and what the watcher does next.
  std::function<void(std::string_view)> after_add;
  // Runs after each add on the test's own thread, without mu: may wait for
  // the watch thread. Set before the watcher starts.
  std::function<void(std::string_view)> after_own_add;
  std::thread::id own_thread = std::this_thread::get_id();
  // What the source says the kernel's queue holds. Set before the watcher starts.
  size_t queued_records = platform::default_queued_records;
  // How long each read_ready takes (a loaded machine). Set before the watcher starts.
  std::chrono::microseconds ready_delay{0};
  // The source's clock runs only while it has no record to hand out (half
  // a millisecond per read that finds none, the join's pause), so the
  // script's reads, all queued at once, are read as a quick kernel's are
  // however long the watch thread waits for a processor. Unset: the real
  // clock. Set before the watcher starts.
  bool scripted_clock = true;
  int64_t reads_found_empty = 0;  // guarded by mu

  // The watch of the folder at `path` on disk, or -1.
  int32_t wd_of(const std::string& path) {
    std::lock_guard lock(mu);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    auto it = by_inode.find({st.st_dev, st.st_ino});
    return it == by_inode.end() ? -1 : it->second;
  }

  void push(std::vector<Read> more) {
    std::lock_guard lock(mu);
    for (Read& r : more) reads.push_back(std::move(r));
    idle = false;
    cv.notify_all();
  }
  // Waits until the watcher asks for more after the last read: every batch
  // of the script has reached the sink by then.
  void wait_idle() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return idle && reads.empty(); }));
  }
};

class FakeSource final : public platform::WatchSource {
 public:
  explicit FakeSource(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  std::expected<int32_t, platform::SysError> add_watch_fd(int dir_fd, std::string_view path) override {
    return added(add(dir_fd, path), path);
  }
  std::expected<int32_t, platform::SysError> add_watch(std::string_view path, bool) override {
    return added(add(-1, path), path);
  }
  void remove_watch(int32_t wd) noexcept override {
    std::lock_guard lock(s_->mu);
    s_->removed.insert(wd);
    std::erase_if(s_->by_inode, [&](const auto& kv) { return kv.second == wd; });
  }
  std::expected<bool, platform::SysError> wait(std::vector<platform::WatchRecord>& out) override {
    std::unique_lock lock(s_->mu);
    while (s_->reads.empty() && !s_->woken) {
      s_->idle = true;
      s_->cv.notify_all();
      s_->cv.wait(lock);
    }
    if (s_->woken) {
      s_->woken = false;
      return false;
    }
    current_ = std::move(s_->reads.front());
    s_->reads.pop_front();
    if (current_.error) return std::unexpected(platform::SysError{current_.error, "read"});
    for (const Rec& r : current_.records) out.push_back({r.wd, r.cookie, r.kind, r.is_dir, r.name});
    return true;
  }
  // As the kernel: a read takes whole records while they fit in
  // `max_bytes` (16 bytes each and the NUL-padded name); the rest of a
  // scripted read is left for the next.
  std::expected<bool, platform::SysError> read_ready(std::vector<platform::WatchRecord>& out,
                                                     size_t max_bytes) override {
    if (s_->ready_delay.count() > 0) std::this_thread::sleep_for(s_->ready_delay);
    std::unique_lock lock(s_->mu);
    if (s_->reads.empty() || s_->reads.front().error) {
      ++s_->reads_found_empty;
      return false;
    }
    Read& next = s_->reads.front();
    size_t fit = 0;
    for (size_t bytes = 0; fit < next.records.size(); ++fit) {
      const std::string& name = next.records[fit].name;
      bytes += platform::record_header_bytes + (name.empty() ? 0 : (name.size() / 16 + 1) * 16);
      if (bytes > std::max(max_bytes, platform::longest_record_bytes)) break;
    }
    if (fit == next.records.size()) {
      current_ = std::move(next);
      s_->reads.pop_front();
    } else {
      current_ = Read{{next.records.begin(), next.records.begin() + static_cast<ptrdiff_t>(fit)}};
      next.records.erase(next.records.begin(), next.records.begin() + static_cast<ptrdiff_t>(fit));
    }
    for (const Rec& r : current_.records) out.push_back({r.wd, r.cookie, r.kind, r.is_dir, r.name});
    return true;
  }
  size_t queued_records_limit() const override { return s_->queued_records; }
  std::chrono::steady_clock::time_point now() const override {
    if (!s_->scripted_clock) return std::chrono::steady_clock::now();
    std::lock_guard lock(s_->mu);
    return std::chrono::steady_clock::time_point{} + std::chrono::microseconds(500) * s_->reads_found_empty;
  }
  void wake() noexcept override {
    std::lock_guard lock(s_->mu);
    s_->woken = true;
    s_->cv.notify_all();
  }
  void close() noexcept override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
  }

 private:
  // A folder on disk (by its fd, else by its path) keeps one descriptor;
  // a path not on disk gets a new one each time, unless paths_on_disk.
  std::expected<int32_t, platform::SysError> add(int dir_fd, std::string_view path) {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return std::unexpected(platform::SysError{EBADF, "inotify_add_watch"});
    if (s_->adds++ == s_->enospc_at_add) return std::unexpected(platform::SysError{ENOSPC, "inotify_add_watch"});
    struct stat st;
    const bool on_disk = dir_fd >= 0 ? ::fstat(dir_fd, &st) == 0 : ::stat(std::string(path).c_str(), &st) == 0;
    if (s_->paths_on_disk && !on_disk) return std::unexpected(platform::SysError{ENOENT, "inotify_add_watch"});
    s_->watched.emplace_back(path);
    int32_t wd = s_->next_wd;
    if (on_disk) wd = s_->by_inode.try_emplace({st.st_dev, st.st_ino}, wd).first->second;
    if (wd == s_->next_wd) ++s_->next_wd;
    if (s_->after_add) s_->after_add(path);
    return wd;
  }

  std::expected<int32_t, platform::SysError> added(std::expected<int32_t, platform::SysError> wd,
                                                   std::string_view path) {
    if (wd && s_->after_own_add && std::this_thread::get_id() == s_->own_thread) s_->after_own_add(path);
    return wd;
  }

  std::shared_ptr<Script> s_;
  Read current_;  // the records handed out last; their names point here
};

// Batches as the sink received them.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WatchBatch> batches;  // guarded by mu
  std::atomic<bool> wants_paths{true};  // what the sink answers

  WatchSink sink() {
    return [this](WatchBatch b) {
      EXPECT_FALSE(b.empty());
      std::lock_guard lock(mu);
      batches.push_back(std::move(b));
      cv.notify_all();
      return wants_paths.load();
    };
  }
  // Waits (bounded, as a guard only) until a batch has been handed over.
  void wait_any() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !batches.empty(); }));
  }
  std::vector<WatchBatch> take() {
    std::lock_guard lock(mu);
    return std::exchange(batches, {});
  }
  // Every event so far, in order.
  std::vector<WatchEvent> events() {
    std::lock_guard lock(mu);
    std::vector<WatchEvent> all;
    for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
};

void make_dir(const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p; }
void make_file(const std::string& p) {
  platform::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << p;
}
void move(const std::string& a, const std::string& b) { ASSERT_EQ(::rename(a.c_str(), b.c_str()), 0) << a; }

constexpr const char* fake_root = "/fake-root";  // never touched: the source is scripted

struct Fake {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  Received got;
  std::optional<ChangeWatcher> watcher;

  // `move_join`: how long a read cut inside a rename waits for the rest
  // (zero: a rename cut by a read is read apart).
  void start(const std::string& root = fake_root,
             std::chrono::microseconds move_join = ChangeWatcher::default_move_join) {
    auto w = ChangeWatcher::start(root, got.sink(), std::make_unique<FakeSource>(script), move_join);
    ASSERT_TRUE(w.has_value()) << w.error();
    watcher.emplace(std::move(*w));
  }
  // Hands `reads` to the watcher and returns the batches they produced.
  std::vector<WatchBatch> run(std::vector<Read> reads) {
    script->push(std::move(reads));
    script->wait_idle();
    return got.take();
  }
};

// A scripted watch over a fresh tree on disk, at "<tmp>/v". The tree goes
// after the watcher has stopped.
struct TempRoot {
  testsupport::TempDir tmp;
  const std::string root = tmp.path() + "/v";
};
struct FakeOnDisk : TempRoot, Fake {
  // Makes the root and the folders `dirs` below it, starts, and hands each
  // folder over as the first collection's walk does (wd 2, 3, ...).
  void start_with(std::initializer_list<const char*> dirs) {
    make_dir(root);
    for (const char* d : dirs) make_dir(root + "/" + d);
    start(root);
    for (const char* d : dirs) watcher->folder_opened(-1, d);
  }
};

Rec from(int32_t wd, std::string name, uint32_t cookie, bool dir = false) {
  return {wd, WatchKind::moved_from, std::move(name), cookie, dir};
}
Rec to(int32_t wd, std::string name, uint32_t cookie, bool dir = false) {
  return {wd, WatchKind::moved_to, std::move(name), cookie, dir};
}
Rec rec(int32_t wd, WatchKind kind, std::string name, bool dir = false) {
  return {wd, kind, std::move(name), 0, dir};
}

constexpr int32_t root_wd = 1;  // the fake's first watch

std::vector<WatchEvent> flat(const std::vector<WatchBatch>& batches) {
  std::vector<WatchEvent> all;
  for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
  return all;
}

TEST(ChangeWatcher, PairsMovesByCookieWithinOneRead) {
  struct Row {
    const char* what;
    std::vector<Read> reads;
    std::vector<WatchBatch> want;
  };
  const Row rows[] = {
      {"rename pair", {{{from(1, "a", 7), to(1, "b", 7)}}}, {{Renamed{"a", "b"}}}},
      {"two old names, one new",
       {{{from(1, "a", 7), from(1, "b", 8), to(1, "c", 8)}}},
       {{Removed{"a"}, Renamed{"b", "c"}}}},
      {"lone new name", {{{to(1, "c", 9)}}}, {{Added{"c"}}}},
      {"lone old name at the end of a read", {{{rec(1, WatchKind::created, "x"), from(1, "a", 7)}}},
       {{Added{"x"}, Removed{"a"}}}},
      // Only a change that does not hold the folder's lock can come
      // between (a file written); a name made there would come after.
      {"a file written between the two names",
       {{{from(1, "a", 7), rec(1, WatchKind::modified, "x"), to(1, "b", 7)}}},
       {{Modified{"x"}, Renamed{"a", "b"}}}},
      {"a name made in the folder after an old name: that one left",
       {{{from(1, "a", 7), rec(1, WatchKind::created, "x"), to(1, "b", 7)}}},
       {{Added{"x"}, Removed{"a"}, Added{"b"}}}},
      {"a name made under the old name after it left",
       {{{from(1, "a", 7), rec(1, WatchKind::created, "a")}}},
       {{Removed{"a"}, Added{"a"}}}},
      {"a new name of another move", {{{from(1, "a", 7), to(1, "b", 8)}}}, {{Added{"b"}, Removed{"a"}}}},
      {"a read that ends in a move's first record is joined to the next",
       {{{from(1, "a", 7)}}, {{to(1, "b", 7)}}},
       {{Renamed{"a", "b"}}}},
      {"joined, and the next read holds another move's new name",
       {{{from(1, "a", 7)}}, {{to(1, "b", 8)}}},
       {{Added{"b"}, Removed{"a"}}}},
      // The root has no parent to report a change of its mode or owner.
      {"unknown kinds are skipped, the root's own change lists it again",
       {{{rec(1, WatchKind::other, "q"), rec(1, WatchKind::modified, "", true), rec(1, WatchKind::deleted, "y"),
          rec(1, WatchKind::modified, "z")}}},
       {{Relist{""}, Removed{"y"}, Modified{"z"}}}},
      {"a read of nothing to report hands over nothing", {{{rec(1, WatchKind::other, "q")}}}, {}},
      {"raw bytes of a name that is not UTF-8", {{{rec(1, WatchKind::created, "bad\xff\xfe")}}},
       {{Added{"bad\xff\xfe"}}}},
      {"events of a forgotten watch are dropped", {{{rec(99, WatchKind::created, "x")}}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fake f;
    f.start();
    EXPECT_EQ(f.run(row.reads), row.want);
  }
}

// Only a read cut inside a rename waits for the rest; one that ends after
// a finished move goes over at once (two batches where it was not joined).
TEST(ChangeWatcher, JoinsOnlyAReadThatEndsInsideARename) {
  const std::string stand_in(exchange_stand_in);
  const Rec self_a = rec(2, WatchKind::moved_self, "", true), self_b = rec(3, WatchKind::moved_self, "", true);
  struct Row {
    const char* what;
    std::vector<Read> reads;
    std::vector<WatchBatch> want;
  };
  const Row rows[] = {
      {"a finished move at the end of a read: at once",
       {{{from(1, "f", 7), to(1, "g", 7)}}, {{rec(1, WatchKind::created, "x")}}},
       {{Renamed{"f", "g"}}, {Added{"x"}}}},
      {"a finished move of another folder after an unfinished one: joined",
       {{{from(1, "f", 7), from(2, "h", 8), to(3, "i", 8)}}, {{to(1, "g", 7)}}},
       {{Renamed{"a/h", "b/i"}, Renamed{"f", "g"}}}},
      {"a change inside a folder after an unfinished move: joined",
       {{{from(1, "f", 7), rec(1, WatchKind::modified, "x")}}, {{to(1, "g", 7)}}},
       {{Modified{"x"}, Renamed{"f", "g"}}}},
      {"an old name its folder's next change of names closed: at once",
       {{{from(1, "f", 7), rec(1, WatchKind::created, "x")}}, {{to(1, "g", 7)}}},
       {{Added{"x"}, Removed{"f"}}, {Added{"g"}}}},
      {"the first half of an exchange of two folders: joined",
       {{{from(1, "a", 7, true), to(1, "b", 7, true), self_a}}, {{from(1, "b", 8, true), to(1, "a", 8, true), self_b}}},
       {{Renamed{"a", stand_in}, Renamed{"b", "a"}, Renamed{stand_in, "b"}}}},
      // The kernel queues a folder's own record with the move's other two.
      {"a watched folder moved to a free name, its own record read with it: at once",
       {{{from(1, "a", 7, true), to(1, "c", 7, true), self_a}}, {{rec(2, WatchKind::created, "x")}}},
       {{Renamed{"a", "c"}}, {Added{"c/x"}}}},
      {"a watched folder moved to a free name, its own record not read yet: joined",
       {{{from(1, "a", 7, true), to(1, "c", 7, true)}}, {{self_a, rec(2, WatchKind::created, "x")}}},
       {{Renamed{"a", "c"}, Added{"c/x"}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeOnDisk f;
    f.start_with({"a", "b"});  // wd 2, 3
    // The disk as after the records: the folder that moved is found at its new name.
    if (std::string_view(row.what).find("a free name") != std::string_view::npos) move(f.root + "/a", f.root + "/c");
    EXPECT_EQ(f.run(row.reads), row.want);
  }
}

// A batch grows by joined reads to a quarter of the kernel's queue at
// most: a read that leaves room for one longest record more is joined,
// one record more and it is not; a joined read takes no more than the room.
TEST(ChangeWatcher, AJoinedBatchStaysUnderAQuarterOfTheKernelsQueue) {
  constexpr size_t queue = 256, cap = ChangeWatcher::join_cap(queue);
  static_assert(cap == 64);
  // Records of one byte's name take 32 bytes; the room is counted in 16.
  constexpr size_t joinable = cap - platform::longest_record_bytes / platform::record_header_bytes;  // 47
  const auto made = [](size_t n) {
    std::vector<Rec> r;
    for (size_t i = 0; i < n; ++i) r.push_back(rec(1, WatchKind::created, "m" + std::to_string(i)));
    return r;
  };
  for (const size_t before : {joinable - 1, joinable}) {
    SCOPED_TRACE(before + 1);
    Fake f;
    f.script->queued_records = queue;
    f.start();
    std::vector<Rec> first = made(before);
    first.push_back(from(1, "f", 7));
    const auto got = f.run({{first}, {{to(1, "g", 7)}}});
    ASSERT_FALSE(got.empty());
    if (before + 1 == joinable) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].back(), WatchEvent(Renamed{"f", "g"}));
    } else {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].back(), WatchEvent(Removed{"f"}));
      EXPECT_EQ(got[1], WatchBatch{Added{"g"}});
    }
  }
  // The rest of a long read after the cut comes in later batches, none of
  // them past the cap.
  Fake f;
  f.script->queued_records = queue;
  f.start();
  std::vector<Rec> rest = made(3 * cap);
  rest.insert(rest.begin(), to(1, "g", 7));
  const auto got = f.run({{{from(1, "f", 7)}}, {rest}});
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].front(), WatchEvent(Renamed{"f", "g"}));
  EXPECT_LE(got[0].size(), cap);
  EXPECT_EQ(flat(got).size(), 1 + 3 * cap);
}

// The join ends when its wait has passed on the clock, however many reads
// came meanwhile each cut inside a rename (several programs renaming at
// once on a busy machine): not only once the source has nothing.
TEST(ChangeWatcher, TheJoinWaitsWallTime) {
  constexpr int reads = 1000;
  Fake f;
  f.script->ready_delay = std::chrono::milliseconds(2);
  f.script->scripted_clock = false;
  f.start(fake_root, std::chrono::milliseconds(30));
  std::vector<Read> script;
  for (int i = 0; i < reads; ++i) script.push_back({{from(1, "f" + std::to_string(i), 100 + i)}});
  const auto got = f.run(std::move(script));
  ASSERT_FALSE(got.empty());
  // A 30 ms join of reads that take 2 ms each joins a few dozen at most;
  // one counting only its idle pauses would take every read up to the cap.
  EXPECT_LT(got[0].size(), reads / 4) << got.size() << " batches";
  EXPECT_EQ(flat(got).size(), size_t{reads});
}

TEST(ChangeWatcher, FolderTableFollowsRenamesMovesAndDeletes) {
  Fake f;
  f.start();
  // The first collection's walk hands over its folders, absolute or relative.
  f.watcher->folder_opened(-1, "/fake-root/d");  // wd 2
  f.watcher->folder_opened(-1, "d/e");           // wd 3
  f.watcher->folder_opened(-1, "x");             // wd 4
  f.watcher->folder_opened(-1, "/elsewhere/y");  // not below the root: ignored
  {
    std::lock_guard lock(f.script->mu);
    EXPECT_EQ(f.script->watched,
              (std::vector<std::string>{"/fake-root", "/fake-root/d", "/fake-root/d/e", "/fake-root/x"}));
  }
  struct Step {
    const char* what;
    std::vector<Rec> read;
    WatchBatch want;
  };
  const Step steps[] = {
      {"deep event", {rec(3, WatchKind::created, "f")}, {Added{"d/e/f"}}},
      {"move a folder with descendants", {from(1, "d", 5, true), to(4, "d2", 5, true)}, {Renamed{"d", "x/d2"}}},
      {"descendants follow", {rec(3, WatchKind::modified, "f")}, {Modified{"x/d2/e/f"}}},
      {"rename the parent", {from(1, "x", 6, true), to(1, "x2", 6, true)}, {Renamed{"x", "x2"}}},
      {"grandchild follows", {rec(3, WatchKind::deleted, "f")}, {Removed{"x2/d2/e/f"}}},
      {"moved out of the tree", {from(1, "x2", 7, true)}, {Removed{"x2"}}},
      {"its watches are forgotten", {rec(3, WatchKind::created, "g"), rec(4, WatchKind::created, "h")}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto got = f.run({{s.read}});
    EXPECT_EQ(got, s.want.empty() ? std::vector<WatchBatch>{} : std::vector<WatchBatch>{s.want});
  }
  std::lock_guard lock(f.script->mu);
  EXPECT_EQ(f.script->removed, (std::multiset<int32_t>{2, 3, 4}));  // handed back when moved out
}

// The walk names a folder's parent by the watch it got for it, not by its
// path: a folder reached through a name its parent has lost since is
// filed where the parent is now.
TEST(ChangeWatcher, AWalkedFolderIsFiledBelowTheParentItsWatchNames) {
  Fake f;
  f.start();
  const int32_t d = f.watcher->folder_opened(-1, "d");  // wd 2
  EXPECT_EQ(d, 2);
  EXPECT_EQ(f.run({{{from(1, "d", 5, true), to(1, "d2", 5, true)}}}),
            (std::vector<WatchBatch>{{Renamed{"d", "d2"}}}));
  EXPECT_EQ(f.watcher->folder_opened(-1, "d/e", d), 3);  // listed under its parent's old name
  EXPECT_EQ(f.run({{{rec(3, WatchKind::created, "f")}}}), (std::vector<WatchBatch>{{Added{"d2/e/f"}}}));
}

TEST(ChangeWatcher, AFolderReplacedUnderItsNameIsTheNewOne) {
  Fake f;
  f.start();
  f.watcher->folder_opened(-1, "A");  // wd 2
  f.watcher->folder_opened(-1, "B");  // wd 3
  f.watcher->folder_opened(-1, "P");  // wd 4
  f.watcher->folder_opened(-1, "Q");  // wd 5
  // rm -rf B; mv A B in one read, then rename(P, Q) over the empty Q.
  EXPECT_EQ(f.run({{{rec(1, WatchKind::deleted, "B", true), from(1, "A", 9, true), to(1, "B", 9, true),
                     rec(3, WatchKind::ignored, ""), from(1, "P", 10, true), to(1, "Q", 10, true),
                     rec(5, WatchKind::self_deleted, ""), rec(5, WatchKind::ignored, "")}}}),
            (std::vector<WatchBatch>{{Removed{"B"}, Renamed{"A", "B"}, Renamed{"P", "Q"}}}));
  // Events of the moved folders carry their new names; the replaced ones are gone.
  EXPECT_EQ(f.run({{{rec(2, WatchKind::created, "k"), rec(4, WatchKind::created, "z"),
                     rec(3, WatchKind::created, "old"), rec(5, WatchKind::created, "old")}}}),
            (std::vector<WatchBatch>{{Added{"B/k"}, Added{"Q/z"}}}));
}

TEST(ChangeWatcher, AFolderMissedAtAStalePathIsFoundAfterItsParentsMove) {
  // mkdir README/Docs; mv README DOCS: the watch for README/Docs is asked
  // for by a path that no longer exists. Once the move is read, the moved
  // folder is listed again and Docs gets its watch.
  FakeOnDisk f;
  {
    std::lock_guard lock(f.script->mu);
    f.script->paths_on_disk = true;
  }
  f.start_with({"README"});  // wd 2
  make_dir(f.root + "/README/Docs");
  move(f.root + "/README", f.root + "/DOCS");
  EXPECT_EQ(f.run({{{rec(2, WatchKind::created, "Docs", true), from(1, "README", 5, true),
                     to(1, "DOCS", 5, true)}}}),
            (std::vector<WatchBatch>{{Added{"README/Docs"}, Renamed{"README", "DOCS"}, NewTree{"DOCS"}}}));
  EXPECT_EQ(f.run({{{rec(3, WatchKind::created, "k1")}}}), (std::vector<WatchBatch>{{Added{"DOCS/Docs/k1"}}}));
}

TEST(ChangeWatcher, AFolderReplacedBeforeItIsListedLeavesItsReplacementsFoldersBe) {
  // mkdir X; mv B X (over it), the move landing between X's watch and its
  // listing: the listing at X finds B's folders, which are B's still.
  FakeOnDisk f;
  f.start_with({"B", "B/docs"});
  const std::string& root = f.root;
  const int32_t docs_wd = f.script->wd_of(root + "/B/docs");
  make_dir(root + "/X");
  int32_t x_wd = -1;
  {
    std::lock_guard lock(f.script->mu);
    f.script->after_add = [&](std::string_view path) {
      struct stat st;
      if (x_wd >= 0 || path != root + "/X" || ::stat(std::string(path).c_str(), &st) != 0) return;
      x_wd = f.script->by_inode.at({st.st_dev, st.st_ino});
      move(root + "/B", root + "/X");
    };
  }
  f.run({{{rec(1, WatchKind::created, "X", true)}}});
  ASSERT_GE(x_wd, 0);
  EXPECT_EQ(f.run({{{from(1, "B", 4, true), to(1, "X", 4, true), rec(x_wd, WatchKind::ignored, "")}}}),
            (std::vector<WatchBatch>{{Renamed{"B", "X"}}}));
  EXPECT_EQ(f.run({{{rec(docs_wd, WatchKind::created, "f")}}}), (std::vector<WatchBatch>{{Added{"X/docs/f"}}}));
  std::lock_guard lock(f.script->mu);
  EXPECT_EQ(f.script->removed.count(docs_wd), 0u);
}

TEST(ChangeWatcher, AFolderReachedBelowAHeldFolderIsTheWatchedOneOrNone) {
  // a/b/c watched; one read tells of folders made in a and in a/b/c. While
  // it is read (right after a/n's watch, with a open), the disk changes.
  // c is then reached beneath a's open fd by the names between: a renamed
  // meanwhile still leads to c, which gets its folder's watch at once; a
  // folder that took the path a/b/c is not c, and is left to the records
  // that bring it there, as its path would have been.
  struct Row {
    const char* what;
    std::vector<std::pair<const char*, const char*>> moves;  // done while the read is translated
    std::vector<const char*> made;                           // folders made then
    const char* d_at;                                        // where d is on disk then
    bool watched_at_once;                                    // d watched within the read
    std::vector<Rec> later;                                  // the records of those changes
    const char* f_path;                                      // a file made in d, as told after them
  };
  const Row rows[] = {
      {"the held folder renamed", {{"a", "A"}}, {}, "A/b/c/d", true,
       {from(root_wd, "a", 7, true), to(root_wd, "A", 7, true)}, "A/b/c/d/f"},
      {"another folder at the path below it", {{"a/b", "a/b2"}}, {"a/b", "a/b/c"}, "a/b2/c/d", false,
       {from(2, "b", 7, true), to(2, "b2", 7, true)}, "a/b2/c/d/f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeOnDisk f;
    {
      std::lock_guard lock(f.script->mu);
      f.script->paths_on_disk = true;
    }
    f.start_with({"a", "a/b", "a/b/c"});  // wd 2, 3, 4
    const std::string& root = f.root;
    make_dir(root + "/a/n");
    make_dir(root + "/a/b/c/d");
    {
      std::lock_guard lock(f.script->mu);
      f.script->after_add = [&](std::string_view path) {
        if (path != root + "/a/n") return;
        for (const auto& [from_rel, to_rel] : row.moves) move(root + "/" + from_rel, root + "/" + to_rel);
        for (const char* d : row.made) make_dir(root + "/" + d);
      };
    }
    f.run({{{rec(2, WatchKind::created, "n", true), rec(4, WatchKind::created, "d", true)}}});
    {
      std::lock_guard lock(f.script->mu);
      f.script->after_add = nullptr;
    }
    EXPECT_EQ(f.script->wd_of(root + "/" + row.d_at) >= 0, row.watched_at_once);
    f.run({{row.later}});
    const int32_t d = f.script->wd_of(root + "/" + row.d_at);
    ASSERT_GE(d, 0) << "d has no watch";
    EXPECT_EQ(f.run({{{rec(d, WatchKind::created, "f")}}}), (std::vector<WatchBatch>{{Added{row.f_path}}}));
  }
}

TEST(ChangeWatcher, AFolderMadeInAFolderMovedMeanwhileIsWatchedWhereItIs) {
  // mkdir a/x; mv a b; mkdir a a/x, all before the first event is read:
  // the path a/x no longer leads to the x made first, which is b/x now.
  FakeOnDisk f;
  f.start_with({"a"});  // wd 2
  const std::string& root = f.root;
  make_dir(root + "/a/x");
  move(root + "/a", root + "/b");
  for (const char* d : {"/a", "/a/x"}) make_dir(root + d);
  f.run({{{rec(2, WatchKind::created, "x", true), from(1, "a", 4, true), to(1, "b", 4, true),
           rec(1, WatchKind::created, "a", true)}}});
  const int32_t old_x = f.script->wd_of(root + "/b/x"), new_x = f.script->wd_of(root + "/a/x");
  ASSERT_GE(old_x, 0) << "b/x has no watch";
  ASSERT_GE(new_x, 0) << "a/x has no watch";
  EXPECT_EQ(f.run({{{rec(old_x, WatchKind::created, "f"), rec(new_x, WatchKind::created, "g")}}}),
            (std::vector<WatchBatch>{{Added{"b/x/f"}, Added{"a/x/g"}}}));
}

TEST(ChangeWatcher, AWalkersWatchOfAFolderTheWatchMovesMeanwhileStaysLive) {
  // The first collection's walk reaches folder a, which the watch found
  // already (the kernel hands the walk a's descriptor), and a is renamed
  // to b right after the walk's add: the rename must not be read between
  // the add and its filing, or the walk files a descriptor gone with a.
  FakeOnDisk f;
  const std::string& root = f.root;
  bool armed = false;
  f.script->after_own_add = [&](std::string_view) {
    if (!std::exchange(armed, false)) return;
    move(root + "/a", root + "/b");
    f.script->push({{{from(1, "a", 9, true), to(1, "b", 9, true)}}});
    // Gives the watch thread time to read the rename, if it can.
    std::unique_lock lock(f.script->mu);
    f.script->cv.wait_for(lock, std::chrono::milliseconds(300),
                          [&] { return f.script->idle && f.script->reads.empty(); });
  };
  f.start_with({});
  make_dir(root + "/a");
  EXPECT_EQ(f.run({{{rec(1, WatchKind::created, "a", true)}}}), (std::vector<WatchBatch>{{Added{"a"}, NewTree{"a"}}}));
  const int32_t a = f.script->wd_of(root + "/a");
  ASSERT_GE(a, 0);
  armed = true;
  f.watcher->folder_opened(-1, "a");
  f.script->wait_idle();
  EXPECT_EQ(f.got.take(), (std::vector<WatchBatch>{{Renamed{"a", "b"}}}));
  EXPECT_EQ(f.script->wd_of(root + "/b"), a) << "b's watch was removed";
  EXPECT_EQ(f.run({{{rec(a, WatchKind::created, "f")}}}), (std::vector<WatchBatch>{{Added{"b/f"}}}));
}

TEST(ChangeWatcher, AFolderDroppedAndFoundAgainInOneReadKeepsAWatch) {
  // mkdir c/k5; mv c/k5 k4; rm -rf k4; mv c k4, all read at once: k4 is
  // first found to be c (its watch filed as k4), then deleted under that
  // name, then c arrives as k4. c's old watch goes; k4 must have a live one.
  FakeOnDisk f;
  f.start_with({"c"});  // wd 2
  move(f.root + "/c", f.root + "/k4");
  f.run({{{from(2, "k5", 7, true), to(1, "k4", 7, true), rec(1, WatchKind::deleted, "k4", true),
           from(1, "c", 8, true), to(1, "k4", 8, true)}},
         {{rec(2, WatchKind::ignored, "")}}});
  const int32_t k4 = f.script->wd_of(f.root + "/k4");
  ASSERT_GE(k4, 0) << "k4 has no watch";
  EXPECT_EQ(f.run({{{rec(k4, WatchKind::created, "f")}}}), (std::vector<WatchBatch>{{Added{"k4/f"}}}));
}

TEST(ChangeWatcher, AFolderWhoseOldNameIsPendingFoundAtItsNewPlaceStays) {
  // mv c x; mv x y (x in a folder not watched yet): c's old name is
  // pending when y comes with another cookie and turns out to be c.
  FakeOnDisk f;
  f.start_with({"c"});  // wd 2
  move(f.root + "/c", f.root + "/y");
  EXPECT_EQ(f.run({{{from(1, "c", 7, true), to(1, "y", 8, true)}}}),
            (std::vector<WatchBatch>{{Added{"y"}, Removed{"c"}, NewTree{"y"}}}));
  EXPECT_EQ(f.run({{{rec(2, WatchKind::created, "f")}}}), (std::vector<WatchBatch>{{Added{"y/f"}}}));
  std::lock_guard lock(f.script->mu);
  EXPECT_EQ(f.script->removed.count(2), 0u);
}

TEST(ChangeWatcher, AFolderThatTookAMovedFoldersNameStaysAndTheMovedOneIsWatched) {
  // mkdir b/c; mv b/c z; mkdir b/c, all read at once: the first event's
  // watch lands on the second b/c, which must not be taken for the one
  // that moved to z.
  FakeOnDisk f;
  f.start_with({"b"});  // wd 2
  const std::string& root = f.root;
  make_dir(root + "/b/c");
  move(root + "/b/c", root + "/z");
  make_dir(root + "/b/c");
  EXPECT_EQ(f.run({{{rec(2, WatchKind::created, "c", true), from(2, "c", 7, true), to(1, "z", 7, true),
                     rec(2, WatchKind::created, "c", true)}}}),
            (std::vector<WatchBatch>{{Added{"b/c"}, Renamed{"b/c", "z"}, Added{"b/c"}, NewTree{"b/c"}, NewTree{"z"}}}));
  const int32_t z = f.script->wd_of(root + "/z"), c = f.script->wd_of(root + "/b/c");
  ASSERT_GE(z, 0) << "z has no watch";
  ASSERT_GE(c, 0) << "b/c has no watch";
  EXPECT_EQ(f.run({{{rec(z, WatchKind::created, "f"), rec(c, WatchKind::created, "g")}}}),
            (std::vector<WatchBatch>{{Added{"z/f"}, Added{"b/c/g"}}}));
}

TEST(ChangeWatcher, OverflowAsksForARescanAndTheWatchGoesOn) {
  Fake f;
  f.start();
  EXPECT_EQ(f.run({{{rec(-1, WatchKind::overflow, "")}}, {{rec(1, WatchKind::created, "a")}}}),
            (std::vector<WatchBatch>{{Rescan{}}, {Added{"a"}}}));
  EXPECT_FALSE(f.watcher->ended());
}

TEST(ChangeWatcher, EndsWithOneErrorWhenTheRootGoesOrAReadFails) {
  struct Row {
    const char* what;
    Read read;
    WatchBatch want;
  };
  const Row rows[] = {
      {"root deleted", {{rec(1, WatchKind::created, "a"), rec(1, WatchKind::self_deleted, "")}},
       {Added{"a"}, Error{ENOENT}}},
      {"root's watch gone", {{rec(1, WatchKind::ignored, "")}}, {Error{ENOENT}}},
      {"unmounted", {{rec(1, WatchKind::unmounted, ""), rec(1, WatchKind::ignored, "")}}, {Error{ENODEV}}},
      {"read failed", {{}, EIO}, {Error{EIO}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fake f;
    f.start();
    // The read after the one that ended the watch is never asked for.
    f.script->push({row.read, {{rec(1, WatchKind::created, "never")}}});
    f.got.wait_any();
    f.watcher->stop();
    EXPECT_TRUE(f.watcher->ended());
    EXPECT_EQ(f.got.take(), std::vector<WatchBatch>{row.want});
    std::lock_guard slock(f.script->mu);
    EXPECT_TRUE(f.script->closed);
    EXPECT_EQ(f.script->reads.size(), 1u);
  }
}

TEST(ChangeWatcher, AFullWatchTableEndsTheWatchOnceAndSaysSo) {
  // At start: the root's watch is refused; the text names the limit and the fix.
  {
    auto script = std::make_shared<Script>();
    script->enospc_at_add = 0;
    Received got;
    auto w = ChangeWatcher::start(fake_root, got.sink(), std::make_unique<FakeSource>(script));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), watch_limit_text());
    EXPECT_NE(w.error().find("fs.inotify.max_user_watches"), std::string::npos);
    EXPECT_NE(w.error().find("sysctl fs.inotify.max_user_watches="), std::string::npos);
  }
  // During the first collection's walk, and for a folder that appears later.
  struct Row {
    const char* what;
    int enospc_at_add;
    std::vector<Read> reads;
    WatchBatch want;
  };
  const Row rows[] = {
      {"walk", 2, {}, {Error{ENOSPC}}},
      // The fourth add checks that the root is still where it was.
      {"new folder", 4, {{{rec(1, WatchKind::created, "n", true), rec(1, WatchKind::created, "f")}}},
       {Added{"n"}, Added{"f"}, Error{ENOSPC}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::TempDir tmp;
    ASSERT_EQ(::mkdir((tmp.path() + "/n").c_str(), 0755), 0);
    Fake f;
    f.script->enospc_at_add = row.enospc_at_add;
    f.start(tmp.path());
    f.watcher->folder_opened(-1, "a");
    f.watcher->folder_opened(-1, "b");  // the third add: refused in the "walk" row
    f.script->push(row.reads);
    f.got.wait_any();
    f.watcher->stop();
    EXPECT_EQ(f.got.take(), std::vector<WatchBatch>{row.want});
    // Its watches are handed back at once, and a walk still running adds none.
    f.watcher->folder_opened(-1, "c");
    std::lock_guard slock(f.script->mu);
    EXPECT_TRUE(f.script->closed);
    EXPECT_EQ(f.script->adds, row.enospc_at_add + 1);
  }
}

TEST(ChangeWatcher, AWatchedFolderMovedAwayAndBackIsNeitherListedNorWatchedAgain) {
  // mv big big2; mv big2 big, read as one read or two, and while the
  // folder is back or away again: the table follows the records, nothing
  // below big gets a watch again, and changes inside keep their paths.
  // The folder's own record of each move says it made both; the disk,
  // which later moves change, does not count. Without those records (a
  // source that reports none), the disk tells.
  struct Row {
    const char* what;
    std::vector<Read> reads;
    bool away_when_read;  // the folder is at big2 when the records are read
    std::vector<WatchEvent> want;
    const char* inside;   // where a change in big/a is reported afterwards
  };
  const int32_t big = 2;  // the first watch after the root's
  const Rec trip[] = {from(1, "big", 5, true), to(1, "big2", 5, true), rec(big, WatchKind::moved_self, "", true),
                      from(1, "big2", 6, true), to(1, "big", 6, true), rec(big, WatchKind::moved_self, "", true)};
  const std::vector<WatchEvent> there_and_back = {Renamed{"big", "big2"}, Renamed{"big2", "big"}};
  const std::string stand_in(exchange_stand_in);
  const Row rows[] = {
      {"one read, back", {{{trip[0], trip[1], trip[2], trip[3], trip[4], trip[5]}}}, false, there_and_back, "big/a/f"},
      {"two reads, back", {{{trip[0], trip[1], trip[2]}}, {{trip[3], trip[4], trip[5]}}}, false, there_and_back,
       "big/a/f"},
      {"split before its own records", {{{trip[0], trip[1]}}, {{trip[2], trip[3], trip[4]}}, {{trip[5]}}}, true,
       there_and_back, "big/a/f"},
      {"one read, away again", {{{trip[0], trip[1], trip[2], trip[3], trip[4], trip[5]}}}, true, there_and_back,
       "big/a/f"},
      {"no own records, away again", {{{trip[0], trip[1], trip[3], trip[4]}}}, true,
       {Renamed{"big", stand_in}, Renamed{"big2", "big"}, Renamed{stand_in, "big2"}}, "big2/a/f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempRoot t;
    make_dir(t.root);
    for (const char* d : {"/big", "/big/a", "/big/a/b"}) make_dir(t.root + d);
    Fake f;
    f.start(t.root);
    for (const char* d : {"big", "big/a", "big/a/b"}) {
      platform::Fd fd(::open((t.root + "/" + d).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      f.watcher->folder_opened(fd.get(), t.root + "/" + d);
    }
    const int32_t a = f.script->wd_of(t.root + "/big/a");
    ASSERT_GE(a, 0);
    if (row.away_when_read) move(t.root + "/big", t.root + "/big2");
    size_t adds_before;
    {
      std::lock_guard lock(f.script->mu);
      adds_before = f.script->watched.size();
    }
    EXPECT_EQ(flat(f.run(row.reads)), row.want);
    {
      std::lock_guard lock(f.script->mu);
      for (size_t i = adds_before; i < f.script->watched.size(); ++i) {
        const std::string& p = f.script->watched[i];
        EXPECT_TRUE(!p.ends_with("/a") && !p.ends_with("/b")) << "watched again: " << p;
      }
    }
    EXPECT_EQ(f.run({{{rec(a, WatchKind::created, "f")}}}), (std::vector<WatchBatch>{{Added{row.inside}}}));
    f.watcher->stop();
  }
}

TEST(ChangeWatcher, TheSinkRunsWithoutTheTableLockAndTheHeldWorkShows) {
  // A read long enough to be handed over in slices: the sink may file a
  // folder meanwhile (a walking thread would wait for the table), and the
  // records not handed over yet show as held until they are.
  auto script = std::make_shared<Script>();
  std::optional<ChangeWatcher> watcher;
  std::atomic<bool> filed_in_time{true};
  std::atomic<uint64_t> held_seen{0};
  std::atomic<int> slices{0};
  auto sink = [&](WatchBatch) {
    held_seen = std::max<uint64_t>(held_seen.load(), watcher->held_events());
    if (slices++ == 0) {
      auto done = std::async(std::launch::async, [&] { watcher->folder_opened(-1, "walked"); });
      if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) filed_in_time = false;
    }
    return true;
  };
  auto w = ChangeWatcher::start(fake_root, sink, std::make_unique<FakeSource>(script));
  ASSERT_TRUE(w.has_value()) << w.error();
  watcher.emplace(std::move(*w));
  EXPECT_EQ(watcher->held_events(), 0u);
  Read long_read;
  const std::string stem(1000, 'n');
  for (int i = 0; i < 600; ++i) long_read.records.push_back(rec(root_wd, WatchKind::created, stem + std::to_string(i)));
  script->push({long_read});
  script->wait_idle();
  EXPECT_GE(slices.load(), 2);
  EXPECT_TRUE(filed_in_time.load()) << "the sink was called holding the table";
  EXPECT_EQ(held_seen.load(), 600u);
  EXPECT_EQ(watcher->held_events(), 0u);
  watcher->stop();
}

TEST(ChangeWatcher, StopWhileIdleHandsOverNothing) {
  Fake f;
  f.start();
  f.script->wait_idle();
  f.watcher->stop();
  f.watcher->stop();  // a second stop does nothing
  EXPECT_TRUE(f.watcher->ended());
  EXPECT_TRUE(f.got.take().empty());
}

// ---- The real inotify on a temporary tree ----


// Hands every folder below `abs` to the watcher with its fd open, as the
// first collection's walk does.
void walk_like_collection(ChangeWatcher& w, const std::string& abs) {
  struct Dirs final : platform::EntrySink {
    std::vector<std::string> names;
    void add(const platform::ListedEntry& e) override {
      if (e.is_dir && !e.name_surrogate) names.emplace_back(e.name);
    }
  } dirs;
  platform::FolderLister lister;
  ASSERT_TRUE(lister.list(abs, platform::ListMethod::by_path, dirs).has_value());
  for (const std::string& n : dirs.names) {
    const std::string sub = abs + "/" + n;
    platform::Fd fd(::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(fd);
    w.folder_opened(fd.get(), sub);
    walk_like_collection(w, sub);
  }
}

// Waits (bounded, as a guard only) until `e` has been handed over.
void wait_for(Received& got, const WatchEvent& e) {
  std::unique_lock lock(got.mu);
  auto seen = [&] {
    for (const auto& b : got.batches)
      if (std::find(b.begin(), b.end(), e) != b.end()) return true;
    return false;
  };
  ASSERT_TRUE(got.cv.wait_for(lock, std::chrono::seconds(20), seen)) << ::testing::PrintToString(e);
}

// Whether `e` tells of the entry at `path`: its own Added, or the NewTree
// of a folder that holds it (or of itself).
bool tells(const WatchEvent& e, std::string_view path) {
  if (const auto* a = std::get_if<Added>(&e)) return a->path == path;
  if (const auto* t = std::get_if<NewTree>(&e)) {
    return path == t->path || (path.starts_with(t->path) && path[t->path.size()] == '/');
  }
  return false;
}

size_t batch_count(Received& got) {
  std::lock_guard lock(got.mu);
  return got.batches.size();
}

// Waits (bounded, as a guard only) until a batch handed over after the
// first `from` tells of `path`: a NewTree handed over after the entry was
// made has the entry read whole after it.
void wait_told(Received& got, std::string_view path, size_t from = 0) {
  std::unique_lock lock(got.mu);
  auto seen = [&] {
    for (size_t i = from; i < got.batches.size(); ++i)
      for (const WatchEvent& e : got.batches[i])
        if (tells(e, path)) return true;
    return false;
  };
  ASSERT_TRUE(got.cv.wait_for(lock, std::chrono::seconds(20), seen)) << path;
}

TEST(ChangeWatcherOnDisk, PathsFollowMovedFoldersAndNewFoldersGetWatched) {
  testsupport::TempDir tmp;
  const std::string r = tmp.path() + "/vol";
  const std::string outside = tmp.path() + "/outside";
  for (const char* d : {"", "/a", "/a/b", "/a/b/c", "/x", "/d", "/d/e", "/gone", "/bad\xff"}) make_dir(r + d);
  make_dir(outside);
  make_file(r + "/a/b/c/f1");
  make_file(r + "/d/e/f2");

  Received got;
  auto w = ChangeWatcher::start(r + "/", got.sink());  // a root as mounts are written
  ASSERT_TRUE(w.has_value()) << w.error();
  walk_like_collection(*w, r);

  move(r + "/a", r + "/x/a2");  // a folder with descendants, into another folder
  make_file(r + "/x/a2/b/c/new");
  wait_for(got, Renamed{"a", "x/a2"});
  wait_for(got, Added{"x/a2/b/c/new"});

  move(r + "/x/a2/b", r + "/x/a2/b2");  // a rename in the middle of the path
  make_file(r + "/x/a2/b2/c/new2");
  wait_for(got, Added{"x/a2/b2/c/new2"});

  testsupport::remove_tree(r + "/d");  // deleted with descendants, then made again
  wait_for(got, Removed{"d"});
  const size_t before_d = batch_count(got);
  make_dir(r + "/d");
  make_file(r + "/d/g");
  wait_told(got, "d/g", before_d);

  make_file(r + "/bad\xff/f");  // raw bytes all the way
  wait_for(got, Added{"bad\xff/f"});

  move(r + "/gone", outside + "/gone");  // leaves the volume
  wait_for(got, Removed{"gone"});
  make_file(outside + "/gone/after");
  make_file(r + "/sentinel");  // queued after anything from the folder that left
  wait_for(got, Added{"sentinel"});
  for (const WatchEvent& e : got.events()) {
    const std::string shown = ::testing::PrintToString(e);
    EXPECT_EQ(shown.find("after"), std::string::npos) << shown;
  }
  w->stop();
}

TEST(ChangeWatcherOnDisk, ANewFolderFilledAtOnceIsToldInFull) {
  testsupport::TempDir tmp;
  const std::string r = tmp.path();
  Received got;
  auto w = ChangeWatcher::start(r, got.sink());
  ASSERT_TRUE(w.has_value()) << w.error();

  // Made faster than the watcher can add watches: what it misses as events
  // is read whole after the NewTree of the new folders.
  std::vector<std::string> want;
  make_dir(r + "/n");
  want.push_back("n");
  for (int i = 0; i < 50; ++i) {
    make_file(r + "/n/f" + std::to_string(i));
    want.push_back("n/f" + std::to_string(i));
  }
  for (const char* p : {"/n/s", "/n/s/t", "/n/s/t/u"}) {
    make_dir(r + p);
    want.push_back(std::string(p + 1));
  }
  make_file(r + "/n/s/t/u/g");
  want.push_back("n/s/t/u/g");
  // A folder moved in from outside the volume is walked the same way.
  testsupport::TempDir other;
  make_dir(other.path() + "/m");
  make_dir(other.path() + "/m/deep");
  make_file(other.path() + "/m/deep/h");
  move(other.path() + "/m", r + "/m");
  want.push_back("m");
  want.push_back("m/deep/h");

  for (const std::string& p : want) {
    SCOPED_TRACE(p);
    wait_told(got, p);
  }
  // Every new folder is watched, or read whole after it is.
  const size_t before = batch_count(got);
  make_file(r + "/n/s/t/u/late");
  make_file(r + "/m/deep/late");
  wait_told(got, "n/s/t/u/late", before);
  wait_told(got, "m/deep/late", before);
}

TEST(ChangeWatcherOnDisk, AWalksLateFilingLeavesTheFolderWhereTheWatchFoundIt) {
  // A walk opens a folder, the folder is renamed, the watch reads the
  // rename, and only then does the walk hand the folder over under the
  // name it listed.
  const struct {
    const char* what;
    bool name_taken;   // a new folder took the old name before the walk's filing
    bool below;        // the folder renamed holds the one the walk opened
  } rows[] = {
      {"the old name left empty", false, false},
      {"the old name taken by a new folder", true, false},
      {"a folder above renamed", false, true},
      {"a folder above renamed and its old name taken", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::TempDir tmp;
    const std::string r = tmp.path();
    make_dir(r + "/a");
    make_dir(r + "/a/c");
    Received got;
    auto w = ChangeWatcher::start(r, got.sink());
    ASSERT_TRUE(w.has_value()) << w.error();
    const std::string opened = row.below ? "/a/c" : "/a";
    platform::Fd above(::open((r + "/a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (row.below) w->folder_opened(above.get(), r + "/a");
    platform::Fd walk(::open((r + opened).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(walk);

    move(r + "/a", r + "/b");
    wait_for(got, Renamed{"a", "b"});
    if (row.name_taken) {
      make_dir(r + "/a");
      wait_for(got, NewTree{"a"});
    }
    w->folder_opened(walk.get(), r + opened);

    const std::string now = row.below ? "b/c" : "b";
    make_file(r + "/" + now + "/x");
    if (row.name_taken) make_file(r + "/a/y");
    make_file(r + "/sentinel");  // queued after the files above
    wait_for(got, Added{"sentinel"});
    const std::vector<WatchEvent> events = got.events();
    const auto has = [&](const WatchEvent& e) { return std::find(events.begin(), events.end(), e) != events.end(); };
    EXPECT_TRUE(has(Added{now + "/x"})) << ::testing::PrintToString(events);
    if (row.name_taken) {
      EXPECT_TRUE(has(Added{"a/y"})) << "the new folder lost its watch";
    }
    w->stop();
  }
}

// ---- Folders whose moves, rights or size the first walk did not foresee ----

TEST(ChangeWatcher, AnExchangeFollowedByAMoveKeepsBothFoldersWatched) {
  // renameat2(p1/A, p2/B, RENAME_EXCHANGE), then at once mv p2/B moved_on:
  // the four records of the exchange and the move's two are read together,
  // after the disk has changed twice.
  testsupport::TempDir tmp;
  const std::string r = tmp.path();
  for (const char* d : {"/p1", "/p2", "/p1/A", "/p1/A/subA", "/p2/B", "/p2/B/subB"}) make_dir(r + d);
  Fake f;
  f.start(r);
  walk_like_collection(*f.watcher, r);
  const int32_t p1 = f.script->wd_of(r + "/p1"), p2 = f.script->wd_of(r + "/p2");
  const int32_t sub_a = f.script->wd_of(r + "/p1/A/subA"), sub_b = f.script->wd_of(r + "/p2/B/subB");
  ASSERT_EQ(::renameat2(AT_FDCWD, (r + "/p1/A").c_str(), AT_FDCWD, (r + "/p2/B").c_str(), RENAME_EXCHANGE), 0);
  move(r + "/p2/B", r + "/moved_on");  // A's folder, now at p2/B

  const int32_t a = f.script->wd_of(r + "/moved_on"), b = f.script->wd_of(r + "/p1/A");
  const auto got = flat(f.run({{{from(p1, "A", 10, true), to(p2, "B", 10, true), rec(a, WatchKind::moved_self, "", true),
                                 from(p2, "B", 11, true), to(p1, "A", 11, true), rec(b, WatchKind::moved_self, "", true),
                                 from(p2, "B", 12, true), to(root_wd, "moved_on", 12, true),
                                 rec(a, WatchKind::moved_self, "", true)}}}));
  const std::string stand_in = "p1/" + std::string(exchange_stand_in);
  EXPECT_EQ(got, (std::vector<WatchEvent>{Renamed{"p1/A", stand_in}, Renamed{"p2/B", "p1/A"}, Renamed{stand_in, "p2/B"},
                                          Renamed{"p2/B", "moved_on"}}));
  // B's folder (now p1/A) and A's (now moved_on) keep their watches and
  // their children's events carry the new paths.
  EXPECT_EQ(f.script->wd_of(r + "/p1/A/subB"), sub_b);
  EXPECT_EQ(f.script->wd_of(r + "/moved_on/subA"), sub_a);
  EXPECT_EQ(flat(f.run({{{rec(sub_b, WatchKind::created, "late"), rec(sub_a, WatchKind::created, "late")}}})),
            (std::vector<WatchEvent>{Added{"p1/A/subB/late"}, Added{"moved_on/subA/late"}}));
  std::lock_guard lock(f.script->mu);
  EXPECT_TRUE(f.script->removed.empty());
}

TEST(ChangeWatcher, ExchangesAndRoundTripsReadTogetherFileEachFolderWhereTheRecordsSay) {
  // renameat2(q/a, q/b, RENAME_EXCHANGE); mv q/b q/tmp; mv q/tmp q/b, twice,
  // all read at once after the disk has moved on: the round trip of q/b
  // looks like an exchange of b and tmp, and the disk has A at a again
  // when it is read. Each folder's own record of its moves tells.
  testsupport::TempDir tmp;
  const std::string r = tmp.path();
  for (const char* d : {"/q", "/q/a", "/q/a/in", "/q/b", "/q/b/in"}) make_dir(r + d);
  Fake f;
  f.start(r);
  walk_like_collection(*f.watcher, r);
  const int32_t q = f.script->wd_of(r + "/q"), a = f.script->wd_of(r + "/q/a"), b = f.script->wd_of(r + "/q/b");
  const int32_t a_in = f.script->wd_of(r + "/q/a/in");
  std::vector<Rec> records;
  uint32_t cookie = 40;
  int32_t at_a = a, at_b = b;  // which folder each name holds
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (r + "/q/a").c_str(), AT_FDCWD, (r + "/q/b").c_str(), RENAME_EXCHANGE), 0);
    move(r + "/q/b", r + "/q/tmp");
    move(r + "/q/tmp", r + "/q/b");
    for (const Rec& x : {from(q, "a", cookie, true), to(q, "b", cookie, true), rec(at_a, WatchKind::moved_self, "", true),
                         from(q, "b", cookie + 1, true), to(q, "a", cookie + 1, true),
                         rec(at_b, WatchKind::moved_self, "", true)}) {
      records.push_back(x);
    }
    std::swap(at_a, at_b);
    for (const Rec& x : {from(q, "b", cookie + 2, true), to(q, "tmp", cookie + 2, true),
                         rec(at_b, WatchKind::moved_self, "", true), from(q, "tmp", cookie + 3, true),
                         to(q, "b", cookie + 3, true), rec(at_b, WatchKind::moved_self, "", true)}) {
      records.push_back(x);
    }
    cookie += 4;
  }
  f.run({{records}});
  ASSERT_EQ(f.script->wd_of(r + "/q/a"), a);
  // Followed where they are: A's folder below a, B's below b.
  EXPECT_EQ(flat(f.run({{{rec(a_in, WatchKind::created, "late"), rec(b, WatchKind::created, "late")}}})),
            (std::vector<WatchEvent>{Added{"q/a/in/late"}, Added{"q/b/late"}}));
  std::lock_guard lock(f.script->mu);
  EXPECT_TRUE(f.script->removed.empty());
}

TEST(ChangeWatcher, FoldersMadeAndExchangedBeforeTheyAreWatchedAreFiledWhereTheDiskHasThem) {
  // mkdir q/x q/y; renameat2(q/x, q/y, RENAME_EXCHANGE), all queued before
  // the watch reads the first record: each folder is watched, from the
  // disk, where it is by then, and the exchange read after it, which no
  // folder reported itself, does not swap them back.
  TempRoot t;
  make_dir(t.root);
  make_dir(t.root + "/q");
  Fake f;
  f.start(t.root);
  walk_like_collection(*f.watcher, t.root);
  const int32_t q = f.script->wd_of(t.root + "/q");
  for (const char* d : {"/q/x", "/q/x/in", "/q/y"}) make_dir(t.root + d);
  ASSERT_EQ(::renameat2(AT_FDCWD, (t.root + "/q/x").c_str(), AT_FDCWD, (t.root + "/q/y").c_str(), RENAME_EXCHANGE),
            0);
  f.run({{{rec(q, WatchKind::created, "x", true), rec(q, WatchKind::created, "y", true), from(q, "x", 10, true),
           to(q, "y", 10, true), from(q, "y", 11, true), to(q, "x", 11, true)}}});
  std::vector<Rec> later;
  for (const char* d : {"/q/x", "/q/y", "/q/y/in"}) {
    const int32_t wd = f.script->wd_of(t.root + d);
    ASSERT_GE(wd, 0) << d << " has no watch";
    later.push_back(rec(wd, WatchKind::created, "late"));
  }
  EXPECT_EQ(flat(f.run({{later}})),
            (std::vector<WatchEvent>{Added{"q/x/late"}, Added{"q/y/late"}, Added{"q/y/in/late"}}));
  f.watcher->stop();
}

TEST(ChangeWatcher, AMovedFolderNotFoundAtItsNewNameIsReplacedByTheOneThere) {
  // The table holds X at "X", but what left "X" for "W" was another folder
  // (X itself went away with events the watch never saw): confirmed by its
  // identity, the folder at W is watched and listed in X's place.
  testsupport::TempDir tmp;
  const std::string r = tmp.path() + "/v";
  make_dir(r);
  make_dir(r + "/X");
  make_dir(tmp.path() + "/outside");
  Fake f;
  f.start(r);
  walk_like_collection(*f.watcher, r);
  const int32_t x = f.script->wd_of(r + "/X");
  move(r + "/X", tmp.path() + "/outside/X");
  make_dir(r + "/Q");
  make_file(r + "/Q/f");
  move(r + "/Q", r + "/W");
  EXPECT_EQ(flat(f.run({{{from(root_wd, "X", 21, true), to(root_wd, "W", 21, true)}}})),
            (std::vector<WatchEvent>{Renamed{"X", "W"}, NewTree{"W"}}));
  const int32_t w = f.script->wd_of(r + "/W");
  EXPECT_NE(w, -1);
  EXPECT_NE(w, x);
  EXPECT_EQ(flat(f.run({{{rec(w, WatchKind::created, "g"), rec(x, WatchKind::created, "lost")}}})),
            (std::vector<WatchEvent>{Added{"W/g"}}));
  std::lock_guard lock(f.script->mu);
  EXPECT_EQ(f.script->removed, std::multiset<int32_t>{x});
}

TEST(ChangeWatcher, AFolderWhoseRightsChangeIsListedItselfAndWatched) {
  testsupport::TempDir tmp;
  const std::string r = tmp.path();
  for (const char* d : {"/d", "/d/sub", "/w"}) make_dir(r + d);
  make_file(r + "/d/old");
  Fake f;
  f.start(r);
  // The walk could watch w only: d was unreadable then.
  platform::Fd wfd(::open((r + "/w").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  f.watcher->folder_opened(wfd.get(), r + "/w");
  const int32_t w = f.script->wd_of(r + "/w");
  auto got = flat(f.run({{{rec(root_wd, WatchKind::modified, "d", true), rec(root_wd, WatchKind::modified, "w", true),
                           rec(root_wd, WatchKind::modified, "file")}}}));
  EXPECT_EQ(got, (std::vector<WatchEvent>{Modified{"d"}, Relist{"d"}, Modified{"w"}, Relist{"w"}, Modified{"file"},
                                          NewTree{"d"}}));
  const int32_t d = f.script->wd_of(r + "/d"), sub = f.script->wd_of(r + "/d/sub");
  ASSERT_NE(d, -1);
  ASSERT_NE(sub, -1);
  EXPECT_EQ(flat(f.run({{{rec(d, WatchKind::created, "new"), rec(sub, WatchKind::created, "deep"),
                          rec(w, WatchKind::created, "x")}}})),
            (std::vector<WatchEvent>{Added{"d/new"}, Added{"d/sub/deep"}, Added{"w/x"}}));
  // A folder's own change comes again, with its name, from its parent.
  EXPECT_EQ(flat(f.run({{{rec(w, WatchKind::modified, "", true)}}})), std::vector<WatchEvent>{});
}

TEST(ChangeWatcher, ABigTreeMovedInIsOneNewTreeWithEveryFolderWatched) {
  // A tree of folders holding more entries than one slice, moved in: no
  // event per entry, and every folder watched before the NewTree is handed
  // over.
  testsupport::TempDir other;
  const std::string t = other.path() + "/big";
  std::vector<std::string> folders = {"big"};
  make_dir(t);
  for (int i = 0; i < 10; ++i) {
    const std::string d = "/d" + std::to_string(i);
    make_dir(t + d);
    make_dir(t + d + "/inner");
    folders.push_back("big" + d);
    folders.push_back("big" + d + "/inner");
    for (int k = 0; k < 800; ++k) make_file(t + d + "/f" + std::to_string(k));
  }
  const std::string r = other.path() + "/v";
  make_dir(r);
  move(t, r + "/big");
  Fake f;
  f.start(r);
  EXPECT_EQ(flat(f.run({{{to(root_wd, "big", 30, true)}}})), (std::vector<WatchEvent>{Added{"big"}, NewTree{"big"}}));
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    EXPECT_NE(f.script->wd_of(r + "/" + folder), -1);
  }
}

TEST(ChangeWatcher, ALongReadDeepDownIsHandedOverInSlicesOfBoundedBytes) {
  // 500 files made in a folder 100 folders of 255-byte names down, read at
  // once: each event names a 25 KiB path.
  Fake f;
  f.start();
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += (i ? "/" : "") + std::string(255, 'n');
  f.watcher->folder_opened(-1, deep);
  const int32_t leaf = 2;  // the fake's second watch
  const auto files = [&](const std::string& stem) {
    Read read;
    for (int i = 0; i < 500; ++i) read.records.push_back(rec(leaf, WatchKind::created, stem + std::to_string(i)));
    return read;
  };
  const auto batches = f.run({files("f")});
  EXPECT_GT(batches.size(), 1u);
  size_t told = 0;
  for (const WatchBatch& b : batches) {
    size_t bytes = 0;
    for (const WatchEvent& e : b) {
      const auto* added = std::get_if<Added>(&e);
      ASSERT_NE(added, nullptr) << ::testing::PrintToString(e);
      EXPECT_EQ(added->path, deep + "/f" + std::to_string(told++));  // every one, in order
      bytes += added->path.size();
    }
    EXPECT_LE(bytes, ChangeWatcher::slice_bytes + deep.size() + 8);
  }
  EXPECT_EQ(told, 500u);

  // A sink that wants no more paths gets none for the rest of that read;
  // the next read is handed over in full again.
  f.got.wants_paths = false;
  EXPECT_EQ(f.run({files("g")}).size(), 1u);
  f.got.wants_paths = true;
  EXPECT_EQ(f.run({{{rec(leaf, WatchKind::created, "last")}}}), (std::vector<WatchBatch>{{Added{deep + "/last"}}}));
}

// rm -r of a chain: every folder is removed right after what it held,
// deepest first. The kernel reports a folder's own end (self_deleted, then
// ignored) and its removal from its parent (this kernel after the end,
// older ones before), over many reads. Each removal is taken along into
// the one of the folder above: only the top's is told, and the paths
// handed over do not add up to one per folder as deep as it lay.
TEST(ChangeWatcher, AChainRemovedDeepestFirstIsToldByItsTopFolder) {
  constexpr int depth = 2000;
  struct Row {
    const char* what;
    bool parent_first;
    size_t per_read;
  };
  for (const Row& row : {Row{"its end first, in many reads", false, 300}, Row{"its removal first", true, 300},
                         Row{"all in one read", false, 4 * depth}, Row{"one folder a read", false, 3}}) {
    SCOPED_TRACE(row.what);
    Fake f;
    f.start();
    std::string rel = "top";
    std::vector<int32_t> wds{f.watcher->folder_opened(-1, rel)};
    for (int i = 1; i < depth; ++i) {
      rel += "/d";
      wds.push_back(f.watcher->folder_opened(-1, rel, wds.back()));
    }
    std::vector<Rec> records{rec(wds.back(), WatchKind::deleted, "f")};
    for (int i = depth - 1; i >= 0; --i) {
      const Rec removed = rec(i > 0 ? wds[i - 1] : root_wd, WatchKind::deleted, i > 0 ? "d" : "top", true);
      if (row.parent_first) records.push_back(removed);
      records.push_back(rec(wds[i], WatchKind::self_deleted, ""));
      records.push_back(rec(wds[i], WatchKind::ignored, ""));
      if (!row.parent_first) records.push_back(removed);
    }
    std::vector<Read> reads;
    for (size_t at = 0; at < records.size(); at += row.per_read) {
      reads.push_back({{records.begin() + at, records.begin() + std::min(records.size(), at + row.per_read)}});
    }
    const std::vector<WatchEvent> events = flat(f.run(reads));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), WatchEvent(Removed{"top"}));
    size_t bytes = 0;
    for (const WatchEvent& e : events) {
      const auto* removed = std::get_if<Removed>(&e);
      ASSERT_NE(removed, nullptr) << ::testing::PrintToString(e);
      EXPECT_TRUE(removed->path == "top" || removed->path.starts_with("top/")) << removed->path.substr(0, 20);
      bytes += removed->path.size();
    }
    // (A removal that waits long for the folder above is told on its own.)
    EXPECT_LE(bytes, 2 * rel.size() + 16) << events.size() << " events";
  }
}

// A removal owed in a folder is told with the path it happened at, before
// anything that may move folders; it is taken along only by the removal
// of its folder or of one above.
TEST(ChangeWatcher, ARemovalDeepDownIsToldAtThePathItHappenedAt) {
  struct Row {
    const char* what;
    std::vector<Read> reads;
    std::vector<WatchEvent> want;
  };
  const Row rows[] = {
      {"a file removed", {{{rec(3, WatchKind::deleted, "f")}}}, {Removed{"a/b/f"}}},
      {"then a folder above moved",
       {{{rec(3, WatchKind::deleted, "f"), from(1, "a", 5, true), to(1, "z", 5, true), rec(3, WatchKind::deleted, "g")}}},
       {Removed{"a/b/f"}, Renamed{"a", "z"}, Removed{"z/b/g"}}},
      {"then a folder above moved, in the next read",
       {{{rec(3, WatchKind::deleted, "f")}}, {{from(1, "a", 5, true), to(1, "z", 5, true)}}},
       {Removed{"a/b/f"}, Renamed{"a", "z"}}},
      {"then a folder made beside it",
       {{{rec(3, WatchKind::deleted, "f"), rec(2, WatchKind::created, "n", true)}}},
       {Removed{"a/b/f"}, Added{"a/n"}}},
      {"then its watch ends without its removal",
       {{{rec(3, WatchKind::deleted, "f"), rec(3, WatchKind::ignored, "")}}},
       {Removed{"a/b/f"}}},
      {"then its folder removed", {{{rec(3, WatchKind::deleted, "f"), rec(2, WatchKind::deleted, "b", true)}}}, {Removed{"a/b"}}},
      {"then its folder and the one above removed, read apart",
       {{{rec(3, WatchKind::deleted, "f"), rec(3, WatchKind::self_deleted, ""), rec(3, WatchKind::ignored, "")}},
        {{rec(2, WatchKind::deleted, "b", true), rec(2, WatchKind::self_deleted, ""), rec(2, WatchKind::ignored, ""),
          rec(1, WatchKind::deleted, "a", true)}}},
       {Removed{"a"}}},
      {"then the kernel's queue overflowed",
       {{{rec(3, WatchKind::deleted, "f"), rec(3, WatchKind::self_deleted, ""), rec(3, WatchKind::ignored, "")}},
        {{rec(-1, WatchKind::overflow, "")}}},
       {Rescan{}, Removed{"a/b"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fake f;
    f.start();
    f.watcher->folder_opened(-1, "a");    // wd 2
    f.watcher->folder_opened(-1, "a/b");  // wd 3
    EXPECT_EQ(flat(f.run(row.reads)), row.want);
  }
}

TEST(ChangeWatcher, ALongListingKeepsReadingTheKernelsRecords) {
  // A tree of many folders made at once, and a file made meanwhile: its record
  // is read while the tree is listed, not after, and handed over at once;
  // the tree follows when its listing ends.
  testsupport::TempDir tmp;
  const std::string r = tmp.path();
  make_dir(r + "/big");
  for (int i = 0; i < 64; ++i) {
    make_dir(r + "/big/d" + std::to_string(i));
    make_file(r + "/big/d" + std::to_string(i) + "/f");
  }
  Fake f;
  f.start(r);
  const auto got = f.run({{{rec(root_wd, WatchKind::created, "big", true)}}, {{rec(root_wd, WatchKind::created, "late")}}});
  EXPECT_EQ(got, (std::vector<WatchBatch>{{Added{"big"}, Added{"late"}}, {NewTree{"big"}}}));
}

TEST(ChangeWatcher, AListingHandedOverInSlicesHasEveryFolderWatchedSinceTheLastReadWhole) {
  // The records read while a tree moved in is listed fill a slice, which is
  // handed over before the listing ends: an apply may read the tree then,
  // before the folders still to be listed have their watches. Each of
  // those must be read whole again after a later slice, handed over once
  // its watch is in place.
  testsupport::TempDir tmp;
  const std::string r = tmp.path() + "/v";
  make_dir(r);
  make_dir(r + "/big");
  std::vector<std::string> folders = {"big"};
  for (int i = 0; i < 48; ++i) {
    const std::string d = "big/d" + std::to_string(i);
    make_dir(r + "/" + d);
    make_dir(r + "/" + d + "/in");
    folders.push_back(d);
    folders.push_back(d + "/in");
  }
  Fake f;
  // The batches handed over when each folder got its watch.
  std::map<std::string, size_t> watched_at;
  f.script->after_add = [&](std::string_view path) {
    if (!path.starts_with(r + "/")) return;
    watched_at.try_emplace(std::string(path.substr(r.size() + 1)), batch_count(f.got));
  };
  f.start(r);
  Read flood;  // more events than a slice holds, outside the tree
  for (size_t i = 0; i < ChangeWatcher::slice_events + 10; ++i)
    flood.records.push_back(rec(root_wd, WatchKind::modified, "file" + std::to_string(i % 7)));
  const auto batches = f.run({{{to(root_wd, "big", 30, true)}}, flood});
  ASSERT_GE(batches.size(), 2u);
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    std::lock_guard lock(f.script->mu);
    const auto at = watched_at.find(folder);
    ASSERT_NE(at, watched_at.end());
    bool read_after = false;
    for (size_t i = at->second; i < batches.size(); ++i)
      for (const WatchEvent& e : batches[i]) read_after = read_after || (std::holds_alternative<NewTree>(e) && tells(e, folder));
    EXPECT_TRUE(read_after) << "watched before batch " << at->second << " of " << batches.size();
  }
}

TEST(ChangeWatcher, ChangesInANewFolderAreLeftToItsNewTreeUntilItIsHandedOver) {
  testsupport::TempDir tmp;
  const std::string r = tmp.path();
  make_dir(r + "/m");
  make_file(r + "/m/x");
  Fake f;
  f.start(r);
  // The folder gets the next descriptor; what happens in it within the
  // read that found it is read with it.
  constexpr int32_t m = root_wd + 1;
  EXPECT_EQ(flat(f.run({{{rec(root_wd, WatchKind::created, "m", true), rec(m, WatchKind::created, "x"),
                          rec(m, WatchKind::modified, "x"), rec(root_wd, WatchKind::created, "outside")}}})),
            (std::vector<WatchEvent>{Added{"m"}, Added{"outside"}, NewTree{"m"}}));
  ASSERT_EQ(f.script->wd_of(r + "/m"), m);
  // Handed over: later changes in it are events again.
  EXPECT_EQ(flat(f.run({{{rec(m, WatchKind::created, "y"), rec(m, WatchKind::deleted, "x")}}})),
            (std::vector<WatchEvent>{Added{"m/y"}, Removed{"m/x"}}));
}

TEST(ChangeWatcherOnDisk, AnExchangeThenAMoveLeavesEveryFolderWatched) {
  testsupport::TempDir tmp;
  const std::string r = tmp.path();
  for (const char* d : {"/p1", "/p2"}) make_dir(r + d);
  Received got;
  auto w = ChangeWatcher::start(r, got.sink());
  ASSERT_TRUE(w.has_value()) << w.error();
  walk_like_collection(*w, r);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    // Made while watched: each folder is found by the watch itself.
    make_dir(r + "/p1/A" + n);
    make_dir(r + "/p1/A" + n + "/inA");
    make_dir(r + "/p2/B" + n);
    make_dir(r + "/p2/B" + n + "/inB");
    wait_told(got, "p2/B" + n + "/inB");
    wait_told(got, "p1/A" + n + "/inA");
    ASSERT_EQ(::renameat2(AT_FDCWD, (r + "/p1/A" + n).c_str(), AT_FDCWD, (r + "/p2/B" + n).c_str(), RENAME_EXCHANGE), 0);
    move(r + "/p2/B" + n, r + "/moved" + n);
    const size_t before = batch_count(got);
    make_file(r + "/p1/A" + n + "/inB/late");
    make_file(r + "/moved" + n + "/inA/late");
    wait_told(got, "p1/A" + n + "/inB/late", before);
    wait_told(got, "moved" + n + "/inA/late", before);
  }
  w->stop();
}

TEST(ChangeWatcherOnDisk, FoldersMadeInAMountRootAreWatched) {
  // A volume's root is a mount's root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts in a private mount namespace";
  if (const std::string why = testsupport::enter_private_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
  testsupport::TempDir tmp;
  const std::string r = tmp.path() + "/vol";
  make_dir(r);
  if (::mount("vorna-test", r.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  {
    Received got;
    auto w = ChangeWatcher::start(r + "/", got.sink());
    ASSERT_TRUE(w.has_value()) << w.error();
    make_dir(r + "/x");
    ::system(("mkdir -p " + r + "/p/q/r").c_str());
    wait_for(got, Added{"x"});
    wait_told(got, "p/q/r");
    // Changes made after the new folders were found.
    const size_t before = batch_count(got);
    make_file(r + "/x/f");
    make_file(r + "/p/q/r/g");
    wait_told(got, "x/f", before);
    wait_told(got, "p/q/r/g", before);
    w->stop();
  }
  EXPECT_EQ(::umount2(r.c_str(), MNT_DETACH), 0);
}

TEST(ChangeWatcherOnDisk, AChainLongerThanAPathMayBeIsWatchedToItsLeaf) {
  // 120 nested folders of 40-byte names: the leaf's path is about 4,900
  // bytes, more than the kernel takes in one path.
  testsupport::TempDir tmp;
  const std::string r = tmp.path();
  Received got;
  auto w = ChangeWatcher::start(r, got.sink());
  ASSERT_TRUE(w.has_value()) << w.error();

  constexpr int depth = 120;
  const std::string name(40, 'q');
  std::string rel = "top";
  platform::Fd at(::open(r.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::mkdirat(at.get(), "top", 0755), 0);
  at = platform::Fd(::openat(at.get(), "top", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), name.c_str(), 0755), 0);
    at = platform::Fd(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    rel += "/" + name;
  }
  ASSERT_GT(r.size() + rel.size(), size_t{PATH_MAX});
  wait_told(got, rel);
  // The leaf is watched: a file made in it later is reported.
  const size_t before = batch_count(got);
  platform::Fd leaf(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(leaf);
  platform::Fd f(::openat(leaf.get(), "late", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(f);
  wait_told(got, rel + "/late", before);
  w->stop();
}

}  // namespace
}  // namespace vorna::engine

namespace vorna::engine {
namespace {

// ---- Moves read by which folder reports them, wherever a read is cut ----

TEST(ChangeWatcher, AnExchangeIsOneExchangeWhereverAReadCutsItsRecords) {
  // renameat2(q/a, q/b, RENAME_EXCHANGE) queues six records; a watch thread
  // woken by the first may read any part of them. Another program renames
  // r/x to r/y at the same moment: its records come between. Read split at
  // every position, it is still one exchange: no folder below a or b is
  // watched again, none loses its watch, and each folder is followed where
  // it is. A round trip of q/a through q/t is two moves, cut anywhere.
  struct Shape {
    const char* what;
    bool exchange;  // else the round trip
    bool foreign;   // r/x to r/y interleaved
  };
  const Shape shapes[] = {
      {"an exchange", true, false},
      {"an exchange among another folder's rename", true, true},
      {"a round trip", false, false},
      {"a round trip among another folder's rename", false, true},
  };
  const std::string stand_in = "q/" + std::string(exchange_stand_in);
  for (const Shape& shape : shapes) {
    // Made once to learn how many records the shape has.
    size_t count = 0;
    for (size_t cut = 0; cut == 0 || cut < count; ++cut) {
      SCOPED_TRACE(std::string(shape.what) + ", cut after record " + std::to_string(cut));
      TempRoot t;
      make_dir(t.root);
      for (const char* d : {"/q", "/q/a", "/q/a/in", "/q/b", "/q/b/in", "/r", "/r/x"}) make_dir(t.root + d);
      Fake f;
      f.start(t.root);
      walk_like_collection(*f.watcher, t.root);
      const int32_t q = f.script->wd_of(t.root + "/q"), r = f.script->wd_of(t.root + "/r");
      const int32_t a = f.script->wd_of(t.root + "/q/a"), b = f.script->wd_of(t.root + "/q/b");
      const int32_t x = f.script->wd_of(t.root + "/r/x"), a_in = f.script->wd_of(t.root + "/q/a/in");
      const auto self = [](int32_t wd) { return rec(wd, WatchKind::moved_self, "", true); };
      std::vector<Rec> mine;
      if (shape.exchange) {
        ASSERT_EQ(::renameat2(AT_FDCWD, (t.root + "/q/a").c_str(), AT_FDCWD, (t.root + "/q/b").c_str(),
                              RENAME_EXCHANGE), 0);
        mine = {from(q, "a", 10, true), to(q, "b", 10, true), self(a), from(q, "b", 11, true), to(q, "a", 11, true),
                self(b)};
      } else {
        move(t.root + "/q/a", t.root + "/q/t");
        move(t.root + "/q/t", t.root + "/q/a");
        mine = {from(q, "a", 10, true), to(q, "t", 10, true), self(a), from(q, "t", 11, true), to(q, "a", 11, true),
                self(a)};
      }
      std::vector<Rec> records = mine;
      if (shape.foreign) {
        move(t.root + "/r/x", t.root + "/r/y");
        // Only where the kernel can put them: between, not inside, what
        // one folder's lock holds together is free for other folders.
        records = {mine[0], mine[1], from(r, "x", 20, true), mine[2], to(r, "y", 20, true), mine[3],
                   self(x),  mine[4], mine[5]};
      }
      count = records.size();
      std::vector<Read> reads;
      if (cut == 0) {
        reads = {{records}};
      } else {
        reads = {{{records.begin(), records.begin() + static_cast<ptrdiff_t>(cut)}},
                 {{records.begin() + static_cast<ptrdiff_t>(cut), records.end()}}};
      }
      size_t adds_before;
      {
        std::lock_guard lock(f.script->mu);
        adds_before = f.script->watched.size();
      }
      std::vector<WatchEvent> want;
      if (shape.exchange) {
        want = {Renamed{"q/a", stand_in}, Renamed{"q/b", "q/a"}, Renamed{stand_in, "q/b"}};
      } else {
        want = {Renamed{"q/a", "q/t"}, Renamed{"q/t", "q/a"}};
      }
      if (shape.foreign) want.push_back(Renamed{"r/x", "r/y"});
      const std::vector<WatchEvent> got = flat(f.run(reads));
      EXPECT_TRUE(std::is_permutation(got.begin(), got.end(), want.begin(), want.end()))
          << ::testing::PrintToString(got);
      {
        std::lock_guard lock(f.script->mu);
        EXPECT_TRUE(f.script->removed.empty());
        for (size_t i = adds_before; i < f.script->watched.size(); ++i) {
          const std::string& p = f.script->watched[i];
          EXPECT_FALSE(p.ends_with("/in")) << "watched again: " << p;
        }
      }
      const std::string a_now = shape.exchange ? "q/b" : "q/a";
      std::vector<Rec> later = {rec(a_in, WatchKind::created, "late"), rec(a, WatchKind::created, "f")};
      std::vector<WatchEvent> want_later = {Added{a_now + "/in/late"}, Added{a_now + "/f"}};
      if (shape.foreign) {
        later.push_back(rec(x, WatchKind::created, "g"));
        want_later.push_back(Added{"r/y/g"});
      }
      EXPECT_EQ(flat(f.run({{later}})), want_later);
      f.watcher->stop();
    }
  }
}

TEST(ChangeWatcher, RenamesInSeveralFoldersAtOnceFileEachFolderByItsOwnRecord) {
  // Three programs rename p0/d, p1/d and p2/d to .../e at the same moment:
  // their records interleave, and the first own record after a move may be
  // another folder's. Each folder is followed at its new name, its
  // sub-folder too, and nothing is watched again or loses its watch. A
  // move whose own record does not come is checked on disk.
  struct Row {
    const char* what;
    std::vector<int> order;  // the records: 3k + 0/1 the move of pk/d (from, to), 3k + 2 its own record
  };
  const Row rows[] = {
      {"own records right after each move", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"own records last, in reverse", {0, 1, 3, 4, 6, 7, 8, 5, 2}},
      {"each own record after the next move", {0, 1, 3, 4, 2, 6, 7, 5, 8}},
      {"moves interleaved record by record, own records mixed", {0, 3, 1, 6, 4, 7, 5, 8, 2}},
      {"one own record missing: another folder's follows its move", {0, 1, 3, 4, 5, 6, 7, 8}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempRoot t;
    make_dir(t.root);
    for (int k = 0; k < 3; ++k) {
      const std::string p = t.root + "/p" + std::to_string(k);
      make_dir(p);
      make_dir(p + "/d");
      make_dir(p + "/d/s");
    }
    Fake f;
    f.start(t.root);
    walk_like_collection(*f.watcher, t.root);
    std::vector<Rec> all;
    std::vector<int32_t> moved, sub;
    for (int k = 0; k < 3; ++k) {
      const std::string p = t.root + "/p" + std::to_string(k);
      const int32_t parent = f.script->wd_of(p);
      moved.push_back(f.script->wd_of(p + "/d"));
      sub.push_back(f.script->wd_of(p + "/d/s"));
      move(p + "/d", p + "/e");
      const uint32_t cookie = 10 + static_cast<uint32_t>(k);
      all.push_back(from(parent, "d", cookie, true));
      all.push_back(to(parent, "e", cookie, true));
      all.push_back(rec(moved.back(), WatchKind::moved_self, "", true));
    }
    std::vector<Rec> records;
    for (const int i : row.order) records.push_back(all[static_cast<size_t>(i)]);
    size_t adds_before;
    {
      std::lock_guard lock(f.script->mu);
      adds_before = f.script->watched.size();
    }
    const std::vector<WatchEvent> got = flat(f.run({{records}}));
    const std::vector<WatchEvent> want = {Renamed{"p0/d", "p0/e"}, Renamed{"p1/d", "p1/e"}, Renamed{"p2/d", "p2/e"}};
    EXPECT_TRUE(std::is_permutation(got.begin(), got.end(), want.begin(), want.end())) << ::testing::PrintToString(got);
    {
      std::lock_guard lock(f.script->mu);
      EXPECT_TRUE(f.script->removed.empty());
      for (size_t i = adds_before; i < f.script->watched.size(); ++i) {
        EXPECT_FALSE(f.script->watched[i].ends_with("/s")) << "watched again: " << f.script->watched[i];
      }
    }
    std::vector<Rec> later;
    std::vector<WatchEvent> want_later;
    for (int k = 0; k < 3; ++k) {
      const std::string p = "p" + std::to_string(k);
      later.push_back(rec(moved[static_cast<size_t>(k)], WatchKind::created, "f"));
      later.push_back(rec(sub[static_cast<size_t>(k)], WatchKind::created, "g"));
      want_later.push_back(Added{p + "/e/f"});
      want_later.push_back(Added{p + "/e/s/g"});
    }
    EXPECT_EQ(flat(f.run({{later}})), want_later);
    f.watcher->stop();
  }
}

TEST(ChangeWatcher, AChainOfExchangesReadApartAnywhereLeavesEveryFolderFollowed) {
  // A program exchanges q/d0 with q/d1, then q/d1 with q/d2, and so on (the
  // folder first at d0 travels to the last name), and the watch does not
  // wait for the rest of a rename cut by a read. The disk is at its last
  // state when the records are read (the program is faster than the
  // watch), or as the exchanges read so far left it. Read apart at any
  // record, each folder and the folder inside it end followed where they
  // are.
  constexpr int names = 5;
  constexpr size_t per_exchange = 6;
  constexpr size_t all = per_exchange * (names - 1);
  struct Cuts {
    std::string what;
    std::vector<size_t> at;  // reads end after these records
    bool ahead;              // the disk at its last state from the first read
  };
  std::vector<Cuts> rows;
  for (const bool ahead : {true, false}) {
    const std::string disk = ahead ? ", disk ahead" : ", disk as read";
    // Every exchange cut at the same places: any of the 31 sets of them.
    for (unsigned set = 1; set < (1u << (per_exchange - 1)); ++set) {
      Cuts row{"every exchange cut after its records", {}, ahead};
      for (size_t c = 1; c < per_exchange; ++c) {
        if ((set & (1u << (c - 1))) != 0) row.what += " " + std::to_string(c);
      }
      row.what += disk;
      for (size_t k = 0; k + 1 < names; ++k) {
        for (size_t c = 1; c < per_exchange; ++c) {
          if ((set & (1u << (c - 1))) != 0) row.at.push_back(per_exchange * k + c);
        }
      }
      rows.push_back(row);
    }
    for (size_t c = 1; c < all; ++c) rows.push_back({"one cut after record " + std::to_string(c) + disk, {c}, ahead});
  }
  for (const Cuts& row : rows) {
    SCOPED_TRACE(row.what);
    TempRoot t;
    make_dir(t.root);
    make_dir(t.root + "/q");
    const auto d = [&](int i) { return t.root + "/q/d" + std::to_string(i); };
    for (int i = 0; i < names; ++i) {
      make_dir(d(i));
      make_dir(d(i) + "/in");
    }
    Fake f;
    f.start(t.root, std::chrono::microseconds(0));
    walk_like_collection(*f.watcher, t.root);
    const int32_t q = f.script->wd_of(t.root + "/q");
    std::vector<int32_t> at;  // the watch of the folder at each name, as the exchanges go
    for (int i = 0; i < names; ++i) at.push_back(f.script->wd_of(d(i)));
    std::vector<Rec> records;
    uint32_t cookie = 10;
    const auto exchange = [&](int i) {
      ASSERT_EQ(::renameat2(AT_FDCWD, d(i).c_str(), AT_FDCWD, d(i + 1).c_str(), RENAME_EXCHANGE), 0);
    };
    for (int i = 0; i + 1 < names; ++i) {
      if (row.ahead) exchange(i);
      const std::string a = "d" + std::to_string(i), b = "d" + std::to_string(i + 1);
      records.push_back(from(q, a, cookie, true));
      records.push_back(to(q, b, cookie, true));
      records.push_back(rec(at[static_cast<size_t>(i)], WatchKind::moved_self, "", true));
      records.push_back(from(q, b, cookie + 1, true));
      records.push_back(to(q, a, cookie + 1, true));
      records.push_back(rec(at[static_cast<size_t>(i) + 1], WatchKind::moved_self, "", true));
      cookie += 2;
      std::swap(at[static_cast<size_t>(i)], at[static_cast<size_t>(i) + 1]);
    }
    std::vector<Read> reads;
    size_t begin = 0;
    for (const size_t end : row.at) {
      reads.push_back({{records.begin() + static_cast<ptrdiff_t>(begin), records.begin() + static_cast<ptrdiff_t>(end)}});
      begin = end;
    }
    reads.push_back({{records.begin() + static_cast<ptrdiff_t>(begin), records.end()}});
    int done = row.ahead ? names - 1 : 0;  // exchanges made on disk
    begin = 0;
    for (Read& r : reads) {
      begin += r.records.size();
      // Each exchange is made before the read that holds its first record.
      for (; done < names - 1 && per_exchange * static_cast<size_t>(done) < begin; ++done) exchange(done);
      f.run({std::move(r)});
    }
    // Whatever the reads cost, a file made in any folder now is told at
    // the path the folder has on disk.
    std::vector<Rec> later;
    std::vector<WatchEvent> want;
    for (int i = 0; i < names; ++i) {
      for (const std::string sub : {"", "/in"}) {
        const int32_t wd = f.script->wd_of(d(i) + sub);
        EXPECT_GE(wd, 0) << d(i) + sub << " has no watch";
        later.push_back(rec(wd, WatchKind::created, "late"));
        want.push_back(Added{"q/d" + std::to_string(i) + sub + "/late"});
      }
    }
    EXPECT_EQ(flat(f.run({{later}})), want);
    f.watcher->stop();
  }
}

// A file made in each of the folders `dirs` (relative to `root`) is told
// at its path there: each is watched, and filed where the disk has it.
void expect_followed(Fake& f, const std::string& root, std::initializer_list<const char*> dirs) {
  std::vector<Rec> later;
  std::vector<WatchEvent> want;
  for (const char* d : dirs) {
    const int32_t wd = f.script->wd_of(root + "/" + d);
    EXPECT_GE(wd, 0) << d << " has no watch";
    later.push_back(rec(wd, WatchKind::created, "late"));
    want.push_back(Added{std::string(d) + "/late"});
  }
  EXPECT_EQ(flat(f.run({{later}})), want);
}

TEST(ChangeWatcher, LostRecordsLeaveEveryFolderFiledWhereTheDiskHasIt) {
  // The kernel's queue overflowed while q/a moved to q/c and q/b to q/a:
  // their records are lost. Once the overflow is read, each folder, and
  // the one inside it, is followed where it is, keeping its watch.
  TempRoot t;
  make_dir(t.root);
  for (const char* d : {"/q", "/q/a", "/q/a/in", "/q/b", "/q/b/in"}) make_dir(t.root + d);
  Fake f;
  f.start(t.root);
  walk_like_collection(*f.watcher, t.root);
  const int32_t a = f.script->wd_of(t.root + "/q/a"), a_in = f.script->wd_of(t.root + "/q/a/in");
  const int32_t b = f.script->wd_of(t.root + "/q/b"), b_in = f.script->wd_of(t.root + "/q/b/in");
  move(t.root + "/q/a", t.root + "/q/c");
  move(t.root + "/q/b", t.root + "/q/a");
  const std::vector<WatchEvent> got = flat(f.run({{{rec(-1, WatchKind::overflow, "")}}}));
  EXPECT_NE(std::ranges::find(got, WatchEvent{Rescan{}}), got.end()) << ::testing::PrintToString(got);
  {
    std::lock_guard lock(f.script->mu);
    EXPECT_TRUE(f.script->removed.empty());
  }
  EXPECT_EQ(flat(f.run({{{rec(a, WatchKind::created, "late"), rec(a_in, WatchKind::created, "late"),
                          rec(b, WatchKind::created, "late"), rec(b_in, WatchKind::created, "late")}}})),
            (std::vector<WatchEvent>{Added{"q/c/late"}, Added{"q/c/in/late"}, Added{"q/a/late"}, Added{"q/a/in/late"}}));
  f.watcher->stop();
}

TEST(ChangeWatcher, RecordsQueuedBehindTheLostOnesAreReadBeforeTheFoldersAreListedAgain) {
  // The kernel queues one record of lost records at a time: while it is
  // still queued, records lost again after those queued behind it leave no
  // record of their own. Here w/e moved to w/d (its records queued behind
  // the lost ones) and back to w/e (lost with no record). The folder is
  // followed where the disk has it, not where the older records left it.
  TempRoot t;
  make_dir(t.root);
  for (const char* d : {"/w", "/w/e"}) make_dir(t.root + d);
  Fake f;
  f.start(t.root);
  walk_like_collection(*f.watcher, t.root);
  const int32_t w = f.script->wd_of(t.root + "/w"), e = f.script->wd_of(t.root + "/w/e");
  const std::vector<WatchEvent> got = flat(f.run({{{rec(-1, WatchKind::overflow, "")}},
                                                  {{from(w, "e", 7, true), to(w, "d", 7, true),
                                                    rec(e, WatchKind::moved_self, "", true)}}}));
  EXPECT_NE(std::ranges::find(got, WatchEvent{Rescan{}}), got.end()) << ::testing::PrintToString(got);
  expect_followed(f, t.root, {"w", "w/e"});
  f.watcher->stop();
}

// A tree that takes the listing after lost records past several reads of
// the kernel's records: q/a/in and q/b/in, each `in` holding folders f0..
// with a folder g in each. `on_g(n)` runs (under the script's lock) as the
// listing watches the n-th g, counted from 1; the walk of the first
// collection is done by then.
struct ListedAgain : TempRoot, Fake {
  static constexpr int per_folder = 24;
  // The tree q holds, at `at`.
  static void make_tree(const std::string& at) {
    for (const char* d : {"", "/a", "/a/in", "/b", "/b/in"}) make_dir(at + d);
    for (const char* in : {"/a/in/f", "/b/in/f"}) {
      for (int i = 0; i < per_folder; ++i) {
        make_dir(at + in + std::to_string(i));
        make_dir(at + in + std::to_string(i) + "/g");
      }
    }
  }
  void start_listing(std::function<void(int)> on_g) {
    make_dir(root);
    make_tree(root + "/q");
    start(root);
    walk_like_collection(*watcher, root);
    std::lock_guard lock(script->mu);
    script->after_add = [this, seen = 0, on_g = std::move(on_g)](std::string_view path) mutable {
      if (path.ends_with("/g")) on_g(++seen);
    };
  }
};

TEST(ChangeWatcher, RecordsLostAgainWhileTheFoldersAreListedAgainAreListedForToo) {
  // q/a and q/b swap places by two moves while the folders are listed
  // again after lost records, after that listing has filed them, and those
  // records are lost too: they are filed where the disk has them all the same.
  ListedAgain f;
  f.start_listing([&](int n) {
    if (n != 1) return;
    move(f.root + "/q/a", f.root + "/q/c");
    move(f.root + "/q/b", f.root + "/q/a");
    f.script->reads.push_back({{rec(-1, WatchKind::overflow, "")}});
  });
  const int32_t a = f.script->wd_of(f.root + "/q/a"), a_in = f.script->wd_of(f.root + "/q/a/in");
  const int32_t b = f.script->wd_of(f.root + "/q/b"), b_in = f.script->wd_of(f.root + "/q/b/in");
  const std::vector<WatchEvent> got = flat(f.run({{{rec(-1, WatchKind::overflow, "")}}}));
  EXPECT_EQ(std::ranges::count(got, WatchEvent{Rescan{}}), 2) << ::testing::PrintToString(got);
  EXPECT_EQ(flat(f.run({{{rec(a, WatchKind::created, "late"), rec(a_in, WatchKind::created, "late"),
                          rec(b, WatchKind::created, "late"), rec(b_in, WatchKind::created, "late")}}})),
            (std::vector<WatchEvent>{Added{"q/c/late"}, Added{"q/c/in/late"}, Added{"q/a/late"}, Added{"q/a/in/late"}}));
  f.watcher->stop();
}

TEST(ChangeWatcher, WhatTheSinkRefusedWhileFoldersWereListedGoesOverOnceItTakesPathsAgain) {
  // The sink wants no paths while a re-collection is owed, and takes them
  // again once that re-collection starts, while the watcher still lists
  // folders: it may have read them already. What is read after that, and
  // the new tree whose changes since its listing were left to its read, are
  // handed over: nothing else tells the re-collection of them.
  struct Row {
    const char* what;
    bool moved_in;       // the listing is of a tree moved in (else of every folder, after lost records)
    bool read_after;     // a change is read once the sink takes paths again
    std::vector<WatchEvent> want;
  };
  const Row rows[] = {
      {"every folder listed again after lost records: a change read then", false, true,
       {Rescan{}, Added{"early"}, Added{"late"}}},
      {"a tree moved in: its new tree", true, false, {Added{"m"}, Added{"early"}, NewTree{"m"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ListedAgain f;
    f.start_listing([&](int n) {
      if (n == 1) {
        f.got.wants_paths = false;
        f.script->reads.push_back({{rec(root_wd, WatchKind::created, "early")}});
      } else if (n == ListedAgain::per_folder) {
        f.got.wants_paths = true;
        if (row.read_after) f.script->reads.push_back({{rec(root_wd, WatchKind::created, "late")}});
      }
    });
    Read trigger{{rec(-1, WatchKind::overflow, "")}};
    if (row.moved_in) {
      ListedAgain::make_tree(f.tmp.path() + "/m");
      move(f.tmp.path() + "/m", f.root + "/m");
      trigger = {{to(root_wd, "m", 40, true)}};
    }
    EXPECT_EQ(flat(f.run({trigger})), row.want);
    f.watcher->stop();
  }
}

TEST(ChangeWatcher, TwoMovesReadAfterAListingFiledTheirFoldersLeaveThemWhereTheDiskHasThem) {
  // A listing filed w/a and w/b where the disk has them and handed them
  // over; only then come records queued before it: something moved a to b
  // and a's folder moved from b back to a (its own record). The disk shows
  // neither folder at the other name: neither moves.
  TempRoot t;
  make_dir(t.root);
  for (const char* d : {"/w", "/w/a", "/w/b"}) make_dir(t.root + d);
  Fake f;
  f.start(t.root, std::chrono::microseconds(0));
  walk_like_collection(*f.watcher, t.root);
  f.run({{{rec(root_wd, WatchKind::created, "x")}}});
  const int32_t w = f.script->wd_of(t.root + "/w"), a = f.script->wd_of(t.root + "/w/a");
  f.run({{{from(w, "a", 1, true), to(w, "b", 1, true), from(w, "b", 2, true), to(w, "a", 2, true),
           rec(a, WatchKind::moved_self, "", true)}}});
  expect_followed(f, t.root, {"w/a", "w/b"});
  f.watcher->stop();
}

TEST(ChangeWatcher, AnExchangeCutPastTheJoinLeavesEveryFolderFollowed) {
  // A program exchanges q/a with q/b, then q/b with q/c (the folder first
  // at a travels to c), and loses the processor between the first
  // exchange's two moves for longer than a read waits: its first move is
  // read alone. Whatever that costs, every folder ends followed where it is.
  TempRoot t;
  make_dir(t.root);
  for (const char* d : {"/q", "/q/a", "/q/a/in", "/q/b", "/q/b/in", "/q/c", "/q/c/in"}) make_dir(t.root + d);
  Fake f;
  f.start(t.root);
  walk_like_collection(*f.watcher, t.root);
  const int32_t q = f.script->wd_of(t.root + "/q");
  const int32_t a = f.script->wd_of(t.root + "/q/a"), b = f.script->wd_of(t.root + "/q/b"),
                c = f.script->wd_of(t.root + "/q/c");
  const auto self = [](int32_t wd) { return rec(wd, WatchKind::moved_self, "", true); };
  for (const auto& [x, y] : {std::pair{"/q/a", "/q/b"}, std::pair{"/q/b", "/q/c"}}) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (t.root + x).c_str(), AT_FDCWD, (t.root + y).c_str(), RENAME_EXCHANGE), 0);
  }
  f.run({{{from(q, "a", 10, true), to(q, "b", 10, true), self(a)}}});
  f.run({{{from(q, "b", 11, true), to(q, "a", 11, true), self(b), from(q, "b", 12, true), to(q, "c", 12, true),
           self(a), from(q, "c", 13, true), to(q, "b", 13, true), self(c)}}});
  // On disk: a holds B's folder, b holds C's, c holds A's.
  std::vector<Rec> later;
  for (const char* d : {"/q/a", "/q/b", "/q/c", "/q/a/in", "/q/b/in", "/q/c/in"}) {
    const int32_t wd = f.script->wd_of(t.root + d);
    ASSERT_GE(wd, 0) << d << " has no watch";
    later.push_back(rec(wd, WatchKind::created, "late"));
  }
  EXPECT_EQ(flat(f.run({{later}})),
            (std::vector<WatchEvent>{Added{"q/a/late"}, Added{"q/b/late"}, Added{"q/c/late"}, Added{"q/a/in/late"},
                                     Added{"q/b/in/late"}, Added{"q/c/in/late"}}));
  f.watcher->stop();
}

// Runs `start` on a thread of its own that cannot pass over files' modes,
// as the service's unprivileged user cannot; the watch thread it starts
// inherits that. (Without root there is nothing to drop.)
void as_ordinary_user(const std::function<void()>& start) {
  std::thread([&] {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &head, data) == 0) {
      data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      ASSERT_EQ(::syscall(SYS_capset, &head, data), 0);
    }
    start();
  }).join();
}

TEST(ChangeWatcher, FoldersExchangedIntoAClosedFolderAreFollowedOnceItOpens) {
  // q/a and c/b trade places while c is closed to the watch's user (mode
  // 0), and the exchange's two moves are read apart: below c the disk
  // cannot say which folder has which name. Once c opens, every folder is
  // followed where it is.
  TempRoot t;
  make_dir(t.root);
  for (const char* d : {"/q", "/q/a", "/q/a/in", "/c", "/c/b", "/c/b/in"}) make_dir(t.root + d);
  Fake f;
  as_ordinary_user([&] { f.start(t.root, std::chrono::microseconds(0)); });
  walk_like_collection(*f.watcher, t.root);
  const int32_t q = f.script->wd_of(t.root + "/q"), c = f.script->wd_of(t.root + "/c");
  const int32_t a = f.script->wd_of(t.root + "/q/a"), b = f.script->wd_of(t.root + "/c/b");
  const auto self = [](int32_t wd) { return rec(wd, WatchKind::moved_self, "", true); };
  ASSERT_EQ(::chmod((t.root + "/c").c_str(), 0), 0);
  ASSERT_EQ(::renameat2(AT_FDCWD, (t.root + "/q/a").c_str(), AT_FDCWD, (t.root + "/c/b").c_str(), RENAME_EXCHANGE), 0);
  f.run({{{from(q, "a", 10, true), to(c, "b", 10, true), self(a)}}});
  f.run({{{from(c, "b", 11, true), to(q, "a", 11, true), self(b)}}});
  ASSERT_EQ(::chmod((t.root + "/c").c_str(), 0755), 0);
  f.run({{{rec(root_wd, WatchKind::modified, "c", true)}}});
  expect_followed(f, t.root, {"q/a", "q/a/in", "c/b", "c/b/in"});
  f.watcher->stop();
}

TEST(ChangeWatcher, FoldersMovedInLostRecordsBelowAClosedFolderAreFollowedOnceItOpens) {
  // The kernel's queue overflowed while w/d/t and x/e traded places, and
  // w is closed to the watch's user when every folder is listed again
  // after the lost records. Once w opens, every folder is followed where
  // it is.
  TempRoot t;
  make_dir(t.root);
  for (const char* d : {"/w", "/w/d", "/w/d/t", "/x", "/x/e"}) make_dir(t.root + d);
  Fake f;
  as_ordinary_user([&] { f.start(t.root, std::chrono::microseconds(0)); });
  walk_like_collection(*f.watcher, t.root);
  ASSERT_EQ(::renameat2(AT_FDCWD, (t.root + "/w/d/t").c_str(), AT_FDCWD, (t.root + "/x/e").c_str(), RENAME_EXCHANGE), 0);
  ASSERT_EQ(::chmod((t.root + "/w").c_str(), 0), 0);
  f.run({{{rec(-1, WatchKind::overflow, "")}}});
  ASSERT_EQ(::chmod((t.root + "/w").c_str(), 0755), 0);
  f.run({{{rec(root_wd, WatchKind::modified, "w", true)}}});
  expect_followed(f, t.root, {"w", "w/d", "w/d/t", "x", "x/e"});
  f.watcher->stop();
}

TEST(ChangeWatcher, AFolderMovedAwayAndBackBeforeItsWatchThatMovesOnIsFollowedWhereItGoes) {
  // A program makes o/t, moves it to q/a, then q/a to q/ax and back; no
  // folder reports those moves (the new one has no watch yet). Right after
  // the watch lands on q/a, another program exchanges q/a with p/y, so the
  // disk no longer holds the new folder at a when the round trip is read,
  // and it looks like an exchange of a and ax. The new folder was filed at
  // a from the disk after those records: it stays there, and the exchange
  // it then reports itself takes it to p/y, where it is followed.
  TempRoot t;
  make_dir(t.root);
  for (const char* d : {"/o", "/q", "/p", "/p/y"}) make_dir(t.root + d);
  Fake f;
  f.start(t.root);
  walk_like_collection(*f.watcher, t.root);
  const int32_t o = f.script->wd_of(t.root + "/o"), q = f.script->wd_of(t.root + "/q"),
                p = f.script->wd_of(t.root + "/p"), y = f.script->wd_of(t.root + "/p/y");
  make_dir(t.root + "/o/t");
  move(t.root + "/o/t", t.root + "/q/a");
  move(t.root + "/q/a", t.root + "/q/ax");
  move(t.root + "/q/ax", t.root + "/q/a");
  bool exchanged = false;
  f.script->after_add = [&](std::string_view path) {
    if (exchanged || !path.ends_with("/q/a")) return;
    exchanged = true;
    ASSERT_EQ(::renameat2(AT_FDCWD, (t.root + "/q/a").c_str(), AT_FDCWD, (t.root + "/p/y").c_str(), RENAME_EXCHANGE),
              0);
  };
  f.run({{{rec(o, WatchKind::created, "t", true), from(o, "t", 1, true), to(q, "a", 1, true), from(q, "a", 2, true),
           to(q, "ax", 2, true), from(q, "ax", 3, true), to(q, "a", 3, true)}}});
  ASSERT_TRUE(exchanged);
  const int32_t made = f.script->wd_of(t.root + "/p/y");
  ASSERT_GE(made, 0);
  ASSERT_NE(made, y);
  const auto self = [](int32_t wd) { return rec(wd, WatchKind::moved_self, "", true); };
  // A file made in it before that exchange is told where it was made.
  const std::string stand_in = "q/" + std::string(exchange_stand_in);
  EXPECT_EQ(flat(f.run({{{rec(made, WatchKind::created, "early"), from(q, "a", 4, true), to(p, "y", 4, true),
                          self(made), from(p, "y", 5, true), to(q, "a", 5, true), self(y)}}})),
            (std::vector<WatchEvent>{Added{"q/a/early"}, Renamed{"q/a", stand_in}, Renamed{"p/y", "q/a"},
                                     Renamed{stand_in, "p/y"}}));
  EXPECT_EQ(flat(f.run({{{rec(made, WatchKind::created, "late"), rec(y, WatchKind::created, "late")}}})),
            (std::vector<WatchEvent>{Added{"p/y/late"}, Added{"q/a/late"}}));
  f.watcher->stop();
}

TEST(ChangeWatcher, AFolderFiledAheadOfTheRecordsTakesNoMoveItDidNotReport) {
  // A program makes p/n, moves it to p/m and removes it; x (watched a long
  // while) then moves to p/n, and on to p/z. The record of n made is read
  // while x is at n: x is filed there from the disk, ahead of the records.
  // The move of the made folder from n to m comes next, without x's own
  // record before p changes names again: x did not make it, wherever the
  // disk has x by then. It keeps n until its own moves are read; taken to
  // m, it would go with m's removal, its changes unfollowed.
  TempRoot t;
  make_dir(t.root);
  for (const char* d : {"/p", "/p/x"}) make_dir(t.root + d);
  Fake f;
  f.start(t.root);
  walk_like_collection(*f.watcher, t.root);
  const int32_t p = f.script->wd_of(t.root + "/p"), x = f.script->wd_of(t.root + "/p/x");
  EXPECT_EQ(flat(f.run({{{rec(x, WatchKind::created, "f")}}})), (std::vector<WatchEvent>{Added{"p/x/f"}}));
  make_dir(t.root + "/p/n");
  move(t.root + "/p/n", t.root + "/p/m");
  ASSERT_EQ(::rmdir((t.root + "/p/m").c_str()), 0);
  move(t.root + "/p/x", t.root + "/p/n");
  f.run({{{rec(p, WatchKind::created, "n", true)}}});
  move(t.root + "/p/n", t.root + "/p/z");
  const auto self = [](int32_t wd) { return rec(wd, WatchKind::moved_self, "", true); };
  const std::vector<WatchEvent> got =
      flat(f.run({{{from(p, "n", 1, true), to(p, "m", 1, true), rec(p, WatchKind::deleted, "m", true),
                    from(p, "x", 2, true), to(p, "n", 2, true), self(x), rec(x, WatchKind::created, "g"),
                    from(p, "n", 3, true), to(p, "z", 3, true), self(x)}}}));
  EXPECT_NE(std::ranges::find(got, WatchEvent{Added{"p/n/g"}}), got.end());
  EXPECT_EQ(flat(f.run({{{rec(x, WatchKind::created, "h")}}})), (std::vector<WatchEvent>{Added{"p/z/h"}}));
  {
    std::lock_guard lock(f.script->mu);
    EXPECT_FALSE(f.script->removed.contains(x));
  }
  f.watcher->stop();
}

TEST(ChangeWatcher, AFolderMovedIntoAFolderNotYetWatchedIsFollowedWhereTheWalkSawIt) {
  // p/x moves into q/n before q/n has a watch: no record tells its new
  // name. The sink's walk of q/n opens it there; the move's records come
  // after (the disk is ahead of them). The folder has not left the tree:
  // it is filed where the walk saw it, once the disk still shows it there,
  // and read whole; its changes are followed there. Also with 4,097
  // sightings held (as in a walk during a mass rename: the walk saw 4,096
  // more folders elsewhere than the table files them, after x): however
  // many there are, none is forgotten for their number.
  for (const int more : {0, 4096}) {
    SCOPED_TRACE(more);
    TempRoot t;
    make_dir(t.root);
    for (const char* d : {"/p", "/p/x", "/p/x/s", "/q", "/o"}) make_dir(t.root + d);
    for (int i = 0; i < more; ++i) make_dir(t.root + "/o/s" + std::to_string(i));
    Fake f;
    f.start(t.root);
    walk_like_collection(*f.watcher, t.root);
    const int32_t p = f.script->wd_of(t.root + "/p"), q = f.script->wd_of(t.root + "/q"),
                  x = f.script->wd_of(t.root + "/p/x"), sub = f.script->wd_of(t.root + "/p/x/s");
    make_dir(t.root + "/q/n");
    move(t.root + "/p/x", t.root + "/q/n/x");
    walk_like_collection(*f.watcher, t.root + "/q");  // the sink's read of the new folder
    for (int i = 0; i < more; ++i) {
      // o/si as the walk sees it in q (its records are still to come).
      const std::string name = "/s" + std::to_string(i);
      platform::Fd fd(::open((t.root + "/o" + name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ASSERT_TRUE(fd);
      ASSERT_GE(f.watcher->folder_opened(fd.get(), t.root + "/q" + name), 0);
    }
    const int32_t n = f.script->wd_of(t.root + "/q/n");
    EXPECT_EQ(flat(f.run({{{rec(q, WatchKind::created, "n", true), from(p, "x", 1, true),
                            rec(x, WatchKind::moved_self, "", true)}}})),
              (std::vector<WatchEvent>{Added{"q/n"}, Removed{"p/x"}, NewTree{"q/n/x"}}));
    EXPECT_EQ(flat(f.run({{{rec(x, WatchKind::created, "f"), rec(sub, WatchKind::created, "g"),
                            rec(n, WatchKind::created, "h")}}})),
              (std::vector<WatchEvent>{Added{"q/n/x/f"}, Added{"q/n/x/s/g"}, Added{"q/n/h"}}));
    {
      std::lock_guard lock(f.script->mu);
      EXPECT_FALSE(f.script->removed.contains(x));
      EXPECT_FALSE(f.script->removed.contains(sub));
    }
    f.watcher->stop();
  }
}

TEST(ChangeWatcher, AFolderTheWalkSawAheadOfItsEarlierMovesIsFollowedWhereItEnds) {
  // p/x moves to p/x_t, then into q/n before q/n has a watch: no record
  // tells that last new name. The sink's walk of q/n sees x there before
  // any of the records is read. Reading x's earlier move (p/x to p/x_t)
  // does not make that sighting stale: the disk is ahead of the records,
  // and the move the walk saw the end of comes after. When the old name
  // x_t finds no new name, x is filed where the walk saw it and followed
  // there, not dropped while on disk. With and without x's own records of
  // its moves in the reads (without them the disk decides which folder
  // moved), and with the earlier move read apart from the last.
  struct Row {
    const char* what;
    bool own_records;
    bool apart;
  };
  for (const Row& row : {Row{"own records, one read", true, false}, Row{"no own records, one read", false, false},
                         Row{"own records, the last move read apart", true, true}}) {
    SCOPED_TRACE(row.what);
    TempRoot t;
    make_dir(t.root);
    for (const char* d : {"/p", "/p/x", "/p/x/s", "/q"}) make_dir(t.root + d);
    Fake f;
    f.start(t.root);
    walk_like_collection(*f.watcher, t.root);
    const int32_t p = f.script->wd_of(t.root + "/p"), q = f.script->wd_of(t.root + "/q"),
                  x = f.script->wd_of(t.root + "/p/x"), sub = f.script->wd_of(t.root + "/p/x/s");
    make_dir(t.root + "/q/n");
    move(t.root + "/p/x", t.root + "/p/x_t");
    move(t.root + "/p/x_t", t.root + "/q/n/x");
    walk_like_collection(*f.watcher, t.root + "/q");  // the sink's read of the new folder
    const int32_t n = f.script->wd_of(t.root + "/q/n");
    ASSERT_GE(n, 0);
    ASSERT_EQ(f.script->wd_of(t.root + "/q/n/x"), x);
    std::vector<Rec> earlier = {rec(q, WatchKind::created, "n", true), from(p, "x", 1, true), to(p, "x_t", 1, true)};
    std::vector<Rec> last = {from(p, "x_t", 2, true)};
    if (row.own_records) {
      earlier.push_back(rec(x, WatchKind::moved_self, "", true));
      last.push_back(rec(x, WatchKind::moved_self, "", true));
    }
    std::vector<Read> reads;
    if (row.apart) {
      reads = {{earlier}, {last}};
    } else {
      earlier.insert(earlier.end(), last.begin(), last.end());
      reads = {{earlier}};
    }
    EXPECT_EQ(flat(f.run(std::move(reads))), (std::vector<WatchEvent>{Added{"q/n"}, Renamed{"p/x", "p/x_t"},
                                                                      Removed{"p/x_t"}, NewTree{"q/n/x"}}));
    EXPECT_EQ(flat(f.run({{{rec(x, WatchKind::created, "f"), rec(sub, WatchKind::created, "g"),
                            rec(n, WatchKind::created, "h")}}})),
              (std::vector<WatchEvent>{Added{"q/n/x/f"}, Added{"q/n/x/s/g"}, Added{"q/n/h"}}));
    {
      std::lock_guard lock(f.script->mu);
      EXPECT_FALSE(f.script->removed.contains(x));
      EXPECT_FALSE(f.script->removed.contains(sub));
    }
    f.watcher->stop();
  }
}

TEST(ChangeWatcher, EachBoundOfTheWatcherPassedByOneLosesNothing) {
  // Each bound of the watcher with one more than it holds: a slice of
  // events handed over, removals owed in one read, folders held open in
  // one read. Past each, what it holds goes on to the sink or is found
  // again, never dropped.
  constexpr int slice = static_cast<int>(ChangeWatcher::slice_events);
  {
    SCOPED_TRACE("a read of one event more than a slice");
    Fake f;
    f.start();
    Read read;
    std::vector<WatchEvent> want;
    for (int i = 0; i <= slice; ++i) {
      read.records.push_back(rec(root_wd, WatchKind::modified, "f" + std::to_string(i)));
      want.push_back(Modified{"f" + std::to_string(i)});
    }
    const auto batches = f.run({read});
    EXPECT_EQ(batches.size(), 2u);
    EXPECT_EQ(flat(batches), want);
  }
  {
    SCOPED_TRACE("one removal more than a slice owed in one read");
    Fake f;
    f.start();
    const int32_t d = f.watcher->folder_opened(-1, "d");
    Read read;
    std::vector<WatchEvent> want;
    for (int i = 0; i <= slice; ++i) {
      read.records.push_back(rec(d, WatchKind::deleted, "f" + std::to_string(i)));
      want.push_back(Removed{"d/f" + std::to_string(i)});
    }
    EXPECT_EQ(flat(f.run({read})), want);
  }
  {
    SCOPED_TRACE("one folder more made in one read than are held open");
    constexpr int folders = static_cast<int>(HeldFolders<int32_t>::capacity) + 1;
    TempRoot t;
    make_dir(t.root);
    for (int i = 0; i < folders; ++i) make_dir(t.root + "/p" + std::to_string(i));
    Fake f;
    f.start(t.root);
    walk_like_collection(*f.watcher, t.root);
    Read read;
    std::vector<WatchEvent> added, read_whole;
    for (int i = 0; i < folders; ++i) {
      const std::string p = "p" + std::to_string(i);
      make_dir(t.root + "/" + p + "/n");
      make_dir(t.root + "/" + p + "/n/m");
      read.records.push_back(rec(f.script->wd_of(t.root + "/" + p), WatchKind::created, "n", true));
      added.push_back(Added{p + "/n"});
      read_whole.push_back(NewTree{p + "/n"});
    }
    const auto got = flat(f.run({read}));
    std::vector<WatchEvent> want = added;
    std::vector<WatchEvent> trees(got.begin() + std::min(got.size(), added.size()), got.end());
    std::sort(trees.begin(), trees.end(), [](const WatchEvent& a, const WatchEvent& b) {
      return std::get<NewTree>(a).path < std::get<NewTree>(b).path;
    });
    std::sort(read_whole.begin(), read_whole.end(), [](const WatchEvent& a, const WatchEvent& b) {
      return std::get<NewTree>(a).path < std::get<NewTree>(b).path;
    });
    EXPECT_EQ(std::vector<WatchEvent>(got.begin(), got.begin() + std::min(got.size(), added.size())), want);
    EXPECT_EQ(trees, read_whole);
    for (int i = 0; i < folders; ++i) {
      SCOPED_TRACE(i);
      const std::string n = t.root + "/p" + std::to_string(i) + "/n";
      EXPECT_GE(f.script->wd_of(n), 0);
      EXPECT_GE(f.script->wd_of(n + "/m"), 0);
    }
  }
}

TEST(ChangeWatcher, AWalkBelowAFolderTheTableDoesNotFileFilesNothingByItsPath) {
  // The first collection walks p/n1/n2 slowly. Meanwhile p leaves the
  // volume and a new folder takes its name; the watch reads both. The walk
  // goes on below the old p: its n1 is not filed (its parent is not p any
  // more), and n2 below it must not be filed by its path either, below the
  // new p, where records of a folder outside the volume would then be told
  // as changes at p/n1/n2. Nor does the walk's watch of n1 go.
  TempRoot t;
  make_dir(t.root);
  for (const char* d : {"/p", "/p/n1", "/p/n1/n2"}) make_dir(t.root + d);
  const std::string outside = t.tmp.path() + "/outside";
  Fake f;
  f.start(t.root);
  const auto open_dir = [](const std::string& path) {
    return platform::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  };
  platform::Fd p_fd = open_dir(t.root + "/p"), n1_fd = open_dir(t.root + "/p/n1"), n2_fd = open_dir(t.root + "/p/n1/n2");
  const int32_t old_p = f.watcher->folder_opened(p_fd.get(), t.root + "/p", root_wd);
  move(t.root + "/p", outside);
  make_dir(t.root + "/p");
  f.run({{{from(root_wd, "p", 1, true), rec(old_p, WatchKind::moved_self, "", true),
           rec(root_wd, WatchKind::created, "p", true)}}});
  const int32_t n1 = f.watcher->folder_opened(n1_fd.get(), t.root + "/p/n1", old_p);
  const int32_t n2 = f.watcher->folder_opened(n2_fd.get(), t.root + "/p/n1/n2", n1);
  ASSERT_GE(n2, 0);
  EXPECT_TRUE(flat(f.run({{{rec(n2, WatchKind::created, "x")}}})).empty());
  {
    std::lock_guard lock(f.script->mu);
    EXPECT_FALSE(f.script->removed.contains(n1));
  }
  f.watcher->stop();
}

TEST(ChangeWatcher, FoldersExchangedInLostRecordsAndClosedAreFiledWhereTheyAreOnceTheyOpen) {
  // The kernel's queue overflowed while w/a and w/b traded places, and
  // both are closed to the watch's user when every folder is listed again
  // after the lost records: the table still has each at its old name.
  // Each one that opens is followed where it is.
  TempRoot t;
  make_dir(t.root);
  for (const char* d : {"/w", "/w/a", "/w/a/in", "/w/b"}) make_dir(t.root + d);
  Fake f;
  as_ordinary_user([&] { f.start(t.root, std::chrono::microseconds(0)); });
  walk_like_collection(*f.watcher, t.root);
  const int32_t w = f.script->wd_of(t.root + "/w");
  ASSERT_EQ(::renameat2(AT_FDCWD, (t.root + "/w/a").c_str(), AT_FDCWD, (t.root + "/w/b").c_str(), RENAME_EXCHANGE), 0);
  for (const char* d : {"/w/a", "/w/b"}) ASSERT_EQ(::chmod((t.root + d).c_str(), 0), 0);
  f.run({{{rec(-1, WatchKind::overflow, "")}}});
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::chmod((t.root + "/w/" + name).c_str(), 0755), 0);
    f.run({{{rec(w, WatchKind::modified, name, true)}}});
    const std::vector<std::string> below =
        name == std::string("a") ? std::vector<std::string>{"w/a"} : std::vector<std::string>{"w/b", "w/b/in"};
    std::vector<Rec> later;
    std::vector<WatchEvent> want;
    for (const std::string& d : below) {
      const int32_t wd = f.script->wd_of(t.root + "/" + d);
      EXPECT_GE(wd, 0) << d << " has no watch";
      later.push_back(rec(wd, WatchKind::created, "late"));
      want.push_back(Added{d + "/late"});
    }
    EXPECT_EQ(flat(f.run({{later}})), want);
  }
  f.watcher->stop();
}

TEST(ChangeWatcher, AFolderMovedAwayAndBackWhereTheDiskCannotTellIsNotLeftFiledAtTheNameBetween) {
  // d/k goes to d/k_m and back before its watch was added, so neither move
  // comes with k's own record; the four records could as well be an
  // exchange of k with a folder at k_m. When they are read, d cannot be
  // opened: it has moved on (its own move is read next), or it is closed
  // to the watch's user. Then k leaves the tree. Nothing that changes in
  // it afterwards may be told under any name in the tree.
  struct Row {
    const char* what;
    bool closed;
  };
  for (const Row& row : {Row{"d moved on", false}, Row{"d closed", true}}) {
    SCOPED_TRACE(row.what);
    TempRoot t;
    make_dir(t.root);
    for (const char* d : {"/d", "/d/k", "/d/k/in"}) make_dir(t.root + d);
    Fake f;
    as_ordinary_user([&] { f.start(t.root, std::chrono::microseconds(0)); });
    walk_like_collection(*f.watcher, t.root);
    const int32_t d = f.script->wd_of(t.root + "/d"), k = f.script->wd_of(t.root + "/d/k");
    const int32_t in = f.script->wd_of(t.root + "/d/k/in");
    const auto self = [](int32_t wd) { return rec(wd, WatchKind::moved_self, "", true); };
    if (row.closed) {
      ASSERT_EQ(::chmod((t.root + "/d").c_str(), 0), 0);
    } else {
      move(t.root + "/d", t.root + "/e");
    }
    f.run({{{from(d, "k", 10, true), to(d, "k_m", 10, true), from(d, "k_m", 11, true), to(d, "k", 11, true)}}});
    move(t.root + (row.closed ? "/d" : "/e") + "/k", t.tmp.path() + "/out");
    std::vector<Rec> next;
    if (!row.closed) next = {from(root_wd, "d", 12, true), to(root_wd, "e", 12, true), self(d)};
    next.push_back(from(d, "k", 13, true));
    next.push_back(self(k));
    f.run({{next}});
    EXPECT_EQ(flat(f.run({{{rec(k, WatchKind::created, "late"), rec(in, WatchKind::created, "late")}}})),
              std::vector<WatchEvent>{});
    f.watcher->stop();
    if (row.closed) {
      ASSERT_EQ(::chmod((t.root + "/d").c_str(), 0755), 0);
    }
  }
}

TEST(ChangeWatcher, AFolderThatReportedItsMoveKeepsTheNameWhatTheDiskShowsThere) {
  // Three-way rotations far ahead of the records: y leaves p/n for p/t, x
  // comes from q/m to p/n, y goes on to q/m; then x leaves for p/z and y
  // comes back to p/n. When the first move is read, y's watch has not
  // reported and the disk has y at n again: y stays filed there, ahead of
  // the records. Then x's move to n is read with x's own record: x made
  // it, and takes the name. y found there on disk is ahead of the records,
  // which bring it back later; taken for a folder the table does not know,
  // it would be filed over x, and x, moving on with its own records, would
  // lose its watches.
  TempRoot t;
  make_dir(t.root);
  for (const char* d : {"/p", "/p/n", "/q", "/q/m"}) make_dir(t.root + d);
  Fake f;
  f.start(t.root);
  walk_like_collection(*f.watcher, t.root);
  const int32_t p = f.script->wd_of(t.root + "/p"), q = f.script->wd_of(t.root + "/q"),
                x = f.script->wd_of(t.root + "/q/m");
  move(t.root + "/p/n", t.root + "/p/t");
  move(t.root + "/q/m", t.root + "/p/n");
  move(t.root + "/p/t", t.root + "/q/m");
  move(t.root + "/p/n", t.root + "/p/z");
  move(t.root + "/q/m", t.root + "/p/n");
  const auto self = [](int32_t wd) { return rec(wd, WatchKind::moved_self, "", true); };
  f.run({{{from(p, "n", 1, true), to(p, "t", 1, true)}}});
  f.run({{{from(q, "m", 2, true), to(p, "n", 2, true), self(x), from(p, "t", 3, true), to(q, "m", 3, true)}}});
  EXPECT_EQ(flat(f.run({{{rec(x, WatchKind::created, "g")}}})), (std::vector<WatchEvent>{Added{"p/n/g"}}));
  f.run({{{from(p, "n", 4, true), to(p, "z", 4, true), self(x), from(q, "m", 5, true), to(p, "n", 5, true)}}});
  const int32_t y_now = f.script->wd_of(t.root + "/p/n");
  ASSERT_GE(y_now, 0);
  EXPECT_EQ(flat(f.run({{{rec(x, WatchKind::created, "h"), rec(y_now, WatchKind::created, "k")}}})),
            (std::vector<WatchEvent>{Added{"p/z/h"}, Added{"p/n/k"}}));
  {
    std::lock_guard lock(f.script->mu);
    EXPECT_FALSE(f.script->removed.contains(x));
  }
  f.watcher->stop();
}

TEST(ChangeWatcher, AFolderThatWentOnAheadOfTheRecordsIsFollowedWhereTheWalkSawIt) {
  // Rotation storms with the server started in the middle of them: the
  // disk runs far ahead of the records. x, filed at p/x by the walk, has
  // gone on into q/n, which had no watch yet, so no record will tell that
  // last new name; the sink's walk of q sees x there. Another folder y,
  // not watched yet, holds the name where the records read next leave x:
  // - x's move to p/b is read without x's own record (its watch is younger
  //   than the move), and y is at b on disk;
  // - x has reported, a move from p/x closes without x's own record (x
  //   keeps the name: it did not make that move), and y is made at p/x.
  // y came after x: x is followed where the walk saw it, not dropped for
  // y with every folder below it.
  struct Row {
    const char* what;
    const char* y;    // where y is on disk
    bool reported;    // x's watch has reported before the reads
    std::vector<Rec> (*reads)(int32_t p);
  };
  const Row rows[] = {
      {"moved, then found in another's place", "b", false,
       [](int32_t p) { return std::vector<Rec>{from(p, "x", 1, true), to(p, "b", 1, true)}; }},
      {"kept, then another made in its place", "x", true,
       [](int32_t p) {
         return std::vector<Rec>{from(p, "x", 1, true), to(p, "m", 1, true), rec(p, WatchKind::created, "x", true)};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempRoot t;
    make_dir(t.root);
    for (const char* d : {"/p", "/p/x", "/p/x/s", "/q"}) make_dir(t.root + d);
    Fake f;
    f.start(t.root);
    walk_like_collection(*f.watcher, t.root);
    const int32_t p = f.script->wd_of(t.root + "/p"), x = f.script->wd_of(t.root + "/p/x"),
                  sub = f.script->wd_of(t.root + "/p/x/s");
    if (row.reported) f.run({{{rec(x, WatchKind::created, "e")}}});
    make_dir(t.root + "/q/n");
    move(t.root + "/p/x", t.root + "/q/n/x");
    make_dir(t.root + "/p/" + row.y);
    walk_like_collection(*f.watcher, t.root + "/q");  // the sink's read of the new folder
    const int32_t n = f.script->wd_of(t.root + "/q/n");
    ASSERT_GE(n, 0);
    ASSERT_EQ(f.script->wd_of(t.root + "/q/n/x"), x);
    const std::vector<WatchEvent> read = flat(f.run({{row.reads(p)}}));
    EXPECT_NE(std::ranges::find(read, WatchEvent{NewTree{"q/n/x"}}), read.end()) << ::testing::PrintToString(read);
    const int32_t y = f.script->wd_of(t.root + "/p/" + row.y);
    ASSERT_GE(y, 0);
    EXPECT_EQ(flat(f.run({{{rec(x, WatchKind::created, "f"), rec(sub, WatchKind::created, "g"),
                            rec(n, WatchKind::created, "h"), rec(y, WatchKind::created, "k")}}})),
              (std::vector<WatchEvent>{Added{"q/n/x/f"}, Added{"q/n/x/s/g"}, Added{"q/n/h"},
                                       Added{"p/" + std::string(row.y) + "/k"}}));
    {
      std::lock_guard lock(f.script->mu);
      EXPECT_FALSE(f.script->removed.contains(x));
      EXPECT_FALSE(f.script->removed.contains(sub));
    }
    f.watcher->stop();
  }
}

TEST(ChangeWatcher, AFolderThatWentOnAheadOfTheRecordsIsFollowedWhereTheWalkSawItWhenItsParentIsListed) {
  // A folder made in p is read while p's path is stale (p has moved to
  // p2, not read yet): p is listed again once its move is read. Before
  // that listing, x, filed at p/x, has gone on into q/n, which had no
  // watch yet, and y has been made at p2/x; the sink's walk of q saw x
  // there. The records of x's move and y's making come after the
  // listing. The listing finds y at x: x is followed where the walk saw
  // it, not dropped for y with every folder below it.
  TempRoot t;
  make_dir(t.root);
  for (const char* d : {"/p", "/p/x", "/p/x/s", "/q"}) make_dir(t.root + d);
  Fake f;
  f.start(t.root);
  walk_like_collection(*f.watcher, t.root);
  const int32_t p = f.script->wd_of(t.root + "/p"), q = f.script->wd_of(t.root + "/q"),
                x = f.script->wd_of(t.root + "/p/x"), sub = f.script->wd_of(t.root + "/p/x/s");
  make_dir(t.root + "/p/c");
  move(t.root + "/p", t.root + "/p2");
  make_dir(t.root + "/q/n");
  move(t.root + "/p2/x", t.root + "/q/n/x");
  make_dir(t.root + "/p2/x");  // y
  walk_like_collection(*f.watcher, t.root + "/q");  // the sink's read of the new folder
  const int32_t n = f.script->wd_of(t.root + "/q/n");
  ASSERT_GE(n, 0);
  ASSERT_EQ(f.script->wd_of(t.root + "/q/n/x"), x);
  std::vector<WatchEvent> read = flat(f.run({{{rec(p, WatchKind::created, "c", true), from(root_wd, "p", 1, true),
                                               to(root_wd, "p2", 1, true), rec(p, WatchKind::moved_self, "", true)}}}));
  EXPECT_NE(std::ranges::find(read, WatchEvent{NewTree{"p2"}}), read.end()) << ::testing::PrintToString(read);
  const std::vector<WatchEvent> later =
      flat(f.run({{{rec(q, WatchKind::created, "n", true), from(p, "x", 2, true),
                    rec(x, WatchKind::moved_self, "", true), rec(p, WatchKind::created, "x", true)}}}));
  read.insert(read.end(), later.begin(), later.end());
  EXPECT_NE(std::ranges::find(read, WatchEvent{NewTree{"q/n/x"}}), read.end()) << ::testing::PrintToString(read);
  const int32_t y = f.script->wd_of(t.root + "/p2/x");
  ASSERT_GE(y, 0);
  EXPECT_EQ(flat(f.run({{{rec(x, WatchKind::created, "f"), rec(sub, WatchKind::created, "g"),
                          rec(n, WatchKind::created, "h"), rec(y, WatchKind::created, "k")}}})),
            (std::vector<WatchEvent>{Added{"q/n/x/f"}, Added{"q/n/x/s/g"}, Added{"q/n/h"}, Added{"p2/x/k"}}));
  {
    std::lock_guard lock(f.script->mu);
    EXPECT_FALSE(f.script->removed.contains(x));
    EXPECT_FALSE(f.script->removed.contains(sub));
  }
  f.watcher->stop();
}

TEST(ChangeWatcher, AFolderTakenForAnotherMoverIsFollowedOnceItsOwnRecordComes) {
  // A rotation with the server started in the middle of it: x at p/n34
  // goes to n34_t, w comes from n91 to n34, x goes on to n91. A listing
  // filed w at n34 before any record of its watch was read; w has gone on
  // since into q/n, which had no watch yet, and y holds n34 on disk. The
  // first move is read without w's own record: w is not found at n34, so
  // it is taken for the folder that made it and filed at n34_t. Its own
  // record, after the second move (whose old name the table files nothing
  // at), says that w made that one instead; x keeps n91 at the third.
  // Then w's place is in doubt: not found at n34_t it is looked for where
  // the walk saw it, and when the walk comes only later, that walk files
  // it. Left at n34_t, w and what is below it would be told under a path
  // they never had, or nowhere.
  // Last row: a folder whose own record comes in the read after its move
  // (read apart) and that the disk has where the table filed it keeps its
  // watches.
  struct Row {
    const char* what;
    bool rotation;       // the rotation above; else w's own move read apart
    bool walked_before;  // the walk of q comes before the reads
  };
  const Row rows[] = {
      {"walk before the records", true, true},
      {"walk after the records", true, false},
      {"own record read apart, folder in place", false, false},
  };
  const auto self = [](int32_t wd) { return rec(wd, WatchKind::moved_self, "", true); };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempRoot t;
    make_dir(t.root);
    for (const char* d : {"/p", "/p/n34", "/p/n34/s", "/p/n91", "/q"}) make_dir(t.root + d);
    Fake f;
    f.start(t.root, std::chrono::microseconds(0));
    walk_like_collection(*f.watcher, t.root);
    const int32_t p = f.script->wd_of(t.root + "/p"), w = f.script->wd_of(t.root + "/p/n34"),
                  sub = f.script->wd_of(t.root + "/p/n34/s"), x = f.script->wd_of(t.root + "/p/n91");
    std::string at = "p/b";  // where w is told at the end
    if (row.rotation) {
      at = "q/n/w";
      make_dir(t.root + "/q/n");
      move(t.root + "/p/n34", t.root + "/q/n/w");
      make_dir(t.root + "/p/n34");  // y
      if (row.walked_before) walk_like_collection(*f.watcher, t.root + "/q");
      f.run({{{from(p, "n34", 1, true), to(p, "n34_t", 1, true), from(p, "n91", 2, true), to(p, "n34", 2, true),
               self(w), from(p, "n34_t", 3, true), to(p, "n91", 3, true), rec(p, WatchKind::created, "e")}}});
      if (!row.walked_before) walk_like_collection(*f.watcher, t.root + "/q");
    } else {
      move(t.root + "/p/n34", t.root + "/p/b");
      f.run({{{from(p, "n34", 1, true), to(p, "b", 1, true)}}});
      f.run({{{self(w)}}});
    }
    const int32_t w_now = f.script->wd_of(t.root + "/" + at), sub_now = f.script->wd_of(t.root + "/" + at + "/s");
    ASSERT_GE(w_now, 0);
    ASSERT_GE(sub_now, 0);
    std::vector<Rec> changes{rec(w_now, WatchKind::created, "f"), rec(sub_now, WatchKind::created, "g"),
                             rec(x, WatchKind::created, "k")};
    std::vector<WatchEvent> want{Added{at + "/f"}, Added{at + "/s/g"}, Added{"p/n91/k"}};
    if (row.rotation) {
      const int32_t y = f.script->wd_of(t.root + "/p/n34");
      ASSERT_GE(y, 0);
      changes.push_back(rec(y, WatchKind::created, "m"));
      want.push_back(Added{"p/n34/m"});
    }
    EXPECT_EQ(flat(f.run({{changes}})), want);
    if (!row.rotation || row.walked_before) {
      // Found where it is, it keeps its watches.
      EXPECT_EQ(w_now, w);
      EXPECT_EQ(sub_now, sub);
    }
    f.watcher->stop();
  }
}

}  // namespace
}  // namespace vorna::engine
