// Folders the server may list but not enter (read without search
// permission, modes 0744 and 0644 for another user), through the real
// vorna-service: what the index holds below them is compared with what a
// second server, started fresh over the same volume, collects there.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/live_service.h"
#include "tests/support/service_child.h"

// Named: the tests of this folder are built as one unit.
namespace refused_e2e {
namespace {

using namespace vorna::e2e;

struct Row {
  std::string path;
  bool dir = false;
  std::string size, size_state, mtime;  // as the reply has them
  auto operator<=>(const Row&) const = default;
};

std::string text(const Row& r) {
  return r.path + (r.dir ? " folder" : " file") + " size " + r.size + " (" + r.size_state + ") mtime " + r.mtime;
}

class RefusedE2E : public ServiceE2E {
 protected:
  // The whole listing of the server behind `fd`, paged under one
  // generation; empty when it could not be read.
  static std::vector<Row> listing(const Fd& fd) {
    std::vector<Row> rows;
    std::optional<uint64_t> generation;
    for (;;) {
      json req = {{"id", 3}, {"type", "search"}, {"query", ""}, {"limit", 1000}, {"offset", rows.size()}};
      if (generation) req["generation"] = *generation;
      const json r = request(fd, req);
      if (!r.value("ok", false)) return {};
      if (!generation) generation = r["generation"].get<uint64_t>();
      for (const json& row : r["rows"]) {
        rows.push_back({row["path"].get<std::string>(), row["is_dir"].get<bool>(), row["size"].dump(),
                        row["size_state"].get<std::string>(), row["mtime_ms"].dump()});
      }
      if (r["rows"].empty() || rows.size() >= r["total"].get<uint64_t>()) break;
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // What a second server, started now over the same volume, lists.
  std::vector<Row> fresh_listing(const std::string& volumes) {
    ServiceChild fresh(VORNA_SERVICE_BIN, {"--console", "--pipe-suffix", "fresh", "--volumes", volumes}, server_uid,
                       server_env());
    if (!fresh.wait_log("시작 수집 완료", startup_deadline)) {
      ADD_FAILURE() << fresh.log();
      return {};
    }
    const Fd fd = connect_as(run_dir_ + "/vornafile-engine-fresh.sock", server_uid);
    if (!fd.valid()) {
      ADD_FAILURE() << "cannot reach the fresh server";
      return {};
    }
    return listing(fd);
  }

  // The differences between the live server's listing and a fresh one's.
  std::string differences(const std::string& volumes) {
    const std::vector<Row> live = listing(client_);
    const std::vector<Row> fresh = fresh_listing(volumes);
    if (live.empty() || fresh.empty()) return "a listing could not be read";
    std::vector<Row> missing, extra;
    std::ranges::set_difference(fresh, live, std::back_inserter(missing));
    std::ranges::set_difference(live, fresh, std::back_inserter(extra));
    std::string out;
    for (const Row& r : missing) out += "  fresh only: " + text(r) + "\n";
    for (const Row& r : extra) out += "  live only:  " + text(r) + "\n";
    return out;
  }

  bool listed(const std::string& path) {
    const std::vector<Row> rows = listing(client_);
    return std::ranges::any_of(rows, [&](const Row& r) { return r.path == path; });
  }

  static void write_file(const std::string& path) { std::ofstream(path) << "xyz"; }
};

// A folder closed to searching (0744: listed, not entered; 0644 the same)
// shows its subfolders as a first collection shows them: names kept,
// nothing below them, refused. What is written below it meanwhile by
// another user, and what it held before, comes back when it opens again.
TEST_F(RefusedE2E, AFolderThatCanBeListedButNotEnteredHoldsWhatAFreshCollectionHolds) {
  const std::string a = root("a");
  const std::vector<std::pair<std::string, mode_t>> closed = {{"r744", 0744}, {"r644", 0644}};
  for (const auto& [r, mode] : closed) {
    std::filesystem::create_directories(a + r + "/sub/deeper");
    write_file(a + r + "/sub/f");
    write_file(a + r + "/sub/deeper/g");
    write_file(a + r + "/top");
  }
  start_server(mount_point("a"));
  ASSERT_TRUE(listed(a + "r644/sub/deeper/g") && listed(a + "r744/sub/deeper/g")) << server_->log();

  for (const auto& [r, mode] : closed) ASSERT_EQ(::chmod((a + r).c_str(), mode), 0);
  ASSERT_TRUE(settle(a)) << volume(a).dump();
  EXPECT_FALSE(listed(a + "r744/sub/f"));
  EXPECT_TRUE(listed(a + "r744/sub"));
  EXPECT_EQ(differences(mount_point("a")), "") << "closed";

  // Another user writes below the closed folders.
  for (const auto& [r, mode] : closed) write_file(a + r + "/sub/added");
  ASSERT_TRUE(settle(a)) << volume(a).dump();
  EXPECT_EQ(differences(mount_point("a")), "") << "written below while closed";

  for (const auto& [r, mode] : closed) ASSERT_EQ(::chmod((a + r).c_str(), 0755), 0);
  ASSERT_TRUE(settle(a)) << volume(a).dump();
  for (const auto& [r, mode] : closed) {
    for (const std::string p : {"/sub/f", "/sub/added", "/sub/deeper/g"}) EXPECT_TRUE(listed(a + r + p)) << r + p;
  }
  EXPECT_EQ(differences(mount_point("a")), "") << "opened again";

  // Still watched below.
  write_file(a + "r744/sub/deeper/later");
  EXPECT_TRUE(search_until("later", [](const std::vector<std::string>& n) { return !n.empty(); },
                           change_deadline_of(a)))
      << volume(a).dump();
}

}  // namespace
}  // namespace refused_e2e
