// service/broker/worker_process.h: the limited worker as the broker holds it, and
// its launch: the owner's identity without privileges, a private channel
// it inherits (service/broker/worker_link.h) and the seed of a new generation
// range, checked while stopped at its exec before it may run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "platform/process_launch.h"
#include "service/broker/identity.h"
#include "service/broker/worker_link.h"

namespace vorna::service {

// The owner's login session as the broker last saw it.
struct OwnerSession {
  std::string id;  // logind's session id
  uint32_t uid = 0;
  TokenFingerprint fingerprint;  // of the limited identity a worker gets, with the session id
};

// One launched worker; shared between the broker state and the client
// threads forwarding to it. The last reference ends its job (every
// process of its cgroup or process group), waits up to 5 s and reaps it.
struct HeldWorker {
  std::string exe_path;      // the protected install path; the worker's image
  std::string private_pipe;  // pipe name: the product name, '-', 32 lowercase hex digits
  uint32_t owner_uid = 0;
  TokenFingerprint worker_fingerprint;  // at launch
  std::unique_ptr<platform::LaunchedProcess> process;
  uint64_t created = 0;  // start time of the worker process (clock ticks since boot)
  uint64_t seed = 0;     // epoch << 32
  uint64_t range_end = 0;
  uint32_t pid = 0;
  // The private channel the worker inherited, and the connections over it.
  std::unique_ptr<WorkerLink> link;
  std::chrono::steady_clock::time_point launched;  // when it passed its check
};

// Two lowercase hex digits per byte, high digit first.
[[nodiscard]] std::string encode_hex_lower(std::span<const uint8_t> bytes);

// Seeds of epochs 1 to 0x1FFFFF only: "invalid production generation seed";
// a range end other than the seed with its low 32 bits set: "worker range
// mismatch".
[[nodiscard]] std::expected<void, std::string> check_worker_range(uint64_t seed, uint64_t range_end);

struct LaunchRequest {
  const OwnerSession* owner = nullptr;
  uint64_t seed = 0, range_end = 0;
  std::string exe_path;  // canonical
  uint32_t broker_pid = 0;
  uint64_t broker_created = 0;
  std::chrono::milliseconds deadline{5000};  // to the worker stopped at exec
  bool stop_before_exec = false;             // tests only (LaunchSpec)
};

// Starts the worker through `launcher`:
//   <exe> --worker --pipe-suffix <32 hex> --broker-pid <pid> --broker-created <start> --generation-seed <seed>
// with the owner's uid, gid and groups minus the administrative ones, an
// environment of PATH, HOME, USER, LOGNAME and LANG only, in the folder of
// the program, with its end of a fresh channel at fd 3 (the broker's end
// is the worker's `link`) and its standard error logged by the broker as
// "worker <pid>: …". Stopped at exec, its /proc/<pid>/exe must be `exe_path`
// ("suspended child image mismatch") and its live credentials a limited
// identity of the owner (check_process_token); only then does it run.
[[nodiscard]] std::expected<std::shared_ptr<HeldWorker>, std::string> launch_worker(platform::Launcher& launcher,
                                                                                  const LaunchRequest& request);

// Nothing when the worker's live credentials still have the fingerprint of
// its launch; "worker token changed" when they differ, or the check's text.
[[nodiscard]] std::expected<void, std::string> check_worker_token(const HeldWorker& worker);

}  // namespace vorna::service
