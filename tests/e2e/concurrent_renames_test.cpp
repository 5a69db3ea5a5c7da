// Several writers renaming folders at the same moment, each in a parent
// of its own, through the real vorna-service: the kernel does not order
// renames in different folders, so their records interleave in the one
// queue. Every folder must still be followed where it is: a file written
// into any of them afterwards is listed.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/live_service.h"

namespace {

using namespace vorna::e2e;

class ConcurrentRenames : public ServiceE2E {
 protected:
  // Inodes for the folders, their sub-folders and a probe file in each.
  ConcurrentRenames() { image_bytes_ = 320 << 20; }

  static constexpr int writers = 4;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr int folders = 700;  // per writer: the sanitizers' server runs several times slower
#else
  static constexpr int folders = 2000;
#endif

  std::string parent(int k) { return mount_point("a") + "/w" + std::to_string(k); }
  static std::string name(const std::string& parent, const char* stem, int i) {
    return parent + "/" + stem + std::to_string(i);
  }

  // w0..w3, each with d0..d(folders-1), each of those with a folder s.
  void make_folders() {
    for (int k = 0; k < writers; ++k) {
      ASSERT_EQ(::mkdir(parent(k).c_str(), 0755), 0);
      for (int i = 0; i < folders; ++i) {
        const std::string d = name(parent(k), "d", i);
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
        ASSERT_EQ(::mkdir((d + "/s").c_str(), 0755), 0) << d;
      }
    }
  }

  // Runs `work(p)` for each parent on a thread of its own, all released at
  // the same moment; each returns 0 when all its calls succeeded. Threads
  // rather than forked children: a child of this many-threaded process
  // could find the allocator's lock held by a thread that was not copied
  // with it.
  static void at_once(int (*work)(const std::string&), const std::vector<std::string>& parents) {
    std::latch gate(static_cast<std::ptrdiff_t>(parents.size()) + 1);
    std::vector<int> results(parents.size(), -1);
    std::vector<std::jthread> threads;
    for (size_t k = 0; k < parents.size(); ++k) {
      threads.emplace_back([&, k] {
        gate.arrive_and_wait();
        results[k] = work(parents[k]);
      });
    }
    gate.arrive_and_wait();  // all start now
    threads.clear();  // joined
    for (const int r : results) EXPECT_EQ(r, 0) << "a renaming writer failed";
  }

  // Writes a probe file into every folder below the parents and checks
  // that the server lists each, once it reports the volume watched with
  // nothing pending.
  void every_folder_followed(const char* stem) {
    const std::string mount = root("a");  // as the server names the volume
    const auto guard = change_deadline_of(mount) + 180s;
    ASSERT_TRUE(settle(mount, guard)) << volume(mount).dump() << "\n" << server_->log();
    std::set<std::string> want;
    for (int k = 0; k < writers; ++k) {
      for (int i = 0; i < folders; ++i) {
        for (const std::string& d : {name(parent(k), stem, i), name(parent(k), stem, i) + "/s"}) {
          write_file(d + "/probe");
          want.insert(d + "/probe");
        }
      }
    }
    ASSERT_TRUE(settle(mount, guard)) << volume(mount).dump() << "\n" << server_->log();
    std::set<std::string> got;
    size_t seen = 0;
    uint64_t total = 0;
    do {
      const json r = ask({{"id", 7}, {"type", "search"}, {"query", "probe"}, {"limit", 5000}, {"offset", seen}});
      ASSERT_TRUE(r.value("ok", false)) << r.dump();
      total = r["total"].get<uint64_t>();
      for (const json& row : r["rows"]) got.insert(row["path"].get<std::string>());
      if (r["rows"].empty()) break;
      seen += r["rows"].size();
    } while (seen < total);
    std::vector<std::string> missing;
    for (const std::string& p : want) {
      if (!got.contains(p)) missing.push_back(p);
    }
    std::string some;
    for (size_t i = 0; i < missing.size() && i < 16; ++i) some += "\n  " + missing[i];
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << want.size() << " probe files not listed:" << some
                                 << "\n"
                                 << volume(mount).dump();
  }
};

// Each writer renames each folder of its own parent once: dI to eI.
// With the server's wait for the rest of a rename and without.
using ConcurrentRenamesJoin = WithJoinWaits<ConcurrentRenames>;
TEST_P(ConcurrentRenamesJoin, RenamesInSeveralParentsAtOnceLeaveEveryFolderFollowed) {
  make_folders();
  start_server(mount_point("a"));
  std::vector<std::string> parents;
  for (int k = 0; k < writers; ++k) parents.push_back(parent(k));
  at_once(
      [](const std::string& p) {
        for (int i = 0; i < folders; ++i) {
          if (::rename(name(p, "d", i).c_str(), name(p, "e", i).c_str()) != 0) return 1;
        }
        return 0;
      },
      parents);
  every_folder_followed("e");
}
INSTANTIATE_TEST_SUITE_P(JoinWait, ConcurrentRenamesJoin, join_waits, join_wait_name);

// Each writer exchanges dI with d(I+1) in its own parent, for every I:
// the folder first at d0 travels to the last name, each other one moves
// back by one. With the server waiting for the rest of a rename cut by a
// read, and with it not waiting at all: then many exchanges are read apart
// and every one of them must still leave both folders followed.
class ConcurrentExchanges : public ConcurrentRenames, public ::testing::WithParamInterface<int> {};

TEST_P(ConcurrentExchanges, LeaveEveryFolderFollowed) {
  if (GetParam() >= 0) move_join_ms_ = static_cast<uint64_t>(GetParam());
  make_folders();
  start_server(mount_point("a"));
  std::vector<std::string> parents;
  for (int k = 0; k < writers; ++k) parents.push_back(parent(k));
  at_once(
      [](const std::string& p) {
        for (int i = 0; i + 1 < folders; ++i) {
          if (::renameat2(AT_FDCWD, name(p, "d", i).c_str(), AT_FDCWD, name(p, "d", i + 1).c_str(),
                          RENAME_EXCHANGE) != 0) {
            return 1;
          }
        }
        return 0;
      },
      parents);
  every_folder_followed("d");
}

// Builds and sync clients at once in one parent: half the writers make
// a folder with a sub-folder in a folder of their own and move it into the
// shared parent under a name that may be free (never replacing), else
// remove it; the other half walk folders of the shared parent round a
// chain of names (dI to fI, fI to gI, gI back to dI, each only when the
// name is free). Afterwards the index must hold what a walk of the disk
// finds, and every folder must be followed. The kernel's queue overflows
// under this load, often more than once: what is read while every folder
// is listed again must reach the index, and records lost meanwhile must
// have the folders listed again too.
class MovesIntoASharedParent : public ConcurrentRenames {
 protected:
  static constexpr int names = 1000;  // dI, fI, gI of the shared parent
  static constexpr int rounds = 6000;  // per writer
  // One small generator per writer: the same sequence in every run.
  static unsigned next(unsigned& seed) { return seed = seed * 1103515245u + 12345u, (seed >> 8) % names; }

  // Every path below the volume on disk and in the index, the kernel's
  // lost+found left out. With `closed`, only what the server can see: a
  // folder closed to everyone (mode 0) without what it holds, counted there.
  std::set<std::string> on_disk(uint64_t* closed = nullptr) {
    std::set<std::string> paths;
    const std::string lost = mount_point("a") + "/lost+found";
    for (auto it = std::filesystem::recursive_directory_iterator(mount_point("a"));
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->path().string() == lost) {
        it.disable_recursion_pending();
        continue;
      }
      paths.insert(it->path().string());
      struct stat st {};
      if (closed != nullptr && ::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          (st.st_mode & 07777) == 0) {
        ++*closed;
        it.disable_recursion_pending();
      }
    }
    return paths;
  }
  std::set<std::string> in_index(const std::string& query) {
    std::set<std::string> paths;
    size_t seen = 0;
    uint64_t total = 0;
    json generation;
    do {
      json req = {{"id", 8}, {"type", "search"}, {"query", query}, {"scope", mount_point("a")},
                  {"limit", 5000}, {"offset", seen}};
      if (!generation.is_null()) req["generation"] = generation;
      const json r = ask(req);
      if (!r.value("ok", false)) {
        ADD_FAILURE() << r.dump();
        return paths;
      }
      generation = r["generation"];
      total = r["total"].get<uint64_t>();
      for (const json& row : r["rows"]) paths.insert(row["path"].get<std::string>());
      if (r["rows"].empty()) break;
      seen += r["rows"].size();
    } while (seen < total);
    std::erase_if(paths, [&](const std::string& p) {
      return p.starts_with(mount_point("a") + "/lost+found") || p.size() <= mount_point("a").size() + 1;
    });
    return paths;
  }
  static std::vector<std::string> only_in(const std::set<std::string>& one, const std::set<std::string>& other) {
    std::vector<std::string> out;
    for (const std::string& p : one) {
      if (!other.contains(p)) out.push_back(p);
    }
    return out;
  }
  // Whether the index holds the paths `want` (what a walk found) and no
  // others; what differs is told after `when`.
  ::testing::AssertionResult index_holds(const std::set<std::string>& want, const std::string& when) {
    const std::set<std::string> index = in_index("");
    const std::vector<std::string> stale = only_in(index, want), unseen = only_in(want, index);
    if (stale.empty() && unseen.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << when << ": " << stale.size() << " paths in the index and not found (first: "
           << (stale.empty() ? "" : stale.front()) << "), " << unseen.size()
           << " found and not in the index (first: " << (unseen.empty() ? "" : unseen.front()) << ")";
  }
  // Writes the file `probe` into each of `paths` that is a folder, waits for
  // the server to settle and checks that every one is listed: each folder is
  // followed where it is. What was missed is told after `when`.
  template <typename Paths>
  ::testing::AssertionResult every_folder_followed(const Paths& paths, const std::string& probe,
                                                   std::chrono::milliseconds guard, const std::string& when) {
    std::set<std::string> want;
    for (const std::string& p : paths) {
      if (!std::filesystem::is_directory(p)) continue;
      write_file(p + "/" + probe);
      want.insert(p + "/" + probe);
    }
    const std::string mount = root("a");
    if (!settle(mount, guard)) {
      return ::testing::AssertionFailure() << when << ": not settled " << volume(mount).dump() << "\n" << server_->log();
    }
    const std::vector<std::string> missing = only_in(want, in_index(probe));
    if (missing.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << when << ": " << missing.size() << " of " << want.size()
                                         << " probe files not listed, first: " << missing.front();
  }
};

// With the server's wait for the rest of a rename and without.
using MovesIntoASharedParentJoin = WithJoinWaits<MovesIntoASharedParent>;
TEST_P(MovesIntoASharedParentJoin, LeaveTheIndexAsTheDiskAndEveryFolderFollowed) {
  const std::string shared = mount_point("a") + "/sh";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  for (int k = 0; k < writers; ++k) ASSERT_EQ(::mkdir(parent(k).c_str(), 0755), 0);
  for (int i = 0; i < names; ++i) {
    ASSERT_EQ(::mkdir(name(shared, "d", i).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((name(shared, "d", i) + "/s").c_str(), 0755), 0);
  }
  start_server(mount_point("a"));
  // Each writer gets its own parent wK; the even ones build, the odd ones
  // walk the chain.
  std::vector<std::string> parents;
  for (int k = 0; k < 2 * writers; ++k) parents.push_back(parent(k % writers) + (k < writers ? "" : "/"));
  at_once(
      [](const std::string& own) {
        const std::string sh = own.substr(0, own.find_last_of('/', own.find_last_not_of('/'))) + "/sh";
        const bool builder = own.back() != '/';
        unsigned seed = static_cast<unsigned>(std::hash<std::string>{}(own));
        for (int n = 0; n < rounds; ++n) {
          const int i = static_cast<int>(next(seed));
          if (builder) {
            static constexpr const char* stems[] = {"d", "f", "g"};
            const std::string made = name(own, "t", n), to = name(sh, stems[seed % 3], i);
            if (::mkdir(made.c_str(), 0755) != 0 || ::mkdir((made + "/lib").c_str(), 0755) != 0) return 1;
            if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 &&
                (::rmdir((made + "/lib").c_str()) != 0 || ::rmdir(made.c_str()) != 0)) {
              return 1;
            }
          } else {
            for (const auto& [from, to] : {std::pair{"d", "f"}, {"f", "g"}, {"g", "d"}}) {
              (void)::renameat2(AT_FDCWD, name(sh, from, i).c_str(), AT_FDCWD, name(sh, to, i).c_str(),
                                RENAME_NOREPLACE);
            }
          }
        }
        return 0;
      },
      parents);

  const std::string mount = root("a");
  const auto guard = change_deadline_of(mount) + 180s;
  ASSERT_TRUE(settle(mount, guard)) << volume(mount).dump() << "\n" << server_->log();
  const std::set<std::string> disk = on_disk();
  EXPECT_TRUE(index_holds(disk, "after the moves"));
  const json v = volume(mount);
  EXPECT_EQ(v.value("error_dirs", uint64_t{1}), 0u) << v.dump();
  EXPECT_TRUE(every_folder_followed(disk, "probe", guard, "after the moves"));
}
INSTANTIATE_TEST_SUITE_P(JoinWait, MovesIntoASharedParentJoin, join_waits, join_wait_name);

// Every kind of folder move at once, through the real server: writers
// that exchange folders in one parent and across parents, move them across
// parents, nest them in other folders and lift them out again, build a
// folder with a sub-folder in a folder of their own and move it in, take a
// folder away to remove it, write files, and move folders away and back
// under another name. A folder built and moved in is watched only once
// its records are read, by then it may have been moved away and back and
// on again. After each of a few storms the index must hold what a walk of
// the disk finds, and every folder must be followed.
class EveryKindOfMoveAtOnce : public MovesIntoASharedParent {
 protected:
  static constexpr int parents = 4;  // p0..p3, shared by every writer
  static constexpr int slots = 300;  // names n0..n299 in each, half of them taken at first
  static constexpr int storms = 3;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr int moves = 2500;  // per writer and storm: the sanitizers' server runs several times slower
#else
  static constexpr int moves = 20000;
#endif

  // One writer's storm, in its own folder `own` (a folder oK next to the
  // shared parents): the same sequence in every run.
  static int storm(const std::string& own) {
    const std::string volume = own.substr(0, own.rfind('/'));
    unsigned seed = static_cast<unsigned>(std::hash<std::string>{}(own));
    const auto pick = [&](unsigned n) { return (seed = seed * 1103515245u + 12345u, (seed >> 8) % n); };
    const auto slot = [&] {
      return volume + "/p" + std::to_string(pick(parents)) + "/n" + std::to_string(pick(slots));
    };
    const auto rename = [](const std::string& a, const std::string& b, unsigned flags) {
      return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), flags) == 0;
    };
    for (int n = 0; n < moves; ++n) {
      switch (pick(8)) {
        case 0:
          (void)rename(slot(), slot(), RENAME_EXCHANGE);
          break;
        case 1:
          (void)rename(slot(), slot(), RENAME_NOREPLACE);
          break;
        case 2:  // into another folder of the parents (fails for a folder into itself)
          (void)rename(slot(), slot() + "/n" + std::to_string(pick(slots)), RENAME_NOREPLACE);
          break;
        case 3:  // out of one
          (void)rename(slot() + "/n" + std::to_string(pick(slots)), slot(), RENAME_NOREPLACE);
          break;
        case 4: {
          const std::string made = own + "/t" + std::to_string(n);
          if (::mkdir(made.c_str(), 0755) != 0 || ::mkdir((made + "/lib").c_str(), 0755) != 0) return 1;
          if (!rename(made, slot(), RENAME_NOREPLACE)) {
            if (::rmdir((made + "/lib").c_str()) != 0 || ::rmdir(made.c_str()) != 0) return 1;
          }
          break;
        }
        case 5: {
          const std::string taken = own + "/r" + std::to_string(n);
          if (rename(slot(), taken, RENAME_NOREPLACE)) {
            // A file or folder another writer was putting in it as it was
            // taken may keep a folder from going: it stays, as disk.
            std::error_code ec;
            std::filesystem::remove_all(taken, ec);
          }
          break;
        }
        case 6: {
          const Fd fd(::open((slot() + "/w" + std::to_string(pick(4))).c_str(),
                             O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
          break;
        }
        case 7: {
          const std::string a = slot();
          if (rename(a, a + "x", RENAME_NOREPLACE)) (void)rename(a + "x", a, RENAME_NOREPLACE);
          break;
        }
      }
    }
    return 0;
  }
};

// With the server's wait for the rest of a rename and without.
using EveryKindOfMoveAtOnceJoin = WithJoinWaits<EveryKindOfMoveAtOnce>;
TEST_P(EveryKindOfMoveAtOnceJoin, LeavesTheIndexAsTheDiskAndEveryFolderFollowed) {
  const std::string top = mount_point("a");
  for (int k = 0; k < parents; ++k) {
    const std::string p = top + "/p" + std::to_string(k);
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
    for (int i = 0; i < slots; i += 2) {
      ASSERT_EQ(::mkdir(name(p, "n", i).c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((name(p, "n", i) + "/n1").c_str(), 0755), 0);
    }
  }
  std::vector<std::string> own;
  for (int k = 0; k < 2 * writers; ++k) {
    own.push_back(top + "/o" + std::to_string(k));
    ASSERT_EQ(::mkdir(own.back().c_str(), 0755), 0);
  }
  start_server(top);
  const std::string mount = root("a");
  const auto guard = change_deadline_of(mount) + 180s;
  for (int s = 0; s < storms; ++s) {
    at_once(storm, own);
    ASSERT_TRUE(settle(mount, guard)) << volume(mount).dump() << "\n" << server_->log();
    const std::set<std::string> disk = on_disk();
    EXPECT_TRUE(index_holds(disk, "storm " + std::to_string(s)));
    const json v = volume(mount);
    EXPECT_EQ(v.value("error_dirs", uint64_t{1}), 0u) << v.dump();
    ASSERT_TRUE(every_folder_followed(disk, "probe" + std::to_string(s), guard, "storm " + std::to_string(s)));
  }
}
INSTANTIATE_TEST_SUITE_P(JoinWait, EveryKindOfMoveAtOnceJoin, join_waits, join_wait_name);

// Three-way rotations (a to a spare name, b to a, the spare to b) by 8
// writers over folders with sub-folders, half of them writing files into
// those folders all the while, the server started while the first storm
// runs and applying a batch every few milliseconds: the disk runs far
// ahead of the records each batch is read from. Every folder must be
// followed after each storm.
class RotationsAheadOfTheRecords : public MovesIntoASharedParent {
 protected:
  static constexpr int parents = 4;
  static constexpr int slots = 100;  // n0..n99 in each parent, each holding n1/n2/n3
  static constexpr int storms = 2;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr int moves = 1500;  // per writer and storm
#else
  static constexpr int moves = 8000;
#endif

  // Allocates nothing: the storm's pace is the kernel's, not the heap's.
  static int storm(const std::string& own) {
    const std::string_view volume = std::string_view(own).substr(0, own.rfind('/'));
    const bool writer = (own.back() - '0') % 2 == 1;
    unsigned seed = static_cast<unsigned>(std::hash<std::string>{}(own)) ^ static_cast<unsigned>(::gettid());
    const auto pick = [&](unsigned n) { return (seed = seed * 1103515245u + 12345u, (seed >> 8) % n); };
    using Path = char[PATH_MAX];
    const auto slot = [&](Path& out) {
      const unsigned p = pick(parents), i = pick(slots);
      ::snprintf(out, sizeof out, "%.*s/p%u/n%u", static_cast<int>(volume.size()), volume.data(), p, i);
    };
    const auto rename = [](const char* a, const char* b) {
      return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE) == 0;
    };
    Path a, b, spare, at;
    for (int n = 0; n < moves; ++n) {
      ::usleep(200);
      if (writer) {
        static constexpr const char* depth[] = {"", "/n1", "/n1/n2", "/n1/n2/n3"};
        slot(at);
        const size_t len = ::strlen(at);
        const unsigned d = pick(4), w = pick(4);
        ::snprintf(at + len, sizeof at - len, "%s/w%u", depth[d], w);
        const Fd fd(::open(at, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (pick(8) != 0) continue;
      }
      // The spare name is in the writer's own folder or next to a.
      slot(a);
      slot(b);
      if (pick(2) == 0) {
        ::snprintf(spare, sizeof spare, "%s/rot", own.c_str());
      } else if (::snprintf(spare, sizeof spare, "%s_t", a) >= static_cast<int>(sizeof spare)) {
        return 1;
      }
      if (!rename(a, spare)) continue;
      if (!rename(b, a)) {
        (void)rename(spare, a);
      } else if (!rename(spare, b)) {
        Path other;
        if (::snprintf(other, sizeof other, "%s_o%d", a, n) >= static_cast<int>(sizeof other)) return 1;
        (void)rename(spare, other);  // another writer took b meanwhile
      }
    }
    return 0;
  }
};

TEST_F(RotationsAheadOfTheRecords, LeaveEveryFolderFollowed) {
  const std::string top = mount_point("a");
  for (int k = 0; k < parents; ++k) {
    const std::string p = top + "/p" + std::to_string(k);
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
    for (int i = 0; i < slots; ++i) std::filesystem::create_directories(name(p, "n", i) + "/n1/n2/n3");
  }
  std::vector<std::string> own;
  for (int k = 0; k < 2 * writers; ++k) {
    own.push_back(top + "/o" + std::to_string(k));
    ASSERT_EQ(::mkdir(own.back().c_str(), 0755), 0);
  }
  server_settings_ = {"VORNA_SYNC_MAX_WAIT_MS=30", "VORNA_SYNC_MIN_INTERVAL_MS=0"};
  const std::string mount = root("a");
  for (int s = 0; s < storms; ++s) {
    if (s == 0) {
      std::thread first([&] { at_once(storm, own); });
      std::this_thread::sleep_for(50ms);
      start_server(top);
      first.join();
    } else {
      at_once(storm, own);
    }
    const auto guard = change_deadline_of(mount) + 180s;
    ASSERT_TRUE(settle(mount, guard)) << volume(mount).dump() << "\n" << server_->log();
    const std::set<std::string> disk = on_disk();
    EXPECT_TRUE(index_holds(disk, "storm " + std::to_string(s)));
    ASSERT_TRUE(every_folder_followed(disk, "probe" + std::to_string(s), guard, "storm " + std::to_string(s)));
  }
}

INSTANTIATE_TEST_SUITE_P(JoinWait, ConcurrentExchanges, ::testing::Values(-1, 0),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param < 0 ? std::string("Default") : "Ms" + std::to_string(p.param);
                         });

// Exchanges across parents while the parents and the folders change
// rights: most writers exchange folders (each with a chain of two
// sub-folders) between two random parents, one closes and opens parents
// and folders to the server's user (mode 0 and 0755) all the while. Many
// exchanges land in a folder the server cannot read, read apart when the
// server does not wait for the rest of a rename. While some stay closed,
// the index holds what the server can see and counts each closed folder
// it holds as refused; once all are open again, the index holds the disk,
// no folder is counted refused or failed, and every folder is followed.
class ExchangesWhileRightsChange : public MovesIntoASharedParent, public ::testing::WithParamInterface<int> {
 protected:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr int per_parent = 60, exchanges = 1000;
#else
  static constexpr int per_parent = 150, exchanges = 1000;
#endif
  static std::string folder(const std::string& mount, unsigned& seed) {
    const unsigned p = next(seed) % writers, i = next(seed) % per_parent;
    static constexpr const char* depth[] = {"", "/s", "/s/t"};
    return mount + "/w" + std::to_string(p) + "/d" + std::to_string(i) + depth[next(seed) % 3];
  }
  // The folders below the volume on disk, closed ones too.
  std::vector<std::string> folders_on_disk() {
    std::vector<std::string> out;
    for (const std::string& p : on_disk()) {
      if (std::filesystem::is_directory(p)) out.push_back(p);
    }
    return out;
  }
};

TEST_P(ExchangesWhileRightsChange, LeaveTheIndexAsTheServerCanSeeAndEveryFolderFollowed) {
  if (GetParam() >= 0) move_join_ms_ = static_cast<uint64_t>(GetParam());
  for (int k = 0; k < writers; ++k) {
    ASSERT_EQ(::mkdir(parent(k).c_str(), 0755), 0);
    for (int i = 0; i < per_parent; ++i) {
      const std::string d = name(parent(k), "d", i);
      for (const std::string& f : {d, d + "/s", d + "/s/t"}) ASSERT_EQ(::mkdir(f.c_str(), 0755), 0) << f;
    }
  }
  start_server(mount_point("a"));
  const std::string mount = root("a");
  const uint64_t refused_before = volume(mount).value("denied_dirs", uint64_t{0});  // lost+found
  // The writers get wK (exchanging, seeded by K) and one more "/w"
  // (changing rights).
  std::vector<std::string> roles;
  for (int k = 0; k < writers; ++k) roles.push_back(parent(k));
  roles.push_back(mount_point("a") + "/w");
  at_once(
      [](const std::string& role) {
        const std::string volume = role.substr(0, role.find_last_of('/'));
        unsigned seed = static_cast<unsigned>(std::hash<std::string>{}(role));
        const bool rights = role.back() == 'w';
        for (int n = 0; n < (rights ? 4 : 1) * exchanges; ++n) {
          if (rights) {
            // A parent or a folder, closed or opened.
            const std::string f = next(seed) % 4 == 0 ? volume + "/w" + std::to_string(next(seed) % writers)
                                                      : folder(volume, seed);
            (void)::chmod(f.c_str(), next(seed) % 2 == 0 ? 0 : 0755);
          } else {
            const std::string a = folder(volume, seed), b = folder(volume, seed);
            (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
          }
        }
        return 0;
      },
      roles);

  const auto guard = change_deadline_of(mount) + 180s;
  ASSERT_TRUE(settle(mount, guard)) << volume(mount).dump() << "\n" << server_->log();
  {
    uint64_t closed = 0;
    const std::set<std::string> visible = on_disk(&closed);
    EXPECT_TRUE(index_holds(visible, "with " + std::to_string(closed) + " folders closed"));
    const json v = volume(mount);
    EXPECT_EQ(v.value("denied_dirs", uint64_t{0}), refused_before + closed) << v.dump();
    EXPECT_EQ(v.value("error_dirs", uint64_t{1}), 0u) << v.dump();
  }

  // Everything opened again (parents first, as the walk finds them).
  for (const std::string& d : folders_on_disk()) ASSERT_EQ(::chmod(d.c_str(), 0755), 0) << d;
  ASSERT_TRUE(settle(mount, guard)) << volume(mount).dump() << "\n" << server_->log();
  const std::set<std::string> disk = on_disk();
  EXPECT_TRUE(index_holds(disk, "all opened again"));
  const json v = volume(mount);
  EXPECT_EQ(v.value("denied_dirs", uint64_t{0}), refused_before) << v.dump();
  EXPECT_EQ(v.value("error_dirs", uint64_t{1}), 0u) << v.dump();
  EXPECT_TRUE(every_folder_followed(folders_on_disk(), "probe", guard, "all opened again"));
}

INSTANTIATE_TEST_SUITE_P(JoinWait, ExchangesWhileRightsChange, ::testing::Values(-1, 0),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param < 0 ? std::string("Default") : "Ms" + std::to_string(p.param);
                         });

}  // namespace
