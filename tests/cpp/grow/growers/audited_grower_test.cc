// The audited depth-wise grower: audit combinations on small fixtures, the audit rows that
// follow each split, the plain tree it grows when no audit can be made, and a fit-sized tree.
#include "grow/growers/audited_grower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "grow/growers/depthwise_grower.h"
#include "grow/node/grow_params.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "testing/grow_test_util.h"
#include "testing/grow_tree_checks.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using grow_test::all_rows;
using grow_test::expect_same_tree;
using grow_test::matrix_from_codes;

constexpr uint32_t kLeaf = kLeafNode;

double sign(bool positive) { return positive ? 1.0 : -1.0; }

// 128 rows: 0 .. 63 are node rows, 64 .. 127 audit rows. f0 = r mod 2 and f1 = (r / 2) mod 2
// are balanced and independent in both halves. Hessians are 1.
struct AuditFixture {
  BinnedData data;
  std::vector<double> grad;
  std::vector<double> hess = std::vector<double>(128, 1.0);
  std::vector<uint32_t> node_rows;
  std::vector<uint32_t> audit_rows;
  std::vector<uint8_t> mask = {1, 1};

  // node_grad and audit_grad give a row's gradient from its two feature codes.
  template <class NodeGrad, class AuditGrad>
  AuditFixture(NodeGrad node_grad, AuditGrad audit_grad) {
    std::vector<uint16_t> f0(128), f1(128);
    for (uint32_t r = 0; r < 128; ++r) {
      f0[r] = static_cast<uint16_t>(r % 2);
      f1[r] = static_cast<uint16_t>((r / 2) % 2);
      grad.push_back(r < 64 ? node_grad(f0[r], f1[r]) : audit_grad(f0[r], f1[r]));
      (r < 64 ? node_rows : audit_rows).push_back(r);
    }
    data = matrix_from_codes({f0, f1});
  }

  GrowParams params(uint64_t max_depth, uint8_t mode) const {
    GrowParams p;
    p.max_depth = max_depth;
    p.feature_mask = mask;
    p.audit_rows = audit_rows;
    p.audit_mode = mode;
    return p;
  }

  DecisionTree grow(uint64_t max_depth, uint8_t mode) const {
    DecisionTree t;
    grow_tree_depthwise_audited(t, data, grad, hess, node_rows, params(max_depth, mode));
    return t;
  }
};

// On the node rows f0 gains about 279 and f1 about 31; on the audit rows f0 carries no signal
// and f1 gains about 31. Each mode picks the feature its combination favours, and a split whose
// audit gain is 0 combines to 0 under the geometric mean and the minimum.
TEST(AuditedGrowerTest, TheAuditModeDecidesBetweenCandidates) {
  const AuditFixture with_f1_audit([](int a, int b) { return 3.0 * sign(a) + sign(b); },
                                   [](int, int b) { return sign(b); });
  const AuditFixture without_audit_signal([](int a, int b) { return 3.0 * sign(a) + sign(b); },
                                          [](int, int) { return 0.0; });
  struct Case {
    const AuditFixture* fixture;
    uint8_t mode;
    uint32_t root_feature;  // kLeaf: no split
  };
  const std::vector<Case> cases = {
      {&with_f1_audit, 1, 1},
      {&with_f1_audit, 2, 1},
      {&with_f1_audit, 3, 0},
      {&with_f1_audit, 7, 0},
      {&without_audit_signal, 1, kLeaf},
      {&without_audit_signal, 2, kLeaf},
      {&without_audit_signal, 3, 0},
      {&without_audit_signal, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode));
    const DecisionTree t = c.fixture->grow(1, c.mode);
    EXPECT_EQ(t.split_features[0], c.root_feature);
    EXPECT_EQ(t.n_nodes(), c.root_feature == kLeaf ? 1u : 3u);
    // Statistics are the node rows' only.
    EXPECT_EQ(t.node_count[0], 64u);
    EXPECT_EQ(t.node_h_sum[0], 64.0);
  }
}

// The root splits on f0, supported on both sides. Below it each child is audited on its own share
// of the audit rows: f1 has node-row signal in both children but audit signal only in the right
// one (f0 = 1), so only the right child splits.
TEST(AuditedGrowerTest, ChildrenAreAuditedOnTheirShareOfTheAuditRows) {
  const AuditFixture f([](int a, int b) { return 3.0 * sign(a) + sign(b); },
                       [](int a, int b) { return 3.0 * sign(a) + (a == 1 ? sign(b) : 0.0); });
  for (const uint8_t mode : {1, 2}) {
    SCOPED_TRACE(int(mode));
    const DecisionTree t = f.grow(2, mode);
    ASSERT_EQ(t.n_nodes(), 5u);
    EXPECT_EQ(t.split_features, (std::vector<uint32_t>{0, kLeaf, 1, kLeaf, kLeaf}));
    EXPECT_EQ(t.left_children[0], 1u);
    EXPECT_EQ(t.right_children[0], 2u);
    // Values by -G / ((lambda + H) + lambda / sqrt(n)), inner nodes included (lambda 1).
    auto value = [](double g, double h, double n) { return -g / ((1.0 + h) + 1.0 / std::sqrt(n)); };
    EXPECT_DOUBLE_EQ(t.values[0], value(0.0, 64.0, 64.0));
    EXPECT_DOUBLE_EQ(t.values[1], value(-96.0, 32.0, 32.0));
    EXPECT_DOUBLE_EQ(t.values[2], value(96.0, 32.0, 32.0));
    EXPECT_DOUBLE_EQ(t.values[3], value(32.0, 16.0, 16.0));
    EXPECT_DOUBLE_EQ(t.values[4], value(64.0, 16.0, 16.0));
    EXPECT_EQ(t.node_count, (std::vector<uint32_t>{64, 32, 32, 16, 16}));
  }
}

// Without audit rows, with mode 0 or with extra trees the grower hands the tree to the depth-wise
// grower with the depth-wise extras switched off: the same tree as that grower gives with those
// settings written out here.
TEST(AuditedGrowerTest, WithoutAnAuditItGrowsTheFixedPlainDepthwiseTree) {
  const std::size_t n = 600;
  Rng rng(17);
  std::vector<std::vector<uint16_t>> codes(5, std::vector<uint16_t>(n));
  std::vector<double> grad(n), hess(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < 5; ++f) codes[f][r] = static_cast<uint16_t>(rng.uniform_below(12));
    grad[r] = 0.3 * codes[0][r] - 0.5 * (codes[1][r] % 3) + 0.2 * codes[4][r] + rng.next_f64();
    hess[r] = 0.5 + rng.next_f64();
  }
  const BinnedData data = matrix_from_codes(codes, {0, 0, 0, 0, 1});
  const std::vector<uint32_t> rows = all_rows(400);
  std::vector<uint32_t> audit(200);
  for (uint32_t i = 0; i < 200; ++i) audit[i] = 400 + i;
  const std::vector<uint8_t> mask(5, 1);
  const std::vector<double> prior = {0.0, 5.0, 0.0, 0.0, 0.0};
  const std::vector<int8_t> monotone = {1, 0, 0, 0, 0};

  // The audited tree's own settings, which the plain tree keeps.
  GrowParams plain;
  plain.lambda = 1.5;
  plain.gamma = 0.1;
  plain.min_child_weight = 2.0;
  plain.colsample_bylevel = 0.8;
  plain.random_strength = 0.3;
  plain.cat_smooth = 4.0;
  plain.cat_lookup_smooth = 1.0;
  plain.gain_penalty = 0.2;
  plain.max_depth = 4;
  plain.feature_mask = mask;
  plain.seed = 31;
  plain.monotone_constraints = monotone;
  plain.leaf_extras = true;
  // And every depth-wise extra it must drop.
  GrowParams given = plain;
  given.l1 = 0.7;
  given.lookahead_alpha = 1.0;
  given.sparse_oblique_splits = true;
  given.interval_splits = true;
  given.forced_root_feature = 3;
  given.adaptive = true;
  given.leaf_var_shrink = 0.5;
  given.jit_cat_pair.enabled = true;
  given.jit_cat_pair.min_node_rows = 16;
  given.held_out_rows = audit;
  given.feature_gain_prior = prior;
  given.thermal = 0.4;
  given.thermal_n_exp = 0.8;
  given.thermal_depth_gamma = 0.5;

  struct Case {
    const char* name;
    bool with_audit_rows;
    uint8_t mode;
    bool extra_trees;
  };
  const std::vector<Case> cases = {
      {"no audit rows", false, 2, false},
      {"mode 0", true, 0, false},
      {"extra trees", true, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrowParams p = given;
    p.extra_trees = c.extra_trees;
    p.audit_mode = c.mode;
    if (c.with_audit_rows) p.audit_rows = audit;
    DecisionTree audited;
    grow_tree_depthwise_audited(audited, data, grad, hess, rows, p);

    plain.extra_trees = c.extra_trees;
    DecisionTree expected;
    grow_tree_depthwise(expected, data, grad, hess, rows, plain);
    ASSERT_GT(expected.n_nodes(), 3u);
    expect_same_tree(audited, expected);
  }
  // The extras do change the depth-wise tree.
  plain.extra_trees = false;
  DecisionTree without_extras, with_extras;
  grow_tree_depthwise(without_extras, data, grad, hess, rows, plain);
  grow_tree_depthwise(with_extras, data, grad, hess, rows, given);
  EXPECT_NE(with_extras.split_features, without_extras.split_features);
}

// A root that may not split is a leaf with the node value and, with lookup leaves on, the same
// lookup table the depth-wise grower gives it; with lookup leaves off no node gets one.
TEST(AuditedGrowerTest, DepthZeroIsTheRootLeafWithItsLookup) {
  const std::size_t n = 200;
  std::vector<double> x(n * 2);
  std::vector<double> grad(n), hess(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    x[r * 2] = static_cast<double>(r % 5);
    x[r * 2 + 1] = static_cast<double>(r % 7);
    grad[r] = (r % 5 == 2 ? 2.0 : -0.5) + 0.01 * static_cast<double>(r % 3);
  }
  const std::vector<uint8_t> categorical = {1, 0};
  const BinnedData data = build_binned_data(x, n, 2, 16, categorical, 0);
  const std::vector<uint32_t> rows = all_rows(150);
  std::vector<uint32_t> audit(50);
  for (uint32_t i = 0; i < 50; ++i) audit[i] = 150 + i;
  const std::vector<uint8_t> mask = {1, 1};
  for (const double smooth : {0.0, 1.0}) {
    SCOPED_TRACE(smooth);
    GrowParams p;
    p.max_depth = 0;
    p.feature_mask = mask;
    p.cat_lookup_smooth = smooth;
    p.audit_rows = audit;
    p.audit_mode = 2;
    DecisionTree audited;
    grow_tree_depthwise_audited(audited, data, grad, hess, rows, p);
    GrowParams plain = p;
    plain.audit_rows = {};
    DecisionTree expected;
    grow_tree_depthwise(expected, data, grad, hess, rows, plain);
    ASSERT_EQ(audited.n_nodes(), 1u);
    expect_same_tree(audited, expected);
    EXPECT_EQ(audited.cat_lookups[0].has_value(), smooth > 0.0);
  }
}

TEST(AuditedGrowerTest, FitSizedTreeIsThreadCountInvariant) {
  const std::size_t n = 40000, features = 8;
  Rng rng(8);
  std::vector<std::vector<uint16_t>> codes(features, std::vector<uint16_t>(n));
  std::vector<double> grad(n), hess(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < features; ++f) {
      codes[f][r] = static_cast<uint16_t>(rng.uniform_below(f < 2 ? 100 : 48));
      if (f == 5 && rng.uniform_below(8) == 0) codes[f][r] = kMissingBin;
    }
    grad[r] = 0.04 * codes[2][r] - 0.6 * (codes[0][r] % 4 == 1) + 0.3 * (codes[1][r] % 3 == 0) +
              rng.next_f64() - 0.5;
    hess[r] = 0.5 + rng.next_f64();
  }
  std::vector<uint8_t> categorical(features, 0);
  categorical[0] = 1;
  categorical[1] = 1;
  BinnedData data = matrix_from_codes(codes, categorical);
  data.split_pessimism = 0.3;
  // A shuffled sample, split into node and audit rows.
  std::vector<uint32_t> sample = all_rows(n);
  rng.shuffle(std::span<uint32_t>(sample));
  const std::vector<uint32_t> rows(sample.begin(), sample.begin() + 28000);
  const std::vector<uint32_t> audit(sample.begin() + 28000, sample.end());
  const std::vector<uint8_t> mask(features, 1);
  for (const double colsample : {1.0, 0.6}) {
    SCOPED_TRACE(colsample);
    GrowParams p;
    p.max_depth = 6;
    p.feature_mask = mask;
    p.seed = 5;
    p.random_strength = 0.1;
    p.cat_smooth = 2.0;
    p.colsample_bylevel = colsample;
    p.audit_rows = audit;
    p.audit_mode = 1;
    const DecisionTree one = testing_util::expect_same_on_thread_counts([&] {
      DecisionTree t;
      grow_tree_depthwise_audited(t, data, grad, hess, rows, p);
      return t;
    });
    EXPECT_GT(one.n_nodes(), 15u);
    EXPECT_EQ(one.node_count[0], 28000u);
    // Every node row reaches a leaf whose count includes it.
    uint64_t leaf_rows = 0;
    for (uint64_t node = 0; node < one.n_nodes(); ++node) {
      if (one.is_leaf(node)) leaf_rows += one.node_count[node];
    }
    EXPECT_EQ(leaf_rows, 28000u);
  }
}

}  // namespace
}  // namespace orvane
