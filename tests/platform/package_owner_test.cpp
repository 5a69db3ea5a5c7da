/*
 * Tests dpkg_owns against a dpkg admin folder built in a temporary directory. The status file
 * names two installed packages, and info/<package>.list holds each package's paths one per line. A
 * path counts as owned only when the named package is installed and its own list holds exactly
 * that line.
 */
#include "platform/package_owner.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/fixture_tree.h"

namespace vorna::platform {
namespace {

TEST(PackageOwnerTest, AFileIsThePackagesOnlyWhenItsListNamesIt) {
  testsupport::TempDir admin;
  // The info, updates and triggers subfolders are made inside the admin folder.
  for (const char* dir : {"/info", "/updates", "/triggers"}) ::mkdir((admin.path() + dir).c_str(), 0755);
  std::ofstream(admin.path() + "/status") << "Package: vornafile\nStatus: install ok installed\n"
                                             "Architecture: amd64\nVersion: 1.0.0\n"
                                             "Maintainer: m <m@example.org>\nDescription: d\n\n"
                                             "Package: vornafile-service\nStatus: install ok installed\n"
                                             "Architecture: amd64\nVersion: 1.0.0\n"
                                             "Maintainer: m <m@example.org>\nDescription: d\n";
  std::ofstream(admin.path() + "/info/vornafile.list")
      << "/.\n/usr\n/usr/lib/vornafile\n/usr/lib/vornafile/vornafile\n/usr/bin/vornafile\n";
  std::ofstream(admin.path() + "/info/vornafile-service.list") << "/.\n/usr\n/usr/lib/vornafile/vorna-service\n";
  // Only exact lines match, so a prefix ("vornafil") and a trailing slash both fail. A folder line
  // counts. Another package's file, a package absent from status, "--help" and an empty name all
  // give false.
  const struct {
    const char* package;
    const char* path;
    bool owned;
  } rows[] = {
      {"vornafile", "/usr/lib/vornafile/vornafile", true},
      {"vornafile", "/usr/bin/vornafile", true},
      {"vornafile", "/usr/lib/vornafile", true},
      {"vornafile", "/usr/lib/vornafile/vornafil", false},
      {"vornafile", "/usr/lib/vornafile/vornafile/", false},
      {"vornafile", "/home/u/build/app/vornafile", false},
      {"vornafile-service", "/usr/lib/vornafile/vornafile", false},  // another package's file
      {"vornafile-extra", "/usr/lib/vornafile/vornafile", false},    // never installed
      {"--help", "/usr/lib/vornafile/vornafile", false},
      {"", "/usr", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.package) + " " + r.path);
    // admin.path() is passed as the admin folder, so only the files written above are read.
    EXPECT_EQ(dpkg_owns(r.package, r.path, admin.path()), r.owned);
  }
}

}  // namespace
}  // namespace vorna::platform
