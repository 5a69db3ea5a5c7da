/*
 * Tests the policy file that the broker keeps in a private state folder: creating it on first
 * open, handing out epochs, recording the owner, and refusing files that were edited by hand.
 * PolicyTest gives each test a fresh temporary root and sets the file path to
 * state/index-boundary.json. Its write() and read() helpers set up or inspect the file's text
 * directly, bypassing PolicyFile. Each error carries a text, a detail for logs and a transient
 * flag. The tests check which failures may pass on a retry, such as a shortage of descriptors or a
 * failed write, and which, such as a damaged file or used-up epochs, do not.
 */
#include "service/broker/policy.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/fd.h"
#include "service/broker/identity.h"

#include "tests/support/fixture_tree.h"

namespace vorna::service {
namespace {

namespace fs = std::filesystem;

// The executable path is recorded in the file and must match it on every open.
constexpr std::string_view exe = "/usr/lib/vornafile/vorna-service";

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "index-boundary.json").string(); }

  void write(std::string_view text) {
    // The folder is created here as well, because write() may run before any open has made it.
    fs::create_directories(dir_);
    std::ofstream(path_) << text;
  }
  std::string read() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testsupport::TempDir tmp_;
  // root_ must be declared after tmp_, and dir_ after root_ in the same declaration, because each
  // is initialized from the one before it.
  const fs::path root_ = tmp_.path(), dir_ = root_ / "state";
  std::string path_;
};

TEST_F(PolicyTest, FirstOpenCreatesAPrivateFileAndEpochsGrowByOne) {
  auto opened = PolicyFile::open(path_, exe);
  ASSERT_TRUE(opened) << opened.error().text;
  // A newly created file has no owner.
  EXPECT_FALSE(opened->owner);
  // Keys are written sorted and compact, and LastEpoch starts at 0.
  EXPECT_EQ(read(), R"({"LastEpoch":0,"ServiceExePath":"/usr/lib/vornafile/vorna-service"})");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // A folder that open creates gets mode 0700; the file gets 0600 and is owned by the effective
  // user.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  auto first = opened->file.next_epoch();
  ASSERT_TRUE(first) << first.error().text;
  // Epoch n covers [n << 32, ((n + 1) << 32) - 1]. The first call raises LastEpoch to 1, giving
  // 4294967296 through 8589934591.
  EXPECT_EQ(first->first, uint64_t{1} << 32);
  EXPECT_EQ(first->end, (uint64_t{2} << 32) - 1);
  auto second = opened->file.next_epoch();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, uint64_t{2} << 32);

  // The owner is stored as decimal text under OwnerSid, beside LastEpoch, which has reached 2.
  ASSERT_TRUE(opened->file.write_owner(1000));
  EXPECT_EQ(read(), R"({"LastEpoch":2,"OwnerSid":"1000","ServiceExePath":"/usr/lib/vornafile/vorna-service"})");
  auto again = PolicyFile::open(path_, exe);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->owner, 1000u);
  // The writes leave no .tmp file next to the policy file.
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// The file is tightened on every open; a folder that existed before (here
// a shared one, as /tmp is, owned by someone else) keeps its owner and mode.
TEST_F(PolicyTest, OpenTightensTheFileAndLeavesAnExistingFolderAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  write(R"({"LastEpoch":5,"ServiceExePath":"/usr/lib/vornafile/vorna-service"})");
  // The folder is made world-writable with the sticky bit (01777) and given to another uid, to
  // stand for an existing shared folder.
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  // The file already exists with LastEpoch 5, so open keeps it and does not create a new one.
  ASSERT_TRUE(PolicyFile::open(path_, exe));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The folder keeps its mode and owner, while the file is reset to 0600 and the effective user.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(PolicyTest, TamperedFilesFailWithTheirMessage) {
  const std::string path_value = R"("ServiceExePath":"/usr/lib/vornafile/vorna-service")";
  const struct {
    std::string text;
    std::string_view message;
  } rows[] = {
      {"not json", "invalid policy file: not a JSON object"},
      {"[1,2]", "invalid policy file: not a JSON object"},
      {"{" + path_value + "}", "missing durable epoch"},
      {R"({"LastEpoch":"1",)" + path_value + "}", "invalid policy value type/size"},
      {R"({"LastEpoch":-1,)" + path_value + "}", "invalid epoch size"},
      {R"({"LastEpoch":1.5,)" + path_value + "}", "invalid epoch size"},
      {R"({"LastEpoch":2097152,)" + path_value + "}", "epoch outside safe range"},
      {R"({"LastEpoch":1})", "policy executable path mismatch"},
      {R"({"LastEpoch":1,"ServiceExePath":"/usr/lib/VornaFile/vorna-service"})", "policy executable path mismatch"},
      {R"({"LastEpoch":1,"ServiceExePath":7})", "invalid policy value type/size"},
      {R"({"LastEpoch":1,"ServiceExePath":"/usr/lib/vornafile/vorna-service\u0000x"})",
       "invalid policy file terminator"},
      {R"({"LastEpoch":1,"OwnerSid":"0",)" + path_value + "}", "invalid owner SID"},
      {R"({"LastEpoch":1,"OwnerSid":"01000",)" + path_value + "}", "invalid owner SID"},
      {R"({"LastEpoch":1,"OwnerSid":"+1000",)" + path_value + "}", "invalid owner SID"},
      {R"({"LastEpoch":1,"OwnerSid":"4294967296",)" + path_value + "}", "invalid owner SID"},
      {R"({"LastEpoch":1,"OwnerSid":"S-1-5-21",)" + path_value + "}", "invalid owner SID"},
      {R"({"LastEpoch":1,"OwnerSid":1000,)" + path_value + "}", "invalid policy value type/size"},
      {R"({"LastEpoch":1,"OwnerSid":"1000","x":")" + std::string(5000, 'a') + "\"," + path_value + "}",
       "invalid policy value type/size"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 120));
    write(row.text);
    auto opened = PolicyFile::open(path_, exe);
    // Every damaged form is a permanent error, and the file's text is left exactly as it was
    // written.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, row.message);
    EXPECT_FALSE(opened.error().transient);
    EXPECT_EQ(read(), row.text);  // never repaired
  }
}

TEST_F(PolicyTest, PathMismatchNamesBothPathsForTheLog) {
  write(R"({"LastEpoch":1,"ServiceExePath":"/opt/old/vorna-service"})");
  auto opened = PolicyFile::open(path_, exe);
  ASSERT_FALSE(opened);
  // The short error text stays the same for every mismatch, while the detail names the recorded
  // path and the running path.
  EXPECT_EQ(opened.error().detail,
            "policy executable path mismatch: recorded /opt/old/vorna-service, running "
            "/usr/lib/vornafile/vorna-service");
}

// Without a free descriptor the policy file and the owner's groups cannot
// be read: that passes, so it is a transient failure and never a missing
// user or a broken file.
TEST_F(PolicyTest, AShortageOfDescriptorsIsTransient) {
  // The file is opened while descriptors are still free, so the failures below come from the later
  // calls only.
  auto opened = PolicyFile::open(path_, exe);
  ASSERT_TRUE(opened) << opened.error().text;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<platform::Fd> filler;
  {
    rlimit low = saved;
    // The soft limit is lowered to 256, and /dev/null is opened until open fails, leaving no free
    // descriptor.
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      platform::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd) break;
      filler.push_back(std::move(fd));
    }
  }
  auto owner = opened->file.read_owner();
  auto epoch = opened->file.next_epoch();
  // A uid that is not root: the test's own, or 65534 when the test runs as root.
  auto identity = limited_identity(static_cast<uint32_t>(::getuid() == 0 ? 65534 : ::getuid()));
  // Descriptors and the limit are given back before any ASSERT, because an early return would
  // otherwise leave the process, and every later test, without descriptors.
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(owner);
  EXPECT_TRUE(owner.error().transient) << owner.error().text;
  ASSERT_FALSE(epoch);
  EXPECT_TRUE(epoch.error().transient) << epoch.error().text;
  ASSERT_FALSE(identity);
  // limited_identity reports the system's text for EMFILE.
  EXPECT_EQ(identity.error(), platform::os_error_text(EMFILE));
}

TEST_F(PolicyTest, LastEpochIsExhaustedAndNeverGivenBack) {
  // 2097151 is the largest LastEpoch that opens (the row above refuses 2097152), so no next epoch
  // exists and the call fails for good.
  write(R"({"LastEpoch":2097151,"ServiceExePath":"/usr/lib/vornafile/vorna-service"})");
  auto opened = PolicyFile::open(path_, exe);
  ASSERT_TRUE(opened);
  auto next = opened->file.next_epoch();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text, "epoch exhausted or corrupt");
  EXPECT_FALSE(next.error().transient);
}

TEST_F(PolicyTest, UnreadableFileGivesTheSystemMessage) {
  fs::create_directories(dir_);
  // A folder at the file's path is reported as a bad value, not as a system error.
  fs::create_directory(path_);  // a folder where the file should be
  auto opened = PolicyFile::open(path_, exe);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "invalid policy value type/size");
  fs::remove(path_);
  // A symbolic link at the path is refused with the system's message instead of being followed to
  // its target.
  ASSERT_EQ(::symlink("/etc/passwd", path_.c_str()), 0);
  opened = PolicyFile::open(path_, exe);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "Too many levels of symbolic links (os error 40)");
}

// A write that fails leaves the old file whole and no temporary file, and
// says that trying again later may succeed.
TEST_F(PolicyTest, FailedWriteLeavesTheOldFileAndIsTransient) {
  auto opened = PolicyFile::open(path_, exe);
  ASSERT_TRUE(opened);
  const std::string before = read();
  // A folder at the temporary name stops the temporary file from being created.
  fs::create_directory(path_ + ".tmp");  // the temporary file cannot be made
  auto next = opened->file.next_epoch();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().transient);
  EXPECT_EQ(read(), before);
  fs::remove(path_ + ".tmp");
  next = opened->file.next_epoch();
  ASSERT_TRUE(next) << next.error().text;
  // The failed call used up no epoch: the first successful one still starts at 1 << 32.
  EXPECT_EQ(next->first, uint64_t{1} << 32);
}

}  // namespace
}  // namespace vorna::service
