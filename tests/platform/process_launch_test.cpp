/*
 * Tests `Launcher`, which starts a program from a `LaunchSpec` as another user and runs a caller
 * check on the child before `launch` returns. A failed check, a failed exec, a start deadline or a
 * cancel ends and reaps the child, and the error comes back as a string. Every test needs root,
 * since the child changes its user.
 */
#include "platform/process_launch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/proc_identity.h"

namespace vorna::platform {
namespace {

// 65534 is the usual uid and gid of the nobody account on Linux.
constexpr uint32_t nobody = 65534;

// `sleep 30` outlasts each check, so the child is still there to inspect and end.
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
  // The check already sees the child's exe as /usr/bin/sleep, so it inspects the new image.
  auto child = launcher.launch(sleeper(), [&](const LaunchedProcess& c) -> std::expected<void, std::string> {
    seen = read_process_credentials(c.pid()).value();
    exe = read_process_exe(c.pid()).value();
    return {};
  });
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(exe, "/usr/bin/sleep");
  // All uid and gid fields, including saved and filesystem ones, must be nobody.
  for (uint32_t u : seen.uid) EXPECT_EQ(u, nobody);
  for (uint32_t g : seen.gid) EXPECT_EQ(g, nobody);
  EXPECT_EQ(seen.groups, std::vector<uint32_t>{nobody});
  // The OR of the five capability sets is zero only if every set is empty.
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
    // The check's error string becomes `launch`'s error unchanged.
    return std::unexpected(std::string("suspended child image mismatch"));
  });
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "suspended child image mismatch");
  // The pidfd opened inside the check stays valid after the child is gone and reports it dead.
  EXPECT_FALSE(pidfd_alive(pidfd));
  // A zombie still has a /proc entry; the failed read shows the child was reaped as well as
  // killed.
  EXPECT_FALSE(read_process_start_time(pid));  // reaped, not a zombie
}

TEST_F(LaunchTest, FailedExecSaysWhichStep) {
  Launcher launcher;
  auto spec = sleeper();
  spec.exe = std::string("/usr/bin/no-such-program");
  auto child = launcher.launch(spec, [](const LaunchedProcess&) -> std::expected<void, std::string> { return {}; });
  ASSERT_FALSE(child);
  // The message form is "worker start failed at <step>: <error text> (os error <errno>)", here
  // ENOENT, 2.
  EXPECT_EQ(child.error(), "worker start failed at execve: No such file or directory (os error 2)");
}

// Between its drop to the user and its exec the child is that user's to
// stop. A child stopped there is ended at the deadline, or at once on a
// cancel, and reaped; it never holds the launcher.
TEST_F(LaunchTest, ChildStoppedBeforeExecEndsTheLaunchAtItsDeadlineOrCancel) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    std::atomic<bool> abandon{false};
    // `launch` watches the flag behind this pointer; once it is set, the launch ends with "broker
    // stopping".
    Launcher launcher(&abandon);
    auto spec = sleeper();
    spec.stop_before_exec = true;
    // The cancel run gets a 120 s deadline so that only the 300 ms cancel can end it; the deadline
    // run ends at 500 ms.
    spec.start_deadline = cancel ? std::chrono::milliseconds(120000) : std::chrono::milliseconds(500);
    std::thread canceller;
    if (cancel) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        abandon.store(true);
      });
    }
    bool checked = false;
    const auto began = std::chrono::steady_clock::now();
    auto child = launcher.launch(spec, [&](const LaunchedProcess&) -> std::expected<void, std::string> {
      checked = true;
      return {};
    });
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), cancel ? "broker stopping" : "worker start timed out");
    // The child never reached its exec, so the check was never run.
    EXPECT_FALSE(checked);
    // The 60 s bound only catches a hang; it is not a timing figure.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    // Nothing of the user's is left: the stopped child was killed and reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // A cancelled launcher refuses later launches at once.
    if (cancel) {
      // `abandon` is still true, so this launch is refused before any child starts.
      auto later = launcher.launch(sleeper(), [](const LaunchedProcess&) -> std::expected<void, std::string> { return {}; });
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error(), "broker stopping");
    }
  }
}

}  // namespace
}  // namespace vorna::platform
