/*
 * Builds a small fixed index from a hand-made volume, publishes it into an engine and registers
 * the volume as collected, all before any socket exists. `start` then serves framed requests on a
 * local socket from an accept loop, and `serve` runs once per connection. Tests steer the double
 * through shared state guarded by `mu_`: a one-shot raw reply, a count of requests to drop, the
 * last request and reply, and the open descriptors that `close_connections` can shut.
 */
#include "tests/double/service_double.h"

#include <sys/socket.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <utility>

#include "engine/engine.h"
#include "engine/layer.h"
#include "engine/snapshot.h"
#include "platform/local_socket.h"
#include "protocol/frame.h"
#include "service/worker/query_views.h"
#include "tests/engine/hand_volume.h"
#include "transport/accept_loop.h"
#include "transport/frame_io.h"

namespace vorna::testing {
namespace {

// The engine's empty first state takes the first generation; the volume is
// published under the next, 41.
constexpr uint64_t first_generation = 40;
constexpr uint64_t mib = 1024 * 1024;
constexpr uint64_t mtime_2024 = 133485408000000000ULL;  // 2024-01-01, in 100 ns since 1601

// Every file gets `allocated` equal to its size. The same name, budget.xlsx with the same size, is
// placed under both home/a and backup/a.
engine::CollectedVolume double_volume(uint64_t search_files) {
  engine::testing::HandVolume v("/");
  const auto file = [&v](uint32_t parent, std::string_view name, uint64_t size) {
    v.file(parent, name, {.size = size, .mtime = mtime_2024, .allocated = size});
  };
  file(0, "fixture", 4096);
  file(0, "notes.txt", 1 * mib);
  file(v.dir(0, "photos"), "holiday.jpg", 4 * mib);
  file(v.dir(0, "music"), "song.mp3", 2 * mib);
  file(v.dir(0, "videos"), "movie.mkv", 3 * mib);
  file(v.dir(v.dir(0, "home"), "a"), "budget.xlsx", mib / 2);
  file(v.dir(v.dir(0, "backup"), "a"), "budget.xlsx", mib / 2);
  const uint32_t documents = v.dir(0, "documents");
  file(documents, "report.pdf", mib / 4);
  // A name whose bytes on disk are not UTF-8 (EUC-KR), shown with U+FFFD.
  v.file(documents, "\xEF\xBF\xBD\xEF\xBF\xBD.txt",
         {.size = 2048, .mtime = mtime_2024, .allocated = 4096, .lossy = true, .raw = "\xC7\xD1.txt"});
  // For example, with search_files = 2500 there are 1000 folders: folder k holds files k, k+1000
  // and k+2000 while they stay below 2500, so folder 499 gets three files and folder 600 gets two.
  // Each file is 4096+i bytes.
  if (search_files > 0) {
    // Folder by folder, each filled while its batch is the newest.
    const uint32_t data = v.dir(0, "data");
    const uint64_t folders = std::min<uint64_t>(search_files, 1000);
    for (uint64_t k = 0; k < folders; ++k) {
      const uint32_t folder = v.dir(data, "folder-" + std::to_string(k));
      for (uint64_t i = k; i < search_files; i += 1000) file(folder, "file-" + std::to_string(i) + ".txt", 4096 + i);
    }
  }
  return v.take();
}

}  // namespace

std::shared_ptr<service::WorkerState> double_index(const DoubleIndexOptions& options) {
  return worker_over(double_volume(options.search_files));
}

// The generation range starts at 40 and has no upper bound short of UINT64_MAX. The snapshot and
// its layer are published first, so that the registration can carry the generation the engine
// assigned.
std::shared_ptr<service::WorkerState> worker_over(engine::CollectedVolume volume) {
  auto engine = engine::Engine::create({first_generation, UINT64_MAX});
  if (!engine) throw std::runtime_error(engine.error());
  auto state = service::WorkerState::create(std::move(*engine));

  engine::VolumeInfo info;
  info.root = "/";
  info.guid_path = "uuid:0b5e55ed-0000-4000-8000-000000000041";
  info.fs_name = "ext4";
  info.fs_flags = engine::fs_flag_hard_links;
  info.no_hardlinks = false;
  info.disks = {259u << 20};
  info.seek_penalty = false;
  info.bus_type = 17;  // NVMe
  info.drive_type = engine::DriveType::Fixed;
  info.media = engine::MediaKind::Ssd;
  info.volume_id = 1;

  engine::Registration registration;
  registration.snapshot =
      std::make_shared<const engine::Snapshot>(engine::build_snapshot(std::move(volume), 1));
  auto published = state->engine().publish_layer(registration.snapshot,
                                                 engine::Layer::create(registration.snapshot).layer);
  if (!published) throw std::runtime_error("the double's index was not published");
  registration.volume = info;
  registration.generation = published->generation;
  registration.elapsed_ms = 1.5;

  service::VolumeTable& table = state->volumes();
  // The table entry goes through append, begin of collection, collected and sync-thread start, in
  // that order. The query view is refreshed and warmups are awaited afterwards, all inside the
  // constructor, before `start` can accept anyone.
  const size_t index = table.append(service::new_volume_status(info));
  (void)table.begin_collection(index);
  table.collected(index, registration, true, true);
  table.sync_thread_started(index);
  (void)service::refresh_query_view(*state);
  service::wait_for_warmups(*state);
  return state;
}

ServiceDouble::ServiceDouble(std::string socket_path, const DoubleIndexOptions& options)
    : path_(std::move(socket_path)), state_(double_index(options)) {}

ServiceDouble::~ServiceDouble() { stop(); }

// Calling this again while running does nothing. The listener is created on the caller's thread,
// so a failure to listen throws to the test. Every connection is admitted and counted in
// `accepted_`.
void ServiceDouble::start() {
  if (running_) return;
  auto listener = platform::LocalListener::listen(path_);
  if (!listener) throw std::runtime_error("the service double cannot listen on " + path_);
  running_ = true;
  loop_ = std::thread([this, l = std::make_unique<platform::LocalListener>(std::move(*listener))]() mutable {
    transport::AcceptLoop loop;
    loop.admit = [this](const platform::PeerCredentials&) {
      ++accepted_;
      return true;
    };
    loop.serve = [this](const platform::Fd& socket, const platform::PeerCredentials&) { serve(socket); };
    loop.keep_running = [this] { return running_.load(); };
    (void)transport::run_accept_loop(*l, loop);
    l.reset();  // removes the socket file before stop() returns
  });
}

// The descriptor is recorded so that `close_connections` can shut it from another thread while
// this loop blocks in `read_frame`.
void ServiceDouble::serve(const platform::Fd& socket) {
  {
    std::lock_guard lock(mu_);
    open_fds_.push_back(socket.get());
  }
  for (;;) {
    auto frame = transport::read_frame(socket, protocol::max_request_frame_bytes);
    if (!frame) break;
    ++requests_;
    const auto* begin = reinterpret_cast<const char*>(frame->data());
    std::optional<std::string> raw;
    {
      std::lock_guard lock(mu_);
      // Parsing without exceptions turns a request that is not JSON into a discarded value instead
      // of throwing. `requests_` and `last_request_` are updated even for requests that are then
      // dropped or answered raw.
      last_request_ = nlohmann::json::parse(begin, begin + frame->size(), nullptr, false);
      // Swapping empties `raw_`, so a raw reply answers exactly one request on whichever
      // connection asks next.
      raw.swap(raw_);
    }
    // A dropped request gets no reply, and the connection is hung up.
    if (drop_next_.load() > 0) {
      --drop_next_;
      break;
    }
    if (raw) {
      (void)::send(socket.get(), raw->data(), raw->size(), MSG_NOSIGNAL);
      break;  // hang up after it, so that a short frame ends instead of stalling
    }
    const std::string reply = service::handle_request_bytes(*state_, std::span<const std::byte>(*frame));
    {
      std::lock_guard lock(mu_);
      last_reply_ = reply;  // before the client can have it
    }
    if (!transport::write_frame(socket, std::as_bytes(std::span(reply.data(), reply.size())))) break;
  }
  // Shutting down and unregistering under the lock keeps `close_connections` from shutting this
  // descriptor after it has left `open_fds_`.
  std::lock_guard lock(mu_);
  ::shutdown(socket.get(), SHUT_RDWR);
  std::erase(open_fds_, socket.get());
}

// Shutting both directions makes each pending `read_frame` in `serve` fail, which ends those
// loops; the clients see the connection close.
void ServiceDouble::close_connections() {
  std::lock_guard lock(mu_);
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

// `keep_running` reads `running_`, so the accept loop ends after this and the join waits for it.
// Because the destructor calls this, a double that was never started is left alone.
void ServiceDouble::stop() {
  if (!running_) return;
  running_ = false;
  loop_.join();  // the loop hangs up its connections and joins their threads
}

// A later call replaces a raw reply that has not been sent yet.
void ServiceDouble::raw_next_reply(std::string bytes) {
  std::lock_guard lock(mu_);
  raw_ = std::move(bytes);
}

nlohmann::json ServiceDouble::last_request() const {
  std::lock_guard lock(mu_);
  return last_request_;
}

std::string ServiceDouble::last_reply() const {
  std::lock_guard lock(mu_);
  return last_reply_;
}

}  // namespace vorna::testing
