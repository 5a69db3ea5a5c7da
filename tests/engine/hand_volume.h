// tests/engine/hand_volume.h: CollectedVolume values built by hand, the way
// a collection lays them out (one batch per folder, a folder's batch before
// its subfolders').
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/collect.h"

namespace vorna::engine::testing {

struct FileSpec {
  uint64_t size = 0;
  uint64_t file_id = 0;
  uint64_t mtime = 1;
  uint64_t allocated = 0;
  bool lossy = false;
  std::string_view raw = {};  // on-disk bytes of a lossy name
};

class HandVolume {
 public:
  explicit HandVolume(std::string root = "/vol/") {
    volume_.root = std::move(root);
    volume_.batches.emplace_back();  // folder 0, the root
    volume_.folder_count = 1;
  }

  // Adds a folder entry under folder `parent` and returns the folder id it
  // is given; its batch carries `status`. A non-empty `raw` makes the name
  // lossy, with those on-disk bytes.
  uint32_t dir(uint32_t parent, std::string_view name,
               FolderStatus status = FolderStatus::ok, std::string_view raw = {}) {
    const uint32_t id = volume_.folder_count++;
    CollectedEntry& e = add(parent, name);
    e.is_dir = 1;
    e.attributes = attr_directory;
    e.folder_id = id;
    if (!raw.empty()) mark_lossy(parent, e, raw);
    FolderBatch& b = volume_.batches.emplace_back();
    b.folder_id = id;
    b.status = status;
    if (status == FolderStatus::denied) ++volume_.denied_dirs;
    if (status == FolderStatus::error) ++volume_.error_dirs;
    return id;
  }

  void file(uint32_t parent, std::string_view name, FileSpec spec = {}) {
    CollectedEntry& e = add(parent, name);
    e.size = spec.size;
    e.file_id = spec.file_id;
    e.mtime = spec.mtime;
    e.allocated = spec.allocated;
    if (spec.lossy) mark_lossy(parent, e, spec.raw);
  }

  [[nodiscard]] CollectedVolume take() { return std::move(volume_); }

 private:
  // From the newest batch back: a volume filled folder by folder finds its
  // batch at once.
  FolderBatch& batch(uint32_t folder) {
    for (auto b = volume_.batches.rbegin(); b != volume_.batches.rend(); ++b) {
      if (b->folder_id == folder) return *b;
    }
    throw std::logic_error("no batch for folder");
  }

  // `e` is the last entry of `parent`'s batch.
  void mark_lossy(uint32_t parent, CollectedEntry& e, std::string_view raw) {
    FolderBatch& b = batch(parent);
    e.lossy_name = 1;
    b.raw.push_back({static_cast<uint32_t>(b.entries.size() - 1), static_cast<uint32_t>(b.raw_names.size()),
                     static_cast<uint32_t>(raw.size())});
    b.raw_names.append(raw);
    ++volume_.lossy_names;
  }

  CollectedEntry& add(uint32_t parent, std::string_view name) {
    FolderBatch& b = batch(parent);
    CollectedEntry& e = b.entries.emplace_back();
    e.name_offset = static_cast<uint32_t>(b.names.size());
    e.name_len = static_cast<uint32_t>(name.size());
    b.names.append(name);
    return e;
  }

  CollectedVolume volume_;
};

}  // namespace vorna::engine::testing
