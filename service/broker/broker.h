// service/broker/broker.h: the broker: the root service that holds no index, admits
// the one owner on the public socket and forwards each request to a limited
// worker that it starts as the owner and supervises.
//
// Locks: `mu_` guards the state fields and is held only to read (shared) or
// change them (exclusive): never during client I/O, a worker launch, a wait
// for a worker to end, or a policy write, so a slow client or a slow launch
// never delays the accept loop, the other clients or a stop. One thread at a
// time decides about the worker (`deciding_`); the others do not wait for it
// but go on with the worker held at that moment, or answer with the last
// decision's text. A stop cancels a launch in progress and shuts the
// worker's connections before it waits for the decision to end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/process_launch.h"
#include "platform/sessions.h"
#include "platform/wake_event.h"
#include "service/broker/policy.h"
#include "service/broker/worker_process.h"

namespace vorna::service {

struct BrokerTimings {
  std::chrono::milliseconds first_backoff{5000};   // after the failure that makes the count 1
  std::chrono::milliseconds later_backoff{30000};  // after every later one
  std::chrono::milliseconds monitor_period{500};
  // One forwarded request: the handoff of a connection, the request's write
  // and the reply's read, together.
  std::chrono::milliseconds reply_deadline{30000};
  // After a missed reply deadline, how long the worker has to answer a
  // `generation` request before it counts as failed.
  std::chrono::milliseconds probe_deadline{2000};
  // How long a request may rely on the last whole check of the owner and
  // the worker (sessions, identity, the worker's credentials) while the
  // worker still runs; the monitor makes that check every period too.
  std::chrono::milliseconds recheck_period{250};
  // How long a client connection may stay silent between two requests. An
  // idle connection holds one of the seven slots, so this is shorter than
  // a frame in progress may take: no process of the owner can keep a fresh
  // client out for longer by holding connections.
  std::chrono::milliseconds idle_wait{5000};
  // A worker that ends itself as planned sooner than this after its launch
  // ended quickly: from the second such end in a row each relaunch waits
  // as after a failure, so a worker that exits at once cannot spend the
  // epochs.
  std::chrono::milliseconds planned_exit_grace{60000};
  // From a launch's start to its worker stopped at exec, checked.
  std::chrono::milliseconds launch_deadline{5000};
  // Tests only: every launched child stops itself before its exec, as the
  // owner can stop it with a kill().
  bool stop_launches_before_exec = false;
};

inline constexpr uint8_t restart_budget = 3;
inline constexpr int planned_exit_code = 74;
// The broker's exit code after a start failure that a restart would meet
// again (not root, a wrong install path, a broken policy file): the unit
// does not restart it (RestartPreventExitStatus=).
inline constexpr int permanent_start_failure_code = 78;

class Broker {
 public:
  Broker(std::string exe_path, PolicyFile policy, std::optional<uint32_t> owner,
         std::shared_ptr<platform::SessionSource> sessions, BrokerTimings timings = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Makes sure a worker of the owner runs: finds the owner's seat session
  // (adopting the owner when none is recorded), keeps a running worker with
  // unchanged credentials, and otherwise starts one under the next epoch
  // within the restart budget and its back-off. "broker stopping" once
  // stop() was called. While another thread decides, returns at once: fine
  // when a worker runs, else the last decision's text ("worker starting"
  // when there was none).
  [[nodiscard]] std::expected<void, std::string> ensure_worker();

  // One request of a connected client whose uid the kernel reported; the
  // reply to write, or none when the connection is to be closed without one.
  [[nodiscard]] std::optional<std::string> handle_request(std::span<const std::byte> payload, uint32_t peer_uid);

  // The monitor: ensure_worker every period until stop; a failure text is
  // logged when it differs from the last one. Between two checks it sleeps
  // the whole period: stop() wakes it, `stop` alone is seen at the next.
  void monitor(const std::atomic<bool>& stop);

  // `event` is woken whenever the owner is adopted (the listener's ACL
  // then takes the owner). Set before any thread uses the broker.
  void wake_on_owner_change(const platform::WakeEvent* event);

  // Ends the worker and refuses every later call: cancels a launch in
  // progress, ends every connection to the worker (a forwarding waiting on
  // it wakes at once), waits for the decision in progress to end, then ends
  // the worker, even while client threads still hold it, and waits for its
  // end.
  void stop();

  [[nodiscard]] std::optional<uint32_t> current_owner() const;
  [[nodiscard]] std::shared_ptr<HeldWorker> held() const;
  [[nodiscard]] uint8_t failures() const;

 private:
  struct Forwarded;
  [[nodiscard]] std::expected<void, std::string> ensure_worker_unlocked();
  // The worker a request goes to (none when no worker is held): the held
  // one without a new scan while it passed the whole check within the
  // recheck period (and, when `running` is asked, still runs), else after
  // ensure_worker.
  [[nodiscard]] std::expected<std::shared_ptr<HeldWorker>, std::string> worker_for_request(bool running);
  // The held worker while it passed the whole check within the recheck
  // period (and still runs, when asked); none otherwise.
  [[nodiscard]] std::shared_ptr<HeldWorker> fresh_worker(bool running) const;
  // `probe`: over the connection kept for the liveness probe.
  [[nodiscard]] Forwarded forward(const HeldWorker& worker, std::span<const std::byte> payload, uint64_t id,
                                  std::chrono::steady_clock::duration deadline, bool probe = false);
  // Takes the worker out of `held` if it is still `worker` (any worker when
  // null), counting a failure when asked; ends it outside the lock. Whether
  // this call took it (false: it was gone already).
  bool retire(const std::shared_ptr<HeldWorker>& worker, bool count_failure);
  void note_failure_locked();
  void note_planned_exit_locked(const HeldWorker& worker);
  [[nodiscard]] std::string note_policy_failure(const PolicyError& error);
  void end_held_locked(std::vector<std::shared_ptr<HeldWorker>>& ended);

  const std::string exe_path_;
  const PolicyFile policy_;
  const std::shared_ptr<platform::SessionSource> sessions_;
  const BrokerTimings timings_;
  const uint32_t broker_pid_;
  const uint64_t broker_created_;
  platform::Launcher launcher_;
  std::atomic<bool> stopping_{false};
  // The monitor's wait between two checks; stop() notifies.
  std::mutex monitor_mu_;
  std::condition_variable monitor_woken_;

  // The owner's limited identity as the user database gave it last. Reading
  // the database costs about 0.2 ms (every NSS source), and two checks run
  // per request; the answer is kept while /etc/passwd and /etc/group are
  // unchanged, and for at most a second, for sources without a file.
  struct IdentityCache {
    uint32_t uid = 0;
    std::string stamp;
    std::chrono::steady_clock::time_point taken;
    std::expected<LimitedIdentity, std::string> identity;
  };
  [[nodiscard]] std::expected<LimitedIdentity, std::string> owner_identity(uint32_t uid);
  std::optional<IdentityCache> identity_cache_;  // the deciding thread's alone

  // Shared by the readers of a request's path (owner, held worker), so
  // that client threads do not queue behind one another.
  mutable std::shared_mutex mu_;
  std::condition_variable_any decided_;  // signalled when `deciding_` becomes false
  bool deciding_ = false;                // guarded by mu_
  std::string last_error_;               // guarded by mu_; of the last decision, empty after a success
  std::optional<uint32_t> owner_;                     // guarded by mu_; set once
  const platform::WakeEvent* owner_changed_ = nullptr;  // guarded by mu_
  std::optional<OwnerSession> owner_session_;         // guarded by mu_
  std::optional<TokenFingerprint> budget_fingerprint_;  // guarded by mu_
  std::optional<std::string> fatal_error_;            // guarded by mu_
  // A policy write that failed for a passing reason (ENOSPC, EIO): its
  // text is the answer until the back-off ends, then the write is tried
  // again. Never sticky.
  std::optional<std::string> transient_error_;              // guarded by mu_
  std::chrono::steady_clock::time_point transient_until_;  // guarded by mu_
  std::chrono::steady_clock::time_point backoff_until_;  // guarded by mu_
  std::shared_ptr<HeldWorker> held_;                  // guarded by mu_
  // guarded by mu_; the last whole check that kept held_
  std::chrono::steady_clock::time_point checked_at_{};
  uint8_t failures_ = 0;                              // guarded by mu_
  uint32_t quick_planned_exits_ = 0;  // guarded by mu_; planned ends in a row within the grace
};

// What the service program passes to the broker.
struct BrokerOptions {
  std::string protected_path;  // the build's install path of vorna-service
  std::string policy_path{default_policy_path};
  std::string socket_path{"/run/vornafile/vornafile-engine.sock"};
  std::shared_ptr<platform::SessionSource> sessions;  // none: logind
  BrokerTimings timings;
};

// Service mode: runs the broker until SIGTERM (or SIGINT or SIGHUP) and returns the
// process's exit code: 0 after a requested stop, permanent_start_failure_code
// after a start failure that would recur, 1 after another start failure or
// a broken accept loop (a start failure is reported as STATUS= and one log
// line).
[[nodiscard]] int run_broker_service(const BrokerOptions& options);

// run_broker_service after its checks of this process (root, the protected
// install path): runs the broker with `exe_path` as the worker's program.
// Tests run it in the foreground of a program of their own.
[[nodiscard]] int run_broker(const BrokerOptions& options, const std::string& exe_path);

}  // namespace vorna::service
