// sync_bench: how soon a change on disk reaches a `search` answer of a
// watched volume of about a million entries, with the default debounce
// (quiet 300 ms, maximum wait 2000 ms), what an idle watched volume costs,
// and how the live index copes with the changes that are hard for it. Each
// figure is printed beside its target:
//   one new file                      -> listed within quiet + 100 ms
//   a burst of 10,000                 -> all listed within maximum wait + 1 s
//   idle                              -> processor time near zero
//   a file in a folder made earlier   -> listed within quiet + 100 ms
//   10,000 files in 10,000 new folders -> applied in 300 ms or less, the
//                                        next lone change within quiet + 2.5 s
//   200,000 rewrites of 1,000 files   -> layer bytes and search time bounded
//   resident memory after churn       -> back near the figure after start
//   a 3,000-deep chain, then a file elsewhere -> listed within quiet + 1 s
//   3,000 files at the bottom of a 400-deep chain of 255-byte names
//                                     -> peak no more than 32 MiB above the
//                                        resident size before them
//   a tree of N entries moved in      -> peak no more than a fresh collection's
//                                        of the volume as it then stands
//   a folder moved away and back R times, at several subtree sizes
//                                     -> the watch thread's processor time per
//                                        round trip does not grow with the size
//   two such folders exchanged and back R times (renameat2 RENAME_EXCHANGE)
//                                     -> the same, and about what a round trip
//                                        of renames costs
//   N processes started together, each renaming every folder of a parent
//   of its own once (an empty folder, or one with folders below)
//                                     -> the watch thread's processor time per
//                                        move does not grow with N nor with the
//                                        folders below (beside one process's),
//                                        and a file made afterwards in every
//                                        moved folder and below is listed
// A scenario that never completes ends at --timeout S (default 30) and
// prints "not found within S s".
//
// With --storm-servers, only the rename storm runs, through real
// vorna-service programs side by side (each as the unprivileged user
// nobody, on an ext4 image loop-mounted in a mount namespace of this
// process's own; needs root): N processes each rename the folders of a
// parent of their own to and fro until --storm-moves moves are done, at
// the kernel's queue size as the host has it. Each round starts every
// server afresh on a fresh image, the servers taking turns; per server and
// N it prints the rounds whose records were lost (the volume's rescans),
// how long the volume took to settle after the last rename (watched,
// nothing pending, no new generation: median and worst), and whether a
// file made in every folder afterwards was listed.
//   --storm-servers LABEL=PATH[:JOIN_MS],...  the programs; JOIN_MS sets
//                                             VORNA_SYNC_MOVE_JOIN_MS
//   --storm-rounds R (default 8)  --storm-moves M (default 100000)
//   --processes (default there 4,8)  --concurrent-folders F (default 500)
//
//   sync_bench [--entries N] [--repeat R] [--idle-seconds S] [--timeout S]
//              [--settle-seconds S] [--move-entries N] [--depth D]
//              [--names-depth D] [--round-trips R] [--processes 1,2,4]
//              [--concurrent-folders F] [--only CASES]
//   sync_bench --storm-servers LABEL=PATH[:JOIN_MS],... [--storm-rounds R]
//              [--storm-moves M] [--processes 4,8] [--concurrent-folders F]
//
// The trees are built afresh below $TMPDIR (the benchmark changes them).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "platform/fd.h"
#include "platform/heap.h"
#include "platform/inotify.h"
#include "platform/process_stats.h"
#include "service/volumes/index_volume.h"
#include "service/worker/query_views.h"
#include "service/worker/worker.h"
#include "tests/service/live_worker.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/service_child.h"
#include "transport/frame_io.h"

using namespace vorna;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* usage =
    "usage: sync_bench [--entries N] [--repeat R] [--idle-seconds S] [--timeout S]\n"
    "                  [--settle-seconds S] [--move-entries N] [--depth D] [--names-depth D]\n"
    "                  [--round-trips R] [--processes 1,2,4] [--concurrent-folders F] [--only CASES]\n"
    "  --entries N         entries of the watched tree (default 1000000)\n"
    "  --repeat R          runs of the single-file case (default 7)\n"
    "  --idle-seconds S    how long the idle volume is measured (default 10)\n"
    "  --timeout S         when a case that never completes gives up (default 30)\n"
    "  --settle-seconds S  wait before resident memory is read after the churn (default 30)\n"
    "  --move-entries N    entries of the tree moved in (default: --entries)\n"
    "  --fresh-of ROOT     only collect ROOT afresh and print \"fresh <peak MiB> <entries>\" (what the\n"
    "                      move-in case runs in a child process)\n"
    "  --depth D           folders of the deep chain (default 3000)\n"
    "  --names-depth D     folders of the chain of 255-byte names (default 400)\n"
    "  --round-trips R     moves away and back of the round-trip case (default 1000)\n"
    "  --processes LIST    how many processes rename at once in the concurrent case (default 1,2,4)\n"
    "  --concurrent-folders F  folders each of those processes renames (default 500)\n"
    "  --only CASES        these cases only, comma-separated: single, burst, idle, newdir, many,\n"
    "                      rewrites, resident, deep, deepnames, movein, roundtrip, exchange,\n"
    "                      concurrent\n"
    "  --storm-servers LABEL=PATH[:JOIN_MS],...  only the rename storm, through these vorna-service\n"
    "                      programs side by side (root; JOIN_MS sets VORNA_SYNC_MOVE_JOIN_MS)\n"
    "  --storm-rounds R    rounds of each server and process count (default 8)\n"
    "  --storm-moves M     renames of one storm, all processes together (default 100000)\n"
    "                      (default: all)\n"
    "The trees are built afresh below $TMPDIR.\n";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

uint64_t search_total(service::WorkerState& state, const std::string& query) {
  const std::string reply = service::handle_request_bytes(
      state, R"({"id":1,"type":"search","limit":1,"query":)" + nlohmann::json(query).dump() + "}");
  const auto j = nlohmann::json::parse(reply);
  return j.value("total", uint64_t{0});
}

// Polls search every 2 ms until it counts `want` matches; ms from `start`,
// or -1 after `limit_ms`.
double until_listed(service::WorkerState& state, const std::string& query, uint64_t want,
                    Clock::time_point start, double limit_ms) {
  while (ms_since(start) < limit_ms) {
    if (search_total(state, query) >= want) return ms_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

using Json = nlohmann::json;

Json volume_status(service::WorkerState& state) {
  const auto j = Json::parse(service::handle_request_bytes(state, R"({"id":1,"type":"status"})"));
  return j["volumes"].empty() ? Json() : j["volumes"][0];
}

// Waits until nothing is pending and the volume is watched, over a few
// polls in a row; false after `limit_ms`.
bool settle(service::WorkerState& state, double limit_ms) {
  const auto start = Clock::now();
  int calm = 0;
  uint64_t updates = 0;
  while (ms_since(start) < limit_ms) {
    const Json v = volume_status(state);
    const bool idle = v.value("pending_events", uint64_t{1}) == 0 && v.value("sync", "") == "watching";
    const uint64_t u = v.value("updates", uint64_t{0});
    calm = idle && u == updates ? calm + 1 : 0;
    updates = u;
    if (calm >= 5) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// " [sync S, N events pending]": what the volume was doing when a
// scenario gave up on it.
std::string sync_text(service::WorkerState& state) {
  const Json v = volume_status(state);
  return " [sync " + v.value("sync", std::string("?")) + ", " + std::to_string(v.value("pending_events", uint64_t{0})) +
         " events pending]";
}

// Milliseconds of one first page of `query` (100 rows), the best of five.
double search_ms(service::WorkerState& state, const std::string& query) {
  double best = 1e18;
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    (void)service::handle_request_bytes(state, R"({"id":1,"type":"search","query":)" + Json(query).dump() + "}");
    best = std::min(best, ms_since(t));
  }
  return best;
}

// Resident, anonymous resident and peak resident bytes of this process.
struct Resident {
  double rss_mb = 0, anon_mb = 0, peak_mb = 0;
};
Resident resident() {
  Resident r;
  std::ifstream in("/proc/self/status");
  std::string key;
  double kb = 0;
  while (in >> key) {
    if (key == "VmRSS:" && in >> kb) r.rss_mb = kb / 1024;
    else if (key == "RssAnon:" && in >> kb) r.anon_mb = kb / 1024;
    else if (key == "VmHWM:" && in >> kb) r.peak_mb = kb / 1024;
  }
  return r;
}
// Starts the peak resident figure again from the present one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string listed_text(double ms, double limit_ms) {
  char buf[64];
  if (ms < 0) std::snprintf(buf, sizeof buf, "not found within %.0f s", limit_ms / 1000);
  else std::snprintf(buf, sizeof buf, "%.0f ms", ms);
  return buf;
}

// rm -r by descriptors: the deep chain is longer than a path may be.
void remove_at(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(dir_fd, name, 0);
    return;
  }
  if (DIR* d = ::fdopendir(fd)) {
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    for (const std::string& n : names) remove_at(::dirfd(d), n.c_str());
    ::closedir(d);
  } else {
    ::close(fd);
  }
  ::unlinkat(dir_fd, name, AT_REMOVEDIR);
}


// `groups` × 20 × x/y folders below `big` (81 per group); returns how many.
int make_round_trip_tree(const std::string& big, int groups) {
  ::mkdir(big.c_str(), 0755);
  int folders = 0;
  for (int g = 0; g < groups; ++g) {
    const std::string e = big + "/e" + std::to_string(g);
    ::mkdir(e.c_str(), 0755);
    ++folders;
    for (int c = 0; c < 20; ++c) {
      const std::string d = e + "/c" + std::to_string(c);
      ::mkdir(d.c_str(), 0755);
      ::mkdir((d + "/x").c_str(), 0755);
      ::mkdir((d + "/x/y").c_str(), 0755);
      folders += 3;
    }
  }
  return folders;
}

// A folder with `groups` × 20 × x/y folders below, moved away and back
// `trips` times; or, with `exchange`, two such folders exchanged and
// exchanged back (renameat2 RENAME_EXCHANGE) `trips` times. Then a file
// elsewhere. Prints the watch thread's processor time per round trip and
// when the file was listed.
void round_trips(service::WorkerState& state, const std::string& tree, int groups, int trips, double timeout_ms,
                 bool exchange) {
  const std::string top = tree + (exchange ? "zqswap" : "zqpub") + std::to_string(groups) + "/";
  const std::string big = top + "big", away = top + "big2";
  ::mkdir(top.c_str(), 0755);
  const int folders = make_round_trip_tree(big, groups);
  if (exchange) make_round_trip_tree(away, groups);
  settle(state, timeout_ms);
  const double cpu0 = bench::threads_cpu_ms("vorna-watch");
  auto t = Clock::now();
  for (int i = 0; i < trips; ++i) {
    bool ok = true;
    if (exchange) {
      for (int k = 0; k < 2 && ok; ++k) {
        ok = ::renameat2(AT_FDCWD, big.c_str(), AT_FDCWD, away.c_str(), RENAME_EXCHANGE) == 0;
      }
    } else {
      ok = ::rename(big.c_str(), away.c_str()) == 0 && ::rename(away.c_str(), big.c_str()) == 0;
    }
    if (!ok) std::perror("rename");
  }
  const double moved_ms = ms_since(t);
  const std::string name = std::string(exchange ? "zqafterexchanges" : "zqafterroundtrips") + std::to_string(groups);
  t = Clock::now();
  touch(tree + name);
  const double listed = until_listed(state, name, 1, t, timeout_ms);
  const double cpu1 = bench::threads_cpu_ms("vorna-watch");
  std::printf("%d %s of %s with %d folders below: made in %.0f ms; a file made after them listed "
              "after %s%s; watch thread %.3f ms of processor time per round trip\n",
              trips, exchange ? "exchanges and back" : "round trips", exchange ? "two folders" : "a folder", folders,
              moved_ms, listed_text(listed, timeout_ms).c_str(), listed < 0 ? sync_text(state).c_str() : "",
              (cpu1 - cpu0) / trips);
  std::fflush(stdout);
}

// The folders moved by one process of the concurrent case: `parent`/d<I>
// to `parent`/e<I>, made with `below` folders under each (3 × c<J>/x<K>
// when `below` is 12; none when 0).
struct MoverFolders {
  std::vector<std::string> from, to;
};

MoverFolders make_mover_folders(const std::string& parent, int folders, int below) {
  MoverFolders m;
  ::mkdir(parent.c_str(), 0755);
  for (int i = 0; i < folders; ++i) {
    const std::string d = parent + "/d" + std::to_string(i);
    ::mkdir(d.c_str(), 0755);
    for (int j = 0; j < below / 4; ++j) {
      const std::string c = d + "/c" + std::to_string(j);
      ::mkdir(c.c_str(), 0755);
      for (int k = 0; k < 3; ++k) ::mkdir((c + "/x" + std::to_string(k)).c_str(), 0755);
    }
    m.from.push_back(d);
    m.to.push_back(parent + "/e" + std::to_string(i));
  }
  return m;
}

// Every folder below `top`, `top` included.
std::vector<std::string> folders_below(const std::string& top) {
  std::vector<std::string> out{top};
  for (size_t at = 0; at < out.size(); ++at) {
    DIR* d = ::opendir(out[at].c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        out.push_back(out[at] + "/" + e->d_name);
      }
    }
    ::closedir(d);
  }
  return out;
}

// `processes` processes, each with a parent folder of its own holding
// `folders` folders with `below` folders under each, are let go together
// and each renames every folder of its parent once: the records of their
// moves interleave in the one queue of the watch. Once the volume has
// settled, a file is made in every folder of the case. Prints the watch
// thread's processor time per move beside `baseline` (one process's figure
// with empty folders, when known) and how many of those files were listed;
// returns the time per move.
double concurrent_moves(service::WorkerState& state, const std::string& tree, int processes, int folders, int below,
                        double timeout_ms, std::optional<double> baseline) {
  const std::string top = tree + "zqconc" + std::to_string(processes) + "b" + std::to_string(below);
  ::mkdir(top.c_str(), 0755);
  std::vector<MoverFolders> movers;
  for (int p = 0; p < processes; ++p) {
    movers.push_back(make_mover_folders(top + "/w" + std::to_string(p), folders, below));
  }
  settle(state, timeout_ms);
  // The children wait on the gate's read end until it is closed, then
  // make their renames and nothing else (fork of a process with threads:
  // only async-signal-safe calls in the child).
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    return -1;
  }
  std::vector<pid_t> children;
  for (const MoverFolders& m : movers) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      int failed = 0;
      for (size_t i = 0; i < m.from.size(); ++i) failed += ::rename(m.from[i].c_str(), m.to[i].c_str()) != 0;
      ::_exit(failed == 0 ? 0 : 1);
    }
    if (pid < 0) std::perror("fork");
    else children.push_back(pid);
  }
  ::close(gate[0]);
  const double cpu0 = bench::threads_cpu_ms("vorna-watch");
  const auto t = Clock::now();
  ::close(gate[1]);
  int failed = 0;
  for (const pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  const double moved_ms = ms_since(t);
  const bool settled = settle(state, 4 * timeout_ms);
  const double cpu1 = bench::threads_cpu_ms("vorna-watch");
  const double per_move = (cpu1 - cpu0) / (static_cast<double>(processes) * folders);

  const std::string probe = "zqcprobe-n" + std::to_string(processes) + "-b" + std::to_string(below) + "-";
  const std::vector<std::string> all = folders_below(top);
  for (const std::string& d : all) touch(d + "/" + probe);
  const auto t_probe = Clock::now();
  (void)until_listed(state, probe, all.size(), t_probe, timeout_ms);
  const uint64_t listed = search_total(state, probe);

  char versus[96] = "the baseline";
  if (baseline && *baseline > 0) {
    std::snprintf(versus, sizeof versus, "%.2f x one process's with empty folders", per_move / *baseline);
  }
  std::printf("%d process%s x %d folders (%d below each) renamed at once in %.0f ms%s%s; watch thread %.4f ms of "
              "processor time per move (%s); a file made in each of the %zu folders afterwards: %llu listed%s\n",
              processes, processes == 1 ? "" : "es", folders, below, moved_ms, failed ? ", some renames failed" : "",
              settled ? "" : (", never settled" + sync_text(state)).c_str(), per_move, versus, all.size(),
              static_cast<unsigned long long>(listed), listed == all.size() ? "" : "   (target: every one)");
  std::fflush(stdout);
  testsupport::remove_tree(top);  // its watches go back to the user's limit
  settle(state, 4 * timeout_ms);
  return per_move;
}


// ---- The rename storm through real servers (--storm-servers) ----

struct StormServer {
  std::string label, program;
  int join_ms = -1;  // -1: the server's own
};

struct StormRound {
  bool overflowed = false, settled = false;
  double settle_ms = -1, storm_ms = 0;
  uint64_t probes = 0, listed = 0;
};

Json ask(const platform::Fd& fd, const Json& req) {
  const std::string text = req.dump();
  if (!transport::write_frame(fd, std::as_bytes(std::span(text)))) return Json();
  auto reply = transport::read_frame(fd, 64u << 20);
  if (!reply) return Json();
  return Json::parse(std::string(reinterpret_cast<const char*>(reply->data()), reply->size()), nullptr, false);
}

// The server's entry of the volume (the newest), and the generation.
std::pair<Json, uint64_t> served_volume(const platform::Fd& fd, const std::string& mount) {
  const Json r = ask(fd, {{"id", 2}, {"type", "status"}});
  Json found;
  if (!r.is_object()) return {found, 0};
  for (const Json& v : r.value("volumes", Json::array())) {
    if (v.value("mount", std::string()) == mount) found = v;
  }
  return {found, r.value("generation", uint64_t{0})};
}

// Ms from `from` to the first of three polls in a row (150 ms apart) that
// find the volume watched with nothing pending and the same generation;
// -1 after `limit_ms`.
double served_settle(const platform::Fd& fd, const std::string& mount, Clock::time_point from, double limit_ms) {
  int calm = 0;
  uint64_t generation = 0;
  double first_calm = -1;
  while (ms_since(from) < limit_ms) {
    const auto [v, g] = served_volume(fd, mount);
    const bool idle = !v.is_null() && v.value("pending_events", uint64_t{1}) == 0 && v.value("sync", "") == "watching";
    if (idle && g == generation) {
      if (calm++ == 0) first_calm = ms_since(from);
      if (calm >= 3) return first_calm;
    } else {
      calm = 0;
    }
    generation = g;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return -1;
}

// One storm against one server: a fresh image with `processes` parents
// of `folders` folders (each with a folder s below), the server started
// on it, the renames, then the settle and the probe of every folder.
StormRound storm_round(const StormServer& server, const std::string& scratch, int processes, int folders,
                       uint64_t moves, double timeout_ms) {
  constexpr uid_t nobody = 65534;
  StormRound out;
  testsupport::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const std::string run_dir = tmp.path() + "/run";
  ::mkdir(run_dir.c_str(), 0700);
  if (::chown(run_dir.c_str(), nobody, nobody) != 0) return out;
  testsupport::LoopImages images(tmp.path());
  const uint64_t image_bytes = (64ull << 20) + uint64_t(processes) * folders * 16384;
  if (!images.make("a", image_bytes, nobody) || !images.mount("a")) {
    std::fprintf(stderr, "storm: no image (mke2fs or a loop device missing)\n");
    return out;
  }
  (void)scratch;
  const std::string mount = images.mount_point("a");
  for (int k = 0; k < processes; ++k) {
    const std::string p = mount + "/w" + std::to_string(k);
    ::mkdir(p.c_str(), 0755);
    for (int i = 0; i < folders; ++i) {
      const std::string d = p + "/d" + std::to_string(i);
      ::mkdir(d.c_str(), 0755);
      ::mkdir((d + "/s").c_str(), 0755);
    }
  }
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + run_dir};
  if (server.join_ms >= 0) env.push_back("VORNA_SYNC_MOVE_JOIN_MS=" + std::to_string(server.join_ms));
  testsupport::ServiceChild child(server.program, {"--console", "--pipe-suffix", "bench", "--volumes", mount}, nobody,
                                  env);
  if (!child.wait_log("시작 수집 완료", std::chrono::milliseconds(static_cast<int64_t>(timeout_ms)))) {
    std::fprintf(stderr, "storm: %s did not start:\n%s\n", server.label.c_str(), child.log().c_str());
    return out;
  }
  const platform::Fd fd = testsupport::connect_as(run_dir + "/vornafile-engine-bench.sock", nobody);
  if (!fd.valid()) return out;
  const std::string mount_name = mount + "/";  // as the server names the volume
  (void)served_settle(fd, mount_name, Clock::now(), timeout_ms);
  const uint64_t rescans0 = served_volume(fd, mount_name).first.value("rescans", uint64_t{0});

  // Each process renames d<I> to e<I> for every I, then back, and so on,
  // until its share of the moves is done.
  const uint64_t share = moves / static_cast<uint64_t>(processes);
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return out;
  std::vector<pid_t> children;
  for (int k = 0; k < processes; ++k) {
    std::vector<std::string> d, e;
    for (int i = 0; i < folders; ++i) {
      d.push_back(mount + "/w" + std::to_string(k) + "/d" + std::to_string(i));
      e.push_back(mount + "/w" + std::to_string(k) + "/e" + std::to_string(i));
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      int failed = 0;
      for (uint64_t m = 0; m < share; ++m) {
        const size_t i = m % d.size();
        const bool back = (m / d.size()) % 2 == 1;
        failed += ::rename((back ? e : d)[i].c_str(), (back ? d : e)[i].c_str()) != 0;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    if (pid > 0) children.push_back(pid);
  }
  ::close(gate[0]);
  const auto t = Clock::now();
  ::close(gate[1]);
  for (const pid_t pid : children) {
    int status = 0;
    (void)::waitpid(pid, &status, 0);
  }
  out.storm_ms = ms_since(t);
  const auto storm_end = Clock::now();
  out.settle_ms = served_settle(fd, mount_name, storm_end, 4 * timeout_ms);
  out.settled = out.settle_ms >= 0;
  out.overflowed = served_volume(fd, mount_name).first.value("rescans", uint64_t{0}) > rescans0;

  // A file in every folder: each must be listed.
  const std::vector<std::string> all = folders_below(mount);
  std::vector<std::string> probed;
  for (const std::string& d : all) {
    if (d == mount || d.ends_with("/lost+found")) continue;
    touch(d + "/zqstormprobe");
    probed.push_back(d);
  }
  out.probes = probed.size();
  // Past the server's debounce before its state counts, then until every
  // probe is listed or the count holds still for 5 s.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  (void)served_settle(fd, mount_name, Clock::now(), 4 * timeout_ms);
  Json r;
  for (auto still = Clock::now(); ms_since(still) < 5000;) {
    r = ask(fd, {{"id", 7}, {"type", "search"}, {"query", "zqstormprobe"}, {"limit", 100000}});
    const uint64_t n = r.is_object() ? r.value("total", uint64_t{0}) : 0;
    if (n != out.listed) still = Clock::now();
    out.listed = n;
    if (n == out.probes) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (out.listed != out.probes && r.is_object()) {
    // Which folders were not followed: the first few, to trace them. A
    // reply holds a page of the rows, so every page is read.
    std::set<std::string> listed;
    for (uint64_t offset = 0;;) {
      const Json page = ask(fd, {{"id", 8}, {"type", "search"}, {"query", "zqstormprobe"}, {"offset", offset},
                                 {"limit", 100000}});
      const Json rows = page.is_object() ? page.value("rows", Json::array()) : Json::array();
      for (const Json& row : rows) listed.insert(row.value("path", std::string()));
      if (rows.empty()) break;
      offset += rows.size();
    }
    int shown = 0;
    for (const std::string& d : probed) {
      if (listed.contains(d + "/zqstormprobe") || shown++ >= 6) continue;
      std::printf("    not listed: %s\n", d.c_str());
    }
    std::printf("    volume: %s\n", served_volume(fd, mount_name).first.dump().c_str());
  }
  return out;
}

int storm_bench(const std::vector<StormServer>& servers, const std::vector<int>& processes, int folders, int rounds,
                uint64_t moves, double timeout_ms) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "storm: needs root (loop-mounted images, a server as nobody)\n");
    return 2;
  }
  if (const std::string why = testsupport::enter_private_mount_namespace(); !why.empty()) {
    std::fprintf(stderr, "storm: %s\n", why.c_str());
    return 2;
  }
  const auto queued = platform::max_queued_events();
  std::printf("rename storm: %llu moves, %d rounds, %d folders per process, kernel queue %llu records\n",
              static_cast<unsigned long long>(moves), rounds, folders,
              static_cast<unsigned long long>(queued ? *queued : 0));
  for (const int n : processes) {
    std::map<std::string, std::vector<StormRound>> got;
    for (int r = 0; r < rounds; ++r) {
      for (const StormServer& s : servers) {
        const StormRound one = storm_round(s, "", n, folders, moves, timeout_ms);
        std::printf("  %d processes, round %d, %-12s storm %6.0f ms, %s, settled after %s, %llu of %llu probes listed\n",
                    n, r + 1, s.label.c_str(), one.storm_ms, one.overflowed ? "overflowed" : "no overflow",
                    one.settled ? (std::to_string(static_cast<int>(one.settle_ms)) + " ms").c_str() : "never",
                    static_cast<unsigned long long>(one.listed), static_cast<unsigned long long>(one.probes));
        std::fflush(stdout);
        got[s.label].push_back(one);
      }
    }
    std::printf("%d processes, %llu moves:\n", n, static_cast<unsigned long long>(moves));
    for (const StormServer& s : servers) {
      const auto& rows = got[s.label];
      std::vector<double> settle;
      int overflowed = 0, unsettled = 0, unlisted = 0;
      for (const StormRound& x : rows) {
        overflowed += x.overflowed;
        if (x.settled) settle.push_back(x.settle_ms / 1000);
        else ++unsettled;
        unlisted += x.listed != x.probes;
      }
      std::printf("  %-12s overflowed %d of %zu, settle median %.1f s, worst %.1f s%s, rounds with probes unlisted: %d\n",
                  s.label.c_str(), overflowed, rows.size(), median(settle),
                  settle.empty() ? 0.0 : *std::max_element(settle.begin(), settle.end()),
                  unsettled ? (", " + std::to_string(unsettled) + " never settled").c_str() : "", unlisted);
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

// A fresh collection of `root` as the service's first collection runs it,
// in a process of its own (the caller's heap holds pages freed by earlier
// work, which would hide part of a collection's cost): prints "fresh
// <peak rise in MiB> <entries>".
int fresh_collection_of(const std::string& root) {
  auto state = service::testing::scratch_worker(root, std::make_shared<service::testing::ProbeAnswer>());
  const size_t index = state->volumes().append(
      service::new_volume_status(service::testing::scratch_volume(root, "uuid:first")));
  const Resident before = resident();
  reset_peak();
  service::index_and_watch_volume(state, index);
  service::wait_for_warmups(*state);
  const double rise = resident().peak_mb - before.rss_mb;
  const uint64_t entries = state->volumes().read([&](const auto& t) { return t.at(index).entries; });
  std::printf("fresh %.1f %llu\n", rise, static_cast<unsigned long long>(entries));
  std::fflush(stdout);
  service::stop_all_sync(*state);
  return 0;
}

int main(int argc, char** argv) {
  // As vorna-service does before its first thread: the resident figures
  // must be the server's.
  platform::limit_heap_retention();
  uint64_t entries = 1'000'000;
  int repeat = 7;
  int idle_seconds = 10;
  double timeout_ms = 30000;
  int settle_seconds = 30;
  uint64_t move_entries = 0;  // 0: as many as --entries
  int depth = 3000;
  int names_depth = 400;
  int trips = 1000;
  std::vector<int> processes = {1, 2, 4};
  int concurrent_folders = 500;
  std::string only;  // empty: every case
  std::vector<StormServer> storm_servers;
  int storm_rounds = 8;
  uint64_t storm_moves = 100'000;
  bool processes_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("%s", usage);
      return 0;
    }
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--entries") entries = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--repeat") repeat = std::atoi(argv[i + 1]);
    else if (a == "--idle-seconds") idle_seconds = std::atoi(argv[i + 1]);
    else if (a == "--timeout") timeout_ms = 1000 * std::atof(argv[i + 1]);
    else if (a == "--settle-seconds") settle_seconds = std::atoi(argv[i + 1]);
    else if (a == "--move-entries") move_entries = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--depth") depth = std::atoi(argv[i + 1]);
    else if (a == "--names-depth") names_depth = std::atoi(argv[i + 1]);
    else if (a == "--round-trips") trips = std::atoi(argv[i + 1]);
    else if (a == "--concurrent-folders") concurrent_folders = std::atoi(argv[i + 1]);
    else if (a == "--storm-rounds") storm_rounds = std::atoi(argv[i + 1]);
    else if (a == "--storm-moves") storm_moves = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--storm-servers") {
      for (std::string_view list = argv[i + 1]; !list.empty();) {
        const size_t comma = list.find(',');
        std::string_view one = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        const size_t eq = one.find('=');
        if (eq == std::string_view::npos) continue;
        StormServer s{std::string(one.substr(0, eq)), std::string(one.substr(eq + 1))};
        if (const size_t colon = s.program.rfind(':'); colon != std::string::npos) {
          s.join_ms = std::atoi(s.program.c_str() + colon + 1);
          s.program.resize(colon);
        }
        storm_servers.push_back(std::move(s));
      }
    }
    else if (a == "--processes") {
      processes_given = true;
      processes.clear();
      for (const char* at = argv[i + 1]; *at != '\0';) {
        char* end = nullptr;
        const long n = std::strtol(at, &end, 10);
        if (end == at) break;
        if (n > 0) processes.push_back(static_cast<int>(n));
        at = *end == ',' ? end + 1 : end;
      }
    }
    else if (a == "--only") only = "," + std::string(argv[i + 1]) + ",";
    else if (a == "--fresh-of") return fresh_collection_of(argv[i + 1]);
  }
  const auto runs = [&](const char* name) { return only.empty() || only.find("," + std::string(name) + ",") != std::string::npos; };
  if (move_entries == 0) move_entries = entries;
  if (!storm_servers.empty()) {
    return storm_bench(storm_servers, processes_given ? processes : std::vector<int>{4, 8}, concurrent_folders,
                       storm_rounds, storm_moves, timeout_ms);
  }

  // The scratch worker of the tests, whose probe maps the tree's root.
  service::testing::LiveWorker w;
  testsupport::FixtureOptions options;
  options.entries = entries;
  std::printf("building a tree of %llu entries...\n", static_cast<unsigned long long>(entries));
  std::fflush(stdout);
  auto built = testsupport::build_fixture_tree(w.root() + "tree", options);
  if (!built) {
    std::fprintf(stderr, "building the tree failed: %s\n", std::strerror(built.error().err));
    return 1;
  }
  const size_t index = w.add_volume();
  const Resident before_index = resident();
  reset_peak();
  auto t = Clock::now();
  service::index_and_watch_volume(w.state(), index);
  const double fresh_peak_mb = resident().peak_mb - before_index.rss_mb;
  const service::VolumeStatus s = w.status(index);
  std::printf("indexed and watched in %.0f ms: %llu entries, %llu folders; sync %s; peak +%.0f MiB\n", ms_since(t),
              static_cast<unsigned long long>(s.entries), static_cast<unsigned long long>(built->folders + 1),
              std::string(service::sync_state_text(s.sync)).c_str(), fresh_peak_mb);
  if (s.sync != service::SyncState::watching) {
    std::fprintf(stderr, "not watched: %s\n", s.watch_error.value_or("").c_str());
    return 1;
  }
  const double quiet_ms = 300, max_wait_ms = 2000;  // the defaults
  service::wait_for_warmups(*w.state());  // the name order is cached, as in service
  const Resident at_start = resident();
  const std::string tree = w.root() + "tree/";

  // First, while the volume is quiet: a folder moved away and back, at
  // three sizes of its subtree.
  if (runs("roundtrip")) {
    for (const int groups : {10, 40, 160}) round_trips(*w.state(), tree, groups, trips, timeout_ms, false);
  }
  if (runs("exchange")) {
    for (const int groups : {10, 40, 160}) round_trips(*w.state(), tree, groups, trips, timeout_ms, true);
  }
  if (runs("concurrent")) {
    // One process moving empty folders first: the baseline of every row.
    if (std::find(processes.begin(), processes.end(), 1) == processes.end()) processes.insert(processes.begin(), 1);
    std::stable_partition(processes.begin(), processes.end(), [](int n) { return n == 1; });
    std::optional<double> one;
    for (const int below : {0, 12}) {
      for (const int n : processes) {
        const double per_move = concurrent_moves(*w.state(), tree, n, concurrent_folders, below, timeout_ms, one);
        if (!one && per_move > 0) one = per_move;
      }
    }
  }

  if (runs("single")) {
  std::vector<double> single;
  for (int r = 0; r < repeat; ++r) {
    const std::string name = "zqsyncprobe" + std::to_string(r);
    t = Clock::now();
    touch(w.root() + "tree/" + name);
    single.push_back(until_listed(*w.state(), name, 1, t, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::printf("one new file listed after:   median %.0f ms, worst %.0f ms   (target < %.0f ms)\n",
              median(single), *std::max_element(single.begin(), single.end()), quiet_ms + 100);
  }

  if (runs("burst")) {
  std::vector<double> burst;
  for (int r = 0; r < std::max(1, repeat / 3); ++r) {
    const std::string dir = w.root() + "tree/zqburst" + std::to_string(r);
    const std::string stem = "zqburstfile" + std::to_string(r) + "x";
    t = Clock::now();
    ::mkdir(dir.c_str(), 0755);
    for (int i = 0; i < 10000; ++i) touch(dir + "/" + stem + std::to_string(i));
    const double made_ms = ms_since(t);
    burst.push_back(until_listed(*w.state(), stem, 10000, t, 30000));
    std::printf("  burst %d: made in %.0f ms, all listed after %.0f ms\n", r, made_ms, burst.back());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::printf("10,000 changes listed after: median %.0f ms, worst %.0f ms   (target < %.0f ms)\n",
              median(burst), *std::max_element(burst.begin(), burst.end()), max_wait_ms + 1000);
  }

  if (runs("idle")) {
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the last commit and warm-up end
  const auto cpu0 = platform::process_cpu_ms();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const auto cpu1 = platform::process_cpu_ms();
  if (cpu0 && cpu1) {
    std::printf("idle watched volume: %.1f ms of processor time in %d s   (target: near 0)\n", *cpu1 - *cpu0,
                idle_seconds);
  }
  }
  service::WorkerState& state = *w.state();

  // A folder made, a pause past the quiet period, then a file inside it;
  // the same for the inner folder of a `mkdir -p` pair.
  for (const bool nested : {false, true}) {
    if (!runs("newdir")) break;
    std::vector<double> inside;
    for (int r = 0; r < std::max(1, repeat / 2); ++r) {
      const std::string tag = std::string(nested ? "zqnested" : "zqnewdir") + std::to_string(r);
      const std::string dir = tree + tag + (nested ? "/" + tag + "in" : "");
      ::mkdir((tree + tag).c_str(), 0755);
      if (nested) ::mkdir(dir.c_str(), 0755);
      until_listed(state, tag, nested ? 2 : 1, Clock::now(), timeout_ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(quiet_ms) + 700));
      const std::string name = "zqfilein" + tag;
      t = Clock::now();
      touch(dir + "/" + name);
      inside.push_back(until_listed(state, name, 1, t, timeout_ms));
      if (inside.back() < 0) break;  // the rest would time out the same way
    }
    const double worst = *std::max_element(inside.begin(), inside.end());
    const bool lost = std::ranges::any_of(inside, [](double v) { return v < 0; });
    std::printf("file in a %s made earlier: %s   (target < %.0f ms)\n",
                nested ? "folder of a mkdir -p pair" : "new folder",
                (lost ? listed_text(-1, timeout_ms)
                      : "median " + listed_text(median(inside), timeout_ms) + ", worst " + listed_text(worst, timeout_ms))
                    .c_str(),
                quiet_ms + 100);
  }

  // 10,000 files in 10,000 new folders, then one lone change.
  if (runs("many")) {
    const std::string parent = tree + "zqmany/";
    ::mkdir(parent.c_str(), 0755);
    settle(state, timeout_ms);
    const uint64_t generation0 = volume_status(state)["last_update"].value("generation", uint64_t{0});
    t = Clock::now();
    for (int i = 0; i < 10000; ++i) {
      const std::string dir = parent + "d" + std::to_string(i);
      ::mkdir(dir.c_str(), 0755);
      touch(dir + "/zqmanyfile" + std::to_string(i));
    }
    const double made_ms = ms_since(t);
    // The commits of the burst, each seen in the status while waiting.
    std::map<uint64_t, double> apply_ms;
    double listed = -1;
    for (int poll = 0; ms_since(t) < timeout_ms; ++poll) {
      // The status every 50 ms: a status reply reads the whole layer.
      const Json last = poll % 25 == 0 ? volume_status(state)["last_update"] : Json();
      if (last.is_object() && last.value("generation", uint64_t{0}) > generation0 && last.contains("apply_ms")) {
        apply_ms[last["generation"]] = last["apply_ms"].is_number() ? last["apply_ms"].get<double>() : 0;
      }
      if (search_total(state, "zqmanyfile") >= 10000) {
        listed = ms_since(t);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Json last = volume_status(state)["last_update"];
    if (last.is_object() && last.value("generation", uint64_t{0}) > generation0 && last.contains("apply_ms")) {
      apply_ms[last["generation"]] = last["apply_ms"].is_number() ? last["apply_ms"].get<double>() : 0;
    }
    double sum = 0, largest = 0;
    for (const auto& [g, ms] : apply_ms) sum += ms, largest = std::max(largest, ms);
    std::printf("10,000 files in 10,000 new folders: made in %.0f ms, all listed after %s%s; %zu commits, "
                "apply %.0f ms in all, largest %.0f ms   (target <= 300 ms)\n",
                made_ms, listed_text(listed, timeout_ms).c_str(), listed < 0 ? sync_text(state).c_str() : "",
                apply_ms.size(), sum, largest);
    t = Clock::now();
    touch(tree + "zqloneafter");
    const double lone = until_listed(state, "zqloneafter", 1, t, timeout_ms);
    std::printf("  the next lone change listed after: %s   (target < %.0f ms)\n", listed_text(lone, timeout_ms).c_str(),
                quiet_ms + 2500);
  }

  // 200,000 rewrites of 1,000 files.
  if (runs("rewrites")) {
    const std::string dir = tree + "zqrewrite/";
    ::mkdir(dir.c_str(), 0755);
    for (int i = 0; i < 1000; ++i) touch(dir + "zqrw" + std::to_string(i));
    settle(state, timeout_ms);
    const Json v0 = volume_status(state);
    const double layer0 = v0["memory_bytes"].value("delta", 0.0) / 1048576;
    const double search0 = search_ms(state, "e");
    t = Clock::now();
    for (int pass = 0; pass < 200; ++pass) {
      for (int i = 0; i < 1000; ++i) {  // one more byte each time: a new size and time
        const std::string path = dir + "zqrw" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) continue;
        if (::write(fd, "r", 1) < 0) std::perror("write");
        ::close(fd);
      }
    }
    const double made_ms = ms_since(t);
    const bool settled = settle(state, 4 * timeout_ms);
    const Json v1 = volume_status(state);
    const double layer1 = v1["memory_bytes"].value("delta", 0.0) / 1048576;
    const double search1 = search_ms(state, "e");
    std::printf("200,000 rewrites of 1,000 files (made in %.0f ms)%s: layer %.1f -> %.1f MiB, search \"e\" %.1f -> %.1f ms, "
                "compactions %llu -> %llu, pending compaction %s   (target: layer and search time near their start)\n",
                made_ms, settled ? "" : (" not settled" + sync_text(state)).c_str(), layer0, layer1, search0, search1,
                static_cast<unsigned long long>(v0.value("compactions", uint64_t{0})),
                static_cast<unsigned long long>(v1.value("compactions", uint64_t{0})),
                v1["pending_compact"].is_null() ? "none" : v1["pending_compact"].dump().c_str());
  }

  // What the churn made removed again; resident memory once it has settled.
  if (runs("resident")) {
    for (const char* name : {"zqmany", "zqrewrite"}) {
      const int root_fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      remove_at(root_fd, name);
      ::close(root_fd);
    }
    const bool settled = settle(state, 4 * timeout_ms);
    std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
    const Resident now = resident();
    std::printf("resident after start %.0f MiB (anonymous %.0f), %d s after the churn was removed%s %.0f MiB "
                "(anonymous %.0f)   (target: near the start)\n",
                at_start.rss_mb, at_start.anon_mb, settle_seconds, settled ? "" : (" (not settled" + sync_text(state) + ")").c_str(), now.rss_mb,
                now.anon_mb);
  }

  // A deep chain of 40-byte names made at once, then a file elsewhere.
  bool stuck = false;
  if (runs("deep")) {
    settle(state, timeout_ms);
    const std::string name(40, 'q');
    int at = ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::mkdirat(at, "zqdeep", 0755);
    t = Clock::now();
    for (int i = -1; i < depth && at >= 0; ++i) {
      const char* step = i < 0 ? "zqdeep" : name.c_str();
      if (i >= 0) ::mkdirat(at, step, 0755);
      const int next = ::openat(at, step, O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
    }
    if (at >= 0) ::close(at);
    const double made_ms = ms_since(t);
    t = Clock::now();
    touch(tree + "zqafterdeep");
    const double listed = until_listed(state, "zqafterdeep", 1, t, timeout_ms);
    stuck = listed < 0;
    std::printf("a %d-deep chain made in %.0f ms, then a file elsewhere listed after: %s%s   (target < %.0f ms)\n", depth,
                made_ms, listed_text(listed, timeout_ms).c_str(), stuck ? sync_text(state).c_str() : "", quiet_ms + 1000);
    const int root_fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    remove_at(root_fd, "zqdeep");
    ::close(root_fd);
  }

  // 3,000 empty files made at the bottom of a chain of the longest names:
  // every change the watch hands over names a path as long as the chain,
  // and what waits for the sync thread must not grow with it.
  if (runs("deepnames") && !stuck) {
    settle(state, timeout_ms);
    const std::string name(255, 'p');
    int at = ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::mkdirat(at, "zqdeepnames", 0755);
    for (int i = -1; i < names_depth && at >= 0; ++i) {
      const char* step = i < 0 ? "zqdeepnames" : name.c_str();
      if (i >= 0) ::mkdirat(at, step, 0755);
      const int next = ::openat(at, step, O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
    }
    const bool chain_settled = settle(state, 4 * timeout_ms);
    const Resident r0 = resident();
    reset_peak();
    t = Clock::now();
    for (int i = 0; i < 3000 && at >= 0; ++i) {
      const std::string file = "zqdnfile" + std::to_string(i);
      const int fd = ::openat(at, file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    const double made_ms = ms_since(t);
    if (at >= 0) ::close(at);
    const double listed = until_listed(state, "zqdnfile", 3000, t, 4 * timeout_ms);
    const bool settled = settle(state, 4 * timeout_ms);
    const Resident r1 = resident();
    const uint64_t rescans0 = w.status(index).rescans;
    std::printf("3,000 files at the bottom of a %d-deep chain of 255-byte names%s: made in %.0f ms, all listed after "
                "%s%s; resident %.0f MiB before, peak %.0f MiB: +%.1f MiB   (target <= +32 MiB)\n",
                names_depth, chain_settled ? "" : " (the chain not settled)", made_ms,
                listed_text(listed, 4 * timeout_ms).c_str(), settled ? "" : sync_text(state).c_str(), r0.rss_mb,
                r1.peak_mb, r1.peak_mb - r0.rss_mb);
    const int root_fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    t = Clock::now();
    remove_at(root_fd, "zqdeepnames");
    ::close(root_fd);
    const bool removed = settle(state, 4 * timeout_ms);
    std::printf("  the chain removed: settled%s after %.0f ms, %llu re-collections, %llu entries, resident %.0f MiB\n",
                removed ? "" : " [not]", ms_since(t),
                static_cast<unsigned long long>(w.status(index).rescans - rescans0),
                static_cast<unsigned long long>(w.status(index).entries), resident().rss_mb);
  }

  // A tree as big as the volume moved in with one rename. Last but for the
  // fresh collection: it is a re-collection, and the spacing of commits (8
  // times the last one) then holds the next change back for seconds.
  std::optional<double> movein_peak_mb;
  if (runs("movein")) {
    testsupport::FixtureOptions more;
    more.entries = move_entries;
    more.seed = 2;
    const std::string outside = w.root() + "../movein";
    std::printf("building a tree of %llu entries to move in...\n", static_cast<unsigned long long>(move_entries));
    std::fflush(stdout);
    if (auto made = testsupport::build_fixture_tree(outside, more); !made) {
      std::fprintf(stderr, "building the tree failed: %s\n", std::strerror(made.error().err));
    } else {
      settle(state, timeout_ms);
      const Resident r0 = resident();
      reset_peak();
      t = Clock::now();
      const uint64_t entries0 = volume_status(state).value("entries", uint64_t{0});
      ::rename(outside.c_str(), (tree + "zqmovedin").c_str());
      const double listed = until_listed(state, "zqmovedin", 1, t, 4 * timeout_ms);
      const bool settled = settle(state, 4 * timeout_ms);
      const Json v = volume_status(state);
      movein_peak_mb = resident().peak_mb - r0.rss_mb;
      std::printf("%llu entries moved in: listed after %s, settled%s after %.0f ms, entries %llu -> %llu; "
                  "peak +%.0f MiB (the first collection's was +%.0f MiB)\n",
                  static_cast<unsigned long long>(move_entries), listed_text(listed, 4 * timeout_ms).c_str(),
                  settled ? "" : " [not]", ms_since(t), static_cast<unsigned long long>(entries0),
                  static_cast<unsigned long long>(v.value("entries", uint64_t{0})), *movein_peak_mb, fresh_peak_mb);
    }
  }

  const service::VolumeStatus after = w.status(index);
  std::printf("commits %llu, re-collections %llu, compactions %llu, sync %s\n",
              static_cast<unsigned long long>(after.updates), static_cast<unsigned long long>(after.rescans),
              static_cast<unsigned long long>(after.compactions),
              std::string(service::sync_state_text(after.sync)).c_str());
  std::fflush(stdout);
  if (stuck) {
    // The sync thread is still inside one apply and would hold the exit up:
    // remove the scratch trees and leave.
    std::printf("the sync thread is still busy: leaving without waiting for it\n");
    std::fflush(stdout);
    testsupport::remove_tree(w.root().substr(0, w.root().size() - 3));  // the scratch folder, "/v/" cut off
    std::_Exit(0);
  }
  if (movein_peak_mb) {
    // What the volume costs collected afresh as it stands after the move:
    // the bound for the move-in's peak.
    settle(state, 4 * timeout_ms);
    t = Clock::now();
    char self[4096] = {};
    const ssize_t self_len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string command =
        "'" + std::string(self, self_len > 0 ? static_cast<size_t>(self_len) : 0) + "' --fresh-of '" + w.root() + "'";
    double fresh_mb = -1;
    unsigned long long fresh_entries = 0;
    if (FILE* child = ::popen(command.c_str(), "r")) {
      if (std::fscanf(child, "fresh %lf %llu", &fresh_mb, &fresh_entries) != 2) fresh_mb = -1;
      ::pclose(child);
    }
    if (fresh_mb >= 0) {
      std::printf("a fresh collection of the volume as it now stands (%llu entries, a process of its own) in %.0f ms: "
                  "peak +%.0f MiB; the move-in's +%.0f MiB   (target: no more)\n",
                  fresh_entries, ms_since(t), fresh_mb, *movein_peak_mb);
    } else {
      std::fprintf(stderr, "the fresh collection failed\n");
    }
  }
  service::stop_all_sync(state);
  return 0;
}
