// A seeded script of random file-system operations on a small tree, applied
// in rounds: after each round the batch of paths the round touched is
// applied, and the index must equal a fresh collection of the tree.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/apply.h"
#include "tests/support/churn_script.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/index_compare.h"

namespace vorna::engine {
namespace {

class Churn {
 public:
  explicit Churn(uint64_t seed) : root_(make_root(tmp_)), script_(seed, root_) {}

  // Runs `rounds` rounds of `ops` operations; false after the first round
  // whose apply left the index different from the disk.
  void run(int rounds, int ops) {
    for (int i = 0; i < 25; ++i) script_.op(changes_);  // the starting tree
    changes_ = {};
    VolumeView view = Layer::create(testsupport::collect_fresh(root_, job_, budget_));
    for (int r = 0; r < rounds; ++r) {
      script_.clear_log();
      for (int i = 0; i < ops; ++i) script_.op(changes_);
      const ApplyOutcome out = apply_changes(view.snapshot, view.layer, changes_, job_, budget_);
      changes_ = ChangeSet({}, {}, out.relist_owed);
      ASSERT_FALSE(out.cancelled);
      view = out.view;
      const auto fresh = testsupport::collect_fresh(root_, job_, budget_);
      std::vector<std::string> diff = testsupport::compare_index(*view.snapshot, *view.layer, *fresh);
      const std::vector<std::string> faults = testsupport::layer_faults(*view.snapshot, *view.layer);
      diff.insert(diff.end(), faults.begin(), faults.end());
      if (!diff.empty()) {
        std::string text = "round " + std::to_string(r) + " after:\n" + script_.log() + "differences:\n";
        for (const std::string& d : diff) text += "  " + d + "\n";
        FAIL() << text;
      }
      // A layer that met a hard link is folded into a new snapshot by the
      // sync loop; here a fresh collection stands in for that.
      if (view.layer->needs_compaction) view = Layer::create(fresh);
    }
  }

 private:
  static std::string make_root(const testsupport::TempDir& tmp) {
    std::string root = tmp.path() + "/v/";
    ::mkdir(root.c_str(), 0755);
    return root;
  }

  testsupport::TempDir tmp_;
  std::string root_;
  testsupport::ChurnScript script_;
  CollectionJob job_;
  IoBudget budget_;
  ChangeSet changes_;
};

TEST(ApplyChurn, IndexFollowsRandomChangesOfATree) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Churn churn(seed);
    churn.run(12, 10);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vorna::engine
