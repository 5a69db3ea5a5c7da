#include "engine/volume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <tuple>

namespace vorna::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string fixture(std::string_view name) {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / name).string();
}

// Answers for the device nodes of a fixture tree, keyed by the node's path
// below the fixture root; any other node fails with ENOENT.
class FakeIds final : public platform::VolumeIdReader {
 public:
  struct Answer {
    int err = 0;  // 0: the ids below
    platform::VolumeIds ids;
  };
  FakeIds(std::string root, std::map<std::string, Answer> answers)
      : root_(std::move(root)), answers_(std::move(answers)) {}

  std::expected<platform::VolumeIds, platform::SysError> read(const std::string& node) const override {
    ++calls;
    std::string key = node.starts_with(root_) ? node.substr(root_.size()) : node;
    auto it = answers_.find(key);
    if (it == answers_.end()) return std::unexpected(platform::SysError{ENOENT, "open"});
    if (it->second.err != 0) return std::unexpected(platform::SysError{it->second.err, "open"});
    return it->second.ids;
  }
  mutable int calls = 0;

 private:
  std::string root_;
  std::map<std::string, Answer> answers_;
};

struct Probed {
  VolumeInfo info;
  int reader_calls;
};

Probed probe(std::string_view fixture_name, std::string_view path,
             std::map<std::string, FakeIds::Answer> answers = {}) {
  std::string root = fixture(fixture_name);
  FakeIds ids(root, std::move(answers));
  auto info = probe_volume(path, ProbeSystem{platform::FsRoot{root}, &ids});
  EXPECT_TRUE(info.has_value()) << (info ? "" : info.error());
  return Probed{info ? *info : VolumeInfo{}, ids.calls};
}

constexpr uint32_t disk(uint32_t major, uint32_t minor) { return major << 20 | minor; }

// Every kind of volume the fixtures hold, from mount table to degree.
TEST(ProbeVolume, ClassifiesEachKindOfVolume) {
  struct Row {
    std::string_view fixture, path;
    std::map<std::string, FakeIds::Answer> ids;
    std::string_view root;
    DriveType drive;
    MediaKind media;
    std::vector<uint32_t> disks;
    std::optional<bool> seek_penalty;
    std::optional<uint32_t> bus;
    uint64_t degree;
    std::string_view policy;
    std::vector<std::string> warnings;
  };
  const Row rows[] = {
      {"usb_stick", "/media/u/STICK/photos", {{"/dev/sdb1", {0, {"ABCD-1234", "STICK"}}}},
       "/media/u/STICK/", DriveType::Removable, MediaKind::Unknown, {disk(8, 16)}, std::nullopt, 7, 1,
       "USB 연결 · 매체 판별 실패: 보수적으로 1", {"탐색 지연 조회 실패"}},
      {"nvme", "/home/u", {{"/dev/nvme0n1p2", {0, {"0d5c9e1a-7b5e-4a55-9f7e-2d1c4b3a8f60", ""}}}},
       "/", DriveType::Fixed, MediaKind::Ssd, {disk(259, 0)}, false, 17, 6, "비회전식: 제한된 병렬", {}},
      {"hdd", "/data/x", {{"/dev/sda1", {0, {"u", ""}}}}, "/data/", DriveType::Fixed, MediaKind::Hdd,
       {disk(8, 0)}, true, 11, 1, "회전식(탐색 지연 있음): 순차 1", {}},
      // One of the two disks spins: the volume is treated as spinning.
      {"lvm", "/srv", {{"/dev/dm-0", {0, {"u", ""}}}}, "/srv/", DriveType::Fixed, MediaKind::Hdd,
       {disk(8, 0), disk(8, 16)}, true, 11, 1, "회전식(탐색 지연 있음): 순차 1", {}},
      // The disk does not tell; the mapped device does, without a warning.
      {"lvm", "/vol/a/b", {{"/dev/dm-1", {0, {"u", ""}}}}, "/vol/", DriveType::Fixed, MediaKind::Ssd,
       {disk(8, 32)}, false, 11, 6, "비회전식: 제한된 병렬", {}},
      {"network", "/mnt/nas/docs", {}, "/mnt/nas/", DriveType::Remote, MediaKind::Network, {},
       std::nullopt, std::nullopt, 2, "네트워크: 낮은 동시성", {}},
      {"optical", "/media/u/DISC", {{"/dev/sr0", {0, {"2024-01-01-00-00-00-00", "DISC"}}}},
       "/media/u/DISC/", DriveType::CdRom, MediaKind::Optical, {disk(11, 0)}, true, 11, 1,
       "광학: 순차 1", {}},
      {"tmpfs", "/run/user/1000/x", {}, "/run/user/1000/", DriveType::RamDisk, MediaKind::Ssd, {},
       false, std::nullopt, 6, "비회전식: 제한된 병렬", {}},
      // No sysfs entry and an unreadable node: every reading fails.
      {"hdd", "/broken", {}, "/broken/", DriveType::Fixed, MediaKind::Unknown, {}, std::nullopt,
       std::nullopt, 1, "매체 판별 실패: 보수적으로 1",
       {"볼륨 장치 열기 실패(오류 2)", "디스크 매핑 실패(오류 2)", "탐색 지연 조회 실패"}},
      // A fuse file system with no device at all.
      {"bind_mount", "/pool/a", {}, "/pool/", DriveType::Unknown, MediaKind::Unknown, {},
       std::nullopt, std::nullopt, 1, "매체 판별 실패: 보수적으로 1", {"볼륨 장치 경로 없음"}},
      // btrfs: no device number in the table; the source names the device.
      {"bind_mount", "/btr", {{"/dev/sdd1", {0, {"b", ""}}}}, "/btr/", DriveType::Fixed,
       MediaKind::Hdd, {disk(8, 48)}, true, 11, 1, "회전식(탐색 지연 있음): 순차 1", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.fixture) + " " + std::string(r.path));
    Probed p = probe(r.fixture, r.path, r.ids);
    const VolumeInfo& v = p.info;
    EXPECT_EQ(v.root, r.root);
    EXPECT_EQ(v.drive_type, r.drive);
    EXPECT_EQ(v.media, r.media);
    EXPECT_EQ(v.disks, r.disks);
    EXPECT_EQ(v.seek_penalty, r.seek_penalty);
    EXPECT_EQ(v.bus_type, r.bus);
    EXPECT_EQ(v.degree, r.degree);
    EXPECT_EQ(v.policy, r.policy);
    EXPECT_EQ(v.warnings, r.warnings);
    EXPECT_EQ(v.volume_id, 0u);
    if (r.drive == DriveType::Remote) {
      EXPECT_EQ(p.reader_calls, 0) << "a network volume opens no device";
    }
  }
}

TEST(ProbeVolume, IdentityComesFromTheFileSystem) {
  Probed usb = probe("usb_stick", "/media/u/STICK", {{"/dev/sdb1", {0, {"ABCD-1234", "STICK"}}}});
  EXPECT_EQ(usb.info.guid_path, "uuid:ABCD-1234");
  EXPECT_EQ(usb.info.label, "STICK");
  EXPECT_EQ(usb.info.fs_name, "vfat");
  EXPECT_EQ(usb.info.serial, 0xABCD1234u);  // the FAT serial, as Windows shows it
  EXPECT_EQ(usb.info.fs_flags, 0u);
  EXPECT_TRUE(usb.info.no_hardlinks);

  Probed nvme = probe("nvme", "/", {{"/dev/nvme0n1p2", {0, {"0d5c9e1a-7b5e-4a55-9f7e-2d1c4b3a8f60", ""}}}});
  EXPECT_EQ(nvme.info.serial, 0x4b3a8f60u);
  EXPECT_EQ(nvme.info.fs_flags, fs_flag_hard_links);
  EXPECT_FALSE(nvme.info.no_hardlinks);

  // Without a UUID the serial is st_dev's (8:1 encodes as 0x801) and there is no GUID path.
  Probed blank = probe("hdd", "/data", {{"/dev/sda1", {0, {"", ""}}}});
  EXPECT_EQ(blank.info.guid_path, std::nullopt);
  EXPECT_EQ(blank.info.serial, 0x801u);
  EXPECT_THAT(blank.info.warnings, IsEmpty());
}

TEST(ProbeVolume, UnreadableDeviceFallsBackToUdevLinks) {
  // hdd has udev links for sda1: refused access costs nothing.
  Probed linked = probe("hdd", "/data", {{"/dev/sda1", {EACCES, {}}}});
  EXPECT_EQ(linked.info.guid_path, "uuid:5f2b0c4e-91d3-4c7a-b8e6-0a1b2c3d4e5f");
  EXPECT_EQ(linked.info.label, "My Data");
  EXPECT_THAT(linked.info.warnings, IsEmpty());

  // nvme has none: the failed reading is a warning with its errno; the rest stands.
  Probed refused = probe("nvme", "/", {{"/dev/nvme0n1p2", {EACCES, {}}}});
  EXPECT_EQ(refused.info.guid_path, std::nullopt);
  EXPECT_EQ(refused.info.label, "");
  EXPECT_THAT(refused.info.warnings, ElementsAre("볼륨 장치 열기 실패(오류 13)"));
  EXPECT_EQ(refused.info.media, MediaKind::Ssd);
  EXPECT_EQ(refused.info.degree, 6u);
}

TEST(ProbeVolume, BindMountKeepsItsOwnRootAndTheVolumesIdentity) {
  std::map<std::string, FakeIds::Answer> ids = {{"/dev/sda2", {0, {"home-uuid", "home"}}}};
  Probed bind = probe("bind_mount", "/srv/share/docs", ids);
  Probed home = probe("bind_mount", "/home/alice/share", ids);
  EXPECT_EQ(bind.info.root, "/srv/share/");
  EXPECT_EQ(home.info.root, "/home/");  // the later of the two mounts on /home
  EXPECT_EQ(bind.info.guid_path, home.info.guid_path);
  EXPECT_EQ(bind.info.disks, home.info.disks);

  // Two folders of one volume give the same root and identity.
  Probed other = probe("bind_mount", "/home/bob", ids);
  EXPECT_EQ(other.info.root, home.info.root);
  EXPECT_EQ(other.info.guid_path, home.info.guid_path);
}

TEST(ProbeVolume, FatalErrors) {
  FakeIds ids("", {});
  ProbeSystem sys{platform::FsRoot{fixture("nvme")}, &ids};
  EXPECT_EQ(probe_volume("", sys).error(), "경로 해석 실패: cannot make an empty path absolute");

  ProbeSystem missing{platform::FsRoot{fixture("no-such-case")}, &ids};
  EXPECT_EQ(probe_volume("/x", missing).error(), "볼륨 경로를 찾지 못함(오류 2)");

  // A mount table without "/" holds no path outside its mounts.
  ProbeSystem net{platform::FsRoot{fixture("network")}, &ids};
  EXPECT_EQ(probe_volume("/etc", net).error(), "볼륨 경로를 찾지 못함(오류 2)");
}

TEST(ProbeVolume, RelativePathIsTakenFromTheCurrentFolder) {
  auto here = probe_volume(".", ProbeSystem{platform::FsRoot{fixture("nvme")}, &platform::blkid_reader()});
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(here->root, "/");
}

TEST(ListDrives, ListsDataMountsOnce) {
  FakeIds ids("", {});
  auto drives = list_drives(ProbeSystem{platform::FsRoot{fixture("bind_mount")}, &ids});
  // Left out: pseudo file systems, tmpfs, squashfs, overlay, fuse without a device,
  // the bind mounts of /home and / subtrees, and the second mount on /home.
  EXPECT_THAT(drives, ElementsAre("/", "/home/", "/media/u/My Disk/", "/mnt/nas/", "/mnt/nas/sub/",
                                  "/btr/", "/tank/", "/back\\slash/"));
  EXPECT_EQ(ids.calls, 0);

  EXPECT_THAT(list_drives(ProbeSystem{platform::FsRoot{fixture("no-such-case")}, &ids}), IsEmpty());
}

TEST(VolumeOfPath, LongestRootAtSeparatorBoundaries) {
  const std::vector<std::string> roots = {"/", "/home/", "/home/a/", "/mnt/usb/", "/home/"};
  const std::tuple<std::string_view, std::optional<size_t>> rows[] = {
      {"/", 0},         {"/etc/x", 0},     {"/home", 4},   {"/home/", 4},  {"/home/b", 4},
      {"/home2/x", 0},  {"/home/a", 2},    {"/home/ab", 4}, {"/home/a/c", 2}, {"/mnt/usb", 3},
      {"/mnt/usbx", 0},
  };
  for (const auto& [path, want] : rows) {
    SCOPED_TRACE(std::string(path));
    EXPECT_EQ(volume_of_path(roots, path), want);
  }
  const std::vector<std::string> no_slash_root = {"/home/"};
  EXPECT_EQ(volume_of_path(no_slash_root, "/etc"), std::nullopt);
}

TEST(ChooseDegree, FollowsTheTableInOrder) {
  const std::tuple<DriveType, MediaKind, std::optional<uint32_t>, uint64_t, std::string_view> rows[] = {
      {DriveType::Remote, MediaKind::Ssd, 7, 2, "네트워크: 낮은 동시성"},
      {DriveType::Fixed, MediaKind::Network, std::nullopt, 2, "네트워크: 낮은 동시성"},
      {DriveType::CdRom, MediaKind::Ssd, std::nullopt, 1, "광학: 순차 1"},
      {DriveType::Removable, MediaKind::Ssd, 7, 6, "비회전식: 제한된 병렬"},
      {DriveType::Fixed, MediaKind::Hdd, std::nullopt, 1, "회전식(탐색 지연 있음): 순차 1"},
      {DriveType::Removable, MediaKind::Optical, std::nullopt, 1, "광학: 순차 1"},
      {DriveType::Removable, MediaKind::Unknown, 7, 1, "USB 연결 · 매체 판별 실패: 보수적으로 1"},
      {DriveType::Fixed, MediaKind::Unknown, 11, 1, "매체 판별 실패: 보수적으로 1"},
      {DriveType::Fixed, MediaKind::Unknown, std::nullopt, 1, "매체 판별 실패: 보수적으로 1"},
  };
  for (const auto& [drive, media, bus, degree, policy] : rows) {
    SCOPED_TRACE(policy);
    Degree d = choose_degree(drive, media, bus);
    EXPECT_EQ(d.degree, degree);
    EXPECT_EQ(d.policy, policy);
  }
}

}  // namespace
}  // namespace vorna::engine
