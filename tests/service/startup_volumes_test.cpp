// Choosing the start-up volumes from a scripted drive list.
#include "service/volumes/startup_volumes.h"

#include <map>

#include <gtest/gtest.h>

namespace vorna::service {
namespace {

using engine::DriveType;
using engine::MediaKind;

// One scripted drive; the defaults describe a fixed SSD with ext4 whose probe succeeds, so each
// row below only spells out what differs.
struct Drive {
  std::string root;
  DriveType type = DriveType::Fixed;
  MediaKind media = MediaKind::Ssd;
  std::string fs = "ext4";
  // When set, probing this root yields an error string instead of volume info.
  bool probe_fails = false;
};

// Builds a DriveSystem that replays the given drives: list_drives returns the roots in the given
// order, and probe returns an answer computed once per root.
DriveSystem scripted(const std::vector<Drive>& drives) {
  DriveSystem sys;
  sys.list_drives = [drives] {
    std::vector<std::string> roots;
    for (const Drive& d : drives) roots.push_back(d.root);
    return roots;
  };
  std::map<std::string, std::expected<engine::VolumeInfo, std::string>> answers;
  for (const Drive& d : drives) {
    if (d.probe_fails) {
      answers.emplace(d.root, std::unexpected(std::string("마운트를 찾지 못함")));
      continue;
    }
    engine::VolumeInfo v;
    v.root = d.root;
    v.drive_type = d.type;
    v.media = d.media;
    v.fs_name = d.fs;
    v.degree = 2;
    v.bus_type = 17;
    answers.emplace(d.root, std::move(v));
  }
  // at() throws for a root that was never listed, so the chooser must only probe roots that
  // list_drives returned.
  sys.probe = [answers](std::string_view root) { return answers.at(std::string(root)); };
  return sys;
}

TEST(StartupChoice, EachDriveIsTakenOrExcludedWithItsReason) {
  const std::vector<Drive> drives = {
      {"/"},
      {"/media/dvd/", DriveType::CdRom, MediaKind::Optical, "iso9660"},
      {"/home/"},
      {"/srv/nfs/", DriveType::Remote, MediaKind::Network, "nfs4"},
      {"/mnt/odd/", DriveType::Unknown},
      {"/mnt/gone/", DriveType::Fixed, MediaKind::Ssd, "ext4", true},
      {"/mnt/card/", DriveType::Removable, MediaKind::Ssd, ""},
      {"/mnt/disk/", DriveType::Fixed, MediaKind::Ssd, ""},
      {"/mnt/share/", DriveType::Fixed, MediaKind::Network, "fuse.sshfs"},
  };
  // With no selection (nullopt), every listed drive is judged only by its drive type, media, probe
  // result and file system name.
  const StartupChoice c = choose_startup_volumes(std::nullopt, scripted(drives));

  std::vector<std::string> targets;
  for (const VolumeStatus& t : c.targets) targets.push_back(t.mount);
  EXPECT_EQ(targets, (std::vector<std::string>{"/", "/home/", "/media/dvd/"}));  // optical last
  EXPECT_TRUE(c.targets[2].optical);

  struct Row {
    std::string mount;
    std::string_view reason;
    std::string detail;
  };
  // Rows follow listing order. A Remote drive type and a Network media kind are both reported as
  // network, with different details. An empty file system name gives not_ready, worded differently
  // for removable and fixed drives.
  const std::vector<Row> expected = {
      {"/srv/nfs/", "network", "네트워크 드라이브(시작 수집 제외)"},
      {"/mnt/odd/", "unsupported", "지원하지 않는 드라이브 종류(Unknown)"},
      {"/mnt/gone/", "not_ready", "볼륨 정보를 읽지 못함: 마운트를 찾지 못함"},
      {"/mnt/card/", "not_ready", "매체 없음"},
      {"/mnt/disk/", "not_ready", "준비되지 않음"},
      {"/mnt/share/", "network", "네트워크 매체(시작 수집 제외)"},
  };
  // ASSERT rather than EXPECT, so the loop below never indexes past the end of excluded.
  ASSERT_EQ(c.excluded.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].mount);
    EXPECT_EQ(c.excluded[i].mount, expected[i].mount);
    EXPECT_EQ(c.excluded[i].reason, expected[i].reason);
    EXPECT_EQ(c.excluded[i].detail, expected[i].detail);
  }
  EXPECT_EQ(targets_log_text(c.targets),
            "수집 대상 3개: /(Ssd·NVMe·동시성 2), /home/(Ssd·NVMe·동시성 2), /media/dvd/(Optical·NVMe·동시성 2)");
}

TEST(StartupChoice, VolumesSelectRootsWithOrWithoutTheTrailingSlash) {
  const std::vector<Drive> drives = {{"/"}, {"/home/"}, {"/home2/"}, {"/mnt/a/"}};
  struct Row {
    std::vector<std::string> items;
    std::vector<std::string> targets;
    std::string detail_items;
  };
  // An item matches a root only as written or with one trailing '/' added, so "/home" finds
  // "/home/". A partial name, a missing leading slash, a doubled slash or a parent path matches
  // nothing. An empty list, unlike nullopt, selects nothing. Targets stay in drive order, not item
  // order.
  const Row rows[] = {
      {{"/home"}, {"/home/"}, "/home"},
      {{"/home/", "/"}, {"/", "/home/"}, "/home/,/"},
      {{"/hom", "home", "/home//", "/mnt"}, {}, "/hom,home,/home//,/mnt"},
      {{}, {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.items));
    const StartupChoice c = choose_startup_volumes(r.items, scripted(drives));
    std::vector<std::string> targets;
    for (const VolumeStatus& t : c.targets) targets.push_back(t.mount);
    EXPECT_EQ(targets, r.targets);
    // Every unselected drive is excluded as not_selected, and the detail lists the items
    // comma-joined as given.
    ASSERT_EQ(c.excluded.size(), drives.size() - r.targets.size());
    for (const ExcludedVolume& e : c.excluded) {
      EXPECT_EQ(e.reason, "not_selected");
      EXPECT_EQ(e.detail, "이번 실행의 --volumes(" + r.detail_items + ") 대상이 아님");
    }
  }
}

TEST(StartupChoice, CollectedLineShowsTheTimeAsTheServiceLogWritesIt) {
  VolumeStatus s;
  s.mount = "/data/";
  s.state = VolumeState::ready;
  s.entries = 12;
  s.denied_dirs = 1;
  s.error_dirs = 2;
  EXPECT_EQ(collected_log_text(s, 7), "/data/ ready · None ms · 항목 12 · 거부 1 · 오류 2 · 세대 7");
  s.index_ms = 1531.6;
  // Once index_ms is set, it prints with one decimal after rounding, so 1531.6 shows as 1532.0.
  EXPECT_EQ(collected_log_text(s, 7), "/data/ ready · Some(1532.0) ms · 항목 12 · 거부 1 · 오류 2 · 세대 7");
}

}  // namespace
}  // namespace vorna::service
