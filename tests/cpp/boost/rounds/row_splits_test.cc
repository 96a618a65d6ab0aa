// The audited row split of a tree's sample.
#include "boost/rounds/row_splits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <span>
#include <vector>

#include "boost/rounds/boosting_state.h"
#include "platform/rng.h"
#include "record/model.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

TEST(RowSplitsTest, AuditHoldoutCount) {
  struct Case {
    double fraction;
    uint64_t n;
    uint64_t held_out;
  };
  const std::vector<Case> cases = {
      {0.1, 20, 0},      // too few rows: no audited split
      {0.5, 31, 0},      //
      {0.1, 40, 8},      // round(4) raised to 8
      {0.1, 32, 8},      // the smallest sample split
      {0.3, 1000, 300},  //
      {0.22, 600, 132},  //
      {0.25, 50, 13},    // round(12.5): halves away from zero
      {0.05, 200, 20},   // the fraction is clamped to [0.1, 0.5]
      {0.9, 200, 100},   //
      {0.5, 33, 17},     // round(16.5) = 17, within n - 8 = 25
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audit_holdout_count(c.fraction, c.n), c.held_out) << c.fraction << " of " << c.n;
  }
}

// A plan of a depth-wise tree over `sample` with the given audit.
TreePlan plan_over(const std::vector<uint32_t>& sample, double fraction, uint8_t mode) {
  TreePlan plan;
  plan.sample = sample;
  plan.build_rows = plan.sample;
  plan.policy = GrowPolicy::kDepthwise;
  plan.audit_fraction = fraction;
  plan.audit_mode = mode;
  return plan;
}

TEST(RowSplitsTest, AuditedSplitShufflesTheSampleAndHoldsOutItsTail) {
  std::vector<uint32_t> sample(40);
  std::iota(sample.begin(), sample.end(), 100u);
  std::reverse(sample.begin(), sample.end());
  Rng rng(12);
  TreePlan plan = plan_over(sample, 0.1, 2);
  ASSERT_TRUE(audited_row_split(false, rng, plan));
  EXPECT_TRUE(plan.audited_split);
  // The same shuffle of a copy: the first 32 rows build, the last 8 are held out.
  Rng reference(12);
  std::vector<uint32_t> shuffled = sample;
  reference.shuffle(std::span<uint32_t>(shuffled));
  EXPECT_EQ(std::vector<uint32_t>(plan.build_rows.begin(), plan.build_rows.end()),
            std::vector<uint32_t>(shuffled.begin(), shuffled.begin() + 32));
  EXPECT_EQ(plan.held_out_rows, std::vector<uint32_t>(shuffled.begin() + 32, shuffled.end()));
  EXPECT_EQ(rng.next_u64(), reference.next_u64());
  // The sample itself is left as it was.
  EXPECT_EQ(std::vector<uint32_t>(plan.sample.begin(), plan.sample.end()), sample);
}

TEST(RowSplitsTest, NoAuditedSplitDrawsNothing) {
  std::vector<uint32_t> forty = testing_util::all_rows(40);
  const std::vector<uint32_t> twenty(forty.begin(), forty.begin() + 20);
  struct Case {
    const char* name;
    const std::vector<uint32_t>* sample;
    double fraction;
    uint8_t mode;
    const char* policy;
    bool extra_trees;
    bool honest;
  };
  const std::vector<Case> cases = {
      {"20 rows", &twenty, 0.1, 2, "depthwise", false, false},
      {"no fraction", &forty, 0.0, 2, "depthwise", false, false},
      {"mode 0", &forty, 0.3, 0, "depthwise", false, false},
      {"adaptive", &forty, 0.3, 2, "adaptive", false, false},
      {"leafwise", &forty, 0.3, 2, "leafwise", false, false},
      {"extra trees", &forty, 0.3, 2, "depthwise", true, false},
      {"honest", &forty, 0.3, 2, "depthwise", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreePlan plan = plan_over(*c.sample, c.fraction, c.mode);
    plan.policy = grow_policy_of(c.policy);
    plan.extra_trees = c.extra_trees;
    Rng rng(3);
    EXPECT_FALSE(audited_row_split(c.honest, rng, plan));
    EXPECT_FALSE(plan.audited_split);
    EXPECT_EQ(plan.build_rows.data(), plan.sample.data());
    EXPECT_TRUE(plan.held_out_rows.empty());
    EXPECT_EQ(rng.next_u64(), Rng(3).next_u64());
  }
}

}  // namespace
}  // namespace orvane
