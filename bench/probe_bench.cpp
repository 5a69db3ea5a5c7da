// bench/probe_bench.cpp: probes the given paths (default "/") on this
// machine, prints what was found and how long one probe takes, then lists
// the drives.
//   probe_bench [path...]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/volume.h"

namespace {

using vorna::engine::DriveType;
using vorna::engine::MediaKind;
using vorna::engine::VolumeInfo;

// Indexes the table with the enum's integer value, so the names must stay in the enum's order and
// the value must be 0 to 5.
const char* drive_text(DriveType t) {
  static const char* const texts[] = {"Unknown", "Removable", "Fixed", "Remote", "CdRom", "RamDisk"};
  return texts[static_cast<int>(t)];
}

// Same scheme as drive_text, with five names in the MediaKind order and valid values 0 to 4.
const char* media_text(MediaKind m) {
  static const char* const texts[] = {"Ssd", "Hdd", "Optical", "Network", "Unknown"};
  return texts[static_cast<int>(m)];
}

void print(const VolumeInfo& v) {
  std::printf("root          %s\n", v.root.c_str());
  std::printf("guid_path     %s\n", v.guid_path ? v.guid_path->c_str() : "(none)");
  std::printf("label         %s\n", v.label.c_str());
  std::printf("fs_name       %s\n", v.fs_name.c_str());
  std::printf("serial        0x%08X\n", v.serial);
  std::printf("fs_flags      0x%08X (no_hardlinks %s)\n", v.fs_flags, v.no_hardlinks ? "true" : "false");
  std::printf("disks        ");
  // Prints each disk number whole, then its bits above 20 and its low 20 bits; for example
  // 0x800003 prints as 8388611 (8:3).
  for (uint32_t d : v.disks) std::printf(" %u (%u:%u)", d, d >> 20, d & 0xFFFFF);
  std::printf("\n");
  // seek_penalty is an optional flag: "(none)" when it is unset, otherwise true or false.
  std::printf("seek_penalty  %s\n", v.seek_penalty ? (*v.seek_penalty ? "true" : "false") : "(none)");
  if (v.bus_type) std::printf("bus_type      %u\n", *v.bus_type);
  else std::printf("bus_type      (none)\n");
  std::printf("drive_type    %s\n", drive_text(v.drive_type));
  std::printf("media         %s\n", media_text(v.media));
  std::printf("degree        %llu  \"%s\"\n", static_cast<unsigned long long>(v.degree), v.policy.c_str());
  for (const auto& w : v.warnings) std::printf("warning       \"%s\"\n", w.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths(argv + 1, argv + argc);
  if (paths.empty()) paths.emplace_back("/");
  int failed = 0;
  for (const auto& path : paths) {
    std::printf("== probe_volume(\"%s\")\n", path.c_str());
    auto info = vorna::engine::probe_volume(path);
    // A failed probe reports its error, makes the exit status 1, and skips the timing, so the
    // remaining paths are still probed.
    if (!info) {
      std::printf("error         \"%s\"\n", info.error().c_str());
      failed = 1;
      continue;
    }
    print(*info);
    // Only the repeated probes are timed, not the first one printed above; their results are
    // discarded and the mean is in microseconds.
    constexpr int rounds = 200;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) (void)vorna::engine::probe_volume(path);
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    std::printf("one probe     %.1f us (mean of %d)\n", took.count() / rounds, rounds);
  }
  // The drive list is printed after every path, whether or not any probe failed.
  std::printf("== list_drives()\n");
  for (const auto& root : vorna::engine::list_drives()) std::printf("%s\n", root.c_str());
  return failed;
}
