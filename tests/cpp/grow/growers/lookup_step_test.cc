// The depth-wise grower's lookup-table leaves.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "grow/growers/depthwise_grower.h"
#include "testing/lookup_test_util.h"

namespace orvane {
namespace {

using split_test::Column;
using split_test::lookup_binned;

// A categorical column of 6 levels with a strong level signal and a numeric column without one.
struct LevelData {
  BinnedData data;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows;
  std::vector<uint8_t> mask = {1, 1};
  LevelData() {
    Column cat{{}, 6, true};
    Column num{{}, 8, false};
    const double level_grad[] = {2.0, -1.0, 0.5, -2.0, 1.5, -0.5};
    for (std::size_t i = 0; i < 120; ++i) {
      cat.codes.push_back(static_cast<uint16_t>(i % 6));
      num.codes.push_back(static_cast<uint16_t>((i / 6) % 8));
      grad.push_back(level_grad[i % 6]);
      hess.push_back(1.0);
    }
    data = lookup_binned({cat, num});
    rows.resize(120);
    std::iota(rows.begin(), rows.end(), 0u);
  }
  GrowParams params(uint64_t depth, double smooth) const {
    GrowParams p;
    p.max_depth = depth;
    p.feature_mask = mask;
    p.cat_lookup_smooth = smooth;
    return p;
  }
};

TEST(LookupStepTest, LeavesTakeTablesWhenTheyPay) {
  const LevelData d;
  {
    // Depth 0: the root is a leaf and takes the level table, its value as the default.
    DecisionTree t;
    grow_tree_depthwise(t, d.data, d.grad, d.hess, d.rows, d.params(0, 2.0));
    ASSERT_EQ(t.n_nodes(), 1u);
    ASSERT_TRUE(t.cat_lookups[0].has_value());
    EXPECT_EQ(t.cat_lookups[0]->feature, 0u);
    EXPECT_EQ(t.cat_lookups[0]->bin_values.size(), 6u);
    EXPECT_EQ(t.cat_lookups[0]->default_value, t.values[0]);
  }
  {
    // Deeper: the root splits, though one table over all six levels would score more than any
    // two-way split of them: a table would end the tree there, and the split's children may
    // still divide their rows. The tables go to the leaves, each with its node value as default.
    DecisionTree t;
    grow_tree_depthwise(t, d.data, d.grad, d.hess, d.rows, d.params(3, 2.0));
    ASSERT_GT(t.n_nodes(), 1u);
    EXPECT_FALSE(t.cat_lookups[0].has_value());
    for (std::size_t i = 0; i < t.n_nodes(); ++i) {
      if (t.cat_lookups[i].has_value()) {
        EXPECT_EQ(t.split_features[i], kNoFeature);
        EXPECT_EQ(t.cat_lookups[i]->default_value, t.values[i]);
      }
    }
  }
  {
    // Without the option no table is made.
    DecisionTree t;
    grow_tree_depthwise(t, d.data, d.grad, d.hess, d.rows, d.params(0, 0.0));
    EXPECT_FALSE(t.cat_lookups[0].has_value());
  }
}

}  // namespace
}  // namespace orvane
