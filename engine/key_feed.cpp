#include "engine/key_feed.h"

#include <system_error>
#include <utility>

#include "engine/parallel.h"
#include "platform/thread.h"

namespace vorna::engine {

KeyFeed::KeyFeed() {
  try {
    thread_ = std::thread([this] {
      platform::set_thread_name("vorna-keys");
      run();
    });
  } catch (const std::system_error&) {
    // No thread to be had: finish() prepares the whole queue.
  }
}

KeyFeed::~KeyFeed() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void KeyFeed::batch_filed(const FolderBatch& batch) {
  Pending p;
  p.folder_id = batch.folder_id;
  p.lengths.reserve(batch.entries.size());
  for (const CollectedEntry& e : batch.entries) {
    p.names.append(batch.names, e.name_offset, e.name_len);
    p.lengths.push_back(e.name_len);
  }
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(p));
  }
  wake_.notify_one();
}

FolderKeys KeyFeed::prepare(const Pending& p, NormalizeScratch& scratch) {
  FolderKeys k;
  k.bytes.reserve(p.names.size() + p.lengths.size());
  size_t at = 0;
  for (const uint16_t len : p.lengths) {
    normalize_name(std::string_view(p.names).substr(at, len), k.bytes, scratch);
    k.bytes.push_back('\0');
    at += len;
  }
  k.count = static_cast<uint32_t>(p.lengths.size());
  k.ready = true;
  return k;
}

void KeyFeed::store(uint32_t folder_id, FolderKeys keys) {
  if (folder_id >= by_folder_.size()) by_folder_.resize(size_t{folder_id} + 1);
  by_folder_[folder_id] = std::move(keys);
}

void KeyFeed::run() {
  NormalizeScratch scratch;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    const Pending p = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    FolderKeys keys = prepare(p, scratch);
    lock.lock();
    store(p.folder_id, std::move(keys));
  }
}

PreparedKeys KeyFeed::finish() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The thread is gone: what it left is worked off on the pool.
  std::deque<Pending> left = std::move(queue_);
  queue_.clear();
  for (const Pending& p : left) {
    if (p.folder_id >= by_folder_.size()) by_folder_.resize(size_t{p.folder_id} + 1);
  }
  par::for_each_range(0, left.size(), 64, [&](size_t lo, size_t hi) {
    NormalizeScratch scratch;
    for (size_t i = lo; i < hi; ++i) by_folder_[left[i].folder_id] = prepare(left[i], scratch);
  });
  return PreparedKeys{std::move(by_folder_)};
}

}  // namespace vorna::engine
