// startup_bench: how long vorna-service takes from its start to a volume
// "ready", against the collection benchmark's figure on the same tree, and
// how much resident memory it then holds per indexed entry with the name
// order built.
//
//   startup_bench [--entries N] [--dir BASE] [--runs R]
//
// Needs root: it makes (once, kept as BASE/startup-N-s1-v1.img, BASE
// defaulting to $VORNA_BENCH_DIR, else ./bench-data) an ext4 image holding
// the fixture tree of N entries (default 1,000,000), loop-mounts it in a
// mount namespace of its own and runs, R times each (default 3, medians
// shown, after one warm-up walk so both read from the page cache):
//   - build/release/bench/collect_bench --once on the tree, as a process of
//     its own, with the volume's degree of parallel collection (baseline);
//   - vorna-service --console --volumes <the image's root> as nobody, timed
//     from fork to its "<root> ready" log line; then one name-ordered
//     search, and its VmRSS read from /proc. An empty server (--volumes " ")
//     gives the fixed part, taken off before dividing by the entries.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "transport/frame_io.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/service_child.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vorna::testsupport::ServiceChild;

constexpr uid_t server_uid = 65534;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

uint64_t vm_rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

nlohmann::json ask(const vorna::platform::Fd& fd, const nlohmann::json& req) {
  const std::string text = req.dump();
  if (!vorna::transport::write_frame(fd, std::as_bytes(std::span(text)))) return {};
  auto reply = vorna::transport::read_frame(fd, 256u << 20);
  if (!reply) return {};
  return nlohmann::json::parse(std::string(reinterpret_cast<const char*>(reply->data()), reply->size()));
}

// The folder this program was started from (build/release/bench).
std::string own_dir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

struct ServerRun {
  double ready_ms = 0;
  uint64_t rss_kib = 0;
  uint64_t entries = 0;
  unsigned degree = 1;
  nlohmann::json memory;  // the volume's memory_bytes from status: what the index accounts for
};

std::optional<ServerRun> run_server(const std::string& program, const std::string& run_dir,
                                    const std::string& volumes, const std::string& ready_text) {
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + run_dir};
  const auto t0 = Clock::now();
  ServiceChild server(program, {"--console", "--pipe-suffix", "bench", "--volumes", volumes}, server_uid, env);
  if (!server.wait_log(ready_text, 600s)) {
    std::fprintf(stderr, "the server did not get ready:\n%s\n", server.log().c_str());
    return std::nullopt;
  }
  ServerRun r;
  r.ready_ms = ms_since(t0);
  const std::string log = server.log();
  if (const size_t at = log.find("동시성 "); at != std::string::npos) r.degree = std::stoul(log.substr(at + 10));
  const auto client = vorna::testsupport::connect_as(run_dir + "/vornafile-engine-bench.sock", server_uid);
  // A name-ordered page needs every volume's name order.
  const auto found = ask(client, {{"id", 1}, {"type", "search"}, {"query", "a"}, {"limit", 10}});
  const auto status = ask(client, {{"id", 2}, {"type", "status"}});
  if (!found.value("ok", false) || !status.value("ok", false)) {
    std::fprintf(stderr, "the server did not answer: %s\n", server.log().c_str());
    return std::nullopt;
  }
  // The server hands the collection's freed pages back once its start-up
  // collection and name orders are done: read the size after that.
  if (!server.wait_log("시작 수집 완료", 60s)) return std::nullopt;
  std::this_thread::sleep_for(2s);
  r.entries = status.value("entries_total", uint64_t{0});
  for (const auto& v : status.value("volumes", nlohmann::json::array())) {
    if (v.contains("memory_bytes")) r.memory = v["memory_bytes"];
  }
  r.rss_kib = vm_rss_kib(server.pid());
  return r;
}

// Times collect_bench --once on `dir` as a process of its own.
double collect_once_ms(const std::string& dir, unsigned threads) {
  const auto t0 = Clock::now();
  const int rc = vorna::testsupport::run_quietly(
      {own_dir() + "/collect_bench", "--once", dir, "--threads", std::to_string(threads)});
  const double ms = ms_since(t0);
  return rc == 0 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t entries = 1'000'000, runs = 3;
  std::string base = std::getenv("VORNA_BENCH_DIR") ? std::getenv("VORNA_BENCH_DIR") : "bench-data";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--entries" && v) {
      entries = std::stoull(v), ++i;
    } else if (a == "--runs" && v) {
      runs = std::max<uint64_t>(1, std::stoull(v)), ++i;
    } else if (a == "--dir" && v) {
      base = v, ++i;
    } else {
      std::fprintf(stderr, "usage: startup_bench [--entries N] [--dir BASE] [--runs R]\n");
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "startup_bench needs root: it loop-mounts an ext4 image of the fixture tree\n");
    return 2;
  }
  if (const std::string why = vorna::testsupport::enter_private_mount_namespace(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::filesystem::create_directories(base);
  base = std::filesystem::absolute(base).string();
  const std::string program = own_dir() + "/../service/vorna-service";
  const std::string name = "startup-" + std::to_string(entries) + "-s1-v1";
  const std::string done = base + "/" + name + ".done";

  vorna::testsupport::LoopImages images(base);
  const std::string root = images.mount_point(name) + "/";
  if (::access(done.c_str(), F_OK) != 0) {
    // Folders take a block each: room for them and a few written bytes.
    const uint64_t bytes = std::max<uint64_t>(uint64_t{1} << 30, entries * 8192);
    std::printf("making %s (%llu entries)...\n", images.image(name).c_str(), (unsigned long long)entries);
    std::fflush(stdout);
    const auto t0 = Clock::now();
    if (!images.make(name, bytes, 0, {"-N", std::to_string(entries + entries / 4 + 1000), "-E",
                                      "lazy_itable_init=1,lazy_journal_init=1"}) ||
        !images.mount(name)) {
      std::fprintf(stderr, "cannot make or mount the image (mke2fs, loop devices)\n");
      return 1;
    }
    vorna::testsupport::FixtureOptions opt;
    opt.entries = entries;
    if (auto built = vorna::testsupport::build_fixture_tree(root + "tree", opt); !built) {
      std::fprintf(stderr, "building the tree failed: %s\n", std::strerror(built.error().err));
      return 1;
    }
    ::sync();
    std::ofstream(done) << "";
    std::printf("made in %.1f s\n", ms_since(t0) / 1000);
  } else if (!images.mount(name)) {
    std::fprintf(stderr, "cannot mount %s\n", images.image(name).c_str());
    return 1;
  }
  const std::string run_dir = base + "/startup-run";
  std::filesystem::create_directories(run_dir);
  ::chmod(run_dir.c_str(), 0700);
  if (::chown(run_dir.c_str(), server_uid, server_uid) != 0) return 1;

  const auto empty = run_server(program, run_dir, " ", "시작 수집 완료");
  if (!empty) return 1;
  (void)collect_once_ms(root, 1);  // warm-up walk: every run reads from the page cache
  std::vector<double> ready, collect;
  ServerRun last;
  for (uint64_t r = 0; r < runs; ++r) {
    auto s = run_server(program, run_dir, images.mount_point(name), root + " ready");
    if (!s) return 1;
    ready.push_back(s->ready_ms);
    collect.push_back(collect_once_ms(root, s->degree));
    last = *s;
  }
  const double fixed_kib = static_cast<double>(empty->rss_kib);
  const double per_entry = (static_cast<double>(last.rss_kib) - fixed_kib) * 1024.0 / static_cast<double>(last.entries);
  std::printf("volume: %llu entries, collected with %u threads\n", (unsigned long long)last.entries, last.degree);
  std::printf("start to ready (vorna-service)       median %.0f ms of %zu runs\n", median(ready), ready.size());
  std::printf("collect_bench --once (baseline)      median %.0f ms of %zu runs\n", median(collect), collect.size());
  std::printf("ratio ready / collection             %.2f\n", median(ready) / median(collect));
  std::printf("resident: empty server %.1f MiB, with the volume %.1f MiB\n", fixed_kib / 1024,
              static_cast<double>(last.rss_kib) / 1024);
  std::printf("resident per indexed entry, name order built: %.1f B (target <= 150)\n", per_entry);
  if (!last.memory.is_null()) {
    std::printf("of which the index accounts for %.1f B per entry: %s\n",
                last.memory.value("total", 0.0) / static_cast<double>(last.entries), last.memory.dump().c_str());
  }
  return 0;
}
