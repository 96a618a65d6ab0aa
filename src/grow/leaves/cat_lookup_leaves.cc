/*
 * Rewrites what the leaves of a grown tree give, using the gradient and hessian sums of the rows
 * that reach them. The three public passes are independent, but each first builds its row lists
 * with rows_by_node. Those lists stay valid to the end of a pass because only values, tables and
 * terms change, not the tree's structure. The refit keeps a table's layout and reads the
 * lookup-bin codes through table_cell, while the single-feature fit builds a new table from the
 * main bin codes; both fill cells through shrunk_cell. The adaptive pass leaves the choice to
 * find_cat_lookup, bounds the result with cap_leaf_term and then stores it in the tree.
 */
#include "grow/leaves/cat_lookup_leaves.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/numeric.h"
#include "platform/status.h"
#include "split/kinds/cat_lookup.h"
#include "tree/binned_walk.h"

namespace orvane {

std::vector<std::vector<uint32_t>> rows_by_node(const DecisionTree& tree, const BinnedData& binned,
                                                std::span<const uint32_t> rows) {
  std::vector<std::vector<uint32_t>> lists(tree.n_nodes());
  for (uint32_t r : rows) {
    ORVANE_CHECK(r < binned.n_rows, "leaf pass: row beyond the matrix");
    lists[find_leaf_binned(tree, binned, r)].push_back(r);
  }
  return lists;
}

namespace {

// Marks an unused feature slot, in a table's feature2 and feature3 as well as in the tree's ramp
// and leaf-pair lists.
constexpr uint32_t kNone32 = 0xFFFFFFFFu;

void sums_over(std::span<const uint32_t> rows, std::span<const double> grad,
               std::span<const double> hess, double& g, double& h) {
  g = 0.0;
  h = 0.0;
  for (uint32_t r : rows) {
    // Gradients are indexed by training row, not by position in the list, so the arrays must reach
    // the largest listed row.
    ORVANE_CHECK(r < grad.size() && r < hess.size(), "leaf pass: row beyond the gradients");
    g += grad[r];
    h += hess[r];
  }
}

// Bounds what a leaf's term gives by `cap` (> 0): a table's entries and default are clamped to
// +-cap; a ramp fit, which adds slope x code per term (and pair_slope x code_a x code_b), is
// shrunk toward the leaf's value `base` until it adds at most cap on every row. A code's
// position code / n_bins lies in [0, 1], so the largest addition is at a corner of that square.
void cap_leaf_term(AdaptiveLeafTerm& t, const BinnedData& binned, double base, double cap) {
  if (!(cap > 0.0)) return;
  if (t.kind == AdaptiveLeafTerm::Kind::kLookup) {
    for (double& v : t.lookup.bin_values) v = clamp_keep_nan(v, -cap, cap);
    t.lookup.default_value = clamp_keep_nan(t.lookup.default_value, -cap, cap);
    return;
  }
  // The factor that turns a slope per code into the amount added at position 1; at least 1, so a
  // feature without edges does not wipe out its slope.
  auto span_of = [&](uint64_t f) {
    ORVANE_CHECK(f < binned.bin_edges.size(), "leaf term on a feature beyond the bin edges");
    return static_cast<double>(std::max<std::size_t>(binned.bin_edges[f].size(), 1));
  };
  const uint64_t n_terms = std::min<uint64_t>(t.n_terms, 2);
  const double a = n_terms >= 1 ? t.slope_a * span_of(t.feature_a) : 0.0;
  const double b = n_terms == 2 ? t.slope_b * span_of(t.feature_b) : 0.0;
  const double ab = t.kind == AdaptiveLeafTerm::Kind::kRampPair && n_terms == 2
                        ? t.pair_slope * span_of(t.feature_a) * span_of(t.feature_b)
                        : 0.0;
  // The added amount is linear in each position, so its extremes lie at corners: 0, a, b and a + b
  // + ab. With a = 3, b = -1 and ab = 2 the magnitudes are 3, 1 and 4, so largest is 4.
  const double largest = std::max({std::fabs(a), std::fabs(b), std::fabs(a + b + ab)});
  if (!(largest > cap) && !std::isnan(largest)) return;
  if (!std::isfinite(largest)) {  // a fit that is not finite adds nothing
    t.slope_a = 0.0;
    t.slope_b = 0.0;
    t.pair_slope = 0.0;
    t.leaf_value = base;
    return;
  }
  // One factor scales the slopes and the value's offset from base, so the fit keeps its shape.
  // With largest 4 and cap 2, f is 0.5, and corners of 3, -1 and 4 become 1.5, -0.5 and 2.
  const double f = cap / largest;
  t.slope_a *= f;
  t.slope_b *= f;
  t.pair_slope *= f;
  t.leaf_value = base + f * (t.leaf_value - base);
}

// The shrunk cell value around the leaf default k.
double shrunk_cell(double g, double h, double k, double lambda, double smooth, double min_h) {
  // Too little hessian, or a NaN sum, gives the leaf default. Otherwise smooth acts as extra
  // hessian placed at k: with k = 1, w = 3, h = 2 and smooth = 2 the cell is (2 + 6) / 4 = 2.
  if (!(h >= min_h)) return k;
  const double w = leaf_step(-g, lambda + h);
  return smooth > 0.0 ? (smooth * k + h * w) / (smooth + h) : w;
}

// The row's cell in a categorical table, or -1 when a needed code is missing or the cell lies
// beyond the table.
int64_t table_cell(const CatLookup& t, const BinnedData& b, uint32_t r) {
  const uint64_t n = b.n_rows;
  auto code = [&](uint32_t f) -> uint16_t {
    // Codes are stored feature after feature, n_rows each, so feature f needs the array to reach
    // (f + 1) * n.
    ORVANE_CHECK((uint64_t{f} + 1) * n <= b.cll_hash_bins.size(),
                 "leaf pass: table feature beyond the lookup-bin codes");
    return b.cll_hash_bins[f * n + r];
  };
  const uint64_t len = t.bin_values.size();
  // Keeps the modulo below defined for an empty table; the final bound check then turns that cell
  // into -1.
  const uint64_t len1 = len == 0 ? 1 : len;
  uint64_t cell = 0;
  const uint16_t b1 = code(t.feature);
  if (b1 == kMissingBin) return -1;
  if (t.feature2 == kNone32) {
    cell = b1;
  } else {
    const uint16_t b2 = code(t.feature2);
    if (b2 == kMissingBin) return -1;
    if (t.feature3 == kNone32) {
      // A stride gives each code pair its own cell; without one the pair is hashed and pairs may
      // share cells. Codes 3 and 4 land in cell 34 with stride 10, and in 775 % 100 = 75 when
      // hashed into 100 cells.
      cell =
          t.pair_stride != 0 ? uint64_t{b1} * t.pair_stride + b2 : (257 * uint64_t{b1} + b2) % len1;
    } else {
      const uint16_t b3 = code(t.feature3);
      if (b3 == kMissingBin) return -1;
      // The direct layout needs both strides. With pair stride 10 and triple stride 5, codes 1, 2,
      // 3 give 5 * 12 + 3 = 63.
      cell = t.pair_stride != 0 && t.triple_stride != 0
                 ? t.triple_stride * (uint64_t{b1} * t.pair_stride + b2) + b3
                 : (257 * uint64_t{b1} + 17 * uint64_t{b2} + b3) % len1;
    }
  }
  return cell < len ? static_cast<int64_t>(cell) : -1;
}

}  // namespace

void refit_cat_lookup_leaves(DecisionTree& tree, const BinnedData& binned,
                             const RowGradients& listed, double lambda, double smooth,
                             double min_child_weight) {
  const auto [grad, hess, rows] = listed;
  const std::vector<std::vector<uint32_t>> lists = rows_by_node(tree, binned, rows);
  for (std::size_t node = 0; node < tree.n_nodes(); ++node) {
    if (node >= tree.cat_lookups.size() || !tree.cat_lookups[node].has_value()) continue;
    CatLookup& t = *tree.cat_lookups[node];
    if (t.is_numeric) continue;
    const std::vector<uint32_t>& nr = lists[node];
    double g = 0.0;
    double h = 0.0;
    sums_over(nr, grad, hess, g, h);
    double k = tree.values[node];
    if (!nr.empty() && h > 0.0) {
      const double n = static_cast<double>(nr.size());
      // The lambda / sqrt(n) part damps small leaves: g = -6, h = 2, lambda = 1 and n = 4 give 6 /
      // 3.5, about 1.71.
      k = -g / ((lambda + h) + lambda / std::sqrt(std::max(n, 1.0)));
    }
    tree.values[node] = k;
    const std::size_t len = t.bin_values.size();
    std::vector<double> cg(len, 0.0);
    std::vector<double> ch(len, 0.0);
    for (uint32_t r : nr) {
      const int64_t c = table_cell(t, binned, r);
      // Such a row still counted in the leaf's own sums, so it shapes k but no cell.
      if (c < 0) continue;
      cg[static_cast<std::size_t>(c)] += grad[r];
      ch[static_cast<std::size_t>(c)] += hess[r];
    }
    for (std::size_t c = 0; c < len; ++c) {
      // Every cell is overwritten, so no value from growing survives; cells with too little
      // hessian among these rows fall back to k.
      t.bin_values[c] = shrunk_cell(cg[c], ch[c], k, lambda, smooth, min_child_weight);
    }
    t.default_value = k;
    t.n_coarse_bins = 0;
    t.is_numeric = false;
  }
}

void fit_cat_lookup_leaves(DecisionTree& tree, const BinnedData& binned, const RowGradients& listed,
                           double lambda, double gamma, double min_child_weight, double smooth) {
  const auto [grad, hess, rows] = listed;
  std::vector<uint64_t> categorical;
  for (uint64_t f = 0; f < binned.n_features; ++f) {
    if (f < binned.is_categorical.size() && binned.is_categorical[f] != 0) categorical.push_back(f);
  }
  if (categorical.empty()) return;
  const std::vector<std::vector<uint32_t>> lists = rows_by_node(tree, binned, rows);
  std::vector<double> cg;
  std::vector<double> ch;
  std::vector<double> best_g;
  std::vector<double> best_h;
  for (std::size_t node = 0; node < tree.n_nodes(); ++node) {
    const std::vector<uint32_t>& nr = lists[node];
    if (!tree.is_leaf(node) || nr.size() < 2) continue;
    double g = 0.0;
    double h = 0.0;
    sums_over(nr, grad, hess, g, h);
    const double parent = g * g / (lambda + h);
    double best_gain = 0.0;
    uint64_t best_f = kNoFeature64;
    for (uint64_t f : categorical) {
      const uint64_t cells = binned.bin_edges[f].size() + 1;
      const uint16_t* codes = binned.bin_indices.data() + f * binned.n_rows;
      cg.assign(cells, 0.0);
      ch.assign(cells, 0.0);
      for (uint32_t r : nr) {
        const uint16_t b = codes[r];
        // Rows skipped here remain in g and h, and so in the parent score the cells are compared
        // with.
        if (b == kMissingBin || b >= cells) continue;
        cg[b] += grad[r];
        ch[b] += hess[r];
      }
      const double gain = lookup_cell_gain(cg, ch, parent, lambda, gamma, min_child_weight).gain;
      // Starting from 0 and requiring a strict rise rejects zero, negative and NaN gains.
      if (!(gain > best_gain)) continue;
      best_gain = gain;
      best_f = f;
      // Swapping keeps the winner's sums without a copy; the buffers handed back hold stale sums,
      // which assign clears for the next feature.
      std::swap(best_g, cg);
      std::swap(best_h, ch);
    }
    if (best_f == kNoFeature64) continue;
    const double k = tree.values[node];
    CatLookup t;
    t.feature = static_cast<uint32_t>(best_f);
    t.feature2 = kNone32;
    t.feature3 = kNone32;
    t.bin_values.resize(best_g.size());
    for (std::size_t c = 0; c < best_g.size(); ++c) {
      t.bin_values[c] = shrunk_cell(best_g[c], best_h[c], k, lambda, smooth, min_child_weight);
    }
    t.default_value = k;
    // The tree must already have a cat_lookups slot for each node; a leaf without a gainful
    // feature keeps what its slot held.
    tree.cat_lookups[node] = std::move(t);
  }
}

void fit_adaptive_leaf_terms(DecisionTree& tree, const BinnedData& binned,
                             std::span<const double> grad, std::span<const double> hess,
                             std::span<const uint32_t> rows, const AdaptiveLeafSettings& s) {
  const std::size_t n_nodes = tree.n_nodes();
  tree.ramp_k = 2;
  // Node i owns slots 2i and 2i + 1. Growing fills only the added entries, so nodes skipped below
  // keep what they already had.
  tree.ramp_features.resize(2 * n_nodes, kNone32);
  tree.ramp_slopes.resize(2 * n_nodes, 0.0);
  tree.leaf_pair_features.resize(2 * n_nodes, kNone32);
  tree.leaf_pair_slopes.resize(n_nodes, 0.0);
  const std::vector<std::vector<uint32_t>> lists = rows_by_node(tree, binned, rows);
  for (std::size_t node = 0; node < n_nodes; ++node) {
    const std::vector<uint32_t>& nr = lists[node];
    // Inner nodes have empty lists, so this test skips them too.
    if (nr.size() < 2) continue;
    // Cleared before the search, so a leaf for which no term is found falls back to its plain
    // value.
    tree.cat_lookups[node].reset();
    tree.ramp_features[2 * node] = kNone32;
    tree.ramp_features[2 * node + 1] = kNone32;
    tree.ramp_slopes[2 * node] = 0.0;
    tree.ramp_slopes[2 * node + 1] = 0.0;
    tree.leaf_pair_features[2 * node] = kNone32;
    tree.leaf_pair_features[2 * node + 1] = kNone32;
    tree.leaf_pair_slopes[node] = 0.0;
    CatLookupSearch search;
    search.binned = &binned;
    search.grad = grad;
    search.hess = hess;
    search.rows = nr;
    sums_over(nr, grad, hess, search.grad_sum, search.hess_sum);
    // The leaf's current value serves both as the search's default and as the base toward which
    // cap_leaf_term shrinks a ramp.
    search.default_value = tree.values[node];
    search.lambda = s.lambda;
    search.gamma = s.gamma;
    search.min_child_weight = s.min_child_weight;
    search.cat_lookup_smooth = s.cat_lookup_smooth;
    search.adaptive = s.adaptive_cat_lookup_smooth;
    if (node < s.shapes.size() && s.shapes[node].has_value()) search.shape = &*s.shapes[node];
    search.tuple = s.tuple;
    std::optional<AdaptiveLeafTerm> term = find_cat_lookup(search);
    if (!term.has_value()) continue;
    cap_leaf_term(*term, binned, search.default_value, s.term_cap);
    // A table leaves the node's value as it is, whereas a ramp fit brings its own leaf_value,
    // which replaces it.
    if (term->kind == AdaptiveLeafTerm::Kind::kLookup) {
      tree.cat_lookups[node] = std::move(term->lookup);
      continue;
    }
    tree.values[node] = term->leaf_value;
    const uint64_t j = std::min<uint64_t>(term->n_terms, 2);
    if (j >= 1) {
      tree.ramp_features[2 * node] = static_cast<uint32_t>(term->feature_a);
      tree.ramp_slopes[2 * node] = term->slope_a;
    }
    if (j == 2) {
      tree.ramp_features[2 * node + 1] = static_cast<uint32_t>(term->feature_b);
      tree.ramp_slopes[2 * node + 1] = term->slope_b;
    }
    // The product term comes on top of the two ramps stored above, so a pair fills both the ramp
    // slots and the leaf-pair entry.
    if (term->kind == AdaptiveLeafTerm::Kind::kRampPair && term->n_terms > 1) {
      tree.leaf_pair_features[2 * node] = static_cast<uint32_t>(term->feature_a);
      tree.leaf_pair_features[2 * node + 1] = static_cast<uint32_t>(term->feature_b);
      tree.leaf_pair_slopes[node] = term->pair_slope;
    }
  }
}

}  // namespace orvane
