/*
 * Tests run_captured, which starts a program with an argument list, gathers its exit code and its
 * standard output into a string or a file, and keeps the head of its standard error, all bounded
 * by an output byte cap. Scripts for /bin/sh produce large or endless output and probe arguments,
 * standard input and the signal mask. The last test checks that failures are reported by stage and
 * errno.
 */
#include "platform/captured_run.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "tests/support/fixture_tree.h"

namespace vorna::platform {
namespace {

const std::string sh = "/bin/sh";

// Runs the script as sh -c with standard output gathered into out; the default cap, 1 << 30 or
// 1,073,741,824 bytes, is far above anything these scripts write.
std::expected<CapturedRun, RunFailure> run_sh(const std::string& script, std::string& out, uint64_t cap = 1 << 30) {
  std::vector<std::string> args = {"-c", script};
  return run_captured(sh, args, OutputTarget{&out, nullptr}, cap);
}

TEST(CapturedRun, DrainsBothPipesTogetherAndKeepsTheHeadOfStandardError) {
  // Each stream far beyond a pipe's 64 KiB: reading one pipe to its end
  // before the other would leave the program blocked on the other.
  std::string out;
  // Three million bytes go to standard error first, then three million to standard output; exit 3
  // checks that the status comes through unchanged.
  auto run = run_sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o; exit 3", out);
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->over_cap);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(out, std::string(3000000, 'o'));
  EXPECT_EQ(run->err, std::string(stderr_keep_bytes, 'e'));
}

TEST(CapturedRun, KillsTheProgramOncePastTheCapEvenWithoutEndOfOutput) {
  std::string out;
  // `yes` would write for ever: only the cap ends it.
  auto run = run_sh("exec yes", out, 1'000'000);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->over_cap);
  EXPECT_LE(out.size(), 1'000'000u);

  // Exactly cap bytes of output is not over the cap: the whole million is kept and over_cap stays
  // false.
  std::string exact;
  run = run_sh("head -c 1000000 /dev/zero", exact, 1'000'000);
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->over_cap);
  EXPECT_EQ(exact.size(), 1'000'000u);
}

TEST(CapturedRun, GivesArgumentsAsAListWithEmptyInputAndNoSignalsBlocked) {
  // A blocked signal of ours must not stay blocked in the program.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  std::string out;
  // sh takes "sh" as $0 and the rest as positional arguments, so each bracket shows one argument
  // with its space, dollar sign or semicolon intact; cat prints nothing because standard input is
  // empty.
  std::vector<std::string> args = {"-c", "printf '[%s]' \"$@\"; cat; grep SigBlk /proc/self/status", "sh", "a b",
                                   "$HOME", ";x"};
  auto run = run_captured(sh, args, OutputTarget{&out, nullptr}, 1 << 20);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(out, "[a b][$HOME][;x]SigBlk:\t0000000000000000\n");
}

TEST(CapturedRun, WritesStandardOutputToAFileAndReportsStartFailures) {
  testsupport::TempDir dir;
  const std::string file = dir.path() + "/out";
  std::vector<std::string> args = {"-c", "echo written"};
  auto run = run_captured(sh, args, OutputTarget{nullptr, &file}, 1 << 20);
  ASSERT_TRUE(run.has_value());
  std::ifstream in(file);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "written\n");

  auto missing = run_captured(dir.path() + "/no-such-program", {}, OutputTarget{}, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().stage, RunStage::start);
  EXPECT_EQ(missing.error().sys.err, ENOENT);

  const std::string unwritable = dir.path() + "/no-such-folder/out";
  auto bad_target = run_captured(sh, args, OutputTarget{nullptr, &unwritable}, 1 << 20);
  ASSERT_FALSE(bad_target.has_value());
  EXPECT_EQ(bad_target.error().stage, RunStage::output);
}

}  // namespace
}  // namespace vorna::platform
