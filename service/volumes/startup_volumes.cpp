/*
 * Picks the start-up volumes, records them in the WorkerState and runs their first collection.
 * Each drive of the DriveSystem is checked against the selection, then probed and filtered by
 * drive type, file system name and media. The chosen ones are logged, appended to the volume table
 * and stored with the excluded ones and the selection. The device monitor starts next, so that
 * each collect call can be wrapped to ask it to read the mount table again. Only then does the
 * collection thread start.
 */
#include "service/volumes/startup_volumes.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/heap.h"
#include "platform/log.h"
#include "service/worker/query_views.h"
#include "base/utf8.h"

namespace vorna::service {

namespace {

// Puts the separator only between items, so {"a","b"} with "," gives "a,b" and an empty list gives
// an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Takes its arguments in a different order from ExcludedVolume's fields {mount, detail, reason}.
// `reason` is a string_view, and every caller passes a literal.
ExcludedVolume excluded(const std::string& root, std::string_view reason, std::string detail) {
  return ExcludedVolume{root, std::move(detail), reason};
}

}  // namespace

StartupChoice choose_startup_volumes(const std::optional<std::vector<std::string>>& selection,
                                     const DriveSystem& sys) {
  using engine::DriveType;
  StartupChoice out;
  // The selection is checked before the probe, so a drive that is not selected is never probed.
  for (const std::string& root : sys.list_drives()) {
    if (selection && !selection_has_root(*selection, root)) {
      out.excluded.push_back(
          excluded(root, "not_selected", "이번 실행의 --volumes(" + join(*selection, ",") + ") 대상이 아님"));
      continue;
    }
    // The drive type comes with the probe here: the mount table and sysfs
    // give both at once.
    auto info = sys.probe(root);
    // A failed probe counts as not_ready and keeps the probe's error text.
    if (!info) {
      out.excluded.push_back(excluded(root, "not_ready", "볼륨 정보를 읽지 못함: " + info.error()));
      continue;
    }
    if (info->drive_type == DriveType::Remote) {
      out.excluded.push_back(excluded(root, "network", "네트워크 드라이브(시작 수집 제외)"));
      continue;
    }
    if (info->drive_type == DriveType::Unknown) {
      out.excluded.push_back(excluded(
          root, "unsupported", "지원하지 않는 드라이브 종류(" + std::string(drive_type_text(info->drive_type)) + ")"));
      continue;
    }
    // An empty file system name means the drive is not ready. Removable and CD-ROM drives get the
    // no-medium wording instead.
    if (info->fs_name.empty()) {
      const bool medium = info->drive_type == DriveType::Removable || info->drive_type == DriveType::CdRom;
      out.excluded.push_back(excluded(root, "not_ready", medium ? "매체 없음" : "준비되지 않음"));
      continue;
    }
    // This catches network media even on a drive whose type is not Remote.
    if (info->media == engine::MediaKind::Network) {
      out.excluded.push_back(excluded(root, "network", "네트워크 매체(시작 수집 제외)"));
      continue;
    }
    out.targets.push_back(new_volume_status(*info));
  }
  // Runs after every drive has been decided, so excluded drives keep plain drive order.
  sort_startup_volumes(out.targets);
  return out;
}

void sort_startup_volumes(std::vector<VolumeStatus>& targets) {
  // The comparator puts a first only when a is non-optical and b is optical. Stability keeps drive
  // order inside each group.
  std::stable_sort(targets.begin(), targets.end(),
                   [](const VolumeStatus& a, const VolumeStatus& b) { return !a.optical && b.optical; });
}

std::string targets_log_text(const std::vector<VolumeStatus>& targets) {
  std::vector<std::string> parts;
  for (const VolumeStatus& t : targets) {
    parts.push_back(printable(t.mount) + "(" + std::string(t.media) + "·" + std::string(t.bus) + "·동시성 " +
                    std::to_string(t.concurrency) + ")");
  }
  return "수집 대상 " + std::to_string(targets.size()) + "개: " + join(parts, ", ");
}

std::string collected_log_text(const VolumeStatus& s, uint64_t generation) {
  std::string ms = "None";
  // Rounds index_ms to a whole number and prints it as "Some(N.0)", so 12.6 gives "Some(13.0)".
  // With no value it prints "None".
  if (s.index_ms) ms = "Some(" + std::to_string(static_cast<int64_t>(std::llround(*s.index_ms))) + ".0)";
  return printable(s.mount) + " " + std::string(volume_state_text(s.state)) + " · " + ms + " ms · 항목 " +
         std::to_string(s.entries) + " · 거부 " + std::to_string(s.denied_dirs) + " · 오류 " +
         std::to_string(s.error_dirs) + " · 세대 " + std::to_string(generation);
}

namespace {

// The first collection of every start-up target: the non-optical ones at
// once, one thread each, then the optical ones here, one after another.
void startup_collection(const std::shared_ptr<WorkerState>& state, size_t count, const DriveSystem& sys) {
  // Sorts the first `count` table entries by their optical flag, read under the table's lock. `at`
  // throws if the table holds fewer entries.
  std::vector<size_t> plain, optical;
  for (size_t i = 0; i < count; ++i) {
    const bool is_optical =
        state->volumes().read([&](const std::vector<VolumeStatus>& table) { return table.at(i).optical; });
    (is_optical ? optical : plain).push_back(i);
  }
  {
    // The jthreads join when this block ends, so optical collection starts only after every plain
    // one has finished. This is also why capturing `state` and `sys` by reference is valid.
    std::vector<std::jthread> threads;
    threads.reserve(plain.size());
    for (size_t i : plain) {
      threads.emplace_back([&state, &sys, i] {
        sys.collect(state, i);
        // Table lock first, then the view: the line shows the entry as the
        // view that holds it.
        state->volumes().read([&](const std::vector<VolumeStatus>& table) {
          const auto view = state->current_view();
          platform::log_line(collected_log_text(table.at(i), view->generation));
        });
      });
    }
  }
  // Optical volumes are collected one at a time on this thread.
  for (size_t i : optical) sys.collect(state, i);
  platform::log_line("시작 수집 완료");
  // The walks' batches and the sorts' scratch are freed by now; hand their
  // pages back once the name orders are built, so the resident size is the
  // index's.
  wait_for_warmups(*state);
  platform::release_free_heap();
}

}  // namespace

StartupRun::~StartupRun() {
  // The collection is joined before the device monitor is reset, because the wrapped collect calls
  // the monitor's read_again.
  wait_collected();
  devices_.reset();
}

void StartupRun::wait_collected() {
  // Because of the joinable check, a repeated call, or one on a run without a thread, does
  // nothing.
  if (collection_.joinable()) collection_.join();
}

std::unique_ptr<StartupRun> select_startup_volumes(std::shared_ptr<WorkerState> state,
                                                   std::optional<std::vector<std::string>> selection,
                                                   DriveSystem sys, DeviceOptions device_options) {
  StartupChoice choice = choose_startup_volumes(selection, sys);
  platform::log_line(targets_log_text(choice.targets));
  if (!choice.excluded.empty()) {
    std::vector<std::string> parts;
    for (const ExcludedVolume& e : choice.excluded) parts.push_back(printable(e.mount) + "(" + printable(e.detail) + ")");
    platform::log_line("제외 " + std::to_string(choice.excluded.size()) + "개: " + join(parts, ", "));
  }
  // A --volumes item that names no volume's root selects nothing; said
  // here, since the index would otherwise stay empty without a word.
  for (const std::string& item : selection.value_or(std::vector<std::string>{})) {
    const auto names = [&](const std::string& root) { return item_selects_root(item, root); };
    const bool selects = std::ranges::any_of(choice.targets, [&](const VolumeStatus& t) { return names(t.mount); }) ||
                         std::ranges::any_of(choice.excluded, [&](const ExcludedVolume& e) {
                           // A drive excluded as not_selected does not count as matched.
                           return e.reason != "not_selected" && names(e.mount);
                         });
    if (selects) continue;
    std::error_code ec;
    // The error_code overload does not throw. A false result with `ec` set means the path could
    // not be checked, not that it is absent.
    const bool exists = std::filesystem::exists(item, ec);
    const std::string why = exists ? "마운트 지점이 아니어서 아무것도 고르지 않습니다"
                            : ec   ? "확인할 수 없는 경로입니다(" + ec.message() + ")"
                                   : "없는 경로입니다";
    platform::log_line("--volumes " + printable(item) + ": " + why + " · 마운트 지점 목록: findmnt -rno TARGET");
  }
  // `count` is taken before the targets are moved into the table.
  const size_t count = choice.targets.size();
  for (VolumeStatus& t : choice.targets) (void)state->volumes().append(std::move(t));
  state->set_excluded_volumes(std::move(choice.excluded));
  state->set_volume_selection(std::move(selection));

  auto run = std::make_unique<StartupRun>();
  auto devices = DeviceMonitor::start(state, sys, device_options);
  if (devices) {
    // Each volume's record, filed as its collection starts, learns of the
    // mounts inside it at the device thread's next scan.
    sys.collect = [collect = std::move(sys.collect), read_again = (*devices)->read_again()](
                      const std::shared_ptr<WorkerState>& s, size_t i) {
      collect(s, i);
      read_again();
    };
    run->devices_ = std::move(*devices);
    platform::log_line("장치 알림 준비(" + device_options.mountinfo_path + ")");
  } else {
    platform::log_line("장치 알림을 받지 못함(안전 제거 대응 없음): " + devices.error());
  }
  // The thread owns `sys`, and startup_collection uses it by reference for as long as the thread
  // runs.
  run->collection_ = std::thread([state, count, sys = std::move(sys)] { startup_collection(state, count, sys); });
  return run;
}

}  // namespace vorna::service
