// bench/socket_bench.cpp: the development console server under load, over
// its real Unix socket, against the same requests answered in process.
//
//   socket_bench [--entries N] [--clients C] [--requests R]
//     --entries N   entries of the synthetic index (default 1,000,000)
//     --clients C   concurrent client connections (default 64)
//     --requests R  requests per client (default 1,000)
//
// The server runs in this process (run_console_server on a listener in a
// temporary directory) over a synthetic index. Each client connects once
// and sends its requests one after another: search first pages, the size
// map of the root and status, in turn. Seven connections are served at a
// time; the others wait in connect(), which the "connection wait" figures
// show apart from the per-request latency. Baseline: the first page of one
// search (and of status, the cheapest request), timed over the socket by
// one client and through handle_request_bytes in process, in the same run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/layer.h"
#include "engine/snapshot.h"
#include "platform/local_socket.h"
#include "platform/socket_client.h"
#include "protocol/frame.h"
#include "transport/frame_io.h"
#include "service/host/pipe_server.h"
#include "service/worker/query_views.h"
#include "service/worker/worker.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/synthetic_index.h"

using namespace vorna;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

bool reply_ok(const std::vector<std::byte>& reply) {
  const std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
  return text.find("\"ok\":true") != std::string_view::npos;
}

// One request over the socket: write, read the reply. nullopt on any failure.
std::optional<std::vector<std::byte>> round_trip(const platform::Fd& fd, const std::string& request) {
  if (!transport::write_frame(fd, bytes_of(request))) return std::nullopt;
  auto reply = transport::read_frame(fd, protocol::max_reply_frame_bytes);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

int usage(FILE* to) {
  std::fprintf(to, "usage: socket_bench [--entries N] [--clients C] [--requests R]\n");
  return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t entries = 1000000;
  int clients = 64;
  int requests = 1000;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--help") == 0) return usage(stdout);
    if (std::strcmp(argv[i], "--entries") == 0 && has_value) {
      entries = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--clients") == 0 && has_value) {
      clients = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--requests") == 0 && has_value) {
      requests = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "socket_bench: unknown argument %s\n", argv[i]);
      return usage(stderr);
    }
  }
  if (entries == 0 || clients <= 0 || requests <= 0) return usage(stderr);

  auto t = Clock::now();
  auto snapshot = testsupport::synthetic_snapshot({.entries = entries});
  auto engine = engine::Engine::create({0, UINT64_MAX});
  if (!engine) return 1;
  if (!(*engine)->publish_layer(snapshot, engine::Layer::create(snapshot).layer)) return 1;
  auto state = service::WorkerState::create(std::move(*engine));
  std::printf("index: %lu entries, built in %.0f ms\n", static_cast<unsigned long>(snapshot->entry_count() - 1),
              ms_since(t));

  const std::vector<std::string> mix = {
      R"({"id":1,"type":"search","query":"report","sort":"name","desc":false,"offset":0,"limit":200})",
      R"({"id":2,"type":"size","scope":"/data/","view":"map"})",
      R"({"id":3,"type":"search","query":"데이터","sort":"size","desc":true,"offset":0,"limit":200})",
      R"({"id":4,"type":"status"})",
      R"({"id":5,"type":"search","query":"img_12","sort":"mtime","desc":false,"offset":0,"limit":200})",
      R"({"id":6,"type":"search","query":"","sort":"path","desc":false,"offset":0,"limit":200})",
  };
  // Sort orders and the size map are cached per snapshot: fill them first.
  for (const auto& r : mix) (void)service::handle_request_bytes(*state, r);

  testsupport::TempDir dir;
  const std::string path = dir.path() + "/bench.sock";
  auto listener = platform::LocalListener::listen(path);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", std::strerror(listener.error().err));
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread server([&] { (void)service::run_console_server(*listener, state, stop); });

  // Baseline: the same request in process and over the socket, taken in
  // turns so that both see the same machine. The difference of the medians
  // is what the socket, the framing and the server's thread add.
  {
    auto fd = platform::connect_unix_socket(path);
    if (!fd) return 1;
    constexpr int rounds = 2000;
    for (const std::string* request : {&mix[0], &mix[3]}) {
      std::vector<double> local, remote;
      for (int i = 0; i < rounds; ++i) {
        auto s = Clock::now();
        (void)service::handle_request_bytes(*state, *request);
        local.push_back(ms_since(s));
        s = Clock::now();
        if (!round_trip(*fd, *request)) return 1;
        remote.push_back(ms_since(s));
      }
      const double l50 = percentile(local, 0.5), r50 = percentile(remote, 0.5);
      std::printf("%s, median of %d: in process %.3f ms, over the socket %.3f ms, overhead %.3f ms\n",
                  request == &mix[0] ? "search first page" : "status", rounds, l50, r50, r50 - l50);
    }
  }

  // Load: every client on its own connection.
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<double> waits(static_cast<size_t>(clients));
  std::atomic<uint64_t> errors{0};
  std::vector<std::thread> threads;
  t = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<size_t>(c)];
      mine.reserve(static_cast<size_t>(requests));
      const auto start = Clock::now();
      auto fd = platform::connect_unix_socket(path);
      if (!fd) {
        errors.fetch_add(static_cast<uint64_t>(requests));
        return;
      }
      for (int i = 0; i < requests; ++i) {
        const auto s = Clock::now();
        auto reply = round_trip(*fd, mix[static_cast<size_t>(c + i) % mix.size()]);
        const double ms = ms_since(s);
        if (i == 0) waits[static_cast<size_t>(c)] = ms_since(start) - ms;
        if (!reply || !reply_ok(*reply)) {
          errors.fetch_add(1);
          if (!reply) return;
        }
        mine.push_back(ms);
      }
    });
  }
  for (auto& th : threads) th.join();
  const double wall_ms = ms_since(t);
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  const size_t done = all.size();
  std::printf("%d clients x %d mixed requests: %.0f requests/s, latency p50 %.3f ms, p99 %.3f ms, %lu errors\n",
              clients, requests, static_cast<double>(done) / (wall_ms / 1000.0), percentile(all, 0.5),
              percentile(all, 0.99), static_cast<unsigned long>(errors.load()));
  std::printf("  connection wait (7 served at a time): p50 %.0f ms, max %.0f ms; wall %.0f ms\n",
              percentile(waits, 0.5), *std::max_element(waits.begin(), waits.end()), wall_ms);

  stop = true;
  server.join();
  service::wait_for_warmups(*state);
  return errors.load() == 0 ? 0 : 1;
}
