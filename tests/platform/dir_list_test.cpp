/*
 * Checks the folder listing layer against a real temporary tree. FolderLister::list passes each
 * entry to an EntrySink, and the tests compare the mapped metadata (FILETIME times, attribute
 * bits, file ids, sizes) with stat and statx, and check failures by kind and errno. RecordSource
 * objects replace the directory read call to script interrupted and broken reads. The open_folder
 * family is checked to stay beneath its base without following links, also past PATH_MAX, and
 * stat_child to report a child exactly as a listing does.
 */
#include "platform/dir_list.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fixture_tree.h"

namespace vorna::platform {
namespace {

// Keeps each listed entry under its name in a sorted map; for a repeated name, emplace keeps the
// first record.
struct Collected final : EntrySink {
  std::map<std::string, ListedEntry> by_name;
  void add(const ListedEntry& e) override {
    ListedEntry copy = e;
    // The stored record's name is emptied; the map key holds the only copy of the name kept here.
    copy.name = {};
    by_name.emplace(std::string(e.name), copy);
  }
};

// Creates the file if needed, sets its size and only its modification time, leaving the access
// time alone with UTIME_OMIT; fchmod sets the mode exactly, since open's mode is masked by the
// umask and ignored when the file already exists.
void touch(const std::string& path, mode_t mode, off_t size, int64_t mtime_s, long mtime_ns) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {mtime_s, mtime_ns}};
  ASSERT_EQ(::futimens(fd.get(), times), 0);
  ASSERT_EQ(::fchmod(fd.get(), mode), 0);
}

TEST(FolderLister, MapsMetadataToTheIndexForm) {
  testsupport::TempDir dir;
  const std::string& d = dir.path();
  touch(d + "/plain", 0644, 5000, 1'700'000'000, 123'456'789);
  touch(d + "/.hidden", 0444, 0, 0, 0);                  // the Unix epoch
  touch(d + "/ancient", 0644, 1, -1, 0);                 // before 1970
  ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0555), 0);
  ASSERT_EQ(::symlink("sub", (d + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere", (d + "/dangling").c_str()), 0);
  struct stat plain;
  ASSERT_EQ(::stat((d + "/plain").c_str(), &plain), 0);
  struct statx plain_x;
  // Expected birth time: the statx birth time where the file system reports one, otherwise the
  // change time, so the check holds on both kinds of file system.
  ASSERT_EQ(::statx(AT_FDCWD, (d + "/plain").c_str(), 0, STATX_BTIME | STATX_CTIME, &plain_x), 0);
  const struct statx_timestamp born =
      (plain_x.stx_mask & STATX_BTIME) ? plain_x.stx_btime : plain_x.stx_ctime;

  for (ListMethod method : {ListMethod::by_handle, ListMethod::by_path}) {
    SCOPED_TRACE(method == ListMethod::by_handle ? "by handle" : "by path");
    FolderLister lister;
    Collected got;
    ASSERT_TRUE(lister.list(d, method, got).has_value());
    ASSERT_EQ(got.by_name.size(), 6u);  // no "." or ".."
    const bool handle = method == ListMethod::by_handle;

    const ListedEntry& p = got.by_name["plain"];
    EXPECT_EQ(p.size_bytes, 5000u);
    // For 1,700,000,000 s and 123,456,789 ns, the seconds gain the 11,644,473,600 s from 1601 to
    // 1970 and are scaled to 100 ns units; the nanoseconds then add 1,234,567 units, with their
    // last two digits dropped.
    EXPECT_EQ(p.mtime_filetime, (1'700'000'000ull + 11'644'473'600ull) * 10'000'000 + 1'234'567);
    EXPECT_EQ(p.attributes, 0u);
    EXPECT_FALSE(p.is_dir || p.name_surrogate);
    // Only a listing by handle fills in the inode as file id and the allocated size as 512-byte
    // blocks; by path, these stay 0 and UINT64_MAX.
    EXPECT_EQ(p.file_id, handle ? plain.st_ino : 0);
    EXPECT_EQ(p.allocated_bytes, handle ? uint64_t(plain.st_blocks) * 512 : UINT64_MAX);
    EXPECT_EQ(p.birth_time, filetime_from_unix(born.tv_sec, born.tv_nsec));
    EXPECT_NE(p.birth_time, 0u);

    const ListedEntry& h = got.by_name[".hidden"];
    // The leading dot gives the hidden bit, and mode 0444, which has no write bit, gives readonly;
    // the sub folder's 0555 does the same below.
    EXPECT_EQ(h.attributes, file_attr_hidden | file_attr_readonly);
    EXPECT_EQ(h.mtime_filetime, 11'644'473'600ull * 10'000'000);
    EXPECT_EQ(got.by_name["ancient"].mtime_filetime, 11'644'473'599ull * 10'000'000);

    const ListedEntry& s = got.by_name["sub"];
    EXPECT_TRUE(s.is_dir);
    EXPECT_EQ(s.attributes, file_attr_directory | file_attr_readonly);
    for (const char* link : {"link", "dangling"}) {
      // Links are name surrogates with the reparse-point bit, whether or not their target exists.
      EXPECT_TRUE(got.by_name[link].name_surrogate) << link;
      EXPECT_TRUE(got.by_name[link].attributes & file_attr_reparse_point) << link;
    }
  }
}

TEST(FolderLister, TimesOutsideTheFiletimeRangeSaturate) {
  constexpr uint64_t epoch = 11'644'473'600ull * 10'000'000;  // 1970 in FILETIME
  struct Row {
    int64_t s;
    uint32_t ns;
    uint64_t filetime;
  };
  // Worked rows: 999 ns past 1601 gives 9 units, since anything under 100 ns is truncated.
  // 910,692,730,085 s gives 9,223,372,036,850,000,000, and 477,580,700 ns adds 4,775,807 units to
  // reach 9,223,372,036,854,775,807, which the row expects as filetime_max. One more 100 ns unit
  // saturates instead of wrapping.
  const Row rows[] = {
      {0, 0, epoch},
      {1'700'000'000, 123'456'789, epoch + 17'000'000'000'000'000ull + 1'234'567},
      {-11'644'473'600, 0, 0},          // 1601-01-01, the first FILETIME
      {-11'644'473'600, 999, 9},
      {-11'644'473'601, 999'999'999, 0},  // before 1601: unknown
      {INT64_MIN, 0, 0},
      {910'692'730'085, 0, 9'223'372'036'850'000'000ull},  // the last whole second
      {910'692'730'085, 477'580'700, filetime_max},
      {910'692'730'085, 477'580'800, filetime_max},  // saturated, not wrapped
      {910'692'730'086, 0, filetime_max},
      {100'000'000'000'000, 0, filetime_max},  // touch -d @100000000000000
      {INT64_MAX, 999'999'999, filetime_max},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.s << " s " << row.ns << " ns");
    EXPECT_EQ(filetime_from_unix(row.s, row.ns), row.filetime);
  }

  // The same through a listing, on tmpfs (/dev/shm), which keeps such a
  // time where ext4 clamps it.
  std::string shm = "/dev/shm/vorna-test-XXXXXX";
  // mkdtemp fills in the X's in place, so shm then names the created folder.
  if (!::mkdtemp(shm.data())) GTEST_SKIP() << "no /dev/shm to keep a time past year 30828";
  struct Cleanup {
    std::string path;
    ~Cleanup() { testsupport::remove_tree(path); }
  } cleanup{shm};
  touch(shm + "/far", 0644, 0, 100'000'000'000'000, 0);
  struct stat st;
  ASSERT_EQ(::stat((shm + "/far").c_str(), &st), 0);
  // The time is read back first: a file system that stored another value would not exercise
  // saturation, so the test is skipped there.
  if (st.st_mtim.tv_sec != 100'000'000'000'000) GTEST_SKIP() << "/dev/shm clamps the time";
  FolderLister lister;
  Collected got;
  ASSERT_TRUE(lister.list(shm, ListMethod::by_handle, got).has_value());
  EXPECT_EQ(got.by_name["far"].mtime_filetime, filetime_max);
}

TEST(FolderLister, FailuresByKind) {
  testsupport::TempDir dir;
  const std::string& d = dir.path();
  touch(d + "/file", 0644, 0, 0, 0);
  ASSERT_EQ(::mkdir((d + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", (d + "/link").c_str()), 0);
  struct Row {
    std::string path;
    int err;
  };
  const Row rows[] = {{d + "/missing", ENOENT}, {d + "/file", ENOTDIR}, {d + "/link", ENOTDIR}};  // a link is not followed
  FolderLister lister;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Collected got;
    auto r = lister.list(row.path, ListMethod::by_handle, got);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ListError::failed);
    EXPECT_EQ(r.error().err, row.err);
  }
}

// The first read returns part of the folder, the second fails.
struct BreakOff final : RecordSource {
  int calls = 0;
  long read(int fd, void* buf, size_t) override {
    // A first read of at most 512 bytes holds only part of the 100 entries' records, so the
    // listing breaks off partway at the second call.
    if (++calls == 1) return ::syscall(SYS_getdents64, fd, buf, 512);
    errno = EIO;
    return -1;
  }
};

// Replays a script of reads: a positive number reads that many bytes at
// most from the folder, a negative one fails with that errno.
struct Scripted final : RecordSource {
  std::vector<long> script;
  size_t at = 0;
  long read(int fd, void* buf, size_t len) override {
    const long step = at < script.size() ? script[at++] : long(len);
    if (step < 0) {
      errno = int(-step);
      return -1;
    }
    // A positive step shrinks the buffer so the folder takes several reads; past the end of the
    // script, the full buffer is used, and the getdents64 result is returned as is.
    return ::syscall(SYS_getdents64, fd, buf, std::min<size_t>(len, size_t(step)));
  }
};

TEST(FolderLister, ReadsInterruptedBySignalsAreResumed) {
  testsupport::TempDir dir;
  for (int i = 0; i < 40; ++i) touch(dir.path() + "/name-" + std::to_string(i), 0644, i, 0, 0);
  struct Row {
    std::vector<long> script;
    bool ok;
    size_t children;
  };
  // First row: EINTR before, between and after short reads still yields all 40 children. Second
  // row: after one retried EINTR, EIO fails the listing with EIO.
  const Row rows[] = {
      {{-EINTR, 400, -EINTR, -EINTR, 400, -EINTR}, true, 40},
      {{400, -EINTR, -EIO}, false, 0},  // other errors still fail the listing
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.script));
    Scripted source;
    source.script = row.script;
    FolderLister lister(&source);
    Collected got;
    auto r = lister.list(dir.path(), ListMethod::by_handle, got);
    ASSERT_EQ(r.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(got.by_name.size(), row.children);
    } else {
      EXPECT_EQ(r.error().err, EIO);
    }
  }
}

// Folders opened beneath another: every component beneath the base, no
// link followed, any length.
TEST(OpenFolderBeneath, NeitherLinksNorLengthLeadAstray) {
  testsupport::TempDir dir;
  const std::string& d = dir.path();
  ASSERT_EQ(::mkdir((d + "/base").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/base/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/base/a/b").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/outside").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../outside", (d + "/base/up").c_str()), 0);
  ASSERT_EQ(::symlink("a", (d + "/base/alias").c_str()), 0);
  touch(d + "/base/file", 0644, 0, 0, 0);
  // 30 nested 200-byte names: over 6,000 bytes, past PATH_MAX. Made from
  // fds, one level at a time, as no single path may be that long.
  std::string deep;
  {
    Fd cur(::open((d + "/base").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 30; ++i) {
      // 199 copies of a letter followed by a digit make each name 200 bytes, under the 255-byte
      // name limit, and different from its neighbours.
      const std::string name = std::string(199, char('a' + i % 26)) + char('0' + i % 10);
      deep += (i ? "/" : "") + name;
      ASSERT_EQ(::mkdirat(cur.get(), name.c_str(), 0755), 0);
      cur = Fd(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(cur);
    }
    ASSERT_TRUE(Fd(::openat(cur.get(), "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)));
  }
  // 30 names of 200 bytes joined by 29 slashes make 6,029 bytes, so every opener given deep must
  // cope with a path longer than PATH_MAX.
  ASSERT_GT(deep.size(), size_t{PATH_MAX});

  auto base = open_folder(d + "/base", false);
  ASSERT_TRUE(base.has_value());
  struct Row {
    std::string relative;
    int err;  // 0: opens
  };
  // Relative paths and their errno: a link anywhere on the way gives ELOOP, leaving the base with
  // .. gives EXDEV, a file gives ENOTDIR and one 300-byte component gives ENAMETOOLONG, while the
  // 6,029-byte deep path opens.
  const Row rows[] = {
      {"a", 0},
      {"a/b", 0},
      {deep, 0},
      {"up", ELOOP},
      {"alias/b", ELOOP},
      {"../outside", EXDEV},
      {"file", ENOTDIR},
      {"missing", ENOENT},
      {std::string(300, 'x'), ENAMETOOLONG},
  };
  // Opened to be listed, and only as a place: the same folders, the same refusals.
  for (const bool place : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.relative.substr(0, 40) + (place ? " (place)" : ""));
      auto fd = place ? open_folder_place_beneath(*base, row.relative) : open_folder_beneath(*base, row.relative);
      if (row.err == 0) {
        EXPECT_TRUE(fd.has_value()) << (fd ? 0 : fd.error().err);
      } else {
        ASSERT_FALSE(fd.has_value());
        EXPECT_EQ(fd.error().err, row.err);
      }
    }
  }
  {
    // A place beneath is the folder, and cannot be listed.
    auto place = open_folder_place_beneath(*base, deep);
    ASSERT_TRUE(place.has_value());
    auto listed = open_folder_beneath(*base, deep);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(identify_folder(*place)->inode, identify_folder(*listed)->inode);
    FolderLister lister;
    Collected none;
    // Listing through the place handle fails even though it refers to the same inode.
    EXPECT_FALSE(lister.list(*place, ListMethod::by_handle, none).has_value());
  }
  // By a path without links on the base's mount.
  auto base_id = identify_folder(*base);
  ASSERT_TRUE(base_id.has_value());
  const auto real = folder_path(*base);
  ASSERT_TRUE(real.has_value());
  // Here a whole absolute path is taken: a link on the way still gives ELOOP, the absolute deep
  // path gives ENAMETOOLONG, unlike open_folder below, and a path on another mount gives EXDEV.
  const Row on_mount[] = {
      {*real + "/a/b", 0},
      {*real + "/alias/b", ELOOP},
      {*real + "/" + deep, ENAMETOOLONG},
      {"/proc", EXDEV},  // another mount
  };
  for (const Row& row : on_mount) {
    SCOPED_TRACE(row.relative.substr(0, 60));
    auto fd = open_folder_on_mount(row.relative, base_id->mount_id);
    if (row.err == 0) {
      EXPECT_TRUE(fd.has_value()) << (fd ? 0 : fd.error().err);
    } else {
      ASSERT_FALSE(fd.has_value());
      EXPECT_EQ(fd.error().err, row.err);
    }
  }

  // The deepest folder by its whole absolute path too, and its contents.
  auto bottom = open_folder(d + "/base/" + deep, false);
  ASSERT_TRUE(bottom.has_value()) << bottom.error().err;
  FolderLister lister;
  Collected got;
  ASSERT_TRUE(lister.list(*bottom, ListMethod::by_handle, got).has_value());
  EXPECT_EQ(got.by_name.count("bottom"), 1u);

  auto id = identify_folder(*bottom);
  ASSERT_TRUE(id.has_value());
  struct stat st;
  ASSERT_EQ(::fstat(bottom->get(), &st), 0);
  EXPECT_EQ(id->inode, st.st_ino);
  // The device packs major into the high 32 bits and minor into the low 32.
  EXPECT_EQ(id->device, uint64_t{major(st.st_dev)} << 32 | minor(st.st_dev));

  // As a place only: the same folder, whose child is looked at beneath it,
  // and which cannot be listed.
  auto place = open_folder_place(d + "/base/" + deep, false);
  ASSERT_TRUE(place.has_value()) << place.error().err;
  EXPECT_EQ(identify_folder(*place)->inode, st.st_ino);
  const auto child = stat_child(*place, "bottom", ListMethod::by_handle);
  ASSERT_TRUE(child.has_value()) << child.error().err;
  EXPECT_FALSE(child->is_dir);
  Collected none;
  EXPECT_FALSE(lister.list(*place, ListMethod::by_handle, none).has_value());
  EXPECT_EQ(open_folder_place(d + "/base/file", false).error().err, ENOTDIR);
  EXPECT_EQ(stat_child(*place, "missing", ListMethod::by_handle).error().err, ENOENT);
}

TEST(FolderLister, ListingThatBreaksOffFailsAfterDeliveringWhatItRead) {
  testsupport::TempDir dir;
  for (int i = 0; i < 100; ++i) touch(dir.path() + "/name-" + std::to_string(i), 0644, i, 0, 0);
  BreakOff source;
  FolderLister lister(&source);
  Collected got;
  auto r = lister.list(dir.path(), ListMethod::by_handle, got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ListError::failed);
  EXPECT_EQ(r.error().err, EIO);
  // Some but not all of the 100 names arrive, from the one read that succeeded, and no read
  // follows the failure.
  EXPECT_GT(got.by_name.size(), 0u);
  EXPECT_LT(got.by_name.size(), 100u);
  EXPECT_EQ(source.calls, 2);
}

TEST(StatChild, ReportsAChildExactlyAsTheListingDoes) {
  testsupport::TempDir dir;
  const std::string& d = dir.path();
  touch(d + "/plain", 0644, 5000, 1'700'000'000, 123'456'789);
  touch(d + "/.hidden", 0444, 0, 0, 0);
  touch(d + "/ancient", 0644, 1, -1, 0);
  touch(d + "/raw\xFF", 0644, 7, 5, 0);
  ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0555), 0);
  ASSERT_EQ(::symlink("sub", (d + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere", (d + "/dangling").c_str()), 0);

  for (ListMethod method : {ListMethod::by_handle, ListMethod::by_path}) {
    FolderLister lister;
    Collected listed;
    ASSERT_TRUE(lister.list(d, method, listed).has_value());
    ASSERT_EQ(listed.by_name.size(), 7u);
    for (const auto& [name, want] : listed.by_name) {
      SCOPED_TRACE(name + (method == ListMethod::by_handle ? " by handle" : " by path"));
      // stat_child by path and beneath an open place must both give the record the listing gave.
      const auto got = stat_child(d, name, method);
      ASSERT_TRUE(got.has_value());
      // Beneath the folder open as a place, the same record.
      const auto place = open_folder_place(d, false);
      ASSERT_TRUE(place.has_value());
      const auto beneath = stat_child(*place, name, method);
      ASSERT_TRUE(beneath.has_value());
      EXPECT_EQ(beneath->size_bytes, got->size_bytes);
      EXPECT_EQ(beneath->mtime_filetime, got->mtime_filetime);
      EXPECT_EQ(beneath->file_id, got->file_id);
      EXPECT_EQ(beneath->attributes, got->attributes);
      EXPECT_EQ(beneath->name_surrogate, got->name_surrogate);
      EXPECT_EQ(got->name, name);
      EXPECT_EQ(got->size_bytes, want.size_bytes);
      EXPECT_EQ(got->allocated_bytes, want.allocated_bytes);
      EXPECT_EQ(got->mtime_filetime, want.mtime_filetime);
      EXPECT_EQ(got->file_id, want.file_id);
      EXPECT_EQ(got->birth_time, want.birth_time);
      EXPECT_EQ(got->attributes, want.attributes);
      EXPECT_EQ(got->is_dir, want.is_dir);
      EXPECT_EQ(got->name_surrogate, want.name_surrogate);
    }
  }
  // The parent given with its trailing separator names the same child.
  EXPECT_EQ(stat_child(d + "/", "plain", ListMethod::by_handle)->size_bytes, 5000u);
}

TEST(StatChild, FailuresByKind) {
  testsupport::TempDir dir;
  const std::string& d = dir.path();
  ASSERT_EQ(::mkdir((d + "/shut").c_str(), 0755), 0);
  touch(d + "/shut/inner", 0644, 0, 0, 0);
  // With no permissions the folder cannot be searched, so its child gives EACCES as refused for
  // any user but root; the mode is restored at the end so the tree can be removed.
  ASSERT_EQ(::chmod((d + "/shut").c_str(), 0), 0);
  const bool root = ::geteuid() == 0;  // root searches any folder
  struct Row {
    std::string parent, name;
    ListError kind;
    int err;
  };
  // Malformed names (empty, dot, dot-dot, containing a slash or an embedded NUL) fail with EINVAL.
  std::vector<Row> rows = {
      {d, "missing", ListError::failed, ENOENT},
      {d + "/missing", "x", ListError::failed, ENOENT},
      {d, "", ListError::failed, EINVAL},
      {d, ".", ListError::failed, EINVAL},
      {d, "..", ListError::failed, EINVAL},
      {d, "shut/inner", ListError::failed, EINVAL},  // one component only
      {d, std::string("a\0b", 3), ListError::failed, EINVAL},
  };
  if (!root) rows.push_back({d + "/shut", "inner", ListError::refused, EACCES});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.parent + " | " + row.name);
    const auto r = stat_child(row.parent, row.name, ListMethod::by_handle);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, row.kind);
    EXPECT_EQ(r.error().err, row.err);
  }
  ::chmod((d + "/shut").c_str(), 0755);
}

}  // namespace
}  // namespace vorna::platform
