// engine/held_folders.h: the last few folders a pass over changes has open,
// by a key of the caller's (a watch descriptor, an entry id), so that a
// folder made in a folder just read (a chain made at once, a tree moved
// in) is opened beneath its parent's fd: one name for the kernel to look
// up, not a path that it walks a name at a time, and so a chain N deep
// costs N lookups, not N * N / 2. An fd stays the same folder however it
// moves. A few only, the latest: the holder gives them back when its pass
// ends, since an open fd keeps the volume from being unmounted.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "platform/fd.h"

namespace vorna::engine {

template <class Key>
class HeldFolders {
 public:
  static constexpr size_t capacity = 64;

  [[nodiscard]] bool empty() const {
    for (const Slot& x : slots_)
      if (x.key) return false;
    return true;
  }
  // The folder held as `key`, or null. Valid until the next keep().
  [[nodiscard]] const platform::Fd* find(const Key& key) const {
    for (const Slot& x : slots_)
      if (x.key == key) return &x.fd;
    return nullptr;
  }
  // The folder held as `key` taken out to be listed, or none when it is
  // not held or was listed already (an fd is read on from where its last
  // listing ended).
  [[nodiscard]] std::optional<platform::Fd> take_unlisted(const Key& key) {
    for (Slot& x : slots_) {
      if (x.key != key || x.listed) continue;
      x.key.reset();
      return std::move(x.fd);
    }
    return std::nullopt;
  }
  // Holds `dir` as `key`, in place of the one held longest.
  void keep(const Key& key, platform::Fd dir, bool listed) {
    if (!dir) return;
    Slot* at = nullptr;
    for (Slot& x : slots_)
      if (x.key == key) at = &x;
    if (at == nullptr) {
      at = &slots_[next_];
      next_ = (next_ + 1) % capacity;
    }
    *at = Slot{key, std::move(dir), listed};
  }
  void clear() {
    for (Slot& x : slots_) x = Slot{};
  }

 private:
  struct Slot {
    std::optional<Key> key;
    platform::Fd fd;
    bool listed = false;
  };
  std::array<Slot, capacity> slots_;
  size_t next_ = 0;
};

}  // namespace vorna::engine
