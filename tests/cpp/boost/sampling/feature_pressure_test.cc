#include "boost/sampling/feature_pressure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/status.h"
#include "platform/thread_pool.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

constexpr uint16_t kMissing = 0xFFFF;

// A small feature-major bin matrix with its flags and edge counts.
struct Matrix {
  std::size_t n_rows = 0;
  std::vector<std::vector<uint16_t>> columns;
  std::vector<uint8_t> categorical;
  std::vector<uint64_t> edges;
  std::vector<uint16_t> flat;

  void add(std::vector<uint16_t> bins, uint64_t edge_count, bool is_cat = false) {
    n_rows = bins.size();
    columns.push_back(std::move(bins));
    edges.push_back(edge_count);
    categorical.push_back(is_cat ? 1 : 0);
  }
  BinnedColumns view() {
    flat.clear();
    for (const auto& c : columns) flat.insert(flat.end(), c.begin(), c.end());
    return BinnedColumns{flat, n_rows, columns.size(), categorical, edges};
  }
};

// The half of row i for feature f in the half-sample check.
int half_of(std::size_t i, std::size_t f) {
  const uint64_t t = (static_cast<uint64_t>(i) * 0xD6E8FD9D50D51735ULL) ^
                     (static_cast<uint64_t>(f) * 0x9E3779B97F4A7C15ULL);
  return static_cast<int>((t ^ (t >> 33)) & 1);
}

// Two bins: the first `left` rows in bin 0 with gradient -1, the rest in bin 1 with +1.
Matrix two_bin_matrix(std::size_t n, std::size_t left, std::vector<double>& g,
                      std::vector<double>& h) {
  Matrix m;
  std::vector<uint16_t> bins(n);
  g.assign(n, 0.0);
  h.assign(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    bins[i] = i < left ? 0 : 1;
    g[i] = i < left ? -1.0 : 1.0;
  }
  m.add(bins, 2);
  return m;
}

TEST(FeaturePressureTest, NothingToOfferScoresZero) {
  std::vector<double> g(4, 1.0), h(4, 1.0);
  Matrix m;
  m.add({kMissing, kMissing, kMissing, kMissing}, 2);  // all missing
  m.add({3, 3, 3, 3}, 5);                              // one bin
  m.add({0, 5000, 5000, 5000}, 5001);                  // bins above 4096 are left out
  m.add({0, 0, 1, 1}, 2);                              // same mean gradient in both bins
  BinnedColumns view = m.view();
  for (std::size_t f = 0; f < 3; ++f) EXPECT_EQ(feature_pressure_score(view, f, g, h, 0, 1), 0);
  EXPECT_EQ(feature_pressure_score(view, 7, g, h, 0, 1), 0);  // out of range
  // A split that explains nothing has a negative gain, which scores 0.
  EXPECT_EQ(feature_pressure_score(view, 3, g, h, 0, 1), 0);
  // A single row with a zero hessian: the floored total 1e-12 is not above 1e-12.
  Matrix one_row;
  one_row.add({1}, 2);
  BinnedColumns one_view = one_row.view();
  const std::vector<double> g1 = {1.0}, zero_h = {0.0};
  EXPECT_EQ(feature_pressure_score(one_view, 0, g1, zero_h, 0, 1), 0);
  // No rows.
  Matrix empty;
  empty.columns.push_back({});
  empty.edges.push_back(1);
  BinnedColumns empty_view = empty.view();
  EXPECT_EQ(feature_pressure_score(empty_view, 0, {}, {}, 0.3, 1.0), 0.0);
}

TEST(FeaturePressureTest, PlainGainBelowSixtyFourRows) {
  std::vector<double> g, h;
  Matrix m = two_bin_matrix(63, 32, g, h);
  BinnedColumns view = m.view();
  const double gain = 32.0 * 32.0 / 33.0 + 31.0 * 31.0 / 32.0 - 1.0 / 64.0;
  // With 63 rows the pessimism does not apply.
  EXPECT_NEAR(feature_pressure_score(view, 0, g, h, 0.3, 1.0), gain, 1e-12);
  EXPECT_NEAR(feature_pressure_score(view, 0, g, h, 0.0, 1.0), gain, 1e-12);
  // Lambda is floored at 1e-12 (NaN too).
  const double gain0 = 32.0 + 31.0 - 1.0 / 63.0;
  EXPECT_NEAR(feature_pressure_score(view, 0, g, h, 0.0, -5.0), gain0, 1e-9);
  EXPECT_NEAR(feature_pressure_score(view, 0, g, h, 0.0, std::nan("")), gain0, 1e-9);
  // Missing rows are skipped.
  m.columns[0][0] = kMissing;
  view = m.view();
  EXPECT_NEAR(feature_pressure_score(view, 0, g, h, 0.0, 1.0),
              31.0 * 31.0 / 32.0 + 31.0 * 31.0 / 32.0 - 0.0, 1e-12);
}

TEST(FeaturePressureTest, HalfSampleCheckFromSixtyFourRows) {
  std::vector<double> g, h;
  Matrix m = two_bin_matrix(64, 32, g, h);
  BinnedColumns view = m.view();
  const double lambda = 1.0;
  // The expected score from the two hash halves, bin by bin.
  double gs[2][2] = {}, hs[2][2] = {}, gt[2] = {}, ht[2] = {};
  for (std::size_t i = 0; i < 64; ++i) {
    const int e = half_of(i, 0), b = m.columns[0][i];
    gs[e][b] += g[i];
    hs[e][b] += h[i];
    gt[e] += g[i];
    ht[e] += h[i];
  }
  auto gain_of = [&](const double* G, const double* H, double SG, double SH) {
    return G[0] * G[0] / (lambda + H[0]) + G[1] * G[1] / (lambda + H[1]) - SG * SG / (lambda + SH);
  };
  const double all_g[2] = {-32.0, 32.0}, all_h[2] = {32.0, 32.0};
  const double gain = gain_of(all_g, all_h, 0.0, 64.0);
  const double r =
      2.0 * std::min(gain_of(gs[0], hs[0], gt[0], ht[0]), gain_of(gs[1], hs[1], gt[1], ht[1]));
  ASSERT_GT(r, 0.0);
  const double z = std::min(r / (gain + 1e-12), 1.0);
  const double factor = std::clamp(1.0 - 0.3 * std::max(std::log(2.0), 1.0) * (1.0 - z), 0.35, 1.0);
  const double score = feature_pressure_score(view, 0, g, h, 0.3, lambda);
  EXPECT_NEAR(score, std::min(gain, r) * factor, 1e-12);
  EXPECT_LT(score, gain);
  // Without pessimism: the plain gain.
  EXPECT_NEAR(feature_pressure_score(view, 0, g, h, 0.0, lambda), gain, 1e-12);
}

TEST(FeaturePressureTest, GainSeenInOneHalfOnlyIsDiscounted) {
  // The signal lives only in half 0's rows; half 1 has zero gradients, so r = 0 and the score
  // is (1 - min(rho, 0.5)) x gain.
  std::vector<double> g, h;
  Matrix m = two_bin_matrix(128, 64, g, h);
  for (std::size_t i = 0; i < 128; ++i) {
    if (half_of(i, 0) == 1) g[i] = 0.0;
  }
  BinnedColumns view = m.view();
  const double gain = feature_pressure_score(view, 0, g, h, 0.0, 1.0);
  ASSERT_GT(gain, 0.0);
  EXPECT_NEAR(feature_pressure_score(view, 0, g, h, 0.3, 1.0), 0.7 * gain, 1e-12);
  EXPECT_NEAR(feature_pressure_score(view, 0, g, h, 0.9, 1.0), 0.5 * gain, 1e-12);
}

TEST(FeaturePressureTest, PickLeadingFeatures) {
  using Scores = std::vector<std::pair<uint32_t, double>>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Scores near_ten, one_leader;
  for (uint32_t f = 0; f < 40; ++f) {
    near_ten.push_back({f, 10.0 + 0.01 * f});
    one_leader.push_back({f, f == 17 ? 20.0 : 10.0});
  }
  struct Case {
    Scores scores;
    std::optional<uint32_t> excluded;
    double gamma;
    std::optional<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      // Ratio about 1.053 with share 0.51 >= 0.22.
      {{{4, 10.0}, {2, 9.5}}, {}, 0.0, 4u},
      // Too close: ratio below 1.03.
      {{{4, 10.0}, {2, 9.8}}, {}, 0.0, {}},
      // 40 scores near 10: share 0.025 < 0.05 needs a ratio of 1.75.
      {near_ten, {}, 0.0, {}},
      // One score of 20 among 39 of 10: share 0.049 < 0.05 but ratio 2.
      {one_leader, {}, 0.0, 17u},
      // The gate: a top of 15 does not pass gamma = 20; a negative gamma counts as 0.
      {{{1, 15.0}}, {}, 20.0, {}},
      {{{1, 15.0}}, {}, -3.0, 1u},
      // Non-finite and non-positive scores are dropped before anything else.
      {{{0, nan}, {1, 5.0}, {2, -9.0}, {3, std::numeric_limits<double>::infinity()}}, {}, 0.0, 1u},
      // The excluded feature is dropped: the runner-up leads on its own.
      {{{4, 10.0}, {2, 9.5}}, 4u, 0.0, 2u},
      {{{4, 10.0}}, 4u, 0.0, {}},
      {{}, {}, 0.0, {}},
      // Tied leaders never lead.
      {{{3, 10.0}, {1, 10.0}, {2, 1.0}}, {}, 0.0, {}},
      // A sum at most 1e-12.
      {{{3, 1e-13}}, {}, 0.0, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(pick_leading_features(cases[i].scores, cases[i].excluded, cases[i].gamma),
              cases[i].expected)
        << "case " << i;
  }
}

// Rows of a full factorial: bin0, bin1, bin3 in 0..3 each, `reps` times. The gradient is +1 or
// -1 by the parity XOR of bin0 and bin1 (a pure interaction) plus a main effect of bin0.
struct InteractionFixture {
  Matrix m;
  std::vector<double> g, h;

  explicit InteractionFixture(double main_effect, int reps = 4) {
    std::vector<uint16_t> b0, b1, b3;
    for (int r = 0; r < reps; ++r) {
      for (uint16_t x = 0; x < 4; ++x) {
        for (uint16_t y = 0; y < 4; ++y) {
          for (uint16_t z = 0; z < 4; ++z) {
            b0.push_back(x);
            b1.push_back(y);
            b3.push_back(z);
            g.push_back(((x ^ y) & 1 ? 1.0 : -1.0) + (x >= 2 ? main_effect : 0.0));
            h.push_back(1.0);
          }
        }
      }
    }
    m.add(b0, 4);        // 0: the cycled feature
    m.add(b1, 4, true);  // 1: the partner, but categorical
    m.add(b1, 4);        // 2: the partner
    m.add(b3, 4);        // 3: unrelated
    m.add(b1, 1);        // 4: the partner with a single bin
  }
};

TEST(FeaturePressureTest, CyclicPartnerIsTheStrongestNumericInteraction) {
  InteractionFixture fx(0.5);
  BinnedColumns view = fx.m.view();
  CyclicPartnerSettings settings;
  for (uint64_t bins : {4u, 8u, 100u}) {
    settings.cyclic_partner_bins = bins;
    EXPECT_EQ(cyclic_feature_pressure(settings, view, 0, fx.g, fx.h, 1.0), 2u) << bins;
  }
  // One bin is raised to two: the 2 x 2 grid merges bins {0, 1} and {2, 3}, which hides the
  // parity interaction.
  settings.cyclic_partner_bins = 1;
  EXPECT_EQ(cyclic_feature_pressure(settings, view, 0, fx.g, fx.h, 1.0), std::nullopt);
  // A partner must beat the cycled feature's own pressure times the ratio.
  settings.cyclic_partner_bins = 8;
  settings.cyclic_partner_min_pressure_ratio = 10.0;
  EXPECT_EQ(cyclic_feature_pressure(settings, view, 0, fx.g, fx.h, 1.0), 2u);
  settings.cyclic_partner_min_pressure_ratio = 100.0;
  EXPECT_EQ(cyclic_feature_pressure(settings, view, 0, fx.g, fx.h, 1.0), std::nullopt);
}

TEST(FeaturePressureTest, CyclicPartnerEdgeCases) {
  InteractionFixture fx(0.0);
  BinnedColumns view = fx.m.view();
  CyclicPartnerSettings settings;
  // Partners are symmetric here; the cycled feature itself never comes back.
  EXPECT_EQ(cyclic_feature_pressure(settings, view, 2, fx.g, fx.h, 1.0), 0u);
  // Out of range, categorical or single-bin cycled features have no partner.
  for (std::size_t c : {1u, 4u, 5u, 99u}) {
    EXPECT_EQ(cyclic_feature_pressure(settings, view, c, fx.g, fx.h, 1.0), std::nullopt) << c;
  }
  // Fewer than two features.
  Matrix single;
  single.add({0, 1, 2, 3}, 4);
  BinnedColumns single_view = single.view();
  const std::vector<double> g = {1, -1, 1, -1}, h(4, 1.0);
  EXPECT_EQ(cyclic_feature_pressure(settings, single_view, 0, g, h, 1.0), std::nullopt);
  // Missing bins take no part: with the partner's bins all missing there is no grid.
  for (uint16_t& b : fx.m.columns[2]) b = kMissing;
  view = fx.m.view();
  EXPECT_EQ(cyclic_feature_pressure(settings, view, 0, fx.g, fx.h, 1.0), std::nullopt);
}

TEST(FeaturePressureTest, RankFeaturesByPressure) {
  InteractionFixture fx(3.0);  // a strong main effect of feature 0
  BinnedColumns view = fx.m.view();
  EXPECT_EQ(rank_features_by_pressure(view, fx.g, fx.h, std::nullopt, 0.0, 0.0, 1.0), 0u);
  // The gate, and leaving feature 0 out: nothing else leads.
  EXPECT_EQ(rank_features_by_pressure(view, fx.g, fx.h, std::nullopt, 1e9, 0.0, 1.0), std::nullopt);
  EXPECT_EQ(rank_features_by_pressure(view, fx.g, fx.h, 0u, 0.0, 0.0, 1.0), std::nullopt);
}

TEST(FeaturePressureTest, ShortInputsAreAnInternalFault) {
  Matrix m;
  m.add({0, 1, 0, 1}, 2);
  BinnedColumns view = m.view();
  const std::vector<double> short_g = {1.0, 2.0}, h(4, 1.0);
  EXPECT_THROW(feature_pressure_score(view, 0, short_g, h, 0.0, 1.0), InternalFault);
  view.n_features = 2;  // claims a column the bins do not hold
  const std::vector<double> g(4, 1.0);
  EXPECT_THROW(feature_pressure_score(view, 1, g, h, 0.0, 1.0), InternalFault);
}

TEST(FeaturePressureTest, ScoresAreBitIdenticalForAnyThreadCount) {
  std::mt19937_64 gen(3);
  const std::size_t n = 3000, n_features = 12;
  Matrix m;
  for (std::size_t f = 0; f < n_features; ++f) {
    std::vector<uint16_t> bins(n);
    for (auto& b : bins) b = gen() % 9 == 0 ? kMissing : static_cast<uint16_t>(gen() % 16);
    m.add(bins, 16);
  }
  std::normal_distribution<double> normal;
  std::vector<double> g(n), h(n);
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = normal(gen) + (m.columns[5][i] % 4 == 0 ? 2.0 : 0.0) +
           ((m.columns[5][i] ^ m.columns[8][i]) & 1 ? 1.0 : -1.0);
    h[i] = 0.5 + 0.1 * std::fabs(normal(gen));
  }
  BinnedColumns view = m.view();
  // The leader and the partner of feature 5.
  const std::vector<std::optional<uint32_t>> first =
      testing_util::expect_same_on_thread_counts([&] {
        return std::vector<std::optional<uint32_t>>{
            rank_features_by_pressure(view, g, h, std::nullopt, 0.0, 0.2, 1.0),
            cyclic_feature_pressure({0.2, 0.0, 8}, view, 5, g, h, 1.0)};
      });
  EXPECT_EQ(first[0], 5u);
  EXPECT_EQ(first[1], 8u);
}

}  // namespace
}  // namespace orvane
