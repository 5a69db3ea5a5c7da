// Churn through the real vorna-service: seeded rounds of random operations
// on two loop-mounted ext4 volumes; after each round, once the server
// reports no pending work, everything it answers is compared with a walk of
// the disk done as the server's own user: the whole listing (paged under
// one generation: path, kind, size, time), each volume's entry count, and
// the size summary of sampled folders. A mismatch prints the paths that are
// missing, extra or stale and the operations of that round. File systems are
// mounted and unmounted inside the volumes among the operations (one mounted
// inside a volume before the server starts), and at the end one over a
// volume's own mount point; the walk, like a collection, never enters
// another mount. Each round ends with 2 to 4 processes let go together that
// rename folders in parents of their own and in one they share, with no
// wait before the compare; after it, a file is written in every folder and
// the server must list each of them (a folder it no longer follows would
// keep it out).
//
// Each kind of operation can be switched off in `kinds` below;
// VORNA_CHURN_KINDS=all (or a comma-separated list of kinds) overrides the
// table for a run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "tests/e2e/live_service.h"

namespace {

using namespace vorna::e2e;

// ---- the operation kinds -------------------------------------------------

enum class Op {
  new_file,            // a file in any folder
  in_earlier_folder,   // a file in a folder made by an earlier round
  rewrite,             // a file of one name truncated or appended to
  remove_file,
  rename_file,         // a file moved to another folder of its volume
  rename_over,         // a file renamed over another file
  mkdir_p,             // a chain of new folders, maybe a file at its end
  deep_chain,          // a chain a few hundred deep of 40-byte names, a file at the bottom
  chmod_dir,           // a folder made unreadable (000), or an unreadable folder made readable again
  chown_dir,           // a folder given to another user with mode 0700
  beneath_closed,      // in an unreadable folder: a file removed, one renamed, one two levels down appended to
  chmod_root,          // a volume's root made unreadable (000), or readable again
  exchange,            // two entries swapped with RENAME_EXCHANGE
  exchange_then_move,  // the same, then one of them moved on at once
  exchange_trips,      // two folders exchanged and one moved away and back at once, over and over,
                       // maybe through an unreadable folder, maybe with a file written in between
  hard_link,           // a new name for a file, in another folder
  link_write,          // a linked file written through one name, that name maybe removed
  move_dir,            // a folder moved within its volume
  cross_move,          // a file or folder moved to the other volume (copy, then remove)
  replace_dir,         // a folder removed and another made under its name
  twins,               // case twins and composed/decomposed twins in one folder
  bad_utf8,            // a file whose name is not UTF-8
  bad_utf8_dir,        // the same, and a folder of such a name with such a file in it
  remove_dir,          // a whole folder removed
  round_trip,          // a folder with a small subtree renamed away and back, again and again
  name_cycle,          // the same through three names in a cycle
  search_closed,       // a folder made listable but not searchable (0744, 0644), or searchable again, with a change below
};

struct Kind {
  Op op;
  const char* name;
  int weight;
  bool on;
};

// Every kind of operation with its weight in a round, and whether it runs
// by default; VORNA_CHURN_KINDS names the kinds to run instead ("all").
const std::array kinds = {
    Kind{Op::new_file, "new_file", 6, true},
    Kind{Op::in_earlier_folder, "in_earlier_folder", 4, true},
    Kind{Op::rewrite, "rewrite", 4, true},
    Kind{Op::remove_file, "remove_file", 2, true},
    Kind{Op::rename_file, "rename_file", 2, true},
    Kind{Op::rename_over, "rename_over", 2, true},
    Kind{Op::mkdir_p, "mkdir_p", 3, true},
    Kind{Op::deep_chain, "deep_chain", 0, true},
    Kind{Op::chmod_dir, "chmod_dir", 1, true},
    Kind{Op::chown_dir, "chown_dir", 1, true},
    Kind{Op::beneath_closed, "beneath_closed", 2, true},
    // Run at set points of the rounds: the root closed for one compare,
    // changed beneath while closed, and opened again.
    Kind{Op::chmod_root, "chmod_root", 0, true},
    Kind{Op::exchange, "exchange", 1, true},
    Kind{Op::exchange_then_move, "exchange_then_move", 1, true},
    Kind{Op::exchange_trips, "exchange_trips", 2, true},
    Kind{Op::hard_link, "hard_link", 2, true},
    Kind{Op::link_write, "link_write", 2, true},
    Kind{Op::move_dir, "move_dir", 2, true},
    Kind{Op::cross_move, "cross_move", 2, true},
    Kind{Op::replace_dir, "replace_dir", 1, true},
    Kind{Op::twins, "twins", 1, true},
    Kind{Op::bad_utf8, "bad_utf8", 1, true},
    Kind{Op::bad_utf8_dir, "bad_utf8_dir", 1, true},
    Kind{Op::remove_dir, "remove_dir", 1, true},
    Kind{Op::round_trip, "round_trip", 1, true},
    Kind{Op::name_cycle, "name_cycle", 1, true},
    Kind{Op::search_closed, "search_closed", 2, true},
};

// The table, or VORNA_CHURN_KINDS ("all", or names separated by commas).
std::vector<Kind> enabled_kinds() {
  std::vector<Kind> out;
  const char* env = std::getenv("VORNA_CHURN_KINDS");
  const std::string list = env ? "," + std::string(env) + "," : "";
  for (Kind k : kinds) {
    std::string needle = ",";
    needle.append(k.name).append(",");
    if (env) k.on = list == ",all," || list.find(needle) != std::string::npos;
    if (k.on) out.push_back(k);
  }
  return out;
}

constexpr int rounds = 5;
constexpr int ops_per_round = 40;
constexpr int chain_depth = 250;
constexpr uid_t other_uid = 4242;  // owns the folders given away; neither root nor the server  // about 10,000 bytes of path: past PATH_MAX
const std::string chain_name = "chain_" + std::string(34, 'x');  // 40 bytes

// ---- paths ---------------------------------------------------------------

std::string parent_of(const std::string& rel) {
  const size_t cut = rel.rfind('/');
  return cut == std::string::npos ? "" : rel.substr(0, cut);
}
std::string name_of(const std::string& rel) {
  const size_t cut = rel.rfind('/');
  return cut == std::string::npos ? rel : rel.substr(cut + 1);
}
std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }
bool under(const std::string& rel, const std::string& dir) {  // rel is dir or inside it
  return dir.empty() || rel == dir || (rel.size() > dir.size() && rel.starts_with(dir) && rel[dir.size()] == '/');
}

// A path as a reader can take it: bytes that are not printable ASCII as
// \xNN, and a run of the deep chain's names as one.
std::string show(const std::string& path) {
  std::string folded;
  size_t run = 0;
  std::string_view rest = path;
  auto flush = [&] {
    if (run == 0) return;
    folded += chain_name.substr(0, 6) + "...(x" + std::to_string(run) + ")/";
    run = 0;
  };
  while (!rest.empty()) {
    const size_t cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    if (part == chain_name) {
      ++run;
    } else {
      flush();
      folded += std::string(part) + (cut == std::string_view::npos ? "" : "/");
    }
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  flush();
  std::string out;
  for (unsigned char c : folded) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// ---- fd-relative file-system steps (paths may pass PATH_MAX) -------------

// The folder at `rel` below `root`, opened component by component.
Fd open_dir(const Fd& root, const std::string& rel, int flags = O_PATH) {
  Fd at(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  std::string_view rest = rel;
  while (at && !rest.empty()) {
    const size_t cut = rest.find('/');
    const std::string part(rest.substr(0, cut));
    const bool last = cut == std::string_view::npos;
    at = Fd(::openat(at.get(), part.c_str(), (last ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    rest = last ? std::string_view() : rest.substr(cut + 1);
  }
  if (at && rel.empty() && flags != O_PATH) at = Fd(::openat(at.get(), ".", flags | O_DIRECTORY | O_CLOEXEC));
  return at;
}

// One folder of the operations' side (as root), for picking targets.
struct Node {
  std::string rel;
  bool dir = false;
  mode_t mode = 0;
  nlink_t links = 1;
  ino_t ino = 0;
  uid_t uid = 0;
};

// A folder that the server may not list: its group is never the server's.
bool closed(mode_t mode, uid_t uid) {
  return uid == server_uid ? (mode & 0500) != 0500 : (mode & 0005) != 0005;
}
bool closed(const Node& n) { return n.dir && closed(n.mode, n.uid); }
// A folder that the server may list but not enter.
bool unsearchable(const Node& n) { return n.dir && n.uid != server_uid && (n.mode & 0005) == 0004; }

void scan(int dir_fd, const std::string& rel, std::vector<Node>& out) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) ::close(fd);
    return;
  }
  struct stat self{};
  ::fstat(fd, &self);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || (rel.empty() && name == "lost+found")) continue;
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_dev != self.st_dev) continue;  // another mount: not the volume's
    const std::string child = join(rel, name);
    out.push_back({child, S_ISDIR(st.st_mode), st.st_mode & 07777, st.st_nlink, st.st_ino, st.st_uid});
    if (S_ISDIR(st.st_mode)) {
      const Fd sub(::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) scan(sub.get(), child, out);
    }
  }
  ::closedir(d);
}

bool write_bytes(int dir_fd, const std::string& name, size_t bytes, bool append) {
  const Fd f(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC),
                      0644));
  if (!f) return false;
  const std::string data(bytes, 'c');
  return ::write(f.get(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// rm -r of `name` in `dir_fd`.
void remove_tree(int dir_fd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr) {
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      }
      for (const std::string& n : names) remove_tree(::dirfd(d), n);
      ::closedir(d);
    } else if (fd >= 0) {
      ::close(fd);
    }
    ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  } else {
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

// cp -a of `name` in `from_fd` to `to_name` in `to_fd` (modes kept, links copied as files).
void copy_tree(int from_fd, const std::string& name, int to_fd, const std::string& to_name) {
  struct stat st{};
  if (::fstatat(from_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (::mkdirat(to_fd, to_name.c_str(), 0755) != 0) return;
    const int fd = ::openat(from_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const Fd sub(::openat(to_fd, to_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr) {
      while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 && sub) {
          copy_tree(::dirfd(d), e->d_name, sub.get(), e->d_name);
        }
      }
      ::closedir(d);
    } else if (fd >= 0) {
      ::close(fd);
    }
    ::fchmodat(to_fd, to_name.c_str(), st.st_mode & 07777, 0);
  } else if (S_ISREG(st.st_mode)) {
    const Fd in(::openat(from_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const Fd out(::openat(to_fd, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (!in || !out) return;
    std::vector<char> buf(1 << 16);  // on the heap: this recursion may go a few hundred deep
    ssize_t n;
    while ((n = ::read(in.get(), buf.data(), buf.size())) > 0) {
      if (::write(out.get(), buf.data(), static_cast<size_t>(n)) != n) return;
    }
  }
}

// ---- the truth: a walk of the disk as the server's user ------------------

struct Row {
  std::string path;  // full path, bytes that are not UTF-8 as U+FFFD
  bool dir = false;
  uint64_t size = 0;       // a folder's: the known sizes of the files below
  std::string size_state;  // "known", "partial" or "unknown"
  int64_t mtime_ms = 0;
  auto operator<=>(const Row&) const = default;
};

struct Summary {
  uint64_t size = 0, files = 0, dirs = 0, zero_files = 0, unreadable_dirs = 0, size_unknown_files = 0;
  std::string size_state;
  bool operator==(const Summary&) const = default;
};

std::string summary_text(const Summary& s) {
  return "size " + std::to_string(s.size) + " (" + s.size_state + "), files " + std::to_string(s.files) + ", dirs " +
         std::to_string(s.dirs) + ", zero_files " + std::to_string(s.zero_files) + ", unreadable_dirs " +
         std::to_string(s.unreadable_dirs) + ", size_unknown_files " + std::to_string(s.size_unknown_files);
}

constexpr int64_t unwatchable_time = -2;

struct Walk {
  std::vector<Row> rows;                    // every entry below the roots, roots excluded
  std::set<std::string> unreadable;         // paths of the folders the walk could not open
  std::map<std::string, Summary> folders;   // raw full path -> its subtree, roots included
  std::map<std::string, uint64_t> entries;  // root -> entries below it
};

std::string lossy(const std::string& bytes) {
  std::string out;
  vorna::append_utf8_lossy(out, bytes);
  return out;
}

int64_t mtime_ms_of(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::string size_state_of(const Summary& s, bool self_unreadable) {
  if (s.files > 0 && s.size_unknown_files == s.files) return "unknown";
  if (s.files == 0 && s.size == 0 && self_unreadable) return "unknown";
  return s.unreadable_dirs > 0 || s.size_unknown_files > 0 ? "partial" : "known";
}

// The subtree of the readable folder `fd` at `path` (no trailing '/').
Summary walk_folder(int fd, const std::string& path, Walk& w, uint64_t& count) {
  Summary sum;
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!d) {
    if (dup >= 0) ::close(dup);
    return sum;
  }
  struct stat self{};
  ::fstat(fd, &self);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    const std::string child = path + "/" + name;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A folder that may be listed but not searched: its entries' names
      // and kinds only. A folder there cannot be opened; a file's size and
      // time are unknown.
      if (errno != EACCES || (e->d_type != DT_DIR && e->d_type != DT_REG)) continue;
      ++count;
      if (e->d_type == DT_DIR) {
        ++sum.dirs;
        ++sum.unreadable_dirs;
        Summary below;
        below.unreadable_dirs = 1;
        below.size_state = size_state_of(below, true);
        w.folders[child] = below;
        w.unreadable.insert(lossy(child));
        w.rows.push_back({lossy(child), true, 0, below.size_state, unwatchable_time});
      } else {
        ++sum.files;
        ++sum.size_unknown_files;
        w.rows.push_back({lossy(child), false, 0, "known", -1});
      }
      continue;
    }
    // A folder another file system is mounted on is left out, as a first
    // collection leaves it out.
    if (st.st_dev != self.st_dev) continue;
    if (S_ISDIR(st.st_mode)) {
      ++count;
      ++sum.dirs;
      Summary below;
      bool unreadable = false;
      if (const Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); sub) {
        below = walk_folder(sub.get(), child, w, count);
      } else {
        unreadable = true;
        below.unreadable_dirs = 1;
      }
      below.size_state = size_state_of(below, unreadable);
      w.folders[child] = below;
      // The server cannot watch a folder it cannot read, so nothing tells it
      // when that folder's time changes: not compared.
      if (unreadable) w.unreadable.insert(lossy(child));
      w.rows.push_back({lossy(child), true, below.size_state == "unknown" ? 0 : below.size, below.size_state,
                        unreadable ? unwatchable_time : mtime_ms_of(st)});
      sum.size += below.size;
      sum.files += below.files;
      sum.dirs += below.dirs;
      sum.zero_files += below.zero_files;
      sum.unreadable_dirs += below.unreadable_dirs;
      sum.size_unknown_files += below.size_unknown_files;
    } else if (S_ISREG(st.st_mode)) {
      ++count;
      ++sum.files;
      sum.size += static_cast<uint64_t>(st.st_size);
      if (st.st_size == 0) ++sum.zero_files;
      w.rows.push_back({lossy(child), false, static_cast<uint64_t>(st.st_size), "known", mtime_ms_of(st)});
    }
  }
  ::closedir(d);
  return sum;
}

// Walks `roots` ("/"-terminated) on a thread of its own that has taken the
// server's user and group, and no other group.
Walk walk_as_server(const std::vector<std::string>& roots) {
  Walk w;
  std::thread t([&] {
    // The raw calls change this thread's credentials only.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, server_uid, server_uid, server_uid) != 0 ||
        ::syscall(SYS_setresuid, server_uid, server_uid, server_uid) != 0) {
      return;
    }
    for (const std::string& root : roots) {
      const std::string path = root.substr(0, root.size() - 1);
      const Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      uint64_t count = 0;
      Summary s = fd ? walk_folder(fd.get(), path, w, count) : Summary{};
      s.unreadable_dirs += fd ? 0 : 1;
      s.size_state = size_state_of(s, !fd);
      w.folders[path] = s;
      w.entries[root] = count;
    }
  });
  t.join();
  std::sort(w.rows.begin(), w.rows.end());
  return w;
}

// ---- the test ------------------------------------------------------------

class ServiceChurn : public ServiceE2E, public ::testing::WithParamInterface<uint64_t> {
 protected:
  ServiceChurn() { image_bytes_ = 128 << 20; }  // inodes for the folders the concurrent renames make

  void SetUp() override {
    ServiceE2E::SetUp();
    if (IsSkipped()) return;
    if (!mount_image("b")) GTEST_SKIP() << "a second loop device is unavailable";
    ::umask(022);
    for (int v = 0; v < 2; ++v) {
      vols_[v].root = root(v == 0 ? "a" : "b");
      vols_[v].fd = Fd(::open(vols_[v].root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(vols_[v].fd.valid());
      seed_tree(vols_[v]);
    }
    // Folder "held" of volume b is covered when the server starts; what it
    // holds shows up once it is unmounted.
    ::mkdirat(vols_[1].fd.get(), "held", 0755);
    ::mkdirat(vols_[1].fd.get(), "held/s", 0755);
    write_bytes(open_dir(vols_[1].fd, "held").get(), "x", 11, false);
    write_bytes(open_dir(vols_[1].fd, "held/s").get(), "y", 22, false);
    ASSERT_TRUE(mount_tmpfs(vols_[1].root + "held")) << std::strerror(errno);
    covered_.emplace_back(1, vols_[1].root + "held");
    write_bytes(open_dir(vols_[1].fd, "held").get(), "on_tmpfs", 5, false);
  }

  void TearDown() override {
    server_.reset();
    while (!tmpfs_.empty()) {
      ::umount2(tmpfs_.back().c_str(), MNT_DETACH);
      tmpfs_.pop_back();
    }
    ServiceE2E::TearDown();
  }

  bool mount_tmpfs(const std::string& path) {
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) return false;
    tmpfs_.push_back(path);
    return true;
  }
  bool unmount_tmpfs(const std::string& path) {
    const auto at = std::find(tmpfs_.rbegin(), tmpfs_.rend(), path);
    if (at == tmpfs_.rend() || ::umount2(path.c_str(), 0) != 0) return false;
    tmpfs_.erase(std::next(at).base());
    return true;
  }

  // A tmpfs over a top folder of volume `vi` that holds something; what
  // it held leaves the index. A top folder: no operation moves its parent,
  // so it is unmounted by the same path.
  void cover_folder(int vi) {
    Vol& v = vols_[vi];
    refresh(v);
    const auto d = pick(v, [&](const Node& n) {
      return n.dir && n.rel.find('/') == std::string::npos && (n.mode & 0500) == 0500 &&
             std::any_of(v.nodes.begin(), v.nodes.end(), [&](const Node& c) { return c.rel != n.rel && under(c.rel, n.rel); });
    });
    if (!d) return note(vi, "cover: no folder with entries");
    const std::string path = v.root + d->rel;
    if (!mount_tmpfs(path)) return note_failure(vi, "mount tmpfs over " + show(d->rel));
    const Fd top(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    write_bytes(top.get(), "on_tmpfs", 7, false);
    covered_.emplace_back(vi, path);
    return note(vi, "mount tmpfs over " + show(d->rel) + " (with a file in it)");
  }

  // Unmounts every tmpfs mounted inside a volume, the one of the start too.
  void uncover_all() {
    for (const auto& [vi, path] : covered_) {
      if (!unmount_tmpfs(path)) note_failure(vi, "umount " + path);
      else note(vi, "umount " + path);
    }
    covered_.clear();
  }

  struct Vol {
    std::string root;  // "/"-terminated mount point
    Fd fd;
    std::vector<Node> nodes;  // as of the last refresh
  };

  // A few folders with files, a hard-linked pair and an unreadable folder.
  void seed_tree(Vol& v) {
    for (int i = 0; i < 3; ++i) {
      const std::string top = std::string("top").append(std::to_string(i));
      ::mkdirat(v.fd.get(), top.c_str(), 0755);
      ::mkdirat(v.fd.get(), (top + "/sub").c_str(), 0755);
      for (int f = 0; f < 3; ++f) {
        const Fd d = open_dir(v.fd, top);
        write_bytes(d.get(), std::string("f").append(std::to_string(f)), static_cast<size_t>(100 * f), false);
        const Fd s = open_dir(v.fd, top + "/sub");
        write_bytes(s.get(), std::string("g").append(std::to_string(f)), static_cast<size_t>(7 * f + 1), false);
      }
    }
    ::linkat(v.fd.get(), "top0/f1", v.fd.get(), "top1/sub/linked", 0);
    ::mkdirat(v.fd.get(), "locked", 0755);
    const Fd locked = open_dir(v.fd, "locked");
    write_bytes(locked.get(), "inside", 10, false);
    ::fchmodat(v.fd.get(), "locked", 0, 0);
  }

  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  std::string fresh_name() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz";
    std::string s = "n";
    for (int i = 0; i < 6; ++i) s += letters[below(26)];
    return s;
  }
  void refresh(Vol& v) {
    v.nodes.clear();
    scan(v.fd.get(), "", v.nodes);
  }
  // A random node of `v` that passes `pred`; none when there is none.
  template <class Pred>
  std::optional<Node> pick(Vol& v, Pred pred) {
    // The deep chain would take most picks: its folders only now and then.
    const bool deep_too = below(10) == 0;
    std::vector<const Node*> fit;
    for (const Node& n : v.nodes) {
      if (pred(n) && (deep_too || n.rel.find(chain_name) == std::string::npos)) fit.push_back(&n);
    }
    if (fit.empty()) return std::nullopt;
    return *fit[below(fit.size())];
  }
  // A folder, the root ("") among them.
  std::string pick_folder(Vol& v) {
    const auto n = pick(v, [](const Node& n) { return n.dir; });
    return n && below(5) != 0 ? n->rel : "";
  }

  // Whether `rel` lies in a folder (the root included) that the server may
  // not list.
  bool beneath_closed(const Vol& v, const std::string& rel) const {
    struct stat st{};
    if (::fstat(v.fd.get(), &st) == 0 && closed(st.st_mode & 07777, st.st_uid)) return true;
    return std::ranges::any_of(v.nodes, [&](const Node& n) { return closed(n) && n.rel != rel && under(rel, n.rel); });
  }

  // Whether the name `rel` is in a folder that the server may list but not
  // search. No file of several names gets a name there: the walk cannot
  // look at that name, but the server knows the file by the inode number
  // that the listing gives and shows the size read through another name,
  // as a server started fresh does too.
  bool in_unsearchable(const Vol& v, const std::string& rel) const {
    const std::string up = parent_of(rel);
    return std::ranges::any_of(v.nodes, [&](const Node& n) { return n.rel == up && unsearchable(n); });
  }

  void note(int v, const std::string& what) {
    log_ += std::string(v == 0 ? "  a: " : "  b: ") + what + "   [" + kind_ + "]\n";
  }
  void note_failure(int v, const std::string& what) {
    note(v, what + " failed: " + std::strerror(errno));
  }

  void run(Op op, int vi) {
    Vol& v = vols_[vi];
    Vol& other = vols_[1 - vi];
    refresh(v);
    const auto is_file = [](const Node& n) { return !n.dir; };
    const auto is_dir = [](const Node& n) { return n.dir; };
    switch (op) {
      case Op::new_file:
      case Op::in_earlier_folder: {
        std::string dir = pick_folder(v);
        if (op == Op::in_earlier_folder) {
          std::vector<std::string> earlier;
          for (const auto& [vol, rel, when] : made_) {
            if (vol == vi && when < round_ && std::ranges::any_of(v.nodes, [&](const Node& n) { return n.dir && n.rel == rel; })) {
              earlier.push_back(rel);
            }
          }
          if (earlier.empty()) return note(vi, "in_earlier_folder: no folder yet");
          dir = earlier[below(earlier.size())];
        }
        const std::string name = fresh_name();
        const Fd d = open_dir(v.fd, dir);
        if (!write_bytes(d.get(), name, below(5000), false)) return note_failure(vi, "write " + show(join(dir, name)));
        return note(vi, "write " + show(join(dir, name)));
      }
      case Op::rewrite: {
        // Files of one name: link_write writes to the others.
        const auto f = pick(v, [](const Node& n) { return !n.dir && n.links == 1; });
        if (!f) return;
        const bool append = below(2) == 0;
        const Fd d = open_dir(v.fd, parent_of(f->rel));
        write_bytes(d.get(), name_of(f->rel), below(3000), append);
        return note(vi, std::string(append ? "append to " : "rewrite ") + show(f->rel));
      }
      case Op::remove_file: {
        const auto f = pick(v, is_file);
        if (!f) return;
        const Fd d = open_dir(v.fd, parent_of(f->rel));
        if (::unlinkat(d.get(), name_of(f->rel).c_str(), 0) != 0) return note_failure(vi, "rm " + show(f->rel));
        return note(vi, "rm " + show(f->rel));
      }
      case Op::rename_file:
      case Op::rename_over: {
        const auto f = pick(v, is_file);
        if (!f) return;
        std::string to;
        if (op == Op::rename_over) {
          const auto g = pick(v, [&](const Node& n) { return !n.dir && n.rel != f->rel; });
          if (!g) return;
          to = g->rel;
        } else {
          to = join(pick_folder(v), fresh_name());
        }
        if (f->links > 1 && in_unsearchable(v, to)) return note(vi, "rename: a linked file into an unsearchable folder");
        const Fd from_d = open_dir(v.fd, parent_of(f->rel)), to_d = open_dir(v.fd, parent_of(to));
        const std::string what = "mv " + show(f->rel) + " " + show(to);
        if (::renameat(from_d.get(), name_of(f->rel).c_str(), to_d.get(), name_of(to).c_str()) != 0) {
          return note_failure(vi, what);
        }
        return note(vi, what);
      }
      case Op::mkdir_p: {
        std::string dir = pick_folder(v);
        const std::string top = dir;
        const uint64_t depth = 1 + below(4);
        for (uint64_t i = 0; i < depth; ++i) {
          dir = join(dir, fresh_name());
          made_.emplace_back(vi, dir, round_);
        }
        for (std::string at = top; at != dir;) {  // mkdir -p, one level at a time
          const std::string rest = dir.substr(at.empty() ? 0 : at.size() + 1);
          at = join(at, rest.substr(0, rest.find('/')));
          const Fd d = open_dir(v.fd, parent_of(at));
          ::mkdirat(d.get(), name_of(at).c_str(), 0755);
        }
        const bool with_file = below(2) == 0;
        if (with_file) {
          const Fd d = open_dir(v.fd, dir);
          write_bytes(d.get(), "first", below(1000), false);
        }
        return note(vi, "mkdir -p " + show(dir) + (with_file ? " (and a file in it)" : ""));
      }
      case Op::deep_chain: {
        Fd at(::fcntl(v.fd.get(), F_DUPFD_CLOEXEC, 0));
        ::mkdirat(at.get(), "deep", 0755);
        at = Fd(::openat(at.get(), "deep", O_PATH | O_DIRECTORY | O_CLOEXEC));
        std::string rel = "deep";
        for (int i = 0; i < chain_depth && at; ++i) {
          ::mkdirat(at.get(), chain_name.c_str(), 0755);
          at = Fd(::openat(at.get(), chain_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
          rel = join(rel, chain_name);
        }
        if (!at) return note_failure(vi, "deep chain");
        made_.emplace_back(vi, rel, round_);
        write_bytes(at.get(), "bottom", 123, false);
        return note(vi, "mkdir -p " + show(rel) + " (" + std::to_string(chain_depth) + " deep), a file at the bottom");
      }
      case Op::chmod_dir:
      case Op::chown_dir: {
        // No folder is emptied first, and nothing waits for the server:
        // a folder it may no longer list holds nothing for it, whatever
        // it held and whatever comes and goes in it later.
        const auto open = op == Op::chmod_dir ? pick(v, [](const Node& n) { return closed(n); }) : std::nullopt;
        const auto d = open ? open : pick(v, [](const Node& n) { return n.dir && !closed(n); });
        if (!d) return;
        const Fd p = open_dir(v.fd, parent_of(d->rel));
        const std::string name = name_of(d->rel);
        if (open) {
          ::fchmodat(p.get(), name.c_str(), 0755, 0);
          return note(vi, "chmod 755 " + show(d->rel));
        }
        if (op == Op::chown_dir) {
          ::fchownat(p.get(), name.c_str(), other_uid, other_uid, AT_SYMLINK_NOFOLLOW);
          ::fchmodat(p.get(), name.c_str(), 0700, 0);
          return note(vi, "chown " + std::to_string(other_uid) + " and chmod 700 " + show(d->rel));
        }
        ::fchmodat(p.get(), name.c_str(), 0, 0);
        return note(vi, "chmod 000 " + show(d->rel));
      }
      case Op::beneath_closed: {
        const auto c = pick(v, [&](const Node& n) {
          return closed(n) && std::ranges::any_of(v.nodes, [&](const Node& x) { return x.rel != n.rel && under(x.rel, n.rel); });
        });
        if (!c) return note(vi, "beneath_closed: no unreadable folder with anything in it");
        const auto inside = [&](const Node& x) { return !x.dir && x.rel != c->rel && under(x.rel, c->rel); };
        std::vector<std::string> done;
        if (const auto f = pick(v, inside)) {
          const Fd d = open_dir(v.fd, parent_of(f->rel));
          if (::unlinkat(d.get(), name_of(f->rel).c_str(), 0) == 0) done.push_back("rm " + show(f->rel));
        }
        refresh(v);
        // A file of one name: one of several names moved into a folder the
        // server may list but not search would show the size read through
        // another name, which the walk cannot see there.
        if (const auto f = pick(v, [&](const Node& x) { return inside(x) && x.links == 1; })) {
          // Within the closed folder, or out of it.
          const std::string to = join(below(2) == 0 ? c->rel : pick_folder(v), fresh_name());
          const Fd fd = open_dir(v.fd, parent_of(f->rel)), td = open_dir(v.fd, parent_of(to));
          if (::renameat(fd.get(), name_of(f->rel).c_str(), td.get(), name_of(to).c_str()) == 0) {
            done.push_back("mv " + show(f->rel) + " " + show(to));
          }
        }
        refresh(v);
        // Two levels down, a file of one name (a write through a linked
        // name in a folder the server cannot read is the kernel's blind spot).
        const auto deep = [&](const Node& x) {
          return inside(x) && x.links == 1 && parent_of(x.rel) != c->rel && parent_of(parent_of(x.rel)) == c->rel;
        };
        if (const auto f = pick(v, deep)) {
          const Fd d = open_dir(v.fd, parent_of(f->rel));
          if (write_bytes(d.get(), name_of(f->rel), 1 + below(2000), true)) done.push_back("append to " + show(f->rel));
        } else {
          const Fd d = open_dir(v.fd, c->rel);
          const std::string sub = fresh_name();
          ::mkdirat(d.get(), sub.c_str(), 0755);
          const Fd s = open_dir(v.fd, join(c->rel, sub));
          write_bytes(s.get(), "late", below(500), false);
          done.push_back("mkdir and write " + show(join(join(c->rel, sub), "late")));
        }
        std::string what = "beneath unreadable " + show(c->rel) + ":";
        for (const std::string& x : done) what += " " + x + ";";
        return note(vi, what);
      }
      case Op::chmod_root: {
        struct stat st{};
        if (::fstat(v.fd.get(), &st) != 0) return note_failure(vi, "stat /");
        const bool open_up = closed(st.st_mode & 07777, st.st_uid);
        const Fd d = open_dir(v.fd, "", O_RDONLY);
        ::fchmod(d.get(), open_up ? 0755 : 0);
        if (open_up) return note(vi, "chmod 755 /");
        // What comes while it is closed is listed when it opens again.
        write_bytes(d.get(), fresh_name(), below(900), false);
        const std::string dir = pick_folder(v);
        const Fd sub = open_dir(v.fd, dir);
        const std::string name = fresh_name();
        write_bytes(sub.get(), name, below(900), false);
        return note(vi, "chmod 000 /, then a file made in it and " + show(join(dir, name)));
      }
      case Op::exchange:
      case Op::exchange_then_move: {
        const bool folders = below(2) == 0;  // two folders, or any two entries
        const auto x = pick(v, [&](const Node& n) { return n.dir || !folders; });
        if (!x) return;
        const auto y = pick(v, [&](const Node& n) {
          return (n.dir || !folders) && !under(n.rel, x->rel) && !under(x->rel, n.rel);
        });
        if (!y) return;
        if ((!x->dir && x->links > 1 && in_unsearchable(v, y->rel)) ||
            (!y->dir && y->links > 1 && in_unsearchable(v, x->rel))) {
          return note(vi, "exchange: a linked file into an unsearchable folder");
        }
        const Fd xd = open_dir(v.fd, parent_of(x->rel)), yd = open_dir(v.fd, parent_of(y->rel));
        const std::string what = "exchange " + show(x->rel) + " " + show(y->rel);
        if (::renameat2(xd.get(), name_of(x->rel).c_str(), yd.get(), name_of(y->rel).c_str(), RENAME_EXCHANGE) != 0) {
          return note_failure(vi, what);
        }
        if (op == Op::exchange) return note(vi, what);
        // What was x now sits at y's path: moved on at once, beside it.
        const std::string to = join(parent_of(y->rel), fresh_name());
        ::renameat(yd.get(), name_of(y->rel).c_str(), yd.get(), name_of(to).c_str());
        return note(vi, what + ", then at once mv " + show(y->rel) + " " + show(to));
      }
      case Op::hard_link: {
        const auto f = pick(v, is_file);
        if (!f) return;
        const std::string to = join(pick_folder(v), fresh_name());
        if (in_unsearchable(v, f->rel) || in_unsearchable(v, to)) return note(vi, "ln: a name in an unsearchable folder");
        const Fd fd = open_dir(v.fd, parent_of(f->rel)), td = open_dir(v.fd, parent_of(to));
        const std::string what = "ln " + show(f->rel) + " " + show(to);
        if (::linkat(fd.get(), name_of(f->rel).c_str(), td.get(), name_of(to).c_str(), 0) != 0) {
          return note_failure(vi, what);
        }
        return note(vi, what);
      }
      case Op::link_write: {
        // Through a name the server has seen: a link made, written through
        // and removed again between two of its reads leaves no trace of
        // which file it named.
        // Nor through a name that the server cannot read: the kernel tells
        // nothing then.
        const auto f = pick(v, [&](const Node& n) {
          const auto seen = seen_files_[vi].find(n.rel);
          return !n.dir && n.links > 1 && seen != seen_files_[vi].end() && seen->second == n.ino &&
                 !beneath_closed(v, n.rel);
        });
        if (!f) return note(vi, "link_write: no linked file");
        const Fd d = open_dir(v.fd, parent_of(f->rel));
        write_bytes(d.get(), name_of(f->rel), 1 + below(2000), true);
        const bool remove = below(2) == 0;
        if (remove) {
          ::unlinkat(d.get(), name_of(f->rel).c_str(), 0);
        }
        return note(vi, "append to " + show(f->rel) + " (" + std::to_string(f->links) + " links)" +
                            (remove ? ", then rm it" : ""));
      }
      case Op::move_dir: {
        const auto d = pick(v, is_dir);
        if (!d) return;
        const std::string into = pick_folder(v);
        if (under(into, d->rel)) return;
        const std::string to = join(into, fresh_name());
        const Fd fd = open_dir(v.fd, parent_of(d->rel)), td = open_dir(v.fd, into);
        const std::string what = "mv " + show(d->rel) + " " + show(to);
        if (::renameat(fd.get(), name_of(d->rel).c_str(), td.get(), name_of(to).c_str()) != 0) {
          return note_failure(vi, what);
        }
        return note(vi, what);
      }
      case Op::cross_move: {
        const auto x = pick(v, [](const Node&) { return true; });
        if (!x) return;
        refresh(other);
        const std::string to = join(pick_folder(other), fresh_name());
        const Fd fd = open_dir(v.fd, parent_of(x->rel)), td = open_dir(other.fd, parent_of(to));
        copy_tree(fd.get(), name_of(x->rel), td.get(), name_of(to));
        remove_tree(fd.get(), name_of(x->rel));
        return note(vi, "mv " + show(x->rel) + " to the other volume's " + show(to));
      }
      case Op::replace_dir: {
        const auto d = pick(v, is_dir);
        if (!d) return;
        const std::string tmp = join(parent_of(d->rel), fresh_name());
        const Fd p = open_dir(v.fd, parent_of(d->rel));
        ::mkdirat(p.get(), name_of(tmp).c_str(), 0755);
        const Fd t = open_dir(v.fd, tmp);
        write_bytes(t.get(), "replacement", below(800), false);
        ::mkdirat(t.get(), "inner", 0755);
        remove_tree(p.get(), name_of(d->rel));
        ::renameat(p.get(), name_of(tmp).c_str(), p.get(), name_of(d->rel).c_str());
        return note(vi, "rm -r " + show(d->rel) + ", then another folder made under its name");
      }
      case Op::twins: {
        const std::string dir = pick_folder(v);
        const Fd d = open_dir(v.fd, dir);
        const std::string s = fresh_name();
        for (const std::string& name : {"Twin" + s, "TWIN" + s, "caf\xC3\xA9" + s, "cafe\xCC\x81" + s}) {
          write_bytes(d.get(), name, below(300), false);
        }
        return note(vi, "case and composed/decomposed twins ..." + s + " in " + show(dir.empty() ? "/" : dir));
      }
      case Op::bad_utf8:
      case Op::bad_utf8_dir: {
        const std::string dir = pick_folder(v);
        const Fd d = open_dir(v.fd, dir);
        const std::string s = fresh_name();
        write_bytes(d.get(), "bad\xFF" + s, below(300), false);
        if (op == Op::bad_utf8) return note(vi, "write " + show(join(dir, "bad\xFF" + s)));
        const std::string folder = "dir\xC3(" + s;
        ::mkdirat(d.get(), folder.c_str(), 0755);
        made_.emplace_back(vi, join(dir, folder), round_);
        const Fd f = open_dir(v.fd, join(dir, folder));
        write_bytes(f.get(), "x\xE2\x82" + s, below(300), false);
        return note(vi, "names that are not UTF-8 in " + show(dir.empty() ? "/" : dir) + ": " +
                            show("bad\xFF" + s) + ", " + show(folder + "/x\xE2\x82" + s));
      }
      case Op::exchange_trips: {
        // Taken without settling: the records of all of it come together.
        const auto x = pick(v, is_dir);
        if (!x) return;
        const auto y = pick(v, [&](const Node& n) { return n.dir && !under(n.rel, x->rel) && !under(x->rel, n.rel); });
        if (!y) return;
        const auto c = pick(v, [&](const Node& n) {
          return closed(n) && !under(n.rel, x->rel) && !under(n.rel, y->rel) && !under(x->rel, n.rel) &&
                 !under(y->rel, n.rel);
        });
        const Fd xd = open_dir(v.fd, parent_of(x->rel)), yd = open_dir(v.fd, parent_of(y->rel));
        const Fd cd = c ? open_dir(v.fd, c->rel) : Fd();
        const std::string xn = name_of(x->rel), yn = name_of(y->rel), tmp = fresh_name();
        std::string what = "exchange " + show(x->rel) + " " + show(y->rel) + ", then mv " + show(y->rel) + " to " +
                           (c ? show(join(c->rel, tmp)) : show(join(parent_of(y->rel), tmp))) + " and back";
        const uint64_t times = 2 + below(4);
        uint64_t done = 0;
        for (; done < times; ++done) {
          if (::renameat2(xd.get(), xn.c_str(), yd.get(), yn.c_str(), RENAME_EXCHANGE) != 0) break;
          if (below(2) == 0) {
            const std::string name = fresh_name();
            const Fd at = open_dir(v.fd, y->rel);
            if (write_bytes(at.get(), name, below(900), false)) what += "; wrote " + show(join(y->rel, name));
          }
          const int via = c && below(2) == 0 ? cd.get() : yd.get();
          if (::renameat(yd.get(), yn.c_str(), via, tmp.c_str()) != 0) break;
          if (::renameat(via, tmp.c_str(), yd.get(), yn.c_str()) != 0) break;
        }
        return note(vi, what + ", " + std::to_string(done) + " times");
      }
      case Op::remove_dir: {
        const auto d = pick(v, is_dir);
        if (!d) return;
        const Fd p = open_dir(v.fd, parent_of(d->rel));
        remove_tree(p.get(), name_of(d->rel));
        return note(vi, "rm -r " + show(d->rel));
      }
      case Op::round_trip:
      case Op::name_cycle: {
        // A folder with a few folders below it (tens at most).
        const auto d = pick(v, [&](const Node& n) {
          if (!n.dir) return false;
          const auto below = std::ranges::count_if(v.nodes, [&](const Node& x) { return x.dir && x.rel != n.rel && under(x.rel, n.rel); });
          return below >= 1 && below <= 40;
        });
        if (!d) return note(vi, std::string(kind_) + ": no folder with a small subtree");
        const Fd p = open_dir(v.fd, parent_of(d->rel));
        const std::string name = name_of(d->rel);
        std::vector<std::string> names = {name, fresh_name()};
        if (op == Op::name_cycle) names.push_back(fresh_name());
        const uint64_t times = 3 + below(20);
        uint64_t done = 0;
        for (; done < times; ++done) {
          bool ok = true;
          for (size_t i = 0; i < names.size() && ok; ++i) {
            ok = ::renameat(p.get(), names[i].c_str(), p.get(), names[(i + 1) % names.size()].c_str()) == 0;
          }
          if (!ok) break;
        }
        std::string way;
        for (const std::string& n : names) way += show(n) + " -> ";
        return note(vi, std::to_string(done) + " times mv " + way + show(name) + " in " + show(parent_of(d->rel).empty() ? "/" : parent_of(d->rel)));
      }
      case Op::search_closed: {
        // No settling before or after: the change below comes with it.
        // Not over hard-linked files: a name that the server may not look
        // at shows no size, but a look through another name would.
        const auto linked_below = [&](const Node& n) {
          return std::ranges::any_of(v.nodes, [&](const Node& x) { return !x.dir && x.links > 1 && under(x.rel, n.rel); });
        };
        const auto shut = pick(v, [](const Node& n) { return unsearchable(n); });
        const auto d = shut ? shut : pick(v, [&](const Node& n) {
          return n.dir && !closed(n) && !n.rel.empty() && !linked_below(n) &&
                 std::ranges::any_of(v.nodes, [&](const Node& x) { return x.dir && parent_of(x.rel) == n.rel; });
        });
        if (!d) return;
        const Fd p = open_dir(v.fd, parent_of(d->rel));
        const std::string name = name_of(d->rel);
        const mode_t mode = shut ? 0755 : (below(2) == 0 ? 0744 : 0644);
        const auto sub = pick(v, [&](const Node& x) { return x.dir && parent_of(x.rel) == d->rel; });
        const std::string dir = sub ? sub->rel : d->rel;
        const std::string file = fresh_name();
        // Before or after the change of mode.
        const bool write_first = below(2) == 0;
        if (write_first) write_bytes(open_dir(v.fd, dir).get(), file, below(700), false);
        ::fchmodat(p.get(), name.c_str(), mode, 0);
        if (!write_first) write_bytes(open_dir(v.fd, dir).get(), file, below(700), false);
        char octal[8];
        std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
        return note(vi, std::string(write_first ? "write " + show(join(dir, file)) + ", then chmod " : "chmod ") + octal +
                            " " + show(d->rel) + (write_first ? "" : ", then write " + show(join(dir, file))));
      }
    }
  }

  // 2 to 4 processes let go at once in a folder of volume `vi` that the
  // server can read, made just now with their folders: each renames
  // every folder of a parent of its own (p<K>/d<I> to p<K>/e<I>), and in a
  // parent they all share renames some folders of its own and exchanges
  // others in pairs, the two kinds of work interleaved. Renames of
  // different parents are not ordered by the kernel, so the records of
  // their moves interleave in the server's one queue of changes.
  void concurrent_renames(int vi) {
    Vol& v = vols_[vi];
    refresh(v);
    const auto open_place = pick(v, [&](const Node& n) {
      return n.dir && !closed(n) && !unsearchable(n) && !beneath_closed(v, n.rel) && !in_unsearchable(v, n.rel) &&
             n.rel.find(chain_name) == std::string::npos;
    });
    const std::string base = join(open_place && below(4) != 0 ? open_place->rel : "", "conc" + fresh_name());
    const int processes = 2 + round_ % 3;  // 3, 4, 2, 3, 4 in rounds 1 to 5
    // Folders each process renames in its own parent: enough that records
    // of different processes meet many times a round.
    constexpr int own = 100;
    struct Move {
      int dir_fd;
      std::string from, to;
      bool exchange;
    };
    std::vector<Fd> parents;
    parents.reserve(static_cast<size_t>(processes) + 1);  // the references below stay valid
    std::vector<std::vector<Move>> work(processes);
    ::mkdirat(open_dir(v.fd, parent_of(base)).get(), name_of(base).c_str(), 0755);
    const Fd top = open_dir(v.fd, base);
    const auto make = [](int dir_fd, const std::string& name) {
      ::mkdirat(dir_fd, name.c_str(), 0755);
      ::mkdirat(dir_fd, (name + "/s").c_str(), 0755);
    };
    ::mkdirat(top.get(), "shared", 0755);
    const Fd& common = parents.emplace_back(open_dir(top, "shared"));
    for (int k = 0; k < processes; ++k) {
      const std::string p = "p" + std::to_string(k);
      ::mkdirat(top.get(), p.c_str(), 0755);
      const Fd& mine = parents.emplace_back(open_dir(top, p));
      const std::string tag = std::to_string(k) + "_";
      for (int i = 0; i < own; ++i) {
        make(mine.get(), "d" + std::to_string(i));
        work[k].push_back({mine.get(), "d" + std::to_string(i), "e" + std::to_string(i), false});
        // Every other step in the shared parent: a rename, or an exchange.
        if (i % 2 == 1) continue;
        const std::string j = std::to_string(i / 2);
        if (i % 4 == 0) {
          make(common.get(), "m" + tag + j);
          work[k].push_back({common.get(), "m" + tag + j, "n" + tag + j, false});
        } else {
          make(common.get(), "x" + tag + j);
          make(common.get(), "y" + tag + j);
          work[k].push_back({common.get(), "x" + tag + j, "y" + tag + j, true});
        }
      }
    }
    // The children wait until the gate's write end closes, then make their
    // renames and nothing else.
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (const std::vector<Move>& moves : work) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        int failed = 0;
        for (const Move& m : moves) {
          failed += ::renameat2(m.dir_fd, m.from.c_str(), m.dir_fd, m.to.c_str(), m.exchange ? RENAME_EXCHANGE : 0) != 0;
        }
        ::_exit(failed == 0 ? 0 : 1);
      }
      if (pid > 0) children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int failed = 0;
    for (const pid_t pid : children) {
      int status = 0;
      failed += ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    return note(vi, std::to_string(children.size()) + " processes at once in " + show(base) + ": each renames " +
                        std::to_string(own) + " folders of its own parent p<K>, and in shared/ renames " +
                        std::to_string(own / 4) + " and exchanges " + std::to_string(own / 4) + " pairs" +
                        (failed ? " (" + std::to_string(failed) + " of them failed)" : ""));
  }

  // A file `probe` written (again) in every folder of both volumes, the
  // deep chain's too; the server must list every one it can see.
  void probe_every_folder() {
    size_t folders = 0;
    for (int vi = 0; vi < 2; ++vi) {
      Vol& v = vols_[vi];
      refresh(v);
      std::vector<std::string> dirs = {""};
      for (const Node& n : v.nodes) {
        if (n.dir) dirs.push_back(n.rel);
      }
      // A probe of several names in a folder the server cannot read is
      // made anew: a write through such a name is the kernel's blind spot,
      // nothing tells the folders of the other names.
      std::set<std::string> linked;
      for (const Node& n : v.nodes) {
        if (!n.dir && n.links > 1 && name_of(n.rel) == "probe") linked.insert(n.rel);
      }
      for (const std::string& d : dirs) {
        const Fd dir = open_dir(v.fd, d);
        const std::string probe = join(d, "probe");
        if (linked.contains(probe) && beneath_closed(v, probe)) ::unlinkat(dir.get(), "probe", 0);
        if (write_bytes(dir.get(), "probe", static_cast<size_t>(round_ + 1), false)) ++folders;
      }
    }
    note(0, "a file \"probe\" written in every folder of both volumes (" + std::to_string(folders) + ")");
  }

  std::vector<std::string> mounts() const { return {vols_[0].root, vols_[1].root}; }

  // Waits until both volumes are watched with nothing pending and the
  // generation holds still over a few polls; false after a long deadline.
  bool settle(std::string& why) {
    std::this_thread::sleep_for(std::chrono::milliseconds(quiet_ms + 100));
    const auto end = std::chrono::steady_clock::now() + stall_guard;
    int calm = 0;
    uint64_t generation = 0;
    while (std::chrono::steady_clock::now() < end) {
      const json r = ask({{"id", 5}, {"type", "status"}});
      bool idle = r.value("ok", false);
      // The newest entry of each mount: a medium replaced at a root keeps
      // its entry, offline.
      std::map<std::string, json> newest;
      for (const json& v : r.value("volumes", json::array())) newest[v.value("mount", "")] = v;
      for (const auto& [mount, v] : newest) {
        idle = idle && v.value("pending_events", uint64_t{1}) == 0 && v.value("sync", "") == "watching";
      }
      const uint64_t g = r.value("generation", uint64_t{0});
      calm = idle && g == generation ? calm + 1 : 0;
      generation = g;
      if (calm >= 3) {
        // Seen: the files the server could list, none beneath a folder
        // closed to it. Opened later, such a folder is watched only once
        // the server has read that it opened: a write through a name in it
        // before then tells nothing.
        for (int v = 0; v < 2; ++v) {
          refresh(vols_[v]);
          seen_files_[v].clear();
          struct stat root{};
          if (::fstat(vols_[v].fd.get(), &root) == 0 && closed(root.st_mode & 07777, root.st_uid)) continue;
          std::vector<std::string> shut;
          for (const Node& n : vols_[v].nodes) {
            if (closed(n)) shut.push_back(n.rel);
          }
          for (const Node& n : vols_[v].nodes) {
            if (!n.dir && std::ranges::none_of(shut, [&](const std::string& c) { return under(n.rel, c); }))
              seen_files_[v].emplace(n.rel, n.ino);
          }
        }
        return true;
      }
      why = r.dump();
      std::this_thread::sleep_for(150ms);
    }
    return false;
  }

  // The whole listing: search "" paged under the first page's generation.
  std::optional<std::vector<Row>> listing(const Walk& w, std::string& why) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::vector<Row> rows;
      std::optional<uint64_t> generation;
      uint64_t total = 0;
      bool restart = false;
      do {
        json req = {{"id", 6}, {"type", "search"}, {"query", ""}, {"limit", 5000}, {"offset", rows.size()}};
        if (generation) req["generation"] = *generation;
        const json r = ask(req);
        if (!r.value("ok", false)) {
          why = r.dump();
          restart = true;
          break;
        }
        if (!generation) generation = r["generation"].get<uint64_t>();
        total = r["total"].get<uint64_t>();
        for (const json& row : r["rows"]) {
          Row x;
          x.path = row["path"].get<std::string>();
          x.dir = row["is_dir"].get<bool>();
          x.size = row["size"].is_null() ? 0 : row["size"].get<uint64_t>();
          x.size_state = row["size_state"].get<std::string>();
          x.mtime_ms = row["mtime_ms"].is_null() ? -1 : row["mtime_ms"].get<int64_t>();
          if (!x.dir) x.size_state = "known";  // a file's size is the file's, compared as such
          if (x.dir && w.unreadable.contains(x.path)) x.mtime_ms = unwatchable_time;
          rows.push_back(std::move(x));
        }
        if (r["rows"].empty()) break;
      } while (rows.size() < total);
      if (restart) continue;
      // The volume roots are rows of their own; the walk has them as folders.
      std::erase_if(rows, [&](const Row& x) { return x.path == vols_[0].root || x.path == vols_[1].root; });
      std::sort(rows.begin(), rows.end());
      return rows;
    }
    return std::nullopt;
  }

  // What the server says that the walk does not, one line each; empty when
  // they agree.
  std::vector<std::string> differences(const Walk& w) {
    std::vector<std::string> out;
    std::string why;
    const auto rows = listing(w, why);
    if (!rows) return {"the listing could not be read: " + why};
    std::map<std::string, std::pair<std::vector<Row>, std::vector<Row>>> by_path;  // disk, index
    std::vector<Row> missing, extra;
    std::ranges::set_difference(w.rows, *rows, std::back_inserter(missing));
    std::ranges::set_difference(*rows, w.rows, std::back_inserter(extra));
    for (const Row& r : missing) by_path[r.path].first.push_back(r);
    for (const Row& r : extra) by_path[r.path].second.push_back(r);
    const auto text = [](const Row& r) {
      return std::string(r.dir ? "folder" : "file") + " size " + std::to_string(r.size) +
             (r.dir ? " (" + r.size_state + ")" : "") + " mtime " + std::to_string(r.mtime_ms);
    };
    // Entries first; then folders whose sums alone differ, the deepest
    // first, as those above them only carry the same difference up.
    std::vector<std::string> sums;
    for (const auto& [path, pair] : by_path) {
      const auto& [disk, index] = pair;
      if (!disk.empty() && !index.empty()) {
        const Row &d = disk[0], &i = index[0];
        const std::string line = "stale   " + show(path) + ": index has " + text(i) + ", disk " + text(d);
        (d.dir && i.dir && d.mtime_ms == i.mtime_ms ? sums : out).push_back(line);
      } else if (!disk.empty()) {
        out.push_back("missing " + show(path) + ": " + text(disk[0]));
      } else {
        out.push_back("extra   " + show(path) + ": " + text(index[0]));
      }
    }
    std::ranges::stable_sort(sums, std::greater{}, [](const std::string& l) { return l.size(); });
    for (size_t i = 0; i < sums.size() && i < 5; ++i) out.push_back(sums[i]);
    if (sums.size() > 5) out.push_back("... and " + std::to_string(sums.size() - 5) + " folders above with the same sums stale");

    const json status = ask({{"id", 7}, {"type", "status"}});
    for (const std::string& m : mounts()) {
      uint64_t entries = 0;
      for (const json& v : status.value("volumes", json::array())) {
        if (v["mount"] == m) entries = v.value("entries", uint64_t{0});
      }
      const uint64_t want = w.entries.at(m);  // the root is not counted
      if (entries != want) {
        out.push_back("status  " + show(m) + ": entries " + std::to_string(entries) + ", disk " + std::to_string(want));
      }
      // The unreadable folders the status counts are the ones there are
      // now, the root among them when it is closed.
      uint64_t unreadable = 0;
      for (const json& v : status.value("volumes", json::array())) {
        if (v["mount"] == m) unreadable = v.value("denied_dirs", uint64_t{0}) + v.value("error_dirs", uint64_t{0});
      }
      const uint64_t unreadable_want = w.folders.at(m.substr(0, m.size() - 1)).unreadable_dirs;
      if (unreadable != unreadable_want) {
        out.push_back("status  " + show(m) + ": unreadable folders " + std::to_string(unreadable) + ", disk " +
                      std::to_string(unreadable_want));
      }
    }

    for (const std::string& folder : sampled_folders(w)) {
      const json r = ask({{"id", 8}, {"type", "size"}, {"scope", folder}, {"view", "folders"}});
      const Summary& want = w.folders.at(folder);
      if (!r.value("ok", false)) {
        out.push_back("size    " + show(folder) + ": " + r.dump() + ", disk " + summary_text(want));
        continue;
      }
      const json& s = r["summary"];
      const Summary got{s["size"].get<uint64_t>(),       s["files"].get<uint64_t>(),
                        s["dirs"].get<uint64_t>(),       s["zero_files"].get<uint64_t>(),
                        s["unreadable_dirs"].get<uint64_t>(), s["size_unknown_files"].get<uint64_t>(),
                        s["size_state"].get<std::string>()};
      Summary expect = want;
      if (expect.size_state == "unknown") expect.size = 0;
      if (!(got == expect)) {
        out.push_back("size    " + show(folder) + ": index " + summary_text(got) + ", disk " + summary_text(expect));
      }
    }
    return out;
  }

  // The roots, the unreadable folders and a few others, paths that are UTF-8.
  std::vector<std::string> sampled_folders(const Walk& w) {
    std::vector<std::string> all;
    std::set<std::string> out;
    for (const auto& [path, s] : w.folders) {
      if (!vorna::is_valid_utf8(path)) continue;
      if (path + "/" == vols_[0].root || path + "/" == vols_[1].root || s.size_state != "known") {
        out.insert(path);
      } else {
        all.push_back(path);
      }
    }
    std::mt19937_64 pick(GetParam() * 7919 + all.size());
    for (int i = 0; i < 6 && !all.empty(); ++i) out.insert(all[pick() % all.size()]);
    return {out.begin(), out.end()};
  }

  // Waits for the server to settle and fails with the differences from the
  // disk, if any, and the round's operations.
  void settle_and_compare(int round) {
    std::string why;
    ASSERT_TRUE(settle(why)) << "the server never settled: " << why << "\n" << server_->log();
    const std::vector<std::string> diff = compare();
    if (!diff.empty()) {
      std::string text;
      for (size_t i = 0; i < diff.size() && i < 40; ++i) text += "  " + diff[i] + "\n";
      if (diff.size() > 40) text += "  ... " + std::to_string(diff.size() - 40) + " more\n";
      FAIL() << "seed " << GetParam() << ", round " << round << ": the server differs from the disk\n"
             << text << "operations of the round:\n" << log_;
    }
  }

  // Compares, again for a while if it differs (the last changes may still
  // be on their way); the differences that stayed.
  std::vector<std::string> compare() {
    const Walk w = walk_as_server(mounts());
    std::vector<std::string> diff;
    const auto end = std::chrono::steady_clock::now() + 5s;
    do {
      diff = differences(w);
      if (diff.empty()) break;
      std::this_thread::sleep_for(250ms);
    } while (std::chrono::steady_clock::now() < end);
    return diff;
  }

  std::array<Vol, 2> vols_;
  std::mt19937_64 rng_;
  // Folders made by the operations: volume, relative path, round.
  std::vector<std::tuple<int, std::string, int>> made_;
  int round_ = 0;
  // Per volume: the files as of the last settle(), path -> inode.
  std::array<std::map<std::string, ino_t>, 2> seen_files_;
  const char* kind_ = "";  // of the operation being run
  std::string log_;
  std::vector<std::string> tmpfs_;  // mounted by the test, the last on top
  // The tmpfs mounts inside the volumes: volume, path.
  std::vector<std::pair<int, std::string>> covered_;
};

TEST_P(ServiceChurn, ServerAgreesWithTheDiskAfterEachRound) {
  rng_.seed(GetParam());
  start_server(mount_point("a") + "," + mount_point("b"));
  const std::vector<Kind> on = enabled_kinds();
  int total_weight = 0;
  for (const Kind& k : on) total_weight += k.weight;
  const bool deep = std::ranges::any_of(on, [](const Kind& k) { return k.op == Op::deep_chain; });
  const bool root_toggle = std::ranges::any_of(on, [](const Kind& k) { return k.op == Op::chmod_root; });

  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    log_.clear();
    round_ = round;
    if (round > 0) {
      if (round == 1 && deep) {
        kind_ = "deep_chain";
        run(Op::deep_chain, static_cast<int>(GetParam() % 2));
      }
      // One root closed through round 2 and its compare, opened first thing
      // in round 3.
      if ((round == 2 || round == 3) && root_toggle) {
        kind_ = "chmod_root";
        run(Op::chmod_root, static_cast<int>((GetParam() + 1) % 2));
      }
      for (int i = 0; i < ops_per_round && total_weight > 0; ++i) {
        // Mounts among the other operations: a folder covered in one round,
        // it and the one of the start uncovered in the next.
        if (i == ops_per_round / 2 && (round == 2 || round == 3)) {
          kind_ = "mount";
          if (round == 2) {
            cover_folder(static_cast<int>(below(2)));
          } else {
            uncover_all();
          }
        }
        int at = static_cast<int>(below(static_cast<uint64_t>(total_weight)));
        const Kind* k = &on.front();
        for (const Kind& c : on) {
          k = &c;
          if ((at -= c.weight) < 0) break;
        }
        const int vi = static_cast<int>(below(2));
        kind_ = k->name;
        run(k->op, vi);
      }
      kind_ = "concurrent";
      ASSERT_NO_FATAL_FAILURE(concurrent_renames(static_cast<int>(below(2))));
    }
    ASSERT_NO_FATAL_FAILURE(settle_and_compare(round));
    kind_ = "probe";
    probe_every_folder();
    ASSERT_NO_FATAL_FAILURE(settle_and_compare(round));
  }

  // Last, another file system over volume a's own mount point: the medium
  // there changed, and the server must show what is there now.
  log_.clear();
  kind_ = "mount";
  ASSERT_TRUE(mount_tmpfs(mount_point("a"))) << std::strerror(errno);
  {
    const Fd top(::open(vols_[0].root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    write_bytes(top.get(), "over_root", 9, false);
    ::mkdirat(top.get(), "over_dir", 0755);
    write_bytes(open_dir(top, "over_dir").get(), "inner", 99, false);
  }
  note(0, "mount tmpfs over the volume's mount point, a file and a folder in it");
  ASSERT_NO_FATAL_FAILURE(settle_and_compare(rounds + 1));
}

INSTANTIATE_TEST_SUITE_P(Seeds, ServiceChurn, ::testing::Values(uint64_t{1}, uint64_t{2}));

}  // namespace
