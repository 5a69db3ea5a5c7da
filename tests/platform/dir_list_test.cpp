#include "platform/dir_list.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/fixture_tree.h"

namespace vorna::platform {
namespace {

struct Collected final : EntrySink {
  std::map<std::string, ListedEntry> by_name;
  void add(const ListedEntry& e) override {
    ListedEntry copy = e;
    copy.name = {};
    by_name.emplace(std::string(e.name), copy);
  }
};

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

  for (ListMethod method : {ListMethod::by_handle, ListMethod::by_path}) {
    SCOPED_TRACE(method == ListMethod::by_handle ? "by handle" : "by path");
    FolderLister lister;
    Collected got;
    ASSERT_TRUE(lister.list(d, method, got).has_value());
    ASSERT_EQ(got.by_name.size(), 6u);  // no "." or ".."
    const bool handle = method == ListMethod::by_handle;

    const ListedEntry& p = got.by_name["plain"];
    EXPECT_EQ(p.size_bytes, 5000u);
    EXPECT_EQ(p.mtime_filetime, (1'700'000'000ull + 11'644'473'600ull) * 10'000'000 + 1'234'567);
    EXPECT_EQ(p.attributes, 0u);
    EXPECT_FALSE(p.is_dir || p.name_surrogate);
    EXPECT_EQ(p.file_id, handle ? plain.st_ino : 0);
    EXPECT_EQ(p.allocated_bytes, handle ? uint64_t(plain.st_blocks) * 512 : UINT64_MAX);

    const ListedEntry& h = got.by_name[".hidden"];
    EXPECT_EQ(h.attributes, file_attr_hidden | file_attr_readonly);
    EXPECT_EQ(h.mtime_filetime, 11'644'473'600ull * 10'000'000);
    EXPECT_EQ(got.by_name["ancient"].mtime_filetime, 11'644'473'599ull * 10'000'000);

    const ListedEntry& s = got.by_name["sub"];
    EXPECT_TRUE(s.is_dir);
    EXPECT_EQ(s.attributes, file_attr_directory | file_attr_readonly);
    for (const char* link : {"link", "dangling"}) {
      EXPECT_TRUE(got.by_name[link].name_surrogate) << link;
      EXPECT_TRUE(got.by_name[link].attributes & file_attr_reparse_point) << link;
    }
  }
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
    if (++calls == 1) return ::syscall(SYS_getdents64, fd, buf, 512);
    errno = EIO;
    return -1;
  }
};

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
      const auto got = stat_child(d, name, method);
      ASSERT_TRUE(got.has_value());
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
  ASSERT_EQ(::chmod((d + "/shut").c_str(), 0), 0);
  const bool root = ::geteuid() == 0;  // root searches any folder
  struct Row {
    std::string parent, name;
    ListError kind;
    int err;
  };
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
