// bench/desktop_bench.cpp: the desktop program on a virtual display against
// the service double.
//   desktop_bench [runs] [--heavy-only] [--holders]
// Prints, per run and as medians, with the test pages and the real shell:
//   - start to first paint: from just before exec to the main page's
//     first-contentful-paint (target under 1 s);
//   - an `engine` call through the page bridge against the same call made
//     in-process with the engine client (target under 1 ms added);
//   - the memory of the program and its WebKit processes at first paint,
//     as the sum of their Pss (/proc/<pid>/smaps_rollup; target at most
//     250 MiB). Pss is the measure: it charges each shared page to its
//     sharers in part, where the sum of resident sets counts the libraries
//     the three processes share three times (shown beside it, not judged).
// Then with the real pages (the heavy run): the same Pss at first paint
// (the figure the target is for), a search of 1,000,000 rows, a sweep of
// its list in frames (each frame's render, style and layout, and the time
// between frames), the capacity view, and then each process's Pss and
// resident set (VmRSS, and of it anonymous and file-backed).
#include <dirent.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/engine_client.h"
#include "tests/desktop/desktop_program.h"

namespace {

using nlohmann::json;
using vorna::testing::DesktopWorld;

constexpr int calls_per_run = 300;
constexpr uint64_t heavy_rows = 1000000;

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

// The largest holders of a process's resident set from its smaps: mappings
// summed by file name, anonymous ones by their label ("[heap]", "[anon]").
std::string top_holders(int pid, size_t count) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<std::pair<std::string, long>> by_name;
  std::string line, name;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields, name);
      const auto first = name.find_first_not_of(' ');
      name = first == std::string::npos ? "[anon]" : name.substr(first);
      if (name.find("/memfd:") == 0 || name.find("memfd:") == 0) name = "[memfd]";
    } else if (line.rfind("Rss:", 0) == 0) {
      const long kib = std::stol(line.substr(4));
      auto it = std::find_if(by_name.begin(), by_name.end(), [&](const auto& e) { return e.first == name; });
      if (it == by_name.end()) by_name.emplace_back(name, kib);
      else it->second += kib;
    }
  }
  std::sort(by_name.begin(), by_name.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (size_t i = 0; i < std::min(count, by_name.size()); ++i) {
    char part[300];
    std::snprintf(part, sizeof part, "\n      %6.1f MiB %s", by_name[i].second / 1024.0, by_name[i].first.c_str());
    out += part;
  }
  return out;
}

struct Memory {
  double rss = 0, pss = 0;  // MiB
  std::string parts;
};

// Each process of the program's tree: Pss, and VmRSS (anonymous +
// file-backed + shared memory).
Memory memory_of(int root, bool holders = false) {
  Memory m;
  for (const auto& p : tree(root)) {
    const std::string base = "/proc/" + std::to_string(p.pid);
    const long r = field_kib(base + "/status", "VmRSS"), s = field_kib(base + "/smaps_rollup", "Pss");
    const long anon = field_kib(base + "/status", "RssAnon"), file = field_kib(base + "/status", "RssFile"),
               shmem = field_kib(base + "/status", "RssShmem");
    m.rss += r / 1024.0;
    m.pss += s / 1024.0;
    char line[256];
    std::snprintf(line, sizeof line, "\n  %-18s Pss %6.1f MiB  RSS %6.1f MiB (anon %6.1f, file %6.1f, shmem %5.1f)",
                  p.name.c_str(), s / 1024.0, r / 1024.0, anon / 1024.0, file / 1024.0, shmem / 1024.0);
    m.parts += line;
    if (holders) m.parts += top_holders(p.pid, 12);
  }
  return m;
}

// Waits until the JS expression is truthy in the main page.
bool wait_until(DesktopWorld& world, const std::string& expression, int seconds = 60) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (world.js("return !!(" + expression + ");") == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

struct Heavy {
  double frame_median = 0, frame_p99 = 0, gap_median = 0;
  size_t frames = 0;
  Memory at_first_paint, memory;
};

// The real pages: a search of a million rows swept in frames, then the
// capacity view, then the memory of every process.
Heavy heavy_run(bool holders) {
  DesktopWorld world(true, {.search_files = heavy_rows});
  auto program = world.start();
  Heavy out;
  if (!wait_until(world, "performance.getEntriesByName('first-contentful-paint').length")) {
    std::fprintf(stderr, "the real pages never painted\n");
  }
  out.at_first_paint = memory_of(program.pid());
  if (!wait_until(world, "document.getElementById('status').textContent")) {
    std::fprintf(stderr, "the real pages never showed a status\n");
    return out;
  }
  world.js(
      "const q = document.getElementById('q'); q.value = 'file';"
      "q.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  if (!wait_until(world, "window.VornaApp && window.VornaApp.results.ready && "
                         "window.VornaApp.results.total === 1000000 && "
                         "document.querySelectorAll('#s-grid .grid-row').length > 5")) {
    std::fprintf(stderr, "the search never showed its rows: %s\n",
                 world.js("return document.getElementById('s-band').textContent;").dump().c_str());
  }
  // The page benchmark's sweep (tests/ui/sweep.js), shorter: one screen a
  // frame over the first 4,000 rows, then the scroll bar over the whole set
  // in 300 steps. Started here and awaited below: a sweep outlasts one hook
  // call.
  std::ifstream sweep_file(VORNA_SWEEP_JS);
  const std::string sweep_js((std::istreambuf_iterator<char>(sweep_file)), std::istreambuf_iterator<char>());
  if (sweep_js.empty()) std::fprintf(stderr, "cannot read %s\n", VORNA_SWEEP_JS);
  world.js("window.__sweep = null; (" + sweep_js + ")(" + std::to_string(heavy_rows) +
           ", 4000, 300, 500).then((r) => { window.__sweep = r; }); return null;");
  if (!wait_until(world, "window.__sweep", 600)) std::fprintf(stderr, "the sweep never ended\n");
  const json sweep = world.js("return window.__sweep;");
  std::vector<double> cost = sweep["cost"].get<std::vector<double>>(), gaps = sweep["gaps"].get<std::vector<double>>();
  out.frames = cost.size();
  out.frame_median = quantile(cost, 0.5);
  out.frame_p99 = quantile(cost, 0.99);
  out.gap_median = quantile(gaps, 0.5);

  world.js("document.getElementById('mode-capacity').click(); return null;");
  if (!wait_until(world, "document.querySelector('#c-map .cell')")) std::fprintf(stderr, "no capacity view\n");
  world.js("document.querySelector('#c-map .cell').click(); return null;");
  (void)wait_until(world, "document.querySelectorAll('#c-map .cell').length >= 3");
  // What the processes hold once the view has settled.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  out.memory = memory_of(program.pid(), holders);
  (void)world.hook({{"tray_activate", "quit"}});
  (void)DesktopWorld::wait_exit(program, std::chrono::seconds(10));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool heavy_only = false, holders = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--heavy-only") == 0) heavy_only = true;
    else if (std::strcmp(argv[i], "--holders") == 0) holders = true;
    else runs = std::max(1, std::atoi(argv[i]));
  }
  std::vector<double> paint, bridge, direct;
  std::vector<double> rss_total, pss_total;
  for (int run = 0; run < runs && !heavy_only; ++run) {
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
    const Memory m = memory_of(program.pid());  // at first paint, before the calls below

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

    std::printf("run %d: first paint %.0f ms; engine call %.3f ms via bridge, %.3f ms in-process (+%.3f ms); "
                "Pss at first paint %.0f MiB (resident sum %.0f MiB):%s\n",
                run + 1, first_paint, through.get<double>(), in_process, through.get<double>() - in_process, m.pss,
                m.rss, m.parts.c_str());
    std::fflush(stdout);
    paint.push_back(first_paint);
    bridge.push_back(through.get<double>());
    direct.push_back(in_process);
    rss_total.push_back(m.rss);
    pss_total.push_back(m.pss);
    (void)world.hook({{"tray_activate", "quit"}});
    (void)DesktopWorld::wait_exit(program, std::chrono::seconds(10));
  }
  if (!heavy_only) {
    const double pss = median(pss_total);
    std::printf("median of %d: first paint %.0f ms (target < 1000); bridge %.3f ms vs in-process %.3f ms: "
              "+%.3f ms (target < 1); Pss at first paint %.0f MiB (target <= 250: %s), resident sum %.0f MiB\n",
              runs, median(paint), median(bridge), median(direct), median(bridge) - median(direct), pss,
              pss <= 250 ? "met" : "MISSED", median(rss_total));
  }
  std::vector<double> heavy_rss, heavy_pss, first_paint_pss, frame_median, frame_p99, gap_median;
  for (int run = 0; run < runs; ++run) {
    const Heavy h = heavy_run(holders);
    std::printf("heavy run %d: Pss at first paint %.0f MiB (resident sum %.0f MiB):%s\n", run + 1,
                h.at_first_paint.pss, h.at_first_paint.rss, h.at_first_paint.parts.c_str());
    std::printf("heavy run %d: %zu scroll frames: render + style + layout median %.2f ms, p99 %.2f ms; "
                "frame interval median %.1f ms; after 1,000,000 rows and the capacity view Pss %.0f MiB "
                "(resident sum %.0f MiB):%s\n",
                run + 1, h.frames, h.frame_median, h.frame_p99, h.gap_median, h.memory.pss, h.memory.rss,
                h.memory.parts.c_str());
    std::fflush(stdout);
    heavy_rss.push_back(h.memory.rss);
    heavy_pss.push_back(h.memory.pss);
    first_paint_pss.push_back(h.at_first_paint.pss);
    frame_median.push_back(h.frame_median);
    frame_p99.push_back(h.frame_p99);
    gap_median.push_back(h.gap_median);
  }
  const double pss = median(first_paint_pss);
  std::printf("heavy median of %d: Pss at first paint %.0f MiB (target <= 250: %s); scroll frame %.2f ms (p99 "
              "%.2f ms, interval %.1f ms); after the rows and the capacity view Pss %.0f MiB, resident sum %.0f MiB\n",
              runs, pss, pss <= 250 ? "met" : "MISSED", median(frame_median), median(frame_p99), median(gap_median),
              median(heavy_pss), median(heavy_rss));
  return 0;
}
