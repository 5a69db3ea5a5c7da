#include "engine/collect.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/utf8.h"
#include "tests/support/fixture_tree.h"

namespace vorna::engine {
namespace {

using testsupport::TempDir;

// What the file system holds, as an independent walker (nftw) sees it.
struct RefEntry {
  bool is_dir = false;
  uint64_t size = 0, allocated = 0, ino = 0, mtime = 0;
  mode_t mode = 0;
};
struct Reference {
  std::map<std::string, RefEntry> entries;  // raw relative path ("/a/b") -> entry
  uint64_t symlinks = 0;
  uint64_t lossy = 0;
};

Reference* g_ref = nullptr;  // nftw has no context argument
size_t g_root_len = 0;

int visit(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  if (ftw->level == 0) return 0;
  if (type == FTW_SL || type == FTW_SLN) {
    ++g_ref->symlinks;
    return 0;
  }
  if (!is_valid_utf8(path + ftw->base)) ++g_ref->lossy;
  RefEntry e;
  e.is_dir = S_ISDIR(st->st_mode);
  e.size = e.is_dir ? 0 : static_cast<uint64_t>(st->st_size);
  e.allocated = e.is_dir ? 0 : static_cast<uint64_t>(st->st_blocks) * 512;
  e.ino = st->st_ino;
  e.mtime = static_cast<uint64_t>(st->st_mtim.tv_sec + 11644473600) * 10'000'000 +
            static_cast<uint64_t>(st->st_mtim.tv_nsec) / 100;
  e.mode = st->st_mode;
  g_ref->entries.emplace(std::string(path + g_root_len), e);
  return 0;
}

Reference walk_reference(const std::string& root) {
  Reference ref;
  g_ref = &ref;
  g_root_len = root.size();
  EXPECT_EQ(::nftw(root.c_str(), visit, 32, FTW_PHYS | FTW_MOUNT), 0);
  g_ref = nullptr;
  return ref;
}

struct Rebuilt {
  std::map<std::string, CollectedEntry> entries;  // raw relative path -> entry
  std::map<uint32_t, std::string> folder_path;    // folder id -> raw relative path
  std::map<uint32_t, const FolderBatch*> batch_of;
};

// Rebuilds raw paths from the batches; checks that every folder has exactly
// one batch, after its parent's, and that lossy names keep their bytes.
Rebuilt rebuild(const CollectedVolume& v) {
  Rebuilt r;
  r.folder_path[0] = "";
  for (const FolderBatch& b : v.batches) {
    EXPECT_TRUE(r.batch_of.emplace(b.folder_id, &b).second) << "two batches for " << b.folder_id;
    auto parent = r.folder_path.find(b.folder_id);
    if (parent == r.folder_path.end()) {
      ADD_FAILURE() << "batch of folder " << b.folder_id << " before its parent's";
      continue;
    }
    size_t raw_i = 0;
    for (size_t i = 0; i < b.entries.size(); ++i) {
      const CollectedEntry& e = b.entries[i];
      const std::string shown = b.names.substr(e.name_offset, e.name_len);
      std::string raw = shown;
      EXPECT_TRUE(is_valid_utf8(shown));
      if (e.lossy_name) {
        EXPECT_LT(raw_i, b.raw.size());
        if (raw_i >= b.raw.size()) break;
        const RawName& rn = b.raw[raw_i++];
        EXPECT_EQ(rn.entry, i);
        raw = b.raw_names.substr(rn.offset, rn.len);
        std::string rendered;
        EXPECT_TRUE(append_utf8_lossy(rendered, raw));
        EXPECT_EQ(rendered, shown);
      }
      const std::string path = parent->second + "/" + raw;
      if (e.is_dir) r.folder_path[e.folder_id] = path;
      r.entries.emplace(path, e);
    }
    EXPECT_EQ(raw_i, b.raw.size());
  }
  return r;
}

class CollectFixtureTree : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    root_ = dir_->path() + "/tree";
    testsupport::FixtureOptions opt;
    opt.entries = 6000;
    opt.seed = 42;
    auto sum = testsupport::build_fixture_tree(root_, opt);
    ASSERT_TRUE(sum.has_value()) << sum.error().call;
    summary_ = *sum;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static inline TempDir* dir_ = nullptr;
  static inline std::string root_;
  static inline testsupport::FixtureSummary summary_;
};

TEST_F(CollectFixtureTree, MatchesWhatTheFileSystemHolds) {
  const Reference ref = walk_reference(root_);
  ASSERT_GT(summary_.hard_links, 0u);
  ASSERT_GT(summary_.invalid_utf8_names, 0u);
  EXPECT_EQ(ref.entries.size() + ref.symlinks, 6000u);
  EXPECT_EQ(ref.symlinks, summary_.symlinks);

  struct Row {
    uint64_t parallelism;
    bool by_path;
  };
  for (const Row row : {Row{1, false}, Row{4, false}, Row{0, false}, Row{3, true}}) {
    SCOPED_TRACE(testing::Message() << "parallelism " << row.parallelism << " by path " << row.by_path);
    IoBudget budget;
    CollectionJob job;
    job.parallelism = row.parallelism;
    job.enumerate_by_path = row.by_path;
    job.budget_keys = {{0, 3}};
    job.progress = std::make_shared<CollectProgress>();
    budget.register_limit(job.budget_keys, 2);
    const CollectedVolume v = collect_volume(root_ + "//", job, budget);

    EXPECT_EQ(v.root, root_ + "//");
    EXPECT_EQ(v.threads, std::max<uint64_t>(1, row.parallelism));
    EXPECT_FALSE(v.cancelled);
    EXPECT_EQ(v.denied_dirs + v.error_dirs, 0u);
    EXPECT_EQ(v.folder_count, summary_.folders + 1);
    EXPECT_EQ(v.batches.size(), v.folder_count);
    EXPECT_EQ(v.skipped, summary_.symlinks);
    EXPECT_EQ(v.lossy_names, ref.lossy);
    EXPECT_EQ(job.progress->dirs.load(), v.batches.size());
    EXPECT_EQ(budget.slot({0, 3}).in_use, 0u);
    struct stat root_st;
    ASSERT_EQ(::stat(root_.c_str(), &root_st), 0);
    for (const FolderBatch& b : v.batches)
      ASSERT_EQ(b.device, uint64_t{major(root_st.st_dev)} << 32 | minor(root_st.st_dev));

    const Rebuilt got = rebuild(v);
    EXPECT_EQ(got.entries.size(), ref.entries.size());
    uint64_t entries = 0, lossy = 0;
    std::map<uint64_t, int> names_per_id;
    for (const auto& [path, e] : got.entries) {
      SCOPED_TRACE(path);
      entries += 1;
      lossy += e.lossy_name;
      auto it = ref.entries.find(path);
      if (it == ref.entries.end()) {
        ADD_FAILURE() << "not on disk";
        continue;
      }
      const RefEntry& r = it->second;
      EXPECT_EQ(e.is_dir != 0, r.is_dir);
      EXPECT_EQ((e.attributes & attr_directory) != 0, r.is_dir);
      EXPECT_EQ(e.size, r.size);
      EXPECT_EQ(e.mtime, r.mtime);
      EXPECT_EQ((e.attributes & attr_readonly) != 0, (r.mode & 0222) == 0);
      const bool dot = path[path.rfind('/') + 1] == '.';
      EXPECT_EQ((e.attributes & attr_hidden) != 0, dot);
      EXPECT_EQ(e.attributes & attr_reparse_point, 0u);
      if (row.by_path) {
        EXPECT_EQ(e.file_id, 0u);
        EXPECT_EQ(e.allocated, r.is_dir ? 0 : unknown_u64);
      } else {
        EXPECT_EQ(e.file_id, r.ino);
        EXPECT_EQ(e.allocated, r.allocated);
        if (!r.is_dir) ++names_per_id[e.file_id];
      }
      if (!r.is_dir) {
        EXPECT_EQ(e.folder_id, no_folder);
      }
    }
    EXPECT_EQ(job.progress->entries.load(), entries);
    EXPECT_EQ(lossy, v.lossy_names);
    if (!row.by_path) {
      uint64_t shared = 0;
      for (const auto& [id, n] : names_per_id) shared += n - 1;
      EXPECT_EQ(shared, summary_.hard_links);  // hard links share their file's id
    }
  }
}

// Runs `body` in a forked child and returns its exit status (-1 when it did
// not exit normally). The child reports through gtest and exits with 1 on
// any failure, 77 to ask for a skip.
template <class F>
int in_child(F body) {
  fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int code = body();
    fflush(nullptr);
    ::_exit(code ? code : (testing::Test::HasFailure() ? 1 : 0));
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool write_file(const std::string& path, mode_t mode = 0644) {
  platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  return fd && ::write(fd.get(), "hello", 5) == 5;
}

const CollectedEntry* child(const CollectedVolume& v, uint32_t folder_id, std::string_view name) {
  for (const FolderBatch& b : v.batches) {
    if (b.folder_id != folder_id) continue;
    for (const CollectedEntry& e : b.entries)
      if (std::string_view(b.names).substr(e.name_offset, e.name_len) == name) return &e;
  }
  return nullptr;
}

const FolderBatch* batch(const CollectedVolume& v, uint32_t folder_id) {
  for (const FolderBatch& b : v.batches)
    if (b.folder_id == folder_id) return &b;
  return nullptr;
}

uint64_t device_of(const struct stat& st) {
  return uint64_t{major(st.st_dev)} << 32 | minor(st.st_dev);
}

// Root ignores mode bits, so an ordinary user (nobody) reads the tree.
TEST(Collect, RefusedFoldersAsAnOrdinaryUser) {
  TempDir dir;
  const std::string root = dir.path();
  ASSERT_EQ(::mkdir((root + "/closed").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(root + "/closed/secret"));
  ASSERT_EQ(::mkdir((root + "/noexec").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(root + "/noexec/f"));
  ASSERT_EQ(::mkdir((root + "/noexec/d").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(root + "/open"));
  ASSERT_EQ(::chmod((root + "/closed").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((root + "/noexec").c_str(), 0744), 0);  // others may list, not search

  const int code = in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      return 77;
    IoBudget budget;
    CollectionJob job;
    job.parallelism = 2;
    const CollectedVolume v = collect_volume(root, job, budget);
    EXPECT_EQ(v.denied_dirs, 2u);  // closed, noexec/d
    EXPECT_EQ(v.error_dirs, 0u);
    const CollectedEntry* closed = child(v, 0, "closed");
    EXPECT_TRUE(closed && closed->is_dir && closed->folder_id != no_folder);
    if (closed) {
      const FolderBatch* b = batch(v, closed->folder_id);
      EXPECT_TRUE(b && b->status == FolderStatus::denied && b->os_error == EACCES &&
                  b->entries.empty());
    }
    const CollectedEntry* noexec = child(v, 0, "noexec");
    EXPECT_TRUE(noexec && noexec->is_dir);
    if (!noexec) return 1;
    const FolderBatch* nb = batch(v, noexec->folder_id);
    EXPECT_TRUE(nb && nb->status == FolderStatus::ok && nb->entries.size() == 2);
    const CollectedEntry* f = child(v, noexec->folder_id, "f");
    EXPECT_TRUE(f && !f->is_dir && f->size == unknown_u64 && f->allocated == unknown_u64);
    const CollectedEntry* d = child(v, noexec->folder_id, "d");
    EXPECT_TRUE(d && d->is_dir);
    if (d) {
      const FolderBatch* db = batch(v, d->folder_id);
      EXPECT_TRUE(db && db->status == FolderStatus::denied && db->os_error == EACCES);
    }
    const CollectedEntry* open = child(v, 0, "open");
    EXPECT_TRUE(open && open->size == 5);
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "cannot drop to uid 65534";
  EXPECT_EQ(code, 0);
}

// A tmpfs mounted inside the tree, in a mount namespace of the child's own
// so that nothing outlives the test.
TEST(Collect, DoesNotDescendIntoOtherMounts) {
  TempDir dir;
  const std::string root = dir.path();
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/sub/mnt").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(root + "/sub/kept"));
  const int code = in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    const std::string mnt = root + "/sub/mnt";
    if (::mount("vorna-test", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    EXPECT_TRUE(write_file(mnt + "/inside"));
    struct stat root_st, mnt_st;
    EXPECT_EQ(::stat(root.c_str(), &root_st), 0);
    EXPECT_EQ(::stat(mnt.c_str(), &mnt_st), 0);
    IoBudget budget;
    CollectionJob job;
    const CollectedVolume v = collect_volume(root, job, budget);
    for (const FolderBatch& b : v.batches) EXPECT_EQ(b.device, device_of(root_st));
    EXPECT_EQ(v.skipped, 1u);
    EXPECT_EQ(v.batches.size(), 2u);  // the root and sub, not mnt
    EXPECT_EQ(v.folder_count, 2u);
    const CollectedEntry* sub = child(v, 0, "sub");
    EXPECT_TRUE(sub && sub->is_dir);
    if (sub) {
      EXPECT_NE(child(v, sub->folder_id, "kept"), nullptr);
      EXPECT_EQ(child(v, sub->folder_id, "mnt"), nullptr);
    }
    // Collecting the mount itself reads it: only its children's mounts are others.
    const CollectedVolume inner = collect_volume(mnt + "/", job, budget);
    EXPECT_NE(child(inner, 0, "inside"), nullptr);
    EXPECT_EQ(inner.batches.at(0).device, device_of(mnt_st));
    EXPECT_NE(device_of(mnt_st), device_of(root_st));
    (void)::umount2(mnt.c_str(), MNT_DETACH);
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace (needs root)";
  EXPECT_EQ(code, 0);
}

TEST(Collect, NamesThatAreNotUtf8KeepTheirBytes) {
  TempDir dir;
  const std::string root = dir.path();
  const std::string bad_dir = "dir\xFF";
  ASSERT_EQ(::mkdir((root + "/" + bad_dir).c_str(), 0755), 0);
  ASSERT_TRUE(write_file(root + "/" + bad_dir + "/inner\xC0\xAF"));
  ASSERT_TRUE(write_file(root + "/caf\xE9"));
  ASSERT_TRUE(write_file(root + "/문서"));
  IoBudget budget;
  CollectionJob job;
  const CollectedVolume v = collect_volume(root, job, budget);
  EXPECT_EQ(v.lossy_names, 3u);  // names, not replaced characters
  EXPECT_EQ(v.error_dirs + v.denied_dirs, 0u);
  const CollectedEntry* d = child(v, 0, "dir\xEF\xBF\xBD");
  ASSERT_TRUE(d && d->lossy_name && d->is_dir);
  // descended through its raw bytes
  const CollectedEntry* inner = child(v, d->folder_id, "inner\xEF\xBF\xBD\xEF\xBF\xBD");
  ASSERT_TRUE(inner && inner->lossy_name && inner->size == 5);
  const CollectedEntry* cafe = child(v, 0, "caf\xEF\xBF\xBD");
  ASSERT_TRUE(cafe && cafe->lossy_name);
  const CollectedEntry* korean = child(v, 0, "문서");
  ASSERT_TRUE(korean && !korean->lossy_name);
  const FolderBatch* rb = batch(v, 0);
  ASSERT_EQ(rb->raw.size(), 2u);
  std::set<std::string> raws;
  for (const RawName& r : rb->raw) {
    raws.insert(rb->raw_names.substr(r.offset, r.len));
    EXPECT_TRUE(rb->entries[r.entry].lossy_name);
  }
  EXPECT_EQ(raws, (std::set<std::string>{bad_dir, "caf\xE9"}));
}

// Reads folder records through getdents64 and interferes with one folder,
// chosen by inode: its listing breaks off after a first short read.
class BreakingSource final : public platform::RecordSource {
 public:
  explicit BreakingSource(uint64_t ino) : ino_(ino) {}
  long read(int fd, void* buf, size_t len) override {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_ino == ino_) {
      if (first_.exchange(false)) return ::syscall(SYS_getdents64, fd, buf, 700);
      errno = EIO;
      return -1;
    }
    return ::syscall(SYS_getdents64, fd, buf, len);
  }

 private:
  uint64_t ino_;
  std::atomic<bool> first_{true};
};

TEST(Collect, ListingThatBreaksOffIsAFailedFolderWithWhatItRead) {
  TempDir dir;
  const std::string big = dir.path() + "/big";
  ASSERT_EQ(::mkdir(big.c_str(), 0755), 0);
  for (int i = 0; i < 60; ++i) {
    const std::string p = big + "/entry-with-a-longish-name-" + std::to_string(i);
    if (i % 3 == 0) {
      ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
      ASSERT_TRUE(write_file(p + "/leaf"));
    } else {
      ASSERT_TRUE(write_file(p));
    }
  }
  struct stat st;
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  BreakingSource source(st.st_ino);
  IoBudget budget;
  CollectionJob job;
  job.parallelism = 2;
  job.record_source = &source;
  const CollectedVolume v = collect_volume(dir.path(), job, budget);
  EXPECT_EQ(v.error_dirs, 1u);
  const CollectedEntry* b = child(v, 0, "big");
  ASSERT_TRUE(b);
  const FolderBatch* bb = batch(v, b->folder_id);
  ASSERT_TRUE(bb);
  EXPECT_EQ(bb->status, FolderStatus::error);
  EXPECT_EQ(bb->os_error, static_cast<uint32_t>(EIO));
  EXPECT_GT(bb->entries.size(), 0u);
  EXPECT_LT(bb->entries.size(), 60u);
  // the subfolders it did read are walked
  for (const CollectedEntry& e : bb->entries) {
    if (!e.is_dir) continue;
    const FolderBatch* sub = batch(v, e.folder_id);
    EXPECT_TRUE(sub && sub->status == FolderStatus::ok && sub->entries.size() == 1);
  }
}

// Lists the root as getdents64 does, then adds one record of its own: a
// name of `len` bytes that are not UTF-8, which no file system would list.
class MadeUpNameSource final : public platform::RecordSource {
 public:
  MadeUpNameSource(uint64_t root_ino, size_t len) : root_ino_(root_ino), len_(len) {}
  long read(int fd, void* buf, size_t len) override {
    const long got = ::syscall(SYS_getdents64, fd, buf, len);
    struct stat st;
    if (got != 0 || ::fstat(fd, &st) != 0 || st.st_ino != root_ino_ || !once_.exchange(false))
      return got;
    const size_t reclen = (19 + len_ + 1 + 7) & ~size_t{7};
    auto* b = static_cast<unsigned char*>(buf);
    std::memset(b, 0, reclen);
    const uint64_t ino = 1;
    std::memcpy(b, &ino, 8);
    const auto rl = static_cast<uint16_t>(reclen);
    std::memcpy(b + 16, &rl, 2);
    std::memset(b + 19, 0xFF, len_);
    return static_cast<long>(reclen);
  }

 private:
  uint64_t root_ino_;
  size_t len_;
  std::atomic<bool> once_{true};
};

TEST(Collect, NameTooLongToHoldIsLeftOutNotCut) {
  // Every byte of the name becomes U+FFFD, three bytes of UTF-8.
  const struct {
    size_t raw_len;
    bool kept;
  } cases[] = {{collected_name_max / 3, true}, {collected_name_max / 3 + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw_len);
    TempDir dir;
    ASSERT_TRUE(write_file(dir.path() + "/plain"));
    struct stat st;
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    MadeUpNameSource source(st.st_ino, c.raw_len);
    IoBudget budget;
    CollectionJob job;
    job.record_source = &source;
    const CollectedVolume v = collect_volume(dir.path(), job, budget);
    ASSERT_EQ(v.batches.size(), 1u);
    const FolderBatch& root = v.batches[0];
    EXPECT_EQ(root.status, FolderStatus::ok);
    EXPECT_EQ(v.skipped, c.kept ? 0u : 1u);
    ASSERT_EQ(root.entries.size(), c.kept ? 2u : 1u);
    EXPECT_TRUE(child(v, 0, "plain"));
    if (c.kept) {
      const CollectedEntry& e = root.entries[1];
      EXPECT_EQ(e.name_len, c.raw_len * 3);
      EXPECT_TRUE(e.lossy_name);
      ASSERT_EQ(root.raw.size(), 1u);
      EXPECT_EQ(root.raw[0].len, c.raw_len);
    }
    EXPECT_EQ(root.names.size(), 5 + (c.kept ? c.raw_len * 3 : 0));
  }
}

// Sets the cancel flag from inside the walk, after a few folder reads.
class CancellingSource final : public platform::RecordSource {
 public:
  CancellingSource(std::shared_ptr<std::atomic<bool>> flag, int after)
      : flag_(std::move(flag)), left_(after) {}
  long read(int fd, void* buf, size_t len) override {
    if (left_.fetch_sub(1) == 1) flag_->store(true);
    return ::syscall(SYS_getdents64, fd, buf, len);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::atomic<int> left_;
};

TEST_F(CollectFixtureTree, Cancellation) {
  IoBudget budget;
  CollectionJob job;
  job.cancel = std::make_shared<std::atomic<bool>>(true);
  const CollectedVolume before = collect_volume(root_, job, budget);
  EXPECT_TRUE(before.cancelled);
  EXPECT_TRUE(before.batches.empty());
  EXPECT_EQ(before.folder_count, 1u);

  for (uint64_t parallelism : {1, 4}) {
    SCOPED_TRACE(parallelism);
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    CancellingSource source(job.cancel, 20);
    job.record_source = &source;
    job.parallelism = parallelism;
    const CollectedVolume v = collect_volume(root_, job, budget);
    EXPECT_TRUE(v.cancelled);
    EXPECT_GE(v.batches.size(), 10u);  // folders being read when the flag was set still count
    EXPECT_LT(v.batches.size(), summary_.folders / 2);
    for (const FolderBatch& b : v.batches) EXPECT_LT(b.folder_id, v.folder_count);
  }
}

// Records every folder the walk opens.
class HookLog final : public FolderHook {
 public:
  struct Seen {
    std::string path;
    uint64_t inode = 0;
    int calls = 0;
    int32_t parent_tag = 0;
  };
  // A folder's tag is its id plus 1000: its subfolders are told it.
  int32_t folder_opened(uint32_t folder_id, int32_t parent_tag, int dir_fd, std::string_view path) override {
    struct stat st;
    EXPECT_EQ(::fstat(dir_fd, &st), 0);
    std::lock_guard lock(mu);
    Seen& s = seen[folder_id];
    s.path = path;
    s.inode = st.st_ino;
    s.parent_tag = parent_tag;
    ++s.calls;
    return static_cast<int32_t>(folder_id) + 1000;
  }
  std::mutex mu;
  std::map<uint32_t, Seen> seen;  // guarded by mu
};

// 30 nested folders with 200-byte names, a file in each, and two folders x
// and y at the bottom (one of them read after the other, not from its
// parent): the deepest paths are over 6,000 bytes, past PATH_MAX, and every
// folder is still read.
TEST(Collect, ReadsFoldersOfAnyDepthAndShowsEachToTheHook) {
  TempDir dir;
  std::vector<std::string> paths{dir.path()};
  {
    platform::Fd cur(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 30; ++i) {
      const std::string name = std::string(199, char('a' + i % 26)) + char('0' + i % 10);
      ASSERT_EQ(::mkdirat(cur.get(), name.c_str(), 0755), 0);
      ASSERT_TRUE(platform::Fd(::openat(cur.get(), "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)));
      cur = platform::Fd(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(cur);
      paths.push_back(paths.back() + "/" + name);
    }
    for (const char* leaf : {"x", "y"}) {
      ASSERT_EQ(::mkdirat(cur.get(), leaf, 0755), 0);
      platform::Fd in(::openat(cur.get(), leaf, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(platform::Fd(::openat(in.get(), "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)));
    }
  }
  ASSERT_GT(paths.back().size(), size_t{PATH_MAX});
  for (uint64_t parallelism : {1, 3}) {
    SCOPED_TRACE(parallelism);
    HookLog hook;
    IoBudget budget;
    CollectionJob job;
    job.parallelism = parallelism;
    job.folder_hook = &hook;
    const CollectedVolume v = collect_volume(dir.path(), job, budget);
    EXPECT_EQ(v.error_dirs + v.denied_dirs, 0u);
    ASSERT_EQ(v.batches.size(), 33u);
    // Down the chain: each folder holds "file" and the next folder.
    uint32_t folder = 0;
    for (size_t depth = 0; depth <= 30; ++depth) {
      SCOPED_TRACE(depth);
      const FolderBatch* b = batch(v, folder);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->status, FolderStatus::ok);
      EXPECT_EQ(b->entries.size(), 2u);
      const HookLog::Seen& seen = hook.seen[folder];
      EXPECT_EQ(seen.calls, 1);
      EXPECT_EQ(seen.path, paths[depth]);
      if (depth == 30) {
        for (const char* leaf : {"x", "y"}) {
          const CollectedEntry* e = child(v, folder, leaf);
          ASSERT_TRUE(e && e->is_dir) << leaf;
          const FolderBatch* lb = batch(v, e->folder_id);
          ASSERT_TRUE(lb) << leaf;
          EXPECT_EQ(lb->status, FolderStatus::ok) << leaf;
          EXPECT_NE(child(v, e->folder_id, "file"), nullptr) << leaf;
          EXPECT_EQ(hook.seen[e->folder_id].path, paths[30] + "/" + leaf);
          EXPECT_EQ(hook.seen[e->folder_id].parent_tag, static_cast<int32_t>(folder) + 1000);
        }
        break;
      }
      const std::string name = paths[depth + 1].substr(paths[depth].size() + 1);
      EXPECT_NE(child(v, folder, "file"), nullptr);
      const CollectedEntry* next = child(v, folder, name);
      ASSERT_TRUE(next && next->is_dir);
      EXPECT_EQ(hook.seen[next->folder_id].inode, next->file_id);  // the fd was that folder's
      EXPECT_EQ(hook.seen[next->folder_id].parent_tag, static_cast<int32_t>(folder) + 1000);
      folder = next->folder_id;
    }
    EXPECT_EQ(hook.seen.size(), 33u);
    EXPECT_EQ(hook.seen[0].parent_tag, -1);
  }
}

// Records the folder of every batch the walk files, in the order it is told.
class BatchLog final : public BatchHook {
 public:
  void batch_filed(const FolderBatch& b) override {
    std::lock_guard lock(mu);
    order.push_back(b.folder_id);
    entries[b.folder_id] = b.entries.size();
  }
  std::mutex mu;
  std::vector<uint32_t> order;          // guarded by mu
  std::map<uint32_t, size_t> entries;   // guarded by mu
};

// The batch hook is told of every batch once, as it is filed, and of a
// folder's batch before any of its subfolders'.
TEST_F(CollectFixtureTree, BatchHookSeesEveryBatchParentsFirst) {
  for (uint64_t parallelism : {1, 4}) {
    SCOPED_TRACE(parallelism);
    BatchLog log;
    IoBudget budget;
    CollectionJob job;
    job.parallelism = parallelism;
    job.batch_hook = &log;
    const CollectedVolume v = collect_volume(root_, job, budget);
    ASSERT_EQ(log.order.size(), v.batches.size());
    std::map<uint32_t, size_t> told_at;
    for (size_t i = 0; i < log.order.size(); ++i) {
      EXPECT_TRUE(told_at.emplace(log.order[i], i).second) << "folder " << log.order[i] << " twice";
    }
    for (const FolderBatch& b : v.batches) {
      ASSERT_TRUE(told_at.contains(b.folder_id));
      EXPECT_EQ(log.entries[b.folder_id], b.entries.size());
      for (const CollectedEntry& e : b.entries) {
        if (e.folder_id == no_folder) continue;
        ASSERT_TRUE(told_at.contains(e.folder_id));
        EXPECT_LT(told_at[b.folder_id], told_at[e.folder_id]);
      }
    }
  }
}

// Reads records through getdents64; when the listing of the folder with
// inode `trigger` has ended, runs `act` once: between the listing of a
// parent and the reading of its subfolders.
class AfterListing final : public platform::RecordSource {
 public:
  AfterListing(uint64_t trigger, std::function<void()> act) : trigger_(trigger), act_(std::move(act)) {}
  long read(int fd, void* buf, size_t len) override {
    const long got = ::syscall(SYS_getdents64, fd, buf, len);
    struct stat st;
    if (got == 0 && ::fstat(fd, &st) == 0 && st.st_ino == trigger_ && !done_.exchange(true)) act_();
    return got;
  }

 private:
  uint64_t trigger_;
  std::function<void()> act_;
  std::atomic<bool> done_{false};
};

// tree/p holds a and b; once p is listed, the tree is changed under the
// walk. Both are opened beneath p, which the walker keeps open while it
// reads p's subfolders. No name from outside the tree may enter the result.
TEST(Collect, TreeChangedAfterAParentWasListedIsNotFollowedOut) {
  enum class Swap { children_for_links, parent_for_link, children_mounted_over, children_exchanged };
  struct Row {
    const char* what;
    Swap swap;
    uint64_t failed;  // of a and b
    int err;
  };
  const Row rows[] = {
      {"a and b swapped for links", Swap::children_for_links, 2, ELOOP},
      // Both are still reached through p's own fd: p moved, its folders
      // with it, and the link is never met.
      {"p swapped for a link", Swap::parent_for_link, 0, 0},
      {"a and b mounted over", Swap::children_mounted_over, 2, EXDEV},
      // Each name now holds the other folder: what it holds must not be
      // filed under the identity the listing of p gave the name.
      {"a and b traded places", Swap::children_exchanged, 2, ESTALE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string root = dir.path() + "/tree", p = root + "/p", out = dir.path() + "/outside";
    for (const std::string& d : {root, p, p + "/a", p + "/b", out, out + "/a", out + "/b"})
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    for (const std::string& f : {p + "/a/f", p + "/b/f", out + "/secret", out + "/a/secret",
                                 out + "/b/secret"})
      ASSERT_TRUE(write_file(f));
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);

    const int code = in_child([&] {
      const bool mount = row.swap == Swap::children_mounted_over;
      if (mount && (::unshare(CLONE_NEWNS) != 0 ||
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
        return 77;
      bool swapped = true;
      AfterListing source(st.st_ino, [&] {
        if (row.swap == Swap::parent_for_link) {
          swapped = ::rename(p.c_str(), (p + ".old").c_str()) == 0 &&
                    ::symlink("../outside", p.c_str()) == 0;
          return;
        }
        if (row.swap == Swap::children_exchanged) {
          swapped = ::renameat2(AT_FDCWD, (p + "/a").c_str(), AT_FDCWD, (p + "/b").c_str(), RENAME_EXCHANGE) == 0;
          return;
        }
        for (const std::string& at : {p + "/a", p + "/b"}) {
          if (mount) {
            swapped &= ::mount("vorna-test", at.c_str(), "tmpfs", 0, "size=1m") == 0 &&
                       write_file(at + "/secret");
          } else {
            swapped &= ::rename(at.c_str(), (at + ".old").c_str()) == 0 &&
                       ::symlink("../../outside", at.c_str()) == 0;
          }
        }
      });
      IoBudget budget;
      CollectionJob job;
      job.record_source = &source;
      const CollectedVolume v = collect_volume(root, job, budget);
      if (!swapped) return mount ? 77 : 1;
      EXPECT_EQ(v.error_dirs, row.failed);
      const CollectedEntry* pe = child(v, 0, "p");
      if (!pe) return 1;
      uint64_t failed = 0;
      for (const char* sub : {"a", "b"}) {
        const CollectedEntry* e = child(v, pe->folder_id, sub);
        const FolderBatch* b = e ? batch(v, e->folder_id) : nullptr;
        EXPECT_TRUE(b) << sub;
        if (!b) continue;
        if (b->status == FolderStatus::ok) {
          EXPECT_NE(child(v, e->folder_id, "f"), nullptr) << sub;
          continue;
        }
        ++failed;
        EXPECT_EQ(b->status, FolderStatus::error) << sub;
        EXPECT_EQ(b->os_error, uint32_t(row.err)) << sub;
        EXPECT_TRUE(b->entries.empty()) << sub;
      }
      EXPECT_EQ(failed, row.failed);
      for (const FolderBatch& b : v.batches) EXPECT_EQ(b.names.find("secret"), std::string::npos);
      return 0;
    });
    if (code == 77) {
      std::printf("skipped: %s needs a private mount namespace (root)\n", row.what);
      continue;
    }
    EXPECT_EQ(code, 0);
  }
}

// collect_folders is given tree/p/a and tree/p/b; once p/a is listed, p is
// swapped for a link to a folder outside, or mounted over by a tree with the
// same names. p/b, opened beneath the root by both of its names, fails, and
// no name from outside the tree enters the result.
TEST(Collect, NamedFoldersChangedUnderTheWalkAreNotFollowedOut) {
  struct Row {
    const char* what;
    bool mount;
    int err;
  };
  const Row rows[] = {{"p swapped for a link", false, ELOOP}, {"p mounted over", true, EXDEV}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string root = dir.path() + "/tree", p = root + "/p", out = dir.path() + "/outside";
    for (const std::string& d : {root, p, p + "/a", p + "/b", out, out + "/b"})
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    for (const std::string& f : {p + "/a/f", p + "/b/f", out + "/b/secret"}) ASSERT_TRUE(write_file(f));
    struct stat st;
    ASSERT_EQ(::stat((p + "/a").c_str(), &st), 0);

    const int code = in_child([&] {
      if (row.mount && (::unshare(CLONE_NEWNS) != 0 ||
                        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
        return 77;
      bool swapped = false;
      AfterListing source(st.st_ino, [&] {
        if (row.mount) {
          swapped = ::mount("vorna-test", p.c_str(), "tmpfs", 0, "size=1m") == 0 &&
                    ::mkdir((p + "/b").c_str(), 0755) == 0 && write_file(p + "/b/secret");
        } else {
          swapped = ::rename(p.c_str(), (p + ".old").c_str()) == 0 &&
                    ::symlink("../outside", p.c_str()) == 0;
        }
      });
      IoBudget budget;
      CollectionJob job;
      job.record_source = &source;
      const CollectedVolume v = collect_folders(root, {"p/a", "p/b"}, job, budget);
      if (!swapped) return row.mount ? 77 : 1;
      const FolderBatch* a = batch(v, 1);
      const FolderBatch* b = batch(v, 2);
      if (!a || !b) return 1;
      EXPECT_EQ(a->status, FolderStatus::ok);
      EXPECT_NE(child(v, 1, "f"), nullptr);
      EXPECT_EQ(b->status, FolderStatus::error);
      EXPECT_EQ(b->os_error, uint32_t(row.err));
      EXPECT_TRUE(b->entries.empty());
      for (const FolderBatch& x : v.batches) EXPECT_EQ(x.names.find("secret"), std::string::npos);
      return 0;
    });
    if (code == 77) {
      std::printf("skipped: %s needs a private mount namespace (root)\n", row.what);
      continue;
    }
    EXPECT_EQ(code, 0);
  }
}

// A named folder given with its open parent is opened beneath that parent
// by its last name, wherever the parent is now; one given without is
// opened by its path from the root, and a link in the parent's place is
// still not followed from there.
TEST(Collect, NamedFoldersGivenWithTheirParentAreOpenedBeneathIt) {
  TempDir dir;
  const std::string root = dir.path() + "/tree";
  for (const std::string d : {"", "/p", "/p/a", "/p/b", "/q", "/q/a"}) ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0);
  for (const std::string f : {"/p/a/at_p", "/p/b/at_p", "/q/a/at_q"}) ASSERT_TRUE(write_file(root + f));
  platform::Fd p(::open((root + "/p").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(p);
  // p moves away and q takes its name: the path p/a now leads into q.
  ASSERT_EQ(::rename((root + "/p").c_str(), (root + "/moved").c_str()), 0);
  ASSERT_EQ(::rename((root + "/q").c_str(), (root + "/p").c_str()), 0);

  IoBudget budget;
  CollectionJob job;
  const platform::Fd* parents[] = {&p, nullptr};
  const CollectedVolume v = collect_folders(root, {"p/a", "p/b"}, job, budget, parents);
  ASSERT_NE(batch(v, 1), nullptr);
  EXPECT_NE(child(v, 1, "at_p"), nullptr);  // beneath the folder it was given with
  EXPECT_EQ(child(v, 1, "at_q"), nullptr);
  ASSERT_NE(batch(v, 2), nullptr);
  EXPECT_EQ(batch(v, 2)->status, FolderStatus::error);  // by its path: p/b is not there now
  EXPECT_EQ(batch(v, 2)->os_error, uint32_t(ENOENT));
}

// A named folder given with the file id its caller listed it with is read
// only when that folder is still at its name; another there fails the read
// as a passing failure, to be read again once the caller knows of the move.
TEST(Collect, NamedFoldersFoundSwappedSinceTheCallerListedThemFail) {
  TempDir dir;
  const std::string root = dir.path() + "/tree";
  for (const std::string d : {"", "/p", "/p/a", "/p/b"}) ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0);
  ASSERT_TRUE(write_file(root + "/p/a/in_a"));
  struct stat a{}, b{};
  ASSERT_EQ(::stat((root + "/p/a").c_str(), &a), 0);
  ASSERT_EQ(::stat((root + "/p/b").c_str(), &b), 0);
  ASSERT_EQ(::renameat2(AT_FDCWD, (root + "/p/a").c_str(), AT_FDCWD, (root + "/p/b").c_str(), RENAME_EXCHANGE), 0);

  IoBudget budget;
  CollectionJob job;
  const uint64_t ids[] = {a.st_ino, a.st_ino};  // p/a as listed before; p/b where it went
  const CollectedVolume v = collect_folders(root, {"p/a", "p/b"}, job, budget, {}, ids);
  ASSERT_NE(batch(v, 1), nullptr);
  EXPECT_EQ(batch(v, 1)->status, FolderStatus::error);
  EXPECT_EQ(batch(v, 1)->os_error, uint32_t(ESTALE));
  EXPECT_TRUE(batch(v, 1)->entries.empty());
  EXPECT_TRUE(is_passing_failure(ESTALE));
  ASSERT_NE(batch(v, 2), nullptr);
  EXPECT_EQ(batch(v, 2)->status, FolderStatus::ok);
  EXPECT_NE(child(v, 2, "in_a"), nullptr);
}

TEST(Collect, RootNamedThroughALinkIsFollowedButLinksBelowItAreNot) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/real").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(dir.path() + "/real/file"));
  ASSERT_EQ(::symlink("real", (dir.path() + "/alias").c_str()), 0);
  ASSERT_EQ(::symlink("..", (dir.path() + "/real/up").c_str()), 0);
  IoBudget budget;
  CollectionJob job;
  const CollectedVolume v = collect_volume(dir.path() + "/alias", job, budget);
  ASSERT_EQ(v.batches.size(), 1u);
  EXPECT_EQ(v.batches[0].status, FolderStatus::ok);
  EXPECT_NE(child(v, 0, "file"), nullptr);
  EXPECT_EQ(v.skipped, 1u);
}

TEST(Collect, RootThatCannotBeOpenedYieldsOneFailedBatch) {
  IoBudget budget;
  CollectionJob job;
  const CollectedVolume v = collect_volume("/nonexistent/vorna/root", job, budget);
  ASSERT_EQ(v.batches.size(), 1u);
  EXPECT_EQ(v.batches[0].status, FolderStatus::error);
  EXPECT_EQ(v.batches[0].os_error, static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(v.error_dirs, 1u);
  EXPECT_EQ(v.folder_count, 1u);
}

TEST(ExtendedPath, AbsoluteWithoutRepeatedOrTrailingSlashes) {
  struct Row {
    std::string_view in, out;
  };
  const Row rows[] = {
      {"/", "/"},
      {"///", "/"},
      {"/home/", "/home"},
      {"/home//a///b/", "/home/a/b"},
      {"docs", "/work/cwd/docs"},
      {"docs//x/", "/work/cwd/docs/x"},
      {"./a/../b", "/work/cwd/./a/../b"},  // left to the kernel
      {"back\\slash/", "/work/cwd/back\\slash"},
      {"/bad\xFF/", "/bad\xFF"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.in));
    EXPECT_EQ(extended_path(row.in, "/work/cwd/"), row.out);
  }
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(extended_path("x/"), extended_path(std::string(cwd) + "/x"));
}

}  // namespace
}  // namespace vorna::engine
