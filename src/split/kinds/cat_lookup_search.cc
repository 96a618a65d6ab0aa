/*
 * Finds the best extra term for one leaf: a lookup table over categorical or coarsened numeric
 * codes, or a linear ramp in one or two numeric features. find_cat_lookup checks the rows once,
 * then runs the steps in a fixed order over one shared best term. The first table step writes that
 * term without comparing, so it must come first; each later step replaces it only with a higher
 * score. Table steps sum the rows into Cells, price them with table_score and discount them with
 * shrunk_score, while ramp steps solve small least-squares systems on centred bin positions.
 */
#include "split/kinds/cat_lookup_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/status.h"

namespace orvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// False for NaN, zero, negative and infinite values alike.
bool finite_positive(double x) { return x > 0.0 && x < kInf; }

// Whether each of two terms keeps more than `floor` of its weighted variance once the other is
// fitted with it: v1 and v2 are their variances, c12 x c21 their squared covariance.
bool pair_terms_identified(double v1, double v2, double c12, double c21, double floor) {
  // Both variances are divisors below, so they have to clear the floor first; the negated form
  // also refuses NaN.
  if (!(v1 > floor) || !(v2 > floor)) return false;
  const double shared = c12 * c21;
  // Variances 4 and 1 with covariance 1.9 share 3.61, which leaves 0.39 of the first but only
  // 0.0975 of the second, so a floor of 0.1 rejects the pair.
  return v1 - shared / v2 > floor && v2 - shared / v1 > floor;
}

// The same for three terms of weighted covariance matrix `cov`: term u keeps det / minor_u,
// the minor being the determinant of the other two terms' matrix (which must be positive).
bool triple_terms_identified(const double (&cov)[3][3], double floor) {
  const double det = cov[0][0] * (cov[1][1] * cov[2][2] - cov[1][2] * cov[2][1]) -
                     cov[0][1] * (cov[1][0] * cov[2][2] - cov[1][2] * cov[2][0]) +
                     cov[0][2] * (cov[1][0] * cov[2][1] - cov[1][1] * cov[2][0]);
  // p and q are the two indices other than u: 1 and 2, then 0 and 2, then 0 and 1.
  for (int u = 0; u < 3; ++u) {
    const int p = u == 0 ? 1 : 0;
    const int q = u == 2 ? 1 : 2;
    const double minor = cov[p][p] * cov[q][q] - cov[p][q] * cov[q][p];
    if (!(minor > 0.0) || !(det / minor > floor)) return false;
  }
  return true;
}

// Table scores: the cell gain over the parent minus k x gamma x sqrt(used cells); NaN when
// fewer cells than `need` are used, so that it never passes a test for being above anything.
struct TableScore {
  double raw = std::numeric_limits<double>::quiet_NaN();
  // Filled in even when raw stays NaN, so callers can test the count by itself.
  uint64_t used = 0;
};

// What every step of one leaf's search reads: the search's arguments, their matrix, the leaf's
// row count and the parent's score G^2 / (H + lambda).
struct LeafSearch {
  // Both references borrow from the caller's search, which has to outlive this struct.
  const CatLookupSearch& s;
  const BinnedData& b;
  std::size_t n;
  double parent;
};

// Checks each row against the gradients, hessians and matrix once. The loops of all later steps
// index by row without a test and rely on this having run.
LeafSearch leaf_search_of(const CatLookupSearch& s) {
  const BinnedData& b = *s.binned;
  for (uint32_t r : s.rows) {
    ORVANE_CHECK(r < s.grad.size() && r < s.hess.size() && r < b.n_rows,
                 "find_cat_lookup: row beyond the gradients or the matrix");
  }
  return {s, b, s.rows.size(), s.grad_sum * s.grad_sum / (s.hess_sum + s.lambda)};
}

// The leaf's best term so far, written by every step that finds a better one.
using BestTerm = std::optional<AdaptiveLeafTerm>;

// An empty term counts as 0, so the first term to be accepted by comparison still needs a positive
// score.
double current_score(const BestTerm& current) { return current.has_value() ? current->score : 0.0; }

// Overwrites the current term without comparing scores, which is left to the caller. The term is
// built afresh, so no ramp field of an earlier best survives in it.
void set_lookup(BestTerm& current, CatLookup&& table, double score) {
  AdaptiveLeafTerm t;
  t.kind = AdaptiveLeafTerm::Kind::kLookup;
  t.score = score;
  t.lookup = std::move(table);
  current = std::move(t);
}

bool lookup_flag(const BinnedData& b, uint64_t f) {
  return f < b.cll_is_categorical.size() && b.cll_is_categorical[f] != 0;
}
// A feature is numeric only when neither flag list marks it; a list too short to reach the feature
// does not mark it.
bool numeric_feature(const BinnedData& b, uint64_t f) {
  return !(f < b.is_categorical.size() && b.is_categorical[f] != 0) && !lookup_flag(b, f);
}
uint64_t lookup_bins(const BinnedData& b, uint64_t f) {
  ORVANE_CHECK(f < b.cll_n_bins.size(), "find_cat_lookup: feature beyond the lookup-bin counts");
  return b.cll_n_bins[f];
}
// Codes are stored feature by feature, n_rows apart, so checking the end of this feature's block
// covers each row already checked by leaf_search_of.
const uint16_t* lookup_codes(const BinnedData& b, uint64_t f) {
  ORVANE_CHECK((f + 1) * b.n_rows <= b.cll_hash_bins.size(),
               "find_cat_lookup: feature beyond the lookup-bin codes");
  return b.cll_hash_bins.data() + f * b.n_rows;
}
const uint16_t* main_codes(const BinnedData& b, uint64_t f) {
  ORVANE_CHECK((f + 1) * b.n_rows <= b.bin_indices.size(),
               "find_cat_lookup: feature beyond the bin codes");
  return b.bin_indices.data() + f * b.n_rows;
}
double n_bins_of(const BinnedData& b, uint64_t f) {
  ORVANE_CHECK(f < b.bin_edges.size(), "find_cat_lookup: feature beyond the bin edges");
  // Never below 1, because ramp positions and slopes are divided by it.
  return static_cast<double>(std::max<std::size_t>(b.bin_edges[f].size(), 1));
}
uint64_t tuple_levels(const BinnedData& b, uint64_t f) {
  return std::max<uint64_t>(lookup_bins(b, f), 1);
}

double n_or_one(const LeafSearch& leaf) {
  return static_cast<double>(std::max<std::size_t>(leaf.n, 1));
}

// A table's gradient and hessian sums, one pair per cell.
struct Cells {
  std::vector<double> g;
  std::vector<double> h;
  explicit Cells(uint64_t n) : g(n, 0.0), h(n, 0.0) {}

  // The sums of the leaf's rows, each added to the cell `cell_of` gives it; a negative cell
  // skips the row.
  template <class CellOf>
  static Cells accumulate(const LeafSearch& leaf, uint64_t n_cells, CellOf cell_of) {
    const CatLookupSearch& s = leaf.s;
    Cells c(n_cells);
    for (uint32_t r : s.rows) {
      // The cell is not checked against n_cells here: cell_of must return a negative value or an
      // index below it.
      const int64_t cell = cell_of(r);
      if (cell < 0) continue;
      c.g[static_cast<uint64_t>(cell)] += s.grad[r];
      c.h[static_cast<uint64_t>(cell)] += s.hess[r];
    }
    return c;
  }
};

// Follows the same rule as score_cat_lookup_singles: a missing code, or one at or beyond k, leaves
// the row out instead of failing.
Cells single_cells(const LeafSearch& leaf, uint64_t f, uint64_t k) {
  const uint16_t* codes = lookup_codes(leaf.b, f);
  return Cells::accumulate(leaf, k, [&](uint32_t r) -> int64_t {
    const uint16_t b = codes[r];
    return b == kMissingBin || b >= k ? -1 : static_cast<int64_t>(b);
  });
}

// Prices cells as lookup_cell_gain does, but with a factor k on the count price and a
// caller-chosen least number of used cells. Below that number raw stays NaN, not minus infinity.
TableScore table_score(const LeafSearch& leaf, const Cells& c, double k, uint64_t need) {
  const CatLookupSearch& s = leaf.s;
  TableScore t;
  double sum = 0.0;
  for (std::size_t i = 0; i < c.h.size(); ++i) {
    if (!(c.h[i] >= s.min_child_weight)) continue;
    ++t.used;
    sum += c.g[i] * c.g[i] / (s.lambda + c.h[i]);
  }
  if (t.used >= need) {
    // With sum = 6, a parent score of 0, gamma 1 and two used cells, k = 1 gives 3 - 1.41 = 1.59
    // and k = 1.5 gives 3 - 2.12 = 0.88.
    t.raw = 0.5 * (sum - leaf.parent) - k * s.gamma * std::sqrt(static_cast<double>(t.used));
  }
  return t;
}

// The score shrunk by the table's effective cell count.
double shrunk_score(const CatLookupSearch& s, double score, const Cells& c, double strength,
                    double k, double n) {
  const double sp = std::fmax(strength, 0.0);
  const double lam = std::fmax(s.lambda, 0.0);
  const double e = std::fmax(s.min_child_weight, 1e-12);
  double a = 0.0;
  double b = 0.0;
  double w = 0.0;
  for (double hc : c.h) {
    if (!(hc > 0.0)) continue;
    const double ai = 1.0 - std::exp(-hc / e);
    // The share of its own Newton value a cell keeps against lambda and the smoothing strength, so
    // stronger smoothing makes a table count as fewer cells.
    const double ri = hc / std::fmax(lam + sp + hc, 1e-12);
    a += ai * ri;
    b += hc * ai * ri;
    w += hc * ai;
  }
  if (!(w > 0.0)) return score;
  // The sum of the cells' shares less their weighted mean, roughly the free values beyond one
  // common value. Three equal, heavy cells with no lambda or smoothing give 3 - 1 = 2.
  const double d = std::max(a - b / w, 0.0);
  // With d = 2, k = 4 and n = 100 a score of 5.4 becomes 5.4 x 100 / 108 = 5. A NaN, infinite or
  // non-positive score passes through unchanged, so callers still have to test the result.
  if (finite_positive(score) && d > 0.0) score = score * n / (k * d + n);
  return score;
}

// The search itself serves as the penalties argument. When s.adaptive is off, the result is just
// cat_lookup_smooth with negative or NaN values raised to 0.
double adaptive_strength(const CatLookupSearch& s, const Cells& c) {
  return adaptive_cat_lookup_strength(c.g, c.h, s.grad_sum, s.hess_sum, s, s.cat_lookup_smooth,
                                      s.adaptive);
}

// A table's features (f2, f3 kNoFeature64 when absent) and strides (0: hashed).
struct TableFeatures {
  uint64_t f1 = 0, f2 = kNoFeature64, f3 = kNoFeature64;
  uint64_t pair_stride = 0, triple_stride = 0;
};

CatLookupCandidate candidate_of(Cells&& c, const TableFeatures& features) {
  CatLookupCandidate cand;
  // The count has to be read before the next line moves the list away. The score and used_cells
  // are left at 0 for the caller to set.
  cand.n_cells = c.g.size();
  cand.cell_grad_sums = std::move(c.g);
  cand.cell_hess_sums = std::move(c.h);
  cand.feature = features.f1;
  cand.feature2 = features.f2;
  cand.feature3 = features.f3;
  cand.pair_stride = features.pair_stride;
  cand.triple_stride = features.triple_stride;
  return cand;
}

// The table's values from its sums with the search's penalties, fallback and this strength.
CatLookup lookup_values(const CatLookupSearch& s, const CatLookupCandidate& cand, double strength) {
  return cat_lookup_values_from_sums(cand, s.default_value, strength, s.lambda, s.min_child_weight);
}

// Refits a given table layout to this leaf: the features and cell rule come from the shape, the
// sums and values from the leaf's own rows. A layout whose features are out of range or not lookup
// features leaves current empty, and the numeric steps still run after it.
void table_from_shape(const LeafSearch& leaf, BestTerm& current) {
  const CatLookupShape& sh = *leaf.s.shape;
  const uint64_t f1 = sh.feature;
  const bool paired = sh.feature2 != kNoFeature;
  const bool tripled = sh.feature3 != kNoFeature;
  const uint64_t f2 = sh.feature2;
  const uint64_t f3 = sh.feature3;
  auto usable = [&](uint64_t f) { return f < leaf.b.n_features && lookup_flag(leaf.b, f); };
  if (!usable(f1)) return;
  if (paired && !usable(f2)) return;
  // A third feature has a cell rule only together with a second one.
  if (tripled && !(paired && usable(f3))) return;
  const uint64_t cells = std::max<uint64_t>(sh.n_cells, 1);
  const uint16_t* c1 = lookup_codes(leaf.b, f1);
  const uint16_t* c2 = paired ? lookup_codes(leaf.b, f2) : nullptr;
  const uint16_t* c3 = tripled ? lookup_codes(leaf.b, f3) : nullptr;
  Cells c = Cells::accumulate(leaf, cells, [&](uint32_t r) -> int64_t {
    const uint16_t b1 = c1[r];
    if (b1 == kMissingBin) return -1;
    // With one feature the code itself is the cell, and a code beyond the table only drops its
    // row.
    if (!paired) return b1 >= cells ? -1 : static_cast<int64_t>(b1);
    const uint16_t b2 = c2[r];
    if (b2 == kMissingBin) return -1;
    const uint16_t b3 = tripled ? c3[r] : uint16_t{0};
    if (b3 == kMissingBin) return -1;
    const uint64_t cell = lookup_shape_cell(sh, cells, b1, b2, b3);
    if (cell < cells) return static_cast<int64_t>(cell);
    // A pair layout must cover every code pair of its features; a triple's direct cells
    // beyond the table are rows its evaluation gives the default, so they are left out.
    ORVANE_CHECK(tripled, "find_cat_lookup: a shape's direct cell reaches its cell count");
    return -1;
  });
  // Any layout with a second feature, a triple included, is priced at k = 1.5, and two used cells
  // are enough.
  const TableScore t = table_score(leaf, c, paired ? 1.5 : 1.0, 2);
  const double strength = adaptive_strength(leaf.s, c);
  const double score = shrunk_score(leaf.s, t.raw, c, strength, 4.0, n_or_one(leaf));
  // Also drops the NaN that table_score leaves when fewer than two cells are used.
  if (!(score > 0.0)) return;
  CatLookupCandidate cand =
      candidate_of(std::move(c), {.f1 = f1,
                                  .f2 = paired ? f2 : kNoFeature64,
                                  .f3 = tripled ? f3 : kNoFeature64,
                                  .pair_stride = paired ? sh.stride : 0,
                                  .triple_stride = tripled ? sh.triple_stride : 0});
  cand.score = t.raw;
  cand.used_cells = t.used;
  set_lookup(current, lookup_values(leaf.s, cand, strength), score);
}

// The best feature is chosen by raw score, and only that winner is then shrunk. A feature with a
// lower raw score but less shrinkage is therefore not reconsidered.
void single_table(const LeafSearch& leaf, BestTerm& current) {
  const CatLookupSearch& s = leaf.s;
  std::optional<CatLookupCandidate> cand =
      score_cat_lookup_singles({&leaf.b, s.grad, s.hess, s.rows, s.grad_sum, s.hess_sum}, s.lambda,
                               s.gamma, s.min_child_weight);
  if (!cand.has_value()) return;
  Cells c(0);
  // Copied rather than moved, because lookup_values still reads the candidate's own sums below.
  c.g = cand->cell_grad_sums;
  c.h = cand->cell_hess_sums;
  const double strength = adaptive_strength(s, c);
  const double score = shrunk_score(s, cand->score, c, strength, 4.0, n_or_one(leaf));
  if (!(score > 0.0)) return;
  set_lookup(current, lookup_values(s, *cand, strength), score);
}

// A feature with its score on the leaf's rows (a table's raw or shrunk score, or a ramp's gain),
// as the steps rank their candidate features.
struct ScoredLeafFeature {
  double score;
  uint64_t feature;
};
// Largest first, NaN last, equal scores in their original order.
void sort_scored(std::vector<ScoredLeafFeature>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const ScoredLeafFeature& a, const ScoredLeafFeature& b) {
                     // NaN is ranked explicitly because a plain > would make it equivalent to each
                     // number, which breaks the strict weak ordering that stable_sort requires.
                     return !std::isnan(a.score) && (std::isnan(b.score) || a.score > b.score);
                   });
}

// Tries hashed tables of two lookup features on leaves of at least 24 rows. Features are ranked by
// their own raw table score and the best six go on, so at most 15 pairs are summed.
void quick_pair(const LeafSearch& leaf, BestTerm& current) {
  if (leaf.n < 24) return;
  const BinnedData& b = leaf.b;
  std::vector<ScoredLeafFeature> list;
  for (uint64_t f = 0; f < b.n_features; ++f) {
    if (!lookup_flag(b, f)) continue;
    const uint64_t k = lookup_bins(b, f);
    if (k == 0) continue;
    const TableScore t = table_score(leaf, single_cells(leaf, f, k), 1.0, 2);
    if (t.used >= 2) list.push_back({t.raw, f});
  }
  if (list.size() < 2) return;
  sort_scored(list);
  list.resize(std::min<std::size_t>(list.size(), 6));
  std::optional<Cells> best;
  double best_raw = 0.0;
  uint64_t bi_f = 0;
  uint64_t bj_f = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      const uint16_t* ci = lookup_codes(b, list[i].feature);
      const uint16_t* cj = lookup_codes(b, list[j].feature);
      Cells c = Cells::accumulate(leaf, 64, [&](uint32_t r) -> int64_t {
        const uint16_t bi = ci[r];
        const uint16_t bj = cj[r];
        if (bi == kMissingBin || bj == kMissingBin) return -1;
        // Codes 3 and 5 give 257 x 3 + 5 = 776, and 776 mod 64 = 8. Different code pairs can share
        // a cell.
        return static_cast<int64_t>((257 * uint64_t{bi} + bj) % 64);
      });
      const TableScore t = table_score(leaf, c, 1.5, 2);
      // Strictly above, so the earlier pair keeps a tie; a NaN raw score fails here as well.
      if (!(t.raw > (best.has_value() ? best_raw : 0.0))) continue;
      best = std::move(c);
      best_raw = t.raw;
      bi_f = list[i].feature;
      bj_f = list[j].feature;
    }
  }
  if (!best.has_value()) return;
  const double strength = adaptive_strength(leaf.s, *best);
  const double score =
      shrunk_score(leaf.s, best_raw, *best, strength, 4.0, static_cast<double>(leaf.n));
  if (!(score > current_score(current))) return;
  // Both strides stay 0, which marks the table as hashed.
  CatLookupCandidate cand = candidate_of(std::move(*best), {.f1 = bi_f, .f2 = bj_f});
  cand.score = best_raw;
  set_lookup(current, lookup_values(leaf.s, cand, strength), score);
}

// The best configured tuple table so far, with its shrunk score.
using TupleBest = std::optional<std::pair<double, CatLookupCandidate>>;

// A tuple table: its features and strides, its cell-count price k and the rows a cell needs.
struct TupleShape {
  double k = 0.0;
  // table_score compares this with the number of used cells in the table, not with a row count.
  uint64_t need = 0;
  TableFeatures features;
};

// Keeps the table when its shrunk score beats the best so far (and 0).
void offer_tuple(const LeafSearch& leaf, Cells&& c, const TupleShape& shape, TupleBest& best) {
  const TableScore t = table_score(leaf, c, shape.k, shape.need);
  // Uses the configured smoothing, not the adaptive strength of the other categorical tables.
  // configured_tuples builds the winner's values with the same number, so score and values agree.
  const double score =
      shrunk_score(leaf.s, t.raw, c, leaf.s.cat_lookup_smooth, 4.0, static_cast<double>(leaf.n));
  if (!std::isfinite(score)) return;
  // Ties keep the table offered first, and since pairs are offered before triples, a triple has to
  // be strictly better.
  if (!(score > (best.has_value() ? best->first : 0.0))) return;
  CatLookupCandidate cand = candidate_of(std::move(c), shape.features);
  cand.score = t.raw;
  cand.used_cells = t.used;
  best = std::make_pair(score, std::move(cand));
}

// The best single lookup features with their shrunk scores, best first; fewer than two: none.
std::vector<ScoredLeafFeature> tuple_candidates(const LeafSearch& leaf) {
  const BinnedData& b = leaf.b;
  const double smooth = leaf.s.cat_lookup_smooth;
  const double n = static_cast<double>(leaf.n);
  std::vector<ScoredLeafFeature> list;
  for (uint64_t f = 0; f < b.n_features; ++f) {
    // A feature with a single lookup bin could never fill two cells.
    if (!lookup_flag(b, f) || lookup_bins(b, f) <= 1) continue;
    Cells c = single_cells(leaf, f, lookup_bins(b, f));
    const TableScore t = table_score(leaf, c, 1.0, 2);
    if (t.used < 2) continue;
    const double score = shrunk_score(leaf.s, t.raw, c, smooth, 4.0, n);
    if (finite_positive(score)) list.push_back({score, f});
  }
  // A tuple needs two features, so one lone candidate is reported as none.
  if (list.size() < 2) return {};
  sort_scored(list);
  return list;
}

// One tuple table of N (2 or 3) features: the direct cell (b1 x n2 + b2, for a triple times n3
// plus b3, each n a feature's levels) when the grid of their levels fits in hb, else the hashed
// cell (257 b1 + b2, or 257 b1 + 17 b2 + b3) mod hb. A row with a missing code, or in a direct
// table with a code beyond its feature's levels, is left out. A pair's cells cost k = 1.5 and
// need 2 rows, a triple's 2 and 3.
template <std::size_t N>
void tuple_table(const LeafSearch& leaf, const std::array<uint64_t, N>& features, uint64_t hb,
                 TupleBest& best) {
  static_assert(N == 2 || N == 3);
  constexpr std::array<uint64_t, 3> kHashWeights =
      N == 2 ? std::array<uint64_t, 3>{257, 1, 0} : std::array<uint64_t, 3>{257, 17, 1};
  std::array<uint64_t, N> levels;
  std::array<const uint16_t*, N> codes;
  for (std::size_t i = 0; i < N; ++i) levels[i] = tuple_levels(leaf.b, features[i]);
  for (std::size_t i = 0; i < N; ++i) codes[i] = lookup_codes(leaf.b, features[i]);
  uint64_t cells = levels[0];
  bool direct = true;
  for (std::size_t i = 1; i < N && direct; ++i) {
    // A product that overflows ends the loop with direct false, so the wrapped value in cells is
    // not used and the table is hashed.
    direct = !__builtin_mul_overflow(cells, levels[i], &cells);
  }
  // Levels 5 and 7 make 35 cells and fit in hb = 64; levels 30 and 40 make 1200, above the largest
  // hb of 512, so they are hashed.
  direct = direct && cells <= hb;
  TupleShape shape;
  shape.k = N == 2 ? 1.5 : 2.0;
  shape.need = N;
  shape.features.f1 = features[0];
  shape.features.f2 = features[1];
  if constexpr (N == 3) shape.features.f3 = features[2];
  if (direct) {
    // These are the multipliers of the direct cell rule. The hashed branch leaves them at 0, so
    // the strides also tell the two layouts apart.
    shape.features.pair_stride = levels[1];
    if constexpr (N == 3) shape.features.triple_stride = levels[2];
    offer_tuple(leaf,
                Cells::accumulate(leaf, cells,
                                  [&](uint32_t r) -> int64_t {
                                    uint64_t cell = 0;
                                    for (std::size_t i = 0; i < N; ++i) {
                                      const uint16_t b = codes[i][r];
                                      if (b == kMissingBin || b >= levels[i]) return -1;
                                      // Builds the index one feature at a time: with levels 5 and
                                      // 7, codes 2 and 3 give (0 x 5 + 2) x 7 + 3 = 17. The level
                                      // test above keeps each index below cells.
                                      cell = cell * levels[i] + b;
                                    }
                                    return static_cast<int64_t>(cell);
                                  }),
                shape, best);
  } else {
    offer_tuple(leaf,
                Cells::accumulate(leaf, hb,
                                  [&](uint32_t r) -> int64_t {
                                    uint64_t cell = 0;
                                    for (std::size_t i = 0; i < N; ++i) {
                                      const uint16_t b = codes[i][r];
                                      if (b == kMissingBin) return -1;
                                      // No level test is needed because the modulus bounds the
                                      // cell. Codes 2 and 3 of a pair give 514 + 3 = 517, which is
                                      // cell 5 when hb is 512.
                                      cell += kHashWeights[i] * b;
                                    }
                                    return static_cast<int64_t>(cell % hb);
                                  }),
                shape, best);
  }
}

// Searches pair and triple tables among the strongest lookup features. The shared TupleBest
// collects the winner over all of them, and only that one is compared with the leaf's current
// term.
void configured_tuples(const LeafSearch& leaf, BestTerm& current) {
  const CatLookupSearch& s = leaf.s;
  const CatTupleConfig& cfg = *s.tuple;
  if (!cfg.enabled || cfg.max_order < 2 || leaf.n < std::max<uint64_t>(cfg.min_leaf, 2)) return;
  const std::vector<ScoredLeafFeature> list = tuple_candidates(leaf);
  if (list.size() < 2) return;
  // At least 2 and at most 12 features, whatever the configuration says, which bounds the work at
  // 66 pairs and 220 triples.
  const std::size_t top = std::min<std::size_t>(
      {static_cast<std::size_t>(std::max<uint64_t>(cfg.top_features, 2)), list.size(), 12});
  const uint64_t hb = std::clamp<uint64_t>(cfg.hash_bins, 8, 512);
  TupleBest best;
  // Every pair of the top features, then (with room for them) every triple.
  for (std::size_t i = 0; i < top; ++i) {
    for (std::size_t j = i + 1; j < top; ++j) {
      tuple_table<2>(leaf, {list[i].feature, list[j].feature}, hb, best);
    }
  }
  // Triples need 48 rows even when min_leaf is lower. An order below 2 has already returned, so !=
  // 2 here means 3 or more.
  if (leaf.n >= std::max<uint64_t>(cfg.min_leaf, 48) && cfg.max_order != 2 && top >= 3) {
    for (std::size_t i = 0; i < top; ++i) {
      for (std::size_t j = i + 1; j < top; ++j) {
        for (std::size_t k = j + 1; k < top; ++k) {
          tuple_table<3>(leaf, {list[i].feature, list[j].feature, list[k].feature}, hb, best);
        }
      }
    }
  }
  if (!best.has_value()) return;
  // The margin applies against the best term of the earlier steps, so a tuple that is only
  // slightly better does not displace a simpler table.
  if (!tuple_beats_current(best->first, current_score(current), cfg.gain_margin)) return;
  CatLookupValueSettings values;
  TreePenalties& penalties = values;
  // Assigning through the base reference copies only the penalties; the default value and strength
  // are set separately below.
  penalties = s;
  values.default_value = s.default_value;
  values.strength = s.cat_lookup_smooth;
  auto [table, score] = make_cat_lookup(values, std::move(*best));
  set_lookup(current, std::move(table), score);
}

// Builds a table of two to four wide cells over one numeric feature's bin codes. The best feature
// is picked by raw score, then shrunk with k = 8, twice the factor of the categorical tables.
void coarse_numeric(const LeafSearch& leaf, BestTerm& current) {
  const CatLookupSearch& s = leaf.s;
  // One cell per eight rows within the limits: 16 rows give 2 cells, 24 give 3, and 32 or more
  // give 4.
  const uint64_t kc = std::clamp<uint64_t>(leaf.n / 8, 2, 4);
  std::optional<Cells> best;
  double best_raw = 0.0;
  uint64_t best_f = 0;
  for (uint64_t f = 0; f < leaf.b.n_features; ++f) {
    if (!numeric_feature(leaf.b, f)) continue;
    const uint16_t* codes = main_codes(leaf.b, f);
    Cells c = Cells::accumulate(leaf, kc, [&](uint32_t r) -> int64_t {
      const uint16_t b = codes[r];
      if (b == kMissingBin) return -1;
      // Splits codes 0 to 255 into kc nearly equal ranges: with kc = 4, code 100 gives 400 >> 8 =
      // 1. Codes of 256 and above would run past the table, so they fall into the last cell.
      return static_cast<int64_t>(std::min<uint64_t>((kc * b) >> 8, kc - 1));
    });
    const TableScore t = table_score(leaf, c, 1.25, 2);
    if (!(t.raw > (best.has_value() ? best_raw : 0.0))) continue;
    best = std::move(c);
    best_raw = t.raw;
    best_f = f;
  }
  if (!best.has_value()) return;
  const double smooth = s.cat_lookup_smooth;
  const double score = shrunk_score(s, best_raw, *best, smooth, 8.0, n_or_one(leaf));
  if (!(score > current_score(current))) return;
  CatLookup t;
  t.feature = static_cast<uint32_t>(best_f);
  t.feature2 = kNoFeature;
  t.feature3 = kNoFeature;
  t.bin_values.assign(kc, s.default_value);
  for (uint64_t c = 0; c < kc; ++c) {
    const double hc = best->h[c];
    if (!(hc >= s.min_child_weight)) continue;
    // The same smoothed average as in cat_lookup_values_from_sums, without its branch for zero
    // strength: find_cat_lookup runs this step only when the smoothing is positive.
    t.bin_values[c] =
        (smooth * s.default_value - hc * best->g[c] / (s.lambda + hc)) / (smooth + hc);
  }
  t.default_value = s.default_value;
  t.is_numeric = true;
  t.n_coarse_bins = kc;
  set_lookup(current, std::move(t), score);
}

// Position sums of one numeric feature over the leaf's rows (a missing code counts as x = 0).
struct RampSums {
  double sg = 0.0;
  double sh = 0.0;
  double sxx = 0.0;
  uint64_t count = 0;
  // lo and hi start crossed, so a feature whose codes are all missing ends with lo >= hi and fails
  // the range test of the ramp step.
  uint16_t lo = kMissingBin;
  uint16_t hi = 0;
};
RampSums ramp_sums(const LeafSearch& leaf, uint64_t f) {
  const CatLookupSearch& s = leaf.s;
  const uint16_t* codes = main_codes(leaf.b, f);
  const double nb = n_bins_of(leaf.b, f);
  RampSums rs;
  for (uint32_t r : s.rows) {
    const uint16_t b = codes[r];
    // Skipping the row equals adding x = 0 to the sums. Its hessian still counts in the leaf's
    // hess_sum and so in the mean, but the row is not counted in count.
    if (b == kMissingBin) continue;
    const double x = b / nb;
    rs.sg += x * s.grad[r];
    rs.sh += x * s.hess[r];
    rs.sxx += x * x * s.hess[r];
    ++rs.count;
    rs.lo = std::min(rs.lo, b);
    rs.hi = std::max(rs.hi, b);
  }
  return rs;
}

struct SingleRamp {
  double gain = 0.0;
  double beta = 0.0;
  double mu = 0.0;
};
// Every term of a ramp fit must keep a weighted variance above min_child_weight, the single
// ramp's own bar, once the fit's other terms are taken out: a term the others nearly explain
// gets a slope of its gradient over that leftover variance, which a bare 1e-12 bound on the
// determinant or the pivots let reach 1e14 and beyond, added on every row of the leaf.
double term_variance_floor(const CatLookupSearch& s) {
  return std::fmax(s.min_child_weight, 1e-10);
}

// Which tests drop a single ramp: those of the ramp step (row count, code range, variance
// against min_child_weight), or only a vanishing variance (the ramps of a ramp pair).
enum class RampTests { kRampStep, kVanishingVarianceOnly };

// The single-ramp fit of a feature; gain NaN when dropped.
SingleRamp single_ramp(const LeafSearch& leaf, uint64_t f, RampTests tests) {
  const CatLookupSearch& s = leaf.s;
  const bool strict = tests == RampTests::kRampStep;
  // Each early return hands back this NaN gain, which the callers drop through finite_positive.
  SingleRamp out{std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0};
  const RampSums rs = ramp_sums(leaf, f);
  // The ramp step needs at least six rows with a code and two different codes; on a single code
  // the slope would only reflect missing against present.
  if (strict && (rs.count <= 5 || rs.lo >= rs.hi)) return out;
  const double hp = std::fmax(s.hess_sum, 1e-12);
  const double lp = std::fmax(s.lambda, 1e-12);
  const double mu = rs.sh / hp;
  // The hessian-weighted squared spread of x around its mean mu. Centring takes out the constant
  // part, so the slope is judged only on what it adds to the leaf's value.
  const double v = rs.sxx - rs.sh * mu;
  if (strict ? v <= term_variance_floor(s) : v <= 1e-12) return out;
  const double c = rs.sg - s.grad_sum * mu;
  // With hess_sum 4, sh = 2 and sxx = 2, mu is 0.5 and v is 1. If grad_sum is 0, sg is -3 and
  // lambda is 1, then c = -3, the gain is 0.5 x 9 / 2 = 2.25 and beta is 1.5.
  double gain = 0.5 * c * c / (lp + v);
  if (!finite_positive(gain)) return out;
  const double n = static_cast<double>(leaf.n);
  // Discounts small leaves: at 8 rows the gain is halved, at 72 rows a tenth is lost. beta is not
  // discounted.
  out.gain = gain * n / (n + 8.0);
  out.beta = -c / (lp + v);
  out.mu = mu;
  return out;
}

// Fits two slopes jointly on the leaf's rows. A missing code counts as x = 0, as in ramp_sums, but
// each feature needs six present codes and two different ones by itself.
std::optional<AdaptiveLeafTerm> ramp_pair(const LeafSearch& leaf, uint64_t f1, uint64_t f2) {
  const CatLookupSearch& s = leaf.s;
  const uint16_t* c1 = main_codes(leaf.b, f1);
  const uint16_t* c2 = main_codes(leaf.b, f2);
  const double nb1 = n_bins_of(leaf.b, f1);
  const double nb2 = n_bins_of(leaf.b, f2);
  double s1h = 0, s2h = 0, s11 = 0, s22 = 0, s12 = 0, s1g = 0, s2g = 0;
  uint64_t n1 = 0, n2 = 0;
  uint16_t lo1 = kMissingBin, hi1 = 0, lo2 = kMissingBin, hi2 = 0;
  for (uint32_t r : s.rows) {
    const uint16_t b1 = c1[r];
    const uint16_t b2 = c2[r];
    double x1 = 0.0;
    double x2 = 0.0;
    if (b1 != kMissingBin) {
      x1 = b1 / nb1;
      ++n1;
      lo1 = std::min(lo1, b1);
      hi1 = std::max(hi1, b1);
    }
    if (b2 != kMissingBin) {
      x2 = b2 / nb2;
      ++n2;
      lo2 = std::min(lo2, b2);
      hi2 = std::max(hi2, b2);
    }
    const double g = s.grad[r];
    const double h = s.hess[r];
    s1h += x1 * h;
    s2h += x2 * h;
    s11 += x1 * x1 * h;
    s22 += x2 * x2 * h;
    s12 += x1 * x2 * h;
    s1g += x1 * g;
    s2g += x2 * g;
  }
  if (n1 < 6 || n2 < 6 || lo1 >= hi1 || lo2 >= hi2) return std::nullopt;
  const double hp = std::fmax(s.hess_sum, 1e-12);
  const double lp = std::fmax(s.lambda, 1e-12);
  const double mu1 = s1h / hp;
  const double mu2 = s2h / hp;
  const double a11 = lp + s11 - s1h * mu1;
  const double a22 = lp + s22 - s2h * mu2;
  if (!(a11 > 1e-12) || !(a22 > 1e-12)) return std::nullopt;
  // c12 and c21 are the same covariance, s12 - s1h x s2h / hp, reached in two orders, so they can
  // differ only by rounding.
  const double c12 = s12 - s2h * mu1;
  const double c21 = s12 - s1h * mu2;
  // lp is taken off again because the test concerns the data's own variance; with the penalty left
  // in, two nearly identical features could look distinct.
  if (!pair_terms_identified(a11 - lp, a22 - lp, c12, c21, term_variance_floor(s))) {
    return std::nullopt;
  }
  const double d = a11 * a22 - c12 * c21;
  if (!(d > 1e-12)) return std::nullopt;
  const double g = s.grad_sum;
  const double cc1 = s1g - g * mu1;
  const double cc2 = s2g - g * mu2;
  // Cramer's rule for the two-by-two system with diagonal a11 and a22 and right side -cc1 and
  // -cc2. Its determinant d was checked against zero just above.
  const double beta1 = (cc2 * c21 - cc1 * a22) / d;
  const double beta2 = (cc1 * c12 - cc2 * a11) / d;
  double gain = 0.5 * (-beta1 * cc1 - beta2 * cc2);
  if (!finite_positive(gain)) return std::nullopt;
  const double n = static_cast<double>(leaf.n);
  // The discount constant grows with the number of slopes: 8 for one, 16 for two and 24 for the
  // product fit.
  gain = gain * n / (n + 16.0);
  AdaptiveLeafTerm t;
  t.kind = AdaptiveLeafTerm::Kind::kRamp;
  t.score = gain;
  t.feature_a = f1;
  t.feature_b = f2;
  // beta is per unit of x = code / nb1, so dividing by nb1 gives a slope per bin code: beta 1.5
  // over 64 bins becomes about 0.023 per bin.
  t.slope_a = beta1 / nb1;
  t.slope_b = beta2 / nb2;
  t.n_terms = 2;
  // The intercept is set so that the term equals default_value where both positions are at their
  // weighted means.
  t.leaf_value = s.default_value - mu1 * beta1 - mu2 * beta2;
  return t;
}

void ramps(const LeafSearch& leaf, BestTerm& current) {
  const CatLookupSearch& s = leaf.s;
  // The leaf's total hessian has to exceed the variance floor too, since it divides the position
  // sums to give the means.
  if (leaf.n < 8 || !(s.hess_sum > std::fmax(s.min_child_weight, 1e-10))) return;
  std::optional<AdaptiveLeafTerm> best;
  std::vector<ScoredLeafFeature> list;
  for (uint64_t f = 0; f < leaf.b.n_features; ++f) {
    if (!numeric_feature(leaf.b, f)) continue;
    const SingleRamp sr = single_ramp(leaf, f, RampTests::kRampStep);
    if (!finite_positive(sr.gain)) continue;
    // Listed before the comparison with best, because a feature that loses alone can still be part
    // of the best pair.
    list.push_back({sr.gain, f});
    if (best.has_value() && !(sr.gain > best->score)) continue;
    AdaptiveLeafTerm t;
    t.kind = AdaptiveLeafTerm::Kind::kRamp;
    t.score = sr.gain;
    t.feature_a = f;
    t.slope_a = sr.beta / n_bins_of(leaf.b, f);
    t.n_terms = 1;
    t.leaf_value = s.default_value - sr.mu * sr.beta;
    best = std::move(t);
  }
  if (list.size() >= 2) {
    sort_scored(list);
    // Four features at most, hence no more than six pair fits, each a full pass over the leaf's
    // rows.
    list.resize(std::min<std::size_t>(list.size(), 4));
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        std::optional<AdaptiveLeafTerm> pair = ramp_pair(leaf, list[i].feature, list[j].feature);
        if (pair.has_value() && (!best.has_value() || pair->score > best->score)) {
          best = std::move(pair);
        }
      }
    }
  }
  if (best.has_value() && best->score > current_score(current)) current = std::move(best);
}

// Fits three slopes together, for the two positions and their product, which lets the effect of
// one feature change with the other. A missing code makes its own position and the product 0.
std::optional<AdaptiveLeafTerm> product_fit(const LeafSearch& leaf, uint64_t fa, uint64_t fb) {
  const CatLookupSearch& s = leaf.s;
  const uint16_t* ca = main_codes(leaf.b, fa);
  const uint16_t* cb = main_codes(leaf.b, fb);
  const double nba = n_bins_of(leaf.b, fa);
  const double nbb = n_bins_of(leaf.b, fb);
  double su[3] = {0, 0, 0};
  double sug[3] = {0, 0, 0};
  double suv[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  uint64_t both = 0;
  double zlo = kInf;
  double zhi = -kInf;
  for (uint32_t r : s.rows) {
    const uint16_t ba = ca[r];
    const uint16_t bb = cb[r];
    const double xa = ba == kMissingBin ? 0.0 : ba / nba;
    const double xb = bb == kMissingBin ? 0.0 : bb / nbb;
    const double u[3] = {xa, xb, xa * xb};
    // Only rows with both codes count towards the row minimum and the product's range; the zeros
    // put in for missing codes would otherwise fake a spread.
    if (ba != kMissingBin && bb != kMissingBin) {
      ++both;
      zlo = std::min(zlo, u[2]);
      zhi = std::max(zhi, u[2]);
    }
    const double g = s.grad[r];
    const double h = s.hess[r];
    for (int a = 0; a < 3; ++a) {
      su[a] += u[a] * h;
      sug[a] += u[a] * g;
      for (int b = 0; b < 3; ++b) suv[a][b] += u[a] * u[b] * h;
    }
  }
  if (both < 8 || !(zlo < zhi)) return std::nullopt;
  const double hp = std::fmax(s.hess_sum, 1e-12);
  const double lp = std::fmax(s.lambda, 1e-12);
  double mu[3];
  for (int a = 0; a < 3; ++a) mu[a] = su[a] / hp;
  double cov[3][3];
  double m[3][3];
  double rhs[3];
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      cov[a][b] = suv[a][b] - su[a] * mu[b];
      // The penalty goes only into m, the matrix to solve. cov stays without it for the variance
      // test below.
      m[a][b] = cov[a][b] + (a == b ? lp : 0.0);
    }
    rhs[a] = -(sug[a] - s.grad_sum * mu[a]);
  }
  if (!triple_terms_identified(cov, term_variance_floor(s))) return std::nullopt;
  // Starts as the right side and becomes the solution in place; rhs itself is kept for the gain.
  double beta[3] = {rhs[0], rhs[1], rhs[2]};
  // Gauss-Jordan elimination with partial pivoting (earliest row on ties).
  for (int col = 0; col < 3; ++col) {
    int piv = col;
    double big = std::fabs(m[col][col]);
    for (int r = col + 1; r < 3; ++r) {
      if (std::fabs(m[r][col]) > big) {
        big = std::fabs(m[r][col]);
        piv = r;
      }
    }
    // The negated test also stops on a NaN pivot.
    if (!(big > 1e-12)) return std::nullopt;
    if (piv != col) {
      for (int c = 0; c < 3; ++c) std::swap(m[piv][c], m[col][c]);
      // The right side has to follow its row, or the slopes would solve a different system.
      std::swap(beta[piv], beta[col]);
    }
    // Saved first because the loop below overwrites the pivot entry itself; f plays the same part
    // for the rows being cleared.
    const double p = m[col][col];
    for (int c = 0; c < 3; ++c) m[col][c] /= p;
    beta[col] /= p;
    for (int r = 0; r < 3; ++r) {
      if (r == col || !(std::fabs(m[r][col]) > 1e-18)) continue;
      const double f = m[r][col];
      for (int c = 0; c < 3; ++c) m[r][c] -= f * m[col][c];
      beta[r] -= f * beta[col];
    }
  }
  // Half the product of slopes and right side is the loss reduction at the solution. It is not
  // tested here: a non-finite or non-positive gain is returned as it is and dropped by the caller.
  double gain = 0.5 * (beta[0] * rhs[0] + beta[1] * rhs[1] + beta[2] * rhs[2]);
  const double n = static_cast<double>(leaf.n);
  if (finite_positive(gain)) gain = gain * n / (n + 24.0);
  AdaptiveLeafTerm t;
  // kRampPair marks the fit that carries pair_slope. The two-slope fit of ramp_pair is stored as
  // kRamp with n_terms 2.
  t.kind = AdaptiveLeafTerm::Kind::kRampPair;
  t.score = gain;
  t.feature_a = fa;
  t.feature_b = fb;
  t.slope_a = beta[0] / nba;
  t.slope_b = beta[1] / nbb;
  t.n_terms = 2;
  // The product of two positions is the product of the codes over nba x nbb, so this slope is
  // divided by both.
  t.pair_slope = beta[2] / (nba * nbb);
  t.leaf_value = s.default_value - mu[0] * beta[0] - mu[1] * beta[1] - mu[2] * beta[2];
  return t;
}

void ramp_pair_with_product(const LeafSearch& leaf, BestTerm& current) {
  const CatLookupSearch& s = leaf.s;
  if (leaf.n < 12 || !(s.hess_sum > std::fmax(s.min_child_weight, 1e-10))) return;
  std::vector<uint64_t> numeric;
  for (uint64_t f = 0; f < leaf.b.n_features; ++f) {
    if (numeric_feature(leaf.b, f)) numeric.push_back(f);
  }
  // Returns when more than ten features are numeric, so wide data gets no product fit at all, not
  // one on a subset.
  if (numeric.size() < 2 || numeric.size() > 10) return;
  std::vector<ScoredLeafFeature> list;
  for (uint64_t f : numeric) {
    // Only a vanishing variance drops a feature here. The row count, range and variance tests are
    // left to product_fit, which judges the three terms together.
    const SingleRamp sr = single_ramp(leaf, f, RampTests::kVanishingVarianceOnly);
    if (finite_positive(sr.gain)) list.push_back({sr.gain, f});
  }
  if (list.size() < 2) return;
  sort_scored(list);
  list.resize(std::min<std::size_t>(list.size(), 4));
  std::optional<AdaptiveLeafTerm> best;
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      std::optional<AdaptiveLeafTerm> fit = product_fit(leaf, list[i].feature, list[j].feature);
      if (!fit.has_value() || !std::isfinite(fit->score)) continue;
      if (!(fit->score > (best.has_value() ? best->score : 0.0))) continue;
      best = std::move(fit);
    }
  }
  // Ties keep the term already found, so a product fit has to score strictly higher than the
  // simpler ones.
  if (best.has_value() && best->score > current_score(current)) current = std::move(best);
}

}  // namespace

bool tuple_beats_current(double tuple_score, double current_score, double gain_margin) {
  // A current score of 10 with a margin of 0.05 needs more than 10.5. A negative margin counts as
  // 0, and with a current score of 0 any positive score wins.
  return tuple_score > current_score * (1.0 + std::max(gain_margin, 0.0));
}

std::optional<AdaptiveLeafTerm> find_cat_lookup(const CatLookupSearch& search) {
  ORVANE_CHECK(search.binned != nullptr, "find_cat_lookup: no matrix");
  const LeafSearch leaf = leaf_search_of(search);
  BestTerm current;
  // Smoothing that is zero, negative or NaN switches off all table steps and leaves only the
  // ramps.
  if (search.cat_lookup_smooth > 0.0) {
    // A given shape replaces the categorical search: no single, pair or tuple table is looked for,
    // even if the shape proves unusable on this leaf.
    if (search.shape != nullptr) {
      table_from_shape(leaf, current);
    } else {
      single_table(leaf, current);
      if (search.tuple != nullptr) {
        quick_pair(leaf, current);
        configured_tuples(leaf, current);
      }
    }
    coarse_numeric(leaf, current);
  }
  // Ramps run with or without tables and compete with them on the same score, each already
  // discounted for its own size.
  ramps(leaf, current);
  ramp_pair_with_product(leaf, current);
  if (current.has_value() && current->score > 0.0) return current;
  return std::nullopt;
}

}  // namespace orvane
