#include "app/engine_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "protocol/pipe_name.h"
#include "tests/double/service_double.h"
#include "tests/support/runtime_dir.h"

namespace vorna::app {
namespace {

using nlohmann::json;
using testing::ServiceDouble;

// A private XDG_RUNTIME_DIR, so the suffixed pipe maps to a socket there.
class EngineClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServiceDouble>(dir_ + "/vornafile-engine-t1.sock");
    server_->start();
  }
  void TearDown() override { server_.reset(); }
  EngineOutcome call(ConnectionPool& pool, const std::string& request = R"({"id":1,"type":"status"})") {
    return engine_round_trip(pipe_, request, pool);
  }

  const std::string pipe_ = "\\\\.\\pipe\\vornafile-engine-t1";
  testsupport::RuntimeDir runtime_;
  const std::string dir_ = runtime_.path();
  std::unique_ptr<ServiceDouble> server_;
};

TEST_F(EngineClientTest, ReusesOneConnectionForSequentialCalls) {
  ConnectionPool pool;
  for (int i = 0; i < 3; ++i) {
    auto reply = call(pool, R"({"id":5,"query":"fixture","type":"search"})");
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(json::parse(reply->text)["rows"][0]["name"], "fixture");
  }
  EXPECT_EQ(server_->accepted(), 1);
  EXPECT_EQ(pool.idle_count(), 1u);
}

TEST_F(EngineClientTest, FailedReplyResolvesAndKeepsTheConnection) {
  ConnectionPool pool;
  auto reply = call(pool, R"({"id":1,"query":"x","scope":"/nowhere/","type":"search"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(reply->text)["code"], "not_found");
  EXPECT_EQ(pool.idle_count(), 1u);
}

// The service answers this user but waits (for its owner's desktop session,
// or for its worker): the call fails as an unreachable service does, of kind
// waiting, in words that say so and what the user can do. What it waits for
// is read from the reply's `waiting_for`, never from its message; a broker
// that does not write the field waits for its worker.
TEST_F(EngineClientTest, AServiceThatWaitsIsToldInWords) {
  auto frame = [](std::string_view payload) {
    const auto header = protocol::encode_frame_header(uint32_t(payload.size()));
    return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + std::string(payload);
  };
  const std::string me = "이 사용자(uid " + std::to_string(::geteuid());
  constexpr const char* login = "화면에서 이 사용자로 로그인하면";
  constexpr const char* worker = "색인 작업을 시작하는 중";
  struct Row {
    const char* message;
    const char* waiting_for;  // null: no such field
    const char* words;
    const char* not_words;
  };
  const Row rows[] = {
      {"collection_waiting: owner login/limited token required", "owner_login", login, worker},
      {"worker starting", "worker", worker, login},
      {"ambiguous owner login sessions", "worker", worker, login},
      {"collection_waiting: owner login/limited token required", nullptr, worker, login},
      {"worker starting", "something later", worker, login},
      {"anything", "owner_login", login, worker},
  };
  ConnectionPool pool;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.message) + " / " + (row.waiting_for ? row.waiting_for : "-"));
    json reply_value = {{"id", 1}, {"ok", false}, {"generation", 0}, {"code", "collection_waiting"},
                        {"message", row.message}};
    if (row.waiting_for) reply_value["waiting_for"] = row.waiting_for;
    server_->raw_next_reply(frame(reply_value.dump()));
    auto reply = call(pool);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, UnavailableKind::waiting);
    const std::string text = reply.error().text;
    EXPECT_TRUE(text.starts_with("service_unavailable: 서비스는 실행 중이며")) << text;
    for (const std::string& words : {me, std::string(row.words), std::string("자동으로 연결됩니다")})
      EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;
    EXPECT_EQ(text.find(row.not_words), std::string::npos) << text;
    for (const char* raw : {"collection_waiting", "owner login", "worker starting", "owner_login"})
      EXPECT_EQ(text.find(raw), std::string::npos) << raw << "\n" << text;
  }
  // Once it serves, the next call is answered.
  auto next = call(pool);
  ASSERT_TRUE(next) << next.error().text;
}

// A service that closes idle connections: the pool sees the hang-up before
// reuse and opens a fresh one; the caller never sees a failure.
TEST_F(EngineClientTest, ConnectionClosedByTheServerIsNotReused) {
  ConnectionPool pool;
  ASSERT_TRUE(call(pool));
  server_->close_connections();
  for (int i = 0; i < 3; ++i) {
    auto reply = call(pool);
    ASSERT_TRUE(reply) << reply.error().text;
    server_->close_connections();
  }
  EXPECT_EQ(server_->accepted(), 4);
  EXPECT_EQ(server_->requests(), 4);  // nothing was sent on a dead connection
}

TEST_F(EngineClientTest, ConnectionIdleForTheLimitIsDropped) {
  auto now = std::chrono::steady_clock::now();
  ConnectionPool pool([&now] { return now; });
  ASSERT_TRUE(call(pool));
  now += ConnectionPool::idle_limit - std::chrono::seconds(1);
  ASSERT_TRUE(call(pool));
  EXPECT_EQ(server_->accepted(), 1);
  now += ConnectionPool::idle_limit;
  ASSERT_TRUE(call(pool));
  EXPECT_EQ(server_->accepted(), 2);
  EXPECT_EQ(pool.idle_count(), 1u);
}

// The connection looked alive but the request died on it: sent once more,
// on a fresh connection.
TEST_F(EngineClientTest, FailureOnAPooledConnectionIsRetriedOnAFreshOne) {
  ConnectionPool pool;
  ASSERT_TRUE(call(pool));
  server_->drop_next_requests(1);
  auto reply = call(pool);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(server_->accepted(), 2);
  EXPECT_EQ(server_->requests(), 3);
}

TEST_F(EngineClientTest, FailureOnAFreshConnectionIsNotRetried) {
  ConnectionPool pool;
  server_->drop_next_requests(1);
  auto reply = call(pool);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "service_unavailable: failed to fill whole buffer");
  EXPECT_EQ(reply.error().kind, UnavailableKind::down);
  EXPECT_EQ(server_->accepted(), 1);
  EXPECT_EQ(pool.idle_count(), 0u);
}

TEST_F(EngineClientTest, ParallelCallsKeepAtMostFourConnections) {
  ConnectionPool pool;
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 6; ++i) calls.push_back(std::async(std::launch::async, [&] { return bool(call(pool)); }));
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_LE(pool.idle_count(), ConnectionPool::max_idle);
  EXPECT_GE(pool.idle_count(), 1u);
}

TEST_F(EngineClientTest, StoppedServiceIsUnavailableAndRecovers) {
  ConnectionPool pool;
  ASSERT_TRUE(call(pool));
  server_->stop();
  auto down = call(pool);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, UnavailableKind::down);
  EXPECT_EQ(down.error().text, "service_unavailable: 서비스가 실행 중이 아닙니다(소켓 없음: " + dir_ + "/vornafile-engine-t1.sock)");
  server_->start();
  auto back = call(pool);
  ASSERT_TRUE(back) << back.error().text;

  // A server killed outright leaves its socket behind: nobody answers on it.
  server_->stop();
  const std::string path = dir_ + "/vornafile-engine-t1.sock";
  const int left = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(left, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(left);
  auto stale = call(pool);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, UnavailableKind::down);
  EXPECT_EQ(stale.error().text, "service_unavailable: 서비스가 실행 중이 아닙니다(남은 소켓에 응답 없음: " + path + ")");
  ::unlink(path.c_str());
}

// What starts the installed service: the unit where systemd runs, the
// program with a service of its own where it does not.
TEST(EngineClientProduct, AnUnreachableInstalledServiceNamesWhatStartsItOnThisSystem) {
  EXPECT_EQ(installed_service_start(true), " · 서비스 시작: sudo systemctl enable --now vornafile-index");
  EXPECT_EQ(installed_service_start(false),
            " · 이 시스템은 systemd 없이 실행 중이라 설치된 서비스가 실행되지 않습니다 · "
            "서비스 시작: VORNA_PIPE_SUFFIX=dev vornafile --spawn-service");

  if (::access("/run/vornafile", F_OK) == 0) GTEST_SKIP() << "an installed service's runtime folder exists here";
  ConnectionPool pool;
  auto down = engine_round_trip(protocol::pipe_base_name, R"({"id":1,"type":"status"})", pool);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, UnavailableKind::down);
  // This machine's own answer (the desktop tests show both).
  EXPECT_EQ(down.error().text,
            "service_unavailable: 서비스가 실행 중이 아닙니다(소켓 없음: /run/vornafile/vornafile-engine.sock)" +
                installed_service_start(::access("/run/systemd/system", F_OK) == 0));
}

TEST_F(EngineClientTest, RepliesAreFramedAndParsedStrictly) {
  auto frame = [](std::string_view payload) {
    const auto header = protocol::encode_frame_header(uint32_t(payload.size()));
    return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + std::string(payload);
  };
  auto header_only = [](uint32_t length) {
    const auto header = protocol::encode_frame_header(length);
    return std::string(reinterpret_cast<const char*>(header.data()), header.size());
  };
  struct Row {
    const char* name;
    std::string raw;
    bool ok;
    std::string error_prefix;
  };
  const Row rows[] = {
      {"trailing line feed", frame("{\"ok\":true}\n"), true, ""},
      {"second value", frame("{\"ok\":true} {}"), false, "service_unavailable: trailing characters at line 1 column 13"},
      {"empty payload", frame(""), false, "service_unavailable: EOF while parsing a value at line 1 column 0"},
      {"not UTF-8", frame("{\"name\":\"\xff\"}"), false, "service_unavailable: invalid UTF-8 in string at line 1"},
      {"over the limit", header_only(0x4000001), false, "service_unavailable: 프레임이 너무 큼"},
      {"short payload", header_only(10) + "{}", false, "service_unavailable: failed to fill whole buffer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectionPool pool;
    server_->raw_next_reply(row.raw);
    auto reply = call(pool);
    ASSERT_EQ(bool(reply), row.ok);
    if (!row.ok) {
      EXPECT_TRUE(reply.error().text.starts_with(row.error_prefix)) << reply.error().text;
      EXPECT_EQ(reply.error().kind, UnavailableKind::down);
    } else {
      EXPECT_EQ(frame(reply->text), row.raw);  // the bytes as they came
    }
    server_->close_connections();
  }
}

TEST(EngineRequest, IdIsTheClientsAndKeysAreSorted) {
  struct Row {
    const char* request;
    const char* sent;
  };
  const Row rows[] = {
      {"null", R"({"id":7})"},
      {R"({"type":"search","id":99,"query":"x"})", R"({"id":7,"query":"x","type":"search"})"},
      {"{}", R"({"id":7})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    auto sent = prepare_engine_request(json::parse(row.request), 7);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, row.sent);
  }
  EXPECT_FALSE(prepare_engine_request(json::array(), 1));
  EXPECT_FALSE(prepare_engine_request("text", 1));
}

// A reply as exchange_frames hands it on.
EngineOutcome reply_of(std::string text) {
  auto envelope = protocol::read_reply_envelope(text);
  if (!envelope) return std::unexpected(EngineFailure{UnavailableKind::down, envelope.error()});
  return EngineReply{std::move(text), *envelope};
}

TEST(EngineRequest, SummaryLine) {
  const json search = {{"type", "search"}, {"query", "a\"b"}};
  const struct {
    std::string kind;
    json request;
    std::string reply;
    std::string line;
  } rows[] = {
      {"search", search, R"({"ok":true,"generation":41,"total":120,"offset":0,"rows":[{"rows":[1,2,3]},[]]})",
       R"(engine search 1.2ms ok gen=41 q="a\"b" total=120 offset=0 rows=2)"},
      {"size", {{"type", "size"}, {"scope", "/home/"}}, R"({"ok":true,"generation":3,"view":"folders","rows":[]})",
       R"(engine size 1.2ms ok gen=3 scope="/home/" view="folders" rows=0 volumes=0)"},
      // A nested `ok` is not the reply's.
      {"?", json::object(), R"({"x":{"ok":true},"ok":false,"code":"not_found"})", R"(engine ? 1.2ms fail code="not_found")"},
      {"status", json::object(), R"({"ok":true,"generation":5})", "engine status 1.2ms ok gen=5"},
      {"status", json::object(), "[1]", "engine status 1.2ms fail code=null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    EXPECT_EQ(engine_summary_line(row.kind, row.request, reply_of(row.reply), 1.25), row.line);
  }
  EXPECT_EQ(engine_summary_line("status", json::object(), std::unexpected(EngineFailure{UnavailableKind::down, "service_unavailable: x"}), 2),
            "engine status 2.0ms error service_unavailable: x");
  EXPECT_EQ(engine_request_kind(json{{"type", 5}}), "?");
}

// A listener that accepts nothing: `backlog` connections wait in its queue.
struct SilentListener {
  explicit SilentListener(const std::string& path, int backlog) : path(path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, backlog) == 0;
  }
  ~SilentListener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(path.c_str());
  }
  std::string path;
  int fd = -1;
  bool ok = false;
};

// A service whose queue is full (every slot busy, or held by someone): the
// connect gives up at its limit instead of sitting in connect() until the
// service gets round to it. A service that takes the request and never
// answers: the exchange ends at its deadline.
TEST_F(EngineClientTest, ConnectAndReplyWaitsEndAtTheirLimits) {
  SilentListener full(dir_ + "/vornafile-engine-t2.sock", 0);
  ASSERT_TRUE(full.ok);
  std::vector<platform::Fd> queued;
  for (int i = 0; i < 64; ++i) {
    platform::Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, full.path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    queued.push_back(std::move(c));
  }
  ASSERT_FALSE(queued.empty());
  const auto started = std::chrono::steady_clock::now();
  auto opened = std::async(std::launch::async, [] {
    return open_pipe_with_retry("\\\\.\\pipe\\vornafile-engine-t2", engine_open_limit);
  });
  if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    full.close();  // wakes a connect() that waits for the queue
    opened.wait();
    FAIL() << "the connect waited for the service past its limit";
  }
  auto result = opened.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("(os error 11)"), std::string::npos) << result.error();

  SilentListener mute(dir_ + "/vornafile-engine-t3.sock", 4);
  ASSERT_TRUE(mute.ok);
  auto fd = open_pipe_with_retry("\\\\.\\pipe\\vornafile-engine-t3", engine_open_limit);
  ASSERT_TRUE(fd) << fd.error();
  const auto asked = std::chrono::steady_clock::now();
  auto reply = exchange_frames(*fd, R"({"id":1,"type":"status"})", std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("(os error 110)"), std::string::npos) << reply.error();
}

}  // namespace
}  // namespace vorna::app

namespace vorna::app {
namespace {

// While the service stays out of reach, the log gets the change (down, a
// new reason, back with how long and how many calls failed), not each call.
TEST(ReachWatch, LogsTheChangesNotEachFailedCall) {
  auto at = std::chrono::steady_clock::time_point{};
  ReachWatch watch([&at] { return at; });
  const std::string gone = "service_unavailable: 서비스가 실행 중이 아닙니다(소켓 없음: /x.sock)";
  const std::string refused = "service_unavailable: 서비스는 실행 중이지만 …";
  struct Step {
    std::optional<std::string> failure;
    bool repeat;
    std::string line;  // empty: none
  };
  const Step steps[] = {
      {std::nullopt, false, ""},
      {gone, false, "서비스에 닿지 못함: 서비스가 실행 중이 아닙니다(소켓 없음: /x.sock)"},
      {gone, true, ""},
      {gone, true, ""},
      {refused, false, "서비스에 닿지 못하는 까닭이 바뀜: 서비스는 실행 중이지만 …"},
      {refused, true, ""},
      {std::nullopt, false, "서비스에 다시 연결됨: 7.5초 동안 닿지 못함 · 실패한 요청 5개"},
      {std::nullopt, false, ""},
      {gone, false, "서비스에 닿지 못함: 서비스가 실행 중이 아닙니다(소켓 없음: /x.sock)"},
  };
  int i = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(i++);
    const auto note = watch.note(step.failure);
    EXPECT_EQ(note.repeat, step.repeat);
    EXPECT_EQ(note.line.value_or(""), step.line);
    at += std::chrono::milliseconds(1500);
  }
}

// The installed service's socket refusing this user: whom it serves, or that
// it waits for its owner, and what the user can do; never the system's text.
TEST(RefusedService, SaysWhomTheServiceServesInWords) {
  const auto who = [](uint32_t uid) { return "uid " + std::to_string(uid) + (uid == 1000 ? " · alice" : ""); };
  const std::string other = refused_service_text(1001, std::vector<uint32_t>{1000}, who);
  EXPECT_TRUE(other.starts_with("서비스는 실행 중이지만")) << other;
  EXPECT_NE(other.find("다른 사용자(uid 1000 · alice)"), std::string::npos) << other;
  EXPECT_NE(other.find("이 사용자(uid 1001)"), std::string::npos) << other;
  EXPECT_NE(other.find("관리자에게 소유자를 바꿔"), std::string::npos) << other;

  const std::string waiting = refused_service_text(1001, std::vector<uint32_t>{}, who);
  EXPECT_TRUE(waiting.starts_with("서비스는 실행 중이지만")) << waiting;
  EXPECT_NE(waiting.find("아직 섬길 사용자(소유자)를 정하지 못해"), std::string::npos) << waiting;

  const std::string unknown = refused_service_text(1001, std::nullopt, who);
  EXPECT_NE(unknown.find("다른 사용자를 섬기거나 소유자의 로그인을 기다리는 중"), std::string::npos) << unknown;
  for (const auto& text : {other, waiting, unknown}) {
    EXPECT_EQ(text.find("os error"), std::string::npos);
    EXPECT_EQ(text.find("systemctl enable"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorna::app
