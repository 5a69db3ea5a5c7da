#include "platform/user_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/fixture_tree.h"

namespace vorna::platform {
namespace {

namespace fs = std::filesystem;

// The installed layout: the program in a folder of its own, a link to it on
// PATH, and an unrelated program of the same name earlier on PATH.
TEST(CommandOnPath, FindsTheLinkThatLeadsToTheProgram) {
  testsupport::TempDir tmp;
  const std::string root = tmp.path();
  for (const char* dir : {"/lib/vornafile", "/bin", "/other", "/empty"}) fs::create_directories(root + dir);
  const std::string program = root + "/lib/vornafile/vornafile";
  std::ofstream(program) << "#!/bin/sh\n";
  std::ofstream(root + "/other/vornafile") << "#!/bin/sh\n";
  fs::create_symlink("../lib/vornafile/vornafile", root + "/bin/vornafile");

  struct Case {
    const char* what;
    std::string search_path;
    std::string name;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"through the link", root + "/empty:" + root + "/other:" + root + "/bin", "vornafile", root + "/bin/vornafile"},
      {"trailing slash", root + "/bin/", "vornafile", root + "/bin/vornafile"},
      {"its own folder", root + "/lib/vornafile", "vornafile", program},
      {"first wins", root + "/lib/vornafile:" + root + "/bin", "vornafile", program},
      {"not on PATH", root + "/other:" + root + "/empty", "vornafile", std::nullopt},
      {"relative folder", "bin", "vornafile", std::nullopt},
      {"empty PATH", "", "vornafile", std::nullopt},
      {"other name", root + "/bin", "vorna", std::nullopt},
      {"name with a slash", root, "bin/vornafile", std::nullopt},
  };
  const fs::path before = fs::current_path();
  fs::current_path(root);  // "bin" would lead there if relative folders counted
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(command_on_path(c.name, program, c.search_path), c.found);
  }
  fs::current_path(before);
  EXPECT_EQ(command_on_path("vornafile", root + "/missing", root + "/bin"), std::nullopt);
}

}  // namespace
}  // namespace vorna::platform
