// service/host/pipe_server.h: the development console server, on the one accept
// loop (transport/accept_loop.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/fd.h"
#include "platform/local_socket.h"
#include "service/broker/stop_flag.h"
#include "service/worker/worker.h"
#include "transport/accept_loop.h"

namespace vorna::service {

// The limits of the development console server: requests up to 1 MiB,
// replies up to 64 MiB, blocking I/O without a deadline.
// Serves one connection until the client closes it, a frame is refused or
// an I/O call fails: read a request, answer it with handle_request_bytes,
// write the reply. Nothing is logged and no error reply is sent.
void serve_console_pipe(WorkerState& state, const platform::Fd& socket);

// Why the console server refuses a peer of another user: root included,
// which file modes do not keep out.
[[nodiscard]] std::string console_refusal_reason(uint32_t peer_uid, uint32_t own_uid);

// The development console server: admits only processes of this server's
// own user (logging refusals through transport::RefusedPeerLog) and serves
// each with serve_console_pipe. Ends when `stop` is set (which nothing sets in a
// console server; tests do) or `stop_asked` says so; both are looked at
// before each accept, at least every 100 ms.
[[nodiscard]] std::expected<void, platform::SysError> run_console_server(
    platform::LocalListener& listener, std::shared_ptr<WorkerState> state,
    const std::atomic<bool>& stop = STOP_REQUESTED, const std::function<bool()>& stop_asked = {});

}  // namespace vorna::service
