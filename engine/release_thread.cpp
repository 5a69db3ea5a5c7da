#include "engine/release_thread.h"

#include <system_error>

#include "platform/heap.h"
#include "platform/thread.h"

namespace vorna::engine {

ReleaseThread::ReleaseThread() {
  try {
    thread_ = std::thread([this] {
      platform::set_thread_name("vorna-free");
      run();
    });
  } catch (const std::system_error&) {
    // No thread to be had: hand_over frees on the caller's thread.
  }
}

ReleaseThread::~ReleaseThread() {
  {
    std::lock_guard lock(queue_mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ReleaseThread::post(std::move_only_function<void()> job) {
  if (!thread_.joinable()) {
    job();
    platform::release_free_heap();
    return;
  }
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void ReleaseThread::run() {
  std::vector<std::move_only_function<void()>> taken;
  std::unique_lock lock(queue_mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left
    taken.swap(queue_);
    lock.unlock();
    for (auto& job : taken) job();
    taken.clear();  // the garbage goes with the jobs
    platform::release_free_heap();
    lock.lock();
  }
}

}  // namespace vorna::engine
