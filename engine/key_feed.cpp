#include "engine/key_feed.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "engine/parallel.h"
#include "platform/thread.h"

namespace vorna::engine {

KeyFeed::Chunk KeyFeed::fresh_chunk() {
  Chunk c;
  // Room for a chunk of folders of ordinary size and the longest name past
  // it. A folder is never split across chunks: a bigger one grows the chunk
  // it lands in.
  c.names.reserve(chunk_bytes + collected_name_max);
  c.lengths.reserve(chunk_bytes / 8);
  c.folders.reserve(chunk_bytes / 64);
  return c;
}

KeyFeed::KeyFeed() : filling_(fresh_chunk()) {
  try {
    thread_ = std::thread([this] {
      platform::set_thread_name("vorna-keys");
      run();
    });
  } catch (const std::system_error&) {
    // No thread to be had: finish() prepares every chunk.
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
  {
    std::lock_guard lock(mu_);
    Chunk& c = filling_;
    for (const CollectedEntry& e : batch.entries) {
      c.names.append(batch.names, e.name_offset, e.name_len);
      c.lengths.push_back(e.name_len);
    }
    c.folders.push_back({batch.folder_id, static_cast<uint32_t>(batch.entries.size())});
    if (batch.folder_id >= by_folder_.size()) {
      by_folder_.resize(std::max(size_t{batch.folder_id} + 1, 2 * by_folder_.size()));
    }
    if (c.names.size() < chunk_bytes) return;
    queue_.push_back(std::exchange(filling_, fresh_chunk()));
  }
  wake_.notify_one();
}

std::vector<FolderKeys> KeyFeed::prepare(const Chunk& c, NormalizeScratch& scratch) {
  std::vector<FolderKeys> out(c.folders.size());
  const std::string_view names = c.names;
  size_t at = 0, name = 0;
  for (size_t f = 0; f < c.folders.size(); ++f) {
    const uint32_t count = c.folders[f].count;
    FolderKeys& k = out[f];
    size_t bytes = 0;
    for (uint32_t i = 0; i < count; ++i) bytes += c.lengths[name + i];
    k.bytes.reserve(bytes + count);
    for (uint32_t i = 0; i < count; ++i, ++name) {
      const uint16_t len = c.lengths[name];
      normalize_name(names.substr(at, len), k.bytes, scratch);
      k.bytes.push_back('\0');
      at += len;
    }
    k.count = count;
    k.ready = true;
  }
  return out;
}

void KeyFeed::store(const Chunk& c, std::vector<FolderKeys> keys) {
  for (size_t f = 0; f < c.folders.size(); ++f) by_folder_[c.folders[f].folder_id] = std::move(keys[f]);
}

void KeyFeed::run() {
  NormalizeScratch scratch;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Chunk c = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::vector<FolderKeys> keys = prepare(c, scratch);
    lock.lock();
    store(c, std::move(keys));
    // The chunk's pages are freed here, off the walker's path.
    lock.unlock();
    c = Chunk{};
    lock.lock();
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
  std::vector<Chunk> left(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  if (!filling_.folders.empty()) left.push_back(std::move(filling_));
  filling_ = Chunk{};
  par::for_each_index(0, left.size(), [&](size_t i) {
    NormalizeScratch scratch;
    store(left[i], prepare(left[i], scratch));
  });
  return PreparedKeys{std::move(by_folder_)};
}

}  // namespace vorna::engine
