/*
 * Generates a made-up collected volume from a seed. A private Names generator draws file and
 * folder names from fixed word tables, favouring the early entries of each table, and adds the
 * marker words "report" and "-quarterly-forecast" at set odds. synthetic_volume keeps a list of
 * open folders; it repeatedly takes one out, writes one batch of entries for it, and adds each new
 * subfolder to the list. Folder ids come from folder_count in creation order. File ids start at 2
 * and rise by one for every entry, folders included. synthetic_snapshot builds that volume into a
 * shared snapshot.
 */
#include "tests/support/synthetic_index.h"

#include <array>
#include <cstdio>
#include <random>
#include <string_view>
#include <vector>

namespace vorna::testsupport {
namespace {

constexpr std::array<std::string_view, 96> name_words = {
    "notes", "draft", "final", "backup", "copy", "data", "image", "photo", "scan", "invoice",
    "budget", "summary", "meeting", "project", "plan", "design", "index", "main", "config",
    "settings", "readme", "license", "changelog", "test", "spec", "util", "helper", "module",
    "component", "service", "client", "server", "handler", "model", "view", "controller",
    "schema", "migration", "build", "cache", "temp", "log", "debug", "release", "archive",
    "export", "import", "thumbnail", "cover", "album", "track", "video", "clip", "movie",
    "episode", "season", "lecture", "slides", "thesis", "paper", "chapter", "letter", "resume",
    "contract", "receipt", "statement", "tax", "family", "holiday", "wedding", "birthday",
    "screenshot", "wallpaper", "icon", "font", "theme", "style", "script", "package", "bundle",
    "vendor", "assets", "public", "private", "shared", "common", "core", "extra", "misc",
    "old", "new", "v2", "alpha", "beta", "stable",
};
constexpr std::array<std::string_view, 12> korean = {
    "보고서", "사진", "문서", "회의록", "음악", "영상", "계약서", "메모", "여행", "가족", "과제", "발표",
};
constexpr std::array<std::string_view, 8> accented = {
    "café", "résumé", "naïve", "Straße", "Ærø", "façade", "jalapeño", "Zürich",
};
constexpr std::array<std::string_view, 24> name_extensions = {
    ".txt", ".pdf", ".docx", ".xlsx", ".pptx", ".jpg", ".png", ".gif", ".mp3", ".mp4",
    ".mkv", ".zip", ".tar.gz", ".cpp", ".h", ".js", ".ts", ".json", ".py", ".html",
    ".css", ".md", ".log", ".xml",
};
constexpr std::array<std::string_view, 16> folder_words = {
    "Documents", "Pictures", "Music", "Videos", "Downloads", "src", "lib", "include", "tests",
    "node_modules", "build", ".cache", "assets", "2019", "2023", "archive",
};

constexpr uint64_t filetime_2015 = 130645440000000000ULL;  // 2015-01-01
constexpr uint64_t ten_years_100ns = 3155760000000000ULL;

class Names {
 public:
  explicit Names(uint64_t seed) : rng_(seed) {}

  // A uniform draw in [0, n-1]; n must be at least 1, since n - 1 wraps for 0.
  uint64_t next(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  // Zipf-like: low indexes far more often.
  size_t word_index(size_t n) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return static_cast<size_t>(static_cast<double>(n) * u * u * u) % n;
  }
  std::string_view word() { return name_words[word_index(name_words.size())]; }

  // Of 100 kinds, 0-19 are camera names and 20-27 hex names; both return early, so they never
  // carry a marker word or an extension. 28-35 get a date prefix and then a word, 36-39 a Korean
  // word, 40-41 an accented one, and the rest a plain word.
  void file_name(std::string& out) {
    out.clear();
    char buf[64];
    const uint64_t kind = next(100);
    if (kind < 20) {
      std::snprintf(buf, sizeof buf, next(2) ? "IMG_%04u.JPG" : "DSC%05u.jpg", static_cast<unsigned>(next(100000)));
      out += buf;
      return;
    }
    if (kind < 28) {  // a cache or object file: 38 hexadecimal digits
      for (int i = 0; i < 38; ++i) out += "0123456789abcdef"[next(16)];
      return;
    }
    if (kind < 36) {
      std::snprintf(buf, sizeof buf, "%04u-%02u-%02u ", static_cast<unsigned>(2015 + next(10)),
                    static_cast<unsigned>(1 + next(12)), static_cast<unsigned>(1 + next(28)));
      out += buf;
    }
    if (kind >= 36 && kind < 40) {
      out += korean[next(korean.size())];
    } else if (kind >= 40 && kind < 42) {
      out += accented[next(accented.size())];
    } else {
      out += word();
    }
    // The odds here (1 in 100 and 1 in 100,000) are what give synthetic_medium_word and
    // synthetic_rare_word their selectivity.
    if (next(100) == 0) {
      out += '_';
      out += "report";
    }
    if (next(100000) == 0) out += "-quarterly-forecast";
    // A tail of 3 adds nothing, so a quarter of these names go straight to the extension.
    const uint64_t tail = next(4);
    if (tail == 0) {
      out += '_';
      out += word();
    } else if (tail == 1) {
      std::snprintf(buf, sizeof buf, "-%u", static_cast<unsigned>(next(1000)));
      out += buf;
    } else if (tail == 2) {
      out += " (";
      out += std::to_string(1 + next(9));
      out += ')';
    }
    // The extension index is skewed too, so ".txt" and ".pdf" are far more common than ".xml".
    out += name_extensions[word_index(name_extensions.size())];
  }

  void folder_name(std::string& out) {
    out.clear();
    // Each branch makes its own draw, so a Korean name has odds of 3/4 × 1/10, not 1/10.
    if (next(4) == 0) {
      out += folder_words[next(folder_words.size())];
    } else if (next(10) == 0) {
      out += korean[next(korean.size())];
    } else {
      out += word();
      if (next(3) == 0) {
        out += '_';
        out += word();
      }
    }
    if (next(100) == 0) out += "_report";
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace

engine::CollectedVolume synthetic_volume(const SyntheticOptions& options) {
  using engine::CollectedEntry;
  using engine::FolderBatch;
  engine::CollectedVolume v;
  v.root = options.root;
  v.folder_count = 1;
  Names names(options.seed);

  struct Open {
    uint32_t folder_id;
    uint32_t depth;
  };
  // The root, folder 0, is open from the start at depth 0.
  std::vector<Open> open{{0, 0}};
  uint64_t made = 0, file_id = 2;
  std::string name;
  while (made < options.entries) {
    // If the list runs out, the root gets yet another batch, so one folder id can own several
    // batches.
    if (open.empty()) open.push_back({0, 0});  // everything filled: add to the root again
    // Mostly the newest open folder, so that trees grow deep as well as wide.
    const size_t pick = names.next(3) == 0 ? names.next(open.size()) : open.size() - 1;
    const Open folder = open[pick];
    // Swap-and-pop removes the pick in constant time; the list order is not kept.
    open[pick] = open.back();
    open.pop_back();

    FolderBatch& b = v.batches.emplace_back();
    b.folder_id = folder.folder_id;
    const uint64_t roll = names.next(100);
    // 2% of folders hold 500-3499 entries, 28% hold 0-4 (an empty batch is possible), and the rest
    // hold 3-42.
    uint64_t count = roll < 2 ? 500 + names.next(3000) : (roll < 30 ? names.next(5) : 3 + names.next(40));
    // Trimming the last batch makes the total exactly options.entries. Folders still open at that
    // point get no batch.
    count = std::min(count, options.entries - made);
    b.entries.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      CollectedEntry e;
      // Folders are made only above depth 15, at 14 in 100, which caps nesting.
      const bool dir = folder.depth < 15 && names.next(100) < 14;
      dir ? names.folder_name(name) : names.file_name(name);
      // All names of a batch are joined in b.names; each entry records its offset and length in
      // that string.
      e.name_offset = static_cast<uint32_t>(b.names.size());
      e.name_len = static_cast<uint32_t>(name.size());
      b.names += name;
      e.mtime = filetime_2015 + names.next(ten_years_100ns);
      if (dir) {
        e.is_dir = 1;
        e.attributes = engine::attr_directory;
        e.folder_id = v.folder_count++;
        e.file_id = file_id++;
        open.push_back({e.folder_id, folder.depth + 1});
      } else {
        const uint64_t r = names.next(1000);
        // 5% of sizes are 0, 0.2% unknown, and the rest 2^k for k below 30. The next line adds up
        // to 2^k - 1 more, so k = 10 gives 1024-2047.
        e.size = r < 50 ? 0 : (r < 52 ? engine::unknown_u64 : uint64_t{1} << names.next(30)) ;
        if (e.size != 0 && e.size != engine::unknown_u64) e.size += names.next(e.size);
        // Rounds up to whole 4096-byte blocks: 5000 gives 8192, 0 stays 0.
        e.allocated = e.size == engine::unknown_u64 ? engine::unknown_u64 : (e.size + 4095) / 4096 * 4096;
        e.file_id = file_id++;
      }
      b.entries.push_back(e);
    }
    made += count;
  }
  return v;
}

std::shared_ptr<const engine::Snapshot> synthetic_snapshot(const SyntheticOptions& options, uint32_t volume_id) {
  return std::make_shared<const engine::Snapshot>(engine::build_snapshot(synthetic_volume(options), volume_id));
}

}  // namespace vorna::testsupport
