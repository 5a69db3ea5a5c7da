// Renames that move big folders away and back, in cycles and in swaps,
// through the real vorna-service: the watch must keep up however big the
// folders are, and the index must end equal to the disk.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/live_service.h"

namespace {

using namespace vorna::e2e;
namespace fs = std::filesystem;

class RenameStorm : public ServiceE2E {
 protected:
  RenameStorm() { image_bytes_ = 64 << 20; }  // room for the inodes of a few thousand folders

  // `top`/eNN/cMM/x/y: groups × children × 3 folders below each group.
  static void make_tree(const std::string& top, int groups, int children) {
    ::mkdir(top.c_str(), 0755);
    for (int g = 0; g < groups; ++g) {
      const std::string e = top + "/e" + std::to_string(g);
      ::mkdir(e.c_str(), 0755);
      for (int c = 0; c < children; ++c) {
        const std::string d = e + "/c" + std::to_string(c);
        ::mkdir(d.c_str(), 0755);
        ::mkdir((d + "/x").c_str(), 0755);
        ::mkdir((d + "/x/y").c_str(), 0755);
      }
    }
  }

  // Every path below the volume's root, as the server's rows name them.
  std::set<std::string> walk(const std::string& mount) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(mount, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      out.insert(it->path().string());
    }
    return out;
  }

  // The whole index of the server, paged under one generation; empty
  // when it changed under the paging.
  std::set<std::string> listing(const std::string& mount) {
    std::set<std::string> out;
    std::optional<uint64_t> generation;
    uint64_t total = 0;
    size_t seen = 0;
    do {
      json req = {{"id", 6}, {"type", "search"}, {"query", ""}, {"limit", 5000}, {"offset", seen}};
      if (generation) req["generation"] = *generation;
      const json r = ask(req);
      if (!r.value("ok", false)) return {};
      if (!generation) generation = r["generation"].get<uint64_t>();
      total = r["total"].get<uint64_t>();
      for (const json& row : r["rows"]) out.insert(row["path"].get<std::string>());
      seen += r["rows"].size();
      if (r["rows"].empty()) break;
    } while (seen < total);
    out.erase(mount + "/");
    out.erase(mount);
    return out;
  }

  // Waits until the index and a walk agree; the differences otherwise.
  std::string agrees_with_walk(const std::string& mount, std::chrono::seconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    std::string why;
    for (;;) {
      const std::set<std::string> disk = walk(mount), index = listing(mount);
      if (disk == index) return {};
      std::vector<std::string> missing, extra;
      std::ranges::set_difference(disk, index, std::back_inserter(missing));
      std::ranges::set_difference(index, disk, std::back_inserter(extra));
      why = std::to_string(missing.size()) + " missing (first " + (missing.empty() ? "" : missing[0]) + "), " +
            std::to_string(extra.size()) + " extra (first " + (extra.empty() ? "" : extra[0]) + ")";
      if (std::chrono::steady_clock::now() >= end) return why;
      std::this_thread::sleep_for(200ms);
    }
  }
};

// A folder with a big subtree moved away and back many times: each move is
// one entry's move, and a change made after them is listed at once.
TEST_F(RenameStorm, RoundTripsOfABigFolderKeepTheWatchCurrent) {
  const std::string top = mount_point("a") + "/pub";
  ::mkdir(top.c_str(), 0755);
  make_tree(top + "/big", 20, 20);  // 1,220 folders below big
  start_server(mount_point("a"));
  const std::string big = top + "/big", big2 = top + "/big2";
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(::rename(big.c_str(), big2.c_str()), 0);
    ASSERT_EQ(::rename(big2.c_str(), big.c_str()), 0);
  }
  write_file(mount_point("a") + "/after-round-trips");
  // The watch takes each round trip in a moment; read as folders that
  // appeared, each lists the whole subtree again and this takes minutes.
  EXPECT_TRUE(search_until("after-round-trips", [](const auto& n) { return n.size() == 1; }, 15s))
      << server_->log();
  EXPECT_EQ(agrees_with_walk(mount_point("a"), 20s), "");
}

// Renames of big folders in random order for a while: round trips, cycles
// of three names, swaps, and files written among them. A change made after
// them is listed soon, and the index then equals the disk.
TEST_F(RenameStorm, StormOfRoundTripsCyclesAndSwapsEndsEqualToTheDisk) {
  const std::string top = mount_point("a") + "/s";
  constexpr int groups = 12;
  make_tree(top, groups, 66);  // 2,388 folders in 12 groups of 199
  start_server(mount_point("a"));
  std::mt19937 rng(7);
  const auto group = [&](int g) { return top + "/e" + std::to_string(g); };
  const auto pick = [&] { return static_cast<int>(rng() % groups); };
  const std::string tmp = top + "/moving";
  const auto storm_end = std::chrono::steady_clock::now() + 3s;
  int ops = 0;
  while (std::chrono::steady_clock::now() < storm_end) {
    const int a = pick();
    int b = pick(), c = pick();
    while (b == a) b = pick();
    while (c == a || c == b) c = pick();
    switch (rng() % 4) {
      case 0:  // away and back
        ASSERT_EQ(::rename(group(a).c_str(), tmp.c_str()), 0);
        ASSERT_EQ(::rename(tmp.c_str(), group(a).c_str()), 0);
        break;
      case 1:  // a cycle of three names
        ASSERT_EQ(::rename(group(a).c_str(), tmp.c_str()), 0);
        ASSERT_EQ(::rename(group(b).c_str(), group(a).c_str()), 0);
        ASSERT_EQ(::rename(group(c).c_str(), group(b).c_str()), 0);
        ASSERT_EQ(::rename(tmp.c_str(), group(c).c_str()), 0);
        break;
      case 2:  // a swap
        ASSERT_EQ(::renameat2(AT_FDCWD, group(a).c_str(), AT_FDCWD, group(b).c_str(), RENAME_EXCHANGE), 0);
        break;
      default:  // a file written deep in one of them
        write_file(group(a) + "/c" + std::to_string(rng() % 66) + "/x/f" + std::to_string(ops));
        break;
    }
    ++ops;
    // Some tens of thousands of renames: fast, yet mostly within what the
    // kernel queues (past that, a re-collection would cover the storm).
    if (ops % 8 == 0) std::this_thread::sleep_for(300us);
  }
  write_file(mount_point("a") + "/after-storm");
  // Taken in well under a second; read as folders that appeared, the
  // renames list whole groups again and again, for many seconds. A
  // sanitizer build's server runs several times slower: it gets more time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto listed_within = 20s;
#else
  constexpr auto listed_within = 5s;
#endif
  EXPECT_TRUE(search_until("after-storm", [](const auto& n) { return n.size() == 1; }, listed_within))
      << ops << " operations\n" << server_->log();
  EXPECT_EQ(agrees_with_walk(mount_point("a"), 20s), "") << ops << " operations";
}

}  // namespace
