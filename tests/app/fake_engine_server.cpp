/*
 * Runs a Unix-socket server for tests that answers length-framed JSON requests with canned replies
 * in the index service's shapes, with switches for dropped connections, raw bytes and paged
 * searches. start() binds the socket and starts an acceptor thread, which polls the listener
 * together with the read end of a wake pipe. Each accepted connection gets its own serve() thread,
 * and its descriptor is recorded in open_fds_ under mu_. serve() reads one frame at a time,
 * records the request, then drops the connection, writes a queued raw reply, or writes
 * reply_for()'s answer, optionally paged by search_page(). stop() wakes the acceptor through the
 * pipe; close_connections() then shuts down, joins and only afterwards closes every connection.
 */
#include "tests/app/fake_engine_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>

#include "platform/fd.h"
#include "protocol/frame.h"
#include "transport/frame_io.h"

namespace vorna::testing {
namespace {
// Declared ahead because serve() uses it before the anonymous namespace near the end defines it.
nlohmann::json search_page(const nlohmann::json& request, nlohmann::json base, std::uint64_t total);
}  // namespace

FakeEngineServer::FakeEngineServer(std::string socket_path) : path_(std::move(socket_path)) {}

FakeEngineServer::~FakeEngineServer() { stop(); }

// Unlinks any socket file left at the path first, since bind fails on a path that already exists.
void FakeEngineServer::start() {
  ::unlink(path_.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most sizeof(sun_path) - 1 bytes, so the zero-filled addr always keeps a terminating
  // NUL.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("fake server cannot listen on " + path_);
  }
  // The pipe exists only to wake the acceptor: stop() writes one byte to wake_[1], and poll then
  // sees wake_[0] readable.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  // The lambda captures both descriptors by value, so the loop never reads members that stop()
  // later changes.
  acceptor_ = std::thread([this, l = listener_, w = wake_[0]] { accept_loop(l, w); });
}

void FakeEngineServer::accept_loop(int listener, int wake) {
  for (;;) {
    // Blocks with no timeout on both descriptors; the wake pipe is checked before accept, so a
    // pending wake ends the loop even when a connection is also waiting.
    pollfd p[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    // The descriptor and its thread are added under one lock, so close_connections() finds each
    // listed descriptor together with its thread.
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    servers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Serves one connection, answering requests strictly in order, until the peer closes, a frame
// fails to read or write, or a fault switch ends it. On exit it releases the descriptor from the
// wrapper and only shuts it down. The close is left to close_connections(), so the number stays
// listed and cannot be handed to another accept while this thread still holds it.
void FakeEngineServer::serve(int fd) {
  // Wrapped only because the frame helpers take a platform::Fd.
  platform::Fd borrowed(fd);  // not owned: released below
  for (;;) {
    // Any empty result from read_frame ends the loop; the limit passed is the protocol's cap for a
    // request frame.
    auto frame = transport::read_frame(borrowed, protocol::max_request_frame_bytes);
    if (!frame) break;
    ++requests_;
    const auto* begin = reinterpret_cast<const char*>(frame->data());
    // With exceptions off, malformed JSON becomes a discarded value instead of throwing, and that
    // value is what last_request() then reports.
    const nlohmann::json request = nlohmann::json::parse(begin, begin + frame->size(), nullptr, false);
    std::optional<std::string> raw;
    {
      std::lock_guard lock(mu_);
      last_request_ = request;
      // The swap takes the queued raw reply and leaves raw_ empty in one locked step, so only one
      // request can consume it.
      raw.swap(raw_);
    }
    // The request is counted and recorded before this check, so dropped requests still show in
    // requests() and last_request().
    if (drop_next_.load() > 0) {
      // Each dropped request uses up one of the count set by drop_next_requests().
      --drop_next_;
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
    if (raw) {
      (void)::send(fd, raw->data(), raw->size(), MSG_NOSIGNAL);
      break;  // hang up after it, so a short frame ends instead of stalling
    }
    nlohmann::json answer = reply_for(request);
    // Paging applies only when set_search_total() set a non-zero count and the type is "search";
    // the single-row reply is built first and then rewritten by search_page().
    if (const std::uint64_t total = search_total_.load(); total > 0 && request.value("type", "") == "search") {
      answer = search_page(request, answer, total);
    }
    const std::string reply = answer.dump();
    // The whole reply goes out as one frame; a failed write ends the connection the same way a
    // closed peer does.
    if (!transport::write_frame(borrowed, std::as_bytes(std::span(reply.data(), reply.size())))) break;
  }
  // The fd is closed by stop() or close_connections(), which own the list.
  [[maybe_unused]] const int released = borrowed.release();
  ::shutdown(fd, SHUT_RDWR);
}

// Order matters here. Shutting every socket down first makes the reads blocked in serve() return,
// so the joins cannot hang. The threads are moved out under the lock but joined outside it,
// because serve() takes mu_ on each request and would otherwise deadlock. Descriptors are closed
// only after all joins, so no serve() thread uses a closed or reused number.
void FakeEngineServer::close_connections() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Leaves servers_ empty for connections the listener accepts later.
    threads.swap(servers_);
  }
  for (auto& t : threads) t.join();
  // The lock is taken again because the acceptor may still add descriptors while the listener
  // stays open.
  std::lock_guard lock(mu_);
  for (int fd : open_fds_) ::close(fd);
  open_fds_.clear();
}

// Returns at once when start() never ran or stop() already ran, so the destructor does nothing
// after an explicit stop().
void FakeEngineServer::stop() {
  if (listener_ < 0) return;
  (void)::write(wake_[1], "x", 1);
  // The acceptor must finish before its descriptors are closed, or poll and accept4 could act on
  // closed or reused numbers.
  acceptor_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  // Marks the server stopped for the early return above.
  listener_ = -1;
  // Runs after the acceptor has ended, so no new connection can be added behind the cleanup.
  close_connections();
  ::unlink(path_.c_str());
}

// Only one raw reply is held; a second call before the next request replaces the first.
void FakeEngineServer::raw_next_reply(std::string bytes) {
  std::lock_guard lock(mu_);
  raw_ = std::move(bytes);
}

// Returns a copy taken under the lock, because serve() threads overwrite the value concurrently.
nlohmann::json FakeEngineServer::last_request() const {
  std::lock_guard lock(mu_);
  return last_request_;
}

namespace {

// A row in the shape the service writes; `path` under the folder `location`.
nlohmann::json entry_row(const std::string& location, const std::string& name, bool is_dir, std::int64_t size) {
  // Adds a slash only when the location lacks one: ("/", "a") gives "/a" and ("/fixture", "a")
  // gives "/fixture/a".
  const std::string path = (location.ends_with('/') ? location : location + "/") + name;
  return {{"name", name},      {"path", path},           {"location", location},     {"is_dir", is_dir},
          {"size", size},      {"size_state", "known"},  {"mtime_ms", 1700000000000}, {"volume", "/"}};
}

// The one volume "/" as the status reply lists it.
nlohmann::json root_volume() {
  // The entries count here matches the entries_total of 6 in the status reply.
  return {{"mount", "/"},         {"label", ""},           {"fs", "ext4"},          {"media", "Ssd"},
          {"bus", "NVMe"},        {"state", "ready"},      {"sync", "watching"},    {"optical", false},
          {"error", nullptr},     {"progress_entries", 0}, {"index_ms", 1200},      {"last_indexed_ms", nullptr},
          {"entries", 6},         {"denied_dirs", 0},      {"last_checked_ms", nullptr}, {"pending_compact", nullptr}};
}

// One page of a set of `total` rows, in the reply `base` built.
nlohmann::json search_page(const nlohmann::json& request, nlohmann::json base, std::uint64_t total) {
  // Clamping to total makes a page past the end empty; for example, total 250 and offset 300 give
  // offset 250 and no rows.
  const std::uint64_t offset = std::min<std::uint64_t>(request.value("offset", std::uint64_t{0}), total);
  const std::uint64_t limit = request.value("limit", std::uint64_t{200});
  // A page holds the request's limit (200 when absent), never more than 1000 rows, and is cut at
  // total. For example, total 250, offset 100 and limit 200 give rows 100 to 249, which is 150
  // rows.
  const std::uint64_t end = std::min(total, offset + std::min<std::uint64_t>(limit, 1000));
  nlohmann::json rows = nlohmann::json::array();
  for (std::uint64_t i = offset; i < end; ++i) {
    // Row i lies in folder i mod 1000 with size 4096 + i, so row 1234 is file-1234.txt in
    // /data/folder-234 with size 5330.
    rows.push_back(entry_row("/data/folder-" + std::to_string(i % 1000), "file-" + std::to_string(i) + ".txt", false,
                             std::int64_t(4096 + i)));
  }
  // Fields the base reply already had, such as ok, id and elapsed_ms, stay; only total, offset and
  // rows are replaced.
  base["total"] = total;
  base["offset"] = offset;
  base["rows"] = std::move(rows);
  return base;
}

}  // namespace

// Chooses the reply from the request's string type alone; a non-object, a missing type or a
// non-string type counts as the empty type and gets the generic reply. Every reply echoes the
// request's id, which is 0 when the key is absent.
nlohmann::json FakeEngineServer::reply_for(const nlohmann::json& request) {
  const std::string type = request.is_object() && request.contains("type") && request["type"].is_string()
                               ? request["type"].get<std::string>()
                               : "";
  // Only "missing" gets ok false, and it returns before a generation is added.
  if (type == "missing") return {{"ok", false}, {"code", "not_found"}, {"id", request.value("id", 0)}};
  nlohmann::json reply = {{"ok", true}, {"generation", 41}, {"id", request.value("id", 0)}};
  if (type == "search") {
    reply["total"] = 1;
    reply["offset"] = 0;
    reply["elapsed_ms"] = 0.4;
    // The single row is named after the query text, and its path is then overwritten with the
    // folder plus a trailing slash.
    nlohmann::json row = entry_row("/fixture", request.value("query", ""), false, 4096);
    row["path"] = "/fixture/";
    reply["rows"] = nlohmann::json::array({row});
  } else if (type == "status") {
    // update() merges these keys into the reply and keeps ok, generation and id.
    reply.update({{"indexing", false},
                  {"watching", true},
                  {"volumes", nlohmann::json::array({root_volume()})},
                  {"excluded", nlohmann::json::array()},
                  {"selection", nullptr},
                  {"entries_total", 6}});
  } else if (type == "size") {
    // The whole machine is the volume "/"; any folder holds two folders and
    // a file of different sizes, enough for a space map of three tiles.
    const bool machine = !request.contains("scope") || request["scope"].is_null();
    // An absent or null scope means the whole machine; a scope that is not a string falls back to
    // "/".
    const std::string scope = machine ? "" : request["scope"].is_string() ? request["scope"].get<std::string>() : "/";
    nlohmann::json rows = nlohmann::json::array();
    nlohmann::json volumes = nlohmann::json::array();
    if (machine) {
      // The machine view lists one volume and no rows. Its size, 7340032, equals 4194304 + 2097152
      // + 1048576, the three rows of the folder view, with files 1 and dirs 2 to match.
      volumes.push_back(
          {{"path", "/"}, {"name", "/"}, {"is_dir", true}, {"size", 7340032}, {"size_state", "known"}, {"files", 1},
           {"dirs", 2}});
    } else if (request.value("view", "") == "bigfiles") {
      rows.push_back(entry_row(scope, "movie.mkv", false, 3145728));
    } else {
      rows.push_back(entry_row(scope, "photos", true, 4194304));
      rows.push_back(entry_row(scope, "music", true, 2097152));
      rows.push_back(entry_row(scope, "notes.txt", false, 1048576));
    }
    // Taken before the rows are copied into the reply: 3 for the map view and 1 for bigfiles.
    const std::size_t shown = rows.size();
    // children stays null for the machine view; for a folder it reports every row as shown and
    // nothing as omitted.
    reply.update({{"global_generation", 41},
                  {"newer", false},
                  {"view", request.value("view", "map")},
                  {"elapsed_ms", 0.5},
                  {"summary",
                   {{"path", machine ? nlohmann::json(nullptr) : nlohmann::json(scope)},
                    {"size", 7340032},
                    {"size_state", "known"},
                    {"files", 1},
                    {"dirs", 2},
                    {"zero_files", 0},
                    {"unreadable_dirs", 0}}},
                  {"rows", rows},
                  {"children", machine ? nlohmann::json(nullptr)
                                       : nlohmann::json{{"total", shown},
                                                        {"shown", shown},
                                                        {"limit", 1000},
                                                        {"byte_budget", 4194304},
                                                        {"omitted", nullptr}}},
                  {"volumes", volumes}});
  } else if (type == "duplicates") {
    // One candidate group of two files with the same name and size.
    nlohmann::json rows = nlohmann::json::array();
    // The same file in two folders forms one group of two rows; group_key joins the name and the
    // size with a bar.
    for (const char* folder : {"/home/a", "/backup/a"}) {
      nlohmann::json row = entry_row(folder, "report.pdf", false, 524288);
      row["group_key"] = "report.pdf|524288";
      row["group_count"] = 2;
      rows.push_back(row);
    }
    // Only offset 0 returns the rows; any other offset gets an empty page while total and
    // total_groups stay the same.
    const auto offset = request.value("offset", 0);
    // exclude_paths is echoed from the request, or an empty array when the key is absent.
    reply.update({{"global_generation", 41},
                  {"newer", false},
                  {"total", 2},
                  {"total_groups", 1},
                  {"offset", offset},
                  {"rows", offset == 0 ? rows : nlohmann::json::array()},
                  {"basis", "normalized_name_and_known_logical_size"},
                  {"content_verified", false},
                  {"coverage", "indexed_scope_only"},
                  {"elapsed_ms", 0.3},
                  {"exclude_paths", request.value("exclude_paths", nlohmann::json::array())}});
  }
  // Any other type returns just ok, generation 41 and the id.
  return reply;
}

}  // namespace vorna::testing
