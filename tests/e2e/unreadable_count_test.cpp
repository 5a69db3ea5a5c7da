// The status's counts of unreadable folders through the real vorna-service:
// they count the folders the index holds now, so they drop when a closed
// folder is opened again, removed, or moved where the server cannot see
// it, and rise when one is closed, without a collection of the volume.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/live_service.h"

// Named: the test files are built as one unit.
namespace unreadable_count_e2e {

using namespace vorna::e2e;
namespace fs = std::filesystem;

TEST_F(ServiceE2E, TheRefusedFoldersCountedAreThoseTheIndexHoldsNow) {
  const std::string a = root("a");
  // Files enough that the few entries removed below leave no reason to
  // compact the layer, which would count the folders afresh.
  fs::create_directory(a + "bulk");
  for (int i = 0; i < 300; ++i) write_file(a + "bulk/f" + std::to_string(i));
  constexpr int closed = 6;
  for (int i = 0; i < closed; ++i) {
    const std::string c = a + "c" + std::to_string(i);
    fs::create_directories(c + "/inner");
    write_file(c + "/inner/x");
    ASSERT_EQ(::chmod(c.c_str(), 0), 0);
  }
  fs::create_directory(a + "open");
  fs::create_directory(a + "elsewhere");
  start_server(mount_point("a"));
  const json first = volume(a);
  const int denied = first.value("denied_dirs", -1);  // the closed ones and lost+found
  ASSERT_GE(denied, closed) << first.dump();
  EXPECT_EQ(first.value("error_dirs", -1), 0) << first.dump();

  // Two opened again, one removed, one moved into another closed folder
  // (out of what the server can see), one moved within the volume (still
  // closed, still counted), and a folder closed that was open.
  ASSERT_EQ(::chmod((a + "c0").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((a + "c1").c_str(), 0755), 0);
  fs::remove_all(a + "c2");
  fs::rename(a + "c3", a + "c5/c3");
  fs::rename(a + "c4", a + "elsewhere/c4");
  ASSERT_EQ(::chmod((a + "open").c_str(), 0), 0);
  const int now = denied - 2 - 1 - 1 + 1;

  // The counts are read once the server reports that it has taken every
  // change: a guard of minutes against a stall, not a figure.
  const auto taken = [](const json& v) {
    return v.value("sync", "") == "watching" && v.value("pending_events", uint64_t{1}) == 0;
  };
  EXPECT_TRUE(search_until("x", [](const std::vector<std::string>& names) { return names.size() == 2; }, stall_guard))
      << volume(a).dump();  // c0/inner/x and c1/inner/x
  EXPECT_TRUE(volume_until(a, [&](const json& v) { return taken(v) && v.value("denied_dirs", -1) == now; }, stall_guard))
      << "expected " << now << " refused folders\n" << volume(a).dump() << "\n" << server_->log();
  const json last = volume(a);
  EXPECT_EQ(last.value("error_dirs", -1), 0) << last.dump();
  // Taken change by change, not read again in a collection or a compaction.
  EXPECT_EQ(last.value("rescans", -1), first.value("rescans", -2)) << last.dump();
  EXPECT_EQ(last.value("compactions", -1), first.value("compactions", -2)) << last.dump();
}

}  // namespace unreadable_count_e2e
