/*
 * Pins the row-wise transforms applied to gradients and hessians before trees are grown: momentum,
 * Adam-style scaling, clipping, residual focus weights and replacement split criteria. The
 * functions rewrite the caller's vectors in place, and momentum and the Adam moments also update
 * state vectors carried from one call to the next. Small inputs are checked against hand-worked
 * numbers, and the last test chains the row loops on larger ones to compare thread counts.
 * Settings that switch a transform off must leave its vectors as they were.
 */
#include "boost/modes/gradient_shaping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/thread_pool.h"
#include "testing/boosting_test_util.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

// Round 0 has no earlier gradients to blend with, so the vectors pass through and are only copied
// into pg and ph.
TEST(GradientShapingTest, MomentumOnlyStoresInTheFirstRound) {
  std::vector<double> g{1.0, -2.0}, h{1.0, 0.5}, pg(2, 0.0), ph(2, 0.0);
  apply_gradient_momentum(g, h, pg, ph, 0.25, 0);
  EXPECT_EQ(g, (std::vector<double>{1.0, -2.0}));
  EXPECT_EQ(pg, g);
  EXPECT_EQ(ph, h);
  std::vector<double> g1{3.0, 2.0}, h1{1.0, 1.0};
  apply_gradient_momentum(g1, h1, pg, ph, 0.25, 1);
  // With factor 0.25 the new gradients are 0.75 x 3 + 0.25 x 1 = 2.5 and 0.75 x 2 - 0.25 x 2 = 1.
  EXPECT_EQ(g1, (std::vector<double>{0.75 * 3.0 + 0.25 * 1.0, 0.75 * 2.0 + 0.25 * -2.0}));
  EXPECT_EQ(h1, (std::vector<double>{1.0, 0.75 + 0.25 * 0.5}));
  // The stored state is the blended gradient, not the raw one, so older rounds keep fading through
  // later calls.
  EXPECT_EQ(pg, g1);
}

TEST(GradientShapingTest, AdamScalesByTheRunningSecondMoment) {
  // Zero gradients stay zero: s = eps and each factor is eps / eps.
  std::vector<double> g(5, 0.0), h(5, 1.0), v(5, 0.0);
  apply_adam_scaling(g, h, v, 0.9, 1e-8);
  EXPECT_EQ(g, std::vector<double>(5, 0.0));
  EXPECT_EQ(h, std::vector<double>(5, 1.0));
  // v = (1 - b) g^2 from zero; s = sqrt(mean v).
  std::vector<double> g2{1.0, 3.0}, h2{2.0, 2.0}, v2(2, 0.0);
  apply_adam_scaling(g2, h2, v2, 0.9, 1e-8);
  // The comparison with v2 is exact, so the products are grouped as g x ((1 - b) x g); another
  // grouping could round differently. The moments come to about 0.1 and 0.9, which makes s about
  // 0.707.
  const double v0 = 1.0 * ((1.0 - 0.9) * 1.0), v1 = 3.0 * ((1.0 - 0.9) * 3.0);
  const double s = std::sqrt((v0 + v1) / 2.0);
  EXPECT_EQ(v2, (std::vector<double>{v0, v1}));
  EXPECT_DOUBLE_EQ(g2[0], s / (1e-8 + std::sqrt(v0)));
  EXPECT_DOUBLE_EQ(h2[1], 2.0 * s / (1e-8 + std::sqrt(v1)));
}

// For losses whose labels are draws around the margin the moments follow the hessians: two
// logistic rows at one margin, one of each label, get one factor, so the growth vectors' sums
// vanish where the loss's do; moments of their own squared gradients weigh them 1 / p and
// 1 / (1 - p).
TEST(GradientShapingTest, HessianMomentsWeighRowsAtOneMarginAlike) {
  const double p = 0.2;
  // Both rows have hessian 0.16 and start at moment 0.5, so both moments become 0.45 + 0.1 x 0.16
  // = 0.466 although the gradients are -0.8 and 0.2.
  std::vector<double> g{p - 1.0, p}, h{p * (1.0 - p), p * (1.0 - p)}, v{0.5, 0.5};
  const double s = update_adam_moments_by_hessian(h, v, 0.9, 1e-8);
  const double moment = 0.9 * 0.5 + (1.0 - 0.9) * p * (1.0 - p);
  EXPECT_EQ(v, (std::vector<double>{moment, moment}));
  EXPECT_DOUBLE_EQ(s, std::sqrt(moment));
  scale_by_adam_moments(g, h, v, s, 1e-8);
  // Dividing each result by its starting gradient recovers the factor, which must be the same for
  // both labels.
  EXPECT_EQ(g[0] / (p - 1.0), g[1] / p);
  // Zero hessians leave the moments' floor: s = eps.
  std::vector<double> zero(3, 0.0), v0(3, 0.0);
  EXPECT_EQ(update_adam_moments_by_hessian(zero, v0, 0.9, 1e-8), 1e-8);
}

TEST(GradientShapingTest, ClippingBoundsGradientsAndKeepsNaN) {
  std::vector<double> g{3.0, -3.0, 0.5, NAN, -INFINITY};
  clip_gradients(g, 1.0);
  EXPECT_EQ(g[0], 1.0);
  EXPECT_EQ(g[1], -1.0);
  EXPECT_EQ(g[2], 0.5);
  EXPECT_TRUE(std::isnan(g[3]));
  EXPECT_EQ(g[4], -1.0);
  // A limit of 0 switches clipping off instead of forcing every gradient to 0.
  std::vector<double> same{3.0};
  clip_gradients(same, 0.0);
  EXPECT_EQ(same[0], 3.0);
}

// Rows at z = |g| / median: weights of the bounded curve 1 + alpha z / (1 + z).
TEST(GradientShapingTest, ResidualFocusWeightsFollowTheCurve) {
  struct Case {
    const char* name;
    double max_scale;
    double tau;
    const char* hessian_mode;
    double z;
    double w_g;
    double w_h;
  };
  // The curve at z = 50 with alpha 1, about 1.98. It is still under the max scale of 2, so this is
  // the bound on z at work and not the cap on the weight.
  const double big = 1.0 + 50.0 / 51.0;
  const Case cases[] = {
      {"median row", 2.0, 0.0, "equal", 1.0, 1.5, 1.5},
      {"z 9", 2.0, 0.0, "equal", 9.0, 1.9, 1.9},
      {"z 50", 2.0, 0.0, "equal", 50.0, big, big},
      {"z 500 counts as 50", 2.0, 0.0, "equal", 500.0, big, big},
      {"max scale below 1 acts as 1", 0.5, 0.0, "equal", 9.0, 1.0, 1.0},
      {"curvature", 2.0, 0.0, "curvature", 1.0, 1.5, 1.75},
      {"true", 2.0, 0.0, "true", 1.0, 1.5, 1.75},
      {"gradient only", 2.0, 0.0, "gradient_only", 9.0, 1.9, 1.0},
      {"redescending", 2.0, 1.0, "equal", 1.0, 1.25, 1.25},
  };
  for (const Case& c : cases) {
    // Three rows at 1 make the median 1; the fourth is the row under test.
    std::vector<double> g{1.0, -1.0, 1.0, c.z}, h{1.0, 1.0, 1.0, 2.0};
    ResidualFocusSettings s{Task::kRegression, 1.0, c.max_scale, c.tau,
                            focus_hessian_of(c.hessian_mode)};
    residual_focus_weights(s, g, h);
    EXPECT_NEAR(g[3], c.z * c.w_g, 1e-12) << c.name;
    EXPECT_NEAR(h[3], 2.0 * c.w_h, 1e-12) << c.name;
  }
}

TEST(GradientShapingTest, ResidualFocusLeavesWhatItDoesNotServe) {
  struct Case {
    const char* name;
    const char* task;
    double alpha;
    std::size_t hess_size;
  };
  const Case cases[] = {{"alpha 0", "regression", 0.0, 3},
                        {"poisson", "poisson", 1.0, 3},
                        {"lengths differ", "binary", 1.0, 2}};
  for (const Case& c : cases) {
    // Zero hessians expose a partial run: the floor of 1e-16 checked below would replace them if
    // the function went past its early exit.
    std::vector<double> g{1.0, 2.0, 5.0}, h(c.hess_size, 0.0);
    residual_focus_weights({task_of(c.task), c.alpha, 2.0, 0.0, FocusHessian::kEqual}, g, h);
    EXPECT_EQ(g, (std::vector<double>{1.0, 2.0, 5.0})) << c.name;
    EXPECT_EQ(h, std::vector<double>(c.hess_size, 0.0)) << c.name;
  }
  // A zero hessian gets the floor; NaN gradients keep weight 1 and stay NaN.
  std::vector<double> g{1.0, NAN, 1.0}, h{0.0, 1.0, 1.0};
  residual_focus_weights({Task::kBinary, 1.0, 2.0, 0.0, FocusHessian::kEqual}, g, h);
  EXPECT_EQ(h[0], 1e-16);
  EXPECT_TRUE(std::isnan(g[1]));
  EXPECT_EQ(h[1], 1.0);
}

// A structure mode also needs a nonzero alpha and a task the focus serves, and the names are
// matched case-sensitively, so "Structure" does not count.
TEST(GradientShapingTest, StructureModesAreFourNamesForOneMode) {
  for (const char* mode : {"structure", "structure_only", "split", "split_only"}) {
    EXPECT_TRUE(residual_focus_structure_mode(focus_mode_of(mode), 1.0, Task::kBinary)) << mode;
    EXPECT_FALSE(residual_focus_structure_mode(focus_mode_of(mode), 0.0, Task::kBinary)) << mode;
    EXPECT_FALSE(residual_focus_structure_mode(focus_mode_of(mode), 1.0, Task::kPoisson)) << mode;
  }
  EXPECT_FALSE(residual_focus_structure_mode(focus_mode_of("full"), 1.0, Task::kBinary));
  EXPECT_FALSE(residual_focus_structure_mode(focus_mode_of("Structure"), 1.0, Task::kBinary));
}

TEST(GradientShapingTest, SplitCriterionReplacesTheGrowthVectors) {
  const std::vector<double> labels{1.0, 0.0, 0.0, 1.0};
  const std::vector<double> grad{0.5, -0.25, 2.0, -1.0};
  struct Case {
    const char* criterion;
    const char* task;
    bool replaced;
    std::vector<double> g;
  };
  const Case cases[] = {
      {"auc", "binary", true, {0.5, -0.5, -0.5, 0.5}},
      {"sign", "regression", true, {1.0, -1.0, 1.0, -1.0}},
      {"rank", "binary", true, {0.5, -0.5, 1.5, -1.5}},
      {"auc", "regression", false, grad},
      {"gain", "binary", false, grad},
  };
  for (const Case& c : cases) {
    // The hessian vector starts with one entry, so a replaced criterion must also resize it to one
    // unit hessian per row.
    std::vector<double> g = grad, h{7.0};
    EXPECT_EQ(
        apply_split_criterion(split_criterion_of(c.criterion), task_of(c.task), labels, grad, g, h),
        c.replaced)
        << c.criterion;
    EXPECT_EQ(g, c.g) << c.criterion;
    if (c.replaced) {
      EXPECT_EQ(h, std::vector<double>(4, 1.0)) << c.criterion;
    }
  }
  auto plan = [](const char* criterion, const char* grow_policy) {
    OrvaneModel m;
    m.split_criterion = criterion;
    m.grow_policy = grow_policy;
    return make_fit_plan(m);
  };
  EXPECT_TRUE(split_criterion_on(plan("rank", "depthwise")));
  EXPECT_FALSE(split_criterion_on(plan("rank", "leafwise")));
  EXPECT_FALSE(split_criterion_on(plan("newton", "depthwise")));
}

// The row loops give the same vectors on any pool, below and above the parallel threshold.
TEST(GradientShapingTest, RowLoopsAreIdenticalOnOneTwoAndEightThreads) {
  for (std::size_t n : {4095u, 4096u, 10000u}) {
    SCOPED_TRACE(n);
    testing_util::expect_same_on_thread_counts([&] {
      std::vector<double> g(n), h(n), pg(n, 0.1), ph(n, 0.2), v(n, 0.3);
      for (std::size_t i = 0; i < n; ++i) {
        g[i] = std::sin(static_cast<double>(i)) * 3.0;
        h[i] = 1.0 + std::cos(static_cast<double>(i)) * 0.5;
      }
      // Round 1 makes momentum blend with the stored vectors; round 0 would only copy. Each later
      // call works on the output of the one before, so a difference anywhere carries forward.
      apply_gradient_momentum(g, h, pg, ph, 0.3, 1);
      apply_adam_scaling(g, h, v, 0.9, 1e-8);
      const double s = update_adam_moments_by_hessian(h, v, 0.95, 1e-8);
      scale_by_adam_moments(g, h, v, s, 1e-8);
      clip_gradients(g, 1.0);
      residual_focus_weights({Task::kRegression, 1.0, 2.0, 0.5, FocusHessian::kCurvature}, g, h);
      // Appending the hessians and moments to the gradients lets one returned vector cover all
      // three in the comparison.
      g.insert(g.end(), h.begin(), h.end());
      g.insert(g.end(), v.begin(), v.end());
      return g;
    });
  }
}

}  // namespace
}  // namespace orvane
