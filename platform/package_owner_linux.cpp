/*
 * Asks dpkg-query for a package's file list, capped at 16 MiB, and looks for the path as an exact
 * whole line.
 */
#include "platform/package_owner.h"

#include <vector>

#include "platform/captured_run.h"

namespace vorna::platform {

namespace {

constexpr uint64_t file_list_cap_bytes = 16 << 20;

}  // namespace

bool dpkg_owns(std::string_view package, std::string_view path, const std::string& admin_dir) {
  // A name dpkg-query would take as an option, or none, is false without running anything.
  if (package.empty() || package.starts_with('-')) return false;
  std::vector<std::string> args;
  if (!admin_dir.empty()) args.push_back("--admindir=" + admin_dir);
  args.push_back("--listfiles");
  args.emplace_back(package);
  std::string listed;
  const auto run = run_captured("/usr/bin/dpkg-query", args, OutputTarget{&listed, nullptr}, file_list_cap_bytes);
  // A failed run, a nonzero exit or output past the cap all count as not owned.
  if (!run || run->exit_code != 0 || run->over_cap) return false;
  std::string_view rest = listed;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (rest.substr(0, end) == path) return true;
    // The last line may lack a newline; a trailing newline leaves rest empty and ends the loop.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace vorna::platform
