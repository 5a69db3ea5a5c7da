#include "engine/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/change_watcher.h"
#include "engine/layer.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/index_compare.h"

namespace vorna::engine {
namespace {

using testsupport::TempDir;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// A small tree on disk, its index, and the changes made to it.
class Tree {
 public:
  Tree() : root_(tmp_.path() + "/v/") { ::mkdir(root_.c_str(), 0755); }

  [[nodiscard]] std::string abs(const std::string& rel) const { return root_ + rel; }
  void file(const std::string& rel, off_t size = 0) {
    const int fd = ::open(abs(rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  void dir(const std::string& rel) { ASSERT_EQ(::mkdir(abs(rel).c_str(), 0755), 0) << rel; }
  void rm(const std::string& rel) { testsupport::remove_tree(abs(rel)); }
  void mv(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(abs(from).c_str(), abs(to).c_str()), 0) << from << " -> " << to;
  }
  void set_mtime(const std::string& rel, time_t seconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, abs(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  void append(const std::string& rel, const std::string& bytes) {
    const int fd = ::open(abs(rel).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  void link(const std::string& from, const std::string& to) {
    ASSERT_EQ(::link(abs(from).c_str(), abs(to).c_str()), 0) << from << " -> " << to;
  }
  [[nodiscard]] uint64_t inode(const std::string& rel) const {
    struct stat st{};
    ::stat(abs(rel).c_str(), &st);
    return st.st_ino;
  }

  // Indexes the tree as it is now.
  VolumeView index() { return Layer::create(testsupport::collect_fresh(root_, job, budget)); }

  ApplyOutcome apply(const VolumeView& view, const ChangeSet& changes) {
    return apply_changes(view.snapshot, view.layer, changes, job, budget);
  }

  // The index must say what a fresh collection says.
  void expect_current(const VolumeView& view) {
    const auto fresh = testsupport::collect_fresh(root_, job, budget);
    EXPECT_EQ(joined(testsupport::compare_index(*view.snapshot, *view.layer, *fresh)), "");
    EXPECT_EQ(joined(testsupport::layer_faults(*view.snapshot, *view.layer)), "");
  }

  CollectionJob job;
  IoBudget budget;

 private:
  TempDir tmp_;
  std::string root_;
};

// Each case: a tree, the index of it, a change on disk with the batch the
// watch would report, then the applied index compared with a fresh one.
struct Case {
  const char* what;
  std::function<void(Tree&)> before;
  std::function<ChangeSet(Tree&)> change;
  bool carried = false;  // a folder's subtree was copied, not read again
};

TEST(ApplyChanges, IndexEqualsAFreshCollectionAfterEachKindOfChange) {
  const std::vector<Case> cases = {
      {"a file created deep down also refreshes its folder's time",
       [](Tree& t) { t.dir("a"); t.dir("a/b"); t.file("a/b/old", 3); },
       [](Tree& t) { t.file("a/b/new", 10); return ChangeSet{{"a/b/new"}, {}, {}}; }},
      {"a file grown, another removed",
       [](Tree& t) { t.file("f", 1); t.file("g", 2); },
       [](Tree& t) { t.file("f", 5000); t.rm("g"); return ChangeSet{{"f", "g"}, {}, {}}; }},
      {"a folder removed with its subtree",
       [](Tree& t) { t.dir("a"); t.dir("a/b"); t.file("a/b/x", 7); t.file("keep", 1); },
       [](Tree& t) { t.rm("a"); return ChangeSet{{"a/b/x", "a/b", "a"}, {}, {}}; }},
      {"a renamed folder is carried",
       [](Tree& t) { t.dir("A"); t.dir("A/s"); t.file("A/s/x", 4); t.file("A/y", 5); },
       [](Tree& t) { t.mv("A", "B"); return ChangeSet{{}, {{"A", "B"}}, {}}; }, true},
      {"renames A to B to C carry A to C",
       [](Tree& t) { t.dir("A"); t.file("A/x", 4); t.dir("d"); },
       [](Tree& t) {
         t.mv("A", "B");
         t.mv("B", "d/C");
         return ChangeSet{{}, {{"A", "B"}, {"B", "d/C"}}, {}};
       }, true},
      {"a folder renamed in letter case only is carried",
       [](Tree& t) { t.dir("Docs"); t.file("Docs/x", 4); },
       [](Tree& t) { t.mv("Docs", "DOCS"); return ChangeSet{{"Docs", "DOCS"}, {}, {}}; }, true},
      {"rename over an empty folder brings the moved folder's contents",
       [](Tree& t) { t.dir("A"); t.file("A/x", 4); t.dir("B"); },
       [](Tree& t) { t.mv("A", "B"); return ChangeSet{{}, {{"A", "B"}}, {}}; }, true},
      {"a folder removed and another moved to its name",
       [](Tree& t) { t.dir("A"); t.file("A/new", 4); t.dir("B"); t.file("B/old", 9); },
       [](Tree& t) {
         t.rm("B");
         t.mv("A", "B");
         return ChangeSet{{"B/old", "B"}, {{"A", "B"}}, {}};
       }},
      {"a change reported inside a folder before its rename is not lost",
       [](Tree& t) { t.dir("A"); t.file("A/x", 4); },
       [](Tree& t) {
         t.file("A/y", 6);
         t.mv("A", "B");
         return ChangeSet{{"A/y"}, {{"A", "B"}}, {}};
       }},
      {"a file moved into a folder that the same batch renamed",
       [](Tree& t) { t.dir("A"); t.file("A/x", 4); t.file("f", 2); },
       [](Tree& t) {
         t.mv("A", "B");
         t.mv("f", "B/f");
         return ChangeSet{{}, {{"A", "B"}, {"f", "B/f"}}, {}};
       }},
      {"a change made under a passing name of a rename chain",
       [](Tree& t) { t.dir("A"); t.file("A/x", 4); },
       [](Tree& t) {
         t.mv("A", "B");
         t.file("B/y", 3);
         t.mv("B", "C");
         return ChangeSet{{"B/y"}, {{"A", "B"}, {"B", "C"}}, {}};
       }},
      {"case twins: the one removed goes, the other keeps its subtree",
       [](Tree& t) { t.dir("Docs"); t.file("Docs/a", 1); t.dir("docs"); t.file("docs/b", 2); },
       [](Tree& t) { t.rm("Docs"); return ChangeSet{{"Docs/a", "Docs"}, {}, {}}; }},
      {"case twins: the later one removed",
       [](Tree& t) { t.file("Readme", 1); t.file("README", 2); t.file("readme", 3); },
       [](Tree& t) { t.rm("readme"); t.file("Readme", 8); return ChangeSet{{"readme", "Readme"}, {}, {}}; }},
      {"composed and decomposed twins",
       [](Tree& t) { t.dir("Caf\xC3\xA9"); t.file("Caf\xC3\xA9/x", 1); t.dir("Cafe\xCC\x81"); },
       [](Tree& t) {
         t.file("Cafe\xCC\x81/y", 5);
         t.rm("Caf\xC3\xA9");
         return ChangeSet{{"Cafe\xCC\x81/y", "Caf\xC3\xA9/x", "Caf\xC3\xA9"}, {}, {}};
       }},
      {"a folder whose name is not UTF-8 is listed through its bytes",
       [](Tree& t) { t.dir("bad\xFF"); t.file("bad\xFF/x", 1); t.dir("bad\xFF/in\xFE"); },
       [](Tree& t) {
         t.file("bad\xFF/in\xFE/y", 3);
         t.file("bad\xFF/x", 2);
         return ChangeSet{{"bad\xFF/in\xFE/y", "bad\xFF/x"}, {}, {}};
       }},
      {"a folder replaced by a link, reported only by a change inside it",
       [](Tree& t) {
         t.dir("a"); t.dir("a/b"); t.file("a/b/x", 3); t.file("a/y", 1);
         t.set_mtime("a", 1'000'000'000);
       },
       [](Tree& t) {
         t.rm("a/b");
         EXPECT_EQ(::symlink("y", t.abs("a/b").c_str()), 0);
         t.set_mtime("a", 1'000'000'000);  // so that only a/b itself tells
         return ChangeSet{{"a/b/x"}, {}, {}};
       }},
      {"a file replaced by a folder",
       [](Tree& t) { t.file("n", 1); },
       [](Tree& t) { t.rm("n"); t.dir("n"); t.file("n/z", 2); return ChangeSet{{"n", "n/z"}, {}, {}}; }},
      // New folders as the watch reports them: the folder's own event and
      // one order to read it whole, none for what it holds.
      {"a new folder read whole",
       [](Tree& t) { t.dir("a"); },
       [](Tree& t) {
         t.dir("a/n"); t.dir("a/n/s"); t.file("a/n/s/f", 3); t.file("a/n/g", 4);
         return ChangeSet{{"a/n"}, {}, {}, {"a/n"}};
       }},
      {"a folder replaced by a new one of the same name",
       [](Tree& t) { t.dir("X"); t.file("X/old", 1); t.dir("X/sub"); t.file("X/sub/y", 2); },
       [](Tree& t) {
         t.rm("X");
         t.dir("X"); t.file("X/new", 5); t.dir("X/sub"); t.file("X/sub/z", 6);
         return ChangeSet{{"X", "X"}, {}, {}, {"X"}};
       }},
      {"a folder moved in from outside the volume",
       [](Tree& t) { t.dir("in"); },
       [](Tree& t) {
         const std::string outside = t.abs("../outside");
         EXPECT_EQ(::mkdir(outside.c_str(), 0755), 0);
         EXPECT_EQ(::mkdir((outside + "/deep").c_str(), 0755), 0);
         const int fd = ::open((outside + "/deep/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
         EXPECT_GE(fd, 0);
         ::close(fd);
         EXPECT_EQ(::rename(outside.c_str(), t.abs("in/m").c_str()), 0);
         return ChangeSet{{"in/m"}, {}, {}, {"in/m"}};
       }},
      {"a new folder that the index holds in part is read again whole",
       // The index read n while the watch had not reached n/s yet: what was
       // made in n/s before its watch is in no event.
       [](Tree& t) { t.dir("n"); t.dir("n/s"); t.file("n/s/early", 1); },
       [](Tree& t) {
         t.file("n/s/late", 2); t.dir("n/s/t"); t.file("n/s/t/f", 3); t.rm("n/s/early");
         return ChangeSet{{}, {}, {}, {"n/s"}};
       }},
      {"a folder to be read whole, renamed after it was told",
       [](Tree& t) { t.dir("P"); t.file("P/early", 1); },
       [](Tree& t) {
         t.file("P/late", 2);
         t.mv("P", "Q");
         return ChangeSet{{}, {{"P", "Q"}}, {}, {"P"}};
       }},
      {"a new folder below another in one batch",
       [](Tree& t) { t.dir("p"); },
       [](Tree& t) {
         t.dir("p/a"); t.dir("p/a/b"); t.file("p/a/b/f", 1);
         return ChangeSet{{"p/a"}, {}, {}, {"p/a", "p/a/b"}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    c.before(t);
    const VolumeView view = t.index();
    const ChangeSet changes = c.change(t);
    const ApplyOutcome out = t.apply(view, changes);
    EXPECT_FALSE(out.cancelled);
    EXPECT_EQ(out.failed_relists, 0u);
    EXPECT_EQ(out.carried_nodes > 0, c.carried);
    t.expect_current(out.view);
  }
}

// Two folders traded places after the index last saw them, and a change
// inside one is applied before the renames that tell of the exchange come:
// the folders at its path are the other's now. What they hold must not be
// filed under the identities the index has for that path, which the
// renames would then carry to where those folders went.
TEST(ApplyChanges, FoldersFoundSwappedAtTheirPathAreReadAgainOnceTheRenamesCome) {
  Tree t;
  t.dir("A"); t.dir("A/sub"); t.file("A/sub/in_a", 1);
  t.dir("B"); t.dir("B/sub"); t.file("B/sub/in_b", 2);
  const VolumeView view = t.index();
  t.file("A/sub/new", 3);
  ASSERT_EQ(::renameat2(AT_FDCWD, t.abs("A").c_str(), AT_FDCWD, t.abs("B").c_str(), RENAME_EXCHANGE), 0);

  const ApplyOutcome first = t.apply(view, ChangeSet{{"A/sub/new"}, {}, {}});
  EXPECT_GT(first.failed_relists, 0u);
  const std::string stand_in(watch_event::exchange_stand_in);
  const ApplyOutcome second =
      t.apply(first.view, ChangeSet{{}, {{"B", stand_in}, {"A", "B"}, {stand_in, "A"}}, first.relist_owed});
  EXPECT_TRUE(second.relist_owed.empty());
  t.expect_current(second.view);
}

TEST(ApplyChanges, NewSubtreesPastTheJobsBoundAreLeftForAFullCollection) {
  Tree t;
  t.dir("a");
  const VolumeView view = t.index();
  t.dir("a/n");
  t.dir("a/n/s");
  for (int i = 0; i < 8; ++i) t.file("a/n/s/f" + std::to_string(i), 1);
  t.dir("a/m");
  t.file("a/m/g", 1);
  const ChangeSet changes{{"a/n", "a/m"}, {}, {}, {"a/n", "a/m"}};
  // 10 entries below the two new folders (the folders themselves come
  // with the listing of a).
  for (const uint64_t bound : {uint64_t{0}, uint64_t{10}, uint64_t{9}}) {
    SCOPED_TRACE(bound);
    t.job.max_entries = bound;
    const ApplyOutcome out = t.apply(view, changes);
    EXPECT_FALSE(out.cancelled);
    EXPECT_EQ(out.over_bound, bound == 9);
    if (!out.over_bound) t.expect_current(out.view);
  }
}

// Folder A (holding x) moved into folder d once the index is made, told as
// two paths rather than a paired rename: the apply that follows.
ApplyOutcome move_a_into_d(Tree& t) {
  t.dir("A");
  t.file("A/x", 4);
  t.dir("d");
  const VolumeView view = t.index();
  t.mv("A", "d/A");
  return t.apply(view, ChangeSet{{"A", "d/A"}, {}, {}});
}

TEST(ApplyChanges, AFolderMovedWithoutAPairedRenameIsCarriedOnlyWhenItsIdentityIsKnown) {
  Tree t;
  // The index holds no birth time for a collected folder: its inode alone
  // may be a reused one, so the folder is read again.
  ApplyOutcome out = move_a_into_d(t);
  EXPECT_EQ(out.carried_nodes, 0u);
  EXPECT_EQ(out.new_subtrees, 1u);
  t.expect_current(out.view);

  // Listed by this apply, the folder has both: the next move carries it.
  t.mv("d/A", "A");
  out = t.apply(out.view, ChangeSet{{"d/A", "A"}, {}, {}});
  EXPECT_EQ(out.carried_nodes, 2u);
  EXPECT_EQ(out.new_subtrees, 0u);
  t.expect_current(out.view);
}

TEST(ApplyChanges, AFolderChangedUnderAPassingNameIsNotCarriedByItsFileId) {
  Tree t;
  // Collected by an apply, the folder's identity is known from now on.
  ApplyOutcome out = move_a_into_d(t);
  ASSERT_EQ(out.new_subtrees, 1u);

  // Renamed twice and changed under the name in between; a new entry under
  // its old name puts the folder among the file-id moves as well.
  t.mv("d/A", "B");
  t.file("B/y", 3);
  t.mv("B", "C");
  t.file("d/A", 1);
  out = t.apply(out.view, ChangeSet{{"B/y", "d/A"}, {{"d/A", "B"}, {"B", "C"}}, {}});
  EXPECT_EQ(out.carried_nodes, 0u);
  t.expect_current(out.view);
}

TEST(ApplyChanges, HardLinkToAnIndexedFileAsksForCompaction) {
  Tree t;
  t.file("f", 3);
  const VolumeView view = t.index();
  ASSERT_EQ(::link(t.abs("f").c_str(), t.abs("g").c_str()), 0);
  const ApplyOutcome linked = t.apply(view, ChangeSet{{"g"}, {}, {}});
  EXPECT_TRUE(linked.view.layer->needs_compaction);
  t.expect_current(linked.view);

  Tree u;
  u.file("f", 3);
  const VolumeView plain = u.index();
  u.file("f", 9);
  const ApplyOutcome modified = u.apply(plain, ChangeSet{{"f"}, {}, {}});
  EXPECT_FALSE(modified.view.layer->needs_compaction);
  u.file("f", 10);
  EXPECT_FALSE(u.apply(modified.view, ChangeSet{{"f"}, {}, {}}).view.layer->needs_compaction);
}

// A file written through one of its names changes all of them: the names
// the watch did not report are read again in the same apply, also when the
// name written through is gone by then.
TEST(ApplyChanges, EveryNameOfAHardLinkedFileFollowsAWriteThroughAnyOfThem) {
  struct Step {
    std::function<void(Tree&)> change;
    ChangeSet reported;
  };
  const struct {
    const char* what;
    std::function<void(Tree&)> before;  // then indexed
    std::vector<Step> steps;            // each applied, then compared
  } rows[] = {
      {"written through the other name",
       [](Tree& t) { t.dir("a"); t.dir("b"); t.file("a/f", 3); t.link("a/f", "b/g"); },
       {{[](Tree& t) { t.append("b/g", "more"); }, ChangeSet{{"b/g"}, {}, {}}}}},
      {"written through the other name, then that name removed in the same batch",
       [](Tree& t) { t.dir("a"); t.dir("b"); t.file("a/f", 3); t.link("a/f", "b/g"); },
       {{[](Tree& t) { t.append("b/g", "more"); t.rm("b/g"); }, ChangeSet{{"b/g", "b/g"}, {}, {}}}}},
      {"written through the other name, then that name removed in the next batch",
       [](Tree& t) { t.dir("a"); t.dir("b"); t.file("a/f", 3); t.link("a/f", "b/g"); },
       {{[](Tree& t) { t.append("b/g", "more"); }, ChangeSet{{"b/g"}, {}, {}}},
        {[](Tree& t) { t.rm("b/g"); }, ChangeSet{{"b/g"}, {}, {}}}}},
      {"a link made after indexing, written through either name",
       [](Tree& t) { t.dir("a"); t.dir("b"); t.file("a/f", 3); },
       {{[](Tree& t) { t.link("a/f", "b/g"); }, ChangeSet{{"b/g"}, {}, {}}},
        {[](Tree& t) { t.append("b/g", "more"); }, ChangeSet{{"b/g"}, {}, {}}},
        {[](Tree& t) { t.append("a/f", "again"); }, ChangeSet{{"a/f"}, {}, {}}}}},
      {"written through the other name, then its folder removed in the same batch",
       [](Tree& t) { t.dir("a"); t.dir("b"); t.file("a/f", 3); t.link("a/f", "b/g"); },
       {{[](Tree& t) { t.append("b/g", "more"); t.rm("b"); }, ChangeSet{{"b/g", "b/g", "b"}, {}, {}}}}},
      {"written through the other name, then its folder replaced by another of its name",
       [](Tree& t) { t.dir("a"); t.dir("b"); t.file("a/f", 3); t.link("a/f", "b/g"); },
       {{[](Tree& t) {
           t.append("b/g", "more");
           t.dir("t");
           t.rm("b");
           t.mv("t", "b");
         },
         ChangeSet{{"b/g", "b/g", "b", "t"}, {{"t", "b"}}, {}}}}},
      {"written through the other name, then that name's folder moved",
       [](Tree& t) { t.dir("a"); t.dir("b"); t.file("a/f", 3); t.link("a/f", "b/g"); },
       {{[](Tree& t) { t.append("b/g", "more"); t.mv("b", "y"); }, ChangeSet{{"b/g"}, {{"b", "y"}}, {}}}}},
      {"written through the other name, then the first name's folder moved",
       [](Tree& t) { t.dir("a"); t.dir("b"); t.file("a/f", 3); t.link("a/f", "b/g"); },
       {{[](Tree& t) { t.append("b/g", "more"); t.mv("a", "x"); }, ChangeSet{{"b/g"}, {{"a", "x"}}, {}}}}},
      {"a new folder holding a link, written through the link",
       [](Tree& t) { t.dir("a"); t.file("a/f", 3); },
       {{[](Tree& t) { t.dir("n"); t.link("a/f", "n/h"); t.append("n/h", "more"); },
         ChangeSet{{"n", "n/h"}, {}, {}}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Tree t;
    row.before(t);
    VolumeView view = t.index();
    for (size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      row.steps[i].change(t);
      view = t.apply(view, row.steps[i].reported).view;
      t.expect_current(view);
    }
  }
}

// Once the folder with inode `ino` has been read to its end, appends to the
// file `path` (once): a write that comes between the reads of two folders.
class AppendAfterListing final : public platform::RecordSource {
 public:
  AppendAfterListing(uint64_t ino, std::string path) : ino_(ino), path_(std::move(path)) {}
  long read(int fd, void* buf, size_t len) override {
    const long got = ::syscall(SYS_getdents64, fd, buf, len);
    struct stat st{};
    if (got == 0 && !done && ::fstat(fd, &st) == 0 && st.st_ino == ino_) {
      done = true;
      const int f = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (f < 0 || ::write(f, "written", 7) != 7) done = false;
      if (f >= 0) ::close(f);
    }
    return got;
  }
  bool done = false;

 private:
  uint64_t ino_;
  std::string path_;
};

// Two names of one file read by one apply, one before a write through it
// and one after: the write's own event finds the second name up to date,
// so the first is read again by the apply that read them.
TEST(ApplyChanges, ANameReadBeforeAWriteIsReadAgainWhenAnotherNameIsReadAfterIt) {
  Tree t;
  t.dir("a");
  t.dir("b");
  t.file("b/g", 3);
  VolumeView view = t.index();
  t.link("b/g", "a/f");
  t.file("b/h", 1);  // so that b is listed too
  AppendAfterListing source(t.inode("a"), t.abs("b/g"));
  t.job.record_source = &source;
  view = t.apply(view, ChangeSet{{"a/f", "b/h"}, {}, {}}).view;
  ASSERT_TRUE(source.done);
  t.job.record_source = nullptr;
  view = t.apply(view, ChangeSet{{"b/g"}, {}, {}}).view;  // the write's event
  t.expect_current(view);
}

// Makes a chain of `depth` folders called `name` below `rel`, from open
// folders: the deeper ones are longer than a path can name. `rel` becomes
// the bottom's path, and each folder's path goes into `made` when given.
// Returns the bottom open, or -1.
int make_chain(const Tree& t, std::string& rel, int depth, const std::string& name,
               ChangeSet* made = nullptr) {
  int dir = ::open(t.abs(rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int d = 0; d < depth && dir >= 0; ++d) {
    const int next = ::mkdirat(dir, name.c_str(), 0755) == 0
                         ? ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : -1;
    ::close(dir);
    dir = next;
    rel += "/" + name;
    if (made != nullptr) made->add_path(rel);
  }
  return dir;
}

// A chain of new folders made at once reports every folder of it as a path
// of its own: taking the batch in costs its bytes, not its depth times its
// bytes for every path. The deadline is hours away from what that cost and
// far beyond what a sanitizer build needs.
TEST(ApplyChanges, ADeepChainOfNewFoldersIsTakenInAtOnce) {
  constexpr int depth = 1200;
  const std::string name(40, 'n');
  Tree t;
  t.dir("top");
  t.dir("other");
  VolumeView view = t.index();

  ChangeSet changes;
  std::string rel = "top";
  const int dir = make_chain(t, rel, depth, name, &changes);
  ASSERT_GE(dir, 0);
  ::close(dir);
  ASSERT_EQ(changes.paths.size(), static_cast<size_t>(depth));
  t.file("other/after", 5);
  changes.add_path("other/after");

  // Owned by the applying thread too, so that a run past the deadline
  // touches nothing this test frees.
  struct Run {
    VolumeView view;
    ChangeSet changes;
    CollectionJob job;
    IoBudget budget;
    ApplyOutcome out;
    std::promise<void> done;
  };
  auto run = std::make_shared<Run>();
  run->view = view;
  run->changes = changes;
  std::future<void> done = run->done.get_future();
  std::thread([run] {
    run->out = apply_changes(run->view.snapshot, run->view.layer, run->changes, run->job, run->budget);
    run->done.set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "a chain of " << depth << " new folders still applying after 2 minutes";

  const ApplyOutcome& out = run->out;
  EXPECT_EQ(out.new_subtrees, 1u);
  EXPECT_EQ(out.added_nodes, static_cast<uint64_t>(depth) + 1);
  t.expect_current(out.view);
}

// Sets the cancel flag when the folder with inode `ino` is read.
class CancelAt final : public platform::RecordSource {
 public:
  CancelAt(uint64_t ino, std::shared_ptr<std::atomic<bool>> flag) : ino_(ino), flag_(std::move(flag)) {}
  long read(int fd, void* buf, size_t len) override {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_ino == ino_) flag_->store(true);
    return ::syscall(SYS_getdents64, fd, buf, len);
  }

 private:
  uint64_t ino_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

TEST(ApplyChanges, CancelWhileTheLastNewSubtreeIsCollectedIsReportedAsCancelled) {
  Tree t;
  t.file("f", 1);
  const VolumeView view = t.index();
  t.dir("new");
  t.dir("new/deep");
  t.file("new/deep/x", 1);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  CancelAt source(t.inode("new"), flag);
  t.job.cancel = flag;
  t.job.record_source = &source;
  const ApplyOutcome out = t.apply(view, ChangeSet{{"new"}, {}, {}});
  EXPECT_TRUE(out.cancelled);  // the subtree below new/ was cut short
  EXPECT_EQ(out.relisted_dirs, 1u);

  // With the flag set before the call nothing is listed.
  const ApplyOutcome early = t.apply(view, ChangeSet{{"new"}, {}, {}});
  EXPECT_TRUE(early.cancelled);
  EXPECT_EQ(early.relisted_dirs, 0u);
}

// A big batch stops at the folder after the one during which its job was
// cancelled or superseded (a full collection queued meanwhile), not at its
// end; what it leaves is partial but consistent.
TEST(ApplyChanges, AnApplyStopsAtTheNextFolderOnceCancelledOrSuperseded) {
  for (const bool superseded : {false, true}) {
    SCOPED_TRACE(superseded ? "superseded" : "cancelled");
    Tree t;
    constexpr int folders = 200;
    const auto folder = [](int i) {
      std::string name = "d";
      name += std::to_string(i);
      return name;
    };
    for (int i = 0; i < folders; ++i) t.dir(folder(i));
    const VolumeView view = t.index();
    ChangeSet changes;
    for (int i = 0; i < folders; ++i) {
      changes.add_path(folder(i) + "/new");
      t.file(folder(i) + "/new", 1);
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    CancelAt source(t.inode("d7"), flag);
    if (superseded) {
      t.job.superseded = flag;
    } else {
      t.job.cancel = flag;
    }
    t.job.record_source = &source;
    const ApplyOutcome out = t.apply(view, changes);
    EXPECT_TRUE(out.cancelled);
    EXPECT_GE(out.relisted_dirs, 1u);
    EXPECT_LT(out.relisted_dirs, static_cast<uint64_t>(folders) / 2);
    EXPECT_EQ(joined(testsupport::layer_faults(*out.view.snapshot, *out.view.layer)), "");
  }
}

// Once the folder with inode `ino` has been read to its end, puts a link to
// `target` in the place of its child folder `name`.
class SwapAfterListing final : public platform::RecordSource {
 public:
  SwapAfterListing(uint64_t ino, std::string folder, std::string name, std::string target)
      : ino_(ino), folder_(std::move(folder)), name_(std::move(name)), target_(std::move(target)) {}
  long read(int fd, void* buf, size_t len) override {
    const long got = ::syscall(SYS_getdents64, fd, buf, len);
    struct stat st{};
    if (got == 0 && !swapped && ::fstat(fd, &st) == 0 && st.st_ino == ino_) {
      swapped = true;
      testsupport::remove_tree(folder_ + name_);
      if (::symlink(target_.c_str(), (folder_ + name_).c_str()) != 0) swapped = false;
    }
    return got;
  }
  bool swapped = false;

 private:
  uint64_t ino_;
  std::string folder_, name_, target_;
};

// A new folder swapped for a link after its parent was listed is not read
// through the link: its subtree is opened beneath the volume, never by a
// path that follows links, also when new folders beside it are opened
// beneath their parent.
TEST(ApplyChanges, ANewFolderSwappedForALinkIsNotReadThroughIt) {
  for (const int siblings : {0, 6}) {
    SCOPED_TRACE(siblings);
    Tree t;
    t.dir("p");
    const std::string outside = t.abs("../outside");
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::close(::open((outside + "/secret").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
    const VolumeView view = t.index();
    ChangeSet changes{{"p/n", "p/n/x"}, {}, {}};
    t.dir("p/n");
    t.file("p/n/x", 1);
    for (int i = 0; i < siblings; ++i) {
      std::string sibling = "p/s";
      sibling += std::to_string(i);
      t.dir(sibling);
      t.file(sibling + "/y", 1);
      changes.add_path(sibling);
    }
    SwapAfterListing source(t.inode("p"), t.abs("p/"), "n", outside);
    t.job.record_source = &source;
    const ApplyOutcome out = t.apply(view, changes);
    ASSERT_TRUE(source.swapped);
    const Snapshot& s = *out.view.snapshot;
    const Layer& l = *out.view.layer;
    EXPECT_FALSE(lookup_path(s, l, "p/n/secret"));
    if (siblings > 0) {
      EXPECT_TRUE(lookup_path(s, l, "p/s0/y"));
    }
    EXPECT_EQ(joined(testsupport::layer_faults(s, l)), "");
    // The watch reports the swap; the next batch drops the folder.
    t.job.record_source = nullptr;
    t.expect_current(t.apply(out.view, ChangeSet{{"p/n"}, {}, {}}).view);
    testsupport::remove_tree(outside);
  }
}

// Lets the folder with inode `ino` be read up to one short record batch,
// then fails with EIO, while `failing` is set.
class BreakAt final : public platform::RecordSource {
 public:
  explicit BreakAt(uint64_t ino) : ino_(ino) {}
  long read(int fd, void* buf, size_t len) override {
    struct stat st{};
    if (failing && ::fstat(fd, &st) == 0 && st.st_ino == ino_) {
      if (::lseek(fd, 0, SEEK_CUR) == 0) return ::syscall(SYS_getdents64, fd, buf, 64);
      errno = EIO;
      return -1;
    }
    return ::syscall(SYS_getdents64, fd, buf, len);
  }
  bool failing = true;

 private:
  uint64_t ino_;
};

TEST(ApplyChanges, AFailedListingKeepsTheChildrenAndIsListedAgainLater) {
  Tree t;
  t.dir("d");
  for (const char* n : {"a", "b", "c", "e", "f"}) t.file(std::string("d/") + n, 100);
  const VolumeView view = t.index();
  t.file("d/g", 7);
  BreakAt source(t.inode("d"));
  t.job.record_source = &source;

  const ApplyOutcome failed = t.apply(view, ChangeSet{{"d/g"}, {}, {}});
  EXPECT_EQ(failed.failed_relists, 1u);
  EXPECT_EQ(failed.relist_owed, std::vector<std::string>{"d"});
  const Snapshot& s = *failed.view.snapshot;
  const Layer& l = *failed.view.layer;
  const EntryId d = *lookup_path(s, l, "d");
  EXPECT_EQ(entry_flags(s, l, d) & entry_read_failed, entry_read_failed);
  EXPECT_EQ(folder_aggregate(s, l, root_entry).unreadable_dirs, 1u);
  EXPECT_GE(folder_aggregate(s, l, d).files, 5u);  // none of the known files dropped
  for (const char* n : {"a", "b", "c", "e", "f"}) {
    EXPECT_TRUE(lookup_path(s, l, std::string("d/") + n)) << n;
  }

  source.failing = false;
  const ChangeSet again({}, {}, failed.relist_owed);
  const ApplyOutcome healed = t.apply(failed.view, again);
  EXPECT_EQ(healed.failed_relists, 0u);
  EXPECT_TRUE(healed.relist_owed.empty());
  t.expect_current(healed.view);
}

// Fails every read of the folder with inode `ino` with `err` while
// `failing` is set: EACCES or EPERM as a folder made unreadable is refused,
// others as a read that breaks down.
class FailAt final : public platform::RecordSource {
 public:
  FailAt(uint64_t ino, int err) : ino_(ino), err_(err) {}
  long read(int fd, void* buf, size_t len) override {
    struct stat st{};
    if (failing && ::fstat(fd, &st) == 0 && st.st_ino == ino_) {
      errno = err_;
      return -1;
    }
    return ::syscall(SYS_getdents64, fd, buf, len);
  }
  bool failing = true;

 private:
  uint64_t ino_;
  int err_;
};

// Writes through one name of a file at chosen looks of the apply at its
// names: before the look numbered `from` and every later one, or before
// that one alone.
class WriteAtLooks final : public NameLookHook {
 public:
  WriteAtLooks(Tree& t, std::string rel, unsigned from, bool every)
      : t_(t), rel_(std::move(rel)), from_(from), every_(every) {}
  void looking_at(std::string_view, std::string_view) override {
    const unsigned at = looks++;
    if (at == from_ || (every_ && at > from_)) t_.append(rel_, "x");
  }
  unsigned looks = 0;

 private:
  Tree& t_;
  std::string rel_;
  unsigned from_;
  bool every_;
};

// A file written through one name while its names are looked at: names
// looked at on either side of a write disagree, so they are looked at
// again; written to the whole time, each keeps what its own look saw and
// their folders are owed a listing, which brings every name up to date once
// the writes stop.
TEST(ApplyChanges, TheNamesOfAFileWrittenWhileTheyAreLookedAtAreListedAgainLater) {
  const struct {
    const char* what;
    bool every;  // a write between every two looks, else between the first two only
  } rows[] = {{"one write between the first two looks", false},
              {"a write between every two looks", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Tree t;
    t.dir("a");
    t.dir("b");
    t.file("a/f", 10);
    t.link("a/f", "b/g");
    const VolumeView view = t.index();
    t.append("a/f", "x");  // as the watch reports it
    WriteAtLooks writes(t, "a/f", 1, row.every);
    t.job.name_look_hook = &writes;
    const ApplyOutcome out = t.apply(view, ChangeSet{{"a/f"}, {}, {}});
    t.job.name_look_hook = nullptr;
    ASSERT_GE(writes.looks, 2u);
    if (!row.every) {
      EXPECT_TRUE(out.relist_owed.empty());
      t.expect_current(out.view);
      continue;
    }
    std::vector<std::string> owed = out.relist_owed;
    std::sort(owed.begin(), owed.end());
    ASSERT_EQ(owed, (std::vector<std::string>{"a", "b"}));
    const ChangeSet again({}, {}, owed);
    t.expect_current(t.apply(out.view, again).view);
  }
}

// A folder whose read failed, and one below it, moved (a paired rename)
// with nothing owed at the new place: a copy would keep what the failed
// reads got, so each is read where it is now.
TEST(ApplyChanges, AMovedFolderWhoseReadFailedIsReadWhereItIsNow) {
  for (const bool below : {false, true}) {
    SCOPED_TRACE(below ? "a folder below the moved one failed" : "the moved folder failed");
    Tree t;
    t.dir("p");
    t.dir("q");
    t.dir("p/x");
    t.dir("p/x/s");
    t.file("p/x/s/old", 5);
    const VolumeView view = t.index();
    const std::string failing = below ? "p/x/s" : "p/x";
    FailAt fail(t.inode(failing), EIO);
    t.job.record_source = &fail;
    t.file(failing + "/made_meanwhile", 7);
    ChangeSet changes{{failing + "/made_meanwhile"}, {}, {}};
    const ApplyOutcome failed = t.apply(view, changes);
    ASSERT_EQ(failed.relist_owed, std::vector<std::string>{failing});

    fail.failing = false;
    t.mv("p/x", "q/x");
    const ApplyOutcome moved = t.apply(failed.view, ChangeSet{{}, {{"p/x", "q/x"}}, {}});
    t.expect_current(moved.view);
    EXPECT_TRUE(moved.relist_owed.empty());
  }
}

// A refused read is an answer: the folder is left empty with its denied
// bit, as a collection records it, and its entries leave every sum above it;
// readable again, it gets them back as new files and subtrees. Any other
// failure keeps what the folder held (but for what a deeper listing saw
// go), and the folder is listed again until a listing succeeds.
TEST(ApplyChanges, AFolderThatCannotBeReadIsEmptiedWhenRefusedAndKeptWhenTheReadFailed) {
  const struct {
    const char* what;
    int err;  // 0: a listing that breaks off after its first records
    bool refused;
  } rows[] = {
      {"EACCES", EACCES, true}, {"EPERM", EPERM, true},   {"EIO", EIO, false},
      {"ENOMEM", ENOMEM, false}, {"EMFILE", EMFILE, false}, {"ENFILE", ENFILE, false},
      {"broken off", 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Tree t;
    t.dir("d");
    t.dir("d/s");
    t.file("d/a", 10);
    t.file("d/s/c", 20);
    t.file("d/s/keep", 30);
    for (int i = 0; i < 40; ++i) t.file("d/f" + std::to_string(i), 1);  // past a short first read
    t.file("outside", 40);
    const VolumeView view = t.index();
    t.rm("d/s/c");  // two levels below the folder that turns unreadable
    FailAt fail(t.inode("d"), row.err);
    BreakAt breaks(t.inode("d"));
    if (row.err != 0) {
      t.job.record_source = &fail;
    } else {
      t.job.record_source = &breaks;
    }
    // As the watch reports a change of d's mode and the removal below it.
    const ChangeSet changes{{"d", "d/s/c"}, {}, {"d"}};
    const ApplyOutcome out = t.apply(view, changes);
    const Snapshot& s = *out.view.snapshot;
    const Layer& l = *out.view.layer;
    const EntryId d = *lookup_path(s, l, "d");
    EXPECT_EQ(folder_aggregate(s, l, root_entry).unreadable_dirs, 1u);
    EXPECT_FALSE(lookup_path(s, l, "d/s/c"));
    if (row.refused) {
      EXPECT_EQ(entry_flags(s, l, d) & (entry_read_denied | entry_read_failed), entry_read_denied);
      EXPECT_EQ(out.failed_relists, 0u);
      EXPECT_TRUE(out.relist_owed.empty());
      // What a collection by the same user holds: d and nothing below it.
      EXPECT_TRUE(list_children(s, l, d).empty());
      const FolderAggregate sums = folder_aggregate(s, l, root_entry);
      EXPECT_EQ(sums.files, 1u);
      EXPECT_EQ(sums.dirs, 1u);
      EXPECT_EQ(sums.size, 40u);
      EXPECT_EQ(joined(testsupport::layer_faults(s, l)), "");
    } else {
      EXPECT_EQ(entry_flags(s, l, d) & (entry_read_denied | entry_read_failed), entry_read_failed);
      EXPECT_EQ(out.failed_relists, 1u);
      EXPECT_EQ(out.relist_owed, std::vector<std::string>{"d"});
      EXPECT_TRUE(lookup_path(s, l, "d/a"));
      EXPECT_TRUE(lookup_path(s, l, "d/s/keep"));
      EXPECT_EQ(folder_aggregate(s, l, d).files, 42u);
      EXPECT_EQ(joined(testsupport::layer_faults(s, l)), "");
    }

    EXPECT_TRUE(out.changed);
    // Listed again while it still cannot be read: nothing changes, nothing
    // is to be published, and a failed folder stays owed.
    const ApplyOutcome still = t.apply(out.view, ChangeSet{{}, {}, {"d"}, {}});
    EXPECT_FALSE(still.changed);
    EXPECT_GE(still.relisted_dirs, 1u);
    EXPECT_EQ(still.relist_owed, out.relist_owed);

    // Readable again: its change of mode lists it itself (as relist_owed
    // does for a failed read).
    fail.failing = false;
    breaks.failing = false;
    const ChangeSet again{{}, {}, {"d"}};
    const ApplyOutcome healed = t.apply(out.view, again);
    EXPECT_TRUE(healed.changed);
    EXPECT_EQ(healed.failed_relists, 0u);
    EXPECT_TRUE(healed.relist_owed.empty());
    EXPECT_EQ(healed.new_subtrees, row.refused ? 1u : 0u);
    t.expect_current(healed.view);
  }
}

// A folder of a new subtree whose read fails is listed again as a failed
// listing is, and a rename of the subtree meanwhile does not carry it as if
// it were complete; a refused one is recorded empty, as a collection does.
TEST(ApplyChanges, AFailedReadInsideANewSubtreeIsListedAgainAfterARename) {
  for (const int err : {EIO, EACCES}) {
    SCOPED_TRACE(err);
    Tree t;
    t.dir("p");
    const VolumeView view = t.index();
    t.dir("p/x.tmp");
    t.dir("p/x.tmp/sub");
    t.file("p/x.tmp/top", 3);
    t.file("p/x.tmp/sub/inner", 5);
    FailAt fail(t.inode("p/x.tmp/sub"), err);
    t.job.record_source = &fail;
    const ApplyOutcome made = t.apply(view, ChangeSet{{"p/x.tmp"}, {}, {}});
    const Snapshot& s = *made.view.snapshot;
    const Layer& l = *made.view.layer;
    const auto sub = lookup_path(s, l, "p/x.tmp/sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ(folder_aggregate(s, l, root_entry).unreadable_dirs, 1u);
    if (err == EACCES) {
      EXPECT_EQ(entry_flags(s, l, *sub) & entry_read_denied, entry_read_denied);
      EXPECT_EQ(made.failed_relists, 0u);
      EXPECT_TRUE(made.relist_owed.empty());
      EXPECT_TRUE(list_children(s, l, *sub).empty());
      EXPECT_EQ(folder_aggregate(s, l, root_entry).files, 1u);
      EXPECT_EQ(joined(testsupport::layer_faults(s, l)), "");
      continue;
    }
    EXPECT_EQ(entry_flags(s, l, *sub) & entry_read_failed, entry_read_failed);
    EXPECT_EQ(made.failed_relists, 1u);
    EXPECT_EQ(made.relist_owed, std::vector<std::string>{"p/x.tmp/sub"});

    // Installed under its final name before the folder is listed again.
    t.mv("p/x.tmp", "p/x");
    fail.failing = false;
    const ChangeSet moved{{}, {{"p/x.tmp", "p/x"}}, made.relist_owed};
    const ApplyOutcome out = t.apply(made.view, moved);
    EXPECT_TRUE(lookup_path(*out.view.snapshot, *out.view.layer, "p/x/sub/inner"));
    EXPECT_TRUE(out.relist_owed.empty());
    t.expect_current(out.view);
  }
}

// A folder whose listing fails keeps the children it had, but not one that
// a rename of the same batch moved away: that entry is at its new place
// only.
TEST(ApplyChanges, AnEntryRenamedOutOfAFolderThatFailsInTheSameBatchLeavesIt) {
  const struct {
    const char* what;
    std::function<void(Tree&)> change;  // reading d fails after it
    ChangeSet reported;
    std::vector<std::string> gone, present;
    uint64_t files, dirs;  // below the root
  } rows[] = {
      {"a file moved out", [](Tree& t) { t.mv("d/x", "e/x"); },
       ChangeSet{{"d"}, {{"d/x", "e/x"}}, {}}, {"d/x"}, {"e/x", "d/y"}, 4, 3},
      {"a folder moved out", [](Tree& t) { t.mv("d/s", "e/s"); },
       ChangeSet{{"d"}, {{"d/s", "e/s"}}, {}}, {"d/s", "d/s/z"}, {"e/s/z", "d/x"}, 4, 3},
      {"a file moved out and on again", [](Tree& t) { t.mv("d/x", "e/x"); t.mv("e/x", "x"); },
       ChangeSet{{"d"}, {{"d/x", "e/x"}, {"e/x", "x"}}, {}}, {"d/x", "e/x"}, {"x", "d/y"}, 4, 3},
      {"a file exchanged with one outside",
       [](Tree& t) {
         ASSERT_EQ(::renameat2(AT_FDCWD, t.abs("d/x").c_str(), AT_FDCWD, t.abs("e/w").c_str(),
                               RENAME_EXCHANGE), 0);
       },
       // What came in is not known while the folder cannot be read.
       ChangeSet{{"d"}, {{"d/x", "e/w"}, {"e/w", "d/x"}}, {}}, {"d/x"}, {"e/w", "d/y"}, 3, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Tree t;
    t.dir("d");
    t.dir("e");
    t.dir("d/s");
    t.file("d/x", 4);
    t.file("d/y", 5);
    t.file("d/s/z", 6);
    t.file("e/w", 7);
    const VolumeView view = t.index();
    row.change(t);
    FailAt fail(t.inode("d"), EIO);
    t.job.record_source = &fail;
    const ApplyOutcome out = t.apply(view, row.reported);
    EXPECT_EQ(out.failed_relists, 1u);
    const Snapshot& s = *out.view.snapshot;
    const Layer& l = *out.view.layer;
    for (const std::string& p : row.gone) EXPECT_FALSE(lookup_path(s, l, p)) << p;
    for (const std::string& p : row.present) {
      const auto e = lookup_path(s, l, p);
      ASSERT_TRUE(e) << p;
      struct stat st{};
      ASSERT_EQ(::lstat(t.abs(p).c_str(), &st), 0) << p;
      if (!S_ISDIR(st.st_mode)) {
        EXPECT_EQ(entry_metadata(s, l, *e).size, uint64_t(st.st_size)) << p;
      }
    }
    const FolderAggregate sums = folder_aggregate(s, l, root_entry);
    EXPECT_EQ(sums.files, row.files);
    EXPECT_EQ(sums.dirs, row.dirs);
    EXPECT_EQ(sums.unreadable_dirs, 1u);
    EXPECT_EQ(joined(testsupport::layer_faults(s, l)), "");
  }
}

TEST(ApplyChanges, AChangeInsideAFolderRefreshesItsRecordWithoutListingItsParent) {
  const struct {
    const char* what;
    bool added_by_an_apply;  // a layer folder, else one of the snapshot
  } rows[] = {{"collected folder", false}, {"folder added by an apply", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Tree t;
    t.dir("p");
    for (int i = 0; i < 20; ++i) t.file("p/s" + std::to_string(i), 1);
    if (!row.added_by_an_apply) t.dir("p/d");
    VolumeView view = t.index();
    if (row.added_by_an_apply) {
      t.dir("p/d");
      view = t.apply(view, ChangeSet{{"p/d"}, {}, {}}).view;
    }
    t.set_mtime("p/d", 1'000'000'000);
    view = t.apply(view, ChangeSet{{"p/d"}, {}, {}}).view;
    t.expect_current(view);

    t.file("p/d/new", 5);  // moves p/d's time
    const ApplyOutcome out = t.apply(view, ChangeSet{{"p/d/new"}, {}, {}});
    EXPECT_EQ(out.relisted_dirs, 1u);
    t.expect_current(out.view);
  }
}

// Below a chain longer than a path can name, the folder is looked at and
// listed beneath its parent, opened once: its parent is not listed for it.
TEST(ApplyChanges, AChangeBelowAChainLongerThanAPathRefreshesTheFolderWithoutListingItsParent) {
  constexpr int depth = 40;  // 40 names of 200 bytes: twice what one path may hold
  const std::string name(200, 'n');
  Tree t;
  t.dir("top");
  std::string rel = "top";
  const int dir = make_chain(t, rel, depth, name);
  ASSERT_GE(dir, 0);
  VolumeView view = t.index();

  const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::futimens(dir, old_times), 0);
  view = t.apply(view, ChangeSet{{rel}, {}, {}}).view;
  t.expect_current(view);

  const int fd = ::openat(dir, "new", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);  // moves the folder's time
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  ::close(fd);
  ::close(dir);
  const ApplyOutcome out = t.apply(view, ChangeSet{{rel + "/new"}, {}, {}});
  EXPECT_EQ(out.relisted_dirs, 1u);
  EXPECT_EQ(out.added_nodes, 1u);
  t.expect_current(out.view);
}

TEST(ApplyChanges, ManyChangesInOneFolderListItOnce) {
  Tree t;
  t.dir("big");
  for (int i = 0; i < 300; ++i) t.file("big/f" + std::to_string(i), i);
  const VolumeView view = t.index();
  ChangeSet changes;
  for (int i = 0; i < 300; i += 2) {
    t.file("big/f" + std::to_string(i), i + 1);
    changes.add_path("big/f" + std::to_string(i));
  }
  const ApplyOutcome out = t.apply(view, changes);
  EXPECT_EQ(out.relisted_dirs, 1u);  // big/ only: its own time needs no listing of the root
  t.expect_current(out.view);
}

// The counts of unreadable folders are those the index holds now, refused
// and failed apart: a folder read again, removed, moved out of the volume
// or gone with its parent stops counting; one moved within the volume or
// into it counts where it is; one that turns unreadable starts counting.
TEST(ApplyChanges, TheUnreadableFoldersCountedAreThoseTheIndexHoldsNow) {
  struct Step {
    const char* what;
    std::function<ChangeSet(Tree&)> change;
    bool failing;    // reads of the folder fail while the change is applied
    uint64_t count;  // unreadable folders after it
  };
  struct Row {
    const char* what;
    bool failing_at_first;  // the first collection's read of p/d fails
    std::vector<Step> steps;
  };
  const auto relist = [](const char* rel) {
    return [rel](Tree&) { return ChangeSet{{}, {}, {rel}}; };
  };
  const auto move_out = [](Tree& t) {
    t.mv("p/d", "../away");
    return ChangeSet{{"p/d"}, {}, {}};
  };
  const Row rows[] = {
      {"read again", true, {{"listed again", relist("p/d"), false, 0}}},
      {"removed", true, {{"rm p/d", [](Tree& t) { t.rm("p/d"); return ChangeSet{{"p/d"}, {}, {}}; }, true, 0}}},
      {"gone with its parent", true, {{"rm p", [](Tree& t) { t.rm("p"); return ChangeSet{{"p"}, {}, {}}; }, true, 0}}},
      {"moved out of the volume", true, {{"mv p/d out", move_out, true, 0}}},
      {"moved within, then read again", true,
       {{"mv p/d q/d", [](Tree& t) { t.mv("p/d", "q/d"); return ChangeSet{{}, {{"p/d", "q/d"}}, {}}; }, true, 1},
        {"listed again", relist("q/d"), false, 0}}},
      {"moved in, then removed", false,
       {{"mv p/d out", move_out, false, 0},
        {"mv it in as q/d", [](Tree& t) { t.mv("../away", "q/d"); return ChangeSet{{"q/d"}, {}, {}}; }, true, 1},
        {"rm q/d", [](Tree& t) { t.rm("q/d"); return ChangeSet{{"q/d"}, {}, {}}; }, true, 0}}},
      {"turns unreadable, then readable", false,
       {{"closed", relist("p/d"), true, 1}, {"opened", relist("p/d"), false, 0}}},
  };
  for (const int err : {EACCES, EIO}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (err == EACCES ? ", refused" : ", failed"));
      Tree t;
      t.dir("p");
      t.dir("p/d");
      t.dir("p/d/s");
      t.file("p/d/s/f", 5);
      t.dir("q");
      FailAt fail(t.inode("p/d"), err);
      fail.failing = row.failing_at_first;
      t.job.record_source = &fail;
      const auto expect_count = [&](const VolumeView& v, uint64_t n) {
        const UnreadableFolders got = unreadable_folders(*v.snapshot, *v.layer);
        EXPECT_EQ(got.denied, err == EACCES ? n : 0u);
        EXPECT_EQ(got.failed, err == EACCES ? 0u : n);
        EXPECT_EQ(joined(testsupport::layer_faults(*v.snapshot, *v.layer)), "");
      };
      VolumeView view = Layer::create(
          std::make_shared<const Snapshot>(build_snapshot(collect_volume(t.abs(""), t.job, t.budget), 1)));
      expect_count(view, row.failing_at_first ? 1 : 0);
      for (const Step& step : row.steps) {
        SCOPED_TRACE(step.what);
        fail.failing = step.failing;
        const ChangeSet changes = step.change(t);
        view = t.apply(view, changes).view;
        expect_count(view, step.count);
      }
      fail.failing = false;
      t.expect_current(view);
    }
  }
}

}  // namespace
}  // namespace vorna::engine
