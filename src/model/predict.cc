#include "model/predict.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

#include "features/vertical_prior.h"
#include "model/derived_columns.h"
#include "platform/numeric.h"
#include "platform/thread_pool.h"
#include "record/fit_plan.h"
#include "tree/prediction_engine.h"
#include "tree/raw_walk.h"

namespace orvane {
namespace {

// Rows per task. Every row is computed alone and written to its own slot, so the split never
// changes a result: it only trades scheduling cost against balance. A large call takes
// kRowGrain rows per task. A smaller one spreads its rows over the pool's threads, as long as
// each task still walks about kMinTaskSteps tree levels: handing fewer to another thread costs
// more than walking them here, and a call of so few rows runs on the calling thread alone.
// Tasks hold whole lockstep blocks where they can, since a block's last rows walk slower.
constexpr std::size_t kRowGrain = 256;
constexpr std::size_t kMinTaskSteps = 8192;

std::size_t whole_lockstep_blocks(std::size_t rows) {
  return (rows + kLockstepRows - 1) / kLockstepRows * kLockstepRows;
}

std::size_t row_grain(std::size_t n_rows, std::size_t steps_per_row) {
  const std::size_t min_rows = whole_lockstep_blocks(kMinTaskSteps / steps_per_row);
  if (n_rows <= min_rows) return n_rows;
  const std::size_t threads = current_thread_count();
  const std::size_t spread = whole_lockstep_blocks((n_rows + threads - 1) / threads);
  return std::max(min_rows, std::min(spread, kRowGrain));
}

// How the model turns tree outputs into row values.
struct MarginRules {
  bool multiclass = false;
  std::size_t k = 1;    // values per row
  std::size_t tpc = 1;  // consecutive trees per class
  double step = 0.0;
  bool prob_avg = false;  // "multiclass" probability averaging: raw outputs, averaged per class
  bool binary = false;    // "binary": the categorical offsets
  bool poisson = false;   // "poisson": exp of the margin
  // Probability averaging over a subset of the trees: each class's sum is divided by the
  // number of its trees that were walked (0: the class keeps its zero sum). Empty: every class
  // sum is multiplied by 1 / tpc.
  std::vector<uint64_t> class_tree_counts;
};

MarginRules margin_rules(const OrvaneModel& m) {
  MarginRules r;
  const Task task = task_of(m.task);
  r.multiclass = task == Task::kMulticlass;
  r.k = r.multiclass ? std::max<uint64_t>(m.n_classes, 1) : 1;
  r.tpc = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
  r.step = r.multiclass ? m.learning_rate * m.multiclass_tree_lr_scale : m.learning_rate;
  r.prob_avg = r.multiclass && m.prob_avg && m.multiclass_trees_per_class > 1;
  r.binary = task == Task::kBinary;
  r.poisson = task == Task::kPoisson;
  return r;
}

// Each tree's factor: tree weight x step, formed in that order (the step alone without
// `weighted`); 1 in probability averaging, which sums raw outputs.
std::vector<double> tree_factors(const OrvaneModel& m, const MarginRules& rules, bool weighted) {
  std::vector<double> factors(m.trees.size());
  for (std::size_t t = 0; t < factors.size(); ++t) {
    const double weight = weighted && t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
    factors[t] = rules.prob_avg ? 1.0 : weighted ? weight * rules.step : rules.step;
  }
  return factors;
}

// The columns of a raw row that prediction gives the vertical prior: those with an edges list.
std::span<const double> prior_columns(const VerticalPrior& prior, std::span<const double> row) {
  return row.first(std::min(row.size(), prior.edges.size()));
}

// The model's input rows of a call: n_cols values a row, of which the first raw_cols are the
// caller's raw columns (the rest derived from them).
struct InputRows {
  std::span<const double> x;
  std::size_t n_cols = 0;
  std::size_t raw_cols = 0;
};

// Starting values of rows [begin, end), k per row: the given init scores, else the vertical
// prior's margin of the raw row or the base score (the class base scores for "multiclass");
// zeros for probability averaging.
void start_margins(const OrvaneModel& m, const MarginRules& rules, const InputRows& in,
                   const std::optional<std::vector<double>>& init_score, std::size_t begin,
                   std::size_t end, double* margins) {
  const std::size_t k = rules.k;
  const bool has_prior = !m.vertical_prior.effects.empty();
  for (std::size_t r = begin; r < end; ++r) {
    double* row_margins = margins + (r - begin) * k;
    if (rules.prob_avg) {
      std::fill_n(row_margins, k, 0.0);
    } else if (rules.multiclass) {
      for (std::size_t c = 0; c < k; ++c) {
        row_margins[c] = init_score                        ? (*init_score)[r * k + c]
                         : m.class_base_scores.size() == k ? m.class_base_scores[c]
                                                           : 0.0;
      }
    } else {
      const std::span<const double> row = in.x.subspan(r * in.n_cols, in.raw_cols);
      row_margins[0] = init_score  ? (*init_score)[r]
                       : has_prior ? vertical_prior_margin(m.vertical_prior,
                                                           prior_columns(m.vertical_prior, row))
                                   : m.base_score;
    }
  }
}

// Finishing steps of rows [begin, end): the log of the averaged class probabilities, the
// categorical offsets of "binary" models, exp for "poisson".
void finish_margins(const OrvaneModel& m, const MarginRules& rules, const InputRows& in,
                    std::size_t begin, std::size_t end, double* margins) {
  const std::size_t k = rules.k;
  for (std::size_t r = begin; r < end; ++r) {
    double* row_margins = margins + (r - begin) * k;
    if (rules.prob_avg) {
      const double inv = 1.0 / static_cast<double>(rules.tpc);
      const bool counted = !rules.class_tree_counts.empty();
      double s = 0.0;
      for (std::size_t c = 0; c < k; ++c) {
        if (!counted) {
          row_margins[c] = row_margins[c] * inv;
        } else if (rules.class_tree_counts[c] > 0) {
          row_margins[c] = row_margins[c] / static_cast<double>(rules.class_tree_counts[c]);
        }
        s += row_margins[c];
      }
      for (std::size_t c = 0; c < k; ++c) {
        row_margins[c] = (!std::isfinite(s) || s <= 0)
                             ? -std::log(static_cast<double>(k))
                             : std::log(std::max(row_margins[c] / s, 1e-15));
      }
      continue;
    }
    if (rules.multiclass) continue;
    const std::span<const double> row = in.x.subspan(r * in.n_cols, in.raw_cols);
    if (rules.binary) {
      for (std::size_t j = 0; j < m.cat_offset_maps.size() && j < row.size(); ++j) {
        const CtrMap& map = m.cat_offset_maps[j];
        if (map.empty() || !std::isfinite(row[j])) continue;
        const auto it = map.find(saturating_cast<int64_t>(row[j]));
        if (it != map.end()) row_margins[0] += it->second;
      }
    } else if (rules.poisson) {
      row_margins[0] = std::exp(row_margins[0]);
    }
  }
}

}  // namespace

namespace {

// What a plan is made for. `predict` walks softly when the model has a bandwidth; the other
// entry points never do. The raw-value entry points walk every tree on the raw values, without
// tree weights, and (predict_pruned) with inner-node shrinkage.
struct PlanRequest {
  bool soft = false;
  bool raw_walks_only = false;
  double shrink_tau = 0.0;
};

}  // namespace

struct PreparedPrediction {
  const OrvaneModel* model = nullptr;  // the model it was made for
  std::size_t n_cols = 0;              // and the width of the rows
  bool soft = false;                   // and whether soft walks were allowed
  MarginRules rules;
  std::vector<uint8_t> lookup_hash_flags;  // the plan refers to it
  PredictionPlan plan;
  // About the tree levels a row walks: the bit width of each tree's node count (its depth + 1
  // when the tree is balanced), summed, plus one so that it is never zero. It sizes the tasks
  // of a call.
  std::size_t steps_per_row = 1;
};

namespace {

// The walks are chosen, and the compact trees made, once for rows of n_cols columns.
std::shared_ptr<PreparedPrediction> prepare_prediction(const OrvaneModel& m, std::size_t n_cols,
                                                       const PlanRequest& request) {
  auto prepared = std::make_shared<PreparedPrediction>();
  prepared->model = &m;
  prepared->n_cols = n_cols;
  prepared->soft = request.soft;
  const MarginRules& rules = prepared->rules = margin_rules(m);
  const std::vector<double> factors = tree_factors(m, rules, !request.raw_walks_only);
  if (m.cat_lookup_smooth > 0) {
    prepared->lookup_hash_flags.assign(m.cat_features.begin(), m.cat_features.end());
  }
  EnsembleSpec spec;
  spec.trees = m.trees;
  spec.factors = factors;
  spec.binned = &m.binned.value();
  spec.n_outputs = rules.k;
  spec.trees_per_output = rules.multiclass ? rules.tpc : 1;
  spec.scalar_splits = !rules.multiclass;
  spec.simple_raw_walks = !request.raw_walks_only && (!rules.multiclass || rules.prob_avg);
  spec.soft_bandwidth = request.soft ? m.soft_predict_bandwidth : 0.0;
  spec.raw_walks_only = request.raw_walks_only;
  spec.shrink_tau = request.shrink_tau;
  spec.lookup_codes = m.cat_lookup_smooth > 0;
  spec.lookup_hash_flags = prepared->lookup_hash_flags;
  prepared->plan = plan_predictions(spec, RowSource::kRawRows, n_cols);
  for (const DecisionTree& tree : m.trees) {
    prepared->steps_per_row += std::bit_width(tree.n_nodes());
  }
  return prepared;
}

// A model without a bandwidth walks the same way with soft walks allowed or not: one plan
// serves both.
bool walks_softly(const OrvaneModel& m, TreeWalks walks) {
  return walks == TreeWalks::kSoftAllowed && m.soft_predict_bandwidth > 0;
}

// Calls body(begin, end, block_index) for the blocks of rows of a call, the blocks in
// parallel on the current pool. Every row is computed alone, so the split never changes a
// result.
template <class Body>
void for_each_row_block(std::size_t n_rows, std::size_t steps_per_row, Body&& body) {
  const std::size_t grain = row_grain(n_rows, steps_per_row);
  parallel_for_chunks(n_rows, grain, [&](std::size_t chunk_begin, std::size_t chunk_end) {
    for (std::size_t begin = chunk_begin; begin < chunk_end; begin += kPredictionBlockRows) {
      body(begin, std::min(begin + kPredictionBlockRows, chunk_end));
    }
  });
}

// The input rows of raw rows: the raw rows themselves when the model derives no column, else
// the rows with the derived columns appended, built into `derived`.
Status input_rows(const OrvaneModel& m, std::span<const double> x, std::size_t n_rows,
                  std::size_t n_cols, std::optional<DerivedMatrix>& derived, InputRows& in) {
  ORVANE_CHECK(x.size() == n_rows * n_cols, "raw matrix size");
  in = InputRows{x, n_cols, n_cols};
  if (has_derived_columns(m)) {
    derived = build_prediction_features(m, x, n_rows, n_cols);
    in = InputRows{derived->values, derived->n_cols, n_cols};
  }
  return Status::ok();
}

// Row values of every row: start, the planned trees [0, n_trees) and the finishing steps.
std::vector<double> predict_rows(const OrvaneModel& m, const PreparedPrediction& prepared,
                                 const MarginRules& rules, const InputRows& in, std::size_t n_rows,
                                 const std::optional<std::vector<double>>& init_score,
                                 std::size_t n_trees) {
  ORVANE_CHECK(in.x.size() == n_rows * in.n_cols, "input matrix size");
  const PredictionPlan& plan = prepared.plan;
  // The rows are binned once for the call as the plan needs, then every block of rows goes
  // from its starting values through the trees in order to its finishing steps.
  const BinnedRows binned_rows = bin_rows_for_plan(plan, in.x, n_rows, in.n_cols);
  const PredictionRows rows = prediction_rows(in.x, n_rows, in.n_cols, binned_rows);
  std::vector<double> out(n_rows * rules.k);
  for_each_row_block(n_rows, prepared.steps_per_row, [&](std::size_t begin, std::size_t end) {
    double* margins = out.data() + begin * rules.k;
    start_margins(m, rules, in, init_score, begin, end, margins);
    add_block_outputs(plan, rows, begin, end, margins, 0, n_trees);
    finish_margins(m, rules, in, begin, end, margins);
  });
  return out;
}

}  // namespace

std::shared_ptr<const PreparedPrediction> PredictionCache::prepared(const OrvaneModel& model,
                                                                    std::size_t n_cols,
                                                                    TreeWalks walks) {
  const bool soft = walks_softly(model, walks);
  std::shared_ptr<const PreparedPrediction>& slot = kept_[soft ? 1 : 0];
  {
    lock();
    std::shared_ptr<const PreparedPrediction> kept = slot;
    lock_.unlock();
    if (kept != nullptr && kept->model == &model && kept->n_cols == n_cols) return kept;
  }
  // Made without the lock: another call may make one at the same time, and both are the same.
  std::shared_ptr<const PreparedPrediction> fresh =
      prepare_prediction(model, n_cols, PlanRequest{.soft = soft});
  lock();
  slot = fresh;
  lock_.unlock();
  return fresh;
}

void PredictionCache::clear() {
  lock();
  for (auto& slot : kept_) slot.reset();
  lock_.unlock();
}

void PredictionCache::lock() {
  if (lock_.lock()) {
    for (auto& slot : kept_) new (&slot) std::shared_ptr<const PreparedPrediction>();
  }
}

bool has_derived_columns(const OrvaneModel& m) {
  return !m.numeric_interaction_pairs.empty() || !m.categorical_interaction_pairs.empty() ||
         !m.ordered_ctr_features.empty() || !m.ordered_ctr_pair_features.empty() ||
         !m.ordered_ctr_triple_features.empty() || !m.cfe_tuples.empty() ||
         !m.cfe_resid_tables.empty();
}

Result<std::vector<double>> predict_margins(const OrvaneModel& m, PredictionCache& cache,
                                            std::span<const double> x, std::size_t n_rows,
                                            std::size_t n_cols,
                                            const std::optional<std::vector<double>>& init_score) {
  std::optional<DerivedMatrix> derived;
  InputRows in;
  ORVANE_RETURN_IF_ERROR(input_rows(m, x, n_rows, n_cols, derived, in));
  const std::shared_ptr<const PreparedPrediction> prepared =
      cache.prepared(m, in.n_cols, TreeWalks::kSoftAllowed);
  return predict_rows(m, *prepared, prepared->rules, in, n_rows, init_score, m.trees.size());
}

Result<std::vector<double>> predict_margins(const OrvaneModel& m, std::span<const double> x,
                                            std::size_t n_rows, std::size_t n_cols,
                                            const std::optional<std::vector<double>>& init_score) {
  PredictionCache once;
  return predict_margins(m, once, x, n_rows, n_cols, init_score);
}

Result<std::vector<double>> predict_truncated_margins(
    const OrvaneModel& m, PredictionCache& cache, std::span<const double> x, std::size_t n_rows,
    std::size_t n_cols, const std::optional<std::vector<double>>& init_score, uint64_t n_trees) {
  std::optional<DerivedMatrix> derived;
  InputRows in;
  ORVANE_RETURN_IF_ERROR(input_rows(m, x, n_rows, n_cols, derived, in));
  // The plan of the whole ensemble serves every prefix: its codes suit each of its trees.
  const std::shared_ptr<const PreparedPrediction> prepared =
      cache.prepared(m, in.n_cols, TreeWalks::kHardOnly);
  MarginRules rules = prepared->rules;
  rules.binary = false;  // no categorical offsets
  const std::size_t t = static_cast<std::size_t>(std::min<uint64_t>(n_trees, m.trees.size()));
  return predict_rows(m, *prepared, rules, in, n_rows, init_score, t);
}

Result<std::vector<double>> predict_checkpoint_margins(
    const OrvaneModel& m, PredictionCache& cache, std::span<const double> x, std::size_t n_rows,
    std::size_t n_cols, const std::optional<std::vector<double>>& init_score,
    std::span<const uint64_t> checkpoints) {
  std::optional<DerivedMatrix> derived;
  InputRows in;
  ORVANE_RETURN_IF_ERROR(input_rows(m, x, n_rows, n_cols, derived, in));
  ORVANE_CHECK(!init_score || init_score->size() == n_rows, "init_score length");
  const std::shared_ptr<const PreparedPrediction> prepared =
      cache.prepared(m, in.n_cols, TreeWalks::kHardOnly);
  MarginRules rules = prepared->rules;
  ORVANE_CHECK(!rules.multiclass, "checkpoints of a multiclass model");
  rules.binary = false;  // no categorical offsets
  // The distinct tree counts in increasing order, each with the checkpoints that ask for it:
  // a row walks the trees in stretches from one count to the next and records its value at
  // the end of each.
  const std::size_t n_cp = checkpoints.size();
  std::vector<std::size_t> counts(n_cp);
  for (std::size_t i = 0; i < n_cp; ++i) {
    counts[i] = static_cast<std::size_t>(std::min<uint64_t>(checkpoints[i], m.trees.size()));
  }
  std::vector<std::size_t> order(n_cp);
  for (std::size_t i = 0; i < n_cp; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return counts[a] < counts[b]; });

  const PredictionPlan& plan = prepared->plan;
  const BinnedRows binned_rows = bin_rows_for_plan(plan, in.x, n_rows, in.n_cols);
  const PredictionRows rows = prediction_rows(in.x, n_rows, in.n_cols, binned_rows);
  std::vector<double> out(n_cp * n_rows);
  for_each_row_block(n_rows, prepared->steps_per_row, [&](std::size_t begin, std::size_t end) {
    double margins[kPredictionBlockRows];
    double values[kPredictionBlockRows];
    start_margins(m, rules, in, init_score, begin, end, margins);
    std::size_t walked = 0;
    for (std::size_t j = 0; j < n_cp;) {
      const std::size_t count = counts[order[j]];
      add_block_outputs(plan, rows, begin, end, margins, walked, count);
      walked = count;
      std::copy(margins, margins + (end - begin), values);
      finish_margins(m, rules, in, begin, end, values);
      for (; j < n_cp && counts[order[j]] == count; ++j) {
        std::copy(values, values + (end - begin), out.data() + order[j] * n_rows + begin);
      }
    }
  });
  return out;
}

namespace {

// Rows walked on their raw values without tree weights, offsets or exp: the trees the mask
// uses (every tree without a mask), with inner-node shrinkage when tau > 0.
Result<std::vector<double>> predict_raw_values(const OrvaneModel& m, std::span<const double> x,
                                               std::size_t n_rows, std::size_t n_cols,
                                               std::optional<std::span<const uint8_t>> mask,
                                               double tau) {
  std::optional<DerivedMatrix> derived;
  InputRows in;
  ORVANE_RETURN_IF_ERROR(input_rows(m, x, n_rows, n_cols, derived, in));
  const std::shared_ptr<PreparedPrediction> prepared = prepare_prediction(
      m, in.n_cols, PlanRequest{.raw_walks_only = true, .shrink_tau = tau > 0 ? tau : 0.0});
  MarginRules& rules = prepared->rules;
  rules.binary = false;   // no categorical offsets
  rules.poisson = false;  // the margin itself
  std::vector<PlannedTree>& planned = prepared->plan.trees;
  if (mask) {
    // Masked trees leave the plan; each kept one keeps the margin slot of its own index.
    // Averaged class probabilities then divide by the trees each class kept.
    std::size_t kept = 0;
    for (std::size_t t = 0; t < planned.size(); ++t) {
      if (t >= mask->size() || (*mask)[t] != 0) planned[kept++] = std::move(planned[t]);
    }
    planned.resize(kept);
    if (rules.prob_avg) {
      rules.class_tree_counts.assign(rules.k, 0);
      for (const PlannedTree& p : planned) ++rules.class_tree_counts[p.output];
    }
  }
  return predict_rows(m, *prepared, rules, in, n_rows, std::nullopt, planned.size());
}

}  // namespace

Result<std::vector<double>> predict_masked_margins(const OrvaneModel& m, std::span<const double> x,
                                                   std::size_t n_rows, std::size_t n_cols,
                                                   std::span<const uint8_t> mask) {
  return predict_raw_values(m, x, n_rows, n_cols, mask, 0.0);
}

Result<std::vector<double>> predict_pruned_margins(const OrvaneModel& m, std::span<const double> x,
                                                   std::size_t n_rows, std::size_t n_cols,
                                                   double tau) {
  return predict_raw_values(m, x, n_rows, n_cols, std::nullopt, tau);
}

Result<std::vector<uint32_t>> predict_leaf_indices(const OrvaneModel& m, std::span<const double> x,
                                                   std::size_t n_rows, std::size_t n_cols) {
  std::optional<DerivedMatrix> derived;
  InputRows in;
  ORVANE_RETURN_IF_ERROR(input_rows(m, x, n_rows, n_cols, derived, in));
  return leaf_indices_rows_raw(m.trees, m.binned.value(), in.x, in.n_cols, 0, n_rows);
}

}  // namespace orvane
