/*
 * Finds pairs of raw features that seem to act together and appends a column for each chosen pair
 * to the binned matrix: a product for two numeric features, a hash for two categorical ones. A
 * short auxiliary boosting run first counts how often one feature splits directly below another,
 * and those counts rank the candidates of both kinds. Numeric pairs are also screened by how much
 * better their product correlates with the label than either factor does, and the two rankings are
 * merged within a budget. The chosen pairs and the bin edges or levels of their columns are stored
 * in the model in matching order. The auxiliary run must come before any column is appended,
 * because its counts are indexed by the original features.
 */
#include "model/interaction_pairs.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "boost/settings/model_settings.h"
#include "features/interaction_columns.h"
#include "grow/growers/depthwise_grower.h"
#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/batch_predict.h"
#include "tree/decision_tree.h"

namespace orvane {
namespace {

enum class FeatureKind : uint8_t { kNumeric, kCategorical };

// The result is in ascending order, which the binary search in tree_candidates and the first <
// second order of the screened pairs both depend on.
std::vector<uint64_t> features_of_kind(const std::vector<bool>& cat_features, uint64_t n_features,
                                       FeatureKind kind) {
  const bool cat = kind == FeatureKind::kCategorical;
  std::vector<uint64_t> out;
  for (uint64_t f = 0; f < n_features; ++f) {
    if (flagged_categorical(cat_features, f) == cat) out.push_back(f);
  }
  return out;
}

// Gradient and hessian of one row of the auxiliary run at score s and label y.
std::pair<double, double> aux_gradient(Task task, double huber_delta, double s, double y) {
  // The gradient of the log loss is p - y. The hessian p(1 - p) reaches zero once the sigmoid
  // saturates, so it is floored to stay positive.
  if (task == Task::kBinary) {
    const double p = 1.0 / (1.0 + std::exp(-s));
    return {p - y, floor_at(p * (1.0 - p), 1e-16)};
  }
  if (task == Task::kPoisson) {
    // The cap keeps a large score from turning the mean, and with it the gradient and hessian,
    // into infinity.
    const double mu = cap_at(std::exp(s), 1e15);
    return {mu - y, floor_at(mu, 1e-16)};
  }
  const double r = s - y;
  // The negated comparison also sends a NaN residual into this branch, where it stays NaN instead
  // of being taken for a large error.
  if (task == Task::kRegression && huber_delta > 0.0 && !(std::fabs(r) <= huber_delta)) {
    const double d = huber_delta;
    const double g = std::isnan(r) ? r : (r > 0.0 ? d : -d);
    // Beyond the delta the gradient is constant and the hessian shrinks, so gradient / hessian
    // still equals the residual while the row weighs less. With delta 1 and residual 4 the result
    // is (1, 0.25).
    return {g, d / std::fabs(r)};
  }
  return {r, 1.0};
}

// Gives the constant score the run starts from, on the scale of the task: log-odds for binary, log
// of the mean for Poisson, the plain mean otherwise. The clamps keep the logarithm finite when the
// labels are all 0 or all 1, or when the Poisson mean is 0. The labels must not be empty, since
// the mean divides by their number.
double aux_start(Task task, std::span<const double> y) {
  double sum = 0.0;
  for (double v : y) sum += v;
  const double mean = sum / static_cast<double>(y.size());
  if (task == Task::kBinary) {
    const double q = clamp_keep_nan(mean, 1e-6, 0.999999);
    return std::log(q / (1.0 - q));
  }
  if (task == Task::kPoisson) return std::log(floor_at(mean, 1e-6));
  return mean;
}

// Split counts per feature and parent-child pair counts of the auxiliary trees.
struct CoOccurrence {
  std::vector<uint64_t> splits;                           // per feature
  std::map<std::pair<uint64_t, uint64_t>, double> pairs;  // (a, b), a < b
};

// Adds one tree to the counts. A pair is counted once per parent-child edge, whichever of the two
// features is on top: a root on feature 5 with both children on feature 2 adds 2.0 to pair (2, 5).
// A child that splits on its parent's own feature adds no pair.
void count_tree(const DecisionTree& t, uint64_t n_features, CoOccurrence& c) {
  const std::size_t n = t.split_features.size();
  for (std::size_t u = 0; u < n; ++u) {
    const uint32_t f = t.split_features[u];
    if (f != kLeafNode && f < c.splits.size()) ++c.splits[f];
  }
  if (n == 0) return;
  // (node, its parent's split feature), the root without a parent.
  std::vector<std::pair<uint32_t, uint32_t>> stack{{0u, kLeafNode}};
  while (!stack.empty()) {
    // kLeafNode doubles as the "no parent" mark, so the root's split is never paired with
    // anything.
    const auto [u, parent] = stack.back();
    stack.pop_back();
    ORVANE_CHECK(u < n, "interaction pairs: child index beyond the tree");
    const uint32_t f = t.split_features[u];
    if (f == kLeafNode) continue;
    if (parent != kLeafNode && parent < n_features && f < n_features && parent != f) {
      c.pairs[{std::min(parent, f), std::max(parent, f)}] += 1.0;
    }
    stack.push_back({t.right_children[u], f});
    stack.push_back({t.left_children[u], f});
  }
}

// What the auxiliary boosting run reads of the options.
struct AuxiliaryRun {
  TreePenalties penalties;  // the fit's
  uint64_t max_depth = 0;   // the run's trees go at most 6 deep
  double huber_delta = 1.0;
  uint64_t seed = 0;
};

// The auxiliary boosting run: R trees of depth at most min(max_depth, 6) at rate 0.3 on the raw
// columns, counted as they grow.
CoOccurrence auxiliary_counts(const AuxiliaryRun& run, const BinnedData& binned,
                              const InteractionInputs& in) {
  const std::span<const double> y = in.y;
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  const uint64_t n_features = binned.n_features;
  CoOccurrence c;
  c.splits.assign(static_cast<std::size_t>(n_features), 0);
  // Larger data gets fewer trees: a request for 100 rounds gives 15 at 4999 rows and 6 at 5000.
  // With zero rounds or rows the counts stay zero and no tree candidates arise.
  const uint64_t rounds = std::min<uint64_t>(in.n_rounds, n_rows < 5000 ? 15 : 6);
  if (rounds == 0 || n_rows == 0) return c;

  std::vector<double> score(n_rows, aux_start(in.task, y));
  std::vector<double> grad(n_rows), hess(n_rows);
  std::vector<uint32_t> rows(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) rows[i] = static_cast<uint32_t>(i);
  const std::vector<uint8_t> mask(static_cast<std::size_t>(n_features), 1);
  // Zero for every feature, so the model's monotone constraints do not shape the counted trees.
  const std::vector<int8_t> monotone(static_cast<std::size_t>(n_features), 0);
  GrowParams p;
  // Assigning through the base reference replaces just the penalty part of p and leaves its other
  // growth settings at their defaults.
  TreePenalties& penalties = p;
  penalties = run.penalties;
  // The run only counts which features its trees pair: it keeps the fit's L2 term, gain cost and
  // child weight, and none of the penalties that would change which splits it counts on purpose
  // (soft threshold, gain noise, variance penalty, categorical smoothing) or the leaf values
  // (variance shrink).
  p.l1 = 0.0;
  p.gain_penalty = 0.0;
  p.random_strength = 0.0;
  p.cat_smooth = 0.0;
  p.leaf_var_shrink = 0.0;
  p.colsample_bylevel = 1.0;
  p.cat_lookup_smooth = 0.0;
  p.max_depth = std::min<uint64_t>(run.max_depth, 6);
  p.feature_mask = mask;
  p.monotone_constraints = monotone;
  p.sparse_blocks = in.sparse_blocks;
  // One workspace serves all rounds, so it is declared outside the loop and outlives each call
  // that reaches it through p.
  DepthwiseWorkspace workspace;
  p.workspace = &workspace;
  for (uint64_t round = 0; round < rounds; ++round) {
    // Gradients are taken anew from the scores that earlier trees have moved, so each round looks
    // for structure the previous ones left unexplained.
    for (std::size_t i = 0; i < n_rows; ++i) {
      std::tie(grad[i], hess[i]) = aux_gradient(in.task, run.huber_delta, score[i], y[i]);
    }
    p.seed = run.seed + round;  // wraps
    DecisionTree tree;
    grow_tree_depthwise(tree, binned, grad, hess, rows, p);
    add_tree_predictions_binned(tree, binned, score, 0.3);
    count_tree(tree, n_features, c);
  }
  return c;
}

// Every counted pair inside the feature set, scored count x sqrt(splits(a) x splits(b)); sorted.
std::vector<ScoredFeaturePair> tree_candidates(const CoOccurrence& c,
                                               std::span<const uint64_t> set) {
  // The set must be sorted ascending for this search to work.
  auto in_set = [&](uint64_t f) { return std::binary_search(set.begin(), set.end(), f); };
  std::vector<ScoredFeaturePair> out;
  for (const auto& [pair, count] : c.pairs) {
    if (!in_set(pair.first) || !in_set(pair.second)) continue;
    const double sa = static_cast<double>(c.splits[pair.first]);
    const double sb = static_cast<double>(c.splits[pair.second]);
    // A pair seen 3 times whose features split 4 and 9 times scores 3 x sqrt(36) = 18. The square
    // root favours pairs of features that the trees use often in general.
    out.push_back({pair.first, pair.second, count * std::sqrt(sa * sb)});
  }
  sort_scored_pairs(out);
  return out;
}

// Sums of the finite value pairs of one half of the rows (even or odd), in row order.
struct PairSums {
  double n = 0.0, su = 0.0, sv = 0.0, suu = 0.0, svv = 0.0, suv = 0.0;

  void add(double u, double v) {
    n += 1.0;
    su += u;
    sv += v;
    suu += u * u;
    svv += v * v;
    suv += u * v;
  }

  // Pearson correlation from the running sums. It returns 0, meaning no evidence, for fewer than 8
  // pairs or when either side is practically constant.
  double correlation() const {
    if (n < 8.0) return 0.0;
    // Rounding can push the centred sum of squares slightly below zero. fmax lifts that to 0, and
    // also turns a NaN from overflowed sums into 0, so that the check below returns early.
    const double cu = std::fmax(suu - su * su / n, 0.0);
    const double cv = std::fmax(svv - sv * sv / n, 0.0);
    if (!(cu > 1e-24) || !(cv > 1e-24)) return 0.0;
    // The roots are taken separately because the product cu x cv could overflow or underflow where
    // the product of the roots does not.
    return (suv - su * sv / n) / (std::sqrt(cu) * std::sqrt(cv));
  }
};

bool all_finite(double u, double v) { return std::isfinite(u) && std::isfinite(v); }

// Correlations with y of value(r) on the even rows and on the odd rows; value(r) may be NaN or
// infinite, and such rows are left out.
template <class Value>
std::pair<double, double> half_correlations(std::size_t n_rows, std::span<const double> y,
                                            Value value) {
  PairSums even, odd;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double u = value(r);
    // The half is decided by the row number and not by the count of rows kept, so leaving a row
    // out moves no other row to the other half.
    if (!all_finite(u, y[r])) continue;
    (r % 2 == 0 ? even : odd).add(u, y[r]);
  }
  return {even.correlation(), odd.correlation()};
}

}  // namespace

// Orders by falling score, then by rising first and second feature, so that equal scores give a
// reproducible order. NaN scores go last as a group: comparing them with > alone would not be a
// valid ordering for the sort.
void sort_scored_pairs(std::vector<ScoredFeaturePair>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const ScoredFeaturePair& a, const ScoredFeaturePair& b) {
                     const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
                     if (a_nan != b_nan) return b_nan;
                     if (!a_nan && a.score != b.score) return a.score > b.score;
                     if (a.first != b.first) return a.first < b.first;
                     return a.second < b.second;
                   });
}

// A setting of 0 selects the default of 10 pairs and does not switch the interactions off.
uint64_t interaction_pair_budget(uint64_t max_interaction_features) {
  return max_interaction_features == 0 ? 10 : max_interaction_features;
}

// Correlation over the positions where both values are finite. Entries of the longer span beyond
// the end of the shorter one are ignored.
double finite_correlation(std::span<const double> u, std::span<const double> v) {
  PairSums s;
  for (std::size_t i = 0; i < u.size() && i < v.size(); ++i) {
    if (all_finite(u[i], v[i])) s.add(u[i], v[i]);
  }
  return s.correlation();
}

// Scores the product of each pair of the given numeric columns by how far its correlation with the
// label exceeds that of either factor alone, measured separately on even and odd rows so that a
// chance match in one half is not enough. The matrix is row-major. For k features it examines k(k
// - 1) / 2 pairs, which is why the caller limits the feature count.
std::vector<ScoredFeaturePair> screen_product_pairs(std::span<const double> x,
                                                    std::span<const double> y, std::size_t n_rows,
                                                    std::size_t n_features,
                                                    std::span<const uint64_t> numeric) {
  const std::size_t k = numeric.size();
  // Dividing the size instead of multiplying rows by features keeps the check itself from
  // overflowing, and the max avoids division by zero.
  ORVANE_CHECK(x.size() / std::max<std::size_t>(n_features, 1) >= n_rows && y.size() >= n_rows,
               "product screening: the matrix or the labels lack rows");
  // Each numeric column gathered once, so that every pair reads two contiguous arrays.
  std::vector<std::vector<double>> cols(k);
  for (std::size_t i = 0; i < k; ++i) {
    ORVANE_CHECK(numeric[i] < n_features, "product screening: feature beyond the matrix");
    cols[i].resize(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) cols[i][r] = x[r * n_features + numeric[i]];
  }
  // The correlations of each column by itself are the baseline every product has to beat;
  // computing them once spares repeating them per pair.
  const std::vector<std::pair<double, double>> own = parallel_map(k, 1, [&](std::size_t i) {
    return half_correlations(n_rows, y, [&](std::size_t r) { return cols[i][r]; });
  });
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = i + 1; j < k; ++j) pairs.push_back({i, j});
  }
  const std::vector<std::optional<double>> scores =
      parallel_map(pairs.size(), 1, [&](std::size_t p) -> std::optional<double> {
        const auto [i, j] = pairs[p];
        const std::vector<double>& a = cols[i];
        const std::vector<double>& b = cols[j];
        // A row counts only when both factors and their product are finite.
        const auto [ce, co] = half_correlations(n_rows, y, [&](std::size_t r) {
          return all_finite(a[r], b[r]) ? a[r] * b[r] : std::nan("");
        });
        // The product must correlate with the same sign in both halves. Written as a negation, the
        // test also drops a NaN.
        if (!(ce * co > 0.0)) return std::nullopt;
        // The margin is the worse of the two halves. With product correlations 0.30 and 0.20 and
        // best single ones 0.10 and 0.05, the margins are 0.20 and 0.15, so m = 0.15 and the score
        // is 0.25 x 0.15 = 0.0375.
        const double m =
            std::min(std::fabs(ce) - std::max(std::fabs(own[i].first), std::fabs(own[j].first)),
                     std::fabs(co) - std::max(std::fabs(own[i].second), std::fabs(own[j].second)));
        if (!(m > 0.025)) return std::nullopt;
        const double score = (std::fabs(ce) + std::fabs(co)) / 2.0 * m;
        if (!std::isfinite(score)) return std::nullopt;
        return score;
      });
  std::vector<ScoredFeaturePair> q;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    // Results are read back in pair order, so the list does not depend on how the parallel work
    // was scheduled.
    if (scores[p]) q.push_back({numeric[pairs[p].first], numeric[pairs[p].second], *scores[p]});
  }
  sort_scored_pairs(q);
  return q;
}

// Merges the screened pairs q with the tree pairs t, both already sorted best first. Duplicates
// are found by comparing (first, second) exactly, so both lists must put the smaller feature
// first.
std::vector<std::array<uint64_t, 2>> choose_numeric_pairs(std::span<const ScoredFeaturePair> q,
                                                          std::span<const ScoredFeaturePair> t,
                                                          uint64_t budget) {
  std::vector<std::array<uint64_t, 2>> chosen;
  auto take = [&](const ScoredFeaturePair& p) {
    const std::array<uint64_t, 2> pair{p.first, p.second};
    if (std::find(chosen.begin(), chosen.end(), pair) == chosen.end()) chosen.push_back(pair);
  };
  // Up to half of the budget, but at least one pair unless the budget is 0, goes to q. With budget
  // 10, q gives at most 5 and t fills up to 10; an empty q leaves the whole budget to t. Once t
  // runs out, the result stays shorter, as no further pairs of q are taken.
  const uint64_t k1 = std::min(budget, std::max<uint64_t>(budget / 2, 1));
  for (std::size_t i = 0; i < q.size() && i < k1; ++i) take(q[i]);
  for (std::size_t i = 0; i < t.size() && chosen.size() < budget; ++i) take(t[i]);
  return chosen;
}

bool wants_numeric_pairs(const OrvaneModel& m, uint64_t n_features) {
  return m.auto_interactions &&
         features_of_kind(m.cat_features, n_features, FeatureKind::kNumeric).size() >= 2;
}

bool wants_categorical_pairs(const OrvaneModel& m, Task task, uint64_t n_features) {
  // Poisson and regression tasks get no categorical pairs, even when the option is on.
  return m.auto_cat_interactions && task != Task::kPoisson && task != Task::kRegression &&
         features_of_kind(m.cat_features, n_features, FeatureKind::kCategorical).size() >= 2;
}

namespace {

// Appends a hash column as a categorical feature whose levels are its distinct values.
void append_hash_column(BinnedData& binned, std::span<const double> values,
                        std::vector<double>& levels) {
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  ORVANE_CHECK(values.size() == n_rows, "hash column: one value per row needed");
  // Codes are stored column after column, n_rows each, so the new column begins right after the
  // existing ones.
  const std::size_t start = static_cast<std::size_t>(binned.n_features) * n_rows;
  ORVANE_CHECK(binned.bin_indices.size() == start, "hash column: codes do not match the features");
  levels.clear();
  for (double v : values) {
    // NaN stands for a missing value and must not become a level; it would also break the sort.
    if (!std::isnan(v)) levels.push_back(v);
  }
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  // A column with nothing but missing values still gets one level, so its level list is never
  // empty.
  if (levels.empty()) levels.push_back(0.0);
  binned.bin_indices.resize(start + n_rows);
  // Taken after the resize, which may move the buffer.
  uint16_t* codes = binned.bin_indices.data() + start;
  uint32_t missing = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (std::isnan(values[r])) {
      codes[r] = kMissingBin;
      ++missing;
    } else {
      // The code is the position among the sorted levels. Values 7, NaN, 3, 7 give levels {3, 7}
      // and codes 1, missing, 0, 1.
      codes[r] = static_cast<uint16_t>(std::lower_bound(levels.begin(), levels.end(), values[r]) -
                                       levels.begin());
    }
  }
  binned.bin_edges.push_back(levels);
  binned.is_categorical.push_back(1);
  binned.feature_has_missing.push_back(missing > 0 ? 1 : 0);
  binned.feature_non_missing_count.push_back(static_cast<uint32_t>(n_rows - missing));
  append_sparse_index_column(binned, std::span<const uint16_t>(codes, n_rows), missing > 0);
  // The next appended column computes its start from this count, so it must grow together with the
  // codes and the per-feature lists.
  binned.n_features += 1;
  binned.n_raw_features += 1;
}

}  // namespace

void add_interaction_columns(OrvaneModel& m, BinnedData& binned, const InteractionInputs& in) {
  const std::span<const double> x = in.x;
  const std::span<const double> y = in.y;
  // Fixed before any column is appended, so that product columns added below are not candidates
  // for the categorical pairs.
  const uint64_t n_features = binned.n_features;
  const bool numeric = wants_numeric_pairs(m, n_features);
  const bool categorical = wants_categorical_pairs(m, in.task, n_features);
  if (!numeric && !categorical) return;
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  ORVANE_CHECK(y.size() >= n_rows, "interaction pairs: one label per row needed");
  const uint64_t budget = interaction_pair_budget(m.max_interaction_features);
  const AuxiliaryRun run{.penalties = tree_penalties(m),
                         .max_depth = m.max_depth,
                         .huber_delta = m.huber_delta,
                         .seed = m.seed};
  const CoOccurrence counts = auxiliary_counts(run, binned, in);
  const std::size_t width = static_cast<std::size_t>(n_features);

  if (numeric) {
    const std::vector<uint64_t> set =
        features_of_kind(m.cat_features, n_features, FeatureKind::kNumeric);
    const std::vector<ScoredFeaturePair> t = tree_candidates(counts, set);
    std::vector<ScoredFeaturePair> q;
    // Each row half needs enough rows for a usable correlation, and the number of pairs grows with
    // the square of the features (128 give 8128). When a condition fails, q stays empty and the
    // tree pairs may fill the whole budget. The saturating product makes the size test fail
    // instead of wrapping around.
    if (set.size() <= 128 && n_rows >= 64 && x.size() >= saturating_mul(n_rows, width)) {
      q = screen_product_pairs(x, y, n_rows, width, set);
    }
    const std::vector<std::array<uint64_t, 2>> chosen = choose_numeric_pairs(q, t, budget);
    if (!chosen.empty()) {
      std::vector<std::vector<double>> columns;
      columns.reserve(chosen.size());
      for (const auto& [a, b] : chosen) columns.push_back(product_column(x, n_rows, width, a, b));
      // Marks where the new edges begin, so that just those of the product columns are copied into
      // the model, in the order of the chosen pairs.
      const std::size_t first = binned.bin_edges.size();
      append_numeric_columns(binned, columns, in.num_bins);
      m.numeric_interaction_pairs = chosen;
      m.numeric_interaction_edges.assign(binned.bin_edges.begin() + first, binned.bin_edges.end());
    }
  }

  if (categorical) {
    const std::vector<uint64_t> set =
        features_of_kind(m.cat_features, n_features, FeatureKind::kCategorical);
    const std::vector<ScoredFeaturePair> t = tree_candidates(counts, set);
    // At most 8 hash columns are added, even when the budget is larger: the default budget of 10
    // still gives 8.
    const std::size_t take = static_cast<std::size_t>(
        std::min<uint64_t>({static_cast<uint64_t>(t.size()), budget, uint64_t{8}}));
    if (take > 0) release_row_major_bins(binned);  // stale once the columns change
    for (std::size_t i = 0; i < take; ++i) {
      const std::vector<double> column = hash_column(x, n_rows, width, t[i].first, t[i].second);
      std::vector<double> levels;
      append_hash_column(binned, column, levels);
      // Pair and levels are appended together, so that entry i of one list belongs to entry i of
      // the other.
      m.categorical_interaction_pairs.push_back({t[i].first, t[i].second});
      m.categorical_interaction_edges.push_back(std::move(levels));
    }
  }
}

}  // namespace orvane
