// A round of vector-leaf trees: the round's trees are described as jobs (samples, masks, honest
// row splits, seeds and the per-job settings), built once each on all K class gradient columns,
// and every built tree is stored as K single-output clones, class by class, each with its leaf
// values re-estimated on its own class's gradients (or taken from the coupled solve).
//
// The expensive split search runs once per job; the per-class work is leaf re-estimation and
// routing only, and every training row is routed down a job's tree once for all its clones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/sampling/feature_sampling.h"
#include "boost/settings/eval_set.h"
#include "multiclass/class_round_options.h"
#include "multiclass/class_tree_chain.h"
#include "multiclass/class_tree_job.h"
#include "multiclass/coupled_leaves.h"
#include "multiclass/joint_class_lookup.h"
#include "platform/rng.h"
#include "record/model.h"
#include "split/kinds/cat_lookup_search.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/leave_one_out.h"

namespace orvane {

// Whether a round's jobs are built side by side: only in the single-round
// probability-averaging mode (prob_avg on, one round, two jobs or more, ncl_lambda not above 0),
// where no job reads what an earlier one changed.
bool class_jobs_in_parallel(const ClassRoundOptions& o, uint64_t trees, uint64_t n_rounds);

// How the jobs of a round are built.
enum class JobOrder : uint8_t { kOneAfterAnother, kSideBySide };

// Every job's tree, in job order: side by side on the pool or one after the other. Either way
// each job reads only the shared round inputs and its own record, so the trees are the same.
std::vector<DecisionTree> build_class_trees(const ClassRoundOptions& o,
                                            std::span<const ClassTreeJob> jobs,
                                            const ClassRoundInputs& round, JobOrder order);

// A built job as its clones read it.
struct BuiltClassJob {
  const ClassTreeJob* job = nullptr;
  DecisionTree tree;
  std::vector<uint32_t> leaf_of_row;  // every training row's leaf in `tree`
  std::optional<CoupledLeafSolution> coupled;
  // The round's joint class lookups of this tree, when they were fitted: the leaves' layouts
  // and, per class, the coupled tables.
  const JointLookupSpecList* joint_specs = nullptr;
  const JointLookupTables* joint_tables = nullptr;
};

// Coupled leaf steps of a built job from its estimation rows (honest) or its rows.
CoupledLeafSolution solve_job_coupled_leaves(const ClassRoundOptions& o, const BinnedData& binned,
                                             std::span<const double> labels,
                                             std::span<const double> probs, uint64_t k,
                                             const BuiltClassJob& built);

// What the clones of a round read besides their job.
struct ClassCloneContext {
  const BinnedData* binned = nullptr;
  uint64_t k = 1;  // classes
  ClassTreeChain chain;
  const CatTupleConfig* cat_tuple = nullptr;   // the class-lookup configuration, when on
  const ClassRoundOptions* options = nullptr;  // the fit's, filled once
  // The training margins' leave-one-out gaps (n_rows x K, row-major, as the margins; see
  // LeaveOneOutInputs::gap): each in-sample update keeps its row's gap within
  // kLeaveOneOutGapBound. Empty: the updates keep none.
  std::span<double> loo_gap{};
};

// Class c's gradients and hessians over the training rows.
struct ClassGradients {
  uint64_t c = 0;
  std::span<const double> g;
  std::span<const double> h;
};

// Class c's clone of a built job: leaves re-estimated on the class's gradients g and h (the
// robust refit of honest trees on their estimation rows, else the robust or plain refit on the
// job's rows), the coupled values where the solve reached a node, the leaf extras (the joint
// class lookups' layouts and tables when the round fitted them), and the post-processing chain.
DecisionTree class_clone_of_job(const ClassCloneContext& ctx, const BuiltClassJob& built,
                                const ClassGradients& cls);

// Buffers reused by every clone of a fit.
struct CloneMarginBuffers {
  std::vector<double> tree_rows;  // one clone's outputs over the training rows
  std::vector<double> tree_eval;  // over the evaluation rows
  std::vector<uint8_t> in_rows;   // the job's rows as per-row flags (coupled update)
  LeaveOneOutScratch loo;
  std::vector<double> unstepped;  // a clone's values before its leaf steps (leave-one-out)
};

// Adds class c's clone to column c of the row-major training margins (K a row): with a coupled
// solution each of the job's rows takes its output scaled by (n - 1) / n, n the coupled row count
// of its leaf (nothing for n <= 1); honest trees add every row's output; otherwise the in-sample
// leave-one-out update over the job's rows with step learning_rate x multiclass_tree_lr_scale,
// within the context's gaps when it keeps them, taking the clone's leaf steps when the context's
// chain recorded the values before them.
void add_clone_to_margins(const ClassCloneContext& ctx, const BuiltClassJob& built,
                          const DecisionTree& clone, const ClassGradients& cls,
                          std::span<double> margins, CloneMarginBuffers& buffers);

// Adds step x the tree's output of every evaluation row to column c of the evaluation margins
// (n_eval x K, row-major); the outputs go through `buffer`.
void add_tree_to_eval_column(const BinnedEvalSet& eval, uint64_t k, const DecisionTree& tree,
                             uint64_t c, std::span<double> eval_margins,
                             std::vector<double>& buffer, double step);

// The loop state one round reads and updates.
struct MultiOutputRoundInputs {
  const BinnedData* binned = nullptr;
  std::span<const double> labels;     // one per training row (the coupled solve)
  std::span<const uint32_t> classes;  // each training row's class
  std::span<const double> probs;      // the round's softmax, n_rows x K
  std::span<double> margins;          // n_rows x K
  const BinnedEvalSet* eval = nullptr;
  std::span<double> eval_margins;  // n_eval x K; empty without evaluation rows
  uint64_t k = 1;
  ClassTreeChain chain;  // round, rounds, T, f, c and the leaf statistics
  const CatTupleConfig* cat_tuple = nullptr;
  Rng* rng = nullptr;                          // the main generator
  const ClassRoundOptions* options = nullptr;  // the fit's, filled once
  std::span<double> loo_gap{};  // n_rows x K, the margins' leave-one-out gaps (or empty)
};

// Row-sized buffers of the rounds, allocated once per fit.
struct MultiOutputRoundBuffers {
  std::vector<double> grad;  // K x n_rows, class-major
  std::vector<double> hess;
  CloneMarginBuffers clones;
  // One set a class of a wave whose clones are made side by side.
  std::vector<CloneMarginBuffers> wave_clones;
  // Negative-correlation refresh: the margin steps of the round's jobs so far (K x n_rows,
  // class-major) and the probabilities they give (n_rows x K, row-major).
  std::vector<double> ncl_shift;
  std::vector<double> ncl_probs;
};

// The negative-correlation refresh after job `built` of a round: every class's Newton leaf
// values of its tree over the job's rows (honest: estimation rows) at the current gradients,
// -G / (H + the job's lambda), times learning_rate x multiclass_tree_lr_scale x f, are added
// to the round's margin steps; the class-major gradients and hessians are then blended with
// fresh ones at the round's probabilities moved by those steps (weight min(ncl_lambda, 1)).
// `first`: the round's first refresh (the steps start at zero).
void refresh_gradients_after_job(const MultiOutputRoundInputs& in, const BuiltClassJob& built,
                                 MultiOutputRoundBuffers& buffers, bool first);

// The round's main-effect leader: in rounds r with r + 1 a multiple of main_effect_interval,
// the clearly leading feature by its pressure summed over the K class columns (class-major
// gradients and hessians).
std::optional<uint32_t> multi_output_leader(const ClassRoundOptions& o, const BinnedData& binned,
                                            std::span<const double> grad,
                                            std::span<const double> hess, uint64_t k,
                                            uint64_t round);

// The in.chain.trees jobs of round in.chain.round, their random draws made from the main
// generator in job order: the samples, then per job its feature mask (the leader's alone for a
// main-effect job), its honest row split and its seed. `grad` and `hess` are class-major (the
// leader is scored on them). `features` is the round's feature sampling (its usage record
// moves from round to round).
std::vector<ClassTreeJob> draw_class_jobs(const FeatureSamplingSettings& features,
                                          const MultiOutputRoundInputs& in,
                                          std::span<const double> grad,
                                          std::span<const double> hess);

// Class c's columns of the class-major gradients and hessians.
ClassGradients class_gradients(const MultiOutputRoundBuffers& buffers, uint64_t c, std::size_t n);

// The built jobs of a round: each job's tree with every training row's leaf and, when the round
// couples its leaves (multiclass_coupled_leaves on, prob_avg off), its coupled steps.
std::vector<BuiltClassJob> built_class_jobs(const MultiOutputRoundInputs& in,
                                            std::span<const ClassTreeJob> jobs,
                                            std::vector<DecisionTree> trees);

// The softmax gradients and hessians of all K classes from the round's probabilities into the
// class-major buffers (every hessian 1 in the single-round probability-averaging mode).
void fill_class_major_gradients(const MultiOutputRoundInputs& in, MultiOutputRoundBuffers& buffers);

// One round: the class-major gradients, the jobs, the built trees, the negative-correlation
// refresh, the coupled solve and the K x T clones appended to the model class by class (with
// their weights and, for trees with an in-sample mask and n_refine, their masks).
void grow_multi_output_round(OrvaneModel& m, const MultiOutputRoundInputs& in,
                             MultiOutputRoundBuffers& buffers);

}  // namespace orvane
