// The name search: time to the first page (limit 100, exact total).
//
//   search_bench [--sizes 1000000,10000000] [--repeat 5] [--no-plocate] [--no-disk]
//
// In memory: synthetic volumes of each size (no disk). For queries of high,
// medium, low and no selectivity under Name and Size orders in both
// directions: the cold first query that builds the snapshot's order, and
// warm queries (median of --repeat). Beside them two ceilings, each one pass
// over the same key bytes on as many threads as the search's pool, counting
// the keys that hold the needle: glibc's memmem, and the search's own
// substring filter (engine/byte_search) alone.
//
// On disk: the 1,000,000-entry fixture tree (built once below
// $VORNA_BENCH_DIR, default ./bench-data, like collect_bench), collected by
// six walking threads (the service's degree for solid-state disks) with six
// folder reads at once allowed on the tree's disks, then searched three
// ways: run_search in this process; the whole request (JSON in, the reply
// with its rows out) through the worker in this process; and as a whole
// process: a fresh process of this program sends the request over a socket
// to this one, which holds the index as the service would, and prints the
// reply (timed from spawn to exit). Counts ask for limit 0, pages for 100
// rows. Beside them plocate over a private database of the same tree
// (updatedb.plocate -U <tree> -o <db> -l 0), matching names as the index
// does: plocate -b -c -i for the count and the first 100 lines of plocate
// -b -i for a page, each timed as a process from spawn to exit.
// --no-plocate leaves plocate out, --no-disk the whole tree.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <thread>

#include "bench/bench_support.h"
#include "engine/byte_search.h"
#include "engine/collect.h"
#include "engine/engine.h"
#include "engine/parallel.h"
#include "engine/query.h"
#include "engine/search.h"
#include "engine/snapshot.h"
#include "engine/volume.h"
#include "transport/frame_io.h"
#include "protocol/frame.h"
#include "service/worker/query_views.h"
#include "service/worker/worker.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/synthetic_index.h"

extern char** environ;

namespace {

using namespace vorna;
using bench::Clock;
using bench::ms_since;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Query {
  const char* label;
  std::string text;
};

// Keys of the key table that hold a needle, by find(p, end) (the needle's
// first hit in [p, end), or null) over equal byte shares on `threads`
// threads; each share starts after a key's byte 0 and ends at one, and a
// hit resumes at the end of its key.
template <class Find>
uint64_t count_keys(const std::string& bytes, size_t threads, Find find) {
  std::atomic<uint64_t> total{0};
  const size_t share = bytes.size() / threads + 1;
  engine::par::for_each_index(0, threads, [&](size_t t) {
    const char* begin = bytes.data() + std::min(bytes.size(), share * t);
    const char* end = bytes.data() + std::min(bytes.size(), share * (t + 1));
    const char* stop = bytes.data() + bytes.size();
    if (t > 0) {
      while (begin < stop && begin[-1] != '\0') ++begin;
    }
    while (end < stop && end[-1] != '\0') ++end;
    uint64_t n = 0;
    const char* p = begin;
    while (p < end) {
      const char* hit = find(p, end);
      if (hit == nullptr) break;
      ++n;
      const void* nul = std::memchr(hit, 0, end - hit);
      p = static_cast<const char*>(nul) + 1;
    }
    total += n;
  });
  return total;
}

uint64_t memmem_pass(const std::string& bytes, const std::string& needle, size_t threads) {
  return count_keys(bytes, threads, [&](const char* p, const char* end) {
    return static_cast<const char*>(memmem(p, end - p, needle.data(), needle.size()));
  });
}

uint64_t filter_pass(const std::string& bytes, const std::string& needle, size_t threads) {
  const engine::ByteSearcher searcher(needle);
  return count_keys(bytes, threads, [&](const char* p, const char* end) { return searcher.find(p, end); });
}

engine::SearchPage first_page(const engine::QueryView& view, const std::string& q, engine::SortKey key, bool desc) {
  return engine::run_search(view, {q, engine::ResolvedScope::all(), key, desc, 0, 100, false});
}

struct Order {
  engine::SortKey key;
  bool desc;
  const char* label;
};
constexpr Order orders[] = {{engine::SortKey::Name, false, "name asc"},
                            {engine::SortKey::Name, true, "name desc"},
                            {engine::SortKey::Size, false, "size asc"},
                            {engine::SortKey::Size, true, "size desc"}};

std::shared_ptr<const engine::QueryView> view_of(engine::Snapshot&& s) {
  auto snap = std::make_shared<const engine::Snapshot>(std::move(s));
  engine::PublishedState state;
  state.generation = 1;
  state.views.push_back(engine::Layer::create(snap));
  return engine::build_query_view(state);
}

// Cold (the query that builds each order) and warm times of every query
// and order on one view; returns the worst warm time.
double time_queries(const engine::QueryView& view, const std::vector<Query>& queries, int repeat) {
  std::printf("  cold first query per order (builds the order; query '%s'):\n", queries[1].text.c_str());
  for (const Order& o : orders) {
    const auto t0 = Clock::now();
    const engine::SearchPage p = first_page(view, queries[1].text, o.key, o.desc);
    std::printf("    %-10s %9.1f ms  (total %llu)\n", o.label, ms_since(t0), (unsigned long long)p.total);
  }
  std::printf("  warm, median of %d, ms:\n    %-26s %10s", repeat, "query", "total");
  for (const Order& o : orders) std::printf(" %10s", o.label);
  std::printf("\n");
  double worst = 0;
  for (const Query& q : queries) {
    uint64_t total = 0;
    std::printf("    %-26s", (std::string(q.label) + " '" + q.text + "'").c_str());
    std::vector<double> per_order;
    for (const Order& o : orders) {
      std::vector<double> t;
      for (int r = 0; r < repeat; ++r) {
        const auto t0 = Clock::now();
        const engine::SearchPage p = first_page(view, q.text, o.key, o.desc);
        t.push_back(ms_since(t0));
        total = p.total;
      }
      per_order.push_back(median(t));
      worst = std::max(worst, per_order.back());
    }
    std::printf(" %10llu", (unsigned long long)total);
    for (double t : per_order) std::printf(" %10.2f", t);
    std::printf("\n");
  }
  return worst;
}

void in_memory(uint64_t entries, int repeat, size_t threads) {
  std::printf("\n== synthetic volume, %llu entries, %zu threads ==\n", (unsigned long long)entries, threads);
  auto t0 = Clock::now();
  testsupport::SyntheticOptions o;
  o.entries = entries;
  engine::CollectedVolume collected = testsupport::synthetic_volume(o);
  const double gen_ms = ms_since(t0);
  t0 = Clock::now();
  auto view = view_of(engine::build_snapshot(std::move(collected), 1));
  std::printf("  generated in %.0f ms, snapshot built in %.0f ms, key bytes %.1f MB\n", gen_ms, ms_since(t0),
              view->snapshot(0).keys.bytes.size() / 1e6);

  const std::vector<Query> queries = {{"high", testsupport::synthetic_rare_word},
                                      {"medium", testsupport::synthetic_medium_word},
                                      {"medium non-ASCII", "보고서"},
                                      {"low", "e"},
                                      {"none", ""}};
  const double worst = time_queries(*view, queries, repeat);

  std::printf("  ceilings, one pass over the key bytes on %zu threads (glibc memmem; the search's own filter),\n"
              "  median ms, beside the search's worst order and its ratio to each:\n", threads);
  const std::string& key_bytes = view->snapshot(0).keys.bytes;
  for (const Query& q : queries) {
    if (q.text.empty()) continue;
    const std::string needle = engine::normalized(q.text);
    std::vector<double> tm, tf;
    uint64_t nm = 0, nf = 0;
    for (int r = 0; r < repeat; ++r) {
      auto c0 = Clock::now();
      nm = memmem_pass(key_bytes, needle, threads);
      tm.push_back(ms_since(c0));
      c0 = Clock::now();
      nf = filter_pass(key_bytes, needle, threads);
      tf.push_back(ms_since(c0));
    }
    std::vector<double> s;
    for (const Order& ord : orders) {
      std::vector<double> ts;
      for (int r = 0; r < repeat; ++r) {
        const auto c0 = Clock::now();
        (void)first_page(*view, q.text, ord.key, ord.desc);
        ts.push_back(ms_since(c0));
      }
      s.push_back(median(ts));
    }
    const double search = *std::max_element(s.begin(), s.end());
    std::printf("    %-26s keys %9llu%s  memmem %7.2f  filter %7.2f  search %7.2f ms  ratio %.2f / %.2f\n",
                (std::string(q.label) + " '" + q.text + "'").c_str(), (unsigned long long)nm,
                nm == nf ? "" : " (filter counts otherwise!)", median(tm), median(tf), search,
                search / median(tm), search / median(tf));
  }
  std::printf("  worst warm first page: %.2f ms\n", worst);
}


// Runs `args` without a shell and reads at most `max_lines` lines of its
// output (then stops reading, as `| head` does, and the program sees EPIPE).
// Returns the lines read and the time from spawn to exit; `started` is
// false when the program could not be run.
struct RunResult {
  std::vector<std::string> lines;
  double ms = 0;
  bool started = false;
};

RunResult run(const std::vector<std::string>& args, size_t max_lines) {
  RunResult out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return out;
  }
  FILE* f = fdopen(fds[0], "r");
  char* line = nullptr;
  size_t cap = 0;
  while (out.lines.size() < max_lines && getline(&line, &cap, f) > 0) out.lines.emplace_back(line);
  std::free(line);
  std::fclose(f);
  int status = 0;
  waitpid(pid, &status, 0);
  out.ms = ms_since(t0);
  out.started = WIFEXITED(status) && WEXITSTATUS(status) != 127;
  return out;
}

// The client side of a whole-process request (`search_bench --ask FD
// JSON`): sends the request as one frame on the socket FD, prints the reply
// frame and ends.
int ask(const char* fd, const std::string& request) {
  const platform::Fd socket(std::atoi(fd));
  const auto* bytes = reinterpret_cast<const std::byte*>(request.data());
  if (!transport::write_frame(socket, {bytes, request.size()})) return 1;
  auto reply = transport::read_frame(socket, protocol::max_reply_frame_bytes);
  if (!reply) return 1;
  std::fwrite(reply->data(), 1, reply->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

// One request as a whole process: this program started again with --ask,
// answered here on the other end of a socket pair by the worker, as the
// service's serving thread answers a client. Returns the reply and the time
// from spawn to exit.
RunResult request_as_process(service::WorkerState& state, const std::string& request) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  const platform::Fd ours(pair[0]);
  platform::Fd theirs(pair[1]);
  ::fcntl(theirs.get(), F_SETFD, 0);  // the one descriptor the client inherits
  std::jthread server([&] {
    auto frame = transport::read_frame(ours, protocol::max_request_frame_bytes);
    if (!frame) return;
    const std::string reply = service::handle_request_bytes(state, *frame);
    (void)transport::write_frame(ours, {reinterpret_cast<const std::byte*>(reply.data()), reply.size()});
  });
  RunResult r = run({"/proc/self/exe", "--ask", std::to_string(theirs.get()), request}, SIZE_MAX);
  theirs.reset();  // a client that never wrote: the server sees the end and stops
  return r;
}

std::string search_request(const std::string& query, uint64_t limit) {
  return R"({"id":1,"type":"search","query":")" + query + R"(","limit":)" + std::to_string(limit) + "}";
}

// The number after "total": in a search reply; "?" when there is none.
std::string reply_total(const RunResult& r) {
  if (r.lines.empty()) return "?";
  const std::string& line = r.lines[0];
  const size_t at = line.find("\"total\":");
  if (at == std::string::npos) return "?";
  return line.substr(at + 8, line.find_first_not_of("0123456789", at + 8) - at - 8);
}

double median_ms(const std::vector<RunResult>& runs) {
  std::vector<double> t;
  for (const RunResult& r : runs) t.push_back(r.ms);
  return t.empty() ? 0.0 : median(t);
}

void on_disk(int repeat, bool plocate) {
  const uint64_t entries = 1'000'000, seed = 1;
  const char* env = std::getenv("VORNA_BENCH_DIR");
  const std::string base = env && *env ? env : "bench-data";
  ::mkdir(base.c_str(), 0755);
  const std::string name = "tree-" + std::to_string(entries) + "-s" + std::to_string(seed) + "-v1";
  const std::string root = base + "/" + name, stamp = root + ".done", db = root + ".plocate.db";
  std::printf("\n== fixture tree on disk, %llu entries ==\n", (unsigned long long)entries);
  if (::access(stamp.c_str(), F_OK) != 0) {
    std::printf("  building %s...\n", root.c_str());
    std::fflush(stdout);
    testsupport::remove_tree(root);
    testsupport::FixtureOptions opt;
    opt.entries = entries;
    opt.seed = seed;
    if (!testsupport::build_fixture_tree(root, opt)) {
      std::printf("  building the tree failed\n");
      return;
    }
    if (FILE* f = std::fopen(stamp.c_str(), "w")) std::fclose(f);
    ::unlink(db.c_str());
  }
  char abs[4096];
  const std::string tree = ::realpath(root.c_str(), abs) ? abs : root;

  auto t0 = Clock::now();
  constexpr uint64_t degree = 6;
  engine::CollectedVolume collected = bench::collect_tree(tree, degree, "  ");
  const double collect_ms = ms_since(t0);
  t0 = Clock::now();
  auto snapshot = std::make_shared<const engine::Snapshot>(engine::build_snapshot(std::move(collected), 1));
  std::printf("  collected in %.0f ms at degree %llu, snapshot built in %.0f ms: %u entries\n", collect_ms,
              (unsigned long long)degree, ms_since(t0), snapshot->entry_count() - 1);

  // The index as the service holds it: an engine with the tree published,
  // and the worker state that answers requests from it.
  auto made = engine::Engine::create({0, UINT64_MAX});
  if (!made) return;
  if (!(*made)->publish_layer(snapshot, engine::Layer::create(snapshot).layer)) return;
  auto state = service::WorkerState::create(std::move(*made));
  service::wait_for_warmups(*state);
  const auto view = state->current_view();

  bool have_db = false;
  if (plocate) {
    if (::access(db.c_str(), F_OK) != 0) {
      const RunResult u = run({"updatedb.plocate", "-U", tree, "-o", db, "-l", "0"}, 0);
      if (u.started) std::printf("  updatedb.plocate in %.0f ms\n", u.ms);
    }
    have_db = ::access(db.c_str(), R_OK) == 0;
    if (!have_db) std::printf("  no plocate database (is plocate installed?): plocate columns left out\n");
  }

  const std::vector<Query> queries = {
      {"word", "final_final"}, {"non-ASCII", "ωμέγα"}, {"word", "report"}, {"letter", "e"}};
  std::printf("  median of %d, ms; count = limit 0, page = limit 100 (plocate: first 100 lines)\n", repeat);
  std::printf("    %-24s %9s %9s %9s %9s %9s %9s", "", "idx total", "run_srch", "req count", "req page",
              "proc cnt", "proc page");
  if (have_db) std::printf(" | %9s %9s %9s", "pl total", "pl -c", "pl page");
  std::printf("\n");
  for (const Query& q : queries) {
    const std::string count_req = search_request(q.text, 0), page_req = search_request(q.text, 100);
    (void)first_page(*view, q.text, engine::SortKey::Name, false);  // the name order is built
    std::vector<double> ours, req_count, req_page;
    std::vector<RunResult> proc_count, proc_page, pl_count, pl_page;
    uint64_t total = 0;
    for (int r = 0; r < repeat; ++r) {
      auto c0 = Clock::now();
      total = first_page(*view, q.text, engine::SortKey::Name, false).total;
      ours.push_back(ms_since(c0));
      c0 = Clock::now();
      (void)service::handle_request_bytes(*state, count_req);
      req_count.push_back(ms_since(c0));
      c0 = Clock::now();
      (void)service::handle_request_bytes(*state, page_req);
      req_page.push_back(ms_since(c0));
      proc_count.push_back(request_as_process(*state, count_req));
      proc_page.push_back(request_as_process(*state, page_req));
      if (have_db) {
        pl_count.push_back(run({"plocate", "-d", db, "-b", "-c", "-i", q.text}, 1));
        pl_page.push_back(run({"plocate", "-d", db, "-b", "-i", q.text}, 100));
      }
    }
    const std::string proc_total = reply_total(proc_count.back());
    std::string pl_total = "-";
    if (!pl_count.empty() && !pl_count.back().lines.empty()) {
      pl_total = pl_count.back().lines[0].substr(0, pl_count.back().lines[0].find('\n'));
    }
    std::printf("    %-24s %9llu %9.2f %9.2f %9.2f %9.2f %9.2f", (std::string(q.label) + " '" + q.text + "'").c_str(),
                (unsigned long long)total, median(ours), median(req_count), median(req_page), median_ms(proc_count),
                median_ms(proc_page));
    if (have_db) std::printf(" | %9s %9.2f %9.2f", pl_total.c_str(), median_ms(pl_count), median_ms(pl_page));
    if (proc_total != std::to_string(total)) std::printf("  (the process's reply says total %s)", proc_total.c_str());
    std::printf("\n");
  }
  // A process that does nothing but start and end, for scale.
  std::vector<RunResult> bare;
  for (int r = 0; r < repeat; ++r) bare.push_back(run({"/proc/self/exe", "--exit"}, SIZE_MAX));
  std::printf("  this program started and ended doing nothing: %.2f ms\n", median_ms(bare));
  service::wait_for_warmups(*state);
}

int usage() {
  std::fprintf(stderr,
               "usage: search_bench [--sizes N,N...] [--repeat R] [--no-plocate] [--no-disk]\n"
               "times the first page of name searches; see the top of bench/search_bench.cpp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--ask") return ask(argv[2], argv[3]);
  if (argc == 2 && std::string(argv[1]) == "--exit") return 0;
  std::vector<uint64_t> sizes = {1'000'000, 10'000'000};
  int repeat = 5;
  bool plocate = true, disk = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      for (char* p = argv[++i]; *p;) {
        const uint64_t n = std::strtoull(p, &p, 10);
        if (n > 0) sizes.push_back(n);
        if (*p != ',' && *p != '\0') return usage();
        if (*p == ',') ++p;
      }
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-plocate") {
      plocate = false;
    } else if (a == "--no-disk") {
      disk = false;
    } else {
      return usage();
    }
  }
  const size_t threads = engine::par::concurrency();
  for (uint64_t n : sizes) in_memory(n, repeat, threads);
  if (disk) on_disk(repeat, plocate);
  return 0;
}
