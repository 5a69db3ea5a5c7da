/*
 * Tests parsing of /proc status credentials and the start time from /proc stat text. It then
 * checks live reads of this process's credentials, start time and pidfd. Finally it tests
 * `path_is_root_protected`, which needs every path component root-owned and not writable by
 * others.
 */
#include "platform/proc_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vorna::platform {
namespace {

TEST(ProcIdentity, ParsesStatusCredentials) {
  const std::string_view text =
      "Name:\tvorna-service\nUid:\t1000\t1000\t1000\t1001\nGid:\t100\t100\t100\t100\n"
      "Groups:\t24 27 100 \nCapInh:\t0000000000000000\nCapPrm:\t0000000000000000\n"
      "CapEff:\t0000000000000000\nCapBnd:\t000001ffffffffff\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\n";
  auto creds = parse_proc_status(text);
  ASSERT_TRUE(creds);
  // The Uid line lists real, effective, saved and filesystem ids, so `uid[3]` is the filesystem
  // uid, 1001.
  EXPECT_EQ(creds->uid[3], 1001u);
  EXPECT_EQ(creds->gid[0], 100u);
  EXPECT_EQ(creds->groups, (std::vector<uint32_t>{24, 27, 100}));
  // CapBnd is read as hexadecimal: 000001ffffffffff is 0x1ffffffffff.
  EXPECT_EQ(creds->cap_bounding, 0x1ffffffffffull);
  EXPECT_TRUE(creds->no_new_privs);

  // Groups may be empty; a missing NoNewPrivs line is refused, not read as 0.
  std::string no_groups(text);
  // This removes the ten bytes "24 27 100 ", leaving "Groups:\t\n".
  no_groups.replace(no_groups.find("24 27 100 "), 10, "");
  EXPECT_TRUE(parse_proc_status(no_groups));
  std::string no_nnp(text);
  // `erase` from one position cuts the NoNewPrivs line and everything after it.
  no_nnp.erase(no_nnp.find("NoNewPrivs"));
  EXPECT_FALSE(parse_proc_status(no_nnp));
}

TEST(ProcIdentity, StartTimeCountsFieldsAfterTheLastParenthesis) {
  const std::string rest = " S 1 2 3 0 -1 4194560 10 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10";
  // The name "(a) b)" itself contains ')', so only the last one ends it. After it, S is field 3
  // and 987654 lands at field 22, the start time.
  auto t = parse_proc_start_time("42 (a) b" + std::string(")") + rest);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, 987654u);
  EXPECT_FALSE(parse_proc_start_time("42 (name"));
  // Too few fields follow the name to reach field 22.
  EXPECT_FALSE(parse_proc_start_time("42 (x) S 1 2"));
}

TEST(ProcIdentity, ReadsThisProcess) {
  auto creds = read_process_credentials(current_pid());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->uid[1], static_cast<uint32_t>(::geteuid()));
  auto start = read_process_start_time(current_pid());
  ASSERT_TRUE(start);
  // Two reads give the same value, so the start time together with the pid names one process.
  EXPECT_EQ(read_process_start_time(current_pid()).value(), *start);
  auto pidfd = open_pidfd(current_pid());
  ASSERT_TRUE(pidfd);
  EXPECT_TRUE(pidfd_alive(*pidfd));
}

TEST(ProcIdentity, ProtectedPathNeedsRootOwnedUnwritableComponents) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes root-owned folders";
  EXPECT_TRUE(path_is_root_protected("/usr/bin"));
  // A file under this directory fails with EPERM because /tmp, one of its components, is writable
  // by others.
  char tmpl[] = "/tmp/vorna-protect-XXXXXX";  // /tmp itself is world-writable
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/prog";
  std::ofstream(file) << "x";
  auto r = path_is_root_protected(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err, EPERM);
  std::filesystem::remove_all(tmpl);
  EXPECT_EQ(path_is_root_protected("/usr/no-such-dir/prog").error().err, ENOENT);
}

}  // namespace
}  // namespace vorna::platform
