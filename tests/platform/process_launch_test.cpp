#include "platform/process_launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/proc_identity.h"

namespace vorna::platform {
namespace {

constexpr uint32_t nobody = 65534;

LaunchSpec sleeper() {
  LaunchSpec spec;
  spec.exe = std::string("/usr/bin/sleep");
  spec.args.emplace_back("30");
  spec.env.emplace_back("PATH=/usr/bin:/bin");
  spec.cwd = std::string("/");
  spec.uid = nobody;
  spec.gid = nobody;
  spec.groups = {nobody};
  return spec;
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child changes its user";
  }
};

TEST_F(LaunchTest, ChildRunsAsTheUserWithoutPrivilegesAndEndsWithItsJob) {
  Launcher launcher;
  ProcessCredentials seen;
  std::string exe;
  auto child = launcher.launch(sleeper(), [&](const LaunchedProcess& c) -> std::expected<void, std::string> {
    seen = read_process_credentials(c.pid()).value();
    exe = read_process_exe(c.pid()).value();
    return {};
  });
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(exe, "/usr/bin/sleep");
  for (uint32_t u : seen.uid) EXPECT_EQ(u, nobody);
  for (uint32_t g : seen.gid) EXPECT_EQ(g, nobody);
  EXPECT_EQ(seen.groups, std::vector<uint32_t>{nobody});
  EXPECT_EQ(seen.cap_permitted | seen.cap_effective | seen.cap_inheritable | seen.cap_bounding | seen.cap_ambient, 0u);
  EXPECT_TRUE(seen.no_new_privs);
  EXPECT_FALSE(has_controlling_terminal((*child)->pid()).value());
  EXPECT_TRUE((*child)->running());
  EXPECT_EQ((*child)->start_time(), read_process_start_time((*child)->pid()).value());

  (*child)->end_job(5000);
  EXPECT_FALSE((*child)->running());
  EXPECT_EQ((*child)->exit_code(), 128 + 9);
}

TEST_F(LaunchTest, FailedCheckEndsTheChildBeforeItRuns) {
  Launcher launcher;
  uint32_t pid = 0;
  Fd pidfd;
  auto child = launcher.launch(sleeper(), [&](const LaunchedProcess& c) -> std::expected<void, std::string> {
    pid = c.pid();
    pidfd = open_pidfd(pid).value();
    return std::unexpected(std::string("suspended child image mismatch"));
  });
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "suspended child image mismatch");
  EXPECT_FALSE(pidfd_alive(pidfd));
  EXPECT_FALSE(read_process_start_time(pid));  // reaped, not a zombie
}

TEST_F(LaunchTest, FailedExecSaysWhichStep) {
  Launcher launcher;
  auto spec = sleeper();
  spec.exe = std::string("/usr/bin/no-such-program");
  auto child = launcher.launch(spec, [](const LaunchedProcess&) -> std::expected<void, std::string> { return {}; });
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "worker start failed at execve: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vorna::platform
