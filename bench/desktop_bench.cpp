// bench/desktop_bench.cpp: the desktop program on a virtual display against
// a fake service (the test pages, the real shell).
//   desktop_bench [runs]
// Prints, per run and as medians:
//   - start to first paint: from just before exec to the main page's
//     first-contentful-paint (target under 1 s);
//   - an `engine` call through the page bridge against the same call made
//     in-process with the engine client (target under 1 ms added);
//   - the resident memory of the program and its WebKit processes.
#include <dirent.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/engine_client.h"
#include "tests/desktop/desktop_program.h"

namespace {

using nlohmann::json;
using vorna::testing::DesktopWorld;

constexpr int calls_per_run = 300;

double wall_ms() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// "VmRSS" or "Pss" of a /proc file, in KiB.
long field_kib(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

struct Proc {
  int pid;
  std::string name;
};

// The process and its descendants.
std::vector<Proc> tree(int root) {
  std::vector<Proc> all;
  std::vector<std::pair<int, int>> parent;  // pid, ppid
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    parent.emplace_back(pid, ppid);
  }
  ::closedir(d);
  std::vector<int> want{root};
  for (size_t i = 0; i < want.size(); ++i) {
    for (auto [pid, ppid] : parent) {
      if (ppid == want[i]) want.push_back(pid);
    }
  }
  for (int pid : want) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    all.push_back({pid, name});
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> paint, bridge, direct;
  std::vector<double> rss_total, pss_total;
  for (int run = 0; run < runs; ++run) {
    DesktopWorld world;
    const double before = wall_ms();
    auto program = world.start();
    json fcp;
    for (int i = 0; i < 100; ++i) {
      fcp = world.js(
          "const e = performance.getEntriesByName('first-contentful-paint')[0];"
          "return e ? performance.timeOrigin + e.startTime : null;");
      if (!fcp.is_null()) break;
    }
    const double first_paint = fcp.is_null() ? -1 : fcp.get<double>() - before;

    // Through the bridge: page -> host API -> command -> pool thread ->
    // socket -> main thread -> page.
    const json through = world.js(
        "const n = " + std::to_string(calls_per_run) + "; await window.VornaBridge.engine({type: 'status'});"
        "const t0 = performance.now();"
        "for (let i = 0; i < n; i++) await window.VornaBridge.engine({type: 'status'});"
        "return (performance.now() - t0) / n;");
    // In-process: the same request, the same service, the engine client alone.
    vorna::app::ConnectionPool pool;
    const std::string pipe = "\\\\.\\pipe\\vornafile-engine-gui";
    (void)vorna::app::engine_round_trip(pipe, R"({"id":1,"type":"status"})", pool);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls_per_run; ++i) {
      (void)vorna::app::engine_round_trip(pipe, R"({"id":1,"type":"status"})", pool);
    }
    const double in_process =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / calls_per_run;

    long rss = 0, pss = 0;
    std::string parts;
    for (const auto& p : tree(program.pid())) {
      const std::string base = "/proc/" + std::to_string(p.pid);
      const long r = field_kib(base + "/status", "VmRSS"), s = field_kib(base + "/smaps_rollup", "Pss");
      rss += r;
      pss += s;
      parts += " " + p.name + "=" + std::to_string(r / 1024) + "MiB";
    }
    std::printf("run %d: first paint %.0f ms; engine call %.3f ms via bridge, %.3f ms in-process (+%.3f ms); "
                "RSS %.0f MiB (PSS %.0f MiB):%s\n",
                run + 1, first_paint, through.get<double>(), in_process, through.get<double>() - in_process,
                rss / 1024.0, pss / 1024.0, parts.c_str());
    std::fflush(stdout);
    paint.push_back(first_paint);
    bridge.push_back(through.get<double>());
    direct.push_back(in_process);
    rss_total.push_back(rss / 1024.0);
    pss_total.push_back(pss / 1024.0);
    (void)world.hook({{"tray_activate", "quit"}});
    (void)DesktopWorld::wait_exit(program, std::chrono::seconds(10));
  }
  std::printf("median of %d: first paint %.0f ms (target < 1000); bridge %.3f ms vs in-process %.3f ms: "
              "+%.3f ms (target < 1); RSS %.0f MiB, PSS %.0f MiB\n",
              runs, median(paint), median(bridge), median(direct), median(bridge) - median(direct),
              median(rss_total), median(pss_total));
  return 0;
}
