// Joint lookup-table leaves of vector-leaf trees.
//
// One vector-leaf tree serves all K classes, and each class gets its own clone of it. When the
// clones get adaptive leaf terms, letting every clone pick its own lookup layout would fit K
// unrelated tables to one leaf; instead the layout of a leaf (one, two or three categorical
// columns of the lookup layer) is chosen once from all K gradient columns together (the
// structure pass), and, for coupled trees, the cell values of all classes come from one K x K
// softmax Newton step per cell (the coupled-value pass).
//
// Where the multi-output round uses this, after the coupled solve and before the per-class
// clones:
//
//   JointLookupResult joint = fit_joint_class_lookups(
//       options.joint_lookups, jobs, binned, grad, hess, y, probs);
//
// with one JointLookupJob per built tree in job order: the tree, its rows (the estimation rows
// when `honest` is on, else the job's rows) and its CoupledLeafSolution (null without the
// coupled solve); grad and hess are the round's class-major columns as the clones will see
// them (after the negative-correlation change), probs the round's row-major probabilities.
// Then, for the clone of class k of job j, in the leaf extras step (adaptive leaf experts on;
// after the leaf re-estimation and the coupled values, before the learning-rate decay and the
// rest of the per-tree chain):
//
//   if joint.has_specs():  fit_adaptive_leaf_terms (clone, binned, class k's columns, the same
//                          rows as above, job j's lambda, gamma, min_child_weight,
//                          cat_lookup_smooth) with AdaptiveLeafSettings::shapes viewing
//                          joint_lookup_shapes(joint.specs[j]) (kept alive for the call),
//                          adaptive_cat_lookup_smooth off and no CatTupleConfig;
//   else:                  fit_adaptive_leaf_terms as without joint lookups;
//   then, if joint.has_tables():
//                          install_joint_lookup_tables(clone, joint.tables[j][k]).
//
// Everything here runs on the caller's thread and reads its inputs only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "multiclass/coupled_leaves.h"
#include "record/model.h"
#include "split/kinds/cat_lookup_search.h"
#include "split/scan/tree_penalties.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// The lookup layout chosen for one leaf. feature2 and feature3 are kNoFeature when absent;
// a stride of 0 means hashed cells.
struct JointLookupSpec {
  uint32_t feature = 0;
  uint32_t feature2 = kNoFeature;
  uint32_t feature3 = kNoFeature;
  uint64_t n_cells = 0;
  uint64_t pair_stride = 0;
  uint64_t triple_stride = 0;
};

// One optional spec per node of a tree.
using JointLookupSpecList = std::vector<std::optional<JointLookupSpec>>;
// Per class, one optional table per node of a tree: tables[k][node].
using JointLookupTables = std::vector<std::vector<std::optional<CatLookup>>>;

// What the two passes read of the model, and K. Of the penalties they use lambda, gamma and
// min_child_weight.
struct JointLookupSettings : TreePenalties {
  uint64_t k = 0;
  bool adaptive_leaf_experts = false;
  bool coupled = false;    // the round ran the coupled solve (coupled leaves on, prob_avg off)
  bool joint_cll = false;  // coupled-value tables wanted
  double cat_lookup_smooth = 0.0;
  double newton_decrement_cap = 0.0;  // <= 0: a cap of 1
  double label_smooth = 0.0;
  std::span<const double> class_weights;  // used only when it holds exactly K weights
};

// The settings of `model` for a round with k classes (class_weights borrowed from the model).
JointLookupSettings joint_lookup_settings(const OrvaneModel& model, uint64_t k);

// One built tree of the round.
struct JointLookupJob {
  const DecisionTree* tree = nullptr;
  std::span<const uint32_t> rows;                // the rows its leaves are estimated on
  const CoupledLeafSolution* coupled = nullptr;  // null: no coupled solve for this tree
};

// The passes' results for the round, one entry per job; empty when the pass did not run.
struct JointLookupResult {
  std::vector<JointLookupSpecList> specs;
  std::vector<JointLookupTables> tables;

  bool has_specs() const { return !specs.empty(); }
  bool has_tables() const { return !tables.empty(); }
};

// The cell-rule layout of a spec, as the leaf-term search takes it.
CatLookupShape lookup_shape_of(const JointLookupSpec& spec);

// The per-node layouts to hand to fit_adaptive_leaf_terms for every class clone of a tree.
std::vector<std::optional<CatLookupShape>> joint_lookup_shapes(const JointLookupSpecList& specs);

// The structure pass over one tree: the spec of every leaf with at least max(2K, 8) rows whose
// best single, pair or triple of lookup columns explains the K gradient columns with a positive
// penalised gain. None when the lookup layer has fewer than two usable categorical columns.
// grad and hess are class-major (class k of row r at k * n_rows + r).
std::optional<JointLookupSpecList> find_joint_lookup_specs(
    const JointLookupSettings& settings, const DecisionTree& tree, const BinnedData& binned,
    std::span<const double> grad, std::span<const double> hess, std::span<const uint32_t> rows);

// The coupled-value pass over the job's tree: for every leaf with a spec, enough of the job's
// rows and at least two cells of enough hessian, K tables whose cells hold the smoothed coupled
// Newton step of the cell's rows around the leaf's coupled values (the job's coupled solution,
// which must be there). y and prob (row-major, K per row) are the round's labels and
// probabilities.
JointLookupTables fit_joint_lookup_tables(const JointLookupSettings& settings,
                                          const JointLookupJob& job, const BinnedData& binned,
                                          const JointLookupSpecList& specs,
                                          std::span<const double> y, std::span<const double> prob);

// Both passes for the round's trees, each only when its conditions hold: the structure pass
// with adaptive leaf experts, cat_lookup_smooth > 0 and K >= 3; the coupled-value pass besides
// with the coupled solve, joint_cll, and a spec list and a coupled solution for every job.
JointLookupResult fit_joint_class_lookups(const JointLookupSettings& settings,
                                          std::span<const JointLookupJob> jobs,
                                          const BinnedData& binned, std::span<const double> grad,
                                          std::span<const double> hess, std::span<const double> y,
                                          std::span<const double> prob);

// Gives every node with a table that table (replacing any it had) and clears the node's ramp,
// leaf-pair and quadratic terms, so that the table alone makes the leaf's output. `tables` holds
// one entry per node of the clone.
void install_joint_lookup_tables(DecisionTree& clone,
                                 std::span<const std::optional<CatLookup>> tables);

}  // namespace orvane
