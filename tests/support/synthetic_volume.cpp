/*
 * Builds a collected volume breadth first, so the batch index equals the folder id. Each new
 * folder appends an empty batch, and the outer loop fills batches in index order until
 * options.entries entries exist. Names are a stem word, '_' and a stem number below name_stems, so
 * equal names recur across folders.
 */
#include "tests/support/synthetic_volume.h"

#include <array>
#include <random>

namespace vorna::testsupport {

namespace {

constexpr std::array<std::string_view, 12> stems = {
    "report", "Photo", "notes", "데이터", "backup", "Invoice",
    "draft",  "IMG",   "보고서", "setup",  "README", "log"};
constexpr std::array<std::string_view, 8> extensions = {".txt", ".jpg", ".PDF", ".docx",
                                                        ".log", ".bin", "",     ".tar.gz"};
constexpr std::array<uint64_t, 6> common_sizes = {0, 1024, 4096, 65536, 1048576, 123};

}  // namespace

engine::CollectedVolume synthetic_volume(const SyntheticOptions& options) {
  engine::CollectedVolume v;
  v.root = options.root;
  std::mt19937_64 rng(options.seed);
  v.batches.emplace_back();  // the root, folder 0
  v.batches.back().folder_id = 0;
  v.folder_count = 1;
  uint64_t made = 0;
  std::string name;
  // Batches are filled in folder-id order: breadth first, which keeps a
  // folder's batch before its subfolders'.
  for (size_t next = 0; next < v.batches.size() && made < options.entries; ++next) {
    const uint64_t want = 3 + rng() % 40;
    for (uint64_t k = 0; k < want && made < options.entries; ++k, ++made) {
      // name_stems must be nonzero, since it is the divisor here.
      const uint32_t stem = static_cast<uint32_t>(rng() % options.name_stems);
      // The last entry of the last batch is forced to be a folder, so one more batch always exists
      // while entries remain to be made.
      const bool is_dir = rng() % 8 == 0 || (next + 1 == v.batches.size() && k + 1 == want);
      name.assign(stems[stem % stems.size()]);
      name += '_';
      name += std::to_string(stem);
      if (!is_dir) name += extensions[rng() % extensions.size()];
      // The batch reference is taken again for each entry because emplace_back below can
      // reallocate v.batches.
      engine::FolderBatch& b = v.batches[next];
      engine::CollectedEntry e;
      e.name_offset = static_cast<uint32_t>(b.names.size());
      e.name_len = static_cast<uint32_t>(name.size());
      b.names += name;
      e.mtime = 130000000000000000ull + (rng() % 3000000000000000ull);
      if (is_dir) {
        e.is_dir = 1;
        e.attributes = engine::attr_directory;
        e.folder_id = v.folder_count++;
      } else {
        const uint64_t pick = rng() % 100;
        // Of 100 files, 40 get a common size, 59 a value below 2^s for s in 0-32, and 1 an unknown
        // size.
        e.size = pick < 40   ? common_sizes[rng() % common_sizes.size()]
                 : pick < 99 ? rng() % (uint64_t{1} << (rng() % 33))
                             : engine::unknown_u64;
        e.allocated = e.size == engine::unknown_u64 ? engine::unknown_u64 : (e.size + 4095) / 4096 * 4096;
        // Tied to the running count, so every file id differs and none is below 2.
        e.file_id = made + 2;
      }
      b.entries.push_back(e);
      if (is_dir) {
        engine::FolderBatch& sub = v.batches.emplace_back();
        sub.folder_id = e.folder_id;
      }
    }
  }
  return v;
}

}  // namespace vorna::testsupport
