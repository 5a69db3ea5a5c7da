/*
 * Tests the inotify watch source in two layers. First, parse_watch_records turns raw kernel record
 * bytes, built here by put, into WatchRecord values; the tests check how masks map to kinds and
 * how a read that ends mid-record is handled. Second, a live WatchSource from open_inotify runs
 * against a temporary folder. It is checked for repeated watches of one folder, refusal across
 * mounts and of links, delivery of events, wake and close. The root-mount test needs root and a
 * private mount namespace, and skips otherwise.
 */
#include "platform/inotify.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/fixture_tree.h"
#include "tests/support/service_child.h"

namespace vorna::platform {
namespace {

// One kernel record; the name NUL-padded to `padded` bytes as the kernel does.
void put(std::string& buf, int32_t wd, uint32_t mask, uint32_t cookie, std::string_view name,
         uint32_t padded = 0) {
  struct inotify_event ev {};
  ev.wd = wd;
  ev.mask = mask;
  ev.cookie = cookie;
  // len is zero when there is no name; otherwise it is the name plus its NUL, raised to padded
  // when padded is larger. For example, "first" with padded 0 gives 6, and "third" with padded 32
  // gives 32.
  ev.len = name.empty() ? 0 : std::max<uint32_t>(padded, static_cast<uint32_t>(name.size()) + 1);
  buf.append(reinterpret_cast<const char*>(&ev), sizeof ev);
  std::string n(name);
  // The name is padded with NULs to exactly len bytes, so each record is the header followed by
  // len name bytes, as the parser expects.
  n.resize(ev.len, '\0');
  buf += n;
}

// The span views the string's own storage, so names parsed from it are valid only while that
// string lives.
std::span<const std::byte> bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST(ParseWatchRecords, MapsMasksAndKeepsRawNames) {
  struct Row {
    uint32_t mask;
    WatchKind kind;
    bool is_dir;
  };
  // The kind comes from the event bits and is_dir from IN_ISDIR alone. IN_ATTRIB and
  // IN_CLOSE_WRITE both map to modified, and IN_OPEN falls to other.
  const Row rows[] = {
      {IN_CREATE, WatchKind::created, false},
      {IN_CREATE | IN_ISDIR, WatchKind::created, true},
      {IN_DELETE | IN_ISDIR, WatchKind::deleted, true},
      {IN_MODIFY, WatchKind::modified, false},
      {IN_ATTRIB | IN_ISDIR, WatchKind::modified, true},
      {IN_CLOSE_WRITE, WatchKind::modified, false},
      {IN_MOVED_FROM, WatchKind::moved_from, false},
      {IN_MOVED_TO | IN_ISDIR, WatchKind::moved_to, true},
      {IN_Q_OVERFLOW, WatchKind::overflow, false},
      {IN_UNMOUNT, WatchKind::unmounted, false},
      {IN_IGNORED, WatchKind::ignored, false},
      {IN_DELETE_SELF | IN_ISDIR, WatchKind::self_deleted, true},
      {IN_MOVE_SELF | IN_ISDIR, WatchKind::moved_self, true},
      {IN_OPEN, WatchKind::other, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mask);
    std::string buf;
    // With 3 name bytes padded to 16, the parser must drop the trailing NULs and keep the other
    // bytes unchanged.
    put(buf, 7, row.mask, 42, "n\xff\xfe", 16);  // not UTF-8, padded
    std::vector<WatchRecord> out;
    ASSERT_TRUE(parse_watch_records(bytes(buf), out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, row.kind);
    EXPECT_EQ(out[0].is_dir, row.is_dir);
    EXPECT_EQ(out[0].wd, 7);
    EXPECT_EQ(out[0].cookie, 42u);
    EXPECT_EQ(out[0].name, "n\xff\xfe");
  }
}

TEST(ParseWatchRecords, StopsAtARecordThatRunsPastTheBytesRead) {
  std::string whole;
  put(whole, 1, IN_CREATE, 0, "first");
  put(whole, 1, IN_DELETE_SELF, 0, "");  // no name: the folder itself
  // two is the offset just after the nameless record, which is only a header.
  const size_t two = whole.size();
  put(whole, 1, IN_CREATE, 0, "third", 32);

  struct Row {
    const char* what;
    size_t cut;  // bytes kept
    bool ok;
    size_t records;
  };
  // With two+10, the third record's 16-byte header is only partly present. With whole.size()-1,
  // its 32-byte name is one byte short. Both cases return false yet keep the two whole records
  // before them, and empty input succeeds with no records.
  const Row rows[] = {
      {"everything", whole.size(), true, 3},
      {"ends after a whole record", two, true, 2},
      {"header cut short", two + 10, false, 2},
      {"name cut short", whole.size() - 1, false, 2},
      {"nothing", 0, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string read = whole.substr(0, row.cut);  // the names point into it
    std::vector<WatchRecord> out;
    EXPECT_EQ(parse_watch_records(bytes(read), out), row.ok);
    ASSERT_EQ(out.size(), row.records);
    if (row.records >= 2) {
      EXPECT_EQ(out[0].name, "first");
      EXPECT_EQ(out[1].name, "");
      EXPECT_EQ(out[1].kind, WatchKind::self_deleted);
    }
  }
}

TEST(Inotify, ReportsChildrenRefusesOtherMountsAndWakes) {
  testsupport::TempDir dir;
  auto src = open_inotify(4096);
  ASSERT_TRUE(src.has_value());
  WatchSource& s = **src;
  auto root = s.add_watch(dir.path());
  ASSERT_TRUE(root.has_value());
  // The same folder by fd is the same watch.
  Fd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // A second descriptor for the same folder must give back the same watch, not a new one.
  auto again = s.add_watch_fd(fd.get(), dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *root);
  // /proc is another file system: no watch reaches across a mount.
  auto proc = s.add_watch("/proc");
  ASSERT_FALSE(proc.has_value());
  EXPECT_EQ(proc.error().err, EXDEV);
  // A link is not followed.
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir.path() + "/link").c_str()), 0);
  // Without follow_link, a link to the watched folder is refused.
  EXPECT_FALSE(s.add_watch(dir.path() + "/link").has_value());

  ASSERT_EQ(::mkdir((dir.path() + "/sub").c_str(), 0755), 0);
  std::vector<WatchRecord> out;
  // The link made above is itself a create record in the root, so it arrives before the sub
  // folder's record.
  auto got = s.wait(out);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got);
  ASSERT_GE(out.size(), 2u);  // the link, then the folder
  EXPECT_EQ(out[0].name, "link");
  EXPECT_EQ(out[1].kind, WatchKind::created);
  EXPECT_TRUE(out[1].is_dir);
  EXPECT_EQ(out[1].name, "sub");

  // After wake, the next wait returns true in its expected value but false inside, with no
  // records.
  s.wake();
  out.clear();
  got = s.wait(out);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_TRUE(out.empty());

  s.close();
  // After close, adding fails with EBADF, and wake must still not fail.
  EXPECT_EQ(s.add_watch(dir.path()).error().err, EBADF);
  s.wake();  // still safe after close
}

// A volume's root is a mount's root: the watcher opens it again to watch
// the folders made in it, and that add must give back the root's watch,
// while another mount below it stays refused.
TEST(Inotify, TheRootMountIsWatchedAgainAndMountsBelowItAreNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts in a private mount namespace";
  if (const std::string why = testsupport::enter_private_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
  testsupport::TempDir dir;
  const std::string vol = dir.path() + "/vol";
  ASSERT_EQ(::mkdir(vol.c_str(), 0755), 0);
  if (::mount("vorna-test", vol.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  const std::string inner = vol + "/inner";
  ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
  ASSERT_EQ(::mount("vorna-test", inner.c_str(), "tmpfs", 0, "size=1m"), 0);

  {
    auto src = open_inotify(4096);
    ASSERT_TRUE(src.has_value());
    WatchSource& s = **src;
    // The mount root is reached with a trailing slash and follow_link set.
    auto root = s.add_watch(vol + "/", /*follow_link=*/true);
    ASSERT_TRUE(root.has_value());
    Fd fd(::open(vol.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Reopening the mount root by descriptor must yield the root's watch rather than being refused
    // as another mount.
    auto again = s.add_watch_fd(fd.get(), vol);
    ASSERT_TRUE(again.has_value()) << std::strerror(again.error().err);
    EXPECT_EQ(*again, *root);
    ASSERT_EQ(::mkdir((vol + "/later").c_str(), 0755), 0);
    auto later = s.add_watch(vol + "/later");
    ASSERT_TRUE(later.has_value());
    // A folder made later inside the same mount gets its own, different watch.
    EXPECT_NE(*later, *root);
    auto other = s.add_watch(inner);
    // inner is a separate tmpfs mounted inside vol, so it is refused with EXDEV.
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().err, EXDEV);
  }
  // The WatchSource's scope has closed before this point. The nested mount is detached first, then
  // the outer one.
  EXPECT_EQ(::umount2(inner.c_str(), MNT_DETACH), 0);
  EXPECT_EQ(::umount2(vol.c_str(), MNT_DETACH), 0);
}

}  // namespace
}  // namespace vorna::platform
