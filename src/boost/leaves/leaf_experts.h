// Leaf experts: a small linear model of up to four numeric features in place of a leaf's
// constant, admitted only when it beats the constant on rows the tree was not grown on.
//
// The expert of a leaf is fitted by ridge regression on the leaf's fit rows (standardised bin
// codes, one Newton step of the loss), then scaled by the Newton step that suits the calibration
// rows best. It is kept only when most calibration rows gain from it and its trimmed total gain
// clears a margin for noise, for the number of features it could have chosen from and,
// optionally, for what the same fit achieves on rows whose features were shifted out of place.
// Admitted experts live in the tree's ramp arrays, so every walker already evaluates them.
#pragma once

#include <cstdint>
#include <span>

#include "record/fit_plan.h"
#include "record/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// clamp(-sum p c / (sum c^2 r + 1e-6), 0, alpha): the Newton step along direction c from
// gradients p and hessians r, never backwards and at most alpha; 0 when the curvature term is
// not above 1e-12, and 0 for a negative alpha (a bound that leaves no step to take).
double clamped_newton_step(std::span<const double> p, std::span<const double> r,
                           std::span<const double> c, double alpha);

// The total of m values with the extremes trimmed: the plain sum in order below 20 values,
// otherwise m x the mean of the sorted values without the t lowest and t highest,
// t = max(m / 10, 1). NaN sorts above every number.
double trimmed_sum(std::span<const double> values);

// The options an expert's fit and admission, and the row split of its tree, read.
struct ExpertSettings {
  double learning_rate = 0.3;
  uint64_t seed = 0;
  double ridge_lambda = 25.0;   // expert_ridge_lambda
  double alpha_max = 1.0;       // expert_alpha_max
  uint64_t shadow_trials = 0;   // expert_shadow_trials
  double epsilon = 1e-5;        // expert_epsilon
  double se_multiplier = 0.5;   // expert_se_multiplier
  double param_penalty = 1e-4;  // expert_param_penalty
  uint64_t min_leaf = 64;       // expert_min_leaf: fit rows a leaf (and a tree's split) needs
  uint64_t min_cal = 12;        // expert_min_cal: calibration rows a leaf (and a split) needs
  // expert_leaf_admission, with none of the options whose leaf terms experts would clash with
  // (prob_avg, honest, leaf_linear, leaf_quadratic, ramp, leaf_correction, cat_lookup_smooth)
  // and one tree per round.
  bool admissible = false;
  uint64_t max_terms = 1;  // expert_max_terms (0 reads as 1), at most four
};

ExpertSettings expert_settings(const OrvaneModel& m);

// Whether the fit's settings and columns allow leaf experts: admissible settings, "binary" or
// "regression", and at least one column whose flag (one per column, nonzero = categorical) is
// off.
bool leaf_experts_eligible(const ExpertSettings& s, Task task,
                           std::span<const uint8_t> categorical_flags);

// The admission margin of an expert with k terms chosen among c features, whose calibration
// gains have population standard deviation gain_sd over m rows, with the shadow margin added.
double expert_threshold(const ExpertSettings& s, double gain_sd, uint64_t n_gains,
                        uint64_t search_size, uint64_t k, double shadow);

// Whether an expert with these calibration gains is admitted: at least 55 % of the gains
// positive and their trimmed sum above expert_threshold. A NaN anywhere rejects.
bool expert_admitted(const ExpertSettings& s, std::span<const double> gains, uint64_t search_size,
                     uint64_t k, double shadow);

// What the experts of a tree are fitted on, all indexed by training row: the round's gradients
// g and hessians h, the training scores s before the tree and the labels y, with the fit's task.
struct ExpertRowValues {
  Task task = Task::kRegression;
  std::span<const double> g;
  std::span<const double> h;
  std::span<const double> s;
  std::span<const double> y;
};

// Fits and admits the experts of every leaf of a new tree; fit rows and calibration rows are
// disjoint row lists. Nothing changes unless the options are eligible and at least one expert is
// admitted; then an admitted leaf gets value step x intercept and its expert's slots in the ramp
// arrays, in place of any terms it had, while the other leaves keep the terms the tree already
// carried (adaptive leaf terms fitted just before, whose values were fitted with them).
void fit_leaf_experts(const ExpertSettings& s, DecisionTree& tree, const BinnedData& binned,
                      const ExpertRowValues& values, std::span<const uint32_t> fit_rows,
                      std::span<const uint32_t> cal_rows);

}  // namespace orvane
