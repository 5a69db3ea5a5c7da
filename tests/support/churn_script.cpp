#include "tests/support/churn_script.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "tests/support/fixture_tree.h"

namespace vorna::testsupport {

namespace {

// Case twins, composed and decomposed twins, names that are not UTF-8.
const std::vector<std::string> names = {
    "a", "b", "c", "Docs", "docs", "DOCS", "readme", "README", "Caf\xC3\xA9", "Cafe\xCC\x81",
    "x\xFFy", "n\xC0", "\xED\xA0\x80z", ".hidden", "sub", "k1", "k2", "k3", "k4", "k5"};

std::string child(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// Links of one file keep one hidden-ness: a snapshot still keeps one set
// of attributes per file object, the hidden bit included.
bool hidden(const std::string& p) { return p[p.rfind('/') + 1] == '.'; }

bool inside(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}

}  // namespace

uint64_t ChurnScript::Rng::next() {
  uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

ChurnScript::ChurnScript(uint64_t seed, std::string root) : rng_(seed), root_(std::move(root)) {}

void ChurnScript::scan(const std::string& rel, std::vector<Item>& out) {
  DIR* d = ::opendir(abs(rel).c_str());
  if (!d) return;
  std::vector<std::string> kids;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") kids.push_back(n);
  }
  ::closedir(d);
  std::sort(kids.begin(), kids.end());
  for (const std::string& n : kids) {
    struct stat st{};
    const std::string p = child(rel, n);
    if (::lstat(abs(p).c_str(), &st) != 0) continue;
    out.push_back({p, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), st.st_nlink});
    if (S_ISDIR(st.st_mode)) scan(p, out);
  }
}

std::vector<ChurnScript::Item> ChurnScript::items() {
  std::vector<Item> out;
  scan("", out);
  return out;
}

// The folders (root "" included) and the regular files of the tree.
void ChurnScript::split(std::vector<std::string>& dirs, std::vector<Item>& files) {
  dirs = {""};
  for (const Item& i : items()) {
    if (i.dir) dirs.push_back(i.rel);
    else if (!i.link) files.push_back(i);
  }
}

bool ChurnScript::exists(const std::string& rel) {
  struct stat st{};
  return ::lstat(abs(rel).c_str(), &st) == 0;
}

// Every path of the subtree, deepest first, as the watch reports a removal.
void ChurnScript::removed(const std::string& rel, engine::ChangeSet& c) {
  std::vector<Item> below;
  scan(rel, below);
  for (auto it = below.rbegin(); it != below.rend(); ++it) c.add_path(it->rel);
  c.add_path(rel);
}

void ChurnScript::make_file(const std::string& rel, engine::ChangeSet& c) {
  const int fd = ::open(abs(rel).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static const off_t sizes[] = {0, 1, 700, 5000, 1 << 20};
  (void)!::ftruncate(fd, sizes[rng_.below(5)]);
  if (rng_.below(3) == 0) (void)!::pwrite(fd, "x", 1, 0);
  ::close(fd);
  c.add_path(rel);
  note("create " + rel);
}

void ChurnScript::op(engine::ChangeSet& c) {
  std::vector<std::string> dirs;
  std::vector<Item> files;
  split(dirs, files);
  const std::string& parent = rng_.pick(dirs);
  const std::string fresh_name = child(parent, rng_.pick(names));
  switch (rng_.below(14)) {
    case 0:
    case 1:
      make_file(fresh_name, c);
      break;
    case 2:  // delete a file or a link
      if (const auto all = items(); !all.empty()) {
        const Item& i = rng_.pick(all);
        if (i.dir) break;
        ::unlink(abs(i.rel).c_str());
        c.add_path(i.rel);
        note("delete " + i.rel);
      }
      break;
    case 3:  // truncate or extend a file of one link
      if (!files.empty()) {
        const Item& f = rng_.pick(files);
        if (f.links != 1) break;
        (void)!::truncate(abs(f.rel).c_str(), static_cast<off_t>(rng_.below(3) * 3000));
        c.add_path(f.rel);
        note("resize " + f.rel);
      }
      break;
    case 4:  // a new folder, a few files in it
      if (::mkdir(abs(fresh_name).c_str(), 0755) == 0) {
        c.add_path(fresh_name);
        note("mkdir " + fresh_name);
        for (uint64_t k = rng_.below(3); k > 0; --k) make_file(child(fresh_name, rng_.pick(names)), c);
      }
      break;
    case 5:  // remove a folder with its subtree
      if (dirs.size() > 1) {
        const std::string& d = dirs[1 + rng_.below(dirs.size() - 1)];
        removed(d, c);
        testsupport::remove_tree(abs(d));
        note("rm -rf " + d);
      }
      break;
    case 6:  // rename or move a folder, also into a new subtree
      if (dirs.size() > 1) {
        const std::string& d = dirs[1 + rng_.below(dirs.size() - 1)];
        std::string to = fresh_name;
        if (rng_.below(3) == 0 && !exists(to) && !inside(to, d) &&
            ::mkdir(abs(to).c_str(), 0755) == 0) {
          c.add_path(to);
          note("mkdir " + to);
          to = child(to, rng_.pick(names));
        }
        if (inside(to, d) || exists(to)) break;
        if (::rename(abs(d).c_str(), abs(to).c_str()) == 0) {
          c.add_rename(d, to);
          note("mv " + d + " " + to);
        }
      }
      break;
    case 7:  // replace a folder by another one under its name
      if (dirs.size() > 2) {
        const std::string& a = dirs[1 + rng_.below(dirs.size() - 1)];
        const std::string& b = dirs[1 + rng_.below(dirs.size() - 1)];
        if (inside(a, b) || inside(b, a)) break;
        removed(b, c);
        testsupport::remove_tree(abs(b));
        if (::rename(abs(a).c_str(), abs(b).c_str()) == 0) c.add_rename(a, b);
        note("rm -rf " + b + "; mv " + a + " " + b);
      }
      break;
    case 8:  // rename() over an empty folder
      if (dirs.size() > 1) {
        const std::string& a = dirs[1 + rng_.below(dirs.size() - 1)];
        if (exists(fresh_name) || inside(fresh_name, a)) break;
        if (::mkdir(abs(fresh_name).c_str(), 0755) != 0) break;
        c.add_path(fresh_name);
        if (::rename(abs(a).c_str(), abs(fresh_name).c_str()) == 0) c.add_rename(a, fresh_name);
        note("mkdir " + fresh_name + "; mv " + a + " over it");
      }
      break;
    case 9:  // rename a file, often to a twin of its name
      if (!files.empty()) {
        const Item& f = rng_.pick(files);
        if (exists(fresh_name) || (f.links != 1 && hidden(f.rel) != hidden(fresh_name))) break;
        if (::rename(abs(f.rel).c_str(), abs(fresh_name).c_str()) == 0) {
          c.add_rename(f.rel, fresh_name);
          note("mv " + f.rel + " " + fresh_name);
        }
      }
      break;
    case 10:  // a hard link
      if (!files.empty()) {
        const Item& f = rng_.pick(files);
        if (hidden(f.rel) != hidden(fresh_name)) break;  // see hidden()
        if (::link(abs(f.rel).c_str(), abs(fresh_name).c_str()) == 0) {
          c.add_path(fresh_name);
          note("ln " + f.rel + " " + fresh_name);
        }
      }
      break;
    case 11:  // a symbolic link, to a folder or nowhere
      if (::symlink(rng_.below(2) ? ".." : "nowhere", abs(fresh_name).c_str()) == 0) {
        c.add_path(fresh_name);
        note("symlink " + fresh_name);
      }
      break;
    case 12:  // a folder's mode: 000 (root still reads it), or back
      if (dirs.size() > 1) {
        const std::string& d = dirs[1 + rng_.below(dirs.size() - 1)];
        const mode_t mode = rng_.below(2) ? 0755 : (::geteuid() == 0 ? 0000 : 0555);
        ::chmod(abs(d).c_str(), mode);
        c.add_path(d);
        note("chmod " + std::to_string(mode) + " " + d);
      }
      break;
    case 13:  // a new time on a folder or a file of one link
      if (const auto all = items(); !all.empty()) {
        const Item& i = rng_.pick(all);
        if (i.link || (!i.dir && i.links != 1)) break;
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(1'000'000'000 + rng_.below(1'000'000)), 0}};
        ::utimensat(AT_FDCWD, abs(i.rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
        c.add_path(i.rel);
        note("touch " + i.rel);
      }
      break;
  }
}

}  // namespace vorna::testsupport
