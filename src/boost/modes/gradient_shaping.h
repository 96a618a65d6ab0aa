// Per-round reshaping of the gradients and hessians: momentum, Adam-style scaling, clipping,
// residual focus weights and the split criterion's growth vectors.
//
// The row loops run in blocks of 1024 rows (on the current pool from 4096 rows on); a row's
// result depends only on that row's inputs, and the one reduction (the Adam mean) sums the rows
// in order, so results are identical for any thread count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "record/fit_plan.h"

namespace orvane {

struct OrvaneModel;

// Momentum m > 0: from the second round on g = (1 - m) g + m prev_g and h likewise; every round,
// the first included, the result is stored as the next round's prev_g, prev_h.
void apply_gradient_momentum(std::span<double> g, std::span<double> h, std::span<double> prev_g,
                             std::span<double> prev_h, double m, uint64_t round);

// Adam-style scaling with b = beta2 > 0: v = b v + g ((1 - b) g); then g and h are multiplied by
// s / (eps + sqrt(v)) with s = sqrt(max(mean v, eps^2)).
void apply_adam_scaling(std::span<double> g, std::span<double> h, std::span<double> v, double b,
                        double eps);

// The two halves of that scaling. update_adam_moments: v = b v + g ((1 - b) g), returning
// s = sqrt(max(mean v, eps^2)). scale_by_adam_moments: g and h times s / (eps + sqrt(v)).
double update_adam_moments(std::span<const double> g, std::span<double> v, double b, double eps);
void scale_by_adam_moments(std::span<double> g, std::span<double> h, std::span<const double> v,
                           double s, double eps);

// The moments of a loss whose labels are draws around the row's margin (logistic, pairwise,
// Poisson): there the expected squared gradient at the margin is the hessian, while the row's
// own squared gradient follows its label (p^2 or (1 - p)^2 for the logistic loss) and never
// shrinks where the leaf's gradients cancel. v = b v + (1 - b) h, returning
// s = sqrt(max(mean v, eps^2)).
double update_adam_moments_by_hessian(std::span<const double> h, std::span<double> v, double b,
                                      double eps);

// Clamps every gradient to [-c, c] (NaN stays NaN). Nothing unless c > 0.
void clip_gradients(std::span<double> g, double c);

// The residual focus settings of a fit.
struct ResidualFocusSettings {
  Task task = Task::kRegression;
  double alpha = 0.0;
  double max_scale = 2.0;
  double redescend_tau = 0.0;
  FocusHessian hessian = FocusHessian::kEqual;
};

// The gradient shaping options of a fit, read once at set-up (defaults: every step off).
struct GradientShapingSettings {
  double grad_momentum = 0.0;
  double adam_beta2 = 0.0;
  double adam_eps = 1e-8;
  double ortho_alpha = 0.0;
  double grad_clip = 0.0;
  // How the residual focus weights rows, and whether it weights only the growth vectors.
  ResidualFocusSettings focus;
  FocusMode focus_mode = FocusMode::kFull;
};

// Up-weights the rows whose |g| is large against the median |g| of the finite gradients, in
// place (see README.md, residual_focus_alpha). Nothing unless alpha > 0, the task is
// regression or binary and g and h are non-empty and of equal length.
void residual_focus_weights(const ResidualFocusSettings& s, std::span<double> g,
                            std::span<double> h);

// Whether the residual focus weights only the copies that choose splits (the structure modes).
bool residual_focus_structure_mode(FocusMode mode, double alpha, Task task);

// Whether the vectors trees are grown on are reweighted copies of the gradients (residual focus
// in a structure mode, or the Adam moments): the trees' leaves are then refit on the gradients.
bool growth_vectors_reweighted(const GradientShapingSettings& s);

// Whether a split criterion replaces the growth vectors: not "newton", on a depth-wise fit.
bool split_criterion_on(const FitPlan& plan);

// The growth vectors of a split criterion: auc for binary gives the centred labels and unit
// hessians; rank and sign transform `source_g` (unit hessians); any other gives nothing.
// Returns whether grow_g and grow_h were written (source_g may be grow_g itself).
bool apply_split_criterion(SplitCriterion criterion, Task task, std::span<const double> labels,
                           std::span<const double> source_g, std::vector<double>& grow_g,
                           std::vector<double>& grow_h);

// Read from the model's options (the record may point into the model: it must outlive it).
// The gradient shaping options, with the task and focus words as the fit's plan read them.
GradientShapingSettings gradient_shaping_settings(const OrvaneModel& m, const FitPlan& fit);

}  // namespace orvane
