#include "tests/app/fake_engine_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <stdexcept>

#include "platform/fd.h"
#include "protocol/frame.h"
#include "protocol/frame_io.h"

namespace vorna::testing {

FakeEngineServer::FakeEngineServer(std::string socket_path) : path_(std::move(socket_path)) {}

FakeEngineServer::~FakeEngineServer() { stop(); }

void FakeEngineServer::start() {
  ::unlink(path_.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("fake server cannot listen on " + path_);
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  acceptor_ = std::thread([this, l = listener_, w = wake_[0]] { accept_loop(l, w); });
}

void FakeEngineServer::accept_loop(int listener, int wake) {
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    servers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeEngineServer::serve(int fd) {
  platform::Fd borrowed(fd);  // not owned: released below
  for (;;) {
    auto frame = protocol::read_frame(borrowed, protocol::max_request_frame_bytes);
    if (!frame) break;
    ++requests_;
    const auto* begin = reinterpret_cast<const char*>(frame->data());
    const nlohmann::json request = nlohmann::json::parse(begin, begin + frame->size(), nullptr, false);
    std::optional<std::string> raw;
    {
      std::lock_guard lock(mu_);
      last_request_ = request;
      raw.swap(raw_);
    }
    if (drop_next_.load() > 0) {
      --drop_next_;
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
    if (raw) {
      (void)::send(fd, raw->data(), raw->size(), MSG_NOSIGNAL);
      break;  // hang up after it, so a short frame ends instead of stalling
    }
    const std::string reply = reply_for(request).dump();
    if (!protocol::write_frame(borrowed, std::as_bytes(std::span(reply.data(), reply.size())))) break;
  }
  // The fd is closed by stop() or close_connections(), which own the list.
  [[maybe_unused]] const int released = borrowed.release();
  ::shutdown(fd, SHUT_RDWR);
}

void FakeEngineServer::close_connections() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(servers_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  for (int fd : open_fds_) ::close(fd);
  open_fds_.clear();
}

void FakeEngineServer::stop() {
  if (listener_ < 0) return;
  (void)::write(wake_[1], "x", 1);
  acceptor_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listener_ = -1;
  close_connections();
  ::unlink(path_.c_str());
}

void FakeEngineServer::raw_next_reply(std::string bytes) {
  std::lock_guard lock(mu_);
  raw_ = std::move(bytes);
}

nlohmann::json FakeEngineServer::last_request() const {
  std::lock_guard lock(mu_);
  return last_request_;
}

nlohmann::json FakeEngineServer::reply_for(const nlohmann::json& request) {
  const std::string type = request.is_object() && request.contains("type") && request["type"].is_string()
                               ? request["type"].get<std::string>()
                               : "";
  if (type == "missing") return {{"ok", false}, {"code", "not_found"}, {"id", request.value("id", 0)}};
  nlohmann::json reply = {{"ok", true}, {"generation", 41}, {"id", request.value("id", 0)}};
  if (type == "search") {
    reply["total"] = 1;
    reply["offset"] = 0;
    reply["rows"] = nlohmann::json::array({{{"name", request.value("query", "")}, {"path", "/fixture/"}}});
  }
  return reply;
}

}  // namespace vorna::testing
