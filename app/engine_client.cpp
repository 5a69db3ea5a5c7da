/*
 * Connects the app to the service over a local socket, sends one JSON request frame and reads one
 * reply frame, and turns every failure into text the windows and the log can show.
 * engine_round_trip is the main path. It first tries an idle connection from ConnectionPool.
 * Failing that, it uses open_checked, which connects with retries on EAGAIN and then runs
 * check_service_identity on the peer's credentials. It then exchanges frames and gives the
 * connection back to the pool once a reply arrives, and settled turns a "collection_waiting" reply
 * into an unavailable failure. ReachWatch reduces a run of failures to log lines written only on a
 * change or on recovery, while prepare_engine_request and engine_summary_line build the request
 * text and a one-line summary around each round trip.
 */
#include "app/engine_client.h"

#include <cerrno>
#include <cstdio>
#include <span>
#include <thread>

#include "app/app_log.h"
#include "platform/local_socket.h"
#include "platform/proc_identity.h"
#include "platform/sd_notify.h"
#include "platform/socket_client.h"
#include "protocol/frame.h"
#include "protocol/pipe_name.h"
#include "transport/frame_io.h"
#include "transport/socket_place.h"

namespace vorna::app {
namespace {

using Clock = std::chrono::steady_clock;
// Prefix carried by every unavailable failure; ReachWatch::note strips it again so reasons are
// compared and logged without it.
constexpr std::string_view unavailable = "service_unavailable: ";
constexpr std::chrono::milliseconds busy_retry_pause{20};

// `reading` only matters for closed or truncated streams; a stall is always reported as a write
// fault. Cancellation means the deadline ran out, so it reads as the system's timeout text, and a
// system fault falls through to its errno text.
std::string frame_error_text(const transport::Error& error, bool reading) {
  switch (error.fault) {
    case transport::Fault::too_large:
      return std::string(protocol::frame_too_large_console_text);
    case transport::Fault::closed:
    case transport::Fault::truncated:
      return reading ? "failed to fill whole buffer" : "failed to write whole buffer";
    case transport::Fault::stalled:
      return "failed to write whole buffer";
    case transport::Fault::cancelled:
      return platform::os_error_text(ETIMEDOUT);
    case transport::Fault::system:
      break;
  }
  return platform::os_error_text(error.sys.err);
}

// Why the socket at `path` took no connection: in words where the cause is
// the server's absence, else the system's text.
std::string unreachable_text(int err, const std::string& path) {
  // ENOENT means no socket file exists and ECONNREFUSED means a file was left with no listener;
  // both mean the server is absent, so they get worded text instead of the system's.
  if (err == ENOENT) return "서비스가 실행 중이 아닙니다(소켓 없음: " + path + ")";
  if (err == ECONNREFUSED) return "서비스가 실행 중이 아닙니다(남은 소켓에 응답 없음: " + path + ")";
  return platform::os_error_text(err) + ": " + path;
}

// Errno of the failed connect plus the path tried. The path stays empty when none was worked out
// (empty pipe name, or pipe_socket_path failed), and callers use that to pick plain system text
// over unreachable_text.
struct Unreached {
  int err;
  std::string path;
};

// Connects without ever waiting in connect(): while the listener is busy
// (EAGAIN) it tries again every 20 ms until `limit`.
std::expected<platform::Fd, Unreached> connect_with_retry(std::string_view pipe_name,
                                                          std::chrono::milliseconds limit) {
  // An empty name fails at once with EINVAL and no path.
  if (pipe_name.empty()) return std::unexpected(Unreached{EINVAL, {}});
  auto path = transport::pipe_socket_path(pipe_name);
  if (!path) return std::unexpected(Unreached{path.error().err, {}});
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto fd = platform::connect_unix_socket_now(*path);
    if (fd) return std::move(*fd);
    const int err = fd.error().err;
    // Only EAGAIN is retried. The deadline is checked after each attempt, so at least one connect
    // always happens even with a zero limit; with a 100 ms limit there are about five attempts 20
    // ms apart.
    if (err != EAGAIN || Clock::now() >= deadline) return std::unexpected(Unreached{err, *path});
    std::this_thread::sleep_for(busy_retry_pause);
  }
}

// Gives "uid N", followed by " · name" only when the account lookup succeeds.
std::string user_text(uint32_t uid) {
  auto account = platform::user_groups(uid);
  return "uid " + std::to_string(uid) + (account ? " · " + account->name : std::string());
}

EngineFailure unavailable_failure(UnavailableKind kind, std::string_view why) {
  return EngineFailure{kind, std::string(unavailable) + std::string(why)};
}

// Connects once to a socket known to be fresh.
std::expected<platform::Fd, EngineFailure> open_checked(std::string_view pipe_name) {
  auto fd = connect_with_retry(pipe_name, engine_open_limit);
  if (!fd) {
    // Only the installed service's base name counts as the product; any other name is treated as a
    // development server.
    const bool product = pipe_name == protocol::pipe_base_name;
    // The installed service's socket is there but not open to this user:
    // the service runs and serves someone else (or no one yet).
    if (product && (fd.error().err == EACCES || fd.error().err == EPERM)) {
      // The socket's list of admitted uids picks the refusal text; an unreadable list is passed on
      // as nullopt, which gives the general wording.
      auto admitted = platform::socket_acl_users(fd.error().path);
      return std::unexpected(unavailable_failure(
          UnavailableKind::refused,
          refused_service_text(platform::effective_uid(), admitted ? std::optional(*admitted) : std::nullopt,
                               user_text)));
    }
    // The installed service is not running (or not installed): say how it
    // is started. A development server is the program's own to start.
    const std::string why =
        fd.error().path.empty() ? platform::os_error_text(fd.error().err) : unreachable_text(fd.error().err, fd.error().path);
    // The start hint is appended only for the installed service, and its wording depends on
    // whether systemd runs.
    return std::unexpected(unavailable_failure(
        UnavailableKind::down, why + (product ? installed_service_start(platform::systemd_runs()) : std::string())));
  }
  // Even a socket that accepted the connection is rejected unless its peer passes the identity
  // check.
  if (auto ok = check_service_identity(pipe_name, *fd); !ok) return std::unexpected(ok.error());
  return std::move(*fd);
}

}  // namespace

std::string installed_service_start(bool systemd_runs) {
  if (systemd_runs) return " · 서비스 시작: " + std::string(service_start_command);
  return " · 이 시스템은 systemd 없이 실행 중이라 설치된 서비스가 실행되지 않습니다 · 서비스 시작: " +
         std::string(own_service_command);
}

// A null `now` falls back to steady_clock, so a caller may supply its own clock.
ReachWatch::ReachWatch(SteadyNow now) : now_(std::move(now)) {}

// Call after each request with its failure text, or nullopt on success. A line comes back only on
// the first failure, a change of reason, or recovery; a repeated reason sets `repeat`. Example:
// failures "A", "A", "B", then success 2.5 s after the first give a line, a repeat, a change line,
// then "2.5" seconds with 3 failed requests.
ReachWatch::Note ReachWatch::note(const std::optional<std::string>& failure) {
  const auto at = now_ ? now_() : Clock::now();
  std::lock_guard lock(mu_);
  Note out;
  if (failure) {
    std::string reason = failure->starts_with(unavailable) ? failure->substr(unavailable.size()) : *failure;
    if (!down_since_) {
      down_since_ = at;
      failed_ = 0;
      out.line = "서비스에 닿지 못함: " + reason;
    } else if (reason != reason_) {
      out.line = "서비스에 닿지 못하는 까닭이 바뀜: " + reason;
    } else {
      out.repeat = true;
    }
    reason_ = std::move(reason);
    ++failed_;
    return out;
  }
  if (down_since_) {
    char seconds[32];
    // Outage length in seconds with one decimal, measured from the first failure of the run.
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(at - *down_since_).count());
    out.line = std::string("서비스에 다시 연결됨: ") + seconds + "초 동안 닿지 못함 · 실패한 요청 " +
               std::to_string(failed_) + "개";
    down_since_.reset();
    reason_.clear();
    failed_ = 0;
  }
  return out;
}

ConnectionPool::ConnectionPool(SteadyNow now) : now_(std::move(now)) {}

// Injected clock when set, else steady_clock; take and give both age connections by it.
Clock::time_point ConnectionPool::now() const { return now_ ? now_() : Clock::now(); }

// Pops the most recently returned connection first. One idle for idle_limit or longer, or whose
// peer hung up, is set aside and the next is tried. Returns an invalid Fd when none fits.
platform::Fd ConnectionPool::take() {
  const auto at = now();
  std::vector<platform::Fd> unfit;  // closed after the lock is released
  platform::Fd found;
  {
    std::lock_guard lock(pool_mu_);
    while (!idle_.empty()) {
      Idle last = std::move(idle_.back());
      idle_.pop_back();
      // Age is measured against the time read before the lock was taken.
      if (at - last.since >= idle_limit || platform::peer_hung_up(last.fd)) {
        unfit.push_back(std::move(last.fd));
        continue;
      }
      found = std::move(last.fd);
      break;
    }
  }
  return found;
}

// Stamps the return time so take can age the connection later; nothing is kept once max_idle
// connections are held.
void ConnectionPool::give(platform::Fd connection) {
  const auto at = now();
  std::lock_guard lock(pool_mu_);
  if (idle_.size() >= max_idle) return;  // closed as `connection` goes out of scope
  idle_.push_back(Idle{std::move(connection), at});
}

size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(pool_mu_);
  return idle_.size();
}

// Same busy-retry connect as the engine path, but with no identity check and only text on failure.
std::expected<platform::Fd, std::string> open_pipe_with_retry(std::string_view pipe_name,
                                                              std::chrono::milliseconds limit) {
  auto fd = connect_with_retry(pipe_name, limit);
  if (fd) return std::move(*fd);
  if (fd.error().path.empty()) return std::unexpected(platform::os_error_text(fd.error().err));
  return std::unexpected(unreachable_text(fd.error().err, fd.error().path));
}

// An empty admitted list means no owner has been chosen yet. Exactly one uid other than `me` names
// that other user. Anything else (unknown list, several uids, or only `me`) gets the general
// refusal. `who` formats each uid.
std::string refused_service_text(uint32_t me, const std::optional<std::vector<uint32_t>>& admitted,
                                 const std::function<std::string(uint32_t)>& who) {
  const std::string self = "이 사용자(" + who(me) + ")";
  if (admitted && admitted->empty()) {
    return "서비스는 실행 중이지만 아직 섬길 사용자(소유자)를 정하지 못해 " + self +
           "의 연결을 받지 않습니다. 서비스는 화면(로컬)에 로그인한 사용자가 한 명뿐일 때 그 사용자를 소유자로 "
           "정합니다: 이 사용자가 화면에서 로그인해 있고 다른 사용자의 화면 로그인이 없으면 곧 자동으로 연결됩니다.";
  }
  if (admitted && admitted->size() == 1 && admitted->front() != me) {
    return "서비스는 실행 중이지만 다른 사용자(" + who(admitted->front()) + ")의 색인을 맡고 있어 " +
           self + "의 연결은 받지 않습니다. 그 사용자로 로그인해 쓰거나, 관리자에게 소유자를 바꿔 달라고 하세요"
           "(서비스를 멈추고 /var/lib/vornafile/index-boundary.json을 지운 뒤 다시 시작하면, 그때 화면에 로그인해 "
           "있는 한 사용자를 소유자로 정합니다).";
  }
  return "서비스는 실행 중이지만 다른 사용자를 섬기거나 소유자의 로그인을 기다리는 중이라 " + self +
         "의 연결을 받지 않습니다.";
}

// Only an object whose waiting-for key equals the owner-login value means the owner's login.
// Anything else, including a failed parse that yields a discarded value, counts as waiting for the
// worker.
ServiceWait service_wait_of(const nlohmann::json& reply) {
  if (reply.is_object()) {
    auto it = reply.find(protocol::waiting_for_key);
    if (it != reply.end() && *it == protocol::waiting_for_owner_login) return ServiceWait::owner_login;
  }
  return ServiceWait::worker;
}

std::string waiting_service_text(ServiceWait wait, uint32_t me, const std::function<std::string(uint32_t)>& who) {
  const std::string self = "이 사용자(" + who(me) + ")";
  if (wait == ServiceWait::owner_login) {
    return "서비스는 실행 중이며 " + self +
           "의 색인을 맡고 있지만, 색인은 소유자가 이 컴퓨터의 화면(로컬)에 로그인해 있을 때만 만들므로 그 로그인을 "
           "기다리고 있습니다. 화면에서 이 사용자로 로그인하면(다른 사용자로 전환해 두었다면 이 사용자로 돌아오면) "
           "자동으로 연결됩니다. 원격(SSH 등)으로만 접속해 있는 동안에는 검색할 수 없습니다.";
  }
  return "서비스는 실행 중이며 " + self +
         "의 색인 작업을 시작하는 중이라 아직 요청에 답하지 않습니다. 준비되면 자동으로 연결됩니다. 오래 계속되면 "
         "화면에서 로그아웃했다가 다시 로그인해 보거나, 관리자에게 서비스 기록(journalctl -u vornafile-index)을 "
         "봐 달라고 하세요.";
}

std::expected<void, EngineFailure> check_service_identity(std::string_view pipe_name,
                                                        const platform::Fd& connection) {
  const bool product = pipe_name == protocol::pipe_base_name;
  auto peer = platform::peer_credentials(connection);
  // A server in another pid namespace shows pid 0: nothing to check it by.
  if (peer && peer->pid == 0) peer = std::unexpected(platform::SysError{ESRCH, "getsockopt"});
  if (!peer) {
    std::string line = "서비스 신원 확인 실패: 파이프 서버 PID를 얻지 못함: " + platform::os_error_text(peer.error().err);
    app_log(line);
    return std::unexpected(unavailable_failure(UnavailableKind::down, line));
  }
  if (!product) {
    // A development server runs as the user who started it; a socket in our
    // runtime folder served by anyone else is not ours to trust.
    if (peer->uid == platform::effective_uid()) return {};
    std::string line = "서비스 신원 확인 실패: 파이프 서버 pid " + std::to_string(peer->pid) + " · uid " +
                       std::to_string(peer->uid) + " · 개발 서버는 같은 사용자여야 함";
    app_log(line);
    return std::unexpected(unavailable_failure(UnavailableKind::down, line));
  }
  // The installed service runs as root; uid 0 is what LocalSystem stands
  // for. The service manager's own pid is not asked here (no bus query on
  // every fresh connection), so the detail always says it is unknown.
  const bool root = peer->uid == 0;
  const std::string detail = "파이프 서버 pid " + std::to_string(peer->pid) +
                             " · systemd vornafile-index.service pid 없음(미등록 · 멈춤 · 조회 불가) · 서버 root " +
                             (root ? "true" : "false");
  // A pass is logged as well, so each fresh connection to the installed service leaves a line with
  // the server's pid.
  if (root) {
    app_log("서비스 신원 확인 통과: " + detail);
    return {};
  }
  std::string line = "서비스 신원 확인 실패: " + detail;
  app_log(line);
  return std::unexpected(unavailable_failure(UnavailableKind::down, line));
}

std::expected<EngineReply, std::string> exchange_frames(const platform::Fd& connection, std::string_view request,
                                                       std::chrono::milliseconds deadline) {
  // The request is viewed as bytes for the frame writer without being copied.
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(request.data()), request.size());
  // One deadline for the whole exchange: the write and the reply.
  transport::FrameOptions options;
  const auto give_up_at = Clock::now() + deadline;
  options.deadline = deadline;
  if (auto written = transport::write_frame(connection, bytes, options); !written) {
    return std::unexpected(frame_error_text(written.error(), false));
  }
  // The read gets what is left of the single deadline, never less than zero; for example, a 5 s
  // deadline with a 1.2 s write leaves 3.8 s for the reply.
  options.deadline = std::max(Clock::duration::zero(), give_up_at - Clock::now());
  auto reply = transport::read_frame(connection, protocol::max_reply_frame_bytes, options);
  if (!reply) return std::unexpected(frame_error_text(reply.error(), true));
  // The raw reply text is kept next to its envelope because field_text later cuts logged fields
  // out of this text.
  EngineReply out{std::string(reinterpret_cast<const char*>(reply->data()), reply->size()), {}};
  // Only white space may follow the value; the reader's message names the
  // line and column of a fault.
  auto envelope = protocol::read_reply_envelope(out.text);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  out.envelope = *envelope;
  return out;
}

namespace {

// A reply that says the service waits (for its owner's desktop session, or
// its worker) becomes the failure the windows show while it is out of reach.
EngineOutcome settled(EngineReply reply) {
  const auto& code = reply.envelope.logged.code;
  // A success, a failure without a code, or any other code passes through unchanged. The code is
  // compared as raw JSON text, quotes included.
  if (reply.envelope.succeeded() || !code || protocol::field_text(reply.text, code) != R"("collection_waiting")")
    return reply;
  // Parsed without exceptions; a malformed body becomes a discarded value, which service_wait_of
  // reads as waiting for the worker.
  const auto wait = service_wait_of(nlohmann::json::parse(reply.text, nullptr, false));
  return std::unexpected(unavailable_failure(UnavailableKind::waiting,
                                             waiting_service_text(wait, platform::effective_uid(), user_text)));
}

}  // namespace

// A pooled connection gets the first try. If it fails, that connection is dropped rather than
// given back, and the request goes once more over a fresh, checked connection. A failed exchange
// there is reported as down and that connection is not kept either. A delivered reply returns its
// connection to the pool before settled looks at it, so even a waiting reply leaves the connection
// pooled.
EngineOutcome engine_round_trip(std::string_view pipe_name, std::string_view request, ConnectionPool& pool) {
  if (platform::Fd pooled = pool.take()) {
    auto reply = exchange_frames(pooled, request);
    if (reply) {
      pool.give(std::move(pooled));
      return settled(std::move(*reply));
    }
    // The connection died between two requests (a restarted service, an
    // idle close just now): the request only reads the index, so it is sent
    // once more on a fresh connection.
  }
  auto fresh = open_checked(pipe_name);
  if (!fresh) return std::unexpected(fresh.error());
  auto reply = exchange_frames(*fresh, request);
  if (!reply) return std::unexpected(unavailable_failure(UnavailableKind::down, reply.error()));
  pool.give(std::move(*fresh));
  return settled(std::move(*reply));
}

// Null becomes an empty object so a bare request still gets an id; any other non-object is
// refused. The id overwrites any "id" the caller set, and a dump exception (such as invalid UTF-8
// in a string) becomes a failure text.
std::expected<std::string, std::string> prepare_engine_request(nlohmann::json request, uint64_t id) {
  if (request.is_null()) request = nlohmann::json::object();
  if (!request.is_object()) return std::unexpected(std::string("service_unavailable: 요청은 JSON 객체여야 합니다"));
  request["id"] = id;
  try {
    return request.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("service_unavailable: ") + e.what());
  }
}

// Returns "?" when "type" is missing or not a string, so the summary line always has a kind.
std::string engine_request_kind(const nlohmann::json& request) {
  if (request.is_object()) {
    auto it = request.find("type");
    if (it != request.end() && it->is_string()) return it->get<std::string>();
  }
  return "?";
}

// Builds "engine <kind> <ms>ms <text>". The text is "error …" for a failure, "ok gen=…" plus
// search or size fields for a success, or "fail code=…" for a refused request. For example, kind
// "search" at 12.34 ms starts "engine search 12.3ms ok gen=".
std::string engine_summary_line(const std::string& kind, const nlohmann::json& request,
                                const EngineOutcome& outcome, double elapsed_ms) {
  auto asked = [&request](const char* key) -> std::string {
    if (!request.is_object()) return "null";
    auto it = request.find(key);
    // Values are dumped compactly, with invalid UTF-8 replaced instead of throwing; a missing key
    // or a non-object request prints null.
    return it == request.end() ? "null" : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string text;
  if (!outcome) {
    text = "error " + outcome.error().text;
  } else {
    const std::string_view reply = outcome->text;
    const auto& field = outcome->envelope.logged;
    if (outcome->envelope.succeeded()) {
      text = "ok gen=" + protocol::field_text(reply, field.generation);
      if (kind == "search") {
        text += " q=" + asked("query") + " total=" + protocol::field_text(reply, field.total) +
                " offset=" + protocol::field_text(reply, field.offset) +
                " rows=" + std::to_string(protocol::field_count(field.rows));
      } else if (kind == "size") {
        text += " scope=" + asked("scope") + " view=" + protocol::field_text(reply, field.view) +
                " rows=" + std::to_string(protocol::field_count(field.rows)) +
                " volumes=" + std::to_string(protocol::field_count(field.volumes));
      }
    } else {
      text = "fail code=" + protocol::field_text(reply, field.code);
    }
  }
  char ms[32];
  // A negative elapsed time prints as 0.0.
  std::snprintf(ms, sizeof ms, "%.1f", elapsed_ms < 0 ? 0.0 : elapsed_ms);
  return "engine " + kind + " " + ms + "ms " + text;
}

}  // namespace vorna::app
