// app/engine_client.h: the `engine` command's road to the index service: one
// framed request and one framed reply on a pooled stream socket.
//
// Every transport failure is a text beginning "service_unavailable: ", with
// its kind beside it (down, refused, waiting: the pages decide by the kind and
// show the text). A reply with `ok` false is a reply like any other and is
// handed back unchanged. A reply is read once, to check that it is one JSON
// value and to find the fields the log line shows; its text goes on to the
// page as it came.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/unavailable_kind.h"
#include "platform/fd.h"
#include "protocol/reply_envelope.h"

namespace vorna::app {

// How the installed service is enabled and started where systemd runs the
// system; a failed connection to it names this command.
inline constexpr std::string_view service_start_command = "sudo systemctl enable --now vornafile-index";
// Where systemd does not run (a container, another init system), the
// installed service never runs: a failed connection names what starts the
// program with an index server of its own instead.
inline constexpr std::string_view own_service_command = "VORNA_PIPE_SUFFIX=dev vornafile --spawn-service";

// What follows the reason of a failed connection to the installed service:
// " · 서비스 시작: " and the command that works on this system, after a
// word on systemd where it does not run.
[[nodiscard]] std::string installed_service_start(bool systemd_runs);

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Idle connections, last in first out. A connection is either here or in the
// hands of one call; the mutex is held only to take or to put back one.
class ConnectionPool {
 public:
  static constexpr size_t max_idle = 4;
  // Connections idle this long are not reused: the broker closes connections
  // that stay silent for 5 s, and one closed under a request costs a retry.
  static constexpr std::chrono::seconds idle_limit{4};

  explicit ConnectionPool(SteadyNow now = {});

  // The most recently returned connection that is still fit to carry a
  // request: one idle for idle_limit or more, or one whose peer has hung up
  // (or sent unasked bytes), is closed and the next one looked at. An
  // invalid Fd when none is left.
  [[nodiscard]] platform::Fd take();
  // Puts a connection back after a whole exchange; closes it when the pool
  // already holds max_idle.
  void give(platform::Fd connection);
  [[nodiscard]] size_t idle_count() const;
  [[nodiscard]] std::chrono::steady_clock::time_point now() const;

 private:
  struct Idle {
    platform::Fd fd;
    std::chrono::steady_clock::time_point since;
  };
  SteadyNow now_;
  mutable std::mutex pool_mu_;
  std::vector<Idle> idle_;  // guarded by pool_mu_
};

// What the log says of the service's reachability across the calls: one
// line when calls start failing (and when the reason changes), one when a
// call succeeds again with how long the service was out of reach; nothing
// for the failed calls in between (the pages poll every 1.5 s while down).
class ReachWatch {
 public:
  struct Note {
    bool repeat = false;             // a failure like the last one: no line of its own
    std::optional<std::string> line;  // the change to log
  };
  explicit ReachWatch(SteadyNow now = {});
  // One call's outcome: its transport failure, or none when it was answered.
  [[nodiscard]] Note note(const std::optional<std::string>& failure);

 private:
  SteadyNow now_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> down_since_;  // guarded by mu_
  std::string reason_;                                                // guarded by mu_
  uint64_t failed_ = 0;                                               // guarded by mu_
};

// A reply as the service wrote it, and what one pass over it found.
struct EngineReply {
  std::string text;
  protocol::ReplyEnvelope envelope;
};
// A call that reached no service that serves it: why, as a kind, and the
// text the window shows, "service_unavailable: " and the reason in words.
struct EngineFailure {
  UnavailableKind kind = UnavailableKind::down;
  std::string text;
};
using EngineOutcome = std::expected<EngineReply, EngineFailure>;

// How long a connect keeps trying while the service's backlog is full.
inline constexpr std::chrono::milliseconds engine_open_limit{300};

// How long one exchange (the request's write and the whole reply) may take:
// longer than the broker's own deadline and probe of a forwarded request, so
// the broker's answer always comes first.
inline constexpr std::chrono::seconds engine_reply_deadline{40};

// Connects to the socket of `pipe_name` without ever waiting in connect():
// while the listener is busy (EAGAIN) it tries again every 20 ms until
// `limit`. The error text of the last try.
[[nodiscard]] std::expected<platform::Fd, std::string> open_pipe_with_retry(std::string_view pipe_name,
                                                                          std::chrono::milliseconds limit);

// The installed service's socket refused user `me`: what runs, whom it
// serves and what this user can do, in words. `admitted` is the socket's
// named users (platform::socket_acl_users; none when unreadable): the owner
// it serves, or none while it waits for one. `who` writes a user.
[[nodiscard]] std::string refused_service_text(uint32_t me, const std::optional<std::vector<uint32_t>>& admitted,
                                               const std::function<std::string(uint32_t)>& who);

// What a "collection_waiting" reply says the service waits for, in its
// `waiting_for` field: the owner's desktop session, or (also when a service
// of an earlier version leaves the field out) its worker.
enum class ServiceWait { owner_login, worker };
[[nodiscard]] ServiceWait service_wait_of(const nlohmann::json& reply);

// The service answered a request of user `me` (its owner, the only user it
// answers) with "collection_waiting": what it waits for, that the window
// connects by itself, and what this user can do, in words. `who` writes a
// user.
[[nodiscard]] std::string waiting_service_text(ServiceWait wait, uint32_t me,
                                               const std::function<std::string(uint32_t)>& who);

// Who may serve `pipe_name`: the product pipe only a process of uid 0, a
// development pipe only a process of our own uid. Logs the outcome for the
// product pipe. The failure is the whole rejection text.
[[nodiscard]] std::expected<void, EngineFailure> check_service_identity(std::string_view pipe_name,
                                                                      const platform::Fd& connection);

// One request frame out, one reply frame in, both within `deadline`, the
// reply checked to be exactly one JSON value. The failure text is "프레임이
// 너무 큼", "failed to fill whole buffer", "failed to write whole buffer", an
// operating-system error (ETIMEDOUT's past the deadline) or the JSON
// reader's message with its position.
[[nodiscard]] std::expected<EngineReply, std::string> exchange_frames(
    const platform::Fd& connection, std::string_view request,
    std::chrono::milliseconds deadline = engine_reply_deadline);

// The whole round trip: a pooled connection when one is fit, else a fresh
// one (checked by check_service_identity); a failure on a pooled connection
// is retried once on a fresh connection, so a healthy service always answers.
// A "collection_waiting" reply fails the call as the service out of reach
// does, of kind waiting with waiting_service_text: the windows poll until it
// serves.
[[nodiscard]] EngineOutcome engine_round_trip(std::string_view pipe_name, std::string_view request,
                                              ConnectionPool& pool);

// The request as sent: `id` set to `id` (a null request becomes {"id": id}),
// compact JSON with keys in byte order. A request that is neither an object
// nor null is refused.
[[nodiscard]] std::expected<std::string, std::string> prepare_engine_request(nlohmann::json request, uint64_t id);

// The kind of a request for the summary line: its `type` when that is a
// string, else "?".
[[nodiscard]] std::string engine_request_kind(const nlohmann::json& request);

// "engine <kind> <ms>ms <outcome>", the line the log file gets for each call.
[[nodiscard]] std::string engine_summary_line(const std::string& kind, const nlohmann::json& request,
                                              const EngineOutcome& outcome, double elapsed_ms);

}  // namespace vorna::app
