// The change watcher's cost to start on a large tree: a walk like the first
// collection's (open each folder, list it) with and without a watch added
// per folder through folder_opened, and the memory the watches take.
//   watch_bench [entries] [threads...]
// entries defaults to 1,000,000, threads to 1 and 4. The tree is the one
// collect_bench uses: built once below $VORNA_BENCH_DIR, else ./bench-data.
// fs.inotify.max_user_watches is raised for the run only when it is smaller
// than the tree's folder count and the bench runs as root; it is put back
// at the end.
//
// The cost of one read of old names whose new names never come:
//   watch_bench --moved-out [counts...]
// counts default to 4,096, 16,384 and 65,536. Each count N is N watched
// folders, each moved out of a folder of its own into a folder the watch
// does not follow (one closed to the user), read as one read of N
// moved_from records from a scripted source over the real folders in a
// temporary folder. Prints the read's wall time from its hand-over to the
// watch waiting again (the folder table's lock is held throughout but for
// the hand-overs to the sink) and that per record, which stays flat when
// the read costs linear time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/change_watcher.h"
#include "platform/dir_list.h"
#include "platform/inotify.h"
#include "tests/support/fixture_tree.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A value from /proc/self/status ("VmRSS:" and the like) in KiB.
long status_kib(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, std::strlen(key)) == 0) v = std::atol(line + std::strlen(key));
  std::fclose(f);
  return v;
}

// Bytes the kernel holds in inotify marks and their inode connectors
// (slab objects x slab size); -1 when the slab counts cannot be read.
long long inotify_slab_bytes() {
  long long bytes = 0;
  for (const char* cache : {"inotify_inode_mark", "fsnotify_mark_connector"}) {
    const std::string dir = std::string("/sys/kernel/slab/") + cache;
    FILE* objects = std::fopen((dir + "/objects").c_str(), "r");
    FILE* size = std::fopen((dir + "/slab_size").c_str(), "r");
    long long n = -1, each = -1;
    if (objects && std::fscanf(objects, "%lld", &n) != 1) n = -1;
    if (size && std::fscanf(size, "%lld", &each) != 1) each = -1;
    if (objects) std::fclose(objects);
    if (size) std::fclose(size);
    if (n < 0 || each < 0) return -1;
    bytes += n * each;
  }
  return bytes;
}

bool write_limit(unsigned long long v) {
  FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "w");
  if (!f) return false;
  const bool ok = std::fprintf(f, "%llu\n", v) > 0;
  return std::fclose(f) == 0 && ok;
}

struct WalkResult {
  uint64_t folders = 0;  // below the root
  double ms = 0;
  double hook_ms = 0;    // summed over threads: time inside folder_opened (watches/s = folders / this)
};

// Walks below `root` with `threads` threads: open each folder, hand it to
// the watcher (when there is one), list it, queue its subfolders.
WalkResult walk(const std::string& root, unsigned threads, vorna::engine::ChangeWatcher* w) {
  std::mutex mu;
  std::vector<std::string> stack{root};  // guarded by mu
  unsigned busy = 0;                     // guarded by mu
  std::atomic<uint64_t> folders{0};
  std::atomic<uint64_t> hook_ns{0};
  auto worker = [&] {
    vorna::platform::FolderLister lister;
    struct Subs final : vorna::platform::EntrySink {
      std::vector<std::string> names;
      void add(const vorna::platform::ListedEntry& e) override {
        if (e.is_dir && !e.name_surrogate) names.emplace_back(e.name);
      }
    } subs;
    for (;;) {
      std::string path;
      {
        std::unique_lock lock(mu);
        while (stack.empty()) {
          if (busy == 0) return;
          lock.unlock();
          std::this_thread::yield();
          lock.lock();
        }
        path = std::move(stack.back());
        stack.pop_back();
        ++busy;
      }
      if (path != root) {
        folders.fetch_add(1, std::memory_order_relaxed);
        vorna::platform::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd && w) {
          const auto t = Clock::now();
          w->folder_opened(fd.get(), path);
          hook_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count(),
                            std::memory_order_relaxed);
        }
      }
      subs.names.clear();
      (void)lister.list(path, vorna::platform::ListMethod::by_handle, subs);
      std::lock_guard lock(mu);
      for (const std::string& n : subs.names) stack.push_back(path + "/" + n);
      --busy;
    }
  };
  const auto t = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (auto& th : pool) th.join();
  return {folders.load(), ms_since(t), hook_ns.load() / 1e6};
}

// A watch source that hands out one scripted read and gives each folder on
// disk one descriptor, as the kernel does.
class OneRead final : public vorna::platform::WatchSource {
 public:
  std::expected<int32_t, vorna::platform::SysError> add_watch_fd(int dir_fd, std::string_view) override {
    struct stat st;
    if (::fstat(dir_fd, &st) != 0) return std::unexpected(vorna::platform::SysError{errno, "fstat"});
    return watch(st);
  }
  std::expected<int32_t, vorna::platform::SysError> add_watch(std::string_view path, bool) override {
    struct stat st;
    if (::stat(std::string(path).c_str(), &st) != 0) return std::unexpected(vorna::platform::SysError{errno, "stat"});
    return watch(st);
  }
  void remove_watch(int32_t) noexcept override {}
  std::expected<bool, vorna::platform::SysError> wait(std::vector<vorna::platform::WatchRecord>& out) override {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return woken_ || !read_.empty(); });
    waiting_ = false;
    if (woken_) {
      woken_ = false;
      return false;
    }
    out.insert(out.end(), read_.begin(), read_.end());
    read_.clear();
    ++handed_;
    return true;
  }
  void wake() noexcept override {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  void close() noexcept override {}

  // Hands `records` over as one read and waits until the watch waits again:
  // the read has been translated and handed to the sink by then.
  void read_through(std::vector<vorna::platform::WatchRecord> records) {
    std::unique_lock lock(mu_);
    const uint64_t ticket = handed_ + 1;
    read_ = std::move(records);
    cv_.notify_all();
    cv_.wait(lock, [&] { return handed_ >= ticket && waiting_; });
  }

 private:
  int32_t watch(const struct stat& st) {
    std::lock_guard lock(mu_);
    return by_inode_.try_emplace({st.st_dev, st.st_ino}, static_cast<int32_t>(by_inode_.size() + 1)).first->second;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<dev_t, ino_t>, int32_t> by_inode_;  // guarded by mu_
  std::vector<vorna::platform::WatchRecord> read_;       // guarded by mu_
  bool waiting_ = false;                                 // guarded by mu_
  uint64_t handed_ = 0;                                  // guarded by mu_: reads handed out
  bool woken_ = false;                                   // guarded by mu_
};

// One read of `count` folders moved out of the watched tree (see the top).
bool moved_out(uint64_t count) {
  vorna::testsupport::TempDir tmp;
  const std::string root = tmp.path() + "/v", away = tmp.path() + "/away";
  for (const std::string& d : {root, away}) {
    if (::mkdir(d.c_str(), 0755) != 0) return false;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const std::string d = root + "/d" + std::to_string(i);
    if (::mkdir(d.c_str(), 0755) != 0 || ::mkdir((d + "/x").c_str(), 0755) != 0) return false;
  }
  auto owned = std::make_unique<OneRead>();
  OneRead& source = *owned;
  std::atomic<uint64_t> removed{0};
  auto w = vorna::engine::ChangeWatcher::start(root, [&](vorna::engine::WatchBatch b) {
    for (const auto& e : b) removed += std::holds_alternative<vorna::engine::watch_event::Removed>(e) ? 1 : 0;
    return true;
  }, std::move(owned));
  if (!w) {
    std::printf("start failed: %s\n", w.error().c_str());
    return false;
  }
  std::vector<vorna::platform::WatchRecord> records;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string d = root + "/d" + std::to_string(i);
    vorna::platform::Fd parent(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    vorna::platform::Fd child(::open((d + "/x").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int32_t wd = w->folder_opened(parent.get(), d);
    w->folder_opened(child.get(), d + "/x", wd);
    if (::rename((d + "/x").c_str(), (away + "/x" + std::to_string(i)).c_str()) != 0) return false;
    records.push_back({wd, static_cast<uint32_t>(i + 1), vorna::platform::WatchKind::moved_from, true, "x"});
  }
  const auto t = Clock::now();
  source.read_through(std::move(records));
  const double ms = ms_since(t);
  std::printf("%10llu %12.1f %14.2f %10llu\n", (unsigned long long)count, ms, ms * 1e3 / double(count),
              (unsigned long long)removed.load());
  w->stop();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--moved-out") {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each count's line as it is measured
    std::vector<uint64_t> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
    if (counts.empty()) counts = {4096, 16384, 65536};
    std::printf("%10s %12s %14s %10s\n", "records", "read ms", "us per record", "removed");
    for (const uint64_t n : counts) {
      if (!moved_out(n)) {
        std::fprintf(stderr, "the run of %llu failed: %s\n", (unsigned long long)n, std::strerror(errno));
        return 1;
      }
    }
    return 0;
  }
  uint64_t entries = 1'000'000;
  if (argc > 1) entries = std::strtoull(argv[1], nullptr, 10);
  std::vector<unsigned> thread_counts;
  for (int i = 2; i < argc; ++i) thread_counts.push_back(static_cast<unsigned>(std::atoi(argv[i])));
  if (thread_counts.empty()) thread_counts = {1, 4};

  const char* env = std::getenv("VORNA_BENCH_DIR");
  const std::string base = env && *env ? env : "bench-data";
  ::mkdir(base.c_str(), 0755);
  const std::string name = "tree-" + std::to_string(entries) + "-s1-v1";
  const std::string stamp = base + "/" + name + ".done";
  if (::access(stamp.c_str(), F_OK) != 0) {
    const std::string root = base + "/" + name;
    std::printf("building %s (%llu entries)...\n", root.c_str(), (unsigned long long)entries);
    std::fflush(stdout);
    vorna::testsupport::remove_tree(root);
    vorna::testsupport::FixtureOptions opt;
    opt.entries = entries;
    auto sum = vorna::testsupport::build_fixture_tree(root, opt);
    if (!sum) {
      std::fprintf(stderr, "building the tree failed: %s: %s\n", sum.error().call.data(),
                   std::strerror(sum.error().err));
      return 1;
    }
    vorna::platform::Fd(::open(stamp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  // Absolute, as the walk hands folders to the watcher by absolute path.
  char* real = ::realpath((base + "/" + name).c_str(), nullptr);
  if (!real) {
    std::perror("realpath");
    return 1;
  }
  const std::string dir = real;
  std::free(real);

  // Warm the caches, and count the folders.
  const WalkResult warm = walk(dir, 4, nullptr);
  std::printf("tree %s: %llu folders below the root\n", dir.c_str(), (unsigned long long)warm.folders);

  auto limit = vorna::platform::max_user_watches();
  unsigned long long restore = 0;
  if (limit) {
    std::printf("fs.inotify.max_user_watches = %llu\n", (unsigned long long)*limit);
    const unsigned long long needed = *limit + warm.folders + 1;  // beside whatever else this user watches
    if (*limit < warm.folders + 1 + 10000) {
      if (::geteuid() == 0 && write_limit(needed)) {
        restore = *limit;
        std::printf("raised it to %llu for this run (running as root); put back at the end\n", needed);
      } else {
        std::printf("below the folder count and not root: the watched runs end at the limit (Error ENOSPC)\n");
      }
    }
  }

  std::printf("%-8s %-20s %10s %12s %14s %12s %12s\n", "threads", "run", "walk ms", "hook ms", "watches/s",
              "rss KiB", "kernel KiB");
  for (unsigned threads : thread_counts) {
    const WalkResult base = walk(dir, threads, nullptr);
    std::printf("%-8u %-20s %10.0f %12s %14s %12s %12s\n", threads, "baseline: walk only", base.ms, "-", "-",
                "-", "-");

    std::atomic<uint64_t> events{0};
    const long rss0 = status_kib("VmRSS:");
    const long long slab0 = inotify_slab_bytes();
    auto w = vorna::engine::ChangeWatcher::start(dir, [&](vorna::engine::WatchBatch b) {
      events += b.size();
      return true;
    });
    if (!w) {
      std::printf("start failed: %s\n", w.error().c_str());
      break;
    }
    const WalkResult watched = walk(dir, threads, &*w);
    const long rss1 = status_kib("VmRSS:");
    const long long slab1 = inotify_slab_bytes();
    const double extra_ms = watched.ms - base.ms;
    std::printf("%-8u %-20s %10.0f %12.0f %14.0f %12ld %12s\n", threads, "walk + watches", watched.ms,
                watched.hook_ms, watched.folders / (watched.hook_ms / 1e3), rss1 - rss0,
                slab0 >= 0 ? std::to_string((slab1 - slab0) / 1024).c_str() : "?");
    std::printf("%-8s %-20s %10.0f   (%.0f watches/s of wall time over the baseline)%s\n", "", "extra wall ms",
                extra_ms, extra_ms > 0 ? watched.folders / (extra_ms / 1e3) : 0.0,
                w->ended() ? "  [the watch ended: limit reached]" : "");
    const auto t = Clock::now();
    w->stop();
    std::printf("%-8s %-20s %10.0f   (closing the instance drops every watch)\n", "", "stop ms", ms_since(t));
  }

  if (restore) {
    if (write_limit(restore)) std::printf("fs.inotify.max_user_watches put back to %llu\n", restore);
  }
  return 0;
}
