/*
 * Launches a worker process for one owner and one generation range, and checks it again later.
 * launch_worker validates the range, the executable and the owner's identity, draws a random pipe
 * suffix, and makes a channel pair whose one end the child inherits. A check handed to the
 * launcher confirms the child's image, its token and that it is not dumpable, and records the
 * token's fingerprint. The returned HeldWorker keeps the process, its identifiers and a WorkerLink
 * over the broker's end of the channel. check_worker_token compares a fresh fingerprint with the
 * recorded one.
 */
#include "service/broker/worker_process.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/fd_channel.h"
#include "platform/passed_fds.h"
#include "platform/proc_identity.h"
#include "protocol/pipe_name.h"

namespace vorna::service {
namespace {

constexpr uint64_t low_bits = 0xFFFFFFFFull;
// Same value as the policy file's max_epoch: the range of epoch 0x1FFFFF ends at (0x1FFFFF << 32)
// | 0xFFFFFFFF = 2^53 - 1.
constexpr uint64_t max_worker_epoch = 0x1FFFFF;

// Becomes the worker's working folder. A path with no slash, or one directly under root such as
// "/svc", gives "/".
std::string program_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

}  // namespace

// Two lowercase digits per byte, high nibble first: byte 0xA7 gives "a7", so the 16 random bytes
// below make a 32-character suffix.
std::string encode_hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Accepts only what epoch_range makes for an epoch from 1 to max_worker_epoch. For epoch 3 that is
// seed 0x300000000 and range_end 0x3FFFFFFFF. Epoch 0, the value a freshly created policy file
// holds, is refused, as is any seed with low bits set.
std::expected<void, std::string> check_worker_range(uint64_t seed, uint64_t range_end) {
  const uint64_t epoch = seed >> 32;
  if ((seed & low_bits) != 0 || epoch < 1 || epoch > max_worker_epoch)
    return std::unexpected(std::string("invalid production generation seed"));
  if (range_end != (seed | low_bits)) return std::unexpected(std::string("worker range mismatch"));
  return {};
}

std::expected<std::shared_ptr<HeldWorker>, std::string> launch_worker(platform::Launcher& launcher,
                                                                     const LaunchRequest& request) {
  if (auto range = check_worker_range(request.seed, request.range_end); !range)
    return std::unexpected(range.error());
  const OwnerSession& owner = *request.owner;
  if (auto image = check_worker_image(request.exe_path, owner.uid); !image) return std::unexpected(image.error());
  auto identity = limited_identity(owner.uid);
  if (!identity) return std::unexpected(identity.error());
  auto user = platform::user_groups(owner.uid);
  if (!user) return std::unexpected(platform::os_error_text(user.error().err));

  // Any result other than all 16 bytes, including an error, fails the launch.
  uint8_t random[16];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    return std::unexpected(std::string("private pipe randomness unavailable"));
  const std::string suffix = encode_hex_lower(random);
  auto name = protocol::pipe_name(suffix);
  if (!name) return std::unexpected(name.error().message);
  // The channel: the worker's end is inherited at a fixed descriptor, the
  // broker keeps the other.
  auto channel = platform::make_channel_pair();
  if (!channel) return std::unexpected(platform::os_error_text(channel.error().err));
  (void)platform::refuse_passed_descriptors(channel->first);  // the worker never hands the broker one

  auto worker = std::make_shared<HeldWorker>();
  worker->exe_path = request.exe_path;
  worker->private_pipe = *name;
  worker->owner_uid = owner.uid;
  worker->seed = request.seed;
  worker->range_end = request.range_end;

  platform::LaunchSpec spec;
  spec.exe = request.exe_path;
  spec.args = {"--worker",
               "--pipe-suffix",
               suffix,
               "--broker-pid",
               std::to_string(request.broker_pid),
               "--broker-created",
               std::to_string(request.broker_created),
               "--generation-seed",
               std::to_string(request.seed)};
  spec.env = {"PATH=/usr/bin:/bin", "HOME=" + identity->home, "USER=" + user->name, "LOGNAME=" + user->name,
              "LANG=C.UTF-8"};
  spec.cwd = program_folder(request.exe_path);
  spec.uid = identity->uid;
  spec.gid = identity->gid;
  spec.groups = identity->groups;
  // Only the child's end goes into the spec; the broker's end becomes the WorkerLink once the
  // launch succeeds.
  spec.channel_fd = channel->second.get();
  spec.stderr_prefix = "worker";
  spec.start_deadline = request.deadline;
  spec.stop_before_exec = request.stop_before_exec;

  TokenFingerprint fingerprint;
  // Checks the child's image path against exe_path, its token against the owner, and that it is
  // not dumpable. fingerprint is written only after all three pass.
  auto check = [&](const platform::LaunchedProcess& child) -> std::expected<void, std::string> {
    auto image = image_path_matches(child.pid(), request.exe_path);
    if (!image) return std::unexpected(image.error());
    if (!*image) return std::unexpected(std::string("suspended child image mismatch"));
    auto fp = check_process_token(child.pid(), owner.uid);
    if (!fp) return std::unexpected(fp.error());
    // Its image unreadable to it, the kernel made it not dumpable at its
    // exec: its user can take nothing of it, now or before it protects
    // itself.
    auto dumpable = platform::process_dumpable(child.pid());
    if (!dumpable) return std::unexpected(platform::os_error_text(dumpable.error().err));
    if (*dumpable) return std::unexpected(std::string("worker runs dumpable: its user could take it over"));
    fingerprint = *fp;
    return {};
  };
  auto child = launcher.launch(spec, check);
  if (!child) return std::unexpected(child.error());
  worker->launched = std::chrono::steady_clock::now();
  worker->pid = (*child)->pid();
  worker->created = (*child)->start_time();
  worker->worker_fingerprint = std::move(fingerprint);
  worker->process = std::move(*child);
  // The WorkerLink constructor at once hands the worker its probe connection over this channel.
  worker->link = std::make_unique<WorkerLink>(std::move(channel->first));
  return worker;
}

// Fails when the token now reads differently from the fingerprint recorded at launch, or cannot be
// read at all.
std::expected<void, std::string> check_worker_token(const HeldWorker& worker) {
  auto fp = check_process_token(worker.pid, worker.owner_uid);
  if (!fp) return std::unexpected(fp.error());
  if (*fp != worker.worker_fingerprint) return std::unexpected(std::string("worker token changed"));
  return {};
}

}  // namespace vorna::service
