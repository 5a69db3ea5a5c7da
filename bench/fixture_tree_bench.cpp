// Builds a fixture tree: fixture_tree_bench <dir> <entries> [seed] [--unreadable]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/fixture_tree.h"

// Builds a generated fixture tree in the folder given first, with the entry count given second,
// and prints the tally the builder returns. A seed is read from the third argument only when it
// does not start with '-', and "--unreadable" is honoured anywhere from the third argument on. The
// entry count is not checked, so non-numeric text reaches the builder as 0. The exit status is 2
// for too few arguments, 1 when the build fails (printing the failing call and its errno text),
// and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <dir> <entries> [seed] [--unreadable]\n", argv[0]);
    return 2;
  }
  vorna::testsupport::FixtureOptions opt;
  opt.entries = std::strtoull(argv[2], nullptr, 10);
  if (argc > 3 && argv[3][0] != '-') opt.seed = std::strtoull(argv[3], nullptr, 10);
  for (int i = 3; i < argc; ++i)
    if (std::strcmp(argv[i], "--unreadable") == 0) opt.unreadable_folders = true;
  auto sum = vorna::testsupport::build_fixture_tree(argv[1], opt);
  if (!sum) {
    std::fprintf(stderr, "%s: %s\n", sum.error().call.data(), std::strerror(sum.error().err));
    return 1;
  }
  std::printf("folders %llu files %llu hard links %llu symlinks %llu invalid utf-8 %llu unreadable %llu bytes %llu\n",
              (unsigned long long)sum->folders, (unsigned long long)sum->files,
              (unsigned long long)sum->hard_links, (unsigned long long)sum->symlinks,
              (unsigned long long)sum->invalid_utf8_names, (unsigned long long)sum->unreadable_folders,
              (unsigned long long)sum->logical_bytes);
  return 0;
}
