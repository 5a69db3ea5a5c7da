/*
 * Tests how a pipe name, made of the base name and an optional "-suffix", maps to a Unix socket
 * path, then tests `ensure_private_dir` and `current_user_sid`. `map_pipe_name` takes the name, an
 * optional runtime directory and a uid. It returns either a path with an optional `private_dir`,
 * or an error carrying an errno. The `PrivateDir` fixture gives each test a fresh scratch
 * directory under /tmp and removes it afterwards.
 */
#include "platform/pipe_socket_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/user_sid.h"

namespace vorna::platform {
namespace {

// This is the escaped source for a Windows-style pipe name; every name the tests map is this text,
// optionally followed by "-suffix".
const std::string base = "\\\\.\\pipe\\vornafile-engine";

TEST(PipeSocketPath, RefusesPathsLongerThanASocketAddressHolds) {
  // "<dir>/vornafile-engine-dev_1.sock": the directory plus 28 bytes.
  const std::string fits = "/" + std::string(78, 'r');  // 107 bytes in all
  const std::string over = fits + "r";                  // 108
  auto longest = map_pipe_name(base + "-dev_1", fits, 1000);
  ASSERT_TRUE(longest);
  // The 107-byte path equals `max_socket_path_bytes` exactly, so one more directory byte (108) is
  // refused with ENAMETOOLONG.
  EXPECT_EQ(longest->path.size(), max_socket_path_bytes);
  EXPECT_EQ(longest->path, fits + "/vornafile-engine-dev_1.sock");
  auto refused = map_pipe_name(base + "-dev_1", over, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().err, ENAMETOOLONG);

  // The longest suffix under the longest uid still fits in /tmp.
  auto in_tmp = map_pipe_name(base + "-" + std::string(32, 's'), std::nullopt, 4294967295u);
  ASSERT_TRUE(in_tmp);
  EXPECT_LE(in_tmp->path.size(), max_socket_path_bytes);
}

TEST(PipeSocketPath, MapsNamesToSocketPaths) {
  struct Case {
    std::string name;
    std::optional<std::string> runtime_dir;
    std::string path;  // empty: refused with EINVAL
    bool private_dir;
  };
  // The bare base always maps to the fixed /run path, whatever the runtime directory. A suffixed
  // name uses an absolute runtime directory, dropping a trailing slash so no slash is doubled. An
  // unset, empty or relative runtime directory falls back to /tmp/vornafile-<uid>. An empty
  // suffix, a suffix with a slash, a missing dash, or a name that is already a path is refused.
  const Case cases[] = {
      {base, std::nullopt, "/run/vornafile/vornafile-engine.sock", false},
      {base, "/run/user/1000", "/run/vornafile/vornafile-engine.sock", false},
      {base + "-dev_1", "/run/user/1000", "/run/user/1000/vornafile-engine-dev_1.sock", false},
      {base + "-dev_1", "/run/user/1000/", "/run/user/1000/vornafile-engine-dev_1.sock", false},
      {base + "-dev_1", std::nullopt, "/tmp/vornafile-1000/vornafile-engine-dev_1.sock", true},
      {base + "-dev_1", "", "/tmp/vornafile-1000/vornafile-engine-dev_1.sock", true},
      {base + "-dev_1", "relative", "/tmp/vornafile-1000/vornafile-engine-dev_1.sock", true},
      {base + "-", std::nullopt, "", false},
      {base + "-../x", std::nullopt, "", false},
      {base + "-a/b", std::nullopt, "", false},
      {base + "x", std::nullopt, "", false},
      {"/run/vornafile/vornafile-engine.sock", std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.runtime_dir.value_or("(unset)"));
    auto place = map_pipe_name(c.name, c.runtime_dir, 1000);
    if (c.path.empty()) {
      ASSERT_FALSE(place);
      EXPECT_EQ(place.error().err, EINVAL);
      continue;
    }
    ASSERT_TRUE(place);
    EXPECT_EQ(place->path, c.path);
    // In this table `private_dir` is set only for the /tmp fallback rows.
    EXPECT_EQ(place->private_dir.has_value(), c.private_dir);
  }
}

class PrivateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorna-private-XXXXXX";
    // `mkdtemp` fills in the XXXXXX in place and creates the directory, so `root_` takes the final
    // name from `tmpl`.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

// `lstat` is used so that a link is examined itself rather than followed.
TEST_F(PrivateDir, CreatesChecksAndRefusesUnsafeDirectories) {
  const uint32_t uid = ::geteuid();
  const std::string dir = root_ + "/mine";
  ASSERT_TRUE(ensure_private_dir(dir, uid));
  struct stat st{};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing one of ours is tightened and kept.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_dir(dir, uid));
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link in its place is refused, even to a directory of ours.
  const std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ensure_private_dir(link, uid));

  const std::string file = root_ + "/file";
  // The temporary `Fd` closes the descriptor at the end of the statement; the file only needs to
  // exist.
  ASSERT_TRUE(Fd(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)));
  EXPECT_EQ(ensure_private_dir(file, uid).error().err, ENOTDIR);

  // Someone else's directory is refused.
  EXPECT_EQ(ensure_private_dir(dir, uid + 1).error().err, EPERM);
}

// For example, an effective uid of 1000 gives the string "1000".
TEST(CurrentUserSid, IsTheEffectiveUidInDecimal) {
  auto sid = current_user_sid();
  ASSERT_TRUE(sid);
  EXPECT_EQ(*sid, std::to_string(::geteuid()));
}

}  // namespace
}  // namespace vorna::platform
