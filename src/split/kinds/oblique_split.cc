#include "split/kinds/oblique_split.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/kinds/node_search.h"
#include "split/scan/gain.h"

namespace orvane {

uint64_t oblique_screen_limit(uint64_t n) { return n <= 4096 ? 4 : 3; }

namespace {
// The most screened features a node keeps (oblique_screen_limit).
constexpr std::size_t kMostScreened = 4;
}  // namespace

uint64_t oblique_coarse_cells(uint64_t n, uint64_t nb) {
  // ceil(sqrt(2n)) in integers: the smallest q with q^2 >= 2n.
  const uint64_t two_n = saturating_mul(n, 2);
  uint64_t q = static_cast<uint64_t>(std::sqrt(static_cast<double>(two_n)));
  while (q > 0 && (q - 1) * (q - 1) >= two_n) --q;
  while (q * q < two_n) ++q;
  return std::min<uint64_t>({std::max<uint64_t>(q, 4), nb, 64});
}

uint64_t oblique_sample_step(uint64_t n) { return std::max<uint64_t>(n / 4096, 1); }

std::optional<double> audited_oblique_gain(double gain,
                                           const std::optional<std::pair<double, double>>& audit) {
  if (!audit.has_value()) return std::nullopt;
  const double held = audit->first + audit->second;
  if (!(held > 0.0 && held < std::numeric_limits<double>::infinity())) return std::nullopt;
  return 0.45 * gain + 0.55 * held;
}

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// floor_at(x, 1e-12) for every x, NaN included (which fails the comparison and gives the
// floor), in one comparison for the row loops.
inline double floor_tiny(double x) { return x >= 1e-12 ? x : 1e-12; }

double position(uint16_t code, uint64_t nb) {
  return 2.0 * static_cast<double>(code) / static_cast<double>(std::max<uint64_t>(nb - 1, 1)) - 1.0;
}

struct Screened {
  double score = 0.0;
  uint64_t feature = 0;
  uint64_t n_bins = 0;
};

struct Pair {
  std::size_t a = 0;
  std::size_t b = 0;
  double saa = 0, sab = 0, sbb = 0, saz = 0, sbz = 0;
  uint64_t count = 0;
  double wa = 0.0;
  double wb = 0.0;
  bool has_direction = false;
};

// Step 1 for one feature: its bin sums in the node, from the histogram's slot when there is one
// (then `width` may be below the feature's bins), else from the rows.
uint64_t feature_bin_sums(const NodeRows& node, uint64_t f, uint64_t nb,
                          const NodeHistogram* histogram, std::vector<double>& bg,
                          std::vector<double>& bh) {
  if (histogram != nullptr) {
    const HistogramLayout& layout = *histogram->layout;
    if (f >= layout.slot_of_feature.size() || layout.slot_of_feature[f] == kNoSlot) return 0;
    const uint64_t slot = layout.slot_of_feature[f];
    const uint64_t width = std::min(layout.slot_width(slot), nb);
    const std::span<const double> sg = slot_grad(*histogram, slot);
    const std::span<const double> sh = slot_hess(*histogram, slot);
    bg.assign(sg.begin(), sg.begin() + static_cast<std::ptrdiff_t>(width));
    bh.assign(sh.begin(), sh.begin() + static_cast<std::ptrdiff_t>(width));
    return width;
  }
  bg.assign(static_cast<std::size_t>(nb), 0.0);
  bh.assign(static_cast<std::size_t>(nb), 0.0);
  const std::span<const uint16_t> codes = feature_codes(*node.data, f);
  for (const uint32_t r : node.rows) {
    const uint16_t c = codes[r];
    if (c == kMissingBin) continue;
    ORVANE_CHECK(c < nb, "oblique split: code beyond the feature's bins");
    bg[c] += node.grad[r];
    bh[c] += node.hess[r];
  }
  return nb;
}

// Steps 1 and 2: the numeric features without a monotone sign whose bins' Newton ratios spread,
// largest score first (scores are finite here).
std::vector<Screened> screen_features(const NodeRows& node, const SplitSettings& settings,
                                      std::span<const uint64_t> features,
                                      const NodeHistogram* histogram) {
  const BinnedData& data = *node.data;
  const double h = node.hess_sum;
  const double lambda = settings.lambda;
  std::vector<Screened> kept;
  std::vector<double> bg;
  std::vector<double> bh;
  const double p = node.grad_sum / floor_at(h + lambda, 1e-12);
  for (const uint64_t f : features) {
    ORVANE_CHECK(f < data.is_categorical.size() && f < data.bin_edges.size(),
                 "oblique split: feature " + std::to_string(f) + " beyond the matrix");
    if (data.is_categorical[f] != 0) continue;
    const uint64_t nb = data.bin_edges[f].size();
    if (nb < 2) continue;
    if (f < settings.monotone_constraints.size() && settings.monotone_constraints[f] != 0) {
      continue;
    }
    const uint64_t width = feature_bin_sums(node, f, nb, histogram, bg, bh);
    if (width == 0) continue;
    double hsum = 0.0;
    for (uint64_t b = 0; b < width; ++b) hsum += bh[b];
    if (!(hsum > 1e-12)) continue;
    double spread = 0.0;
    for (uint64_t b = 0; b < width; ++b) {
      if (!(bh[b] > 1e-12)) continue;
      const double d = p - bg[b] / floor_at(lambda + bh[b], 1e-12);
      spread += bh[b] * (d * d);
    }
    const double score = (hsum / (h + 1e-12)) * spread;
    if (score > 0.0 && score < std::numeric_limits<double>::infinity()) {
      kept.push_back({score, f, nb});
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Screened& a, const Screened& b) { return a.score > b.score; });
  return kept;
}

// What the pair scans read of one screened feature in a node: its codes, and per code the
// position and the coarse cell, looked up rather than divided again for every row of every pair
// (a table is only laid out when the node has at least as many rows as the feature has bins).
struct ScreenedCodes {
  std::span<const uint16_t> codes;
  uint64_t n_bins = 0;
  uint64_t cells = 0;  // oblique_coarse_cells(n, n_bins)
  std::vector<double> positions;
  std::vector<uint32_t> cell_index;

  double position_of(uint16_t code) const {
    return code < positions.size() ? positions[code] : position(code, n_bins);
  }
  uint64_t cell_of(uint16_t code) const {
    return code < cell_index.size() ? cell_index[code] : cells * code / n_bins;
  }
};

ScreenedCodes screened_codes(const BinnedData& data, const Screened& s, uint64_t n) {
  ScreenedCodes c;
  c.codes = feature_codes(data, s.feature);
  c.n_bins = s.n_bins;
  c.cells = oblique_coarse_cells(n, s.n_bins);
  if (s.n_bins <= n) {
    c.positions.resize(static_cast<std::size_t>(s.n_bins));
    c.cell_index.resize(static_cast<std::size_t>(s.n_bins));
    for (uint64_t code = 0; code < s.n_bins; ++code) {
      c.positions[code] = position(static_cast<uint16_t>(code), s.n_bins);
      c.cell_index[code] = static_cast<uint32_t>(c.cells * code / s.n_bins);
    }
  }
  return c;
}

// An array of n values that the gathering pass writes in full, left unset until then: clearing
// a node's worth of values first would cost a pass of its own.
template <class T>
struct GatherArray {
  std::unique_ptr<T[]> values;
  std::size_t n = 0;

  void resize(std::size_t size) {
    values = std::make_unique_for_overwrite<T[]>(size);
    n = size;
  }
  T* data() { return values.get(); }
  const T* data() const { return values.get(); }
  std::size_t size() const { return n; }
  T& operator[](std::size_t i) { return values[i]; }
  const T& operator[](std::size_t i) const { return values[i]; }
};

// The node's rows as the pair scans read them, gathered once in list order: each row's gradient,
// hessian and codes of the screened features. Every pair then streams through them instead of
// fetching each row's scattered values again. A row's gradient and hessian lie side by side, as
// the passes read them together: one stream instead of two, and one vector load a row.
struct PairRows {
  GatherArray<double> gh;                    // entry 2 i: row i's gradient; 2 i + 1: its hessian
  std::vector<GatherArray<uint16_t>> codes;  // per screened feature

  double grad(std::size_t i) const { return gh[2 * i]; }
  double hess(std::size_t i) const { return gh[2 * i + 1]; }
};

// Rows per task of the gathering pass (each row's entries are its own).
constexpr std::size_t kGatherChunkRows = 2048;

// Rows ahead of the one gathered whose values are fetched early: a deep node's rows lie
// scattered, a cache line or more apart.
constexpr std::size_t kGatherAhead = 16;

// The screened features' codes, gradients and hessians of rows[begin, end) when the one-byte
// row-major copy holds the codes (ids: the screened features, T of them): a row's codes are read
// from its one line instead of one scattered read per feature, and the next rows are fetched
// ahead. With the count of features fixed, the loop keeps its output pointers in registers
// rather than reloading them for every row.
template <std::size_t T>
void gather_row_major(const NodeRows& node, std::span<const uint64_t> ids, std::size_t begin,
                      std::size_t end, PairRows& out) {
  const uint8_t* bytes = node.data->row_major_bins8.data();
  const std::size_t stride = static_cast<std::size_t>(node.data->row_major_stride8);
  const uint32_t* rows = node.rows.data();
  const double* grad = node.grad.data();
  const double* hess = node.hess.data();
  double* to_gh = out.gh.data();
  std::array<uint16_t*, T> to{};
  std::array<std::size_t, T> at{};
  for (std::size_t k = 0; k < T; ++k) {
    to[k] = out.codes[k].data();
    at[k] = static_cast<std::size_t>(ids[k]);
  }
  for (std::size_t i = begin; i < end; ++i) {
    if (i + kGatherAhead < end) {
      const std::size_t ahead = rows[i + kGatherAhead];
      __builtin_prefetch(grad + ahead);
      __builtin_prefetch(hess + ahead);
      __builtin_prefetch(bytes + ahead * stride);
    }
    const std::size_t r = rows[i];
    to_gh[2 * i] = grad[r];
    to_gh[2 * i + 1] = hess[r];
    const uint8_t* line = bytes + r * stride;
    for (std::size_t k = 0; k < T; ++k) to[k][i] = line[at[k]];
  }
}

// gather_row_major of the node's screened features (two to kMostScreened of them).
void gather_row_major(const NodeRows& node, std::span<const uint64_t> ids, std::size_t begin,
                      std::size_t end, PairRows& out) {
  switch (ids.size()) {
    case 2:
      return gather_row_major<2>(node, ids, begin, end, out);
    case 3:
      return gather_row_major<3>(node, ids, begin, end, out);
    default:
      ORVANE_CHECK(ids.size() == kMostScreened, "oblique split: screened features out of range");
      return gather_row_major<kMostScreened>(node, ids, begin, end, out);
  }
}

// Whether every code of the screened features lies below its feature's bins and none is
// missing: so when the one-byte row-major copy holds the codes (it has no missing code) and
// each feature's largest code is below its bins. The gather then reads the codes from that
// copy, and the passes over the gathered rows need not look at a code before using it.
bool codes_in_range(const BinnedData& data, std::span<const ScreenedCodes> features,
                    std::span<const uint64_t> ids) {
  if (!has_row_major_bins8(data) || ids.size() > kMostScreened) return false;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const uint64_t f = ids[k];
    if (f >= data.n_features || f >= data.row_major_code_tops.size()) return false;
    if (data.row_major_code_tops[f] >= features[k].n_bins) return false;
  }
  return true;
}

PairRows gather_rows(const NodeRows& node, std::span<const ScreenedCodes> features,
                     std::span<const uint64_t> ids, bool in_range) {
  const std::size_t n = node.rows.size();
  PairRows out;
  out.gh.resize(2 * n);
  out.codes.resize(features.size());
  for (GatherArray<uint16_t>& c : out.codes) c.resize(n);
  parallel_for_chunks(n, kGatherChunkRows, [&](std::size_t begin, std::size_t end) {
    if (in_range) {
      gather_row_major(node, ids, begin, end, out);
      return;
    }
    const uint32_t* rows = node.rows.data();
    const double* grad = node.grad.data();
    const double* hess = node.hess.data();
    for (std::size_t i = begin; i < end; ++i) {
      out.gh[2 * i] = grad[rows[i]];
      out.gh[2 * i + 1] = hess[rows[i]];
    }
    for (std::size_t k = 0; k < features.size(); ++k) {
      const uint16_t* codes = features[k].codes.data();
      uint16_t* to = out.codes[k].data();
      for (std::size_t i = begin; i < end; ++i) to[i] = codes[rows[i]];
    }
  });
  return out;
}

// The screened features of a node and their codes, with the fixed numbers of the pair scans.
struct ObliqueNode {
  const NodeRows& node;
  std::span<const Screened> kept;  // the best few
  std::vector<ScreenedCodes> codes;
  PairRows rows;
  const TreePenalties& penalties;  // lambda, gamma and min_child_weight are read
  double q = 0.0;                  // split pessimism
  double pessimism = 0.0;
  double parent = 0.0;
  double parent_guarded = 0.0;
  bool in_range = false;          // codes_in_range: no gathered code is missing or beyond its bins
  ObliqueSides* sides = nullptr;  // where the audit marks its rows, when the caller keeps them
};

// Step 3: the pairs of screened features.
std::vector<Pair> node_pairs(const ObliqueNode& o) {
  const std::size_t t = o.kept.size();
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < t; ++i) {
    for (std::size_t j = i + 1; j < t; ++j) {
      if (o.kept[i].n_bins > 1 && o.kept[j].n_bins > 1) pairs.push_back({i, j});
    }
  }
  return pairs;
}

// Step 4 for a pair whose regression sums are complete: its ridge direction, if it has one.
void solve_direction(Pair& pr) {
  if (pr.count < 4) return;
  const double ridge = 0.001 * floor_at(pr.saa + pr.sbb, 1e-6);
  const double det = (pr.saa + ridge) * (pr.sbb + ridge) - pr.sab * pr.sab;
  if (!(std::abs(det) > 1e-12) || !std::isfinite(det)) return;
  const double ba = ((pr.sbb + ridge) * pr.saz - pr.sab * pr.sbz) / det;
  const double bb = ((pr.saa + ridge) * pr.sbz - pr.sab * pr.saz) / det;
  const double norm = std::sqrt(ba * ba + bb * bb);
  if (!(norm > 1e-8) || !std::isfinite(norm)) return;
  pr.wa = ba / norm;
  pr.wb = bb / norm;
  pr.has_direction = true;
}

// Step 4 for one pair on its own: its regression sums over the sampled rows, in the order and
// with the numbers of pair_directions, then its direction.
void fit_pair_direction(const ObliqueNode& o, Pair& pr) {
  const uint64_t n = o.node.rows.size();
  const uint64_t step = oblique_sample_step(n);
  const PairRows& rows = o.rows;
  const uint16_t* codes_a = rows.codes[pr.a].data();
  const uint16_t* codes_b = rows.codes[pr.b].data();
  const ScreenedCodes& fa = o.codes[pr.a];
  const ScreenedCodes& fb = o.codes[pr.b];
  const double lambda = o.penalties.lambda;
  // The sums in locals (the pair's own may alias the rows' values, which would send every
  // addition through memory), each taking the same terms in the same order.
  double saa = 0.0, sab = 0.0, sbb = 0.0, saz = 0.0, sbz = 0.0;
  uint64_t count = 0;
  auto add = [&](uint64_t at, double xa, double xb) {
    const double h = rows.hess(at);
    const double w = floor_tiny(h);
    const double z = -rows.grad(at) / floor_tiny(lambda + h);
    saa += w * xa * xa;
    sab += w * xa * xb;
    sbb += w * xb * xb;
    saz += w * xa * z;
    sbz += w * xb * z;
    count += 1;
  };
  if (o.in_range && fa.positions.size() == fa.n_bins && fb.positions.size() == fb.n_bins) {
    // No code missing or beyond its bins: every sample counts, its positions from the tables.
    const double* pa = fa.positions.data();
    const double* pb = fb.positions.data();
    for (uint64_t at = 0; at < n; at += step) add(at, pa[codes_a[at]], pb[codes_b[at]]);
  } else {
    for (uint64_t at = 0; at < n; at += step) {
      const uint16_t ca = codes_a[at];
      const uint16_t cb = codes_b[at];
      if (ca == kMissingBin || cb == kMissingBin) continue;
      add(at, fa.position_of(ca), fb.position_of(cb));
    }
  }
  pr.saa += saa;
  pr.sab += sab;
  pr.sbb += sbb;
  pr.saz += saz;
  pr.sbz += sbz;
  pr.count += count;
  solve_direction(pr);
}

// Samples ahead of the one added whose values fit_directions_together fetches early.
constexpr uint64_t kSampleAhead = 8;
// The least stride between samples from which they are fetched early: closer samples share
// their cache lines, which the first of them brings in.
constexpr uint64_t kSampleStrideToFetch = 4;

// One sample's values for the direction fit: its gradient, hessian and codes of the T
// screened features.
template <std::size_t T>
struct SampleValues {
  double grad = 0.0;
  double hess = 0.0;
  std::array<uint32_t, T> codes{};
};

// The samples from the gathered arrays (entry `at` of each).
template <std::size_t T>
struct GatheredSamples {
  const double* gh = nullptr;
  std::array<const uint16_t*, T> codes{};

  void fetch(uint64_t at) const {
    __builtin_prefetch(gh + 2 * at);
    for (std::size_t k = 0; k < T; ++k) __builtin_prefetch(codes[k] + at);
  }
  SampleValues<T> read(uint64_t at) const {
    SampleValues<T> v{gh[2 * at], gh[2 * at + 1], {}};
    for (std::size_t k = 0; k < T; ++k) v.codes[k] = codes[k][at];
    return v;
  }
};

// The samples read through the node's row list (entry `at` is row rows[at]), the codes from the
// one-byte row-major copy: the values the gather copies, so the fit need not wait for it.
template <std::size_t T>
struct ListedSamples {
  const uint32_t* rows = nullptr;
  const double* grad = nullptr;
  const double* hess = nullptr;
  const uint8_t* bytes = nullptr;
  std::size_t stride = 0;
  std::array<std::size_t, T> ids{};

  void fetch(uint64_t at) const {
    const std::size_t r = rows[at];
    __builtin_prefetch(grad + r);
    __builtin_prefetch(hess + r);
    __builtin_prefetch(bytes + r * stride);
  }
  SampleValues<T> read(uint64_t at) const {
    const std::size_t r = rows[at];
    SampleValues<T> v{grad[r], hess[r], {}};
    const uint8_t* line = bytes + r * stride;
    for (std::size_t k = 0; k < T; ++k) v.codes[k] = line[ids[k]];
    return v;
  }
};

// fit_pair_direction of every pair of the node's T screened features (in node_pairs' order) in
// one pass over the sampled rows, when no code is missing or beyond its bins and every feature
// has its position table: a sample's gradient, hessian and positions are read, and its weight
// and target worked out, once for all the pairs, and each pair's sums take the terms of its own
// pass in the same order. Every sample counts for every pair, so the sums a feature's pairs
// share (w x_a x_a and w x_a z of their features) are the same sums: each is taken once, for
// T(T + 3) / 2 sums a sample instead of 5 a pair. The samples come from `samples`: the gathered
// arrays, or the row list (the same values).
template <std::size_t T, class Samples>
void fit_directions_together(const ObliqueNode& o, std::span<Pair> pairs, const Samples& samples) {
  constexpr std::size_t kPairs = T * (T - 1) / 2;
  const uint64_t n = o.node.rows.size();
  const uint64_t step = oblique_sample_step(n);
  const double lambda = o.penalties.lambda;
  std::array<const double*, T> positions{};
  for (std::size_t k = 0; k < T; ++k) positions[k] = o.codes[k].positions.data();
  std::array<double, T> sxx{}, sxz{};  // per feature: its pairs' saa or sbb, saz or sbz
  std::array<double, kPairs> sab{};
  uint64_t count = 0;
  // The samples lie a stride apart, each on cache lines of its own in every array read: the
  // ones kSampleAhead strides on are fetched early, as the loop cannot run far enough ahead.
  const uint64_t ahead = step >= kSampleStrideToFetch ? kSampleAhead * step : n;
  for (uint64_t at = 0; at < n; at += step) {
    if (at + ahead < n) samples.fetch(at + ahead);
    const SampleValues<T> v = samples.read(at);
    const double h = v.hess;
    const double w = floor_tiny(h);
    const double z = -v.grad / floor_tiny(lambda + h);
    std::array<double, T> x{};
    for (std::size_t k = 0; k < T; ++k) x[k] = positions[k][v.codes[k]];
    for (std::size_t k = 0; k < T; ++k) {
      sxx[k] += w * x[k] * x[k];
      sxz[k] += w * x[k] * z;
    }
    std::size_t p = 0;
    for (std::size_t i = 0; i < T; ++i) {
      for (std::size_t j = i + 1; j < T; ++j, ++p) sab[p] += w * x[i] * x[j];
    }
    count += 1;
  }
  std::size_t p = 0;
  for (std::size_t i = 0; i < T; ++i) {
    for (std::size_t j = i + 1; j < T; ++j, ++p) {
      Pair& pr = pairs[p];
      pr.saa += sxx[i];
      pr.sab += sab[p];
      pr.sbb += sxx[j];
      pr.saz += sxz[i];
      pr.sbz += sxz[j];
      pr.count += count;
      solve_direction(pr);
    }
  }
}

// fit_directions_together<T> from the gathered rows, or (`listed`) through the node's row list.
template <std::size_t T>
void fit_directions_together(const ObliqueNode& o, std::span<Pair> pairs, bool listed) {
  if (listed) {
    ListedSamples<T> samples{.rows = o.node.rows.data(),
                             .grad = o.node.grad.data(),
                             .hess = o.node.hess.data(),
                             .bytes = o.node.data->row_major_bins8.data(),
                             .stride = static_cast<std::size_t>(o.node.data->row_major_stride8)};
    for (std::size_t k = 0; k < T; ++k) samples.ids[k] = o.kept[k].feature;
    return fit_directions_together<T>(o, pairs, samples);
  }
  GatheredSamples<T> samples{.gh = o.rows.gh.data()};
  for (std::size_t k = 0; k < T; ++k) samples.codes[k] = o.rows.codes[k].data();
  fit_directions_together<T>(o, pairs, samples);
}

// Whether fit_directions_together applies to the node's pairs: no code missing or beyond its
// bins (so the one-byte row-major copy holds them), every feature with its position table, and
// the pairs in node_pairs' order.
bool directions_fit_together(const ObliqueNode& o, std::span<const Pair> pairs) {
  const std::size_t t = o.kept.size();
  if (!o.in_range || t < 2 || t > kMostScreened || pairs.size() != t * (t - 1) / 2) return false;
  for (const ScreenedCodes& f : o.codes) {
    if (f.positions.size() != f.n_bins) return false;
  }
  std::size_t p = 0;
  for (std::size_t i = 0; i < t; ++i) {
    for (std::size_t j = i + 1; j < t; ++j, ++p) {
      if (pairs[p].a != i || pairs[p].b != j) return false;
    }
  }
  return true;
}

// fit_directions_together of the node's pairs when it applies (then true: every pair's
// direction fitted), else false with nothing fitted. `listed`: the samples read through the row
// list, before or while the rows are gathered.
bool fit_directions_together(const ObliqueNode& o, std::span<Pair> pairs, bool listed) {
  if (!directions_fit_together(o, pairs)) return false;
  switch (o.kept.size()) {
    case 2:
      fit_directions_together<2>(o, pairs, listed);
      break;
    case 3:
      fit_directions_together<3>(o, pairs, listed);
      break;
    default:
      fit_directions_together<kMostScreened>(o, pairs, listed);
      break;
  }
  return true;
}

// Step 4 for all pairs at once: their ridge directions from the sampled rows.
std::vector<Pair> pair_directions(const ObliqueNode& o) {
  const NodeRows& node = o.node;
  const std::size_t t = o.kept.size();
  const uint64_t n = node.rows.size();
  std::vector<Pair> pairs = node_pairs(o);
  const uint64_t step = oblique_sample_step(n);
  const PairRows& rows = o.rows;
  // Each sampled row's position on every screened feature, looked up once for all its pairs.
  ORVANE_CHECK(t <= kMostScreened, "oblique split: more screened features than the scan keeps");
  std::array<double, kMostScreened> x{};
  std::array<bool, kMostScreened> present{};
  for (uint64_t at = 0; at < n; at += step) {
    const double w = floor_at(rows.hess(at), 1e-12);
    const double z = -rows.grad(at) / floor_at(o.penalties.lambda + rows.hess(at), 1e-12);
    for (std::size_t k = 0; k < t; ++k) {
      const uint16_t code = rows.codes[k][at];
      present[k] = code != kMissingBin;
      if (present[k]) x[k] = o.codes[k].position_of(code);
    }
    for (Pair& pr : pairs) {
      if (!present[pr.a] || !present[pr.b]) continue;
      const double xa = x[pr.a];
      const double xb = x[pr.b];
      pr.saa += w * xa * xa;
      pr.sab += w * xa * xb;
      pr.sbb += w * xb * xb;
      pr.saz += w * xa * z;
      pr.sbz += w * xb * z;
      pr.count += 1;
    }
  }
  for (Pair& pr : pairs) solve_direction(pr);
  return pairs;
}

// One coarse cell of a pair in the node: its gradient and hessian sums and its hessian-weighted
// projection, side by side so that a row's update touches one cache line.
struct PairCell {
  double g = 0.0;
  double h = 0.0;
  double p = 0.0;
};
// The dense fill adds a row's gradient and hessian to g and h with one vector.
static_assert(offsetof(PairCell, h) == offsetof(PairCell, g) + sizeof(double));

// A cell with its sort key (sortable_key of its projection).
struct KeyedCell {
  uint64_t key = 0;
  uint32_t cell = 0;
};

// What a pair's cell accumulation looks up of one code of one of its features: the code's
// position and its share of the cell index (the coarse cell, times the other feature's cell
// count for the pair's first feature).
struct CodeCell {
  double position = 0.0;
  uint64_t offset = 0;
};

// Working memory of one pair's scan: the serial scans of a node share one, each task of the
// parallel scans has its own, made once for the task (a pair's scan grows it to its cells).
struct PairScratch {
  std::vector<PairCell> cells;
  std::vector<CodeCell> codes_a;
  std::vector<CodeCell> codes_b;
  std::vector<double> cell_positions;  // a dense pair's position per cell
  std::vector<double> proj;
  std::vector<KeyedCell> order;
  std::vector<KeyedCell> spare;  // the radix sort's other buffer
};

// An unsigned key whose ascending order is nan_last_less's on doubles: -0 and 0 share a key (they
// are equivalent there), and every NaN takes the largest key.
uint64_t sortable_key(double x) {
  if (std::isnan(x)) return UINT64_MAX;
  if (x == 0.0) x = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// Sorts the cells by key, equal keys keeping their order: the order of a stable sort by
// nan_last_less on the projections. For the thousands of cells of large nodes: byte-wise radix
// passes over the keys' upper halves (skipping the bytes every key shares), which order the
// cells but for the rare runs sharing an upper half, then each such run in turn by whole keys;
// a merge sort on the keys for few cells.
void sort_cells(std::vector<KeyedCell>& order, std::vector<KeyedCell>& spare) {
  auto by_key = [](const KeyedCell& a, const KeyedCell& b) { return a.key < b.key; };
  const std::size_t n = order.size();
  if (n < 256) {
    std::stable_sort(order.begin(), order.end(), by_key);
    return;
  }
  spare.resize(n);
  KeyedCell* from = order.data();
  KeyedCell* to = spare.data();
  std::array<std::array<uint32_t, 256>, 4> counts{};
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t upper = from[i].key >> 32;
    for (std::size_t d = 0; d < 4; ++d) counts[d][(upper >> (8 * d)) & 0xFF] += 1;
  }
  bool swapped = false;
  for (std::size_t d = 0; d < 4; ++d) {
    std::array<uint32_t, 256>& count = counts[d];
    const unsigned shift = static_cast<unsigned>(32 + 8 * d);
    if (count[(from[0].key >> shift) & 0xFF] == n) continue;  // every key shares this byte
    uint32_t at = 0;
    for (uint32_t& c : count) {
      const uint32_t k = c;
      c = at;
      at += k;
    }
    for (std::size_t i = 0; i < n; ++i) to[count[(from[i].key >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
    swapped = !swapped;
  }
  if (swapped) order.swap(spare);
  // Runs of one upper half are in their first order (the passes are stable): a stable sort of
  // each by whole keys finishes the order.
  KeyedCell* keyed = order.data();
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = begin + 1;
    while (end < n && (keyed[end].key >> 32) == (keyed[begin].key >> 32)) ++end;
    if (end - begin > 1) std::stable_sort(keyed + begin, keyed + end, by_key);
    begin = end;
  }
}

// The lookup of every code of a feature with tables (codes below its bin count), its cell
// index times `stride`.
void code_cells(const ScreenedCodes& f, uint64_t stride, std::vector<CodeCell>& out) {
  out.resize(f.cell_index.size());
  for (std::size_t code = 0; code < out.size(); ++code) {
    out[code] = {f.positions[code], f.cell_index[code] * stride};
  }
}

// Cells of a pair from which its rows' positions are looked up per cell rather than per code.
constexpr uint64_t kMostDenseCells = 4096;

// Whether a pair's cells are its pairs of codes: every code its own coarse cell (the node has a
// few times more rows than the features have bins), every gathered code below its bins, and
// few enough cells for a table.
bool dense_pair(const ObliqueNode& o, const Pair& pr) {
  const ScreenedCodes& fa = o.codes[pr.a];
  const ScreenedCodes& fb = o.codes[pr.b];
  return o.in_range && fa.cells == fa.n_bins && fb.cells == fb.n_bins &&
         fa.positions.size() == fa.n_bins && fb.positions.size() == fb.n_bins &&
         fa.n_bins * fb.n_bins <= kMostDenseCells;
}

// fill_pair_cells of a dense_pair: a row's cell is code_a * bins_b + code_b (its coarse cell,
// each code being a cell of its own), and its position that cell's, worked out once a cell with
// the operands of the per-code tables. No row misses a code, so the missing sums stay zero.
// Every cell takes its rows in list order with the same terms: the same sums. False (nothing
// filled) for another pair.
bool fill_dense_pair_cells(const ObliqueNode& o, const Pair& pr, PairScratch& s) {
  if (!dense_pair(o, pr)) return false;
  const ScreenedCodes& fa = o.codes[pr.a];
  const ScreenedCodes& fb = o.codes[pr.b];
  const std::size_t nba = static_cast<std::size_t>(fa.n_bins);
  const std::size_t nbb = static_cast<std::size_t>(fb.n_bins);
  s.cells.assign(nba * nbb, PairCell{});
  s.cell_positions.resize(nba * nbb);
  for (std::size_t ca = 0; ca < nba; ++ca) {
    for (std::size_t cb = 0; cb < nbb; ++cb) {
      s.cell_positions[ca * nbb + cb] = pr.wa * fa.positions[ca] + pr.wb * fb.positions[cb];
    }
  }
  PairCell* cells = s.cells.data();
  const double* positions = s.cell_positions.data();
  const std::size_t n = o.node.rows.size();
  const double* gh = o.rows.gh.data();
  const uint16_t* codes_a = o.rows.codes[pr.a].data();
  const uint16_t* codes_b = o.rows.codes[pr.b].data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t cell = static_cast<std::size_t>(codes_a[i]) * nbb + codes_b[i];
    PairCell& c = cells[cell];
    // The cell's gradient and hessian sums, lane by lane: the same additions as one at a time.
    _mm_storeu_pd(&c.g, _mm_add_pd(_mm_loadu_pd(&c.g), _mm_loadu_pd(gh + 2 * i)));
    c.p += floor_tiny(gh[2 * i + 1]) * positions[cell];
  }
  return true;
}

// The coarse cells of one pair in the node, with the sums of the rows missing either feature.
void fill_pair_cells(const ObliqueNode& o, const Pair& pr, PairScratch& s, double& gm, double& hm) {
  const ScreenedCodes& fa = o.codes[pr.a];
  const ScreenedCodes& fb = o.codes[pr.b];
  const uint64_t cfb = fb.cells;
  s.cells.assign(static_cast<std::size_t>(fa.cells * cfb), PairCell{});
  PairCell* cell_sums = s.cells.data();
  const std::size_t n = o.node.rows.size();
  const double* gh = o.rows.gh.data();
  const uint16_t* codes_a = o.rows.codes[pr.a].data();
  const uint16_t* codes_b = o.rows.codes[pr.b].data();
  const double wa = pr.wa;
  const double wb = pr.wb;
  const uint64_t nba = fa.n_bins;
  const uint64_t nbb = fb.n_bins;
  // Adds each row to its cell: place(ca, cb) gives the cell's index and the row's position.
  auto add_rows = [&](auto&& place) {
    double g_missing = 0.0;
    double h_missing = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const uint16_t ca = codes_a[i];
      const uint16_t cb = codes_b[i];
      if (ca == kMissingBin || cb == kMissingBin) {
        g_missing += gh[2 * i];
        h_missing += gh[2 * i + 1];
        continue;
      }
      ORVANE_CHECK(ca < nba && cb < nbb, "oblique split: code beyond the feature's bins");
      const auto [cell, position] = place(ca, cb);
      PairCell& c = cell_sums[cell];
      c.g += gh[2 * i];
      c.h += gh[2 * i + 1];
      c.p += floor_at(gh[2 * i + 1], 1e-12) * position;
    }
    gm = g_missing;
    hm = h_missing;
  };
  if (fill_dense_pair_cells(o, pr, s)) {
    gm = 0.0;
    hm = 0.0;
    return;
  }
  if (!fa.cell_index.empty() && !fb.cell_index.empty()) {
    // Each code's position and cell share from one small table per feature: the numbers of
    // the features' own tables, with fewer lookups a row.
    code_cells(fa, cfb, s.codes_a);
    code_cells(fb, 1, s.codes_b);
    const CodeCell* cell_a = s.codes_a.data();
    const CodeCell* cell_b = s.codes_b.data();
    add_rows([&](uint16_t ca, uint16_t cb) {
      const CodeCell a = cell_a[ca];
      const CodeCell b = cell_b[cb];
      return std::pair<uint64_t, double>{a.offset + b.offset, wa * a.position + wb * b.position};
    });
    return;
  }
  // Each row's cell and positions worked out when a feature has no table: the same numbers.
  add_rows([&](uint16_t ca, uint16_t cb) {
    return std::pair<uint64_t, double>{fa.cell_of(ca) * cfb + fb.cell_of(cb),
                                       wa * fa.position_of(ca) + wb * fb.position_of(cb)};
  });
}

// The gain of one side split: plain Newton gain, pessimism shrink, missing penalty.
double oblique_gain(const ObliqueNode& o, const SplitSides& sides, double missing) {
  const double lambda = o.penalties.lambda;
  const double gl = sides.g_left, hl = sides.h_left, gr = sides.g_right, hr = sides.h_right;
  double gain =
      0.5 * (gl * gl / (lambda + hl) + gr * gr / (lambda + hr) - o.parent) - o.penalties.gamma;
  if (o.q > 0.0 && std::isfinite(gain) && gain > 0.0) {
    gain = pessimism_shrink(gain, o.pessimism, hl, hr, o.parent_guarded, lambda);
  }
  return gain - missing;
}

// Steps 5 and 6 for one pair with a direction: its coarse cells ordered by projection, every cut
// between two distinct projections tried with the missing rows left and right. Returns the
// pair's best split (a strictly better one replaces an earlier one), or the no-split candidate.
SplitCandidate scan_pair(const ObliqueNode& o, const Pair& pr, PairScratch& s) {
  SplitCandidate best;
  const double g = o.node.grad_sum;
  const double h = o.node.hess_sum;
  const uint64_t nba = o.kept[pr.a].n_bins;
  const uint64_t nbb = o.kept[pr.b].n_bins;
  double gm = 0.0;
  double hm = 0.0;
  fill_pair_cells(o, pr, s, gm, hm);
  const std::size_t n_cells = s.cells.size();
  const PairCell* cells = s.cells.data();
  // Only the filled cells' projections are read, and each is written below: no clearing.
  s.proj.resize(n_cells);
  s.order.resize(n_cells);
  double* proj = s.proj.data();
  KeyedCell* filled = s.order.data();
  std::size_t n_filled = 0;
  for (std::size_t c = 0; c < n_cells; ++c) {
    if (!(cells[c].h > 0.0)) continue;
    proj[c] = cells[c].p / floor_at(cells[c].h, 1e-12);
    filled[n_filled++] = {sortable_key(proj[c]), static_cast<uint32_t>(c)};
  }
  s.order.resize(n_filled);
  if (n_filled < 2) return best;
  sort_cells(s.order, s.spare);
  const KeyedCell* order = s.order.data();
  const double missing = missing_penalty(o.penalties, h, hm);
  const float w1 =
      static_cast<float>(pr.wa * 2.0 / static_cast<double>(std::max<uint64_t>(nba - 1, 1)));
  const float w2 =
      static_cast<float>(pr.wb * 2.0 / static_cast<double>(std::max<uint64_t>(nbb - 1, 1)));
  double gl = 0.0;
  double hl = 0.0;
  for (std::size_t k = 0; k + 1 < n_filled; ++k) {
    gl += cells[order[k].cell].g;
    hl += cells[order[k].cell].h;
    const double pk = proj[order[k].cell];
    const double pn = proj[order[k + 1].cell];
    if (!(pk + 1e-12 < pn)) continue;
    const float threshold = static_cast<float>(pr.wa + pr.wb + (pk + pn) / 2.0);
    const double gr = g - gm - gl;
    for (const bool missing_left : {true, false}) {
      const double g_l = missing_left ? gl + gm : gl;
      const double h_l = missing_left ? hl + hm : hl;
      const double g_r = missing_left ? gr : gr + gm;
      const double h_r = missing_left ? h - hm - hl : (h - hm - hl) + hm;
      if (!(h_l >= o.penalties.min_child_weight) || !(h_r >= o.penalties.min_child_weight))
        continue;
      const double gain = oblique_gain(o, {g_l, h_l, g_r, h_r}, missing);
      if (!std::isfinite(gain) || !strictly_better(gain, best.gain)) continue;
      best = SplitCandidate{};
      best.gain = gain;
      best.feature = o.kept[pr.a].feature;
      best.is_oblique = true;
      best.oblique_features[0] = static_cast<uint32_t>(o.kept[pr.a].feature);
      best.oblique_features[1] = static_cast<uint32_t>(o.kept[pr.b].feature);
      best.oblique_weights[0] = w1;
      best.oblique_weights[1] = w2;
      best.oblique_threshold = threshold;
      best.missing_goes_left = missing_left;
    }
  }
  return best;
}

// Node rows from which the pairs are scanned on the pool, each pair a task: a pair's pass over
// the rows and its sort cost tens of microseconds there, a parallel region a few.
constexpr uint64_t kParallelPairRows = 2048;

// The best split over the pairs with a direction: the first of the highest gain in pair order,
// the same whether the pairs are scanned one after another or at the same time (each pair's
// scan keeps its own first best, and these are compared in pair order).
SplitCandidate best_pair_split(const ObliqueNode& o, std::span<const Pair> pairs) {
  std::vector<std::size_t> scanned;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].has_direction) scanned.push_back(i);
  }
  SplitCandidate best;
  if (o.node.rows.size() >= kParallelPairRows && scanned.size() >= 2) {
    std::vector<SplitCandidate> found = parallel_map(scanned.size(), 1, [&](std::size_t k) {
      PairScratch scratch;
      return scan_pair(o, pairs[scanned[k]], scratch);
    });
    for (SplitCandidate& c : found) {
      if (strictly_better(c.gain, best.gain)) best = std::move(c);
    }
    return best;
  }
  PairScratch scratch;
  for (const std::size_t i : scanned) {
    SplitCandidate c = scan_pair(o, pairs[i], scratch);
    if (strictly_better(c.gain, best.gain)) best = std::move(c);
  }
  return best;
}

// One half of the winner's audit: its rows' count and sums, the sums of those the winner sends
// left, and the totals the audit takes for it (the first half's own sums, the node's less them
// for the second).
struct AuditHalf {
  std::size_t n = 0;
  double g = 0.0;
  double h = 0.0;
  double g_left = 0.0;
  double h_left = 0.0;
  double g_total = 0.0;
  double h_total = 0.0;
};

// held_out_split_gain with no L1 term, from the sums of the half the split is fitted on and of
// the half it is measured on.
double held_out_gain(const AuditHalf& fit, const AuditHalf& eval, double lambda, double mcw) {
  if (eval.n == 0) return kNegInf;
  return held_out_gain_of_sums({fit.g_total, fit.h_total, fit.g_left, fit.h_left},
                               {eval.g_total, eval.h_total, eval.g_left, eval.h_left}, lambda, 0.0,
                               mcw);
}

// Rows per task of the pass that marks each row's audit half and side (each row's mark is its
// own, so the marks do not depend on how the rows are cut).
constexpr std::size_t kAuditChunkRows = 2048;

// Each row's audit half (audit_half_of of its row number): a pass of its own, without a lookup,
// so that the hash's 64-bit multiplies run several rows at once.
__attribute__((target_clones("avx2", "default"))) void mark_halves(const uint32_t* rows,
                                                                   std::size_t n, uint64_t seed,
                                                                   uint8_t* to) {
  for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<uint8_t>(audit_half_of(rows[i], seed));
}

// The winner's test on the gathered codes, for the rows the audit marks.
struct WinnerTest {
  const uint16_t* codes_a = nullptr;
  const uint16_t* codes_b = nullptr;
  double w1 = 0.0;
  double w2 = 0.0;
  double threshold = 0.0;
  bool miss = false;
  const uint8_t* side = nullptr;  // per pair of codes, when every code is below its bins
  std::size_t nbb = 0;            // the second feature's bins (the side table's row)
};

// Marks rows[begin, end) of the node with their audit half (bit 0) and whether the winner sends
// them left (bit 1): the row test's own comparison, or its entry in the table per pair of codes.
void mark_audit_rows(const WinnerTest& t, const uint32_t* rows, std::size_t begin, std::size_t end,
                     uint64_t seed, uint8_t* marks) {
  mark_halves(rows + begin, end - begin, seed, marks + begin);
  const uint16_t* codes_a = t.codes_a;
  const uint16_t* codes_b = t.codes_b;
  if (t.side != nullptr) {
    const uint8_t* side = t.side;
    const std::size_t nbb = t.nbb;
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t pair = static_cast<std::size_t>(codes_a[i]) * nbb + codes_b[i];
      marks[i] = static_cast<uint8_t>(marks[i] | (side[pair] << 1));
    }
    return;
  }
  for (std::size_t i = begin; i < end; ++i) {
    const uint16_t ca = codes_a[i];
    const uint16_t cb = codes_b[i];
    const double s = static_cast<double>(ca) * t.w1 + static_cast<double>(cb) * t.w2;
    const bool left = ca != kMissingBin && cb != kMissingBin ? s <= t.threshold : t.miss;
    marks[i] = static_cast<uint8_t>(marks[i] | (left ? 2 : 0));
  }
}

// Per row mark (bit 0: half b, bit 1: left), the masks that keep its (gradient, hessian) pair
// for each sum of the audit's pass (+0.0 for the others), in the order of AuditSum.
enum AuditSum : std::size_t { kHalfA, kLeftA, kLeftB, kLeft, kAuditSums };
alignas(64) constexpr AuditPairBits kAuditSumKeep[kAuditSums][4] = {
    {{-1, -1}, {0, 0}, {-1, -1}, {0, 0}},  // half a
    {{0, 0}, {0, 0}, {-1, -1}, {0, 0}},    // half a's left rows
    {{0, 0}, {0, 0}, {0, 0}, {-1, -1}},    // half b's left rows
    {{0, 0}, {0, 0}, {-1, -1}, {-1, -1}},  // every left row: the left child's sums
};

// Some of the audit's sums (`which`, K of them), each a (gradient, hessian) pair in one vector,
// and the rows of half b counted when `count_b`.
template <std::size_t K>
struct MarkedRowSums {
  std::array<AuditSum, K> which{};
  __m128d sums[K] = {};
  bool count_b = false;
  std::size_t n_b = 0;
};

// Adds the marked rows [begin, end) to the sums in list order, each (gradient, hessian) pair of
// sums adding both values lane by lane (+0.0 where a row is not the sum's): every sum takes the
// same terms in the same order however the rows come in ranges and whichever sums a pass takes.
// The left sums are so the sums of the left rows in list order, which the partition keeps: the
// left child's sums as its own pass over them would take them.
template <std::size_t K>
void add_marked_rows(const double* gh, const uint8_t* marks, std::size_t begin, std::size_t end,
                     MarkedRowSums<K>& out) {
  std::array<const AuditPairBits*, K> keep{};
  __m128d sums[K];
  for (std::size_t k = 0; k < K; ++k) {
    keep[k] = kAuditSumKeep[out.which[k]];
    sums[k] = out.sums[k];
  }
  std::size_t n_b = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const __m128d v = _mm_loadu_pd(gh + 2 * i);
    const uint8_t mark = marks[i];
    for (std::size_t k = 0; k < K; ++k) {
      sums[k] = _mm_add_pd(sums[k], _mm_and_pd(v, reinterpret_cast<__m128d>(keep[k][mark])));
    }
    n_b += mark & 1u;
  }
  for (std::size_t k = 0; k < K; ++k) out.sums[k] = sums[k];
  if (out.count_b) out.n_b += n_b;
}

// Rows and threads from which the audit's sums are taken in two passes side by side, each over
// the marks of the chunks formed so far: the passes read the rows twice, which only pays where
// threads would otherwise wait for the one pass (the top nodes of a tree on a large pool).
constexpr std::size_t kSplitAuditSumRows = 65536;
constexpr std::size_t kSplitAuditSumThreads = 4;

// The audit's sums of the node's rows: each row's half and side marked into `marks` in chunks on
// the pool while the sums are taken in list order over the chunks marked (on a large pool, half
// a's sums in one pass beside the left rows' in another). Sets the winner's left sums.
BranchFreeAuditSums mark_and_sum_rows(const ObliqueNode& o, const WinnerTest& test,
                                      uint64_t audit_seed, uint8_t* marks, SplitCandidate& c) {
  const std::span<const uint32_t> rows = o.node.rows;
  const std::size_t n = rows.size();
  const double* gh = o.rows.gh.data();
  const std::size_t n_chunks = (n + kAuditChunkRows - 1) / kAuditChunkRows;
  const bool split = n >= kSplitAuditSumRows && current_thread_count() >= kSplitAuditSumThreads;
  MarkedRowSums<2> first{.which = {kHalfA, kLeftA}};
  MarkedRowSums<2> second{.which = {kLeftB, kLeft}, .count_b = true};
  MarkedRowSums<kAuditSums> all{.which = {kHalfA, kLeftA, kLeftB, kLeft}, .count_b = true};
  auto mark = [&](std::size_t chunk) {
    const std::size_t begin = chunk * kAuditChunkRows;
    mark_audit_rows(test, rows.data(), begin, std::min(n, begin + kAuditChunkRows), audit_seed,
                    marks);
    return true;
  };
  auto take = [&](std::size_t taker, auto&& chunk_ready) {
    for (std::size_t chunk = 0; chunk < n_chunks; ++chunk) {
      if (!chunk_ready(chunk)) return;
      const std::size_t begin = chunk * kAuditChunkRows;
      const std::size_t end = std::min(n, begin + kAuditChunkRows);
      if (!split) {
        add_marked_rows(gh, marks, begin, end, all);
      } else if (taker == 0) {
        add_marked_rows(gh, marks, begin, end, first);
      } else {
        add_marked_rows(gh, marks, begin, end, second);
      }
    }
  };
  parallel_make_then_take(n_chunks, split ? 2 : 1, mark, take);
  const __m128d* const from[kAuditSums] = {
      split ? &first.sums[0] : &all.sums[kHalfA], split ? &first.sums[1] : &all.sums[kLeftA],
      split ? &second.sums[0] : &all.sums[kLeftB], split ? &second.sums[1] : &all.sums[kLeft]};
  auto lane = [&](AuditSum which, int hi) {
    const __m128d v = *from[which];
    return hi != 0 ? _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)) : _mm_cvtsd_f64(v);
  };
  // The winner's left sums over all the node's rows, for the children's sums.
  c.left_grad_sum = lane(kLeft, 0);
  c.left_hess_sum = lane(kLeft, 1);
  BranchFreeAuditSums out;
  out.g_a = lane(kHalfA, 0);
  out.h_a = lane(kHalfA, 1);
  out.g_left_a = lane(kLeftA, 0);
  out.h_left_a = lane(kLeftA, 1);
  out.g_left_b = lane(kLeftB, 0);
  out.h_left_b = lane(kLeftB, 1);
  out.n_b = split ? second.n_b : all.n_b;
  return out;
}

// audit_split_half_sample of the winner with no L1 term, from the gathered rows: each row's half
// (the same hash of its row number) and side (the winner's test on its two codes) marked on the
// pool, and every sum over a half or a half's left rows taken in list order (mark_and_sum_rows),
// as the audit's own passes over each half take them. ka and kb are the screened indices of the
// winner's features. The same sums give the winner its left sums (the sums of the rows it sends
// left, in list order), which spares the grower a pass over the left child's rows.
std::optional<std::pair<double, double>> audit_winner(const ObliqueNode& o, SplitCandidate& c,
                                                      std::size_t ka, std::size_t kb, double lambda,
                                                      double mcw, uint64_t audit_seed) {
  const std::span<const uint32_t> rows = o.node.rows;
  const std::size_t n = rows.size();
  if (n < 64) return std::nullopt;
  WinnerTest test{.codes_a = o.rows.codes[ka].data(),
                  .codes_b = o.rows.codes[kb].data(),
                  .w1 = static_cast<double>(c.oblique_weights[0]),
                  .w2 = static_cast<double>(c.oblique_weights[1]),
                  .threshold = static_cast<double>(c.oblique_threshold),
                  .miss = c.missing_goes_left,
                  .nbb = static_cast<std::size_t>(o.codes[kb].n_bins)};
  const std::size_t cells = static_cast<std::size_t>(o.codes[ka].n_bins) * test.nbb;
  std::vector<uint8_t> goes_left;
  if (o.in_range && cells <= kMostDenseCells) {
    // Every code below its bins: each pair of codes' side worked out once, with the operands of
    // the row test, and looked up per row.
    goes_left.resize(cells);
    for (std::size_t ca = 0; ca < cells / test.nbb; ++ca) {
      for (std::size_t cb = 0; cb < test.nbb; ++cb) {
        const double s = static_cast<double>(ca) * test.w1 + static_cast<double>(cb) * test.w2;
        goes_left[ca * test.nbb + cb] = s <= test.threshold ? 1 : 0;
      }
    }
    test.side = goes_left.data();
  }
  GatherArray<uint8_t> own_marks;
  uint8_t* marks = o.sides != nullptr ? o.sides->decisions : nullptr;
  if (marks == nullptr) {
    own_marks.resize(n);
    marks = own_marks.data();
  }
  const BranchFreeAuditSums sums = mark_and_sum_rows(o, test, audit_seed, marks, c);
  const std::size_t n_b = sums.n_b;
  AuditHalf a{n - n_b, 0.0, 0.0, sums.g_left_a, sums.h_left_a, sums.g_a, sums.h_a};
  AuditHalf bh{n_b,
               0.0,
               0.0,
               sums.g_left_b,
               sums.h_left_b,
               o.node.grad_sum - sums.g_a,
               o.node.hess_sum - sums.h_a};
  if (a.n < 24 || bh.n < 24) return std::nullopt;
  if (!(a.h_total >= mcw) || !(bh.h_total >= mcw)) return std::nullopt;
  const double g1 = held_out_gain(a, bh, lambda, mcw);
  const double g2 = held_out_gain(bh, a, lambda, mcw);
  if (!std::isfinite(g1) || !std::isfinite(g2)) return std::nullopt;
  return std::make_pair(g1, g2);
}

// The seed of the winner's audit in a node of n rows.
uint64_t winner_audit_seed(const SplitCandidate& c, uint64_t n) {
  const uint64_t fa = c.oblique_features[0];
  const uint64_t fb = c.oblique_features[1];
  return (fa * 0x9E3779B97F4A7C15ULL) ^ (n * 0x94D049BB133111EBULL) ^ (fb * 0xBF58476D1CE4E5B9ULL);
}

// Steps 7 and 8 for a winner with a positive gain: its audited gain, or no split when it fails.
// A winner that passes leaves its rows' decisions in the caller's sides: the audit's marks (bit
// 1: left) in the sides' buffer, shifted down to 1 for a left row.
SplitCandidate audited_winner(const ObliqueNode& o, SplitCandidate best,
                              const std::optional<std::pair<double, double>>& audit) {
  const std::optional<double> audited = audited_oblique_gain(best.gain, audit);
  if (!audited.has_value()) return SplitCandidate{};
  best.gain = *audited;
  if (o.sides != nullptr) {
    uint8_t* marks = o.sides->decisions;
    parallel_for_chunks(o.node.rows.size(), kAuditChunkRows,
                        [&](std::size_t begin, std::size_t end) {
                          for (std::size_t i = begin; i < end; ++i)
                            marks[i] = static_cast<uint8_t>(marks[i] >> 1);
                        });
    o.sides->written = true;
  }
  return best;
}

// One pair's part of a large node's search: whether it has a direction, and its best split.
struct PairOutcome {
  bool scanned = false;
  SplitCandidate best;
};

// Steps 4 to 8 for a large node (three screened features or more), each pair a task from its
// direction fit to its best split: the numbers of the serial steps, without the serial direction
// fit of all pairs between the gather and the pool's scans. The winner is then audited.
// fitted_already: `pairs` hold their directions (fit_directions_together).
SplitCandidate split_of_pairs_at_once(const ObliqueNode& o, std::span<const Pair> pairs,
                                      bool fitted_already, double lambda, double mcw) {
  std::vector<Pair> fitted(pairs.begin(), pairs.end());
  const bool fitted_together = fitted_already || fit_directions_together(o, fitted, false);
  std::vector<PairOutcome> found = parallel_map(pairs.size(), 1, [&](std::size_t k) {
    Pair pr = fitted[k];
    if (!fitted_together) fit_pair_direction(o, pr);
    PairOutcome out;
    if (!pr.has_direction) return out;
    out.scanned = true;
    PairScratch scratch;
    out.best = scan_pair(o, pr, scratch);
    return out;
  });
  SplitCandidate best;
  std::size_t at = found.size();
  for (std::size_t k = 0; k < found.size(); ++k) {
    if (found[k].scanned && strictly_better(found[k].best.gain, best.gain)) {
      best = found[k].best;
      at = k;
    }
  }
  if (!(std::isfinite(best.gain) && best.gain > 0.0)) return best;
  const Pair& pr = pairs[at];
  const std::optional<std::pair<double, double>> audit =
      audit_winner(o, best, pr.a, pr.b, lambda, mcw, winner_audit_seed(best, o.node.rows.size()));
  return audited_winner(o, std::move(best), audit);
}

// The largest of rows[0, n), for the rows of a chunk: a pass of its own, which the compiler
// runs over several rows at a time.
__attribute__((target_clones("avx2", "default"))) uint32_t largest_of(const uint32_t* rows,
                                                                      std::size_t n) {
  uint32_t largest = 0;
  for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, rows[i]);
  return largest;
}

// Rows per task of the search for the node's largest row.
constexpr std::size_t kLargestChunkRows = 32768;

// The largest row of the node, its chunks searched on the pool (the largest of all is the same
// however the rows are cut).
uint32_t largest_row(std::span<const uint32_t> rows) {
  const std::vector<uint32_t> tops = parallel_chunk_partials(
      rows.size(), kLargestChunkRows, [&](std::size_t begin, std::size_t end) {
        return largest_of(rows.data() + begin, end - begin);
      });
  uint32_t largest = 0;
  for (const uint32_t top : tops) largest = std::max(largest, top);
  return largest;
}

// The node's fixed numbers of the split gains: the pessimism and the parent's terms.
void set_gain_terms(ObliqueNode& o, double g, double h, double lambda, uint64_t n) {
  const BinnedData& data = *o.node.data;
  o.q = data.split_pessimism;
  const double tests = static_cast<double>(std::max<uint64_t>(data.n_features, 1)) *
                       static_cast<double>(n > 1 ? n - 1 : 1);
  o.pessimism = o.q * std::log(floor_at(tests, 2.0));
  o.parent = g * g / (h + lambda);
  o.parent_guarded = 1.0 / floor_at(h + lambda, 1e-12);
}

}  // namespace

SplitCandidate find_oblique_split(const NodeRows& node, const SplitSettings& settings,
                                  std::span<const uint64_t> features,
                                  const NodeHistogram* histogram, ObliqueSides* sides) {
  SplitCandidate best;
  if (sides != nullptr) sides->written = false;
  const BinnedData& data = *node.data;
  const uint64_t n = node.rows.size();
  const double g = node.grad_sum;
  const double h = node.hess_sum;
  const double lambda = settings.lambda;
  const double mcw = settings.min_child_weight;
  // The largest row decides whether any row lies beyond the data.
  const uint32_t largest = largest_row(node.rows);
  ORVANE_CHECK(
      n == 0 || (largest < data.n_rows && largest < node.grad.size() && largest < node.hess.size()),
      "oblique split: row beyond the data");
  const std::vector<Screened> screened = screen_features(node, settings, features, histogram);
  const std::size_t t =
      static_cast<std::size_t>(std::min<uint64_t>(screened.size(), oblique_screen_limit(n)));
  if (t < 2) return best;

  ObliqueNode o{.node = node,
                .kept = std::span<const Screened>(screened.data(), t),
                .codes = std::vector<ScreenedCodes>(t),
                .rows = {},
                .penalties = settings,
                .sides = sides};
  std::array<uint64_t, kMostScreened> ids{};
  ORVANE_CHECK(t <= kMostScreened, "oblique split: more screened features than the scan keeps");
  for (std::size_t i = 0; i < t; ++i) {
    o.codes[i] = screened_codes(data, screened[i], n);
    ids[i] = screened[i].feature;
  }
  const std::span<const uint64_t> feature_ids(ids.data(), t);
  o.in_range = codes_in_range(data, o.codes, feature_ids);
  if (n >= kParallelPairRows && t > 2) {
    // A large node's pair directions from samples far apart are fitted through the row list on
    // one thread while the others gather the rows (the same values, so the same sums).
    std::vector<Pair> pairs = node_pairs(o);
    const bool beside = oblique_sample_step(n) >= kSampleStrideToFetch &&
                        current_thread_count() > 1 && directions_fit_together(o, pairs);
    if (beside) {
      parallel_join([&] { fit_directions_together(o, pairs, true); },
                    [&] { o.rows = gather_rows(node, o.codes, feature_ids, o.in_range); });
    } else {
      o.rows = gather_rows(node, o.codes, feature_ids, o.in_range);
    }
    set_gain_terms(o, g, h, lambda, n);
    return split_of_pairs_at_once(o, pairs, beside, lambda, mcw);
  }
  o.rows = gather_rows(node, o.codes, feature_ids, o.in_range);
  set_gain_terms(o, g, h, lambda, n);
  const std::vector<Pair> pairs = pair_directions(o);
  if (std::none_of(pairs.begin(), pairs.end(), [](const Pair& pr) { return pr.has_direction; })) {
    return best;
  }
  best = best_pair_split(o, pairs);
  // 7, 8. Only a positive winner is audited, and it must pass.
  if (!(std::isfinite(best.gain) && best.gain > 0.0)) return best;
  const uint64_t fa = best.oblique_features[0];
  const uint64_t fb = best.oblique_features[1];
  std::size_t ka = 0;
  std::size_t kb = 0;
  for (std::size_t i = 0; i < t; ++i) {
    if (screened[i].feature == fa) ka = i;
    if (screened[i].feature == fb) kb = i;
  }
  const std::optional<std::pair<double, double>> audit =
      audit_winner(o, best, ka, kb, lambda, mcw, winner_audit_seed(best, n));
  return audited_winner(o, std::move(best), audit);
}

}  // namespace orvane
