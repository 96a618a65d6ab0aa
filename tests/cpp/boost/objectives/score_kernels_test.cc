/*
 * Checks the in-place score kernels against the same arithmetic written out one row at a time, on
 * inputs drawn from fixed seeds. The kernels overwrite their first argument, or the first two for
 * sample weights, so the tests keep the inputs apart and work on copies. Comparisons are exact
 * rather than within a tolerance, so a change to a kernel's rounding or order of operations can
 * fail them.
 */
#include "boost/objectives/score_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/rng.h"
#include "platform/status.h"
#include "testing/boosting_test_util.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> random_vector(std::size_t n, uint64_t seed) {
  Rng rng(seed);
  std::vector<double> v(n);
  for (double& x : v) x = rng.next_f64() * 10.0 - 5.0;
  return v;
}

TEST(ScoreKernelsTest, AddAndSubtractScaledVectorsRowByRow) {
  // 1025 rows: two blocks of 1024 and 1 row, run inline (below the pool threshold).
  for (std::size_t n : {0, 1, 1025, 4096, 10001}) {
    SCOPED_TRACE(n);
    std::vector<double> s = random_vector(n, 1);
    const std::vector<double> v = random_vector(n, 2);
    // A NaN score must stay NaN in its own row and leave the others exact. The guard is for n = 0,
    // where there is no row 0.
    if (n > 0) s[0] = kNaN;
    std::vector<double> added = s, subtracted = s;
    add_scaled_scores(added, v, 0.3);
    subtract_scaled_scores(subtracted, v, 0.3);
    for (std::size_t j = 0; j < n; ++j) {
      const double a = s[j] + 0.3 * v[j];
      const double b = s[j] - 0.3 * v[j];
      // NaN equals nothing, itself included, so such rows need isnan instead of ASSERT_EQ.
      if (std::isnan(a)) {
        EXPECT_TRUE(std::isnan(added[j]));
        EXPECT_TRUE(std::isnan(subtracted[j]));
      } else {
        ASSERT_EQ(added[j], a) << j;
        ASSERT_EQ(subtracted[j], b) << j;
      }
    }
  }
}

TEST(ScoreKernelsTest, BlocksGiveTheSameBitsOnAnyThreadCount) {
  const std::size_t n = 20000;
  const std::vector<double> s = random_vector(n, 3);
  const std::vector<double> v = random_vector(n, 4);
  const std::vector<double> w = random_vector(n, 5);
  testing_util::expect_same_on_thread_counts([&] {
    // Fresh copies on each call, or a second run would start from scores already updated.
    std::vector<double> a = s, g = v, h = s;
    add_scaled_scores(a, v, 0.7);
    subtract_scaled_scores(a, w, 1.3);
    apply_sample_weights(g, h, w);
    // Joining the three outputs into one vector of 3n values lets a single comparison cover them
    // all.
    a.insert(a.end(), g.begin(), g.end());
    a.insert(a.end(), h.begin(), h.end());
    return a;
  });
}

TEST(ScoreKernelsTest, SampleWeightsKeepOnlyFinitePositiveWeights) {
  const std::vector<double> weights = {2.0, 0.5, 0.0, -1.0, kNaN, kInf, -kInf, 1e-300};
  // Positive weights have no lower cutoff: 1e-300 stays, while infinity becomes 0, so that row's g
  // goes from 3.0 to 0.
  const std::vector<double> cleaned = {2.0, 0.5, 0.0, 0.0, 0.0, 0.0, 0.0, 1e-300};
  std::vector<double> g(weights.size(), 3.0), h(weights.size(), 0.25);
  apply_sample_weights(g, h, weights);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    EXPECT_EQ(cleaned_sample_weight(weights[i]), cleaned[i]) << i;
    EXPECT_EQ(g[i], 3.0 * cleaned[i]) << i;
    EXPECT_EQ(h[i], 0.25 * cleaned[i]) << i;
  }
  // No weights: nothing changes.
  std::vector<double> g2(3, 1.5), h2(3, 2.0);
  // An empty weight list means unweighted, whereas a non-empty one that is too short throws.
  apply_sample_weights(g2, h2, {});
  EXPECT_EQ(g2, std::vector<double>(3, 1.5));
  EXPECT_EQ(h2, std::vector<double>(3, 2.0));
}

TEST(ScoreKernelsTest, ShortInputsAreFaults) {
  // Only v is short, 4 values against 5 rows, so it alone causes each throw.
  std::vector<double> s(5, 0.0), v(4, 1.0), h(5, 1.0);
  EXPECT_THROW(add_scaled_scores(s, v, 1.0), InternalFault);
  EXPECT_THROW(subtract_scaled_scores(s, v, 1.0), InternalFault);
  EXPECT_THROW(apply_sample_weights(s, h, v), InternalFault);
}

}  // namespace
}  // namespace orvane
