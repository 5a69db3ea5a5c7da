#include "platform/sealed_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/fixture_tree.h"

namespace vorna::platform {
namespace {

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string read_all(const SealedFile& f) {
  std::string all;
  char buf[7];  // small, so that offsets other than 0 are read too
  for (;;) {
    auto n = f.read_at(all.size(), buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return all;
    all.append(buf, *n);
  }
}

// Waits for a file that a detached program writes (it is not our child).
std::string wait_for_file(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (::access(path.c_str(), F_OK) == 0) return read_file(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "(never written)";
}

TEST(SealedFile, KeepsTheBytesItCopiedWhateverHappensToTheFile) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/installer.run";
  write_file(path, "original bytes");
  auto sealed = SealedFile::copy_of(path, "installer.run");
  ASSERT_TRUE(sealed.has_value());
  // A name as long as a file name may be still labels a memory file.
  EXPECT_TRUE(SealedFile::copy_of(path, std::string(255, 'n')).has_value());
  write_file(path, "replaced");
  ::unlink(path.c_str());
  EXPECT_EQ(sealed->size_bytes(), 14u);
  EXPECT_EQ(read_all(*sealed), "original bytes");

  auto missing = SealedFile::copy_of(dir.path() + "/none", "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().err, ENOENT);
}

TEST(SealedFile, StartsTheCopiedScriptInANewSessionWithItsArguments) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/installer.run";
  const std::string out = dir.path() + "/args";
  // The script records its arguments, whether it leads its own session
  // (session id == pid) and whether standard input is empty.
  write_file(path,
             "#!/bin/sh\n"
             "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
             "input=$(cat)\n"
             "printf '%s|' \"$@\" \"$([ \"$sid\" = $$ ] && echo leader)\" \"[$input]\" > " + out + ".tmp\n"
             "mv " + out + ".tmp " + out + "\n",
             0755);
  auto sealed = SealedFile::copy_of(path, "installer.run");
  ASSERT_TRUE(sealed.has_value());
  write_file(path, "#!/bin/sh\necho tampered > " + out + "\n", 0755);

  std::vector<std::string> args = {"/S", "two words"};
  ASSERT_TRUE(sealed->start_detached(path, args).has_value());
  EXPECT_EQ(wait_for_file(out), "/S|two words|leader|[]|");
}

TEST(SealedFile, ReportsAProgramThatCannotBeStarted) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/not-a-program.run";
  write_file(path, "plain text, no #! line", 0755);
  auto sealed = SealedFile::copy_of(path, "not-a-program.run");
  ASSERT_TRUE(sealed.has_value());
  auto started = sealed->start_detached(path, {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().err, ENOEXEC);
}

}  // namespace
}  // namespace vorna::platform
