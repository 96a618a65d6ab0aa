#include "multiclass/joint_class_lookup.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "grow/leaves/cat_lookup_leaves.h"
#include "multiclass/class_labels.h"
#include "multiclass/class_tree_job.h"
#include "platform/numeric.h"
#include "platform/status.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Exact tables of a pair or triple are used up to this many cells; larger pairs hash into
// kHashedMin .. kHashedMax cells by the leaf's size.
constexpr uint64_t kMaxExactCells = 256;
constexpr uint64_t kHashedMin = 8;
constexpr uint64_t kHashedMax = 32;
// With this many candidate columns only the best kTopSingles singles enter pairs and triples.
constexpr std::size_t kManyCandidates = 13;
constexpr std::size_t kTopSingles = 6;

bool finite_positive(double x) { return x > 0.0 && x < kInf; }

// Rows a leaf needs for any spec, and for triples.
std::size_t min_leaf_rows(uint64_t k) {
  return static_cast<std::size_t>(std::max<uint64_t>(2 * k, 8));
}
std::size_t min_triple_rows(uint64_t k) {
  return static_cast<std::size_t>(std::max<uint64_t>(16 * k, 48));
}

// Columns the lookup layer covers: flags, code counts and codes all present.
uint64_t lookup_layer_width(const BinnedData& b) {
  uint64_t w = std::min<uint64_t>(b.cll_is_categorical.size(), b.cll_n_bins.size());
  w = std::min<uint64_t>(w, b.n_rows == 0 ? 0 : b.cll_hash_bins.size() / b.n_rows);
  return std::min<uint64_t>(w, b.n_features);
}

bool feature_in_layer(uint32_t f, uint64_t width) { return f == kNoFeature || f < width; }

const uint16_t* lookup_codes(const BinnedData& b, uint32_t f) {
  return b.cll_hash_bins.data() + static_cast<std::size_t>(f) * b.n_rows;
}

// The table cell of each of the leaf's rows under a spec, -1 for a row without one (a missing
// code, a single code beyond the table, a direct cell at or beyond the table).
void cells_of_rows(const BinnedData& b, const JointLookupSpec& spec, std::span<const uint32_t> rows,
                   std::vector<int64_t>& out) {
  const CatLookupShape shape = lookup_shape_of(spec);
  const uint64_t cells = std::max<uint64_t>(spec.n_cells, 1);
  const uint16_t* c1 = lookup_codes(b, spec.feature);
  const uint16_t* c2 = spec.feature2 == kNoFeature ? nullptr : lookup_codes(b, spec.feature2);
  const uint16_t* c3 = spec.feature3 == kNoFeature ? nullptr : lookup_codes(b, spec.feature3);
  out.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const uint32_t r = rows[i];
    const uint16_t b1 = c1[r];
    const uint16_t b2 = c2 == nullptr ? uint16_t{0} : c2[r];
    const uint16_t b3 = c3 == nullptr ? uint16_t{0} : c3[r];
    if (b1 == kMissingBin || b2 == kMissingBin || b3 == kMissingBin) {
      out[i] = -1;
      continue;
    }
    const uint64_t cell = lookup_shape_cell(shape, cells, b1, b2, b3);
    out[i] = cell < cells ? static_cast<int64_t>(cell) : -1;
  }
}

// The structure pass over one leaf. The leaf's gradients and hessians are gathered row-major
// (row i, class k at i * K + k) once, so every candidate table reads them contiguously.
class LeafStructure {
 public:
  LeafStructure(const JointLookupSettings& s, const BinnedData& b,
                std::span<const uint32_t> candidates, std::span<const double> grad,
                std::span<const double> hess, std::span<const uint32_t> rows)
      : s_(s), b_(b), k_(static_cast<std::size_t>(s.k)), candidates_(candidates), rows_(rows) {
    const std::size_t n = rows.size();
    const std::size_t n_all = static_cast<std::size_t>(b.n_rows);
    g_.resize(n * k_);
    h_.resize(n * k_);
    for (std::size_t c = 0; c < k_; ++c) {
      const double* gc = grad.data() + c * n_all;
      const double* hc = hess.data() + c * n_all;
      for (std::size_t i = 0; i < n; ++i) {
        g_[i * k_ + c] = gc[rows[i]];
        h_[i * k_ + c] = hc[rows[i]];
      }
    }
    std::vector<double> gt(k_, 0.0), ht(k_, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < k_; ++c) {
        gt[c] += g_[i * k_ + c];
        ht[c] += h_[i * k_ + c];
      }
    }
    for (std::size_t c = 0; c < k_; ++c) parent_ += gt[c] * gt[c] / (s.lambda + ht[c]);
  }

  std::optional<JointLookupSpec> run() {
    // Singles, in feature order; the retained ones sorted by gain, largest first.
    std::vector<ScoredLookupSpec> singles;
    for (const uint32_t f : candidates_) {
      const JointLookupSpec spec = single_spec(f);
      const double gain = table_gain(spec, 1.0, 2);
      if (finite_positive(gain)) singles.push_back({gain, spec});
    }
    if (singles.empty()) return std::nullopt;
    std::stable_sort(
        singles.begin(), singles.end(),
        [](const ScoredLookupSpec& a, const ScoredLookupSpec& b) { return a.gain > b.gain; });
    if (candidates_.size() >= kManyCandidates && singles.size() > kTopSingles) {
      singles.resize(kTopSingles);
    }
    const std::size_t n_kept = singles.size();
    std::optional<ScoredLookupSpec> best_pair;
    for (std::size_t i = 0; i < n_kept; ++i) {
      for (std::size_t j = i + 1; j < n_kept; ++j) {
        const JointLookupSpec spec = pair_spec(singles[i].spec.feature, singles[j].spec.feature);
        offer(best_pair, spec, table_gain(spec, 1.5, 2));
      }
    }
    std::optional<ScoredLookupSpec> best_triple;
    if (rows_.size() >= min_triple_rows(s_.k) && n_kept >= 3) {
      for (std::size_t i = 0; i < n_kept; ++i) {
        for (std::size_t j = i + 1; j < n_kept; ++j) {
          for (std::size_t l = j + 1; l < n_kept; ++l) {
            const uint32_t fi = singles[i].spec.feature;
            const uint32_t fj = singles[j].spec.feature;
            const uint32_t fl = singles[l].spec.feature;
            const uint64_t cells =
                saturating_mul(saturating_mul(levels(fi), levels(fj)), levels(fl));
            if (cells > kMaxExactCells) continue;
            JointLookupSpec spec{fi, fj, fl, cells, levels(fj), levels(fl)};
            offer(best_triple, spec, table_gain(spec, 2.0, 3));
          }
        }
      }
    }
    const ScoredLookupSpec& single = singles.front();
    const double pair_or_single =
        best_pair.has_value() ? std::max(single.gain, best_pair->gain) : single.gain;
    if (best_triple.has_value() && best_triple->gain > pair_or_single) return best_triple->spec;
    if (best_pair.has_value() && best_pair->gain > single.gain) return best_pair->spec;
    return single.spec;
  }

 private:
  // A candidate table and its gain.
  struct ScoredLookupSpec {
    double gain;
    JointLookupSpec spec;
  };

  const JointLookupSettings& s_;
  const BinnedData& b_;
  const std::size_t k_;
  std::span<const uint32_t> candidates_;
  std::span<const uint32_t> rows_;
  std::vector<double> g_, h_;
  double parent_ = 0.0;
  // Scratch of the table being scored.
  std::vector<int64_t> cell_;
  std::vector<double> cg_, ch_;

  uint64_t levels(uint32_t f) const { return std::max<uint64_t>(b_.cll_n_bins[f], 1); }

  JointLookupSpec single_spec(uint32_t f) const {
    return {f, kNoFeature, kNoFeature, levels(f), 0, 0};
  }

  JointLookupSpec pair_spec(uint32_t fi, uint32_t fj) const {
    const uint64_t exact = saturating_mul(levels(fi), levels(fj));
    if (exact <= kMaxExactCells) return {fi, fj, kNoFeature, exact, levels(fj), 0};
    const uint64_t hashed = std::clamp<uint64_t>(rows_.size() / 10, kHashedMin, kHashedMax);
    return {fi, fj, kNoFeature, hashed, 0, 0};
  }

  // A later candidate replaces the best only with a strictly larger finite positive gain.
  static void offer(std::optional<ScoredLookupSpec>& best, const JointLookupSpec& spec,
                    double gain) {
    if (!finite_positive(gain)) return;
    if (best.has_value() && !(gain > best->gain)) return;
    best = ScoredLookupSpec{gain, spec};
  }

  // 0.5 (S - P) - coef x gamma x sqrt(m) of the spec's cells, NaN with fewer than `need` valid
  // cells. A cell is valid when its hessian over all classes reaches min_child_weight; S sums
  // G^2 / (lambda + H) over the valid cells and every class.
  double table_gain(const JointLookupSpec& spec, double coef, uint64_t need) {
    const std::size_t cells = static_cast<std::size_t>(std::max<uint64_t>(spec.n_cells, 1));
    cells_of_rows(b_, spec, rows_, cell_);
    cg_.assign(cells * k_, 0.0);
    ch_.assign(cells * k_, 0.0);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (cell_[i] < 0) continue;
      double* gc = cg_.data() + static_cast<std::size_t>(cell_[i]) * k_;
      double* hc = ch_.data() + static_cast<std::size_t>(cell_[i]) * k_;
      const double* gi = g_.data() + i * k_;
      const double* hi = h_.data() + i * k_;
      for (std::size_t c = 0; c < k_; ++c) {
        gc[c] += gi[c];
        hc[c] += hi[c];
      }
    }
    uint64_t valid = 0;
    double sum = 0.0;
    for (std::size_t cell = 0; cell < cells; ++cell) {
      double weight = 0.0;
      for (std::size_t c = 0; c < k_; ++c) weight += ch_[cell * k_ + c];
      if (!(weight >= s_.min_child_weight)) continue;
      ++valid;
      for (std::size_t c = 0; c < k_; ++c) {
        const double g = cg_[cell * k_ + c];
        sum += g * g / (s_.lambda + ch_[cell * k_ + c]);
      }
    }
    if (valid < need) return std::numeric_limits<double>::quiet_NaN();
    return 0.5 * (sum - parent_) - coef * s_.gamma * std::sqrt(static_cast<double>(valid));
  }
};

// The columns the structure pass may use: categorical in the lookup layer with more than one
// lookup bin, in feature order.
std::vector<uint32_t> joint_lookup_candidates(const BinnedData& b) {
  std::vector<uint32_t> out;
  const uint64_t width = std::min<uint64_t>(lookup_layer_width(b), kNoFeature);
  for (uint64_t f = 0; f < width; ++f) {
    if (b.cll_is_categorical[f] != 0 && b.cll_n_bins[f] > 1)
      out.push_back(static_cast<uint32_t>(f));
  }
  return out;
}

// The round's labels and probabilities (row-major, K a row), and K.
struct SoftmaxLabels {
  std::span<const double> y;
  std::span<const double> prob;
  std::size_t k = 1;
};

// A leaf's rows grouped by table cell, each group in routing order: cell c's rows are
// order[start[c] .. start[c + 1]). Rows without a cell are left out.
struct CellRows {
  std::vector<uint32_t> start;
  std::vector<uint32_t> order;

  std::span<const uint32_t> of(std::size_t c) const {
    return {order.data() + start[c], static_cast<std::size_t>(start[c + 1] - start[c])};
  }
};

void group_rows_by_cell(std::span<const int64_t> cell_of, std::span<const uint32_t> leaf,
                        std::size_t cells, CellRows& out) {
  out.start.assign(cells + 1, 0);
  for (const int64_t c : cell_of) {
    if (c >= 0) ++out.start[static_cast<std::size_t>(c) + 1];
  }
  for (std::size_t c = 0; c < cells; ++c) out.start[c + 1] += out.start[c];
  out.order.resize(out.start[cells]);
  std::vector<uint32_t> fill(out.start.begin(), out.start.end() - 1);
  for (std::size_t i = 0; i < leaf.size(); ++i) {
    if (cell_of[i] >= 0) out.order[fill[static_cast<std::size_t>(cell_of[i])]++] = leaf[i];
  }
}

// A row's class weight: its class's entry of K class weights, else 1.
double row_class_weight(const JointLookupSettings& s, std::size_t k, uint64_t cls) {
  return s.class_weights.size() == k && cls < k ? s.class_weights[cls] : 1.0;
}

// The softmax hessian of the rows summed over every class, each row at its class weight.
double cell_weight(const JointLookupSettings& s, const SoftmaxLabels& in,
                   std::span<const uint32_t> rows) {
  double weight = 0.0;
  for (const uint32_t r : rows) {
    const double w = row_class_weight(s, in.k, class_index(in.y[r]));
    const double* p = in.prob.data() + static_cast<std::size_t>(r) * in.k;
    for (std::size_t m = 0; m < in.k; ++m) weight += w * p[m] * (1.0 - p[m]);
  }
  return weight;
}

// The coupled Newton step of the rows from their softmax terms, summed into the scratch vectors
// g (K) and block (K x K). Its decrement is bounded as the coupled leaves' are: the cap squared
// when one is set, else per row (the cell's row count). A bound of 1 for the whole cell held a
// cell of thousands of rows to a step of about 1 / sqrt(rows) of its Newton step, so its values
// barely left the leaf's.
std::vector<double> cell_newton_step(const JointLookupSettings& s, const SoftmaxLabels& in,
                                     std::span<const uint32_t> rows, std::vector<double>& g,
                                     std::vector<double>& block) {
  const double n = static_cast<double>(rows.size());
  std::fill(g.begin(), g.end(), 0.0);
  std::fill(block.begin(), block.end(), 0.0);
  for (const uint32_t r : rows) {
    const uint64_t cls = class_index(in.y[r]);
    add_softmax_row_terms(g.data(), block.data(),
                          in.prob.data() + static_cast<std::size_t>(r) * in.k, cls,
                          row_class_weight(s, in.k, cls), s.label_smooth, in.k);
  }
  return coupled_newton_step(block, g, n, s.lambda,
                             coupled_decrement_bound(s.newton_decrement_cap, n));
}

// The K tables of a leaf from its values, class m's cells at values[m * cells ..].
void install_leaf_tables(const JointLookupSpec& spec, std::span<const double> values,
                         const double* leaf_values, std::size_t node, JointLookupTables& tables) {
  const std::size_t kk = tables.size();
  const std::size_t cells = values.size() / std::max<std::size_t>(kk, 1);
  for (std::size_t m = 0; m < kk; ++m) {
    CatLookup t;
    t.feature = spec.feature;
    t.feature2 = spec.feature2;
    t.feature3 = spec.feature3;
    t.bin_values.assign(values.begin() + m * cells, values.begin() + (m + 1) * cells);
    t.default_value = leaf_values[m];
    t.is_numeric = false;
    t.n_coarse_bins = 0;
    t.pair_stride = spec.pair_stride;
    t.triple_stride = spec.triple_stride;
    tables[m][node] = std::move(t);
  }
}

// The coupled-value pass over the leaves of one tree, leaf by leaf into `tables`.
class LeafTableFitter {
 public:
  LeafTableFitter(const JointLookupSettings& s, const BinnedData& b, const SoftmaxLabels& in,
                  JointLookupTables& tables)
      : s_(s), b_(b), in_(in), tables_(tables), g_(in.k), block_(in.k * in.k) {}

  // The tables of leaf `node` (its rows `leaf`, its coupled values leaf_values): none when
  // fewer than two of its cells reach min_child_weight.
  void fit(std::size_t node, const JointLookupSpec& spec, std::span<const uint32_t> leaf,
           const double* leaf_values) {
    const std::size_t kk = in_.k;
    const std::size_t cells = static_cast<std::size_t>(std::max<uint64_t>(spec.n_cells, 1));
    cells_of_rows(b_, spec, leaf, cell_of_);
    group_rows_by_cell(cell_of_, leaf, cells, by_cell_);
    // Valid cells first: fewer than two leave the leaf without tables.
    weight_.assign(cells, 0.0);
    std::size_t valid = 0;
    for (std::size_t c = 0; c < cells; ++c) {
      weight_[c] = cell_weight(s_, in_, by_cell_.of(c));
      if (weight_[c] >= s_.min_child_weight) ++valid;
    }
    if (valid < 2) return;
    const double smooth = std::fmax(s_.cat_lookup_smooth, 0.0);
    values_.assign(kk * cells, 0.0);
    for (std::size_t m = 0; m < kk; ++m) {
      std::fill_n(values_.begin() + m * cells, cells, leaf_values[m]);
    }
    for (std::size_t c = 0; c < cells; ++c) {
      if (!(weight_[c] >= s_.min_child_weight)) continue;
      const std::vector<double> step = cell_newton_step(s_, in_, by_cell_.of(c), g_, block_);
      const double hc = weight_[c];
      for (std::size_t m = 0; m < kk; ++m) {
        values_[m * cells + c] = (smooth * leaf_values[m] + hc * step[m]) / (smooth + hc);
      }
    }
    install_leaf_tables(spec, values_, leaf_values, node, tables_);
  }

 private:
  const JointLookupSettings& s_;
  const BinnedData& b_;
  const SoftmaxLabels& in_;
  JointLookupTables& tables_;
  std::vector<int64_t> cell_of_;
  CellRows by_cell_;
  std::vector<double> weight_, values_, g_, block_;
};

}  // namespace

JointLookupSettings joint_lookup_settings(const OrvaneModel& m, uint64_t k) {
  JointLookupSettings s;
  s.k = k;
  s.adaptive_leaf_experts = m.adaptive_leaf_experts;
  s.coupled = m.multiclass_coupled_leaves && !m.prob_avg;
  s.joint_cll = m.multiclass_joint_cll;
  TreePenalties& penalties = s;
  penalties = multiclass_tree_penalties(m);
  s.cat_lookup_smooth = m.cat_lookup_smooth;
  s.newton_decrement_cap = m.newton_decrement_cap;
  s.label_smooth = m.label_smooth;
  s.class_weights = m.class_weights;
  return s;
}

CatLookupShape lookup_shape_of(const JointLookupSpec& spec) {
  CatLookupShape shape;
  shape.n_cells = spec.n_cells;
  shape.stride = spec.pair_stride;
  shape.feature = spec.feature;
  shape.feature2 = spec.feature2;
  shape.feature3 = spec.feature3;
  shape.triple_stride = spec.triple_stride;
  return shape;
}

std::vector<std::optional<CatLookupShape>> joint_lookup_shapes(const JointLookupSpecList& specs) {
  std::vector<std::optional<CatLookupShape>> shapes(specs.size());
  for (std::size_t n = 0; n < specs.size(); ++n) {
    if (specs[n].has_value()) shapes[n] = lookup_shape_of(*specs[n]);
  }
  return shapes;
}

std::optional<JointLookupSpecList> find_joint_lookup_specs(
    const JointLookupSettings& settings, const DecisionTree& tree, const BinnedData& binned,
    std::span<const double> grad, std::span<const double> hess, std::span<const uint32_t> rows) {
  const std::vector<uint32_t> candidates = joint_lookup_candidates(binned);
  if (candidates.size() < 2) return std::nullopt;
  const uint64_t need = saturating_mul(settings.k, binned.n_rows);
  ORVANE_CHECK(settings.k >= 1 && grad.size() >= need && hess.size() >= need,
               "joint lookup structure pass: gradients shorter than K columns of the matrix");
  const std::vector<std::vector<uint32_t>> lists = rows_by_node(tree, binned, rows);
  JointLookupSpecList specs(tree.n_nodes());
  for (std::size_t n = 0; n < tree.n_nodes(); ++n) {
    if (!tree.is_leaf(n) || lists[n].size() < min_leaf_rows(settings.k)) continue;
    specs[n] = LeafStructure(settings, binned, candidates, grad, hess, lists[n]).run();
  }
  return specs;
}

JointLookupTables fit_joint_lookup_tables(const JointLookupSettings& settings,
                                          const JointLookupJob& job, const BinnedData& binned,
                                          const JointLookupSpecList& specs,
                                          std::span<const double> y, std::span<const double> prob) {
  ORVANE_CHECK(job.tree != nullptr && job.coupled != nullptr,
               "joint lookup value pass: a job without its tree or coupled solution");
  const DecisionTree& tree = *job.tree;
  const CoupledLeafSolution& coupled = *job.coupled;
  const std::size_t n_nodes = tree.n_nodes();
  const uint64_t k = settings.k;
  const std::size_t kk = static_cast<std::size_t>(k);
  ORVANE_CHECK(
      k >= 1 && specs.size() == n_nodes && coupled.node_values.size() == saturating_mul(n_nodes, k),
      "joint lookup value pass: specs or coupled values not of this tree");
  for (const uint32_t r : job.rows) {
    ORVANE_CHECK(r < y.size() && saturating_mul(uint64_t{r} + 1, k) <= prob.size(),
                 "joint lookup value pass: row beyond the labels or probabilities");
  }
  JointLookupTables tables(kk, std::vector<std::optional<CatLookup>>(n_nodes));
  const std::vector<std::vector<uint32_t>> lists = rows_by_node(tree, binned, job.rows);
  const uint64_t width = lookup_layer_width(binned);
  const SoftmaxLabels in{y, prob, kk};
  LeafTableFitter fitter(settings, binned, in, tables);
  for (std::size_t n = 0; n < n_nodes; ++n) {
    if (!specs[n].has_value() || lists[n].size() < min_leaf_rows(k)) continue;
    const JointLookupSpec& spec = *specs[n];
    if (!(spec.feature < width && feature_in_layer(spec.feature2, width) &&
          feature_in_layer(spec.feature3, width))) {
      continue;
    }
    fitter.fit(n, spec, lists[n], coupled.node_values.data() + n * kk);
  }
  return tables;
}

JointLookupResult fit_joint_class_lookups(const JointLookupSettings& settings,
                                          std::span<const JointLookupJob> jobs,
                                          const BinnedData& binned, std::span<const double> grad,
                                          std::span<const double> hess, std::span<const double> y,
                                          std::span<const double> prob) {
  JointLookupResult out;
  if (!(settings.adaptive_leaf_experts && settings.cat_lookup_smooth > 0.0 && settings.k >= 3) ||
      jobs.empty()) {
    return out;
  }
  for (const JointLookupJob& job : jobs) {
    ORVANE_CHECK(job.tree != nullptr, "joint lookup pass: a job without its tree");
    std::optional<JointLookupSpecList> specs =
        find_joint_lookup_specs(settings, *job.tree, binned, grad, hess, job.rows);
    if (!specs.has_value()) {
      out.specs.clear();
      return out;
    }
    out.specs.push_back(std::move(*specs));
  }
  const bool every_solution = std::all_of(
      jobs.begin(), jobs.end(), [](const JointLookupJob& j) { return j.coupled != nullptr; });
  if (!(settings.coupled && settings.joint_cll && every_solution)) return out;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    out.tables.push_back(fit_joint_lookup_tables(settings, jobs[j], binned, out.specs[j], y, prob));
  }
  return out;
}

void install_joint_lookup_tables(DecisionTree& clone,
                                 std::span<const std::optional<CatLookup>> tables) {
  const std::size_t n_nodes = clone.n_nodes();
  ORVANE_CHECK(tables.size() == n_nodes, "joint lookup tables not of this tree");
  const std::size_t rk = static_cast<std::size_t>(clone.ramp_k);
  const std::size_t qk = static_cast<std::size_t>(clone.quad_n_interactions);
  for (std::size_t n = 0; n < n_nodes; ++n) {
    if (!tables[n].has_value()) continue;
    clone.cat_lookups[n] = *tables[n];
    for (std::size_t s = 0; s < rk; ++s) {
      if (n * rk + s < clone.ramp_features.size()) clone.ramp_features[n * rk + s] = kNoFeature;
      if (n * rk + s < clone.ramp_slopes.size()) clone.ramp_slopes[n * rk + s] = 0.0;
    }
    for (std::size_t s = 2 * n; s < 2 * n + 2 && s < clone.leaf_pair_features.size(); ++s) {
      clone.leaf_pair_features[s] = kNoFeature;
    }
    if (n < clone.leaf_pair_slopes.size()) clone.leaf_pair_slopes[n] = 0.0;
    for (std::size_t i = 0; i < qk && n * qk + i < clone.quad_slopes.size(); ++i) {
      clone.quad_slopes[n * qk + i] = 0.0;
    }
  }
}

}  // namespace orvane
