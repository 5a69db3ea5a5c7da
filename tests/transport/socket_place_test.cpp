/*
 * Checks map_pipe_name, which turns a pipe-style name, an optional runtime directory and a uid
 * into a Unix socket path, or refuses it with an errno. The bare base name maps to one fixed /run
 * path whatever the runtime directory. A name with a '-' suffix goes under an absolute runtime
 * directory, or else under a per-uid /tmp directory flagged as private_dir. Paths longer than
 * max_socket_path_bytes are refused with ENAMETOOLONG.
 */
#include "transport/socket_place.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/local_socket.h"

namespace vorna::transport {
namespace {

using platform::max_socket_path_bytes;

const std::string base = "\\\\.\\pipe\\vornafile-engine";

TEST(SocketPlace, RefusesPathsLongerThanASocketAddressHolds) {
  // "<dir>/vornafile-engine-dev_1.sock": the directory plus 28 bytes.
  const std::string fits = "/" + std::string(78, 'r');  // 107 bytes in all
  // fits is 79 bytes, so with the 28-byte file name the path is exactly 107, the limit asserted
  // below; one byte more must be refused.
  const std::string over = fits + "r";                  // 108
  auto longest = map_pipe_name(base + "-dev_1", fits, 1000);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->path.size(), max_socket_path_bytes);
  EXPECT_EQ(longest->path, fits + "/vornafile-engine-dev_1.sock");
  auto refused = map_pipe_name(base + "-dev_1", over, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().err, ENAMETOOLONG);

  // The longest suffix under the longest uid still fits in /tmp.
  auto in_tmp = map_pipe_name(base + "-" + std::string(32, 's'), std::nullopt, 4294967295u);
  // That /tmp path has the shape of the cases below: a 10-digit uid, the 32-byte suffix and the
  // fixed parts come to roughly 80 bytes.
  ASSERT_TRUE(in_tmp);
  EXPECT_LE(in_tmp->path.size(), max_socket_path_bytes);
}

TEST(SocketPlace, MapsNamesToSocketPaths) {
  struct Case {
    std::string name;
    std::optional<std::string> runtime_dir;
    std::string path;  // empty: refused with EINVAL
    bool private_dir;
  };
  // A trailing slash on the runtime directory is not doubled, and an unset, empty or relative one
  // falls back to /tmp. An empty suffix, one holding a slash or '..', a missing dash and a plain
  // path are all refused with EINVAL.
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
    // private_dir is present exactly when the /tmp fallback is used.
    EXPECT_EQ(place->private_dir.has_value(), c.private_dir);
  }
}

}  // namespace
}  // namespace vorna::transport
