/*
 * Builds a reproducible random folder tree on disk and tears such trees down. make_plan draws
 * every entry from a seeded splitmix64 generator into a flat Node array with one shared name
 * buffer, counting what it makes in FixtureSummary, then turns parent indices into per-folder
 * child lists. create_nodes makes folders and files on a thread pool that shares a queue of
 * folders already made, then adds hard links and symbolic links one at a time, and sets folder
 * modes last. build_fixture_tree runs the two in that order, and remove_tree and TempDir undo the
 * result, opening locked folders before deleting.
 */
#include "tests/support/fixture_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace vorna::testsupport {
namespace {

// splitmix64: the same sequence on every platform and library, unlike the
// standard distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A zero bound returns 0 instead of dividing by zero; the modulo leaves a slight bias toward
  // small values.
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
  // The chance is per_million out of a million: chance(500'000) is a coin flip and chance(400) is
  // 0.04%.
  bool chance(uint64_t per_million) { return below(1'000'000) < per_million; }

 private:
  uint64_t s_;
};

enum class Kind : uint8_t { folder, file, hard_link, symlink };

struct Node {
  uint32_t parent = 0;       // node index; node 0 is the root
  uint32_t name_offset = 0;  // in Plan::names
  uint16_t name_len = 0;
  Kind kind = Kind::file;
  uint8_t mode_bits = 0;     // files: 1 = read-only; folders: 1 = 0000, 2 = 0744
  // For a hard link this holds the index of an earlier file node. For a symbolic link it holds an
  // index into symlink_targets.
  uint64_t size = 0;         // files: logical size; links: target node or text index
  bool write_byte = false;
};

struct Plan {
  std::vector<Node> nodes;
  std::string names;
  // Has one more entry than nodes, so the children of node i are children[child_begin[i]] up to
  // children[child_begin[i + 1]].
  std::vector<uint32_t> child_begin;  // per node, CSR over `children`
  std::vector<uint32_t> children;
};

constexpr std::string_view words[] = {
    "report", "photo", "IMG", "notes", "backup", "project", "src", "build", "data", "cache",
    "invoice", "draft", "Music", "video", "archive", "config", "node_modules", "lib", "test",
    "README", "final_final", "Screenshot 2024-03-01 at 10.22.31", "résumé", "back\\slash"};
constexpr std::string_view unicode_words[] = {"문서", "사진", "보고서", "café", "naïve", "Ωμέγα",
                                              "日本語", "📁 stuff", "e\xCC\x81t\xC3\xA9",
                                              "Ärger"};
// Each breaks UTF-8 differently: a stray byte, a truncated sequence, an
// overlong form, an encoded surrogate, a lone continuation byte, Latin-1.
constexpr std::string_view invalid_pieces[] = {"\xFF", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80",
                                               "\x80", "caf\xE9"};
constexpr std::string_view extensions[] = {".txt", ".pdf", ".jpg", ".png", ".mp4", ".cpp",
                                           ".h", ".json", ".zip", ".docx", "", ""};
constexpr std::string_view symlink_targets[] = {".", "..", "/", "nowhere/at/all", "../.."};

// Writes the digits lowest first into buf and then copies them back in reverse. The do-while makes
// 0 give "0", and 75 gives 75 % 36 = 3 and then 2, so "23".
void append_base36(std::string& s, uint64_t v) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    v /= 36;
  } while (v);
  while (n) s.push_back(buf[--n]);
}

// A name unique within its folder: every name carries the folder's running
// child number.
bool make_name(Rng& rng, std::string& out, uint32_t serial, bool is_file) {
  const size_t start = out.size();
  bool invalid = false;
  // Buckets of 100: below 5 also adds a leading dot; below 45 a word; 45–61 short letters; 62–69 a
  // 200-byte run; 70–87 a Unicode word; 88–90 a word with broken UTF-8; the rest two words.
  const uint64_t style = rng.below(100);
  if (style < 5) out.push_back('.');
  if (style < 45) {
    out.append(words[rng.below(std::size(words))]);
    if (rng.chance(500'000)) {
      out.push_back('_');
      append_base36(out, rng.below(3000));
    }
  } else if (style < 62) {
    // short: one to three characters besides the serial
    for (uint64_t n = 1 + rng.below(3); n; --n) out.push_back(static_cast<char>('a' + rng.below(26)));
  } else if (style < 70) {
    // `start` marks where this name begins in the shared buffer, so only this name's bytes count
    // toward the 200.
    while (out.size() - start < 200) {
      out.append(words[rng.below(std::size(words))]);
      out.push_back(' ');
    }
    // With '-', a serial of at most seven base-36 digits and ".docx", a name from this branch
    // stays within 200 + 1 + 7 + 5 = 213 bytes.
    out.resize(start + 200);
  } else if (style < 88) {
    out.append(unicode_words[rng.below(std::size(unicode_words))]);
  } else if (style < 91) {
    out.append(words[rng.below(std::size(words))]);
    out.append(invalid_pieces[rng.below(std::size(invalid_pieces))]);
    invalid = true;
  } else {
    out.append(words[rng.below(std::size(words))]);
    out.push_back(' ');
    out.append(words[rng.below(std::size(words))]);
  }
  out.push_back('-');
  // The serial is the parent's running child count, so siblings get different suffixes.
  append_base36(out, serial);
  if (is_file) out.append(extensions[rng.below(std::size(extensions))]);
  return invalid;
}

uint64_t file_size(Rng& rng) {
  if (rng.chance(200'000)) return 0;
  // log-uniform from 1 byte to 1 GiB
  const uint64_t bits = rng.below(31);
  // With bits = 3, this gives 8 + below(8), which is 8 to 15 bytes.
  return (uint64_t{1} << bits) + rng.below(uint64_t{1} << bits);
}

Plan make_plan(const FixtureOptions& opt, FixtureSummary& sum) {
  // The state depends only on opt.seed, so one seed always yields the same plan and summary.
  Rng rng(opt.seed * 0x2545F4914F6CDD1Dull + 7);
  Plan p;
  p.nodes.reserve(opt.entries + 1);
  p.nodes.push_back({});  // the root
  std::vector<uint32_t> folders{0};
  std::vector<uint32_t> files;
  // Runs parallel to p.nodes, because add pushes one counter for each node it appends.
  std::vector<uint32_t> serial{0};  // per node: children made so far
  uint32_t current = 0;

  auto add = [&](uint32_t parent, Kind kind) -> uint32_t {
    Node n;
    n.parent = parent;
    n.kind = kind;
    n.name_offset = static_cast<uint32_t>(p.names.size());
    const bool is_file = kind == Kind::file || kind == Kind::hard_link;
    if (make_name(rng, p.names, serial[parent]++, is_file)) ++sum.invalid_utf8_names;
    // Narrowing to uint16_t relies on names staying short, as the 200-byte branch bounds.
    n.name_len = static_cast<uint16_t>(p.names.size() - n.name_offset);
    const auto id = static_cast<uint32_t>(p.nodes.size());
    switch (kind) {
      case Kind::folder:
        ++sum.folders;
        folders.push_back(id);
        break;
      case Kind::file:
        ++sum.files;
        n.size = file_size(rng);
        sum.logical_bytes += n.size;
        n.write_byte = n.size && rng.chance(15'000);
        n.mode_bits = rng.chance(20'000) ? 1 : 0;
        files.push_back(id);
        break;
      case Kind::hard_link: {
        ++sum.files;
        ++sum.hard_links;
        // Only files made so far can be targets, so a link always follows its target in node
        // order. Its size counts again in logical_bytes.
        n.size = files[rng.below(files.size())];
        sum.logical_bytes += p.nodes[n.size].size;
        break;
      }
      case Kind::symlink:
        ++sum.symlinks;
        n.size = rng.below(std::size(symlink_targets));
        break;
    }
    p.nodes.push_back(n);
    serial.push_back(0);
    return id;
  };

  const uint64_t total = opt.entries;
  // Node 0 is the root, so the loop stops once opt.entries entries exist besides it.
  while (p.nodes.size() - 1 < total) {
    const uint64_t left = total - (p.nodes.size() - 1);
    if (opt.wide_folders && left > 600 && rng.chance(400)) {
      // a wide folder: a camera dump, a mail store, a build output; at most
      // a sixteenth of the tree, so that small trees keep their shape
      const uint32_t f = add(folders[rng.below(folders.size())], Kind::folder);
      // left - 1 leaves room for the folder itself. For example, with total 10000 and left 8000,
      // the width is min(7999, 625, 500..4999), which is at most 625.
      const uint64_t width = std::min({left - 1, total / 16, 500 + rng.below(4500)});
      for (uint64_t n = width; n; --n) add(f, Kind::file);
      continue;
    }
    if (left > 50 && rng.chance(300)) {
      // a deep chain of nested folders
      uint32_t f = folders[rng.below(folders.size())];
      // Makes 10 to 39 nested folders, fewer than the 50 entries known to be left, so the chain
      // never overshoots. Later entries then cluster at its deepest folder.
      for (uint64_t n = 10 + rng.below(30); n; --n) f = add(f, Kind::folder);
      current = f;
      continue;
    }
    // 70% of entries go into the current folder, which keeps related entries together.
    const uint32_t parent = rng.chance(700'000) ? current : folders[rng.below(folders.size())];
    // Out of 1000: 9% folders, 1% symbolic links, 1.5% hard links once a file exists, and about
    // 88.5% files.
    const uint64_t k = rng.below(1000);
    if (k < 90) {
      const uint32_t f = add(parent, Kind::folder);
      if (rng.chance(350'000)) current = f;
    } else if (k < 100) {
      add(parent, Kind::symlink);
    } else if (k < 115 && !files.empty()) {
      add(parent, Kind::hard_link);
    } else {
      add(parent, Kind::file);
    }
  }

  if (opt.unreadable_folders) {
    for (size_t i = 1; i < folders.size(); ++i) {
      if (rng.chance(20'000)) {
        // Each folder except the root has a 2% chance. Half of those become mode 0000 and half
        // 0744.
        p.nodes[folders[i]].mode_bits = rng.chance(500'000) ? 1 : 2;
        ++sum.unreadable_folders;
      }
    }
  }

  // children lists, in the order they were made
  const size_t n = p.nodes.size();
  p.child_begin.assign(n + 1, 0);
  // Counts children into the slot after each parent. For parents {root, 0, 0, 1}, the counts are
  // [0,2,1,0,0], and the prefix sum below gives [0,2,3,3,3].
  for (size_t i = 1; i < n; ++i) ++p.child_begin[p.nodes[i].parent + 1];
  for (size_t i = 0; i < n; ++i) p.child_begin[i + 1] += p.child_begin[i];
  p.children.resize(n - 1);
  // Copies the start of each range and advances it per child, so children are stored in increasing
  // id order.
  std::vector<uint32_t> fill(p.child_begin.begin(), p.child_begin.end() - 1);
  for (size_t i = 1; i < n; ++i) p.children[fill[p.nodes[i].parent]++] = static_cast<uint32_t>(i);
  return p;
}

std::string_view node_name(const Plan& p, uint32_t id) {
  return std::string_view(p.names).substr(p.nodes[id].name_offset, p.nodes[id].name_len);
}

// The folder `id` (0: the root), opened by its whole path when that is short
// and else one name at a time, so that a deep plan of long names never hands
// the kernel a path past PATH_MAX.
platform::Fd open_folder(const Plan& p, const std::string& root, uint32_t id) {
  std::vector<uint32_t> chain;
  uint64_t length = root.size();
  for (uint32_t i = id; i != 0; i = p.nodes[i].parent) {
    chain.push_back(i);
    // Sums the root plus one '/' and one name per level, to decide between one open and a walk.
    length += 1 + p.nodes[i].name_len;
  }
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // 1024 is well below PATH_MAX on common systems, so the whole path is used only when it is
  // surely short.
  if (length < 1024) {
    std::string path = root;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path.append("/").append(node_name(p, *it));
    return platform::Fd(::open(path.c_str(), flags));
  }
  platform::Fd dir(::open(root.c_str(), flags));
  std::string name;
  for (auto it = chain.rbegin(); it != chain.rend() && dir; ++it) {
    name.assign(node_name(p, *it));
    // Each step refuses to follow a symbolic link. The loop stops on the first failure, so an
    // invalid Fd is returned.
    dir = platform::Fd(::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW));
  }
  return dir;
}

// Creates the folders and files of the plan, folder by folder, on `threads`
// threads; links come afterwards because their targets may lie anywhere.
std::expected<void, platform::SysError> create_nodes(const Plan& p, const std::string& root,
                                                     unsigned threads) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> queue{0};  // guarded by mu: folders made, children not yet
  uint64_t busy = 0;                 // guarded by mu
  platform::SysError failure;        // guarded by mu; first failure wins

  auto work = [&] {
    std::string name;
    for (;;) {
      uint32_t folder;
      {
        std::unique_lock lock(mu);
        // Wakes when there is work, when every thread is idle with an empty queue and so the build
        // is done, or after a failure.
        cv.wait(lock, [&] { return !queue.empty() || busy == 0 || failure.err; });
        if (failure.err || queue.empty()) {
          // Passes the exit condition on to the other waiters, so each of them returns as well.
          cv.notify_all();
          return;
        }
        folder = queue.back();
        queue.pop_back();
        // busy rises before the lock drops, so no thread sees an empty queue with busy == 0 while
        // this folder's subfolders are still to be queued.
        ++busy;
      }
      std::vector<uint32_t> made;
      platform::SysError err;
      platform::Fd dir = open_folder(p, root, folder);
      if (!dir) err = {errno, "open"};
      for (uint32_t c = p.child_begin[folder]; !err.err && c < p.child_begin[folder + 1]; ++c) {
        const uint32_t id = p.children[c];
        const Node& n = p.nodes[id];
        name.assign(p.names, n.name_offset, n.name_len);
        if (n.kind == Kind::folder) {
          if (::mkdirat(dir.get(), name.c_str(), 0755) != 0) err = {errno, "mkdirat"};
          made.push_back(id);
        } else if (n.kind == Kind::file) {
          platform::Fd f(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                  n.mode_bits ? 0444 : 0644));
          if (!f) {
            err = {errno, "openat"};
          } else if (n.write_byte && ::pwrite(f.get(), "x", 1, 0) != 1) {
            err = {errno, "pwrite"};
          } else if (::ftruncate(f.get(), static_cast<off_t>(n.size)) != 0) {
            err = {errno, "ftruncate"};
          }
        }
      }
      std::lock_guard lock(mu);
      if (err.err && !failure.err) failure = err;
      // Subfolders are queued only after their parent's entries are all made, so open_folder finds
      // each one in place.
      queue.insert(queue.end(), made.begin(), made.end());
      --busy;
      cv.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  if (failure.err) return std::unexpected(failure);

  // Runs on one thread after the pool, so every target folder and file already exists. The first
  // failure returns errno.
  for (uint32_t id = 1; id < p.nodes.size(); ++id) {
    const Node& n = p.nodes[id];
    if (n.kind != Kind::hard_link && n.kind != Kind::symlink) continue;
    const platform::Fd dir = open_folder(p, root, n.parent);
    const std::string name(node_name(p, id));
    if (n.kind == Kind::hard_link) {
      const auto target = static_cast<uint32_t>(n.size);
      const platform::Fd target_dir = open_folder(p, root, p.nodes[target].parent);
      const std::string target_name(node_name(p, target));
      if (!dir || !target_dir || ::linkat(target_dir.get(), target_name.c_str(), dir.get(), name.c_str(), 0) != 0)
        return std::unexpected(platform::SysError{errno, "link"});
    } else {
      std::string target(symlink_targets[n.size]);
      // Pointing "/" at the fixture root makes the link loop inside the tree rather than reach the
      // system root.
      if (target == "/") target = root;  // a loop back to the top
      if (!dir || ::symlinkat(target.c_str(), dir.get(), name.c_str()) != 0)
        return std::unexpected(platform::SysError{errno, "symlink"});
    }
  }
  // Modes last, so that the contents could be made.
  for (uint32_t id = 1; id < p.nodes.size(); ++id) {
    const Node& n = p.nodes[id];
    // Done after links, because a 0000 or 0744 folder would block the creation and linking of
    // entries inside it.
    if (n.kind != Kind::folder || !n.mode_bits) continue;
    const platform::Fd dir = open_folder(p, root, n.parent);
    const std::string name(node_name(p, id));
    if (!dir || ::fchmodat(dir.get(), name.c_str(), n.mode_bits == 1 ? 0000 : 0744, 0) != 0)
      return std::unexpected(platform::SysError{errno, "chmod"});
  }
  return {};
}

// Under FTW_DEPTH, folders arrive as FTW_DP after their contents. Everything else is unlinked,
// errors are ignored, and 0 keeps the walk going.
int remove_one(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP) {
    (void)::rmdir(path);
  } else {
    (void)::unlink(path);
  }
  return 0;
}

int open_up(const char* path, const struct stat*, int type, struct FTW*) {
  // FTW_DNR marks a folder that nftw could not read. Restoring 0755 lets the second walk descend
  // into it.
  if (type == FTW_D || type == FTW_DNR) (void)::chmod(path, 0755);
  return 0;
}

}  // namespace

std::expected<FixtureSummary, platform::SysError> build_fixture_tree(const std::string& root,
                                                                     const FixtureOptions& options) {
  FixtureSummary sum;
  const Plan plan = make_plan(options, sum);
  // An existing root is accepted, so a TempDir path can serve as the root.
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
    return std::unexpected(platform::SysError{errno, "mkdir"});
  // hardware_concurrency may return 0, which is why the max below keeps at least one thread.
  unsigned threads = options.threads ? options.threads : std::thread::hardware_concurrency();
  auto made = create_nodes(plan, root, std::max(1u, threads));
  if (!made) return std::unexpected(made.error());
  return sum;
}

// Both walks stay on one file system and never follow symbolic links, so the links the fixture
// makes to "..", "/" or the root are removed rather than followed.
void remove_tree(const std::string& path) {
  // Open up folders without permissions first (pre-order), so that a run
  // as an ordinary user can remove what it made too.
  (void)::nftw(path.c_str(), open_up, 64, FTW_PHYS | FTW_MOUNT);
  (void)::nftw(path.c_str(), remove_one, 64, FTW_PHYS | FTW_DEPTH | FTW_MOUNT);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp, and mkdtemp replaces the XXXXXX in place.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vorna-test-XXXXXX";
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  ::chmod(templ.c_str(), 0755);
  path_ = templ;
}

// Removes the tree even if a test left folders without permissions.
TempDir::~TempDir() { remove_tree(path_); }

}  // namespace vorna::testsupport
