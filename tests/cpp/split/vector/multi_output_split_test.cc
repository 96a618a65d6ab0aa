/*
 * Checks the multi-output split search against scorers that work straight from the rows, and
 * against itself under different data sources, thread counts and scratch reuse. A seeded fixture
 * supplies the bin codes, gradients, hessians and probabilities; the row-based helpers rebuild
 * scores from them, and the tests compare the returned candidate with that result. Comparisons
 * with the row-based scorers allow 1e-9, because the sums are taken in another order, while
 * comparisons between two runs of the search demand equal bits. Ties matter throughout: the first
 * feature in list order and the missing-goes-left direction must win, so the order of loops and
 * feature lists is part of what is tested.
 */
#include "split/vector/multi_output_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/rng.h"
#include "platform/status.h"
#include "split/scan/gain.h"
#include "split/vector/leaf_vector.h"
#include "testing/k_output_fixture.h"
#include "testing/split_test_util.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

using V = std::vector<double>;
using split_test::Column;
// Stands for "no admissible split": the searches below must return this gain when no threshold can
// be used, and the row-based scorers start from it or return it.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// A seeded node of a vector-leaf tree: numeric features, softmax-like gradients and
// probabilities of K outputs.
using Fixture = split_test::KOutputNode;

// Draws everything from one generator in a fixed order: the columns, then the probabilities and
// label of the rows, then the row sample. The same arguments therefore rebuild the same node, and
// since the sample comes last, row_share changes which rows are in the node but not the data
// behind them. An entry in bins is the bin count of one feature, and at least one entry is needed
// because the signal reads cols[0].
Fixture make_fixture(uint64_t seed, std::size_t k, std::size_t n, std::vector<uint64_t> bins,
                     double missing, double row_share = 1.0, bool categorical = false) {
  Rng rng(seed);
  std::vector<Column> cols;
  for (const uint64_t b : bins)
    cols.push_back(split_test::random_column(rng, n, b, categorical, missing));
  Fixture f = split_test::make_k_output_node(k, cols, true, [&](Fixture& node, std::size_t r) {
    double total = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      // The 0.1 keeps each raw weight above zero, so no output starts with a vanishing
      // probability. The raw weights do not sum to one, which is why their total is handed on with
      // the row.
      node.prob[r * k + j] = 0.1 + rng.next_f64();
      total += node.prob[r * k + j];
    }
    const std::size_t label = rng.uniform_below(static_cast<uint32_t>(k));
    split_test::set_softmax_row(node, r, total, label, 1e-3);
    // The first feature carries signal for output 0.
    const uint16_t c0 = cols[0].codes[r];
    // Plain index r addresses output 0, since gradients are stored output by output at j * n + r.
    // The halving is an integer division: with 6 bins the codes 0, 1 and 2 get the extra 0.3, and
    // with a single bin 1 / 2 is 0, so no row gets it. Missing rows never carry the signal.
    if (c0 != kMissingBin && c0 < bins[0] / 2) node.grad[r] += 0.3;
  });
  split_test::take_rows(
      f, row_share < 1.0 ? split_test::some_rows(rng, n, row_share) : split_test::all_rows(n));
  return f;
}

// Scores written out from the rows of each side, independently of the histograms.
struct Brute {
  // The defaults describe a search that found nothing: no gain, feature 0, threshold 0, missing
  // rows to the left.
  double gain = kNegInf;
  uint64_t feature = 0, threshold = 0;
  bool missing_left = true;
};

// Sums gradients, hessians and probabilities over the listed rows, then scores them. The diagonal
// score adds g * g / (h + lambda) over the outputs; the coupled one hands the probability sums and
// their pairwise products to cholesky_solve. Besides the score it gives back the hessian total
// over all outputs, for the child weight test, and the per-output sums in hv. An empty side scores
// 0 on the diagonal path as long as lambda is positive.
double side_score(const Fixture& f, const std::vector<uint32_t>& side, double lambda, bool coupled,
                  double& h_total, V& hv) {
  V g(f.k, 0.0), h(f.k, 0.0), s(f.k, 0.0), c(f.k * f.k, 0.0);
  for (const uint32_t r : side) {
    for (std::size_t j = 0; j < f.k; ++j) {
      // The two layouts differ: gradients and hessians lie output by output (j * n + r),
      // probabilities row by row (r * k + j). Mixing them up would still read valid memory in most
      // places and give wrong sums.
      g[j] += f.grad[j * f.n + r];
      h[j] += f.hess[j * f.n + r];
      s[j] += f.prob[r * f.k + j];
      for (std::size_t i = 0; i < f.k; ++i)
        c[j * f.k + i] += f.prob[r * f.k + j] * f.prob[r * f.k + i];
    }
  }
  h_total = 0.0;
  for (const double x : h) h_total += x;
  hv = h;
  if (coupled) {
    // Work arrays for the solver, k * k and k long; their contents are not used after the call.
    V m(f.k * f.k), v(f.k);
    return cholesky_solve(g, s, c, lambda, m, v);
  }
  double score = 0.0;
  for (std::size_t j = 0; j < f.k; ++j) score += g[j] * g[j] / (h[j] + lambda);
  return score;
}

// Tries every threshold of the listed features in both missing directions and rescans the node's
// rows for each one. Its cost grows with rows times thresholds, so it is meant for small nodes.
// Features are visited in the caller's order, which decides between equal gains just as it does in
// the search.
Brute brute_force(const Fixture& f, const std::vector<uint64_t>& features,
                  const MultiOutputSearch& s, bool coupled) {
  // Starting from negative infinity lets the first finite gain in, because adding the 1e-9 margin
  // to negative infinity leaves it unchanged.
  Brute best;
  double h_node = 0.0;
  V hv;
  const double parent = side_score(f, f.rows, s.lambda, coupled, h_node, hv);
  for (const uint64_t feat : features) {
    const uint64_t n_bins = f.data.bin_edges[feat].size();
    const uint16_t* codes = f.data.bin_indices.data() + feat * f.n;
    double h_miss = 0.0;
    for (const uint32_t r : f.rows) {
      if (codes[r] != kMissingBin) continue;
      for (std::size_t j = 0; j < f.k; ++j) h_miss += f.hess[j * f.n + r];
    }
    // A feature pays for its missing rows only when both the missing and the present rows hold
    // some hessian weight. The charge depends on the node's total and not on the threshold: a
    // total of 20 costs 0.5 * ln(21), about 1.52, for every split of that feature, so it can
    // change which feature wins but not which threshold wins within one.
    const double missing =
        h_miss > 1e-12 && h_node - h_miss > 1e-12 ? 0.5 * std::log(1.0 + h_node) : 0.0;
    // Threshold t sends the codes 0 to t left, so the last bin is left out: it would put every
    // present row on the left. A feature with one bin offers no threshold at all.
    for (uint64_t t = 0; t + 1 < n_bins; ++t) {
      // Left is tried first, so when the node has no missing rows and both directions give the
      // same partition, the margin below keeps left.
      for (const bool miss_left : {true, false}) {
        std::vector<uint32_t> left, right;
        for (const uint32_t r : f.rows) {
          const bool l = codes[r] == kMissingBin ? miss_left : codes[r] <= t;
          (l ? left : right).push_back(r);
        }
        double hl = 0.0, hr = 0.0;
        V hlv, hrv;
        const double score = side_score(f, left, s.lambda, coupled, hl, hlv) +
                             side_score(f, right, s.lambda, coupled, hr, hrv);
        double gain = 0.5 * (score - parent) - s.gamma;
        // The penalty uses the per-output hessian sums even when the score is coupled. With lambda
        // 0.7 and an output whose hessian of 2.6 splits into 1.3 and 1.3, the term is 1/2 + 1/2 -
        // 1/3.3, about 0.697; a gain_penalty of 0.5 then takes about 0.174 off the gain.
        if (s.gain_penalty > 0.0) {
          double v = 0.0;
          for (std::size_t j = 0; j < f.k; ++j) {
            v += 1.0 / (hlv[j] + s.lambda) + 1.0 / (hrv[j] + s.lambda) - 1.0 / (f.h[j] + s.lambda);
          }
          gain -= 0.5 * s.gain_penalty * v;
        }
        gain -= missing;
        // The scan's sums differ from these in rounding only: a margin keeps near-ties out.
        if (hl >= s.min_child_weight && hr >= s.min_child_weight && std::isfinite(gain) &&
            gain > best.gain + 1e-9) {
          best = {gain, feat, t, miss_left};
        }
      }
    }
  }
  return best;
}

TEST(MultiOutputSplitTest, AgreesWithABruteForceScorer) {
  struct Case {
    const char* name;
    std::size_t k;
    double missing;
    bool coupled;
    double gain_penalty;
    // Cases that leave out the last two fields get these three features and about 80% of the 120
    // rows.
    std::vector<uint64_t> bins = {6, 9, 4};
    double row_share = 0.8;
  };
  const Case cases[] = {
      {"K=2", 2, 0.0, false, 0.0},
      {"K=2 missing", 2, 0.2, false, 0.0},
      {"K=2 coupling asked but needs three outputs", 2, 0.1, true, 0.0},
      {"K=4 diagonal", 4, 0.0, false, 0.5},
      {"K=4 diagonal missing", 4, 0.15, false, 0.0},
      {"K=4 coupled", 4, 0.0, true, 0.0},
      {"K=4 coupled missing", 4, 0.2, true, 0.3},
      // More bins than node rows: most thresholds have nothing new on the left.
      {"K=3 diagonal, mostly empty bins", 3, 0.1, false, 0.0, {40, 9, 64}, 0.3},
      {"K=3 coupled, mostly empty bins", 3, 0.1, true, 0.0, {40, 9, 64}, 0.3},
  };
  for (const Case& c : cases) {
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      const Fixture f = make_fixture(seed * 31 + c.k, c.k, 120, c.bins, c.missing, c.row_share);
      MultiOutputSearch s;
      s.lambda = 0.7;
      s.gamma = 0.01;
      s.min_child_weight = 0.5;
      s.gain_penalty = c.gain_penalty;
      s.coupled_leaves = c.coupled;
      // The list is deliberately not ascending, so a result that reported the position in the list
      // instead of the feature's own index would show up.
      const std::vector<uint64_t> features = {2, 0, 1};
      MultiOutputScratch w = split_test::multi_output_scratch(f, false);
      const SplitCandidate got =
          find_best_multi_output_split(split_test::multi_output_node(f), features, s, w);
      // Coupling takes effect only from three outputs on, so the K=2 case that asks for it is
      // scored on the diagonal, and the scratch must report it as off after the search.
      const Brute want = brute_force(f, features, s, c.coupled && c.k >= 3);
      EXPECT_EQ(w.coupled, c.coupled && c.k >= 3) << c.name;
      ASSERT_TRUE(std::isfinite(want.gain)) << c.name << " " << seed;
      EXPECT_NEAR(got.gain, want.gain, 1e-9) << c.name << " " << seed;
      EXPECT_EQ(got.feature, want.feature) << c.name << " " << seed;
      EXPECT_EQ(got.threshold_bin, want.threshold) << c.name << " " << seed;
      EXPECT_EQ(got.missing_goes_left, want.missing_left) << c.name << " " << seed;
      EXPECT_FALSE(got.is_categorical);
      // A split of vector leaves has no single left gradient sum, and the candidate marks that
      // with NaN instead of a number that could be mistaken for one.
      EXPECT_TRUE(std::isnan(got.left_grad_sum));
    }
  }
}

TEST(MultiOutputSplitTest, DegenerateFeaturesAndLists) {
  const Fixture f = make_fixture(5, 3, 40, {1, 5}, 0.0);
  MultiOutputSearch s;
  s.min_child_weight = 1e-10;
  MultiOutputScratch w = split_test::multi_output_scratch(f, false);
  // The braces hold a projection vector, the parent score, and the node's probability sums and
  // products. Placeholder values will do here: feature 0 has one bin, so there is no threshold to
  // score.
  const SplitCandidate one = scan_feature_multi_output(0, split_test::multi_output_node(f), s,
                                                       {V{1, 0, -1}, 0.0, {}, {}}, w);
  EXPECT_EQ(one.gain, kNegInf);
  EXPECT_EQ(one.feature, 0u);
  const SplitCandidate none =
      find_best_multi_output_split(split_test::multi_output_node(f), {}, s, w);
  EXPECT_EQ(none.gain, kNegInf);
  EXPECT_EQ(none.feature, 0u);
  EXPECT_TRUE(none.missing_goes_left);
  // Scratch narrower than a feature's bins is a programming fault, not an overrun.
  MultiOutputScratch narrow = make_multi_output_scratch(3, 2, false);
  EXPECT_THROW(find_best_multi_output_split(split_test::multi_output_node(f),
                                            std::vector<uint64_t>{1}, s, narrow),
               InternalFault);
  // Sides lighter than min_child_weight are never chosen.
  s.min_child_weight = 1e9;
  EXPECT_EQ(find_best_multi_output_split(split_test::multi_output_node(f),
                                         std::vector<uint64_t>{0, 1}, s, w)
                .gain,
            kNegInf);
}

// With no missing rows the two directions describe the same partition and have equal gains, so the
// reported direction shows the tie rule alone.
TEST(MultiOutputSplitTest, WithoutMissingRowsBothDirectionsTieAndLeftWins) {
  const Fixture f = make_fixture(9, 3, 60, {5}, 0.0);
  MultiOutputSearch s;
  s.min_child_weight = 1e-10;
  MultiOutputScratch w = split_test::multi_output_scratch(f, false);
  const SplitCandidate c = find_best_multi_output_split(split_test::multi_output_node(f),
                                                        std::vector<uint64_t>{0}, s, w);
  ASSERT_TRUE(std::isfinite(c.gain));
  EXPECT_TRUE(c.missing_goes_left);
  // With noise the two directions draw different factors; the same seed draws the same ones.
  s.random_strength = 0.5;
  s.seed = 77;
  const SplitCandidate a = find_best_multi_output_split(split_test::multi_output_node(f),
                                                        std::vector<uint64_t>{0}, s, w);
  const SplitCandidate b = find_best_multi_output_split(split_test::multi_output_node(f),
                                                        std::vector<uint64_t>{0}, s, w);
  EXPECT_TRUE(split_test::same_bits(a.gain, b.gain));
  // Differing from the noise-free gain proves that the noise was applied at all; without this the
  // equality above would also hold for a setting that is ignored.
  EXPECT_NE(a.gain, c.gain);
}

TEST(MultiOutputSplitTest, ParallelScanEqualsSequentialTiesIncluded) {
  // Wide enough for the parallel scan: 12 features x 9000 rows. Features 3 and 9 are copies of
  // feature 0, so the best gain is tied three ways and the first in list order must win.
  Fixture f = make_fixture(21, 3, 9000, {16, 8, 12, 16, 5, 7, 9, 11, 13, 16, 6, 10}, 0.05);
  const std::size_t n = f.n;
  for (const uint64_t copy : {3u, 9u}) {
    // Copying codes is enough to make full copies because features 0, 3 and 9 were all built with
    // 16 bins, so their bin counts already match. Changing one of those counts means copying the
    // bin edges too.
    std::copy_n(f.data.bin_indices.begin(), n, f.data.bin_indices.begin() + copy * n);
    f.data.feature_has_missing[copy] = f.data.feature_has_missing[0];
  }
  // Feature 9 stands before 3 and 0 here. The winner must therefore be 9, while a tie broken by
  // the lowest index would give 0.
  const std::vector<uint64_t> features = {5, 9, 1, 2, 3, 0, 4, 6, 7, 8, 10, 11};
  MultiOutputSearch s;
  s.min_child_weight = 1e-10;
  s.lambda = 1.0;
  // Noise has to be off, as random factors on the gains would break the three-way tie this test
  // relies on.
  s.random_strength = 0.0;
  const SplitCandidate reference = testing_util::expect_same_on_thread_counts(
      [&] {
        // The scratch is made inside the callback, so no run sees sums left by a run with another
        // thread count.
        MultiOutputScratch w = split_test::multi_output_scratch(f, false);
        return find_best_multi_output_split(split_test::multi_output_node(f), features, s, w);
      },
      [](const SplitCandidate& reference, const SplitCandidate& got) {
        EXPECT_TRUE(split_test::same_bits(got.gain, reference.gain));
        EXPECT_EQ(got.feature, reference.feature);
        EXPECT_EQ(got.threshold_bin, reference.threshold_bin);
        EXPECT_EQ(got.missing_goes_left, reference.missing_goes_left);
      });
  EXPECT_EQ(reference.feature, 9u);
}

// The histograms can be filled from the columns or from the row-major copy of the codes (one
// byte a code, or two when a code is missing or above 255), from rows gathered by the search or
// handed over by the grower, on any number of threads: the split must be the same to the bit.
TEST(MultiOutputSplitTest, HistogramSourcesGiveTheSameSplitBits) {
  struct Case {
    const char* name;
    std::size_t k;
    std::vector<uint64_t> bins;
    double missing;
    bool coupled;
    bool categorical;
    double row_share;
    double random_strength;
  };
  const Case cases[] = {
      {"one-byte codes", 3, {16, 40, 7, 200, 30}, 0.0, false, false, 1.0, 0.0},
      {"two-byte codes with missing rows", 3, {16, 40, 7, 200, 30}, 0.1, false, false, 0.7, 0.0},
      {"codes above 255", 2, {300, 12, 270, 5}, 0.0, false, false, 1.0, 0.0},
      {"coupled", 4, {16, 40, 7, 20}, 0.1, true, false, 1.0, 0.0},
      {"categorical", 3, {5, 9, 12, 30}, 0.05, false, true, 1.0, 0.0},
      {"sparse node with split noise", 3, {64, 50, 90, 33}, 0.05, false, false, 0.08, 0.4},
  };
  for (const Case& c : cases) {
    const Fixture f = make_fixture(43, c.k, 4000, c.bins, c.missing, c.row_share, c.categorical);
    std::vector<uint64_t> features(c.bins.size());
    // The features are listed backwards, so list order and index order differ in every case.
    for (std::size_t i = 0; i < features.size(); ++i) features[i] = features.size() - 1 - i;
    MultiOutputSearch s;
    s.min_child_weight = 1e-10;
    s.lambda = 0.8;
    s.coupled_leaves = c.coupled;
    s.random_strength = c.random_strength;
    s.seed = 5;
    MultiOutputScratch w = split_test::multi_output_scratch(f, false);
    const SplitCandidate reference =
        find_best_multi_output_split(split_test::multi_output_node(f), features, s, w);
    ASSERT_TRUE(std::isfinite(reference.gain)) << c.name;
    EXPECT_EQ(reference.is_categorical, c.categorical) << c.name;
    Fixture g = f;
    // The row-major copy is added to a duplicate of the fixture, which leaves f as the source that
    // is read by columns.
    ensure_row_major_bins(g.data);
    ASSERT_TRUE(has_row_major_bins(g.data)) << c.name;
    std::vector<double> gathered;
    for (const bool row_major : {false, true}) {
      const Fixture& from = row_major ? g : f;
      for (const bool handed_over : {false, true}) {
        MultiOutputNode node = split_test::multi_output_node(from);
        if (handed_over) {
          // The buffer is refilled from the current source before it is handed over, so the node's
          // gathered rows belong to the data it is scanned with.
          gather_multi_output_rows(node, gathered);
          node.gathered = gathered;
        }
        testing_util::for_each_thread_count([&] {
          MultiOutputScratch piece = split_test::multi_output_scratch(from, false);
          const SplitCandidate got = find_best_multi_output_split(node, features, s, piece);
          const std::string at = std::string(c.name) + (row_major ? " row-major" : " columns") +
                                 (handed_over ? " handed over" : " gathered");
          EXPECT_TRUE(split_test::same_bits(got.gain, reference.gain)) << at;
          EXPECT_EQ(got.feature, reference.feature) << at;
          EXPECT_EQ(got.threshold_bin, reference.threshold_bin) << at;
          EXPECT_EQ(got.missing_goes_left, reference.missing_goes_left) << at;
          EXPECT_EQ(got.left_mask, reference.left_mask) << at;
        });
      }
    }
  }
}

// The coupled search sums every feature's records in slices, a batch of features at a time, on
// any number of threads; scanning each feature on its own sums them row by row. The two must
// give the same split to the bit, ties between copies of a feature (also across batches)
// going to the first in list order.
TEST(MultiOutputSplitTest, CoupledSearchEqualsFeatureByFeatureScans) {
  struct Case {
    const char* name;
    std::size_t k;
    std::size_t n;
    std::vector<uint64_t> bins;
    double missing;
    bool categorical;
    double row_share;
  };
  // With 40 features the copy of feature 0 is listed last, far from the original, which puts the
  // tie across two batches.
  const std::vector<uint64_t> wide(40, 255);  // more feature columns than one batch holds
  const Case cases[] = {
      {"K=3 missing rows, a feature of one bin", 3, 3000, {16, 40, 7, 1, 20, 5}, 0.1, false, 1.0},
      {"K=10 two batches of 255-bin features", 10, 1500, wide, 0.05, false, 1.0},
      {"K=7 categorical", 7, 2000, {5, 9, 12, 30}, 0.05, true, 1.0},
      {"K=4 sparse node", 4, 4000, {64, 50, 90, 33, 8, 12}, 0.05, false, 0.08},
      {"K=5 without missing rows", 5, 2500, {16, 12, 30, 9}, 0.0, false, 0.6},
      // Probabilities beyond what two vector registers hold: their slices are formed lane by
      // lane.
      {"K=17 many outputs", 17, 900, {12, 9, 20, 6}, 0.05, false, 1.0},
  };
  for (const Case& c : cases) {
    Fixture f = make_fixture(61 + c.k, c.k, c.n, c.bins, c.missing, c.row_share, c.categorical);
    // Copies of feature 0, which carries the signal, one listed near the end.
    const std::size_t last = c.bins.size() - 1;
    std::copy_n(f.data.bin_indices.begin(), c.n, f.data.bin_indices.begin() + last * c.n);
    f.data.feature_has_missing[last] = f.data.feature_has_missing[0];
    // The edges must be copied with the codes, since the last feature was built with its own bin
    // count. In the first case it had 5 bins while feature 0 has 16, so the copied codes would not
    // fit it.
    f.data.bin_edges[last] = f.data.bin_edges[0];
    std::vector<uint64_t> features;
    for (std::size_t i = 1; i < last; ++i) features.push_back(i);
    // Feature 0 goes a third of the way into the list and its copy at the end. With six features
    // the list becomes 1, 0, 2, 3, 4, 5, where 5 is the copy, so 0 comes first and must win the
    // tie.
    features.insert(features.begin() + static_cast<std::ptrdiff_t>(features.size() / 3), 0);
    features.push_back(last);
    MultiOutputSearch s;
    s.min_child_weight = 1e-10;
    s.lambda = 0.9;
    s.cat_smooth = 2.0;
    s.coupled_leaves = true;
    const MultiOutputNode node = split_test::multi_output_node(f);
    // The node's sums over its rows in list order, as the per-feature scans take them.
    const std::size_t k = c.k;
    V node_s(k, 0.0), node_c(k * k, 0.0), m(k * k), v(k);
    for (const uint32_t r : f.rows) {
      const double* p = f.prob.data() + r * k;
      for (std::size_t a = 0; a < k; ++a) {
        node_s[a] += p[a];
        // Only the upper triangle is summed, and the loop below mirrors it. The rows are added in
        // list order because floating-point sums depend on the order, and the comparison further
        // down is to the bit.
        for (std::size_t b = a; b < k; ++b) node_c[a * k + b] += p[a] * p[b];
      }
    }
    for (std::size_t a = 0; a < k; ++a) {
      for (std::size_t b = 0; b < a; ++b) node_c[a * k + b] = node_c[b * k + a];
    }
    const double parent = cholesky_solve(f.g, node_s, node_c, s.lambda, m, v);
    const V u = coupled_leaf_vector(f.g, node_s, node_c, s.lambda);
    MultiOutputScratch one = make_multi_output_scratch(
        k, split_test::multi_output_scratch(f, false).histograms.stride, true);
    SplitCandidate want;
    for (const uint64_t feature : features) {
      SplitCandidate got =
          scan_feature_multi_output(feature, node, s, {u, parent, node_s, node_c}, one);
      // A later feature must be strictly better to replace the current one, which leaves ties with
      // the first in list order.
      if (strictly_better(got.gain, want.gain)) want = std::move(got);
    }
    ASSERT_TRUE(std::isfinite(want.gain)) << c.name;
    EXPECT_EQ(want.feature, 0u) << c.name;
    // The codes read from the columns, then from the row-major copy (one byte a code when none
    // is missing).
    Fixture row_major = f;
    ensure_row_major_bins(row_major.data);
    for (const Fixture* from : {&f, &row_major}) {
      const std::string at = std::string(c.name) + (from == &f ? " columns" : " row-major");
      testing_util::for_each_thread_count([&] {
        MultiOutputScratch w = split_test::multi_output_scratch(*from, false);
        const SplitCandidate got =
            find_best_multi_output_split(split_test::multi_output_node(*from), features, s, w);
        EXPECT_TRUE(split_test::same_bits(got.gain, want.gain)) << at;
        EXPECT_EQ(got.feature, want.feature) << at;
        EXPECT_EQ(got.threshold_bin, want.threshold_bin) << at;
        EXPECT_EQ(got.missing_goes_left, want.missing_goes_left) << at;
        EXPECT_EQ(got.left_mask, want.left_mask) << at;
      });
    }
  }
}

// One scratch serves every node of a tree: the coupled sums a search leaves behind must not
// reach the next search, whose columns may hold other features with more bins, other rows and
// missing rows where the last had none.
TEST(MultiOutputSplitTest, CoupledSearchesShareAScratch) {
  for (const bool categorical : {false, true}) {
    Fixture f = make_fixture(91, 5, 2500, {6, 40, 12, 3, 25}, 0.1, 1.0, categorical);
    MultiOutputSearch s;
    s.min_child_weight = 1e-10;
    s.lambda = 0.8;
    s.cat_smooth = 2.0;
    s.coupled_leaves = true;
    // Consecutive lists change in length, in order and in the bin counts of their features, so
    // leftovers at one position would be read as another feature's bins. The second search, for
    // example, puts the 40-bin feature 1 where the 6-bin feature 0 was.
    const std::vector<std::vector<uint64_t>> lists = {
        {0, 1, 2, 3, 4}, {1, 0, 4}, {3, 2}, {4, 1, 3, 0, 2}, {2}};
    const std::vector<double> shares = {1.0, 0.3, 0.05, 0.6, 0.01};
    // Built from the full fixture, so it is wide enough for the largest feature in any of the
    // lists.
    MultiOutputScratch shared = split_test::multi_output_scratch(f, false);
    Rng rng(5);
    for (std::size_t i = 0; i < lists.size(); ++i) {
      Fixture node = f;
      node.rows = split_test::some_rows(rng, f.n, shares[i]);
      // The copied totals belong to the full row set. They have to be rebuilt for the sampled
      // rows, or the node's sums would not match the rows that are scanned.
      std::fill(node.g.begin(), node.g.end(), 0.0);
      std::fill(node.h.begin(), node.h.end(), 0.0);
      for (const uint32_t r : node.rows) {
        for (std::size_t j = 0; j < f.k; ++j) {
          node.g[j] += f.grad[j * f.n + r];
          node.h[j] += f.hess[j * f.n + r];
        }
      }
      MultiOutputScratch fresh = split_test::multi_output_scratch(f, false);
      const SplitCandidate want =
          find_best_multi_output_split(split_test::multi_output_node(node), lists[i], s, fresh);
      const SplitCandidate got =
          find_best_multi_output_split(split_test::multi_output_node(node), lists[i], s, shared);
      const std::string at =
          std::string(categorical ? "categorical" : "numeric") + " search " + std::to_string(i);
      EXPECT_TRUE(split_test::same_bits(got.gain, want.gain)) << at;
      EXPECT_EQ(got.feature, want.feature) << at;
      EXPECT_EQ(got.threshold_bin, want.threshold_bin) << at;
      EXPECT_EQ(got.missing_goes_left, want.missing_goes_left) << at;
      EXPECT_EQ(got.left_mask, want.left_mask) << at;
    }
  }
}

TEST(MultiOutputSplitTest, HalfSampleCheckOnlyLowersTheGainOfLargeNodes) {
  // The sizes sit on both sides of the limit: 95 rows must leave the gain untouched to the bit,
  // while 96 and 400 may lower it.
  for (const std::size_t rows : {95u, 96u, 400u}) {
    const Fixture f = make_fixture(rows, 3, rows, {8, 6}, 0.1);
    MultiOutputSearch s;
    s.min_child_weight = 1e-10;
    s.seed = 12345;
    s.depth = 2;
    Fixture g = f;
    g.data.split_pessimism = 0.2;
    MultiOutputScratch w = split_test::multi_output_scratch(g, false);
    const SplitCandidate checked = find_best_multi_output_split(split_test::multi_output_node(g),
                                                                std::vector<uint64_t>{0, 1}, s, w);
    // Scanning the winning feature by itself gives the gain without the half-sample check, which
    // serves as the upper bound for the checked one.
    const SplitCandidate plain = scan_feature_multi_output(
        checked.feature, split_test::multi_output_node(g), s, {V{1, 0, -1}, 0.0, {}, {}}, w);
    ASSERT_TRUE(std::isfinite(plain.gain)) << rows;
    if (rows < 96) {
      EXPECT_TRUE(split_test::same_bits(checked.gain, plain.gain)) << rows;
    } else {
      EXPECT_LE(checked.gain, plain.gain) << rows;
    }
  }
}

// The gain of one row partition, written out from the rows.
double partition_gain(const Fixture& f, const MultiOutputSearch& s, bool coupled,
                      const std::vector<bool>& goes_left) {
  // goes_left is indexed by row id, not by position in the node's row list, so it must be f.n
  // long. The result leaves out the missing charge and the gain penalty; a caller that compares
  // nodes with missing rows has to subtract the charge itself.
  double h_node = 0.0, hl = 0.0, hr = 0.0;
  V hv, hlv, hrv;
  const double parent = side_score(f, f.rows, s.lambda, coupled, h_node, hv);
  std::vector<uint32_t> left, right;
  for (const uint32_t r : f.rows) (goes_left[r] ? left : right).push_back(r);
  const double score = side_score(f, left, s.lambda, coupled, hl, hlv) +
                       side_score(f, right, s.lambda, coupled, hr, hrv);
  // Written as negated comparisons so that a NaN weight is rejected as well as one that is too
  // light.
  if (!(hl >= s.min_child_weight) || !(hr >= s.min_child_weight)) return kNegInf;
  return 0.5 * (score - parent) - s.gamma;
}

TEST(MultiOutputSplitTest, CategoricalSplitsAgreeWithEveryPartition) {
  struct Case {
    const char* name;
    std::size_t k;
    uint64_t n_bins;
    double missing;
    bool coupled;
  };
  const Case cases[] = {
      {"K=2 two categories", 2, 2, 0.0, false},   {"K=2", 2, 6, 0.0, false},
      {"K=2 missing", 2, 8, 0.2, false},          {"K=4 diagonal missing", 4, 7, 0.1, false},
      {"K=4 coupled", 4, 8, 0.0, true},           {"K=4 coupled missing", 4, 5, 0.2, true},
      {"K=3 many categories", 3, 14, 0.1, false}, {"K=3 many categories coupled", 3, 12, 0.1, true},
  };
  for (const Case& c : cases) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      const Fixture f =
          make_fixture(seed * 7 + c.n_bins, c.k, 150, {c.n_bins}, c.missing, 0.9, true);
      MultiOutputSearch s;
      s.lambda = 0.5;
      s.min_child_weight = 0.3;
      s.cat_smooth = 2.0;
      s.coupled_leaves = c.coupled;
      const bool coupled = c.coupled && c.k >= 3;
      MultiOutputScratch w = split_test::multi_output_scratch(f, false);
      const SplitCandidate got = find_best_multi_output_split(split_test::multi_output_node(f),
                                                              std::vector<uint64_t>{0}, s, w);
      ASSERT_TRUE(std::isfinite(got.gain)) << c.name;
      EXPECT_TRUE(got.is_categorical);
      // Categorical splits are described by left_mask, and the threshold stays at 0.
      EXPECT_EQ(got.threshold_bin, 0u);
      const uint16_t* codes = f.data.bin_indices.data();
      // The listed categories of the node (bins with rows; empty bins never go left).
      std::vector<uint64_t> listed;
      for (uint64_t b = 0; b < c.n_bins; ++b) {
        for (const uint32_t r : f.rows) {
          if (codes[r] == b) {
            listed.push_back(b);
            break;
          }
        }
      }
      auto in_mask = [&](uint64_t b) {
        // One bit per bin in 64-bit words: bin 70 would be bit 6 of word 1. A bin beyond the end
        // of the mask counts as not going left, and testing the size first avoids reading past it.
        return b / 64 < got.left_mask.size() && ((got.left_mask[b / 64] >> (b % 64)) & 1);
      };
      for (uint64_t b = 0; b < c.n_bins; ++b) {
        if (std::find(listed.begin(), listed.end(), b) == listed.end()) {
          EXPECT_FALSE(in_mask(b)) << c.name << " bin " << b;
        }
      }
      std::vector<bool> goes_left(f.n, false);
      for (const uint32_t r : f.rows) {
        goes_left[r] = codes[r] == kMissingBin ? got.missing_goes_left : in_mask(codes[r]);
      }
      // The candidate's gain is the gain of the partition it describes (no missing penalty when
      // the node has no missing rows).
      if (c.missing == 0.0) {
        EXPECT_NEAR(got.gain, partition_gain(f, s, coupled, goes_left), 1e-9) << c.name;
      }
      // Trying every subset doubles with each category. Eight of them mean 254 subsets in two
      // directions, 508 partitions; larger nodes stop after the checks above.
      if (listed.size() > 8) continue;
      double best = kNegInf;
      // Starting at 1 and stopping before the full set keeps at least one category on each side.
      // With three categories the subsets run from 1 to 6.
      for (uint64_t subset = 1; subset + 1 < (uint64_t{1} << listed.size()); ++subset) {
        for (const bool miss_left : {true, false}) {
          for (const uint32_t r : f.rows) {
            if (codes[r] == kMissingBin) {
              goes_left[r] = miss_left;
              continue;
            }
            // Bits of subset count positions in listed, not bin numbers, because empty bins are
            // skipped. With listed bins 0, 2 and 5, subset 5 (binary 101) sends bins 0 and 5 left.
            const std::size_t i =
                std::find(listed.begin(), listed.end(), codes[r]) - listed.begin();
            goes_left[r] = (subset >> i) & 1;
          }
          best = std::max(best, partition_gain(f, s, coupled, goes_left));
        }
      }
      // The charge is the same for every partition of the node, so it can be taken off once after
      // the maximum has been found.
      double missing_penalty = 0.0;
      if (c.missing > 0.0) {
        double h = 0.0, h_miss = 0.0;
        for (const uint32_t r : f.rows) {
          for (std::size_t j = 0; j < f.k; ++j) {
            h += f.hess[j * f.n + r];
            if (codes[r] == kMissingBin) h_miss += f.hess[j * f.n + r];
          }
        }
        if (h_miss > 1e-12) missing_penalty = 0.5 * std::log(1.0 + h);
      }
      EXPECT_NEAR(got.gain, best - missing_penalty, 1e-9) << c.name << " " << seed;
    }
  }
}

TEST(MultiOutputSplitTest, ProjectionOrderIsStrictWithNaNKeys) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The arguments are the two projections followed by the two scores. The projection decides here
  // although the scores point the other way.
  EXPECT_TRUE(cmp_rows_by_projection(1.0, 2.0, 5.0, 0.0));
  EXPECT_FALSE(cmp_rows_by_projection(2.0, 1.0, 0.0, 5.0));
  // Equal projections fall back to the scores.
  EXPECT_TRUE(cmp_rows_by_projection(1.0, 1.0, 0.0, 5.0));
  // Fully equal keys must compare false, as a sort needs a strict order; returning true for equal
  // elements would make std::sort undefined.
  EXPECT_FALSE(cmp_rows_by_projection(1.0, 1.0, 5.0, 5.0));
  // NaN after every number, NaNs equivalent among themselves up to the score.
  EXPECT_TRUE(cmp_rows_by_projection(1.0, nan, 9.0, 0.0));
  EXPECT_FALSE(cmp_rows_by_projection(nan, 1.0, 0.0, 9.0));
  EXPECT_TRUE(cmp_rows_by_projection(nan, nan, 0.0, 9.0));
  // With NaN scores too, neither element comes first, so such entries still count as equivalent.
  EXPECT_FALSE(cmp_rows_by_projection(nan, nan, nan, nan));
}

}  // namespace
}  // namespace orvane
