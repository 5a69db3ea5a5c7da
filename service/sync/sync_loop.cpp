#include "service/sync/sync_loop.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "service/sync/commit.h"
#include "service/sync/compaction.h"
#include "service/worker/query_views.h"
#include "service/worker/volume_status.h"
#include "service/sync/watch_start.h"
#include "base/utf8.h"

namespace vorna::service {

namespace {

using Clock = SyncDriver::Clock;
using Duration = Clock::duration;
using std::chrono::milliseconds;

constexpr milliseconds idle_wait{1000};     // how soon an ended watch is noticed while idle
constexpr milliseconds pending_check{50};   // how often a pending batch is checked
constexpr milliseconds offline_retry{5000}; // how often an unreachable root is tried again
// The next compaction try after one that set no time of its own.
constexpr milliseconds compaction_retry{10000};
// Folders whose listing failed are listed again this long after the last
// commit, the wait doubling while they keep failing.
constexpr milliseconds relist_first_wait{1000};
constexpr milliseconds relist_longest_wait{60000};
// A batch of at least this many watch events (or a re-collection, or new
// folders read whole, which may hold any number of entries) has the heap
// trimmed once the thread is idle again.
constexpr uint64_t trim_after_events = 4096;

// b - a, 0 when negative.
Duration since(Clock::time_point a, Clock::time_point b) { return b > a ? b - a : Duration::zero(); }

// The effective minimum interval: 8 times the last commit's duration or
// the setting, whichever is longer; saturates.
Duration effective_interval(Duration last_apply, Duration min_interval) {
  const Duration eight = last_apply > Duration::max() / 8 ? Duration::max() : last_apply * 8;
  return std::max(eight, min_interval);
}

// A full re-collection after a restarted watch, stamped on the loop's clock.
void queue_rescan(VolumeSync& sync, SyncDriver& driver) {
  std::vector<QueuedChange> rescan(1);
  rescan[0].kind = QueuedChange::Kind::rescan;
  enqueue_changes(sync, std::move(rescan), driver.now(), platform::unix_now_ms_fraction());
}

// Up to whole milliseconds, as the waits take them.
Duration round_up_ms(Duration d) {
  const auto ms = std::chrono::ceil<milliseconds>(d);
  return std::chrono::duration_cast<Duration>(ms);
}

class WorkerSyncDriver final : public SyncDriver {
 public:
  WorkerSyncDriver(std::shared_ptr<WorkerState> state, size_t index, std::shared_ptr<VolumeSync> sync)
      : state_(std::move(state)), index_(index), sync_(std::move(sync)) {}

  Clock::time_point now() override { return Clock::now(); }

  void wait(VolumeSync::QueueLock& queue, Duration timeout) override { queue.wait_for(timeout); }

  void set_applying() override { state_->volumes().set_sync_if_ready(index_, SyncState::applying); }

  void commit(ChangeBatch batch) override {
    // What a large batch allocated (its queued paths, the listings, the
    // walk of new folders) is freed by now, in small blocks spread over
    // the heaps of the watch, sync and walking threads: only a trim gives
    // those pages back.
    const bool large = batch.rescan || batch.events >= trim_after_events || !batch.trees.empty();
    commit_apply(*state_, index_, *sync_, std::move(batch), carry_);
    trim_owed_ = trim_owed_ || large;
  }

  bool compaction_due() override {
    return compaction_reason(*state_, sync_->mount, sync_->volume_id()).has_value();
  }

  void compact(std::optional<Clock::time_point>& not_before) override {
    const engine::CompactStop stop{sync_->cancel_flag().get(), sync_->stop_flag()};
    Compaction done = compact_layer(*state_, sync_->mount, sync_->volume_id(), stop);
    // Whatever happened, the next try waits: a layer still due must never
    // turn the idle wait into a busy loop.
    not_before = done.not_before.value_or(Clock::now() + compaction_retry);
    if (!done.report) return;
    state_->volumes().compacted(index_, compaction_report_json(*done.report), done.entries);
  }

  bool watch_running() override { return sync_->watch_running(); }

  const std::vector<std::string>& relist_owed() override { return carry_.relist_owed; }

  bool root_is_folder() override {
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(sync_->mount), ec);
  }

  bool restart_watch() override { return start_watch(sync_).has_value(); }

  void mark_offline() override { state_->volumes().mark_offline(index_, root_unreachable_text); }

  void give_back_memory() override {
    drop_expired_views(*state_);
    if (std::exchange(trim_owed_, false)) state_->release_heap();
  }

  void mark_unwatched() override {
    sync_->stop_watch();
    std::string why = engine::watch_limit_text();
    platform::log_line(printable(sync_->mount) + ": " + why);
    state_->volumes().watch_limit_reached(index_, std::move(why));
  }

 private:
  const std::shared_ptr<WorkerState> state_;
  const size_t index_;
  const std::shared_ptr<VolumeSync> sync_;
  CommitCarry carry_;
  bool trim_owed_ = false;  // a large batch was committed since the last trim
};

}  // namespace

void sync_loop(VolumeSync& sync, SyncDriver& driver) {
  Duration last_apply_duration = Duration::zero();
  std::optional<Clock::time_point> last_apply_end;
  std::optional<Clock::time_point> compaction_not_before;
  Duration relist_wait = relist_first_wait;

  while (!sync.stop_requested()) {
    // A due compaction bounds the wait: it runs once its not-before time
    // has come (at once when there is none).
    const bool compaction_pass = !sync.offline() && driver.compaction_due();
    auto compaction_reached = [&] {
      return compaction_pass && (!compaction_not_before || driver.now() >= *compaction_not_before);
    };

    ChangeBatch batch;
    bool pending = false;
    bool owed_due = false;  // the folders owed a listing are tried again
    for (;;) {
      if (sync.stop_requested()) return;
      VolumeSync::QueueLock queue(sync);
      if (queue.pending().has_work()) {
        pending = true;
        break;
      }
      Duration timeout = idle_wait;
      if (compaction_pass) {
        const Duration left =
            compaction_not_before ? since(driver.now(), *compaction_not_before) : Duration::zero();
        timeout = std::min(timeout, round_up_ms(left));
      }
      driver.wait(queue, timeout);
      if (queue.pending().has_work()) {
        pending = true;
        break;
      }
      queue.unlock();
      // A view replaced by the last commit is otherwise kept, with the
      // snapshot or layer only it holds, until the next request or commit.
      driver.give_back_memory();
      if (compaction_reached()) {
        batch = ChangeBatch::empty();
        break;
      }
      // Nothing else would list a folder whose listing failed again before
      // some unrelated change came.
      if (!sync.offline() && (!last_apply_end || since(*last_apply_end, driver.now()) >= relist_wait)) {
        // Every commit lists them; one without changes lists them alone.
        if (!driver.relist_owed().empty()) {
          batch = ChangeBatch::empty();
          owed_due = true;
          relist_wait = std::min<Duration>(relist_wait * 2, relist_longest_wait);
          break;
        }
      }
      if (driver.watch_running()) continue;
      batch = ChangeBatch::empty();
      break;
    }

    if (pending) {
      driver.set_applying();
      VolumeSync::QueueLock queue(sync);
      const Duration interval = effective_interval(last_apply_duration, sync.settings.min_interval);
      for (;;) {
        if (sync.stop_requested()) return;  // the queue stays undrained
        const Clock::time_point now = driver.now();
        const auto& last = queue.last_event_at();
        const auto& first = queue.first_event_at();
        const bool quiet = last && since(*last, now) >= sync.settings.quiet;
        const bool longest = first && since(*first, now) >= sync.settings.max_wait;
        const bool spaced = !last_apply_end || since(*last_apply_end, now) >= interval;
        if ((quiet || longest) && spaced) break;
        // Woken by the next change, at the latest when the batch may go
        // (quiet, or waited longest, and spaced), and every pending_check.
        Duration until = pending_check;
        if (last && first) {
          const Duration to_quiet = quiet ? Duration::zero() : sync.settings.quiet - since(*last, now);
          const Duration to_longest = longest ? Duration::zero() : sync.settings.max_wait - since(*first, now);
          const Duration to_spaced = spaced ? Duration::zero() : interval - since(*last_apply_end, now);
          until = std::min(until, std::max(std::min(to_quiet, to_longest), to_spaced));
        }
        driver.wait(queue, std::max(round_up_ms(until), Duration(milliseconds(1))));
      }
      queue.unlock();
      batch = drain_pending(sync);
    }

    if (batch.has_work() || owed_due) {
      const Clock::time_point t0 = driver.now();
      driver.commit(std::move(batch));
      last_apply_duration = since(t0, driver.now());
      last_apply_end = driver.now();
      if (driver.relist_owed().empty()) relist_wait = relist_first_wait;
    }
    if (sync.stop_requested()) return;

    if (!sync.offline()) {
      const bool held_back = compaction_not_before && driver.now() < *compaction_not_before;
      if (!held_back && driver.compaction_due()) driver.compact(compaction_not_before);
    }

    if (driver.watch_running()) continue;
    if (sync.watch_limit_hit()) {
      // Restarting would run out of watches again, and again. What the
      // watch reported before it ran out (queued while the last batch was
      // applied) still reaches the index: the volume is left as it is then.
      if (ChangeBatch rest = drain_pending(sync); rest.has_work()) driver.commit(std::move(rest));
      if (sync.stop_requested()) return;
      driver.mark_unwatched();
      return;
    }
    if (!sync.offline() && driver.root_is_folder() && driver.restart_watch()) {
      queue_rescan(sync, driver);
      continue;
    }
    // A volume flagged offline was marked by its removal, whose texts
    // stay; otherwise the root itself is gone or cannot be watched.
    if (!sync.offline()) driver.mark_offline();
    for (;;) {
      if (sync.stop_requested() || driver.watch_running()) break;
      {
        VolumeSync::QueueLock queue(sync);
        driver.wait(queue, offline_retry);
      }
      if (sync.offline() || !driver.root_is_folder()) continue;
      if (driver.restart_watch()) {
        queue_rescan(sync, driver);
        break;
      }
    }
  }
}

std::unique_ptr<SyncDriver> worker_sync_driver(std::shared_ptr<WorkerState> state, size_t index,
                                               std::shared_ptr<VolumeSync> sync) {
  return std::make_unique<WorkerSyncDriver>(std::move(state), index, std::move(sync));
}

std::expected<void, std::string> start_sync_thread(std::shared_ptr<WorkerState> state, size_t index,
                                                   std::shared_ptr<VolumeSync> sync) {
  bool filed = false;
  try {
    filed = sync->file_sync_thread([&] {
      return std::thread([state, index, sync] {
        platform::set_thread_name("vorna-sync");
        const auto driver = worker_sync_driver(state, index, sync);
        sync_loop(*sync, *driver);
      });
    });
  } catch (const std::system_error& e) {
    return std::unexpected("동기화 스레드를 만들 수 없음: " + e.code().message());
  }
  if (!filed) return std::unexpected(std::string(watch_stopped_text));
  return {};
}

void stop_sync_thread(VolumeSync& sync) {
  sync.request_stop();
  sync.stop_watch();
  sync.join_sync_thread();
}

}  // namespace vorna::service
