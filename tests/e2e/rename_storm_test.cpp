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
#include <fstream>
#include <functional>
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
  std::string agrees_with_walk(const std::string& mount, std::chrono::milliseconds within) {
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

  // Waits until `name` is listed once: a guard against a stall of
  // minutes, taken from what the server reports of its last apply (the
  // sync loop spaces applies by 8 times the last one's duration), never a
  // figure to meet; the benchmark measures how soon.
  bool listed_soon(const std::string& mount, const std::string& name) {
    const auto from = std::chrono::steady_clock::now();
    for (;;) {
      if (search_names(name).size() == 1) return true;
      if (std::chrono::steady_clock::now() - from > change_deadline_of(mount) + 60s) return false;
      std::this_thread::sleep_for(25ms);
    }
  }

  static void exchange(const std::string& a, const std::string& b) {
    ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << a << " " << b;
  }
  static void move(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " " << to;
  }
  // `q`/{a,b,c}, each with s1/s2 below and a file in each of the three.
  static void make_abc(const std::string& q) {
    ::mkdir(q.c_str(), 0755);
    for (const char* n : {"a", "b", "c"}) {
      const std::string d = q + "/" + n;
      ::mkdir(d.c_str(), 0755);
      ::mkdir((d + "/s1").c_str(), 0755);
      ::mkdir((d + "/s1/s2").c_str(), 0755);
      for (const std::string& f : {d + "/f", d + "/s1/f", d + "/s1/s2/f"}) std::ofstream(f) << "1234567";
    }
  }
  // Writes a file in every folder below `top`, each named `name`.
  static void write_everywhere(const std::string& top, const std::string& name) {
    std::vector<std::string> dirs = {top};
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) dirs.push_back(it->path().string());
    }
    for (const std::string& d : dirs) write_file(d + "/" + name);
  }
};

// A change made in a folder between its exchange with another and the
// exchange back, all within one quiet period, is kept: the index follows
// the folders, not the names, and equals the disk.
// Each with the server's wait for the rest of a rename and without.
using RenameStormJoin = WithJoinWaits<RenameStorm>;
INSTANTIATE_TEST_SUITE_P(JoinWait, RenameStormJoin, join_waits, join_wait_name);

TEST_P(RenameStormJoin, AChangeBetweenAnExchangeAndItsReturnIsKept) {
  const std::string top = mount_point("a") + "/x";
  ::mkdir(top.c_str(), 0755);
  struct Case {
    const char* what;
    std::function<void(const std::string& q)> between;  // what is done while a and b are exchanged
    bool three = false;                                 // b and c are exchanged as well
  };
  const Case cases[] = {
      {"file written in a", [](const std::string& q) { std::ofstream(q + "/a/n0") << "1234567"; }},
      {"file written in b", [](const std::string& q) { std::ofstream(q + "/b/s1/n0") << "1234567"; }},
      {"file removed", [](const std::string& q) { ::unlink((q + "/a/s1/f").c_str()); }},
      {"folder made", [](const std::string& q) { ::mkdir((q + "/a/s1/made").c_str(), 0755); }},
      {"file written, three folders", [](const std::string& q) { std::ofstream(q + "/c/n0") << "1234567"; }, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) make_abc(top + "/q" + std::to_string(i));
  start_server(mount_point("a"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string q = top + "/q" + std::to_string(i);
    exchange(q + "/a", q + "/b");
    if (cases[i].three) exchange(q + "/b", q + "/c");
    cases[i].between(q);
    if (cases[i].three) exchange(q + "/b", q + "/c");
    exchange(q + "/a", q + "/b");
  }
  EXPECT_EQ(agrees_with_walk(mount_point("a"), change_deadline_of(mount_point("a")) + 60s), "") << server_->log();
}

// Exchanges each followed by a quick round trip of one of the two
// folders, repeated in one burst: every folder is still followed where it
// is, so files written in each of them afterwards are all listed.
TEST_P(RenameStormJoin, ExchangesWithRoundTripsLeaveEveryFolderFollowed) {
  const std::string q = mount_point("a") + "/q";
  make_abc(q);
  start_server(mount_point("a"));
  for (int i = 0; i < 4; ++i) {
    exchange(q + "/a", q + "/b");
    move(q + "/b", q + "/tmp");
    move(q + "/tmp", q + "/b");
  }
  const auto guard = change_deadline_of(mount_point("a")) + 60s;
  ASSERT_EQ(agrees_with_walk(mount_point("a"), guard), "") << server_->log();
  write_everywhere(q, "later");
  EXPECT_EQ(agrees_with_walk(mount_point("a"), guard), "") << server_->log();
}

// A folder with a big subtree moved away and back many times: each move is
// one entry's move, and a change made after them is listed at once.
TEST_P(RenameStormJoin, RoundTripsOfABigFolderKeepTheWatchCurrent) {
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
  EXPECT_TRUE(listed_soon(mount_point("a"), "after-round-trips")) << server_->log();
  EXPECT_EQ(agrees_with_walk(mount_point("a"), stall_guard), "");
}

// Renames of big folders in random order for a while: round trips, cycles
// of three names, swaps, and files written among them. A change made after
// them is listed soon, and the index then equals the disk.
TEST_P(RenameStormJoin, StormOfRoundTripsCyclesAndSwapsEndsEqualToTheDisk) {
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
  // How soon is sync_bench's to measure; read as folders that appeared,
  // the renames would list whole groups again and again.
  EXPECT_TRUE(listed_soon(mount_point("a"), "after-storm")) << ops << " operations\n" << server_->log();
  EXPECT_EQ(agrees_with_walk(mount_point("a"), stall_guard), "") << ops << " operations";
}

}  // namespace
