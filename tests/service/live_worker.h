// tests/service/live_worker.h: a worker whose one volume is a scratch
// folder on disk, with a probe the test can turn into another medium or
// into a failure.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "service/worker/query_views.h"
#include "service/worker/volume_status.h"
#include "service/worker/worker.h"
#include "tests/support/fixture_tree.h"

namespace vorna::service::testing {

// What the probe answers for the scratch root.
struct ProbeAnswer {
  std::mutex mu;
  std::string guid = "uuid:first";  // guarded by mu
  bool fail = false;                // guarded by mu
};

inline engine::VolumeInfo scratch_volume(const std::string& root, std::string guid) {
  engine::VolumeInfo v;
  v.root = root;
  v.guid_path = std::move(guid);
  v.fs_name = "ext4";
  v.fs_flags = engine::fs_flag_hard_links;
  v.no_hardlinks = false;
  v.disks = {7};
  v.degree = 2;
  return v;
}

// A worker over generations [1, max] whose probe maps every path to `root`.
inline std::shared_ptr<WorkerState> scratch_worker(const std::string& root,
                                                   std::shared_ptr<ProbeAnswer> answer,
                                                   WorkerOptions options = {}) {
  auto probe = [root, answer](std::string_view) -> std::expected<engine::VolumeInfo, std::string> {
    std::lock_guard lock(answer->mu);
    if (answer->fail) return std::unexpected(std::string("볼륨 경로를 찾지 못함(오류 2)"));
    return scratch_volume(root, answer->guid);
  };
  auto engine = engine::Engine::create({1, UINT64_MAX}, probe);
  if (!engine) throw std::runtime_error(engine.error());
  return WorkerState::create(std::move(*engine), std::move(options));
}

class LiveWorker {
 public:
  explicit LiveWorker(WorkerOptions options = {}) : root_(tmp_.path() + "/v/") {
    ::mkdir(root_.c_str(), 0755);
    state_ = scratch_worker(root_, answer_, std::move(options));
  }

  [[nodiscard]] const std::string& root() const noexcept { return root_; }
  [[nodiscard]] const std::shared_ptr<WorkerState>& state() const noexcept { return state_; }
  [[nodiscard]] ProbeAnswer& answer() { return *answer_; }

  // Appends a table entry for the scratch volume, queued unless told.
  size_t add_volume(bool optical = false, VolumeState state = VolumeState::queued,
                    SyncState sync = SyncState::queued) {
    VolumeStatus s = new_volume_status(scratch_volume(root_, "uuid:first"));
    s.optical = optical;
    s.state = state;
    s.sync = sync;
    return state_->volumes().append(std::move(s));
  }

  [[nodiscard]] VolumeStatus status(size_t index) {
    return state_->volumes().read([&](const std::vector<VolumeStatus>& t) { return t.at(index); });
  }

 private:
  testsupport::TempDir tmp_;
  std::string root_;
  std::shared_ptr<ProbeAnswer> answer_ = std::make_shared<ProbeAnswer>();
  std::shared_ptr<WorkerState> state_;
};

}  // namespace vorna::service::testing
