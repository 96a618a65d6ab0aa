/*
 * Checks the gains a tree level gives its candidate splits, from hand-worked numbers up to whole
 * searches. Small cases fix how a scan gain and an audit gain combine and what a given split is
 * worth on listed rows. A random node, its rows divided between scanning and auditing, is then
 * searched through a histogram on several thread counts. Each feature's result is rebuilt from a
 * plain scan plus an audit of that same split, which ties the small pieces to the full search.
 */
#include "split/kinds/level_scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "split/scan/feature_scan.h"
#include "testing/split_test_util.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

using split_test::Column;
using split_test::make_binned;
using split_test::same_bits;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The table expects mode 1 to give the geometric mean (gains 2 and 8 give 4), mode 2 the smaller
// gain with a negative or NaN audit counting as 0, and mode 3 the average with a negative audit
// taken as 0 (3 and -5 give 1.5). Modes 0 and 7 leave the scan gain alone.
TEST(LevelScoring, AuditModesCombineTheTwoGains) {
  struct Case {
    uint8_t mode;
    double gain, audit, combined;
  } cases[] = {
      {2, 3.0, -1.0, 0.0}, {2, 3.0, kNaN, 0.0}, {2, 3.0, 1.0, 1.0},  {2, 3.0, -kInf, 0.0},
      {1, 3.0, 0.0, 0.0},  {1, 2.0, 8.0, 4.0},  {3, 3.0, 0.0, 1.5},  {3, 3.0, -5.0, 1.5},
      {3, 3.0, 1.0, 2.0},  {7, 3.0, -1.0, 3.0}, {0, 3.0, 10.0, 3.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(combine_audit_gain(c.mode, c.gain, c.audit), c.combined)
        << int(c.mode) << " " << c.audit;
  }
}

// The sums g and h cover rows, while ga and ha cover audit; the two lists share no row.
struct Node {
  BinnedData data;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows, audit;
  std::vector<uint64_t> features;
  double g = 0, h = 0, ga = 0, ha = 0;
};

Node level_node(std::size_t n, uint64_t seed) {
  Rng rng(seed);
  std::vector<Column> cols = {
      split_test::random_column(rng, n, 16, false, 0.1),
      split_test::random_column(rng, n, 7, true, 0.05),
      split_test::random_column(rng, n, 30, false, 0.0),
      split_test::random_column(rng, n, 5, false, 0.3),
      split_test::random_column(rng, n, 9, true, 0.0),
  };
  Node node;
  node.data = make_binned(cols);
  auto gh = split_test::random_gradients(rng, n, &cols[0]);
  node.grad = gh.grad;
  node.hess = gh.hess;
  // Every third row is held out, so 3000 rows give 1000 to audit and 2000 to scan, both lists
  // ascending.
  for (uint32_t r = 0; r < n; ++r) (r % 3 == 0 ? node.audit : node.rows).push_back(r);
  for (uint32_t r : node.rows) {
    node.g += node.grad[r];
    node.h += node.hess[r];
  }
  for (uint32_t r : node.audit) {
    node.ga += node.grad[r];
    node.ha += node.hess[r];
  }
  node.features = {0, 1, 2, 3, 4};
  return node;
}

TEST(LevelScoring, FixedSplitGainOfAThresholdAndOfAMask) {
  // Codes 0, 1, 2, missing; grad -1, -1, 2, 1; hess 1 each.
  const BinnedData d = make_binned({Column{{0, 1, 2, kMissingBin}, 3, false}});
  const std::vector<double> g = {-1, -1, 2, 1}, h = {1, 1, 1, 1};
  const std::vector<uint32_t> rows = {0, 1, 2, 3};
  // The last two values are the node's sums: -1 - 1 + 2 + 1 = 1 and four hessians of 1.
  const NodeRows node{&d, g, h, rows, 1.0, 4.0};
  auto penalties_with_mcw = [](double mcw) {
    TreePenalties p;
    p.lambda = 1.0;
    p.gamma = 0.0;
    p.min_child_weight = mcw;
    p.gain_penalty = 0.0;
    return p;
  };
  // Threshold 1, missing right: L = {0, 1}, R = {2, missing}; minus the missing penalty.
  SplitCandidate threshold;
  threshold.feature = 0;
  threshold.threshold_bin = 1;
  threshold.missing_goes_left = false;
  // Left sums are -2 and 2, right sums 3 and 2; with lambda 1 the terms are 4/3, 9/3 and, for the
  // parent, 1/5.
  const double want = 0.5 * (4.0 / 3.0 + 9.0 / 3.0 - 1.0 / 5.0) - 0.5 * std::log(5.0);
  EXPECT_NEAR(fixed_split_gain_from_rows(node, penalties_with_mcw(1.0), threshold), want, 1e-12);
  // The same test as a mask of codes 0 and 1.
  SplitCandidate mask;
  mask.feature = 0;
  mask.threshold_bin = 0;
  mask.missing_goes_left = false;
  mask.is_categorical = true;
  mask.left_mask = {3};
  EXPECT_NEAR(fixed_split_gain_from_rows(node, penalties_with_mcw(1.0), mask), want, 1e-12);
  // One row, a light node, a light side: minus infinity.
  const std::vector<uint32_t> one = {0};
  // The minimum child weight is 0 here, so only the row count can rule the split out.
  EXPECT_EQ(
      fixed_split_gain_from_rows({&d, g, h, one, -1.0, 1.0}, penalties_with_mcw(0.0), threshold),
      -kInf);
  // The whole node weighs 4, below 5. With 2.5 the node passes, but each side weighs just 2.
  EXPECT_EQ(fixed_split_gain_from_rows(node, penalties_with_mcw(5.0), threshold), -kInf);
  EXPECT_EQ(fixed_split_gain_from_rows(node, penalties_with_mcw(2.5), threshold), -kInf);
}

// The context points at the node's data and at the histogram, so both must outlive it.
LevelNodeContext context_of(const Node& n, const NodeHistogram* hist, uint8_t mode) {
  LevelNodeContext c;
  c.data = &n.data;
  c.grad = n.grad;
  c.hess = n.hess;
  c.histogram = hist;
  c.node_rows = n.rows;
  c.scratch_len = histogram_stride(n.data);
  c.grad_sum = n.g;
  c.hess_sum = n.h;
  c.audit_rows = n.audit;
  c.audit_grad_sum = n.ga;
  c.audit_hess_sum = n.ha;
  c.audit_mode = mode;
  return c;
}

TEST(LevelScoring, HistogramAndRowFormsAgreeOnEveryModeAndThreadCount) {
  const Node n = level_node(3000, 5);
  HistogramPool pool = make_histogram_pool(n.data, n.features);
  NodeHistogram hist = histogram_pool_acquire(pool);
  // Only the scan rows enter the histogram; audit rows must stay out, or the audit would score
  // rows the scan had already seen.
  build_node_histograms(n.data, {n.grad, n.hess, n.rows}, hist, false);
  for (uint8_t mode : {0, 1, 2, 3}) {
    LevelNodeContext c = context_of(n, &hist, mode);
    c.settings.l1 = 0.7;  // ignored: the level scans run without L1
    c.settings.interval_splits = true;
    const std::vector<SplitCandidate> found = testing_util::expect_same_on_thread_counts(
        [&] {
          // The order matters below: index 0 is the per-feature search, index 1 the combined one.
          return std::vector<SplitCandidate>{par_best_feature_candidate(c, n.features),
                                             par_best_split_combined(c, n.features)};
        },
        [&](const std::vector<SplitCandidate>& first, const std::vector<SplitCandidate>& other) {
          for (const SplitCandidate& s : other) {
            EXPECT_EQ(s.feature, first[0].feature) << int(mode);
            EXPECT_NEAR(s.gain, first[0].gain, 1e-9) << int(mode);
          }
        });
    ASSERT_TRUE(std::isfinite(found[0].gain)) << int(mode);
    // The combined candidate of the first run against the per-feature one.
    EXPECT_EQ(found[1].feature, found[0].feature) << int(mode);
    EXPECT_NEAR(found[1].gain, found[0].gain, 1e-9) << int(mode);
    // Each feature's candidate is the plain scan's test with the combined gain.
    for (uint64_t f : n.features) {
      const SplitCandidate e = eval_level_split_for_node(c, f);
      SplitSettings plain;
      const uint32_t slot = hist.layout->slot_of_feature[f];
      // Histograms are addressed by slot, not by feature number, hence the lookup. The plain
      // settings leave out the context's L1, yet the results must still match.
      const SplitCandidate scan =
          scan_feature_histogram(n.data, f, feature_slot(hist, slot, n.g, n.h), plain, 0);
      // Written as a negation so that a NaN gain also lands here, along with zero and negative
      // ones.
      if (!(scan.gain > 0.0)) {
        EXPECT_EQ(e.gain, -kInf);
        continue;
      }
      EXPECT_EQ(e.threshold_bin, scan.threshold_bin);
      EXPECT_EQ(e.left_mask, scan.left_mask);
      // The scan's split is kept as it is and only re-scored on the audit rows with their own
      // sums.
      const double a = fixed_split_gain_from_rows({&n.data, n.grad, n.hess, n.audit, n.ga, n.ha},
                                                  TreePenalties{}, scan);
      EXPECT_TRUE(same_bits(e.gain, combine_audit_gain(mode, scan.gain, a))) << f;
    }
  }
  // A feature without a slot.
  LevelNodeContext c = context_of(n, &hist, 1);
  // This layout covers features 0 and 1 only, so asking for feature 3 must yield minus infinity.
  HistogramPool partial = make_histogram_pool(n.data, std::vector<uint64_t>{0, 1});
  NodeHistogram small = histogram_pool_acquire(partial);
  c.histogram = &small;
  EXPECT_EQ(eval_level_split_for_node(c, 3).gain, -kInf);
}

}  // namespace
}  // namespace orvane
