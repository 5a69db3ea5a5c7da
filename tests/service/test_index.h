// tests/service/test_index.h: a worker over hand-built volumes, published
// without touching the disk, with a monotonic clock the test moves.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/layer.h"
#include "engine/query.h"
#include "engine/snapshot.h"
#include "service/worker/query_views.h"
#include "service/worker/worker.h"
#include "tests/engine/hand_volume.h"
#include "tests/support/synthetic_index.h"

namespace vorna::service::testing {

using engine::testing::FileSpec;
using engine::testing::HandVolume;

class TestIndex {
 public:
  // The engine's first generation is 100, so that generations and global
  // ids never look alike in the replies.
  // `release_heap` stands in for handing the heap's free pages back.
  explicit TestIndex(std::function<void()> release_heap = {}) {
    auto engine = engine::Engine::create({100, UINT64_MAX});
    if (!engine) throw std::runtime_error(engine.error());
    WorkerOptions options;
    options.release_heap = std::move(release_heap);
    options.retention_ms = 5000;
    options.monotonic_now = [now = now_ms_] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
    };
    state_ = WorkerState::create(std::move(*engine), std::move(options));
  }

  [[nodiscard]] WorkerState& state() { return *state_; }
  [[nodiscard]] engine::Engine& engine() { return state_->engine(); }
  void advance_ms(int64_t ms) { now_ms_->fetch_add(ms); }

  // Publishes the volume, whose root has no view yet, with an empty layer
  // and refreshes the view; returns the new generation.
  uint64_t publish(engine::CollectedVolume volume, uint32_t volume_id) {
    auto snapshot = std::make_shared<const engine::Snapshot>(
        engine::build_snapshot(std::move(volume), volume_id));
    auto published = engine().publish_layer(snapshot, engine::Layer::create(snapshot).layer);
    if (!published) throw std::runtime_error("publish refused");
    refresh_query_view(*state_);
    return published->generation;
  }

  // Publishes a made-up volume of `entries` entries below `root` as volume 1.
  uint64_t publish_synthetic(std::string root, uint64_t entries) {
    testsupport::SyntheticOptions options;
    options.entries = entries;
    options.root = std::move(root);
    return publish(testsupport::synthetic_volume(options), 1);
  }

  // Copies the layer of the volume with this root, lets `edit` change the
  // copy, publishes it and refreshes the view; returns the new generation.
  uint64_t edit(std::string_view root,
                const std::function<void(engine::Layer&, const engine::Snapshot&)>& edit) {
    const auto state = engine().current();
    for (const engine::VolumeView& v : state->views) {
      if (v.snapshot->root != root) continue;
      engine::Layer next = *v.layer;
      edit(next, *v.snapshot);
      auto published =
          engine().publish_layer(v.snapshot, std::make_shared<const engine::Layer>(std::move(next)));
      if (!published) throw std::runtime_error("publish refused");
      refresh_query_view(*state_);
      return published->generation;
    }
    throw std::logic_error("no such volume");
  }

  // The reply to one request payload, parsed.
  [[nodiscard]] nlohmann::json request(std::string_view payload) {
    return nlohmann::json::parse(handle_request_bytes(*state_, payload));
  }

  // The global id of an entry named by its path below `root` in the
  // current view.
  [[nodiscard]] uint32_t id_of(std::string_view root, std::string_view rel) {
    const ViewRef view = state_->current_view();
    for (uint32_t v = 0; v < view->volume_count(); ++v) {
      const engine::Snapshot& s = view->snapshot(v);
      if (s.root != root) continue;
      const auto e = engine::lookup_path(s, view->layer(v), rel);
      if (!e) throw std::logic_error("no such entry");
      return view->global_id(v, *e);
    }
    throw std::logic_error("no such volume");
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> now_ms_ = std::make_shared<std::atomic<int64_t>>(1000000);
  std::shared_ptr<WorkerState> state_;
};

// Adds a file below `parent` to a working layer, with its sums rolled up.
inline engine::EntryId add_file(engine::Layer& l, const engine::Snapshot& s, engine::EntryId parent,
                                std::string_view name, uint64_t size, uint64_t mtime = 1) {
  engine::EditTally tally;
  const uint32_t first = static_cast<uint32_t>(l.added.size());
  engine::NewEntry entry;
  entry.name = name;
  entry.size = size;
  entry.allocated = size;
  entry.mtime = mtime;
  const engine::EntryId e = engine::add_entry(l, parent, entry, false, tally);
  engine::roll_up_added(l, s, first, e, parent);
  return e;
}

// Removes the entry at `rel` (and its subtree) from a working layer.
inline void remove_path(engine::Layer& l, const engine::Snapshot& s, std::string_view rel) {
  const auto e = engine::lookup_path(s, l, rel);
  if (!e) throw std::logic_error("no such entry");
  engine::EditTally tally;
  engine::remove_subtree(l, s, *e, tally);
}

// A reply with its elapsed time set to 0, written compactly, for byte-exact
// comparisons.
inline std::string without_elapsed(nlohmann::json reply) {
  if (reply.contains("elapsed_ms")) reply["elapsed_ms"] = 0;
  return reply.dump();
}

}  // namespace vorna::service::testing
