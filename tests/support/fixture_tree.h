// tests/support/fixture_tree.h: deterministic folder trees on disk for tests
// and benchmarks, and a scratch directory that cleans up after itself.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/fd.h"

namespace vorna::testsupport {

struct FixtureOptions {
  uint64_t entries = 1000;  // names below the root, of every kind
  uint64_t seed = 1;
  // Some folders get mode 0000 and some 0744 (listable by others, but not
  // searchable), after their contents were made. Root reads them anyway.
  bool unreadable_folders = false;
  // false: no wide folders of thousands of files, so the tree holds about
  // ten entries a folder instead of about twenty: denser in folders.
  bool wide_folders = true;
  unsigned threads = 0;  // creating threads; 0 = one per processor
};

// What the generator made, counted per name (a hard link is a file name).
struct FixtureSummary {
  uint64_t folders = 0;             // below the root
  uint64_t files = 0;               // regular files, hard links included
  uint64_t hard_links = 0;          // names that are further links to an earlier file
  uint64_t symlinks = 0;            // to folders (the root among them), files and nowhere
  uint64_t invalid_utf8_names = 0;  // of every kind
  uint64_t unreadable_folders = 0;
  uint64_t logical_bytes = 0;       // sum of file sizes, per name
};

// Builds the tree for `seed` below `root` (created when missing, expected
// empty). The same options give the same names, kinds, sizes and links on
// every run. Its shape: mostly folders of a few to a few dozen entries, some
// folders of thousands, some chains of dozens of nested folders; short,
// ordinary, 200-byte, Korean and other non-ASCII, hidden and invalid UTF-8
// names; empty files and sparse files up to 1 GiB (ftruncate, so a tree of a
// million names builds in seconds on little disk), a few with one written
// byte so that they have blocks; read-only files; hard links; symbolic
// links, one of them to the root.
[[nodiscard]] std::expected<FixtureSummary, platform::SysError> build_fixture_tree(
    const std::string& root, const FixtureOptions& options);

// Removes `path` and everything below it, without following links; modes
// are opened up first so that unreadable folders go too.
void remove_tree(const std::string& path);

// A fresh directory below $TMPDIR (else /tmp), mode 0755 so that a child
// dropped to another user can walk it; removed with its contents on exit.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

}  // namespace vorna::testsupport
