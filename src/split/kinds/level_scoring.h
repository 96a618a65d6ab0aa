// Level-wise split scoring: each feature's split found on a node's own rows, re-scored as the
// same fixed test on the node's share of a held-out audit row set, the two gains combined by an
// audit mode. The audited depth-wise grower scores its nodes with these pieces.
#pragma once

#include <cstdint>
#include <span>

#include "split/histogram/histogram.h"
#include "split/histogram/node_rows.h"
#include "split/scan/split_settings.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// Audit modes: how a node-row gain g and an audit gain a' = max(a, 0) (0 when a is not finite)
// are combined.
inline constexpr uint8_t kAuditGeometricMean = 1;   // sqrt(g a')
inline constexpr uint8_t kAuditMinimum = 2;         // min(g, a')
inline constexpr uint8_t kAuditArithmeticMean = 3;  // (g + a') / 2; any other mode: g alone

double combine_audit_gain(uint8_t mode, double gain, double audit_gain);

// The gain of one fixed test (the split's feature, numeric threshold (a 16-bit code) or bit mask,
// and missing direction) over the node's rows, whose sums are G and H: minus infinity when fewer
// than 2 rows, too little hessian in the node or on a side. Raw sums, the variance term of
// gain_penalty, the pessimism shrink over the feature's bin count and the missing penalty; no
// contrast gate, no audit shrink and no noise. Of the penalties it reads lambda, gamma,
// min_child_weight and gain_penalty.
double fixed_split_gain_from_rows(const NodeRows& node, const TreePenalties& penalties,
                                  const SplitCandidate& split);

// What the level scoring reads of one node. The scans take the settings with L1 0 and interval
// splits off, whatever the settings say. `histogram` serves the histogram form, `node_rows` and
// `scratch_len` the rows form.
struct LevelNodeContext {
  const BinnedData* data = nullptr;
  std::span<const double> grad;
  std::span<const double> hess;
  const NodeHistogram* histogram = nullptr;
  std::span<const uint32_t> node_rows;
  uint64_t scratch_len = 0;
  double grad_sum = 0.0;   // G of the node's own rows
  double hess_sum = 0.0;   // H
  SplitSettings settings;  // lambda, gamma, min_child_weight, random_strength, seed, cat_smooth,
                           // gain_penalty, monotone signs
  std::span<const uint32_t> audit_rows;
  double audit_grad_sum = 0.0;
  double audit_hess_sum = 0.0;
  uint8_t audit_mode = 0;
};

// One feature's audited candidate from the node's histogram: the no-split record for a feature
// without a slot or without a positive finite gain; otherwise the scan's candidate with its gain
// replaced by the audit combination.
SplitCandidate eval_level_split_for_node(const LevelNodeContext& node, uint64_t feature);

// The best audited candidate over the features from the histogram (first among equals).
SplitCandidate par_best_feature_candidate(const LevelNodeContext& node,
                                          std::span<const uint64_t> features);

// The best candidate over the features scanned from the node's rows: a positive finite gain is
// replaced by its audit combination, any other gain competes as it is.
SplitCandidate par_best_split_combined(const LevelNodeContext& node,
                                       std::span<const uint64_t> features);

}  // namespace orvane
