#include "service/broker/broker.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <shared_mutex>
#include <thread>
#include <variant>

#include "base/utf8.h"
#include "platform/child_ends.h"
#include "platform/local_socket.h"
#include "platform/log.h"
#include "platform/passed_fds.h"
#include "platform/proc_identity.h"
#include "platform/sd_notify.h"
#include "platform/stop_signals.h"
#include "platform/thread.h"
#include "platform/wake_event.h"
#include "protocol/envelope.h"
#include "service/worker/reply_writer.h"
#include "protocol/reply_envelope.h"
#include "service/broker/stop_flag.h"
#include "transport/accept_loop.h"
#include "transport/frame_io.h"

namespace vorna::service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t max_request_bytes = 0x100000;  // 1 MiB
constexpr uint64_t max_reply_bytes = 0x4000000;   // 64 MiB
constexpr std::chrono::milliseconds identity_cache_lifetime{1000};

constexpr std::string_view no_session = "collection_waiting: owner login/limited token required";
constexpr std::string_view budget_exhausted = "worker unavailable: limited restart budget exhausted";
constexpr std::string_view bad_envelope = "invalid worker response envelope/range";
constexpr std::string_view worker_sent_more = "worker sent descriptors or an out-of-band byte";

std::optional<uint64_t> page_generation(const protocol::Request& request) {
  if (auto* s = std::get_if<protocol::SearchRequest>(&request)) return s->generation;
  if (auto* d = std::get_if<protocol::DuplicatesRequest>(&request)) return d->generation;
  if (auto* z = std::get_if<protocol::SizeRequest>(&request)) return z->generation;
  return std::nullopt;
}

bool valid_seed(uint64_t seed) {
  const uint64_t epoch = seed >> 32;
  return (seed & 0xFFFFFFFFull) == 0 && epoch >= 1 && epoch <= max_epoch;
}

// A failure for want of descriptors or memory, by its text: it passes, so
// it ends no worker, fixes no error and counts against no restart budget.
bool is_shortage(std::string_view failure) {
  for (const int err : {EMFILE, ENFILE, ENOMEM})
    if (failure.find(platform::os_error_text(err)) != std::string_view::npos) return true;
  return false;
}

// The broker's own error reply, in the worker's shape.
std::string answer(std::optional<uint64_t> id, uint64_t generation, std::string_view code, std::string_view message) {
  return serialize_reply(error_reply(id, generation, code, message));
}

// A "collection_waiting" reply: the message, and what it waits for as a
// field of its own, so a client never reads it from the message.
std::string waiting_answer(std::optional<uint64_t> id, uint64_t generation, std::string_view message) {
  auto reply = error_reply(id, generation, "collection_waiting", message);
  reply[protocol::waiting_for_key] =
      message == no_session ? protocol::waiting_for_owner_login : protocol::waiting_for_worker;
  return serialize_reply(reply);
}

}  // namespace

struct Broker::Forwarded {
  std::optional<std::string> reply;  // set on success
  uint64_t generation = 0;
  std::string error;
  bool missed_deadline = false;
  // The worker sent what no reply carries (descriptors, an out-of-band
  // byte): it has gone wrong, whatever else it answers.
  bool gone_wrong = false;
};

Broker::Broker(std::string exe_path, PolicyFile policy, std::optional<uint32_t> owner,
               std::shared_ptr<platform::SessionSource> sessions, BrokerTimings timings)
    : exe_path_(std::move(exe_path)),
      policy_(std::move(policy)),
      sessions_(std::move(sessions)),
      timings_(timings),
      broker_pid_(platform::current_pid()),
      broker_created_(platform::read_process_start_time(platform::current_pid()).value_or(0)),
      launcher_(&STOP_REQUESTED),
      owner_(owner),
      backoff_until_(Clock::now()) {}

Broker::~Broker() { stop(); }

std::optional<uint32_t> Broker::current_owner() const {
  std::shared_lock lock(mu_);
  return owner_;
}

std::shared_ptr<HeldWorker> Broker::held() const {
  std::shared_lock lock(mu_);
  return held_;
}

uint8_t Broker::failures() const {
  std::shared_lock lock(mu_);
  return failures_;
}

void Broker::note_failure_locked() {
  if (failures_ < 255) ++failures_;
  backoff_until_ = Clock::now() + (failures_ == 1 ? timings_.first_backoff : timings_.later_backoff);
}

void Broker::note_planned_exit_locked(const HeldWorker& worker) {
  // Not a failure: the budget stays. But each launch spends an epoch, so
  // quick planned ends in a row back off as failures do, growing to 16
  // times the later back-off (with 30 s: 8 minutes, so the 0x1FFFFF epochs
  // last decades).
  if (Clock::now() - worker.launched >= timings_.planned_exit_grace) {
    quick_planned_exits_ = 0;
    return;
  }
  if (quick_planned_exits_ < UINT32_MAX) ++quick_planned_exits_;
  if (quick_planned_exits_ < 2) return;  // a single one is replaced at once
  auto wait = quick_planned_exits_ == 2 ? timings_.first_backoff : timings_.later_backoff;
  for (uint32_t i = 3; i < quick_planned_exits_ && i < 7; ++i) wait *= 2;
  backoff_until_ = std::max(backoff_until_, Clock::now() + wait);
}

std::string Broker::note_policy_failure(const PolicyError& error) {
  std::lock_guard lock(mu_);
  if (error.transient) {
    transient_error_ = error.text;
    transient_until_ = Clock::now() + timings_.first_backoff;
  } else {
    fatal_error_ = error.text;
  }
  return error.text;
}

void Broker::end_held_locked(std::vector<std::shared_ptr<HeldWorker>>& ended) {
  if (held_) held_->link->shut();  // forwardings to it wake now
  if (held_) ended.push_back(std::move(held_));
  held_.reset();
}

bool Broker::retire(const std::shared_ptr<HeldWorker>& worker, bool count_failure) {
  std::shared_ptr<HeldWorker> ended;
  {
    std::lock_guard lock(mu_);
    if (!held_ || (worker && held_ != worker)) return false;
    ended = std::move(held_);
    held_.reset();
    if (count_failure) note_failure_locked();
  }
  ended->link->shut();  // forwardings to it wake now
  // The last reference ends the job and waits for it, outside the lock.
  return true;
}

void Broker::stop() {
  stopping_.store(true);
  {
    // Taken between the store and the notice: a monitor about to wait sees
    // `stopping_`, one waiting wakes.
    std::lock_guard lock(monitor_mu_);
  }
  monitor_woken_.notify_all();
  launcher_.cancel();  // a launch in progress ends within a moment
  // Every connection to the worker ends before anything waits: a thread
  // forwarding to a worker that no longer answers wakes now, not at its
  // deadline, and so does a decision waiting on one.
  if (auto worker = held()) worker->link->shut();
  {
    // The decision in progress ends; a later one sees `stopping_` and
    // starts nothing.
    std::unique_lock lock(mu_);
    decided_.wait(lock, [&] { return !deciding_; });
  }
  // Nobody else decides now: the worker (perhaps just launched) ends here,
  // even while client threads still hold it.
  if (auto worker = held()) {
    worker->link->shut();
    worker->process->end_job(5000);
  }
  (void)retire(nullptr, false);
}

std::shared_ptr<HeldWorker> Broker::fresh_worker(bool running) const {
  std::shared_lock lock(mu_);
  if (held_ && Clock::now() - checked_at_ < timings_.recheck_period &&
      (!running || platform::pidfd_alive(held_->process->pidfd())))
    return held_;
  return nullptr;
}

std::expected<std::shared_ptr<HeldWorker>, std::string> Broker::worker_for_request(bool running) {
  if (auto worker = fresh_worker(running)) return worker;
  // One of the client threads that found the check stale makes it; the
  // others go on with the worker held meanwhile, waiting for nobody.
  if (auto ok = ensure_worker(); !ok) return std::unexpected(ok.error());
  return held();
}

std::expected<LimitedIdentity, std::string> Broker::owner_identity(uint32_t uid) {
  std::string stamp;
  for (const char* file : {"/etc/passwd", "/etc/group"}) {
    struct stat st {};
    if (::stat(file, &st) == 0) {
      stamp += std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
               std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ';';
    }
  }
  const auto now = Clock::now();
  if (identity_cache_ && identity_cache_->uid == uid && identity_cache_->stamp == stamp &&
      now - identity_cache_->taken < identity_cache_lifetime)
    return identity_cache_->identity;
  identity_cache_ = IdentityCache{uid, std::move(stamp), now, limited_identity(uid)};
  return identity_cache_->identity;
}

std::expected<void, std::string> Broker::ensure_worker() {
  if (stopping_.load() || STOP_REQUESTED.load()) return std::unexpected(std::string("broker stopping"));
  {
    std::lock_guard lock(mu_);
    if (stopping_.load()) return std::unexpected(std::string("broker stopping"));
    if (deciding_) {
      // Another thread decides (and may be launching, or waiting for a
      // worker to end): no waiting for it. The worker held now serves while
      // it runs; without one the last decision's text is the answer.
      if (held_ && platform::pidfd_alive(held_->process->pidfd())) return {};
      return std::unexpected(last_error_.empty() ? std::string("worker starting") : last_error_);
    }
    deciding_ = true;
  }
  std::expected<void, std::string> decided = std::unexpected(std::string("worker starting"));
  struct Done {
    Broker& broker;
    const std::expected<void, std::string>& decided;
    ~Done() {
      {
        std::lock_guard lock(broker.mu_);
        broker.deciding_ = false;
        broker.last_error_ = decided ? std::string() : decided.error();
      }
      broker.decided_.notify_all();
    }
  } done{*this, decided};
  decided = ensure_worker_unlocked();
  return decided;
}

std::expected<void, std::string> Broker::ensure_worker_unlocked() {
  // Workers taken out of `held_` are ended when this vector goes, after
  // every lock is released.
  std::vector<std::shared_ptr<HeldWorker>> ended;
  std::optional<uint32_t> owner;
  {
    std::lock_guard lock(mu_);
    if (fatal_error_) return std::unexpected(*fatal_error_);
    if (transient_error_ && Clock::now() < transient_until_) return std::unexpected(*transient_error_);
    transient_error_.reset();
    owner = owner_;
  }
  auto fail_and_forget = [&](std::string text) -> std::expected<void, std::string> {
    // A shortage says nothing about the owner: the worker held goes on.
    if (is_shortage(text)) return std::unexpected(std::move(text));
    std::lock_guard lock(mu_);
    end_held_locked(ended);
    owner_session_.reset();
    return std::unexpected(std::move(text));
  };

  // Sessions of other users are never read once the owner is known.
  auto sessions = sessions_->active_seat_sessions(owner);
  if (!sessions) return fail_and_forget(platform::os_error_text(sessions.error().err));
  std::vector<OwnerSession> candidates;
  for (const platform::SeatSession& s : *sessions) {
    if (owner && s.uid != *owner) continue;
    auto identity = owner_identity(s.uid);
    if (!identity) return fail_and_forget(identity.error());
    OwnerSession candidate{s.id, s.uid, {}};
    candidate.fingerprint.uid = identity->uid;
    candidate.fingerprint.gid = identity->gid;
    candidate.fingerprint.groups = identity->groups;
    candidate.fingerprint.no_new_privs = true;
    candidate.fingerprint.session = s.id;
    candidates.push_back(std::move(candidate));
  }
  if (candidates.size() > 1) return fail_and_forget("ambiguous owner login sessions");

  if (candidates.size() == 1) {
    OwnerSession& candidate = candidates.front();
    if (!owner) {
      // Adoption: the owner is written and flushed before it is known in
      // memory, and so before any worker runs for it.
      auto recorded = policy_.read_owner();
      std::optional<PolicyError> failure;
      if (!recorded) failure = recorded.error();
      else if (*recorded && **recorded != candidate.uid) failure = PolicyError{"owner cannot change automatically"};
      else if (!*recorded) {
        if (auto written = policy_.write_owner(candidate.uid); !written) failure = written.error();
      }
      if (failure) return std::unexpected(note_policy_failure(*failure));
      std::lock_guard lock(mu_);
      owner_ = candidate.uid;
      if (owner_changed_ != nullptr) owner_changed_->wake();
    }
    std::lock_guard lock(mu_);
    if (budget_fingerprint_ != candidate.fingerprint) {
      end_held_locked(ended);
      failures_ = 0;
      quick_planned_exits_ = 0;
      backoff_until_ = Clock::now();
      budget_fingerprint_ = candidate.fingerprint;
    }
    owner_session_ = std::move(candidate);
  }

  OwnerSession session;
  {
    std::lock_guard lock(mu_);
    if (!owner_session_) {
      end_held_locked(ended);
      return std::unexpected(std::string(no_session));
    }
    session = *owner_session_;
  }
  // Re-check the session's identity: a change of the owner's groups counts
  // as a new identity.
  auto identity = owner_identity(session.uid);
  if (!identity) return fail_and_forget(identity.error());

  std::shared_ptr<HeldWorker> worker;
  {
    std::lock_guard lock(mu_);
    if (identity->groups != session.fingerprint.groups || identity->gid != session.fingerprint.gid) {
      owner_session_->fingerprint.gid = identity->gid;
      owner_session_->fingerprint.groups = identity->groups;
      session = *owner_session_;
      budget_fingerprint_ = session.fingerprint;
      end_held_locked(ended);
      failures_ = 0;
      quick_planned_exits_ = 0;
      backoff_until_ = Clock::now();
    }
    worker = held_;
  }

  if (worker) {
    if (platform::pidfd_alive(worker->process->pidfd())) {
      auto token = check_worker_token(*worker);
      if (token) {
        std::lock_guard lock(mu_);
        if (held_ == worker) checked_at_ = Clock::now();
        return {};
      }
      // Unchecked for want of descriptors: it serves on, and the next
      // request checks it again.
      if (is_shortage(token.error())) return {};
    }
    // Ended, or its credentials changed: it goes; only an exit with 74 is
    // a planned end.
    std::optional<int> code;
    if (!platform::pidfd_alive(worker->process->pidfd())) code = worker->process->exit_code();
    std::lock_guard lock(mu_);
    if (held_ == worker) {
      end_held_locked(ended);
      if (code != planned_exit_code) note_failure_locked();
      else note_planned_exit_locked(*worker);
    }
  }

  {
    std::lock_guard lock(mu_);
    if (failures_ >= restart_budget) return std::unexpected(std::string(budget_exhausted));
    if (Clock::now() < backoff_until_) return std::unexpected(std::string("worker restart backoff"));
  }
  ended.clear();  // the old worker is gone before the next one starts

  auto range = policy_.next_epoch();
  if (!range) return std::unexpected(note_policy_failure(range.error()));

  LaunchRequest request{&session,        range->first,           range->end,
                        exe_path_,       broker_pid_,            broker_created_,
                        timings_.launch_deadline, timings_.stop_launches_before_exec};
  auto launched = launch_worker(launcher_, request);
  std::unique_lock lock(mu_);
  if (!launched) {
    if (is_shortage(launched.error())) {
      // Tried again after the first back-off, at no cost to the budget.
      backoff_until_ = std::max(backoff_until_, Clock::now() + timings_.first_backoff);
    } else {
      note_failure_locked();
    }
    return std::unexpected(launched.error());
  }
  if (stopping_.load()) {
    ended.push_back(std::move(*launched));
    return std::unexpected(std::string("broker stopping"));
  }
  const std::string launched_line =
      "limited worker pid " + std::to_string((*launched)->pid) + " · seed " + std::to_string((*launched)->seed);
  held_ = std::move(*launched);
  checked_at_ = Clock::now();
  lock.unlock();
  // Outside the lock: a log that stalls holds up no request and no stop.
  platform::log_line(launched_line);
  return {};
}

Broker::Forwarded Broker::forward(const HeldWorker& worker, std::span<const std::byte> payload, uint64_t id,
                                  Clock::duration deadline, bool probe) {
  Forwarded out;
  // One deadline over every step towards the worker: the handoff of a
  // fresh connection, the request's write and the reply's read.
  const auto give_up_at = Clock::now() + deadline;
  auto left = [&] { return std::max(Clock::duration::zero(), give_up_at - Clock::now()); };
  const auto open_within = std::chrono::ceil<std::chrono::milliseconds>(left());
  auto lease = probe ? worker.link->open_probe(open_within) : worker.link->open(open_within);
  if (!lease) {
    out.error = lease.error().text;
    out.missed_deadline = lease.error().timed_out;
    return out;
  }
  // The connection's own stream, which keeps its read state from one
  // exchange to the next.
  platform::GuardedSocket& stream = lease->stream();
  transport::FrameOptions io = frame_options();
  io.deadline = left();
  if (auto written = transport::write_frame(stream, payload, io); !written) {
    out.error = transport::error_text(written.error());
    out.missed_deadline = written.error().fault == transport::Fault::cancelled;
    return out;
  }
  // Waits for the reply before the first read: no read that finds nothing.
  if (!transport::wait_for_frame(stream, std::chrono::ceil<std::chrono::milliseconds>(left()), &STOP_REQUESTED)) {
    out.error = transport::error_text({transport::Fault::cancelled});
    out.missed_deadline = true;
    return out;
  }
  io.deadline = left();
  auto reply = transport::read_frame(stream, max_reply_bytes, io);
  if (stream.sent_more_than_bytes()) {
    // Whether or not the frame came whole: the worker never hands the
    // broker anything but bytes, so this one is not trusted any further,
    // and the connection, which only peeks from now on, is closed with the
    // lease, what it holds unread dropped off every broker thread.
    out.error = std::string(worker_sent_more);
    out.gone_wrong = true;
    return out;
  }
  if (!reply) {
    out.error = transport::error_text(reply.error());
    out.missed_deadline = reply.error().fault == transport::Fault::cancelled;
    return out;
  }
  // The reply is checked where it lies and forwarded as it came.
  const std::string_view bytes(reinterpret_cast<const char*>(reply->data()), reply->size());
  auto envelope = protocol::read_reply_envelope(bytes);
  if (!envelope) {
    out.error = "invalid worker reply: " + envelope.error();
    return out;
  }
  auto in_range = [&](const protocol::EnvelopeField& f) {
    return f.value && valid_seed(worker.seed) && *f.value >= worker.seed && *f.value <= worker.range_end;
  };
  const bool ok = envelope->object && !envelope->duplicate && envelope->id.value == id &&
                  in_range(envelope->generation) &&
                  (!envelope->global_generation.present || in_range(envelope->global_generation));
  if (!ok) {
    out.error = std::string(bad_envelope);
    return out;
  }
  // A worker sends one reply per request: bytes after it would be read as
  // the next request's reply, so such a connection is not used again
  // (give_back keeps only a drained one).
  (void)worker.link->give_back(std::move(*lease));
  out.generation = *envelope->generation.value;
  out.reply.emplace(bytes);
  return out;
}

std::optional<std::string> Broker::handle_request(std::span<const std::byte> payload, uint32_t peer_uid) {
  auto envelope = protocol::parse_envelope(payload);
  const std::optional<uint64_t> id = envelope ? std::optional<uint64_t>(envelope->id) : std::nullopt;
  if (stopping_.load() || STOP_REQUESTED.load()) return std::nullopt;
  {
    std::shared_lock lock(mu_);
    if (!owner_ || *owner_ != peer_uid) return std::nullopt;
  }
  auto seed_of = [](const std::shared_ptr<HeldWorker>& w) { return w ? w->seed : 0; };

  // A worker that ended since the last check fails the forwarding at once
  // (its end of the connection is closed); the check after it tells a
  // planned end from a crash.
  auto checked = worker_for_request(false);
  if (!checked) {
    if (stopping_.load() || STOP_REQUESTED.load()) return std::nullopt;
    return waiting_answer(id, seed_of(held()), checked.error());
  }
  std::shared_ptr<HeldWorker> worker = std::move(*checked);
  if (!worker) return waiting_answer(id, 0, no_session);
  if (!envelope) return answer(std::nullopt, worker->seed, "bad_request", envelope.error());
  if (auto g = page_generation(envelope->request)) {
    if (!valid_seed(worker->seed) || *g < worker->seed || *g > worker->range_end)
      return answer(id, worker->seed, "restart_required", "worker epoch changed");
  }

  Forwarded forwarded = forward(*worker, payload, envelope->id, timings_.reply_deadline);

  if (stopping_.load() || STOP_REQUESTED.load()) return std::nullopt;
  if (forwarded.gone_wrong) {
    // Ended and counted as a failed worker, without a probe: it may well
    // answer one, but not as a worker may.
    if (retire(worker, true))
      platform::log_line("worker pid " + std::to_string(worker->pid) + " ended: " + forwarded.error);
    return answer(id, worker->seed, "worker_unavailable", forwarded.error);
  }
  checked = worker_for_request(!forwarded.reply.has_value());
  if (!checked) {
    if (stopping_.load() || STOP_REQUESTED.load()) return std::nullopt;
    return waiting_answer(id, seed_of(held()), checked.error());
  }
  const std::shared_ptr<HeldWorker>& now_held = *checked;
  if (now_held != worker)
    return answer(id, seed_of(now_held), "restart_required", "worker replaced while request was running");
  if (!forwarded.reply) {
    // A reply that missed its deadline may be a slow query, not a dead
    // worker: only a worker that does not answer a `generation` request
    // quickly either is ended and counted.
    bool alive = false;
    if (forwarded.missed_deadline) {
      static constexpr std::string_view probe = R"({"id":0,"type":"generation"})";
      const uint64_t answered = worker->link->probes_answered();
      Forwarded answer = forward(*worker, std::as_bytes(std::span(probe.data(), probe.size())), 0,
                                 timings_.probe_deadline, true);
      // A probe of another request that was answered while this one waited
      // for the probe's connection tells the same.
      alive = answer.reply.has_value() || worker->link->probes_answered() != answered;
    }
    if (!alive) (void)retire(worker, true);
    return answer(id, worker->seed, "worker_unavailable", forwarded.error);
  }
  if (forwarded.generation >= worker->range_end) {
    (void)retire(worker, false);
    return answer(id, worker->seed, "restart_required", "generation range exhausted");
  }
  return std::move(forwarded.reply);
}

namespace {

// The log's line for a broker that waits for its owner's login: whom it
// waits for, what counts as a login, and what to do on a machine where none
// comes (one reached over SSH alone waits for good).
std::string waiting_line(std::optional<uint32_t> owner, const std::string& program) {
  const std::string login = " (a desktop or virtual console login, as systemd-logind reports it; SSH logins do not count)";
  std::string line(no_session);
  if (owner) {
    line += ": waiting for the owner (uid " + std::to_string(*owner) + ") to log in at this machine's seat" + login;
  } else {
    line += ": no owner yet; the only user logged in at this machine's seat becomes the owner" + login;
  }
  line += "; nothing is indexed until then. On a machine reached over SSH alone, log in once at its console as ";
  line += owner ? "the owner" : "the user to serve";
  line += ", or disable this service and run " + program + " --console --pipe-suffix dev as that user instead";
  return line;
}

}  // namespace

void Broker::monitor(const std::atomic<bool>& stop) {
  std::string last;
  while (!stop.load() && !stopping_.load()) {
    auto ok = ensure_worker();
    std::string text = ok ? std::string() : ok.error();
    if (text != last && !text.empty())
      platform::log_line(text == no_session ? waiting_line(current_owner(), exe_path_) : text);
    last = std::move(text);
    // One wait for the whole period; stop() ends it at once.
    std::unique_lock lock(monitor_mu_);
    monitor_woken_.wait_for(lock, timings_.monitor_period, [&] { return stopping_.load(); });
  }
}

void Broker::wake_on_owner_change(const platform::WakeEvent* event) {
  std::lock_guard lock(mu_);
  owner_changed_ = event;
}

namespace {

// A start failure: one log line and the service manager's status text.
// `permanent`: a restart would fail the same way.
int start_failed(std::string_view text, bool permanent = false) {
  platform::log_line(text);
  platform::notify_service_manager("STATUS=" + std::string(text));
  return permanent ? permanent_start_failure_code : 1;
}

}  // namespace

int run_broker_service(const BrokerOptions& options) {
  if (::geteuid() != 0) return start_failed("broker must be root", true);
  auto exe = protected_install_path(options.protected_path);
  if (!exe) return start_failed(exe.error(), true);
  return run_broker(options, *exe);
}

int run_broker(const BrokerOptions& options, const std::string& exe_path) {
  // Before any thread starts, so that every thread inherits the mask: a
  // stop signal reaches the broker only through this descriptor, whose
  // watcher turns it into the stop request that every wait reads.
  const auto stops = platform::StopSignals::take();
  if (!stops) platform::log_line("stop signals cannot be taken: " + platform::os_error_text(stops.error().err));
  // Likewise the end of a child: the launcher's thread then blocks until
  // one ends instead of looking for ended orphans on a timer.
  if (auto blocked = platform::ChildEnds::block(); !blocked)
    platform::log_line("child ends cannot be taken: " + platform::os_error_text(blocked.error().err));
  // The drops' thread starts now, before any task limit can be met: a
  // socket that holds what a client sent is then never closed on a thread
  // of the broker, even when no child can be started.
  platform::start_drops();
  // The watch blocks until a stop signal comes or the broker has finished.
  auto finished = platform::WakeEvent::make();
  if (!finished) return start_failed("stop watch cannot wait: " + platform::os_error_text(finished.error().err));
  // The accept loop blocks until a client connects or this is woken: by a
  // stop, or by an owner adopted meanwhile, whose ACL entry it applies.
  auto look_again = platform::WakeEvent::make();
  if (!look_again) return start_failed("accept loop cannot wait: " + platform::os_error_text(look_again.error().err));
  std::thread stop_watch;
  if (stops) {
    stop_watch = std::thread([&] {
      platform::set_thread_name("vorna-stopwatch");
      if (stops->wait_until_woken(finished->fd())) {
        STOP_REQUESTED.store(true);
        look_again->wake();
      }
    });
  }
  struct JoinWatch {
    const std::expected<platform::WakeEvent, platform::SysError>& finished;
    std::thread& watch;
    ~JoinWatch() {
      if (finished) finished->wake();
      if (watch.joinable()) watch.join();
    }
  } join_watch{finished, stop_watch};
  ::signal(SIGPIPE, SIG_IGN);
  // The socket (and its lock) before anything else: a broker that cannot
  // have it, as while another one serves there, ends before it touches the
  // policy file or spends an epoch on a worker, however often its unit
  // restarts it. Until the owner is read it admits nobody.
  auto socket_failure = [&](int err) {
    // The socket's folder is the unit's runtime folder, which systemd makes
    // before it starts the broker: a broker started by hand lacks it.
    std::string text = "소켓을 만들 수 없습니다: " + printable(options.socket_path) + ": " + platform::os_error_text(err);
    if (err == ENOENT) {
      const std::string folder = options.socket_path.substr(0, options.socket_path.rfind('/'));
      text += " · " + printable(folder) + " 폴더는 systemd가 서비스를 시작할 때 만듭니다(systemctl start vornafile-index)";
    }
    return start_failed(text);
  };
  auto listener = platform::LocalListener::listen(options.socket_path, platform::ListenOptions{0600, std::nullopt});
  if (!listener) return socket_failure(listener.error().err);
  auto opened = PolicyFile::open(options.policy_path, exe_path);
  if (!opened) {
    if (!opened.error().detail.empty()) platform::log_line(opened.error().detail);
    return start_failed(opened.error().text, !opened.error().transient);
  }
  std::optional<uint32_t> applied = opened->owner;
  if (applied) {
    if (auto granted = listener->set_extra_uid(applied); !granted) return socket_failure(granted.error().err);
  }
  auto sessions = options.sessions ? options.sessions : std::shared_ptr<platform::SessionSource>(platform::logind_sessions());
  auto broker = std::make_shared<Broker>(exe_path, std::move(opened->file), opened->owner, sessions, options.timings);
  broker->wake_on_owner_change(&*look_again);

  (void)broker->ensure_worker();  // the monitor reports a failure
  std::thread monitor([broker] { broker->monitor(STOP_REQUESTED); });
  int exit_code = 0;
  if (!STOP_REQUESTED.load()) platform::notify_service_manager("READY=1\nSTATUS=accepting clients");

  bool acl_failed = false;
  transport::AcceptLoop loop;
  // The kernel's record of the peer decides, before any byte is read.
  loop.admit = [&](const platform::PeerCredentials& peer) {
    const auto owner = broker->current_owner();
    // Never waits: a connection closed with unread bytes goes to a
    // dropping child, and while children wait (a FUSE file whose server
    // leaves a write unanswered) it waits for one at the cost of a
    // descriptor (docs/protocol.md says to what bound).
    return owner && peer.uid == *owner;
  };
  loop.serve = [&](const platform::Fd& socket, const platform::PeerCredentials& peer) {
    // A client may attach what the broker must not take, or send an
    // out-of-band byte: the guarded reads take neither.
    platform::GuardedSocket guarded(socket);
    while (!STOP_REQUESTED.load()) {
      // Between two requests the wait is the short idle one; a frame once
      // begun has the whole frame deadline.
      if (!transport::wait_for_frame(guarded, options.timings.idle_wait, &STOP_REQUESTED)) return;
      auto request = transport::read_frame(guarded, max_request_bytes, frame_options());
      if (!request) return;
      auto reply = broker->handle_request(*request, peer.uid);
      if (!reply) return;
      if (!transport::write_frame(guarded, std::as_bytes(std::span(reply->data(), reply->size())), frame_options())) return;
    }
  };
  // Runs on the loop's thread before every accept and whenever `look_again`
  // is woken: an owner adopted meanwhile gets the socket's ACL entry here.
  loop.keep_running = [&] {
    if (STOP_REQUESTED.load()) {
      // The worker and its connections end before the loop joins the
      // client threads, so that none of them is left waiting on it.
      broker->stop();
      return false;
    }
    const auto owner = broker->current_owner();
    if (owner != applied) {
      if (!listener->set_extra_uid(owner)) {
        acl_failed = true;
        return false;
      }
      applied = owner;
    }
    return true;
  };
  loop.slot_wait = std::chrono::milliseconds(200);
  loop.wake = &*look_again;
  auto ran = transport::run_accept_loop(*listener, loop);
  if (acl_failed) {
    platform::log_line("public pipe DACL update failed");
    exit_code = 1;
  } else if (!ran) {
    platform::log_line(platform::os_error_text(ran.error().err));
    exit_code = 1;
  }
  platform::notify_service_manager("STOPPING=1");
  STOP_REQUESTED.store(true);
  broker->stop();
  monitor.join();
  // The worker's last connections, and the listener: a connection it never
  // accepted may hold what a client sent. Each goes to a dropping child
  // with what it holds, as what waits already does below.
  broker.reset();
  { const platform::LocalListener closing = std::move(*listener); }
  // What still waits for a dropping child goes now, past the bound, to one
  // started for the stop, which takes it all over its channel in
  // milliseconds, and longer on a loaded machine: the process's exit would
  // otherwise make the last closes itself, and wait in them. It is waited
  // for while it goes on, a second at most without a step, and 3 s in all,
  // so that the stop still ends within 5 s. The children that wait on a
  // FUSE server outlive the process; nothing here waits for them.
  platform::finish_drops(std::chrono::seconds(1), std::chrono::seconds(3));
  return exit_code;
}

}  // namespace vorna::service
