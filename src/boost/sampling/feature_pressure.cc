/*
 * Measures how strongly the current gradients pull on each feature, straight from the binned
 * columns and without growing a tree. A feature's score is the Newton gain of splitting the rows
 * into all its bins at once, discounted when two halves of the rows disagree about it. The ranking
 * scores the features in parallel and names a leader only if it stands out from the rest. The
 * partner search instead takes one given feature and looks for the numeric feature whose joint
 * coarse grid with it explains the most beyond what the two explain alone. Nothing is kept between
 * calls, and an empty result means that no feature qualified.
 */
#include "boost/sampling/feature_pressure.h"

#include <algorithm>
#include <cmath>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"

namespace orvane {
namespace {

constexpr uint16_t kMissingBin = 0xFFFF;
// Rows with a higher bin are left out of the score, which bounds the per-bin sums at 4097 entries.
constexpr uint16_t kMaxPressureBin = 4096;
constexpr double kHessFloor = 1e-12;

const uint16_t* column(const BinnedColumns& binned, std::size_t f) {
  // The matrix holds one feature after another, n_rows codes each. The saturating product keeps a
  // huge shape from wrapping around and passing the size test.
  ORVANE_CHECK(
      f < binned.n_features && binned.bin_indices.size() >= saturating_mul(f + 1, binned.n_rows),
      "feature pressure: bin matrix shorter than n_features x n_rows");
  return binned.bin_indices.data() + f * binned.n_rows;
}

void check_gradients(const BinnedColumns& binned, std::span<const double> g,
                     std::span<const double> h) {
  ORVANE_CHECK(g.size() >= binned.n_rows && h.size() >= binned.n_rows,
               "feature pressure: gradients shorter than the row count");
}

bool is_categorical(const BinnedColumns& binned, std::size_t f) {
  return f < binned.is_categorical.size() && binned.is_categorical[f] != 0;
}

// A feature with no recorded edge count gets 1, which the partner search treats as unable to form
// a grid.
uint64_t numeric_bin_count(const BinnedColumns& binned, std::size_t f) {
  const uint64_t edges = f < binned.edge_counts.size() ? binned.edge_counts[f] : 0;
  return std::max<uint64_t>(edges, 1);
}

// Sum over bins with a usable hessian of G^2 / (lambda + H), minus the same for the total: the
// Newton gain of splitting a node into all its bins at once.
double all_bins_gain(std::span<const double> gs, std::span<const double> hs, double g_total,
                     double h_total, double lambda) {
  // With lambda 1 and two bins of G = 3 and -3 and H = 2 each, the gain is 9/3 + 9/3 - 0 = 6.
  double gain = 0.0;
  for (std::size_t b = 0; b < gs.size(); ++b) {
    if (hs[b] > kHessFloor) gain += gs[b] * gs[b] / (lambda + hs[b]);
  }
  return gain - g_total * g_total / (lambda + h_total);
}

bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

}  // namespace

double feature_pressure_score(const BinnedColumns& binned, std::size_t feature,
                              std::span<const double> g, std::span<const double> h,
                              double pessimism, double lambda) {
  const std::size_t n = binned.n_rows;
  if (feature >= binned.n_features || n == 0) return 0.0;
  const uint16_t* bins = column(binned, feature);
  check_gradients(binned, g, h);

  // Stays -1 when no row has a usable bin, so the test below covers both that case and a lone bin
  // 0.
  int max_bin = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const uint16_t b = bins[i];
    if (b != kMissingBin && b <= kMaxPressureBin) max_bin = std::max<int>(max_bin, b);
  }
  if (max_bin < 1) return 0.0;  // no used row, or one bin only
  const std::size_t n_bins = static_cast<std::size_t>(max_bin) + 1;

  // The half-sample check needs the per-half sums; skip hashing when it cannot apply.
  const bool halves = pessimism > 0.0 && n >= 64;
  std::vector<double> gs(n_bins, 0.0), hs(n_bins, 0.0);
  std::vector<double> half_g[2], half_h[2];
  if (halves) {
    for (int e = 0; e < 2; ++e) {
      half_g[e].assign(n_bins, 0.0);
      half_h[e].assign(n_bins, 0.0);
    }
  }
  double g_total = 0.0, h_total = 0.0;
  double half_g_total[2] = {0.0, 0.0}, half_h_total[2] = {0.0, 0.0};
  const uint64_t feature_key = static_cast<uint64_t>(feature) * 0x9E3779B97F4A7C15ULL;
  for (std::size_t i = 0; i < n; ++i) {
    const uint16_t b = bins[i];
    if (b == kMissingBin || b > kMaxPressureBin) continue;
    const double gv = g[i];
    // Raising tiny hessians to the floor keeps the denominators positive. A bin with a single such
    // row sums to the floor itself, and the strict test in all_bins_gain then skips it.
    const double hv = floor_at(h[i], kHessFloor);
    gs[b] += gv;
    hs[b] += hv;
    g_total += gv;
    h_total += hv;
    if (halves) {
      const uint64_t t = (static_cast<uint64_t>(i) * 0xD6E8FD9D50D51735ULL) ^ feature_key;
      // The half is the xor of bits 0 and 33 of the key, so it depends on the row and feature
      // alone and a repeated call splits the rows the same way.
      const int e = static_cast<int>((t ^ (t >> 33)) & 1);
      half_g[e][b] += gv;
      half_h[e][b] += hv;
      half_g_total[e] += gv;
      half_h_total[e] += hv;
    }
  }
  if (h_total <= kHessFloor) return 0.0;
  const double lam = floor_at(lambda, kHessFloor);
  const double gain = all_bins_gain(gs, hs, g_total, h_total, lam);
  if (!finite_positive(gain)) return 0.0;
  // Without two usable halves there is nothing to compare, so the gain is returned undiscounted.
  if (!halves || half_h_total[0] <= kHessFloor || half_h_total[1] <= kHessFloor) return gain;

  double half_gain[2];
  for (int e = 0; e < 2; ++e) {
    half_gain[e] = all_bins_gain(half_g[e], half_h[e], half_g_total[e], half_h_total[e], lam);
    if (!finite_positive(half_gain[e])) half_gain[e] = 0.0;
  }
  // A gain that only one half of the rows shows is likely noise: discount it, more so for
  // features with many bins.
  const double replicated = 2.0 * std::min(half_gain[0], half_gain[1]);
  // The cap means that a gain neither half repeats, or only one does, still keeps at least half
  // its value.
  const double rho = std::min(pessimism, 0.5);
  if (replicated <= 0.0) return (1.0 - rho) * gain;
  const double z = std::min(replicated / (gain + 1e-12), 1.0);
  // With gain 10, half gains 4 and 3, 8 bins and rho 0.5: replicated is 6, z is 0.6, the factor is
  // 1 - 0.5 x 2.08 x 0.4 = 0.58, and the score is 6 x 0.58 = 3.5.
  double factor = 1.0 - rho * std::max(std::log(static_cast<double>(n_bins)), 1.0) * (1.0 - z);
  factor = std::clamp(factor, 0.35, 1.0);
  return std::min(gain, replicated) * factor;
}

std::optional<uint32_t> pick_leading_features(std::span<const std::pair<uint32_t, double>> scores,
                                              std::optional<uint32_t> excluded, double gamma) {
  std::vector<std::pair<uint32_t, double>> kept;
  for (const auto& entry : scores) {
    if (!finite_positive(entry.second)) continue;
    if (excluded && entry.first == *excluded) continue;
    kept.push_back(entry);
  }
  if (kept.empty()) return std::nullopt;
  // Equal scores are ordered by the lower feature index, so the choice does not depend on the
  // input order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.second > b.second || (a.second == b.second && a.first < b.first);
  });
  double total = 0.0;
  for (const auto& entry : kept) total += entry.second;
  if (!(total > 1e-12) || !std::isfinite(total)) return std::nullopt;
  const double top = kept[0].second;
  // The small addend keeps the ratio finite when only one feature is left; that feature then leads
  // by a huge ratio and needs only to pass gamma.
  const double second = (kept.size() > 1 ? kept[1].second : 0.0) + 1e-12;
  if (top <= std::fmax(gamma, 0.0) + 1e-12) return std::nullopt;
  const double share = top / total;
  // The required share is 0.22 for up to 9 kept features, 0.1 for 20 and 0.045 from 45 on. Scores
  // 5, 4 and 1 give a share of 0.5 and a ratio of 1.25, so the first is picked. A score of 1.5
  // among nineteen of 1 has a share of 0.07 and a ratio of 1.5, so none is.
  const double required = std::clamp(2.0 / static_cast<double>(kept.size()), 0.045, 0.22);
  const double ratio = top / second;
  // A feature with a large share needs only a small lead; among many similar features the lead
  // must be large to stand out.
  if ((share >= required && ratio >= 1.03) || (share < required && ratio >= 1.75)) {
    return kept[0].first;
  }
  return std::nullopt;
}

std::optional<uint32_t> rank_features_by_pressure(const BinnedColumns& binned,
                                                  std::span<const double> g,
                                                  std::span<const double> h,
                                                  std::optional<uint32_t> excluded, double gamma,
                                                  double pessimism, double lambda) {
  const std::size_t n_features = binned.n_features;
  // The excluded feature is dropped by pick_leading_features anyway; skip scoring it.
  std::vector<std::pair<uint32_t, double>> scores(n_features);
  // Each task writes only the slot of its own feature, so the tasks need no lock.
  parallel_for(n_features, 1, [&](std::size_t f) {
    const bool skip = excluded && f == *excluded;
    scores[f] = {static_cast<uint32_t>(f),
                 skip ? 0.0 : feature_pressure_score(binned, f, g, h, pessimism, lambda)};
  });
  return pick_leading_features(scores, excluded, gamma);
}

std::optional<uint32_t> cyclic_feature_pressure(const CyclicPartnerSettings& settings,
                                                const BinnedColumns& binned, std::size_t c,
                                                std::span<const double> g,
                                                std::span<const double> h, double lambda) {
  const std::size_t n_features = binned.n_features;
  const std::size_t n = binned.n_rows;
  if (c >= n_features || n_features < 2) return std::nullopt;
  const double base = feature_pressure_score(binned, c, g, h, settings.split_pessimism, lambda);
  // The partner's interaction must exceed this share of the cycled feature's own score. A ratio of
  // 0 or less lets any positive interaction qualify.
  const double threshold = base * std::fmax(settings.cyclic_partner_min_pressure_ratio, 0.0);
  // Every interaction score is at least 0 and the threshold is not below 0: a cycled feature
  // that cannot form a grid has no partner.
  const uint64_t count_c = numeric_bin_count(binned, c);
  if (is_categorical(binned, c) || count_c < 2) return std::nullopt;
  check_gradients(binned, g, h);

  // At most 32 cells a side keeps the cell numbers within 0 to 31, clear of the 0xFF mark in a
  // byte.
  const uint64_t grid = std::clamp<uint64_t>(settings.cyclic_partner_bins, 2, 32);
  const double lam = floor_at(lambda, kHessFloor);
  // Coarse cell of every row along c, 0xFF for rows that take no part.
  const uint16_t* bins_c = column(binned, c);
  std::vector<uint8_t> cell_c(n);
  for (std::size_t i = 0; i < n; ++i) {
    // With a grid of 8 and 20 bins, bin 13 falls in cell 8 x 13 / 20 = 5. With fewer bins than
    // cells some cells stay empty: 3 bins land in cells 0, 2 and 5.
    const uint64_t b = bins_c[i];
    cell_c[i] = (b == kMissingBin || b >= count_c)
                    ? uint8_t{0xFF}
                    : static_cast<uint8_t>(std::min(grid * b / count_c, grid - 1));
  }

  // Runs for many features at once: it only reads the shared columns and cell_c, and its sums are
  // local. The totals cover just the rows usable in both features, so they are taken anew for each
  // j.
  auto interaction = [&](std::size_t j) -> double {
    if (j == c || is_categorical(binned, j)) return 0.0;
    const uint64_t count_j = numeric_bin_count(binned, j);
    if (count_j < 2) return 0.0;
    const uint16_t* bins_j = column(binned, j);
    std::vector<double> cell_g(grid * grid, 0.0), cell_h(grid * grid, 0.0);
    double g_total = 0.0, h_total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const uint64_t bj = bins_j[i];
      if (cell_c[i] == 0xFF || bj == kMissingBin || bj >= count_j) continue;
      const uint64_t b = std::min(grid * bj / count_j, grid - 1);
      const std::size_t cell = static_cast<std::size_t>(cell_c[i] * grid + b);
      const double hv = floor_at(h[i], kHessFloor);
      cell_g[cell] += g[i];
      cell_h[cell] += hv;
      g_total += g[i];
      h_total += hv;
    }
    if (!(h_total > kHessFloor)) return 0.0;
    std::size_t used_cells = 0;
    double full = 0.0;
    for (std::size_t cell = 0; cell < grid * grid; ++cell) {
      if (cell_h[cell] > kHessFloor) {
        ++used_cells;
        full += cell_g[cell] * cell_g[cell] / (lam + cell_h[cell]);
      }
    }
    if (used_cells < 2) return 0.0;
    double main_c = 0.0, main_j = 0.0;
    // One pass takes both margins: for each a, the cells of row a sum over j, and those of column
    // a sum over c.
    for (std::size_t a = 0; a < grid; ++a) {
      double rg = 0.0, rh = 0.0, cg = 0.0, ch = 0.0;
      for (std::size_t b = 0; b < grid; ++b) {
        rg += cell_g[a * grid + b];
        rh += cell_h[a * grid + b];
        cg += cell_g[b * grid + a];
        ch += cell_h[b * grid + a];
      }
      if (rh > kHessFloor) main_c += rg * rg / (lam + rh);
      if (ch > kHessFloor) main_j += cg * cg / (lam + ch);
    }
    // On a 2 x 2 grid with H = 1 a cell and lambda 1, G of 2, -2, -2, 2 gives full = 8 and zero
    // margins, so the interaction is 8. G of 2, 2, -2, -2 also gives full = 8, but c alone
    // explains 10.7, so the result is held at 0.
    const double parent = g_total * g_total / (lam + h_total);
    // What the grid explains beyond the parent, less what either feature explains alone.
    const double s =
        (full - parent) - floor_at(main_c - parent, 0.0) - floor_at(main_j - parent, 0.0);
    if (!std::isfinite(s)) return 0.0;
    return std::max(s, 0.0);
  };
  const std::vector<double> scores = parallel_map(n_features, 1, interaction);

  std::optional<uint32_t> partner;
  double best = threshold;
  // The strict comparison keeps the lowest index on a tie. It also rules out c itself, whose score
  // is 0 and so never above the threshold.
  for (std::size_t j = 0; j < n_features; ++j) {
    if (scores[j] > best) {
      best = scores[j];
      partner = static_cast<uint32_t>(j);
    }
  }
  return partner;
}

}  // namespace orvane
