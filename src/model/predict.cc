#include "model/predict.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>

#include "features/vertical_prior.h"
#include "platform/numeric.h"
#include "platform/thread_pool.h"
#include "tree/prediction_engine.h"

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
};

MarginRules margin_rules(const OrvaneModel& m) {
  MarginRules r;
  r.multiclass = m.task == "multiclass";
  r.k = r.multiclass ? std::max<uint64_t>(m.n_classes, 1) : 1;
  r.tpc = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
  r.step = r.multiclass ? m.learning_rate * m.multiclass_tree_lr_scale : m.learning_rate;
  r.prob_avg = r.multiclass && m.prob_avg && m.multiclass_trees_per_class > 1;
  r.binary = m.task == "binary";
  r.poisson = m.task == "poisson";
  return r;
}

// Each tree's factor: tree weight x step, formed in that order; 1 in probability averaging,
// which sums raw outputs.
std::vector<double> tree_factors(const OrvaneModel& m, const MarginRules& rules) {
  std::vector<double> factors(m.trees.size());
  for (std::size_t t = 0; t < factors.size(); ++t) {
    const double weight = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
    factors[t] = rules.prob_avg ? 1.0 : weight * rules.step;
  }
  return factors;
}

// The columns of a raw row that prediction gives the vertical prior: those with an edges list.
std::span<const double> prior_columns(const VerticalPrior& prior, std::span<const double> row) {
  return row.first(std::min(row.size(), prior.edges.size()));
}

// Starting values of rows [begin, end), k per row: the given init scores, else the vertical
// prior's margin or the base score (the class base scores for "multiclass"); zeros for
// probability averaging.
void start_margins(const OrvaneModel& m, const MarginRules& rules, std::span<const double> x,
                   std::size_t n_cols, const std::optional<std::vector<double>>& init_score,
                   std::size_t begin, std::size_t end, double* margins) {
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
      const std::span<const double> row = x.subspan(r * n_cols, n_cols);
      row_margins[0] = init_score  ? (*init_score)[r]
                       : has_prior ? vertical_prior_margin(m.vertical_prior,
                                                           prior_columns(m.vertical_prior, row))
                                   : m.base_score;
    }
  }
}

// Finishing steps of rows [begin, end): the log of the averaged class probabilities, the
// categorical offsets of "binary" models, exp for "poisson".
void finish_margins(const OrvaneModel& m, const MarginRules& rules, std::span<const double> x,
                    std::size_t n_cols, std::size_t begin, std::size_t end, double* margins) {
  const std::size_t k = rules.k;
  for (std::size_t r = begin; r < end; ++r) {
    double* row_margins = margins + (r - begin) * k;
    if (rules.prob_avg) {
      const double inv = 1.0 / static_cast<double>(rules.tpc);
      double s = 0.0;
      for (std::size_t c = 0; c < k; ++c) {
        row_margins[c] = row_margins[c] * inv;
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
    const std::span<const double> row = x.subspan(r * n_cols, n_cols);
    if (rules.binary) {
      for (std::size_t j = 0; j < m.cat_offset_maps.size() && j < n_cols; ++j) {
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

struct PreparedPrediction {
  const OrvaneModel* model = nullptr;  // the model it was made for
  std::size_t n_cols = 0;              // and the width of the rows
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
std::shared_ptr<const PreparedPrediction> prepare_prediction(const OrvaneModel& m,
                                                             std::size_t n_cols) {
  auto prepared = std::make_shared<PreparedPrediction>();
  prepared->model = &m;
  prepared->n_cols = n_cols;
  const MarginRules& rules = prepared->rules = margin_rules(m);
  const std::vector<double> factors = tree_factors(m, rules);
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
  spec.simple_raw_walks = !rules.multiclass || rules.prob_avg;
  spec.soft_bandwidth = m.soft_predict_bandwidth;
  spec.lookup_codes = m.cat_lookup_smooth > 0;
  spec.lookup_hash_flags = prepared->lookup_hash_flags;
  prepared->plan = plan_predictions(spec, RowSource::kRawRows, n_cols);
  for (const DecisionTree& tree : m.trees) {
    prepared->steps_per_row += std::bit_width(tree.n_nodes());
  }
  return prepared;
}

}  // namespace

std::shared_ptr<const PreparedPrediction> PredictionCache::prepared(const OrvaneModel& model,
                                                                    std::size_t n_cols) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_ != nullptr && kept_->model == &model && kept_->n_cols == n_cols) return kept_;
  }
  // Made without the lock: another call may make one at the same time, and both are the same.
  std::shared_ptr<const PreparedPrediction> fresh = prepare_prediction(model, n_cols);
  std::lock_guard<std::mutex> lock(mutex_);
  kept_ = fresh;
  return fresh;
}

void PredictionCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.reset();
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
  // Derived columns (interaction, CTR and fold-evidence encodings) come from fits that cannot
  // run yet; a model file holding them cannot be predicted faithfully.
  if (has_derived_columns(m)) return Status::not_available("prediction with derived columns");

  ORVANE_CHECK(x.size() == n_rows * n_cols, "raw matrix size");
  const std::shared_ptr<const PreparedPrediction> prepared = cache.prepared(m, n_cols);
  const MarginRules& rules = prepared->rules;
  const PredictionPlan& plan = prepared->plan;
  // The rows are binned once for the call as the plan needs, then every block of rows goes
  // from its starting values through the trees in order to its finishing steps.
  const BinnedRows binned_rows = bin_rows_for_plan(plan, x, n_rows, n_cols);
  const PredictionRows rows = prediction_rows(x, n_rows, n_cols, binned_rows);
  std::vector<double> out(n_rows * rules.k);
  const std::size_t grain = row_grain(n_rows, prepared->steps_per_row);
  parallel_for_chunks(n_rows, grain, [&](std::size_t chunk_begin, std::size_t chunk_end) {
    for (std::size_t begin = chunk_begin; begin < chunk_end; begin += kPredictionBlockRows) {
      const std::size_t end = std::min(begin + kPredictionBlockRows, chunk_end);
      double* margins = out.data() + begin * rules.k;
      start_margins(m, rules, x, n_cols, init_score, begin, end, margins);
      add_block_outputs(plan, rows, begin, end, margins);
      finish_margins(m, rules, x, n_cols, begin, end, margins);
    }
  });
  return out;
}

Result<std::vector<double>> predict_margins(const OrvaneModel& m, std::span<const double> x,
                                            std::size_t n_rows, std::size_t n_cols,
                                            const std::optional<std::vector<double>>& init_score) {
  PredictionCache once;
  return predict_margins(m, once, x, n_rows, n_cols, init_score);
}

}  // namespace orvane
