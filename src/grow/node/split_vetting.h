// Split vetting: a second look at the split a grower has chosen for a node, before it is applied.
//
// A scan picks the best of many thresholds, so its gain is biased upward, most of all on small
// and deep nodes and for split kinds with many degrees of freedom. Vetting returns an adjusted
// gain (a result <= 0 keeps the node a leaf) from cheap, seeded checks: a complexity penalty, a
// significance factor from each side's gradient spread, the best gain of hashed random row
// groupings, the agreement of the split on two hashed halves of the rows, a cross-fitted gain on
// two halves and a permutation test. The strict mode serves the "adaptive" policy; the other
// growers use the non-strict mode, which with default settings leaves the gain untouched.
//
// Every hash and generator here is keyed from (tree seed, node, depth), so vetting adds no
// randomness that depends on the order in which nodes are visited or on the thread count.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "grow/node/grow_params.h"
#include "split/histogram/histogram.h"
#include "split/histogram/node_rows.h"
#include "split/scan/tree_penalties.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// Per-node record of the features that recently gave strong splits, copied down the tree by
// the "adaptive" policy: (feature, strength in [0, 4]). Lookups take the first entry of a
// feature; new entries are appended.
struct GainPriorEntry {
  uint64_t feature = 0;
  double strength = 0.0;
};

struct GainPriorTable {
  std::vector<GainPriorEntry> entries;
};

// Strength of the first entry for `feature`, 0 when there is none.
double gain_prior_strength(const GainPriorTable& table, uint64_t feature);

// The children's table after a split on `feature` with vetted gain g and complexity penalty pen:
// d = clamp(log1p(max(g / (pen + 1e-12), 0)), 0, 4) when g > 0 and pen > 0, else 0. An existing
// entry moves to 0.35 d + 0.65 old; an absent feature is appended only when d > 0.
GainPriorTable update_gain_prior_table(const GainPriorTable& table, uint64_t feature, double gain,
                                       double penalty);

// The node a split is vetted for: its rows and sums (the matrix also supplies split_pessimism
// and signal_gate) and the settings of the checks. Spans are borrowed for the call. Of the
// penalties the checks read lambda, l1, min_child_weight (already floored by the grower) and
// leaf_var_shrink (the power of the significance factor; 0 = off).
struct SplitVetInputs : NodeRows, TreePenalties {
  bool strict = false;
  double root_hess_sum = 0.0;   // H of the tree's root
  double prior_strength = 0.0;  // the candidate feature's strength in the node's table
  uint64_t depth = 0;
  uint64_t max_depth = 0;
  std::span<const uint64_t> features;  // the node's candidate features
  uint64_t seed = 0;                   // the tree seed
  uint64_t node = 0;                   // the node's index in the tree
};

// The vetting inputs of a node of a tree grown under `params`: the node's rows and sums, the
// tree's penalties with min_child_weight as the grower floored it, its depth limit and seed. The
// caller sets the rest (the mode, the root's H, the prior, the depth, the features, the node).
SplitVetInputs node_vet_inputs(const NodeRows& node, const GrowParams& params,
                               double min_child_weight);

// Reusable buffers of the permutation test; a grower keeps one per tree so that vetting
// allocates nothing per node once warmed up.
struct VetScratch {
  std::vector<uint32_t> shuffled;  // the node's row list, shuffled
  std::vector<uint32_t> words;     // the words of the shuffle's draws, drawn on the pool ahead
  std::vector<GradHess> pairs;     // the node's rows with the shuffled gradients
  std::vector<double> scan_grad;
  std::vector<double> scan_hess;
};

// The sums of the consistency check: per hashed half of the node's rows, its totals, its left
// side's and its row count.
struct ConsistencyHalf {
  double grad = 0.0, hess = 0.0, left_grad = 0.0, left_hess = 0.0;
  uint64_t count = 0;
};
struct ConsistencyHalves {
  ConsistencyHalf half[2];
};

// The stability check's sums: each row's half (1 = a) and side. half[k] takes the rows of half
// k, side[2 k + 1] those of half k that go left (side[2 k] those that go right, unused).
struct StabilityPass {
  double half_grad[2] = {0.0, 0.0};
  double half_hess[2] = {0.0, 0.0};
  double side_grad[4] = {0.0, 0.0, 0.0, 0.0};
  double side_hess[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t count[2] = {0, 0};
};

// The relaxed checks' three passes over the node's rows formed ahead (the null gain's, the
// consistency check's and the stability check's), each with the fault it raised, thrown only
// where the checks read the pass (as the pass run in its place would).
struct RelaxedAhead {
  double null_gain = 0.0;
  ConsistencyHalves halves;
  StabilityPass stability;
  std::exception_ptr faults[3];
};

// What vetting forms of a node before its split is chosen: the permutation test's shuffle, the
// node's rows with the shuffled gradients (both in the scratch) and every candidate feature's
// scan on them, and the relaxed checks' null gain; none of them reads the candidate, so a grower
// forms them beside the node's split search, where the test's serial shuffle and the passes'
// chains of additions would otherwise hold up the threads after it. The relaxed checks' two
// passes that route the rows by the candidate are formed once the search has chosen it, beside
// the rest. A fault met here is kept, and raised only where vetting would have met it.
struct VetAhead {
  bool drawn = false;    // the scratch holds the node's shuffled row list
  bool paired = false;   // and its rows with the shuffled gradients
  bool scanned = false;  // null_scans holds the scans (none where the matrix lacks row codes)
  std::vector<SplitCandidate> null_scans;
  std::optional<bool> rejects;  // the gate's verdict, once the candidate's gain is known
  std::exception_ptr fault;
  // The relaxed checks' passes: the null gain's, then the two that read the candidate.
  bool null_gain_formed = false;
  bool candidate_passes_formed = false;
  RelaxedAhead passes;
};

// Whether forming a node's vetting ahead pays: a large node under the signal gate, on a pool of
// several threads.
bool vet_ahead_pays(const SplitVetInputs& in);

// Forms what vetting can of the node before its split is known (see VetAhead); never throws. The
// inputs' prior strength is not read.
void form_vet_ahead(const SplitVetInputs& in, VetScratch& scratch, VetAhead& ahead);

// Forms the relaxed checks' passes that route the node's rows by `candidate`, where vetting the
// node forms them side by side (see VetAhead); never throws. It may run beside form_vet_ahead on
// the same node: the two write different members. The candidate must be the one then vetted.
void form_vet_candidate_ahead(const SplitVetInputs& in, const SplitCandidate& candidate,
                              VetAhead& ahead);

// The adjusted gain of the candidate; minus infinity for a rejected split (and for a candidate
// without a finite gain). `ahead`: what form_vet_ahead formed for this node in this scratch, or
// null. The gain is the same with it or without.
double vet_split_candidate(const SplitVetInputs& in, const SplitCandidate& candidate,
                           VetScratch* scratch = nullptr, VetAhead* ahead = nullptr);

// What the optimism penalties weigh of a candidate split of a node: the node's depth and the
// tree's depth limit, its rows and candidate features, its hessian sum and the root's, and the
// hessian sums of the two sides.
struct SplitShape {
  uint64_t depth = 0;
  uint64_t max_depth = 0;
  uint64_t n_rows = 0;
  uint64_t n_features = 0;
  double hess_sum = 0.0;
  double root_hess_sum = 0.0;
  double left_hess = 0.0;
  double right_hess = 0.0;
};

// The shape of a split of the vetted node whose sides weigh left_hess and right_hess.
SplitShape split_shape(const SplitVetInputs& in, double left_hess, double right_hess);

// Penalty for the optimism of choosing the best of many splits: grows with the node's rows, the
// number of candidate features, depth and split-kind freedom, and with the imbalance of the
// split; softened for features with a strong prior.
double split_complexity_penalty(const SplitShape& shape, const SplitCandidate& candidate,
                                double prior_strength);

// Weight in [0, 0.6] given to the cross-fitted gain: larger for deep, small, unbalanced nodes
// and freer split kinds. Reads neither the rows nor the features of the shape.
double split_kind_prior(const SplitShape& shape, const SplitCandidate& candidate);

// Sums of one side of a split (or of the node): gradients, hessians, squared gradients, rows.
struct SideStats {
  double grad = 0.0;
  double hess = 0.0;
  double grad_sq = 0.0;
  double count = 0.0;
};

// Factor in [0, 1] by which a gain shrinks when the sides' mean gradients are not clearly
// distinguishable from noise; none when the sides are too small to judge.
std::optional<double> gain_significance_factor(const SideStats& node, const SideStats& left,
                                               const SideStats& right, double lambda, double l1,
                                               double min_child_weight, double power);

// Node and left-side statistics of the candidate over the node's rows (in row order); the right
// side is the node minus the left.
struct SplitSideStats {
  SideStats node;
  SideStats left;
  SideStats right;
};
SplitSideStats split_side_stats(const SplitVetInputs& in, const SplitCandidate& candidate);

// Largest gain of 2 x 31 prefix splits of hashed random row groupings: what a split of this node
// gains on pure noise.
double hashed_null_gain(const SplitVetInputs& in);

// Whether the vetting mode asks for the halves' consistency check of a split.
enum class ConsistencyCheck { kSkip, kApply };

// Scales g by the agreement of the split's leaf-value difference on two hashed halves of the
// rows; g unchanged unless g > 0, the check applies, n >= 64, split_pessimism > 0 and both
// halves are usable.
double hashed_split_consistency_gain(const SplitVetInputs& in, const SplitCandidate& candidate,
                                     double gain, ConsistencyCheck check);

// Cross-fitted gain of the candidate on two hashed halves (fitted on one, measured on the
// other, both ways, summed); not ok when the halves are too small or a gain is not finite.
// One pass over the node's rows; it needs none of the scratch buffers.
std::pair<bool, double> half_sample_stability_gain(const SplitVetInputs& in,
                                                   const SplitCandidate& candidate,
                                                   VetScratch& scratch);

}  // namespace orvane
