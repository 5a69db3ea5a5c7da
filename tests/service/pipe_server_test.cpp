/*
 * Runs the console server on a background thread over a listener in a temporary folder and talks
 * to it as ordinary socket clients. The ConsoleServer constructor finishes listening before it
 * returns, so any connect made after it returns can reach the server. Its destructor stops and
 * joins the thread, so no test leaves a server running. Small helpers connect, send raw bytes or
 * framed status requests, and read back a reply's id. The cases cover ordered replies on one
 * connection, the request size limit, clients that misbehave without harming others, the busy-slot
 * limit, the peer-user check, throttled refusal logging and shutdown.
 */
#include "service/host/pipe_server.h"

#include <gtest/gtest.h>
#include "platform/socket_client.h"
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/frame.h"
#include "transport/frame_io.h"
#include "tests/support/fixture_tree.h"

namespace vorna::service {
namespace {

using namespace std::chrono_literals;

// A console server over an empty index on its own thread; stopped and
// joined when the test ends.
class ConsoleServer {
 public:
  // dir_ is declared before path_, so the temporary folder already exists when the socket path is
  // built from it.
  explicit ConsoleServer(platform::ListenOptions options = {}) : path_(dir_.path() + "/console.sock") {
    auto listener = platform::LocalListener::listen(path_, options);
    // Throwing from the constructor fails the test at once; the listener's errno is turned into
    // readable text for the message.
    if (!listener) throw std::runtime_error(std::strerror(listener.error().err));
    // listener_ is optional so it can be filled only after the failure check; it must hold the
    // listener before the thread below starts using *listener_.
    listener_.emplace(std::move(*listener));
    // The worker state covers generations 0 through UINT64_MAX and has nothing published, so every
    // status reply is cheap and the same.
    auto state = create_worker_state(0, UINT64_MAX);
    if (!state) throw std::runtime_error(state.error());
    // The state is copied into the lambda, and result_ is written only on this thread; stop()
    // reads it after join, so it needs no lock.
    thread_ = std::thread([this, state = *state] { result_ = run_console_server(*listener_, state, stop_); });
  }
  // thread_ is destroyed first among the members, and a joinable std::thread would terminate the
  // process there, so stop() must run even when the test never calls it.
  ~ConsoleServer() { stop(); }

  // stop() may be called twice: once by a test and again by the destructor. The second call skips
  // the join and returns the same result_.
  std::expected<void, platform::SysError> stop() {
    // The server loop reads this atomic flag from its own thread.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  std::optional<platform::LocalListener> listener_;
  std::atomic<bool> stop_{false};
  std::expected<void, platform::SysError> result_;
  std::thread thread_;
};

// Throws instead of using ASSERT, because gtest ASSERT macros can only be used in functions that
// return void.
platform::Fd connect_to(const ConsoleServer& server) {
  auto fd = platform::connect_unix_socket(server.path());
  if (!fd) throw std::runtime_error(std::strerror(fd.error().err));
  return std::move(*fd);
}

void send_raw(const platform::Fd& fd, std::string_view bytes) {
  // MSG_NOSIGNAL makes a send to a peer that has closed fail with EPIPE instead of raising SIGPIPE
  // in the test process. Anything short of a full send fails the check.
  ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

void send_status(const platform::Fd& fd, uint64_t id) {
  const std::string request = R"({"id":)" + std::to_string(id) + R"(,"type":"status"})";
  // An ASSERT inside a void helper only returns from the helper, so the calling test goes on after
  // a failed write.
  ASSERT_TRUE(transport::write_frame(fd, std::as_bytes(std::span(request.data(), request.size()))));
}

// The id of the reply read from `fd`, or nullopt when the connection ended
// without one.
std::optional<uint64_t> reply_id(const platform::Fd& fd) {
  // A failed read, whether from end of stream or an error, becomes nullopt, so EXPECT_EQ against
  // an id then fails instead of crashing.
  auto reply = transport::read_frame(fd, protocol::max_reply_frame_bytes);
  if (!reply) return std::nullopt;
  // nlohmann::json::parse throws on text that is not JSON, which also fails the test.
  const auto json = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(reply->data()), reply->size()));
  return json.at("id").get<uint64_t>();
}

// Whether anything (a byte or the end) arrives on `fd` within `wait`.
bool anything_within(const platform::Fd& fd, std::chrono::milliseconds wait) {
  pollfd pfd{fd.get(), POLLIN, 0};
  // A zero timeout polls once without waiting; a closed peer also counts as readable, so "the end"
  // is caught too.
  return ::poll(&pfd, 1, static_cast<int>(wait.count())) > 0;
}

// Bytes the server sent before it closed the connection.
size_t bytes_until_end(const platform::Fd& fd) {
  size_t total = 0;
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // Both an orderly end (0) and an error (below 0) stop the count, so this blocks until the
    // server closes the connection.
    if (n <= 0) return total;
    total += size_t(n);
  }
}

TEST(ConsoleServer, AnswersEveryFrameOfAConnectionInOrder) {
  ConsoleServer server;
  platform::Fd client = connect_to(server);
  // All three requests are sent before any reply is read, so the server must handle frames queued
  // on one connection and answer them in order.
  for (uint64_t id : {1, 2, 3}) send_status(client, id);
  for (uint64_t id : {1, 2, 3}) EXPECT_EQ(reply_id(client), id);

  // A request of exactly 1 MiB is read (white space pads the JSON).
  std::string big = R"({"id":9,"type":"status"})";
  // Spaces after the JSON object keep it valid JSON while making the payload exactly
  // max_request_frame_bytes long.
  big.resize(protocol::max_request_frame_bytes, ' ');
  ASSERT_TRUE(transport::write_frame(client, std::as_bytes(std::span(big.data(), big.size()))));
  EXPECT_EQ(reply_id(client), 9u);

  // An unparsable request is answered, not dropped.
  const std::string bad = "{";
  ASSERT_TRUE(transport::write_frame(client, std::as_bytes(std::span(bad.data(), bad.size()))));
  // Only the arrival of a reply frame is checked, not its contents.
  auto reply = transport::read_frame(client, protocol::max_reply_frame_bytes);
  ASSERT_TRUE(reply);
}

TEST(ConsoleServer, AFailingClientEndsOnlyItsOwnConnection) {
  ConsoleServer server;
  // Half a header, then silence: the server waits on it without a deadline.
  platform::Fd hanging = connect_to(server);
  // This connection stays open through every case below; the last check proves the server neither
  // answered it nor closed it meanwhile.
  send_raw(hanging, std::string("\x10\x00", 2));

  struct Case {
    const char* name;
    std::string sent;
    bool close_first;
  };
  // The header announces one byte over the limit, and only those four header bytes are sent, with
  // no payload.
  const auto header = protocol::encode_frame_header(protocol::max_request_frame_bytes + 1);
  const Case cases[] = {
      {"announces 1 MiB + 1", std::string(reinterpret_cast<const char*>(header.data()), 4), false},
      {"half a payload, then closes", std::string("\x05\x00\x00\x00{\"", 6), true},
      {"connects and closes", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      platform::Fd bad = connect_to(server);
      if (!c.sent.empty()) send_raw(bad, c.sent);
      // SHUT_WR ends only the client's sending side, so the server sees the stream end in the
      // middle of a frame while the client can still read.
      if (c.close_first) ::shutdown(bad.get(), SHUT_WR);
      // Because bytes_until_end waits for the close, this also proves the server drops the bad
      // connection; the enclosing block closes it before the good client connects.
      EXPECT_EQ(bytes_until_end(bad), 0u) << "a refused or broken client got bytes";
    }
    // After each bad client, a new well-behaved client must still be served.
    platform::Fd good = connect_to(server);
    send_status(good, 42);
    EXPECT_EQ(reply_id(good), 42u);
  }
  // A zero wait means nothing is pending: no byte and no close on the stalled connection.
  EXPECT_FALSE(anything_within(hanging, 0ms)) << "the hanging client was dropped";
}

TEST(ConsoleServer, TheEighthClientWaitsForAFreeSlot) {
  ConsoleServer server;
  std::vector<platform::Fd> served;
  // Each connection is answered once and then kept open, so it keeps holding a slot until the test
  // ends.
  for (uint64_t id = 0; id < transport::ClientSlots::max_busy; ++id) {
    served.push_back(connect_to(server));
    send_status(served.back(), id);
    ASSERT_EQ(reply_id(served.back()), id);
  }
  // Queued, not served, while seven connections are busy.
  platform::Fd eighth = connect_to(server);
  send_status(eighth, 8);
  // For 300 ms, no reply and no close may reach the extra client while every slot is taken.
  EXPECT_FALSE(anything_within(eighth, 300ms)) << "served beyond the slot limit";

  // Closing the first connection frees one slot, and the queued request is then answered.
  served.front().reset();
  EXPECT_EQ(reply_id(eighth), 8u);
}

TEST(ConsoleServer, AnotherUserGetsNoByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A socket file open to all, so that only the peer check stands between.
  ConsoleServer server({.mode = 0666});
  const std::string path = server.path();
  // The child sets the group ids before the user ids, because after giving up the user id it could
  // no longer change its groups.
  const pid_t child = ::fork();
  if (child == 0) {
    // Exit codes 10 and 11 mark setup failures, 1 means a byte was received, and 0 means the
    // server closed without sending anything.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    auto fd = platform::connect_unix_socket(path);
    if (!fd) ::_exit(11);
    // A hand-built frame: a four-byte header followed by the status request.
    const char request[] = "\x18\x00\x00\x00{\"id\":1,\"type\":\"status\"}";
    (void)::send(fd->get(), request, sizeof request - 1, MSG_NOSIGNAL);
    char byte;
    // recv returns 0 when the server closes without writing, which is the expected outcome.
    const ssize_t n = ::recv(fd->get(), &byte, 1, 0);
    ::_exit(n > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user got a byte; 1x: the child could not connect";

  // After refusing the other user, the server still serves its own user.
  platform::Fd own = connect_to(server);
  send_status(own, 5);
  EXPECT_EQ(reply_id(own), 5u);
}

TEST(RefusedPeerLog, OneLinePerIntervalCountingTheRefusalsLeftOut) {
  using Clock = transport::RefusedPeerLog::Clock;
  // Times are offsets from a default time point, so the log is driven without a real clock.
  const Clock::time_point t0{};
  // Refusals are logged at most once per 10 s interval.
  transport::RefusedPeerLog log(10s);
  struct Row {
    std::chrono::milliseconds at;
    uint32_t uid, pid;
    std::optional<std::string> line;
  };
  // The reason text for a root peer (uid 0) when only uid 1000 is accepted.
  const std::string why = console_refusal_reason(0, 1000);
  // The first refusal is logged. The next two, within 10 s and including one from a different uid,
  // are held back. At exactly 10000 ms a line is logged that counts those 2. At 30000 ms nothing
  // was held back, so the line has no count.
  const std::vector<Row> rows = {
      {0ms, 0, 41, "연결 거부: uid 0 · pid 41 · " + why},
      {1ms, 0, 42, std::nullopt},
      {9999ms, 1001, 43, std::nullopt},
      {10000ms, 0, 44, "연결 거부: uid 0 · pid 44 · " + why + " (앞서 2건 더 거부)"},
      {30000ms, 0, 45, "연결 거부: uid 0 · pid 45 · " + why},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.at.count());
    // refused() returns the line to log, or nullopt when the refusal is only counted.
    EXPECT_EQ(log.refused({.pid = r.pid, .uid = r.uid}, why, t0 + r.at), r.line);
  }
  // The reason for a root peer has an extra clause that the reason for uid 1001 lacks.
  EXPECT_EQ(why, "이 개발 서버는 uid 1000의 연결만 받음(root도 받지 않음)");
  EXPECT_EQ(console_refusal_reason(1001, 1000), "이 개발 서버는 uid 1000의 연결만 받음");
}

TEST(ConsoleServer, StopEndsTheLoopAndItsConnections) {
  ConsoleServer server;
  platform::Fd idle = connect_to(server);
  send_status(idle, 1);
  ASSERT_EQ(reply_id(idle), 1u);
  // A clean stop returns a success value.
  EXPECT_TRUE(server.stop());
  // After stop, the idle connection is closed without being sent any bytes.
  EXPECT_EQ(bytes_until_end(idle), 0u);
}

}  // namespace
}  // namespace vorna::service
