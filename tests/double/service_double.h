// tests/double/service_double.h: the index service as the desktop program's
// tests and benchmarks meet it: a real worker over a small index made in
// memory, answering on a Unix socket through the service's own accept loop,
// frame transport and request handling, with a few knobs for the faults a
// client must survive.
//
// The index is one ready, watched volume "/" (ext4, Ssd, NVMe), published as
// generation 41:
//   /fixture                         4 KiB
//   /notes.txt                       1 MiB
//   /photos/holiday.jpg              4 MiB
//   /music/song.mp3                  2 MiB
//   /videos/movie.mkv                3 MiB
//   /home/a/budget.xlsx, /backup/a/budget.xlsx   512 KiB each (one
//                                    duplicate candidate group)
//   /documents/report.pdf            256 KiB
//   /documents/\uFFFD\uFFFD.txt          2 KiB, its bytes on disk "\xC7\xD1.txt"
// and, when asked for, `search_files` more files "file-<i>.txt" spread over
// 1,000 folders "/data/folder-<k>/".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/collect.h"
#include "service/worker/worker.h"

namespace vorna::testing {

struct DoubleIndexOptions {
  uint64_t search_files = 0;  // more files "file-<i>.txt" in /data/folder-<i % 1000>/
};

// A worker over the index above; its views are refreshed and warm.
[[nodiscard]] std::shared_ptr<service::WorkerState> double_index(const DoubleIndexOptions& options = {});
// The same over `volume` (its root "/"), published as generation 41.
[[nodiscard]] std::shared_ptr<service::WorkerState> worker_over(engine::CollectedVolume volume);

class ServiceDouble {
 public:
  explicit ServiceDouble(std::string socket_path, const DoubleIndexOptions& options = {});
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  // Listens and serves, each connection on a thread of its own (at most as
  // many at once as the service serves). Throws when it cannot listen.
  void start();
  // Stops listening, hangs up every connection, removes the socket file.
  // The index stays: start() serves it again.
  void stop();
  // Hangs up every open connection, as the service does with idle ones;
  // the listener stays.
  void close_connections();

  // The next `n` requests are read and answered by closing the connection.
  void drop_next_requests(int n) { drop_next_ = n; }
  // The next reply is these bytes, written as they are (header included),
  // and the connection is closed after them.
  void raw_next_reply(std::string bytes);

  [[nodiscard]] int accepted() const { return accepted_; }
  [[nodiscard]] int requests() const { return requests_; }
  [[nodiscard]] nlohmann::json last_request() const;
  // The payload of the last reply the service wrote.
  [[nodiscard]] std::string last_reply() const;

 private:
  void serve(const platform::Fd& socket);

  const std::string path_;
  const std::shared_ptr<service::WorkerState> state_;
  std::atomic<bool> running_{false};
  std::thread loop_;
  mutable std::mutex mu_;
  std::vector<int> open_fds_;       // guarded by mu_: sockets being served
  std::optional<std::string> raw_;  // guarded by mu_
  nlohmann::json last_request_;     // guarded by mu_
  std::string last_reply_;          // guarded by mu_
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> drop_next_{0};
};

}  // namespace vorna::testing
