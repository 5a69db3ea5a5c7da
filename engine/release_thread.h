// engine/release_thread.h: frees what a snapshot build is done with, and
// hands the freed heap pages back to the system, on a thread of its own
// while the build goes on.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vorna::engine {

// Takes ownership of large structures the caller is done with (a copied
// round of folder batches, prepared keys) and destroys them on its thread
// ("vorna-free"), then trims the heap (platform::release_free_heap). Trimming
// walks every heap's free lists and returns their pages one range at a
// time; on a busy machine that took longer than the copy it followed, and
// the caller now goes on meanwhile. One thread frees everything, so the
// walk's heaps are never locked by two freeing threads at once. Without a
// thread to be had, hand_over frees and trims on the caller's thread, as
// before. Not thread-safe: one owner hands over.
class ReleaseThread {
 public:
  ReleaseThread();
  // Frees and trims whatever was handed over and not yet freed, then joins:
  // when it returns, everything handed over is gone.
  ~ReleaseThread();
  ReleaseThread(const ReleaseThread&) = delete;
  ReleaseThread& operator=(const ReleaseThread&) = delete;

  // Destroys `garbage` on the thread, then trims the heap once for all that
  // was queued together.
  template <class T>
  void hand_over(T&& garbage) {
    post([g = std::forward<T>(garbage)]() mutable { [[maybe_unused]] auto gone = std::move(g); });
  }

 private:
  void post(std::move_only_function<void()> job);
  void run();

  std::mutex queue_mu_;
  std::condition_variable wake_;
  std::vector<std::move_only_function<void()>> queue_;  // guarded by queue_mu_
  bool stop_ = false;                                   // guarded by queue_mu_
  std::thread thread_;  // last: started once the rest is built
};

}  // namespace vorna::engine
