// tests/app/fake_engine_server.h: a stand-in for the index service on a Unix
// socket, speaking the frame protocol, with knobs for the faults the engine
// client must survive.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorna::testing {

class FakeEngineServer {
 public:
  explicit FakeEngineServer(std::string socket_path);
  ~FakeEngineServer();
  FakeEngineServer(const FakeEngineServer&) = delete;
  FakeEngineServer& operator=(const FakeEngineServer&) = delete;

  // Binds and serves; each connection on a thread of its own.
  void start();
  // Closes the listener and every connection, removes the socket file.
  void stop();
  // The server hangs up every open connection, as a service does with idle
  // ones; the listener stays.
  void close_connections();

  // The next `n` requests are read and answered by closing the connection.
  void drop_next_requests(int n) { drop_next_ = n; }
  // The next reply is these bytes, written as they are (header included),
  // and the server hangs up after them.
  void raw_next_reply(std::string bytes);

  // From now on a search answers a set of `n` rows, one page of them at
  // the request's `offset` and `limit` ("file-<i>.txt" in 1,000 folders);
  // 0, the default, answers the one row named after the query.
  void set_search_total(std::uint64_t n) { search_total_ = n; }

  [[nodiscard]] int accepted() const { return accepted_; }
  [[nodiscard]] int requests() const { return requests_; }
  [[nodiscard]] nlohmann::json last_request() const;

  // The reply the server builds: a search answers one row named after the
  // query; status, size and duplicates answer one small volume "/" in the
  // service's shapes, for the real pages; everything else
  // {"ok":true,"generation":41}; a request of type "missing" gets
  // {"ok":false,"code":"not_found"}.
  [[nodiscard]] static nlohmann::json reply_for(const nlohmann::json& request);

 private:
  void accept_loop(int listener, int wake);
  void serve(int fd);

  const std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> open_fds_;          // guarded by mu_
  std::vector<std::thread> servers_;   // guarded by mu_
  std::optional<std::string> raw_;     // guarded by mu_
  nlohmann::json last_request_;        // guarded by mu_
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> drop_next_{0};
  std::atomic<std::uint64_t> search_total_{0};
};

}  // namespace vorna::testing
