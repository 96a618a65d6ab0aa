#include "boost/validation/pass_checkpoint.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "boost/validation/early_stopping.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The entry of the served round is the round whose trees the truncation keeps (one tree a
// round): the tracker's best, or the first round when no loss became the best; without the
// truncation, the last round.
TEST(PassCheckpointTest, ServedRoundIsTheRoundTheTruncationKeeps) {
  const std::vector<std::vector<double>> histories = {
      {0.5, 0.4, 0.4, 0.41, 0.39},
      {0.5, 0.6, 0.6, 0.6},
      {kNaN, kInf, 0.3, kNaN},
      {kNaN, kNaN},
      {0.3},
      {0.2, 0.1, 0.1, 0.3},
  };
  for (const std::vector<double>& history : histories) {
    ValidationTracker tracker;
    for (std::size_t r = 0; r < history.size(); ++r) {
      (void)record_validation_round(tracker, history[r], r + 1, 0);
    }
    const uint64_t kept = tracker.best_trees > 0 ? tracker.best_trees : 1;
    EXPECT_EQ(served_round_entry(history, true) + 1, kept);
    EXPECT_EQ(served_round_entry(history, false), history.size() - 1);
  }
}

TEST(PassCheckpointTest, SwappingTwiceRestoresBoth) {
  OrvaneModel m;
  m.trees.resize(3);
  m.dart_tree_weights = {1.0, 0.5, 2.0};
  m.soft_predict_bandwidth = 0.0;
  PassCheckpoint before;
  take_pass_checkpoint(m, before);
  ASSERT_TRUE(before.taken);
  m.dart_tree_weights = {1.5, 1.5, 1.5};
  m.soft_predict_bandwidth = 0.7;
  m.cat_offset_maps.resize(2);
  swap_pass_checkpoint(m, before);
  EXPECT_EQ(m.dart_tree_weights, (std::vector<double>{1.0, 0.5, 2.0}));
  EXPECT_EQ(m.soft_predict_bandwidth, 0.0);
  EXPECT_TRUE(m.cat_offset_maps.empty());
  EXPECT_EQ(m.trees.size(), 3u);
  swap_pass_checkpoint(m, before);
  EXPECT_EQ(m.dart_tree_weights, (std::vector<double>{1.5, 1.5, 1.5}));
  EXPECT_EQ(m.soft_predict_bandwidth, 0.7);
  EXPECT_EQ(m.cat_offset_maps.size(), 2u);
}

}  // namespace
}  // namespace orvane
