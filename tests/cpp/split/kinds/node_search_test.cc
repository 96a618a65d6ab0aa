/*
 * Checks the searches for a node's best split against each other and against plain references
 * computed in the tests. Data usually starts as random columns packed into a Node. finish_node
 * then fills in its sums and feature list, and the searches read it either through rows_of or
 * through a histogram built from the same rows. Results are mostly compared to the bit, because
 * thread count, joint searches and list layout must not change which split is chosen. The later
 * tests cover the parts below the searches: held-out audits, gradient sums, shared row-major scans
 * and the marking of audit halves.
 */
#include "split/kinds/node_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "platform/status.h"
#include "split/scan/feature_scan.h"
#include "split/scan/gain.h"
#include "testing/split_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using split_test::Column;
using split_test::make_binned;
using split_test::Node;
using split_test::rows_of;
using split_test::same_bits;

// Used to poison a gradient, a hessian or a prior entry; any ordering comparison with it is false,
// so such a value must not win a search.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Its negative is the gain that stands for "no split found".
constexpr double kInf = std::numeric_limits<double>::infinity();

// Doubles go through same_bits instead of a tolerance, so even a changed order of additions shows
// as a failure. The label in what names the case, since many calls sit inside loops. Fields
// outside this list, such as is_cat_pair, take no part in the comparison.
void expect_same(const SplitCandidate& a, const SplitCandidate& b, const std::string& what) {
  EXPECT_TRUE(same_bits(a.gain, b.gain)) << what << ": " << a.gain << " vs " << b.gain;
  EXPECT_EQ(a.feature, b.feature) << what;
  EXPECT_EQ(a.threshold_bin, b.threshold_bin) << what;
  EXPECT_EQ(a.missing_goes_left, b.missing_goes_left) << what;
  EXPECT_EQ(a.is_categorical, b.is_categorical) << what;
  EXPECT_EQ(a.left_mask, b.left_mask) << what;
  EXPECT_TRUE(same_bits(a.left_grad_sum, b.left_grad_sum)) << what;
  EXPECT_TRUE(same_bits(a.left_hess_sum, b.left_hess_sum)) << what;
}

// Needs data, gradients, hessians and rows to be set already, because the sums are taken over the
// listed rows in list order. Run it again after changing any of them, or n.g and n.h go stale. It
// also resets the feature list to 0, 1, 2 and so on, so a custom list has to be assigned
// afterwards.
void finish_node(Node& n) {
  const auto [g, h] = sum_grad_hess_over_rows(n.grad, n.hess, n.rows);
  n.g = g;
  n.h = h;
  n.features.resize(n.data.n_features);
  std::iota(n.features.begin(), n.features.end(), 0);
}

// Eight columns of every kind, a signal in two of them, a node of most rows in shuffled order.
Node mixed_node(std::size_t n, uint64_t seed) {
  // One generator feeds the columns, then the gradients, then the row choice. Adding or moving a
  // draw changes the data of every test that builds on this node.
  Rng rng(seed);
  std::vector<Column> cols = {
      split_test::random_column(rng, n, 64, false, 0.0),
      split_test::random_column(rng, n, 30, false, 0.25),
      split_test::random_column(rng, n, 9, true, 0.0),
      split_test::random_column(rng, n, 45, true, 0.1),
      split_test::random_column(rng, n, 255, false, 0.0, 4),
      split_test::random_column(rng, n, 16, false, 0.9),
      split_test::random_column(rng, n, 2, false, 0.0),
      split_test::random_column(rng, n, 5, true, 0.5),
  };
  Node node;
  node.data = make_binned(cols);
  auto gh = split_test::random_gradients(rng, n, &cols[3]);
  // Rows whose value in column 1 is missing get a gradient lower by 0.3. This second signal sits
  // in the missing values themselves, so the side they are sent to affects the gain.
  for (std::size_t r = 0; r < n; ++r) gh.grad[r] += cols[1].codes[r] == kMissingBin ? -0.3 : 0.0;
  node.grad = std::move(gh.grad);
  node.hess = std::move(gh.hess);
  node.rows = split_test::some_rows(rng, n, 0.8);
  finish_node(node);
  return node;
}

using split_test::histogram_of;

// The histogram is filled for all features while the feature list is empty, so the result has to
// follow the list and not what the histogram happens to hold.
TEST(NodeSearch, NoCandidateFeaturesIsTheNoSplitRecord) {
  const Node n = mixed_node(200, 1);
  const NodeHistogram hist = histogram_of(n);
  // Scratch for the row search; 256 entries are enough for the widest column of mixed_node, which
  // has 255 bins.
  std::vector<double> sg(256), sh(256);
  SplitSettings s;
  for (const SplitCandidate& c :
       {find_best_split_from_rows(rows_of(n), s, {}, sg, sh),
        find_best_split_from_histograms(hist, {}, n.data, nullptr, {n.g, n.h}, s, {})}) {
    EXPECT_EQ(c.gain, -kInf);
    EXPECT_EQ(c.feature, 0u);
  }
}

// A search that kept whichever tied feature finished first would pass on one thread and fail on
// several, so each listing order is run on every thread count.
TEST(NodeSearch, TiesGoToTheFeatureListedFirstOnAnyThreadCount) {
  // Columns 1, 2 and 3 are the same column: their best splits tie exactly.
  const std::size_t n = 30000;
  Rng rng(2);
  const Column same = split_test::random_column(rng, n, 20, false, 0.1);
  Node node;
  node.data = make_binned({split_test::random_column(rng, n, 20, false, 0.0), same, same, same,
                           split_test::random_column(rng, n, 8, true, 0.0)});
  // The gradients follow the repeated column, so the tied columns hold the best split. Columns 0
  // and 4 are unrelated to the signal and only shift positions in the list.
  auto gh = split_test::random_gradients(rng, n, &same);
  node.grad = std::move(gh.grad);
  node.hess = std::move(gh.hess);
  node.rows = split_test::some_rows(rng, n, 0.9);
  finish_node(node);
  const NodeHistogram hist = histogram_of(node);
  struct Case {
    std::vector<uint64_t> features;
    uint64_t winner;
  };
  // The winner is whichever of 1, 2 and 3 comes first in the list, not the lowest number: {4, 3,
  // 2, 1, 0} gives 3, and {2, 0, 3, 1, 4} gives 2.
  const Case cases[] = {
      {{0, 1, 2, 3, 4}, 1},
      {{4, 3, 2, 1, 0}, 3},
      {{2, 0, 3, 1, 4}, 2},
      {{3, 1, 2}, 3},  // fewer than four: sequential
  };
  SplitSettings s;
  std::vector<double> sg(32), sh(32);
  for (const Case& c : cases) {
    testing_util::for_each_thread_count([&] {
      const SplitCandidate from_rows =
          find_best_split_from_rows(rows_of(node), s, c.features, sg, sh);
      const SplitCandidate from_hist = find_best_split_from_histograms(
          hist, c.features, node.data, nullptr, {node.g, node.h}, s, {});
      EXPECT_EQ(from_rows.feature, c.winner);
      EXPECT_EQ(from_hist.feature, c.winner);
    });
  }
}

// Both searches run at each thread count under three settings, and each is compared only with its
// own first result; agreement between the two searches is tested separately.
TEST(NodeSearch, ParallelAndSequentialSearchesReturnTheSameCandidate) {
  const Node node = mixed_node(20000, 3);  // 8 features x 16,000 rows: parallel
  // Built once, ahead of the cases: the tweaks change penalties and settings but neither codes nor
  // gradients, so the same histogram fits every case.
  const NodeHistogram hist = histogram_of(node);
  // Passed in every case but acting only in "audited", the one case that sets a positive
  // split_pessimism.
  const RowGradients audit{node.grad, node.hess, node.rows};
  // Seven entries for eight features, with a zero and a NaN among them. The awkward values are
  // deliberate input: the search must treat them alike on every thread count.
  const std::vector<double> prior = {1.0, 0.5, 2.0, 1.0, 0.0, kNaN, 1.5};
  struct Case {
    const char* name;
    // Takes both objects because some penalties live in the settings and others in the binned
    // data. The lambdas capture nothing, which is what lets them convert to a plain function
    // pointer.
    void (*tweak)(SplitSettings&, BinnedData&);
  };
  const Case cases[] = {
      {"plain", [](SplitSettings&, BinnedData&) {}},
      {"noise and penalties",
       [](SplitSettings& s, BinnedData& d) {
         s.random_strength = 0.4;
         s.seed = 17;
         s.gain_penalty = 1.0;
         s.l1 = 0.5;
         d.split_contrast_penalty = 0.01;
       }},
      {"audited", [](SplitSettings&, BinnedData& d) { d.split_pessimism = 0.2; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that a penalty written into the data by one tweak does not
    // carry over into the next.
    Node local = node;
    SplitSettings s;
    c.tweak(s, local.data);
    const std::vector<SplitCandidate> found = testing_util::expect_same_on_thread_counts(
        [&] {
          // Allocated inside the callback and sized from the data's own stride, so no run sees
          // sums left behind by an earlier one.
          std::vector<double> sg(histogram_stride(local.data)), sh(histogram_stride(local.data));
          return std::vector<SplitCandidate>{
              find_best_split_from_rows(rows_of(local), s, local.features, sg, sh),
              find_best_split_from_histograms(hist, local.features, local.data, &audit,
                                              {local.g, local.h}, s, prior)};
        },
        [&](const std::vector<SplitCandidate>& first, const std::vector<SplitCandidate>& other) {
          expect_same(other[0], first[0], std::string(c.name) + " from rows");
          expect_same(other[1], first[1], std::string(c.name) + " from histograms");
        });
    // A finite gain shows that a split was found. Without this check, runs that all returned the
    // no-split record would count as agreement.
    ASSERT_TRUE(std::isfinite(found[0].gain)) << c.name;
  }
}

// The joint search must give each node the result of its own search, whatever the other node's
// size, feature list or place in the array.
TEST(NodeSearch, SiblingsSearchedTogetherFindWhatEachFindsAlone) {
  // Twenty wide columns: one node's bins stay below the parallel threshold, two together pass it.
  const std::size_t n = 24000;
  Rng rng(31);
  std::vector<Column> cols;
  for (int k = 0; k < 20; ++k) {
    // The pattern mixes the kinds: column 9, for example, has 40 bins, is categorical and is 10%
    // missing. Seven columns of 40 bins and thirteen of 255 make 3,595 bins per node and 7,190 for
    // two, leaving aside any bin for missing values. Changing the widths can move both totals to
    // the same side of the parallel threshold.
    cols.push_back(
        split_test::random_column(rng, n, k % 3 == 0 ? 40 : 255, k % 5 == 4, 0.1 * (k % 2)));
  }
  Node parent;
  parent.data = make_binned(cols);
  auto gh = split_test::random_gradients(rng, n, &cols[2]);
  parent.grad = std::move(gh.grad);
  parent.hess = std::move(gh.hess);
  // Two siblings of very different sizes, their rows in shuffled order.
  Node kids[2] = {parent, parent};
  // About 16,800 rows here against about 1,000 for the other node. The lists are drawn
  // independently and may share rows, which does no harm because each node is compared only with
  // itself.
  kids[0].rows = split_test::some_rows(rng, n, 0.7);
  kids[1].rows = split_test::some_rows(rng, 2000, 0.5);
  for (Node& kid : kids) {
    rng.shuffle(std::span<uint32_t>(kid.rows));
    // Comes after the shuffle because the sums are chains of additions in list order; summing
    // first could leave g and h with different last bits.
    finish_node(kid);
  }
  const NodeHistogram hist[2] = {histogram_of(kids[0]), histogram_of(kids[1])};
  const RowGradients audit[2] = {{kids[0].grad, kids[0].hess, kids[0].rows},
                                 {kids[1].grad, kids[1].hess, kids[1].rows}};
  const std::vector<double> prior(20, 1.0);
  struct Case {
    const char* name;
    double pessimism;
    std::vector<uint64_t> second_features;  // empty: all of them
    bool with_prior;
  };
  // The third case gives the second node a short, unsorted list, so the two nodes differ in how
  // many features they search as well as in their order.
  const Case cases[] = {
      {"plain", 0.0, {}, false},
      {"audited", 0.2, {}, false},
      {"second node of three features", 0.0, {7, 3, 11}, false},
      {"with a prior", 0.0, {}, true},
  };
  for (const Case& c : cases) {
    BinnedData data = parent.data;
    data.split_pessimism = c.pessimism;
    SplitSettings s;
    // Both nodes share these settings, and so one seed. The noise added to a gain must therefore
    // not depend on whether a node is searched alone or beside another.
    s.random_strength = 0.3;
    s.seed = 5;
    const std::vector<uint64_t>& second =
        c.second_features.empty() ? kids[1].features : c.second_features;
    const std::span<const double> p =
        c.with_prior ? std::span<const double>(prior) : std::span<const double>();
    // Each entry pairs a node's histogram with its own features, audit rows and sums; the result
    // for nodes[k] is expected in together[k].
    const HistogramSearchNode nodes[2] = {
        {&hist[0], kids[0].features, &audit[0], kids[0].g, kids[0].h, &s, p},
        {&hist[1], second, &audit[1], kids[1].g, kids[1].h, &s, p}};
    testing_util::for_each_thread_count([&] {
      SplitCandidate together[2];
      find_best_splits_from_histograms(nodes, data, together);
      for (int k = 0; k < 2; ++k) {
        // Runs inside the thread loop, so the joint and the single search are compared at the same
        // thread count.
        const SplitCandidate alone = find_best_split_from_histograms(
            hist[k], nodes[k].features, data, &audit[k], {nodes[k].g, nodes[k].h}, s, p);
        ASSERT_TRUE(std::isfinite(alone.gain)) << c.name;
        expect_same(together[k], alone, std::string(c.name) + ", node " + std::to_string(k));
      }
    });
  }
}

// Bit equality is asked for here, where the build-path test below allows a small difference in
// gain. It therefore also covers the audit, which both searches apply to the scanned gain.
TEST(NodeSearch, HistogramAndRowSearchesAgreeWithoutNoise) {
  Node node = mixed_node(5000, 4);
  node.data.split_pessimism = 0.1;
  const NodeHistogram hist = histogram_of(node);
  // The row search already has the rows it needs for an audit; the histogram search has to be
  // handed them. With nullptr it would keep the scanned gain, and the two would part as soon as
  // pessimism is positive.
  const RowGradients audit{node.grad, node.hess, node.rows};
  SplitSettings s;
  s.lambda = 2.0;
  s.min_child_weight = 3.0;
  std::vector<double> sg(256), sh(256);
  // Dropping each feature once means the overall winner is absent in one round, so the searches
  // must also agree on the runner-up.
  for (std::size_t drop = 0; drop < node.features.size(); ++drop) {
    std::vector<uint64_t> features = node.features;
    features.erase(features.begin() + drop);  // a different winner now and then
    const SplitCandidate a = find_best_split_from_rows(rows_of(node), s, features, sg, sh);
    const SplitCandidate b =
        find_best_split_from_histograms(hist, features, node.data, &audit, {node.g, node.h}, s, {});
    expect_same(a, b, "without feature " + std::to_string(drop));
  }
}

// Histograms built in three ways from the same rows must lead to the split that the row search
// finds, for all rows and for a subset, with and without missing values.
TEST(NodeSearch, EveryHistogramBuildPathLeadsToTheSameSplit) {
  const std::size_t n = 40000;
  for (bool with_missing : {false, true}) {
    Rng rng(with_missing ? 21 : 22);
    std::vector<Column> cols = {split_test::random_column(rng, n, 64, false, 0.0),
                                split_test::random_column(rng, n, 255, false, 0.0, 5),
                                split_test::random_column(rng, n, 9, true, 0.0),
                                split_test::random_column(rng, n, 45, true, 0.0)};
    if (with_missing) {
      cols.push_back(split_test::random_column(rng, n, 30, false, 0.2));
      cols.push_back(split_test::random_column(rng, n, 12, false, 0.9));
      cols.push_back(split_test::random_column(rng, n, 7, true, 0.85));
    }
    Node base;
    base.data = make_binned(cols);
    // With missing values the signal follows column 5, which is 90% missing, so the sums of the
    // missing rows matter to the result. Otherwise it follows the 45-bin categorical column.
    auto gh = split_test::random_gradients(rng, n, &cols[with_missing ? 5 : 3]);
    base.grad = std::move(gh.grad);
    base.hess = std::move(gh.hess);
    std::vector<uint32_t> subset;
    // Keeps about 60% of the rows in ascending order, roughly 24,000 of 40,000.
    for (uint32_t r = 0; r < n; ++r) {
      if (rng.next_f64() < 0.6) subset.push_back(r);
    }
    for (const auto& rows : {split_test::all_rows(n), subset}) {
      Node node = base;
      node.rows = rows;
      finish_node(node);
      SplitSettings s;
      std::vector<double> sg(256), sh(256);
      const SplitCandidate want =
          find_best_split_from_rows(rows_of(node), s, node.features, sg, sh);
      ASSERT_TRUE(std::isfinite(want.gain));
      // Path 0 builds with the last argument false, path 1 with it true, and path 2 with it false
      // again once the row-major bins exist.
      for (int path = 0; path < 3; ++path) {
        if (path == 2) {
          if (with_missing) continue;  // the row-major codes carry no missing sums
          // This has to be the last path: the copy stays in node.data once made, so an earlier
          // call would also put paths 0 and 1 on data that has row-major bins.
          ensure_row_major_bins(node.data);
        }
        HistogramPool pool = make_histogram_pool(node.data, node.features);
        NodeHistogram hist = histogram_pool_acquire(pool);
        build_node_histograms(node.data, {node.grad, node.hess, node.rows}, hist, path == 1);
        const SplitCandidate got = find_best_split_from_histograms(
            hist, node.features, node.data, nullptr, {node.g, node.h}, s, {});
        const std::string what = "path " + std::to_string(path) + " rows " +
                                 std::to_string(rows.size()) + (with_missing ? " missing" : "");
        EXPECT_EQ(got.feature, want.feature) << what;
        EXPECT_EQ(got.threshold_bin, want.threshold_bin) << what;
        EXPECT_EQ(got.missing_goes_left, want.missing_goes_left) << what;
        EXPECT_EQ(got.left_mask, want.left_mask) << what;
        // The choice of split must match exactly, but the gain may differ by one part in 1e9,
        // since build paths can add the same numbers in another order. A gain of 50 may be off by
        // 5e-8.
        EXPECT_NEAR(got.gain, want.gain, 1e-9 * std::fabs(want.gain)) << what;
      }
    }
  }
}

TEST(NodeSearch, AuditBlendsTheHeldOutGainsFromNinetySixRows) {
  struct Case {
    std::size_t rows;
    double pessimism;
    double weight;  // 0: not audited
  };
  // The weight expected in the blend: pessimism 0.25 gives 0.32 and 0.05 gives 0.2, at 96 rows as
  // at 400. With 95 rows, or a pessimism of 0, the scanned gain is kept.
  const Case cases[] = {
      {95, 0.25, 0.0}, {96, 0.25, 0.32}, {96, 0.05, 0.2}, {400, 0.0, 0.0}, {400, 0.05, 0.2}};
  for (const Case& c : cases) {
    Rng rng(5);
    // Feature 1 is the one that splits; feature 0 has a single bin. The audit halves are keyed
    // by the node seed and the feature.
    const Column col = split_test::random_column(rng, c.rows, 12, false, 0.0);
    // A single bin offers no split, so feature 1 must win. A splitting feature 0 would hide the
    // feature's part in the audit seed, because multiplying by 0 leaves the node seed unchanged.
    const Column flat{std::vector<uint16_t>(c.rows, 0), 1, false};
    Node node;
    node.data = make_binned({flat, col});
    node.data.split_pessimism = c.pessimism;
    // Pure noise: whatever the scan finds, the held-out halves do not support it.
    auto gh = split_test::random_gradients(rng, c.rows, nullptr);
    node.grad = std::move(gh.grad);
    node.hess = std::move(gh.hess);
    node.rows = split_test::all_rows(c.rows);
    finish_node(node);
    SplitSettings s;
    s.seed = 11;
    s.min_child_weight = 0.5;
    std::vector<double> sg(12), sh(12);
    // The gain before any audit, from which the expected blend is built by hand.
    const SplitCandidate scanned = scan_feature_from_rows(rows_of(node), 1, sg, sh, s, 0);
    ASSERT_GT(scanned.gain, 0.0);
    double want = scanned.gain;
    if (c.weight > 0.0) {
      // The audit seed is the node seed XORed with the feature number times this constant; for
      // feature 1 that is the constant itself.
      const auto halves = audit_split_half_sample(rows_of(node), s.lambda, s.l1, s.min_child_weight,
                                                  scanned, s.seed ^ 0x9E3779B97F4A7C15ULL);
      ASSERT_TRUE(halves.has_value()) << c.rows;
      const double held = halves->first + halves->second;
      // The audit can lower a gain but not raise it. With a scanned gain of 10, a held-out sum of
      // 2 and weight 0.32, the blend is 6.8 + 0.64 = 7.44. A held-out sum of 20 would give 13.2,
      // which is capped at 10.
      want = std::min(scanned.gain, (1.0 - c.weight) * scanned.gain + c.weight * held);
      // Confirms that the audit changed the gain; otherwise a search that skipped it would pass as
      // well.
      EXPECT_LT(want, scanned.gain);
    }
    const SplitCandidate got = find_best_split_from_rows(rows_of(node), s, node.features, sg, sh);
    // Compared exactly, so the blend above has to keep the same order of operations as the search.
    // An algebraically equal form could differ in the last bit.
    EXPECT_EQ(got.gain, want) << c.rows << " rows, pessimism " << c.pessimism;
    const NodeHistogram hist = histogram_of(node);
    const RowGradients audit{node.grad, node.hess, node.rows};
    EXPECT_EQ(find_best_split_from_histograms(hist, node.features, node.data, &audit,
                                              {node.g, node.h}, s, {})
                  .gain,
              want);
    // Without audit rows the histogram search keeps the scanned gain.
    EXPECT_EQ(find_best_split_from_histograms(hist, node.features, node.data, nullptr,
                                              {node.g, node.h}, s, {})
                  .gain,
              scanned.gain);
  }
}

// The winner of auditing every candidate and then comparing them in list order (by score under
// a prior): what the searches must return, although they audit only candidates that can win.
struct AuditedPick {
  std::size_t at = 0;      // index into the feature list; the list's length for no split
  std::size_t before = 0;  // the same for the scores before the audits
  // Stays the no-split record when no score beats minus infinity, so it can be compared directly
  // with what a search returns.
  SplitCandidate best = no_split_candidate(0);
};

// The scan is a parameter so that each search is checked against a reference built from its own
// kind of scan. If gains 5 and 4 are audited down to 3 and 3.5, before is 0 and at is 1: the
// audits changed the winner.
template <class Scan>
AuditedPick audit_every_candidate(const NodeRows& node, const SplitSettings& s,
                                  std::span<const uint64_t> features, std::span<const double> prior,
                                  Scan scan) {
  AuditedPick pick;
  pick.at = pick.before = features.size();
  double best = -kInf;
  double best_before = -kInf;
  for (std::size_t i = 0; i < features.size(); ++i) {
    SplitCandidate c = scan(features[i]);
    // Must be read before the audit, which overwrites c.gain in place.
    const double before = prior_weighted_score(c.gain, prior, features[i]);
    if (before > best_before) {
      best_before = before;
      pick.before = i;
    }
    audit_split_candidate(node, s, c);
    const double score = prior_weighted_score(c.gain, prior, features[i]);
    // The strict comparison does three jobs: on equal scores the feature listed first stays, a NaN
    // score is passed over, and a score of minus infinity never counts as a split.
    if (score > best) {
      best = score;
      pick.at = i;
      // Stores the candidate with its audited gain, not the weighted score; the prior affects only
      // the choice.
      pick.best = c;
    }
  }
  return pick;
}

TEST(NodeSearch, AuditedSearchesPickWhatAuditingEveryCandidatePicks) {
  // Noise gradients give every feature a gain of the same order, so the audits reorder the
  // features now and then; a feature listed twice ties with itself (the audit is keyed by the
  // feature), and a prior of 0 ties its features at score 0.
  struct Case {
    const char* name;
    std::size_t rows;
    double pessimism;
    uint64_t seed;
    std::vector<uint64_t> features;  // empty: every feature
    bool with_prior;
  };
  const std::vector<double> prior = {1.0, 0.0, 1.5, 0.0, 1.0, 0.7, 1.0, 2.0};
  // The second number is the size of the data, of which mixed_node puts about 80% into the node.
  // So 120 gives about 96 rows, right at the audit's limit, and 90 gives about 72, below it.
  const std::vector<Case> cases = {
      {"weak pessimism", 3000, 0.05, 1, {}, false},
      {"strong pessimism", 3000, 0.3, 2, {}, false},
      {"strong pessimism, other noise", 3000, 0.3, 3, {}, false},
      {"small node", 120, 0.3, 4, {}, false},
      {"below the audit's rows", 90, 0.3, 5, {}, false},
      {"features listed twice", 2000, 0.3, 6, {4, 1, 4, 6, 1, 6, 0}, false},
      {"with a prior", 3000, 0.3, 7, {}, true},
      {"with a prior, features listed twice", 2000, 0.2, 8, {3, 1, 3, 1, 7, 7}, true},
      {"large node on the pool", 20000, 0.3, 9, {}, false},
  };
  bool reordered = false;
  for (const Case& c : cases) {
    Node node = mixed_node(c.rows, 100 + c.seed);
    Rng rng(c.seed);
    auto gh = split_test::random_gradients(rng, c.rows, nullptr);
    node.grad = std::move(gh.grad);
    node.hess = std::move(gh.hess);
    // Needed again because the gradients were just replaced by noise; the sums from mixed_node
    // belong to the old ones.
    finish_node(node);
    node.data.split_pessimism = c.pessimism;
    // Has to follow finish_node, which would overwrite this list with every feature in order.
    if (!c.features.empty()) node.features = c.features;
    SplitSettings s;
    s.seed = 40 + c.seed;
    s.min_child_weight = 1.0;
    const std::span<const double> p =
        c.with_prior ? std::span<const double>(prior) : std::span<const double>();
    const NodeHistogram hist = histogram_of(node);
    const HistogramLayout& layout = *hist.layout;
    const RowGradients audit{node.grad, node.hess, node.rows};
    std::vector<double> sg(histogram_stride(node.data)), sh(histogram_stride(node.data));
    const AuditedPick by_histogram =
        audit_every_candidate(rows_of(node), s, node.features, p, [&](uint64_t f) {
          // Scans the feature's slot of the same histogram that the search reads, so a mismatch
          // points to the auditing or the comparing and not to different bin sums.
          return scan_feature_histogram(
              node.data, f, feature_slot(hist, layout.slot_of_feature[f], node.g, node.h), s, 0);
        });
    testing_util::for_each_thread_count([&] {
      expect_same(find_best_split_from_histograms(hist, node.features, node.data, &audit,
                                                  {node.g, node.h}, s, p),
                  by_histogram.best, std::string(c.name) + ", histogram search");
    });
    // Collected over all the cases, since a single case need not have audits that change the
    // winner.
    reordered = reordered || by_histogram.at != by_histogram.before;
    if (c.with_prior) continue;  // the row search has no prior
    const AuditedPick by_rows = audit_every_candidate(
        rows_of(node), s, node.features, p,
        [&](uint64_t f) { return scan_feature_from_rows(rows_of(node), f, sg, sh, s, 0); });
    testing_util::for_each_thread_count([&] {
      expect_same(find_best_split_from_rows(rows_of(node), s, node.features, sg, sh), by_rows.best,
                  std::string(c.name) + ", row search");
    });
    reordered = reordered || by_rows.at != by_rows.before;
  }
  // If the audits changed no winner, a search that audited only the best scanned candidate would
  // pass the whole test.
  EXPECT_TRUE(reordered) << "no case where the audits change the winner";
}

// A prior is a weight on a feature's gain, and multiplying blindly goes wrong when the gain is
// negative or minus infinity. The cases pin down which feature wins then.
TEST(NodeSearch, FeatureGainPriorNeverPromotesMissingOrPoorSplits) {
  // Column 0 carries a weak signal, column 1 a strong one, column 2 has one bin (no split).
  const std::size_t n = 400;
  Node node;
  Column weak{std::vector<uint16_t>(n), 4, false}, strong{std::vector<uint16_t>(n), 4, false};
  Column flat{std::vector<uint16_t>(n, 0), 1, false};
  node.grad.resize(n);
  node.hess.assign(n, 1.0);
  Rng rng(6);
  for (std::size_t r = 0; r < n; ++r) {
    // The two columns vary independently: every 16 consecutive rows hold each pair of codes once.
    // Row 6 has weak code 2 and strong code 1, so its gradient is 0.3 - 1.0 = -0.7, plus noise of
    // at most 0.05 either way.
    weak.codes[r] = static_cast<uint16_t>(r % 4);
    strong.codes[r] = static_cast<uint16_t>((r / 4) % 4);
    node.grad[r] = (weak.codes[r] < 2 ? -0.3 : 0.3) + (strong.codes[r] < 2 ? -1.0 : 1.0) +
                   0.1 * (rng.next_f64() - 0.5);
  }
  node.data = make_binned({weak, strong, flat});
  node.rows = split_test::all_rows(n);
  finish_node(node);
  const NodeHistogram hist = histogram_of(node);
  std::vector<double> sg(4), sh(4);
  auto scanned_gain = [&](uint64_t f, const SplitSettings& s) {
    return scan_feature_from_rows(rows_of(node), f, sg, sh, s, 0).gain;
  };
  SplitSettings positive;
  SplitSettings poor;
  poor.gamma = 1e4;  // every split loses; the weak one loses more
  // The poor cases rest on this order: both gains are losses and feature 1 has the smaller one, so
  // it should win unless the prior wrongly favours feature 0.
  ASSERT_LT(scanned_gain(0, poor), scanned_gain(1, poor));
  ASSERT_LT(scanned_gain(1, poor), 0.0);
  struct Case {
    const char* name;
    const SplitSettings* s;
    std::vector<double> prior;
    uint64_t winner;
  };
  // Plain products would pick the wrong feature: -1 times minus infinity is plus infinity, 0 times
  // a loss is zero, and -2 times a loss is positive, each above the score of feature 1. With a
  // positive gain the prior does act, as the cases with priors 0 and 1000 show.
  const Case cases[] = {
      {"no split with a negative prior", &positive, {1.0, 1.0, -1.0}, 1},
      {"no split with a zero prior", &positive, {0.0, 1.0, 0.0}, 1},
      {"zero prior on a poor split", &poor, {0.0, 1.0, 1.0}, 1},
      {"NaN prior on a poor split", &poor, {kNaN, 1.0, 1.0}, 1},
      {"negative prior on a poor split", &poor, {-2.0, 1.0, 1.0}, 1},
      {"zero prior discounts a strong split", &positive, {1.0, 0.0, 1.0}, 0},
      {"a large prior lifts a weak split", &positive, {1000.0, 1.0, 1.0}, 0},
      {"no prior", &positive, {}, 1},
  };
  // Feature 1 comes last, so where it is the expected winner it has to win by its score and not by
  // its place in the list.
  const std::vector<uint64_t> candidates = {2, 0, 1};
  for (const Case& c : cases) {
    const SplitCandidate got = find_best_split_from_histograms(hist, candidates, node.data, nullptr,
                                                               {node.g, node.h}, *c.s, c.prior);
    EXPECT_EQ(got.feature, c.winner) << c.name;
    EXPECT_EQ(got.gain, scanned_gain(c.winner, *c.s)) << c.name << ": the gain is unweighted";
  }
}

TEST(NodeSearch, NaNGainsNeverWin) {
  // A NaN gradient makes every gain of the node NaN: no feature wins and the result is the
  // no-split record, not a candidate with a NaN gain.
  Node node = mixed_node(500, 10);
  // Indexing through node.rows makes sure that the poisoned row belongs to the node. The call to
  // finish_node that follows carries the NaN into node.g.
  node.grad[node.rows[3]] = kNaN;
  finish_node(node);
  const NodeHistogram hist = histogram_of(node);
  SplitSettings s;
  std::vector<double> sg(256), sh(256);
  EXPECT_EQ(find_best_split_from_rows(rows_of(node), s, node.features, sg, sh).gain, -kInf);
  EXPECT_EQ(find_best_split_from_histograms(hist, node.features, node.data, nullptr,
                                            {node.g, node.h}, s, {})
                .gain,
            -kInf);
  // A NaN on a row outside the node changes nothing.
  Node other = mixed_node(500, 10);
  const uint32_t outside = 0;
  // Row 0 may or may not have been drawn into the node, and the list is shuffled, so it is removed
  // by value.
  other.rows.erase(std::remove(other.rows.begin(), other.rows.end(), outside), other.rows.end());
  other.hess[outside] = kNaN;
  // Sums only the remaining rows, so other.h stays finite even though hess[0] is NaN.
  finish_node(other);
  EXPECT_TRUE(
      std::isfinite(find_best_split_from_rows(rows_of(other), s, other.features, sg, sh).gain));
}

// Only features 0 and 2 get a slot. Candidate 3 exists in the data but has no slot, and 99 lies
// beyond the eight features. Both must be skipped, which leaves 2 as the winner.
TEST(NodeSearch, HistogramSearchSkipsFeaturesWithoutASlot) {
  const Node node = mixed_node(500, 7);
  HistogramPool pool = make_histogram_pool(node.data, std::vector<uint64_t>{0, 2});
  NodeHistogram hist = histogram_pool_acquire(pool);
  build_node_histograms(node.data, {node.grad, node.hess, node.rows}, hist,
                        /*sparse_blocks=*/false);
  SplitSettings s;
  const std::vector<uint64_t> candidates = {3, 2, 99};
  const SplitCandidate c = find_best_split_from_histograms(hist, candidates, node.data, nullptr,
                                                           {node.g, node.h}, s, {});
  EXPECT_EQ(c.feature, 2u);
  const std::vector<uint64_t> none = {1, 99};
  EXPECT_EQ(
      find_best_split_from_histograms(hist, none, node.data, nullptr, {node.g, node.h}, s, {}).gain,
      -kInf);
}

TEST(HeldOutSplitGain, LossOfTheUnsplitNodeMinusItsChildrenOnTheOtherRows) {
  const BinnedData d = make_binned({Column{{0, 0, 1, 1, 0, 1}, 2, false}});
  const std::vector<double> g = {-2.0, -1.0, 3.0, 2.0, -1.5, 1.0};
  const std::vector<double> h = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  SplitCandidate c = no_split_candidate(0);
  c.gain = 1.0;
  c.threshold_bin = 0;
  const std::vector<uint32_t> fit = {0, 2, 4}, eval = {1, 3, 5};
  // Each leaf value is w = -G / (H + lambda) from the fit rows, and its loss on the evaluation
  // rows is G * w + 0.5 * H * w * w. The unsplit node's loss is about 0.273, the left child's
  // -0.486 and the right child's -2.25, so the gain is about 3.01.
  const double lambda = 1.0;
  // Fit: G = -0.5, H = 3; left rows 0 and 4 (G -3.5, H 2); right row 2 (G 3, H 1).
  const double wp = 0.5 / 4.0, wl = 3.5 / 3.0, wr = -3.0 / 2.0;
  // Evaluation: G = 2, H = 3; left row 1 (G -1, H 1); right rows 3 and 5 (G 3, H 2).
  const double want = (2.0 * wp + 0.5 * 3.0 * (wp * wp)) - (-1.0 * wl + 0.5 * 1.0 * (wl * wl)) -
                      (3.0 * wr + 0.5 * 2.0 * (wr * wr));
  const NodeRows fit_node{&d, g, h, fit, -0.5, 3.0};
  const NodeRows eval_node{&d, g, h, eval, 2.0, 3.0};
  EXPECT_DOUBLE_EQ(held_out_split_gain(fit_node, eval_node, lambda, 0.0, 0.5, c), want);
  // No evaluation rows, or a fit side below mcw: minus infinity.
  EXPECT_EQ(held_out_split_gain(fit_node, with_rows(eval_node, {}, 0.0, 0.0), lambda, 0.0, 0.5, c),
            -kInf);
  // With a minimum child weight of 1.5 the right fit side, a single row with hessian 1, is too
  // light; the left side with 2 would still pass.
  EXPECT_EQ(held_out_split_gain(fit_node, eval_node, lambda, 0.0, 1.5, c), -kInf);
  // Too few rows to audit.
  EXPECT_FALSE(audit_split_half_sample(fit_node, lambda, 0.0, 0.5, c, 1).has_value());
}

// Builds the two halves independently with the same row hash, so a change to the hash, to the
// seed's place in it or to which half comes first shows up here.
TEST(AuditSplitHalfSample, HashesRowsIntoTwoHalvesAndMeasuresEachOnTheOther) {
  const std::size_t n = 300;
  Rng rng(12);
  const Column col = split_test::random_column(rng, n, 10, false, 0.1);
  const BinnedData d = make_binned({col});
  const auto gh = split_test::random_gradients(rng, n, &col);
  const auto rows = split_test::some_rows(rng, n, 0.7);
  const auto [g, h] = sum_grad_hess_over_rows(gh.grad, gh.hess, rows);
  SplitCandidate c = no_split_candidate(0);
  c.gain = 1.0;
  c.threshold_bin = 4;
  c.missing_goes_left = false;
  const uint64_t seed = 0x1234567ULL;
  std::vector<uint32_t> a, b;
  for (uint32_t r : rows) {
    uint64_t x = uint64_t{r} * 0xD6E8FD9D50D51735ULL;
    x ^= seed;
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    ((((x >> 33) ^ x) & 1u) == 0 ? a : b).push_back(r);
  }
  const auto [ga, ha] = sum_grad_hess_over_rows(gh.grad, gh.hess, a);
  const NodeRows node{&d, gh.grad, gh.hess, rows, g, h};
  const NodeRows half_a = with_rows(node, a, ga, ha);
  // The second half's sums come from subtraction, not from another pass over b. The gains are
  // compared exactly, and summing b directly could differ in the last bits.
  const NodeRows half_b = with_rows(node, b, g - ga, h - ha);
  // Leaf values are fitted on one half and measured on the other, then the roles are swapped; the
  // order of the returned pair depends on which half was fitted first.
  const double g1 = held_out_split_gain(half_a, half_b, 1.0, 0.0, 1.0, c);
  const double g2 = held_out_split_gain(half_b, half_a, 1.0, 0.0, 1.0, c);
  const auto got = audit_split_half_sample(node, 1.0, 0.0, 1.0, c, seed);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, g1);
  EXPECT_EQ(got->second, g2);
  // A half that cannot carry the minimum child weight: nothing.
  EXPECT_FALSE(audit_split_half_sample(node, 1.0, 0.0, 1e6, c, seed).has_value());
}

TEST(SumGradHessOverRows, SumsInListOrderAndRefusesRowsBeyondTheVectors) {
  const std::vector<double> g = {1.0, 2.0, 4.0}, h = {0.5, 0.25, 0.125};
  // A row listed twice counts twice: 4 + 1 + 4 = 9 for the gradients and 0.125 + 0.5 + 0.125 =
  // 0.75 for the hessians.
  const auto [sg, sh] = sum_grad_hess_over_rows(g, h, std::vector<uint32_t>{2, 0, 2});
  EXPECT_EQ(sg, 9.0);
  EXPECT_EQ(sh, 0.75);
  EXPECT_THROW(sum_grad_hess_over_rows(g, h, std::vector<uint32_t>{3}), InternalFault);
}

// Long lists: in row order, climbing at every 4,096th entry but not in between, and shuffled (a
// gradient-based sample's order); each gives the plain chain of additions in list order, to the
// bit, on 1, 2 and 8 threads, and a row beyond the vectors late in the list is refused on each.
// The values span many powers of two, so that any other order of addition shows.
TEST(SumGradHessOverRows, LongListsSumInListOrderOnEveryThreadCount) {
  const std::size_t n = 70000;
  Rng rng(31);
  std::vector<double> g(n), h(n);
  for (std::size_t r = 0; r < n; ++r) {
    g[r] = (rng.next_f64() - 0.5) * std::ldexp(1.0, static_cast<int>(rng.uniform_below(40)));
    h[r] = rng.next_f64() * std::ldexp(1.0, static_cast<int>(rng.uniform_below(40)));
  }
  std::vector<uint32_t> in_order(n);
  for (std::size_t r = 0; r < n; ++r) in_order[r] = static_cast<uint32_t>(r);
  std::vector<uint32_t> climbing_at_stride = in_order;
  // Positions 5 and 9000 are not multiples of 4,096, so entries 0, 4096, 8192 and so on still
  // climb although the list is out of order. A check that looks only at those entries would take
  // it for sorted.
  std::swap(climbing_at_stride[5], climbing_at_stride[9000]);
  std::vector<uint32_t> shuffled = in_order;
  rng.shuffle(std::span<uint32_t>(shuffled));
  std::vector<uint32_t> shuffled_part(shuffled.begin(), shuffled.begin() + 20000);
  for (const std::vector<uint32_t>* rows :
       {&in_order, &climbing_at_stride, &shuffled, &shuffled_part}) {
    // The reference is one sequential chain of additions; partial sums merged at the end would
    // round differently on these values.
    double want_g = 0.0;
    double want_h = 0.0;
    for (uint32_t r : *rows) {
      want_g += g[r];
      want_h += h[r];
    }
    std::vector<uint32_t> beyond = *rows;
    // The value n is the first row past the vectors. Placed third from the end, it is found only
    // if the check covers the whole list.
    beyond[beyond.size() - 3] = static_cast<uint32_t>(n);
    testing_util::for_each_thread_count([&] {
      const auto [sg, sh] = sum_grad_hess_over_rows(g, h, *rows);
      EXPECT_TRUE(testing_util::same_bits(sg, want_g));
      EXPECT_TRUE(testing_util::same_bits(sh, want_h));
      EXPECT_THROW(sum_grad_hess_over_rows(g, h, beyond), InternalFault);
    });
  }
}

// The base search gives the fallback, and the pair step may only replace it. With the default
// config, where the step is off, the result must equal the base.
TEST(NodeSearch, CategoricalPairStepRunsOnlyWhenEnabled) {
  const Node node = mixed_node(600, 8);
  SplitSettings s;
  std::vector<double> sg(256), sh(256);
  JitCatPairConfig config;
  const SplitCandidate base = find_best_split_from_rows(rows_of(node), s, node.features, sg, sh);
  expect_same(find_best_split_with_cat_pair(rows_of(node), s, node.features, sg, sh, config, 0),
              base, "pair search off");
  // Enabled: the pair is taken only when its gain is strictly greater than the base's.
  config.enabled = true;
  const SplitCandidate with =
      find_best_split_with_cat_pair(rows_of(node), s, node.features, sg, sh, config, 0);
  const SplitCandidate pair =
      find_cat_pair_split(rows_of(node), s, base.gain, node.features, 0, config);
  // On equal gains the base split stays, so the branch below requires the unchanged base candidate
  // in every field that expect_same compares.
  if (pair.gain > base.gain) {
    EXPECT_TRUE(with.is_cat_pair);
    EXPECT_TRUE(same_bits(with.gain, pair.gain));
  } else {
    expect_same(with, base, "pair not better");
  }
}

// Valid rows are 0 to 99, so 100 is the first one out of range. finish_node is deliberately not
// run again: its own sum would throw first, outside the expectation, before the search was
// reached.
TEST(NodeSearch, RowsBeyondTheDataAreAFault) {
  Node node = mixed_node(100, 9);
  node.rows.push_back(100);
  SplitSettings s;
  std::vector<double> sg(256), sh(256);
  EXPECT_THROW(find_best_split_from_rows(rows_of(node), s, node.features, sg, sh), InternalFault);
}

// The root's sums over rows listed in order, read straight from the vectors as two chains, are
// the list-order sums to the bit on any thread count, NaN and infinities included.
TEST(NodeSearch, SumsOverFirstRowsMatchListOrder) {
  Rng rng(17);
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{50000}}) {
    // Three entries more than are summed, so reading past the first n would change the result.
    std::vector<double> grad(n + 3), hess(n + 3);
    for (std::size_t i = 0; i < grad.size(); ++i) {
      grad[i] = (rng.next_f64() - 0.5) * std::ldexp(1.0, static_cast<int>(i % 40) - 20);
      hess[i] = rng.next_f64();
    }
    // Places an infinity among the gradients and a NaN among the hessians, both within the first
    // seven rows; each must affect its own sum alone.
    if (n == 7) {
      grad[3] = std::numeric_limits<double>::infinity();
      hess[5] = std::numeric_limits<double>::quiet_NaN();
    }
    std::vector<uint32_t> rows = testing_util::all_rows(n);
    const auto want = sum_grad_hess_over_rows(grad, hess, rows);
    testing_util::for_each_thread_count([&] {
      const auto got = sum_grad_hess_over_first_rows(grad, hess, n);
      EXPECT_TRUE(testing_util::same_bits(got.first, want.first)) << n;
      EXPECT_TRUE(testing_util::same_bits(got.second, want.second)) << n;
    });
  }
  const std::vector<double> two(2, 1.0);
  EXPECT_THROW(sum_grad_hess_over_first_rows(two, two, 3), InternalFault);
}

// The permutation test's shared pass over the row-major codes gives every feature the candidate
// of its own pass over the gathered pairs, on any share of the features a pass: two-bin columns
// beyond those a pass keeps in registers, wider and categorical ones, a single-bin one; rows in
// any order, gradients with exact zeros of both signs. It declines a matrix without the one-byte
// copy and a feature with missing values.
TEST(NodeSearch, SharedRowMajorPairScansMatchEachFeaturesOwnPass) {
  const std::size_t n = 3000;
  Rng rng(41);
  std::vector<Column> cols;
  for (int k = 0; k < 8; ++k) cols.push_back(split_test::random_column(rng, n, 2, false, 0.0));
  cols.push_back(split_test::random_column(rng, n, 15, false, 0.0));
  cols.push_back(split_test::random_column(rng, n, 53, false, 0.0));
  cols.push_back(split_test::random_column(rng, n, 9, true, 0.0));
  cols.push_back(Column{std::vector<uint16_t>(n, 0), 1, false});
  BinnedData data = make_binned(cols);
  std::vector<uint64_t> features(cols.size());
  std::iota(features.begin(), features.end(), uint64_t{0});
  auto gh = split_test::random_gradients(rng, n, &cols[9]);
  // Every 37th gradient becomes a zero, positive at even and negative at odd positions, since the
  // sign of a zero is visible when bits are compared.
  for (std::size_t i = 0; i < n; i += 37) gh.grad[i] = i % 2 == 0 ? 0.0 : -0.0;
  const std::vector<uint32_t> some = split_test::some_rows(rng, n, 0.7);
  std::vector<GradHess> pairs(n);
  // Pairs are indexed by position in the row list, not by row number. Reversing the gradients
  // makes a scan that looks them up by row in the node's own vectors give different sums.
  for (std::size_t i = 0; i < n; ++i) pairs[i] = {gh.grad[n - 1 - i], gh.hess[i]};
  SplitSettings s;
  s.min_child_weight = 0.5;
  std::vector<SplitCandidate> got(features.size());
  const GatheredRows without_copy{&data, some, pairs, 1.0, 2.0};
  // Has to run before the copy is made below, because without_copy points at the same data. The
  // sums of 1.0 and 2.0 are arbitrary, since the scan is expected to decline.
  EXPECT_FALSE(scan_features_from_pairs_row_major(without_copy, features, s, 1, got));
  ensure_row_major_bins(data);
  for (const std::vector<uint32_t>& rows : {split_test::all_rows(n), some}) {
    double g = 0.0, h = 0.0;
    // Takes the first rows.size() pairs, matching how the scans pair position i with rows[i].
    for (std::size_t i = 0; i < rows.size(); ++i) g += pairs[i].grad, h += pairs[i].hess;
    const GatheredRows node{&data, rows, pairs, g, h};
    std::vector<double> sg(64), sh(64);
    // There are twelve features, so 1 puts them all into one pass and 12 makes as many passes as
    // there are features.
    for (const std::size_t groups : {1, 3, 12}) {
      ASSERT_TRUE(scan_features_from_pairs_row_major(node, features, s, groups, got));
      for (std::size_t k = 0; k < features.size(); ++k) {
        const SplitCandidate want = scan_feature_from_pairs(node, features[k], sg, sh, s, 0);
        expect_same(got[k], want,
                    std::to_string(rows.size()) + " rows, feature " + std::to_string(k) + ", " +
                        std::to_string(groups) + " passes");
      }
    }
  }
  cols.push_back(split_test::random_column(rng, n, 4, false, 0.3));
  BinnedData with_missing = make_binned(cols);
  // The copy is made here so that the refusal can only come from the missing values. One such
  // column in the list is enough to decline the whole call, though feature 0 has none.
  ensure_row_major_bins(with_missing);
  const GatheredRows missing_node{&with_missing, some, pairs, 1.0, 2.0};
  const std::vector<uint64_t> with_last = {0, cols.size() - 1};
  EXPECT_FALSE(scan_features_from_pairs_row_major(missing_node, with_last, s, 1, got));
}

// The audits' register passes (rows checked once) against the pass that checks row by row: the
// held-out gains to the bit, from the node's gradients and from gathered pairs, for threshold
// and categorical candidates, on rows in any order with exact zeros of both signs.
TEST(NodeSearch, RegisterAuditsMatchTheCheckingPass) {
  const std::size_t n = 2500;
  Rng rng(43);
  const std::vector<Column> cols = {split_test::random_column(rng, n, 2, false, 0.0),
                                    split_test::random_column(rng, n, 20, false, 0.1),
                                    split_test::random_column(rng, n, 9, true, 0.0)};
  Node node;
  node.data = make_binned(cols);
  auto gh = split_test::random_gradients(rng, n, &cols[1]);
  for (std::size_t i = 0; i < n; i += 29) gh.grad[i] = i % 2 == 0 ? 0.0 : -0.0;
  node.grad = std::move(gh.grad);
  node.hess = std::move(gh.hess);
  std::vector<GradHess> pairs(n);
  // Since 7 and 2,500 share no factor, this is a permutation of the gradients. It keeps the zeros
  // of both signs but ties each value to a list position, not to its row.
  for (std::size_t i = 0; i < n; ++i) pairs[i] = {node.grad[(i * 7) % n], node.hess[i]};
  // Set up by hand instead of taken from a scan, so bins 0 to 8 and the missing rows go left
  // whatever the gradients are.
  SplitCandidate threshold;
  threshold.feature = 1;
  threshold.threshold_bin = 8;
  threshold.missing_goes_left = true;
  threshold.gain = 1.0;
  SplitCandidate category;
  category.feature = 2;
  category.is_categorical = true;
  // Bits 0, 2, 3 and 5 are set, so those four of the nine categories go left.
  category.left_mask = {0b101101};
  category.gain = 1.0;
  for (const std::vector<uint32_t>& rows :
       {split_test::all_rows(n), split_test::some_rows(rng, n, 0.5)}) {
    node.rows = rows;
    finish_node(node);
    // Taken after finish_node so that the view carries the sums of the current row list.
    const NodeRows view = rows_of(node);
    double pg = 0.0, ph = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) pg += pairs[i].grad, ph += pairs[i].hess;
    const AuditRows gathered{rows, n, pg, ph, 1.0, 0.0, 0.5};
    for (const SplitCandidate& c : {threshold, category}) {
      for (const uint64_t seed : {1ull, 0xDEADBEEFull}) {
        // Decides the side for one row at a time through the candidate; this is the slow reference
        // that the register passes have to match.
        auto goes_left = [&](std::size_t, uint32_t r) {
          return candidate_goes_left(c, node.data, r);
        };
        const auto want = audit_half_sample_with(view, 1.0, 0.0, 0.5, seed, goes_left);
        const auto got = audit_split_half_sample(view, 1.0, 0.0, 0.5, c, seed);
        ASSERT_TRUE(want.has_value() && got.has_value());
        EXPECT_TRUE(same_bits(got->first, want->first) && same_bits(got->second, want->second))
            << rows.size() << " rows, seed " << seed;
        // From gathered pairs: the audited gain, against the blend of the checking pass's gains.
        const uint64_t audit_seed = seed ^ (c.feature * 0x9E3779B97F4A7C15ULL);
        const auto held = audit_halves(gathered, audit_seed, goes_left,
                                       [&](std::size_t i, uint32_t) { return pairs[i]; });
        ASSERT_TRUE(held.has_value());
        SplitSettings s;
        s.lambda = 1.0;
        s.min_child_weight = 0.5;
        s.seed = seed;
        node.data.split_pessimism = 0.25;
        SplitCandidate audited = c;
        audited.gain = 50.0;
        audit_split_candidate(GatheredRows{&node.data, rows, pairs, pg, ph}, s, audited);
        // The weights belong to the pessimism of 0.25 set above: 0.32 for the held-out gains and
        // 0.68 for the candidate's own gain of 50, with 50 as the upper limit.
        const double blended = 0.68 * 50.0 + 0.32 * (held->first + held->second);
        EXPECT_TRUE(same_bits(audited.gain, std::min(50.0, blended)))
            << rows.size() << " rows, seed " << seed << ": " << audited.gain;
        // Puts the data back as built, so the next round starts without pessimism.
        node.data.split_pessimism = 0.0;
      }
    }
  }
}

TEST(AuditHalves, MarkingFourRowsAtATimeGivesEveryRowItsOwnHalf) {
  // Row numbers across the whole 32-bit range (the hash multiplies them in 64 bits) and lists
  // whose length is not a multiple of four, under seeds with high bits set.
  Rng rng(12);
  std::vector<uint32_t> rows = {0u, 1u, 0xFFFFFFFFu, 0x80000000u, 12345u};
  for (int i = 0; i < 1000; ++i) rows.push_back(static_cast<uint32_t>(rng.next_u64()));
  for (const uint64_t seed : {uint64_t{0}, uint64_t{0x9E3779B97F4A7C15}, ~uint64_t{0}}) {
    // Covers an empty list, a remainder without a full group of four, exactly one group, and 1,005
    // rows, which is 251 groups and one row over.
    for (const std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{4}, rows.size()}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << n << " rows");
      // The filler differs from both values that can be written, 0 and 0x80, so a skipped entry
      // shows; the extra last entry catches a write past the end.
      std::vector<uint8_t> out(n + 1, 0xAB);
      const std::size_t count = mark_audit_halves(rows.data(), n, seed, 0x80, out.data());
      std::size_t expected = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const uint64_t half = audit_half_of(rows[i], seed);
        // The half is 0 or 1, so adding it counts the rows of the second half, which is the number
        // the marking function must return.
        expected += half;
        ASSERT_EQ(out[i], half != 0 ? 0x80 : 0) << "row " << rows[i];
      }
      EXPECT_EQ(count, expected);
      EXPECT_EQ(out[n], 0xAB);  // nothing written beyond the list
    }
  }
}

}  // namespace

}  // namespace orvane
