#include "service/host/worker_mode.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/fd_channel.h"
#include "platform/process_setup.h"
#include "platform/local_socket.h"
#include "platform/proc_identity.h"
#include "service/broker/identity.h"
#include "service/volumes/index_volume.h"
#include "service/host/pipe_server.h"
#include "service/volumes/startup_volumes.h"
#include "service/broker/stop_flag.h"
#include "service/worker/worker.h"

namespace vorna::service {
namespace {

constexpr uint64_t max_worker_request_bytes = 0x100000;  // 1 MiB
constexpr std::chrono::milliseconds supervisor_tick{200};

int worker_failure(std::string_view text) {
  const std::string line = "limited worker failed: " + std::string(text) + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

// Ends the process once the broker has ended or the generation range is
// used up: the broker starts the next worker under a new epoch.
[[noreturn]] void worker_supervisor(const platform::Fd& broker, std::shared_ptr<WorkerState> state) {
  while (platform::pidfd_alive(broker) && !state->engine().exhausted()) std::this_thread::sleep_for(supervisor_tick);
  stop_all_sync(*state);
  std::fflush(stderr);
  ::_exit(74);
}

}  // namespace

int run_limited_worker(const WorkerArguments& args, const std::string& protected_path) {
  // First of all: the owner's other processes run as the same user and
  // could otherwise ptrace the worker (and through it reach what only the
  // broker's worker may reach) or read its memory.
  if (!platform::forbid_dumps()) return worker_failure("cannot forbid dumps");
  auto verified = verify_broker_identity(args.broker_pid, args.broker_created);
  if (!verified) return worker_failure(verified.error());
  // Shared with the detached supervisor, which may outlive this frame.
  const auto broker = std::make_shared<const platform::Fd>(std::move(*verified));
  // The same program file as the broker's: a copy elsewhere is refused.
  if (auto exe = protected_install_path(protected_path); !exe) return worker_failure(exe.error());
  const uint32_t uid = static_cast<uint32_t>(::getuid());
  if (auto token = check_process_token(platform::current_pid(), uid); !token) return worker_failure(token.error());

  // The broker's channel, inherited at a fixed descriptor: every connection
  // comes from there, so nothing of the worker has a name in the file
  // system that someone could take, replace or leave behind.
  auto channel = platform::adopt_inherited_channel();
  if (!channel) return worker_failure("broker channel: " + platform::os_error_text(channel.error().err));
  auto channel_peer = platform::peer_credentials(*channel);
  if (!channel_peer) return worker_failure("broker channel: " + platform::os_error_text(channel_peer.error().err));
  if (channel_peer->pid != args.broker_pid || channel_peer->uid != 0)
    return worker_failure("broker channel is not the broker's");

  auto state = create_worker_state(args.generation_seed, args.generation_seed | 0xFFFFFFFFull);
  if (!state) return worker_failure(state.error());
  auto startup = select_startup_volumes(*state, std::nullopt);

  std::thread supervisor([broker, state = *state] { worker_supervisor(*broker, state); });
  supervisor.detach();

  const uint32_t broker_pid = args.broker_pid;
  const platform::Fd& link = *channel;
  const transport::AcceptSource source = [&link](std::chrono::milliseconds timeout)
      -> std::expected<std::optional<platform::AcceptedClient>, platform::SysError> {
    auto handed = platform::receive_descriptor(link, timeout);
    if (!handed) return std::unexpected(handed.error());
    if (!*handed) return std::nullopt;
    auto peer = platform::peer_credentials(**handed);
    if (!peer) return std::nullopt;
    return platform::AcceptedClient{std::move(**handed), *peer};
  };
  transport::AcceptLoop loop;
  // A handed connection's peer is whoever made the pair: only the broker.
  loop.admit = [broker_pid](const platform::PeerCredentials& peer) { return peer.pid == broker_pid; };
  loop.serve = [broker, state = *state](const platform::Fd& socket, const platform::PeerCredentials&) {
    platform::PolledSocket polled(socket);
    for (;;) {
      // The broker keeps connections for later requests: between two, the
      // wait has no deadline (the frame, once begun, has). The broker's end
      // closes with it, so a request read here is the live broker's.
      auto ready = polled.wait_ready(platform::Ready::read, supervisor_tick);
      if (!ready) return;
      if (!*ready) {
        if (!platform::pidfd_alive(*broker)) return;
        continue;
      }
      auto request = transport::read_frame(socket, max_worker_request_bytes, frame_options());
      if (!request) return;
      const std::string reply = handle_request_bytes(*state, std::span<const std::byte>(*request));
      if (!transport::write_frame(socket, std::as_bytes(std::span(reply.data(), reply.size())), frame_options())) return;
    }
  };
  loop.keep_running = [broker] { return platform::pidfd_alive(*broker); };
  loop.slot_wait = std::chrono::milliseconds(200);
  auto ran = transport::run_accept_loop(source, loop);
  // The broker closed its end: it has ended or retired this worker.
  if (!ran && ran.error().err == EPIPE) ran = {};
  stop_all_sync(**state);
  if (!ran) return worker_failure(platform::os_error_text(ran.error().err));
  return 0;
}

}  // namespace vorna::service
