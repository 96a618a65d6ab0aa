/*
 * Reworks a round's per-row gradients and hessians in place, and can fill separate growth vectors
 * that stand in for them when splits are chosen. The functions keep no state of their own: the
 * momentum memory and the Adam moments live in the caller's spans and must be handed back
 * unchanged next round. Row loops write only their own row's entries, while means and the median
 * are worked out serially outside the blocks. The settings builder at the end gathers the options
 * from the model record and the fit plan.
 */
#include "boost/modes/gradient_shaping.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "boost/objectives/score_kernels.h"
#include "platform/status.h"
#include "platform/value_transform.h"
#include "record/model.h"

namespace orvane {

void apply_gradient_momentum(std::span<double> g, std::span<double> h, std::span<double> prev_g,
                             std::span<double> prev_h, double m, uint64_t round) {
  ORVANE_CHECK(h.size() == g.size() && prev_g.size() == g.size() && prev_h.size() == g.size(),
               "momentum: one gradient, hessian and memory per row");
  for_score_blocks(g.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // Round 0 never reads the memory, so its initial contents don't matter.
      if (round > 0) {
        g[i] = (1.0 - m) * g[i] + m * prev_g[i];
        h[i] = (1.0 - m) * h[i] + m * prev_h[i];
      }
      // The blended value is stored, not the raw one, so older rounds fade geometrically. With m =
      // 0.5 and raw gradients 4, 0, 0 the results are 4, 2, 1.
      prev_g[i] = g[i];
      prev_h[i] = h[i];
    }
  });
}

void apply_adam_scaling(std::span<double> g, std::span<double> h, std::span<double> v, double b,
                        double eps) {
  ORVANE_CHECK(h.size() == g.size(), "Adam scaling: one gradient and hessian per row");
  if (g.empty()) return;
  // The moments must be updated before the scaling, which overwrites the g they are built from.
  const double s = update_adam_moments(g, v, b, eps);
  scale_by_adam_moments(g, h, v, s, eps);
}

double update_adam_moments(std::span<const double> g, std::span<double> v, double b, double eps) {
  ORVANE_CHECK(v.size() == g.size(), "Adam scaling: one gradient and moment per row");
  const std::size_t n = g.size();
  // Returns the same floor the general path has, without dividing by zero rows.
  if (n == 0) return std::sqrt(eps * eps);
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) v[i] = b * v[i] + g[i] * ((1.0 - b) * g[i]);
  });
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += v[i];
  const double mean = sum / static_cast<double>(n);
  return std::sqrt(std::max(mean, eps * eps));
}

double update_adam_moments_by_hessian(std::span<const double> h, std::span<double> v, double b,
                                      double eps) {
  ORVANE_CHECK(v.size() == h.size(), "Adam scaling: one hessian and moment per row");
  const std::size_t n = h.size();
  if (n == 0) return std::sqrt(eps * eps);
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    // The moments stay non-negative as long as the hessians do, which the square root in the
    // scaling step relies on.
    for (std::size_t i = begin; i < end; ++i) v[i] = b * v[i] + (1.0 - b) * h[i];
  });
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += v[i];
  const double mean = sum / static_cast<double>(n);
  return std::sqrt(std::max(mean, eps * eps));
}

void scale_by_adam_moments(std::span<double> g, std::span<double> h, std::span<const double> v,
                           double s, double eps) {
  ORVANE_CHECK(h.size() == g.size() && v.size() == g.size(),
               "Adam scaling: one gradient, hessian and moment per row");
  const std::size_t n = g.size();
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // Rows with a large moment shrink and rows with a small one grow. For v = 1 and 9 the mean
      // is 5, s is about 2.236, and the factors are about 2.236 and 0.745. As g and h share the
      // factor, it acts as a row weight.
      const double factor = s / (eps + std::sqrt(v[i]));
      g[i] *= factor;
      h[i] *= factor;
    }
  });
}

void clip_gradients(std::span<double> g, double c) {
  // Written as a negated comparison so that a NaN limit also turns clipping off.
  if (!(c > 0.0)) return;
  for_score_blocks(g.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (g[i] < -c) {
        g[i] = -c;
      } else if (g[i] > c) {
        g[i] = c;
      }
    }
  });
}

namespace {

bool focus_task(Task task) { return task == Task::kRegression || task == Task::kBinary; }

double clamp_weight(double w, double max_scale) {
  // NaN is caught first because std::max and std::min with w as first argument would pass it
  // through.
  if (std::isnan(w)) return 1e-6;
  return std::min(std::max(w, 1e-6), max_scale);
}

}  // namespace

void residual_focus_weights(const ResidualFocusSettings& s, std::span<double> g,
                            std::span<double> h) {
  if (!(s.alpha > 0.0) || g.empty() || g.size() != h.size() || !focus_task(s.task)) return;
  std::vector<double> magnitudes;
  magnitudes.reserve(g.size());
  for (double v : g) {
    // Non-finite values stay out: a NaN would break the ordering nth_element needs.
    if (std::isfinite(v)) magnitudes.push_back(std::fabs(v));
  }
  if (magnitudes.empty()) return;
  // For an even count this is the upper middle value: of 4 magnitudes, the third smallest.
  const auto mid = magnitudes.begin() + static_cast<std::ptrdiff_t>(magnitudes.size() / 2);
  std::nth_element(magnitudes.begin(), mid, magnitudes.end());
  const double median = *mid;
  // The floor prevents a division by zero when the median gradient is exactly 0.
  const double scale = std::isnan(median) ? 1e-12 : std::max(median, 1e-12);
  const double max_scale = std::isnan(s.max_scale) ? 1.0 : std::max(s.max_scale, 1.0);
  const double alpha = s.alpha;
  const double tau = s.redescend_tau;
  const bool unit_hessian = s.hessian == FocusHessian::kUnit;
  const bool curvature = s.hessian == FocusHessian::kCurvature;
  for_score_blocks(g.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double z = std::fabs(g[i]) / scale;
      // An infinite gradient ends up at 50 here, and a NaN one at 0 below, which gives it weight
      // 1.
      if (z > 50.0) z = 50.0;
      if (std::isnan(z)) z = 0.0;
      double psi = z / (1.0 + z);
      double dpsi = 1.0 / ((1.0 + z) * (1.0 + z));
      if (tau > 0.0) {
        // The damping makes psi rise until z = sqrt(tau) and then fall back toward 0, so extreme
        // rows lose their extra weight. psi0 keeps the undamped value for the product rule in
        // dpsi. With z = 1 and tau = 1, psi goes from 0.5 to 0.25 and dpsi from 0.25 to 0.
        const double rho = tau / (tau + z);
        const double psi0 = psi;
        psi = std::max(psi0 * rho, 0.0);
        dpsi = rho * dpsi + psi0 * (-tau / ((tau + z) * (tau + z)));
      }
      const double wg = clamp_weight(1.0 + alpha * psi, max_scale);
      double wh = wg;
      if (unit_hessian) {
        wh = 1.0;
      } else if (curvature) {
        // This is the derivative of g * (1 + alpha * psi) with respect to g, the median held
        // fixed. With alpha = 1, z = 1 and no damping, the gradient weight is 1.5 and this one
        // 1.75. Under damping dpsi can be negative, so the value may drop below 1.
        wh = 1.0 + alpha * (psi + z * dpsi);
      }
      wh = clamp_weight(wh, max_scale);
      g[i] *= wg;
      h[i] = std::max(h[i] * wh, 1e-16);
    }
  });
}

bool residual_focus_structure_mode(FocusMode mode, double alpha, Task task) {
  return mode == FocusMode::kStructure && alpha > 0.0 && focus_task(task);
}

bool growth_vectors_reweighted(const GradientShapingSettings& s) {
  return residual_focus_structure_mode(s.focus_mode, s.focus.alpha, s.focus.task) ||
         s.adam_beta2 > 0.0;
}

bool split_criterion_on(const FitPlan& plan) {
  return plan.criterion != SplitCriterion::kNewton && plan.grow_policy == GrowPolicy::kDepthwise;
}

bool apply_split_criterion(SplitCriterion criterion, Task task, std::span<const double> labels,
                           std::span<const double> source_g, std::vector<double>& grow_g,
                           std::vector<double>& grow_h) {
  if (criterion == SplitCriterion::kAuc && task == Task::kBinary) {
    double sum = 0.0;
    for (double y : labels) sum += y;
    const double mean = sum / static_cast<double>(labels.size());
    grow_g.resize(labels.size());
    // Centring makes the entries sum to zero up to rounding: labels 1, 0, 0, 0 give 0.75 and three
    // times -0.25.
    for (std::size_t i = 0; i < labels.size(); ++i) grow_g[i] = labels[i] - mean;
    grow_h.assign(labels.size(), 1.0);
    return true;
  }
  // The AUC criterion on a task other than binary also ends here, leaving both vectors untouched.
  if (criterion != SplitCriterion::kRank && criterion != SplitCriterion::kSign) return false;
  std::optional<TransformedValues> t =
      transform_values_by_mode(source_g, criterion == SplitCriterion::kRank ? "rank" : "sign");
  if (!t) return false;
  // Assigned only after the transform has finished reading, since source_g may view grow_g's own
  // storage.
  grow_g = std::move(t->values);
  grow_h = std::move(t->weights);
  return true;
}

GradientShapingSettings gradient_shaping_settings(const OrvaneModel& m, const FitPlan& fit) {
  GradientShapingSettings s;
  s.grad_momentum = m.grad_momentum;
  s.adam_beta2 = m.adam_beta2;
  s.adam_eps = m.adam_eps;
  s.ortho_alpha = m.ortho_alpha;
  s.grad_clip = m.grad_clip;
  // The values are matched to fields by position, and three neighbours are doubles, so reordering
  // the struct's fields would swap them without a compile error.
  s.focus = ResidualFocusSettings{fit.task, m.residual_focus_alpha, m.residual_focus_max_scale,
                                  m.residual_focus_redescend_tau, fit.focus_hessian};
  s.focus_mode = fit.focus_mode;
  return s;
}

}  // namespace orvane
