#include "features/vertical_prior_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "platform/numeric.h"
#include "platform/thread_pool.h"

namespace orvane {

uint64_t vertical_prior_budget(uint64_t n_rows) {
  const double root = std::round(std::sqrt(static_cast<double>(n_rows)));
  return static_cast<uint64_t>(std::clamp(root, 4.0, 64.0));
}

uint64_t vertical_prior_bins(uint64_t m, uint64_t budget) {
  const uint64_t root = saturating_cast<uint64_t>(std::round(std::sqrt(static_cast<double>(m))));
  return std::min(std::max<uint64_t>(root, 4), budget);
}

std::vector<double> vertical_prior_edges(std::span<const double> sorted, uint64_t b) {
  std::vector<double> edges;
  if (sorted.empty() || b == 0) return edges;
  const uint64_t last = sorted.size() - 1;
  for (uint64_t q = 1; q < b; ++q) {
    // std::round takes halves away from zero.
    const double at =
        std::round(static_cast<double>(last) * static_cast<double>(q) / static_cast<double>(b));
    const uint64_t p = std::min(saturating_cast<uint64_t>(at), last);
    const double v = sorted[static_cast<std::size_t>(p)];
    if (edges.empty() || v > edges.back()) edges.push_back(v);
  }
  return edges;
}

namespace {

// One column that takes part in the fit: its code per row and its current effects.
struct PriorColumn {
  std::size_t f = 0;
  std::vector<uint8_t> codes;  // at most 64 finite bins and the missing one
};

struct PriorFit {
  std::span<const double> y;
  std::vector<double> w;  // row weights
  double lambda = 1.0;
  bool binary = false;
  std::vector<double> class_factor;  // "binary": per row, the class weight of its label
  std::vector<double> margins;
};

// Binary loss of a margin: ln(1 + e^z) - t z with z clamped to [-30, 30].
double logistic_loss(double margin, double t) {
  const double z = std::clamp(margin, -30.0, 30.0);
  return std::log(std::exp(z) + 1.0) - t * z;
}

// Rows per task of the fit's row passes. The partial sums of a chunk of rows are combined in
// chunk order, and the chunks depend on the row count alone, so the fit does not depend on the
// thread count.
constexpr std::size_t kPriorRowGrain = 16384;

// Per-bin sums of one chunk of rows, with two loss (or squared-error) totals.
struct BinSums {
  std::vector<double> a, b;
  double old_total = 0.0;
};

// The sums of every chunk, added in chunk order.
template <class ChunkFn>
BinSums sum_over_rows(std::size_t n, std::size_t k, ChunkFn&& chunk_fn) {
  const std::vector<BinSums> parts = parallel_chunk_partials(n, kPriorRowGrain, chunk_fn);
  BinSums total{std::vector<double>(k, 0.0), std::vector<double>(k, 0.0), 0.0};
  for (const BinSums& p : parts) {
    for (std::size_t i = 0; i < k; ++i) {
      total.a[i] += p.a[i];
      total.b[i] += p.b[i];
    }
    total.old_total += p.old_total;
  }
  return total;
}

template <class RowTerm>
double sum_rows(std::size_t n, RowTerm&& term) {
  const std::vector<double> parts =
      parallel_chunk_partials(n, kPriorRowGrain, [&](std::size_t begin, std::size_t end) {
        double s = 0.0;
        for (std::size_t r = begin; r < end; ++r) s += term(r);
        return s;
      });
  double total = 0.0;
  for (double p : parts) total += p;
  return total;
}

// The column's new effects by the squared-error rule, or nothing when they do not pay for
// their complexity. The margins hold every other column's effects.
std::optional<std::vector<double>> regression_effects(const PriorFit& fit, const PriorColumn& c,
                                                      std::size_t k) {
  const std::size_t n = fit.margins.size();
  // a: weight per bin, b: weighted residual per bin, old_total: the weighted squared error.
  const BinSums sums = sum_over_rows(n, k, [&](std::size_t begin, std::size_t end) {
    BinSums p{std::vector<double>(k, 0.0), std::vector<double>(k, 0.0), 0.0};
    for (std::size_t r = begin; r < end; ++r) {
      const double res = fit.y[r] - fit.margins[r];
      p.a[c.codes[r]] += fit.w[r];
      p.b[c.codes[r]] += fit.w[r] * res;
      p.old_total += fit.w[r] * res * res;
    }
    return p;
  });
  const std::vector<double>& wsum = sums.a;
  std::vector<double> e(k, 0.0);
  double w_tot = 0.0, weighted = 0.0, dof = 0.0;
  for (std::size_t b = 0; b < k; ++b) {
    if (wsum[b] > 0.0) e[b] = sums.b[b] / (fit.lambda + wsum[b]);
    w_tot += wsum[b];
  }
  if (w_tot > 0.0) {
    for (std::size_t b = 0; b < k; ++b) weighted += e[b] * wsum[b];
    const double mean = weighted / w_tot;
    for (double& v : e) v -= mean;
  }
  const double sse_new = sum_rows(n, [&](std::size_t r) {
    const double moved = fit.y[r] - fit.margins[r] - e[c.codes[r]];
    return fit.w[r] * moved * moved;
  });
  for (std::size_t b = 0; b < k; ++b) {
    if (wsum[b] > 0.0) dof += wsum[b] / (fit.lambda + wsum[b]);
  }
  const double rho = std::clamp(dof / std::max(w_tot, 1.0), 0.0, 0.95);
  if (!(sse_new / ((1.0 - rho) * (1.0 - rho)) < sums.old_total)) return std::nullopt;
  return e;
}

// The same by the logistic rule: one Newton step per bin, clamped and centred, kept when the
// loss falls by more than 0.02 per degree of freedom.
std::optional<std::vector<double>> binary_effects(const PriorFit& fit, const PriorColumn& c,
                                                  std::size_t k) {
  const std::size_t n = fit.margins.size();
  // a: gradient per bin, b: hessian per bin, old_total: the loss.
  const BinSums sums = sum_over_rows(n, k, [&](std::size_t begin, std::size_t end) {
    BinSums p{std::vector<double>(k, 0.0), std::vector<double>(k, 0.0), 0.0};
    for (std::size_t r = begin; r < end; ++r) {
      const double t = fit.y[r] > 0.5 ? 1.0 : 0.0;
      const double v = fit.w[r] * fit.class_factor[r];
      const double z = std::clamp(fit.margins[r], -30.0, 30.0);
      p.old_total += v * logistic_loss(fit.margins[r], t);
      const double q = 1.0 / (1.0 + std::exp(-z));
      p.a[c.codes[r]] += (q - t) * v;
      p.b[c.codes[r]] += std::max(q * (1.0 - q), 1e-6) * v;
    }
    return p;
  });
  const std::vector<double>& h = sums.b;
  std::vector<double> e(k, 0.0);
  double s = 0.0, h_tot = 0.0, dof = 0.0;
  for (std::size_t b = 0; b < k; ++b) {
    if (!(h[b] > 1e-12)) continue;
    e[b] = std::clamp(-sums.a[b] / (fit.lambda + h[b]), -2.0, 2.0);
    s += h[b] * e[b];
    h_tot += h[b];
    dof += h[b] / (fit.lambda + h[b]);
  }
  if (h_tot > 0.0) {
    const double shift = s / h_tot;
    for (double& v : e) v -= shift;
  }
  const double loss_new = sum_rows(n, [&](std::size_t r) {
    const double t = fit.y[r] > 0.5 ? 1.0 : 0.0;
    return fit.w[r] * fit.class_factor[r] * logistic_loss(fit.margins[r] + e[c.codes[r]], t);
  });
  if (!(loss_new + 0.02 * std::max(dof, 1.0) < sums.old_total)) return std::nullopt;
  return e;
}

// margins[r] += sign x effects[code of r], chunks of rows in parallel.
void move_margins(std::vector<double>& margins, const PriorColumn& c,
                  const std::vector<double>& effects, double sign) {
  parallel_for_chunks(margins.size(), kPriorRowGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      if (sign > 0) {
        margins[r] += effects[c.codes[r]];
      } else {
        margins[r] -= effects[c.codes[r]];
      }
    }
  });
}

// The column's bins, or none (categorical, too few finite values, constant): its edges and the
// code of every row.
std::optional<PriorColumn> bin_column(const VerticalPriorSettings& settings,
                                      std::span<const double> x, std::size_t n_rows,
                                      std::size_t n_cols, std::size_t f, uint64_t budget,
                                      std::vector<double>& edges) {
  if (settings.cat_flags.size() == n_cols && (settings.cat_flags[f] & 1) != 0) return std::nullopt;
  std::vector<double> sorted;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double v = x[r * n_cols + f];
    if (std::isfinite(v)) sorted.push_back(v);
  }
  const std::size_t least = settings.task == PriorTask::kBinary ? 8 : 4;
  if (sorted.size() < least) return std::nullopt;
  std::sort(sorted.begin(), sorted.end());
  if (!(sorted.back() > sorted.front())) return std::nullopt;
  edges = vertical_prior_edges(sorted, vertical_prior_bins(sorted.size(), budget));
  PriorColumn c;
  c.f = f;
  c.codes.resize(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    c.codes[r] = static_cast<uint8_t>(vertical_prior_code(edges, x[r * n_cols + f]));
  }
  return c;
}

}  // namespace

std::optional<FittedVerticalPrior> fit_vertical_prior_table(
    const VerticalPriorSettings& settings, std::span<const double> x, std::span<const double> y,
    uint64_t n_rows_in, uint64_t n_cols_in, std::span<const double> sample_weights) {
  if (n_cols_in == 0 || n_rows_in == 0 || !settings.enabled || settings.task == PriorTask::kNone) {
    return std::nullopt;
  }
  uint64_t cells = 0;
  if (__builtin_mul_overflow(n_rows_in, n_cols_in, &cells)) return std::nullopt;
  if (y.size() != n_rows_in || x.size() < cells) return std::nullopt;
  const std::size_t n_rows = static_cast<std::size_t>(n_rows_in);
  const std::size_t n_cols = static_cast<std::size_t>(n_cols_in);

  PriorFit fit;
  fit.y = y;
  fit.binary = settings.task == PriorTask::kBinary;
  fit.w.assign(n_rows, 1.0);
  for (std::size_t r = 0; r < n_rows && r < sample_weights.size(); ++r) {
    if (std::isfinite(sample_weights[r]) && sample_weights[r] > 0.0) fit.w[r] = sample_weights[r];
  }
  double mu = settings.base_score;
  if (!fit.binary) {
    double wy = 0.0, ws = 0.0;
    for (std::size_t r = 0; r < n_rows; ++r) {
      wy += fit.w[r] * y[r];
      ws += fit.w[r];
    }
    mu = wy / ws;
  } else {
    fit.class_factor.assign(n_rows, 1.0);
    if (settings.class_weights.size() >= 2) {
      // A negative or NaN class weight gives the rows no weight at all.
      const double k0 = std::fmax(settings.class_weights[0], 0.0);
      const double k1 = std::fmax(settings.class_weights[1], 0.0);
      for (std::size_t r = 0; r < n_rows; ++r) fit.class_factor[r] = y[r] > 0.5 ? k1 : k0;
    }
  }
  const uint64_t budget = vertical_prior_budget(n_rows);
  const double root = std::sqrt(static_cast<double>(n_rows));
  const double cols = static_cast<double>(n_cols);
  fit.lambda =
      fit.binary ? std::max(0.35 * std::max(root, cols), 1.0) : std::max({root, cols, 1.0});

  FittedVerticalPrior out;
  out.prior.mean = mu;
  out.prior.edges.assign(n_cols, {});
  out.prior.effects.assign(n_cols, {0.0});
  // Each column is binned alone (one per task); the results keep the column order.
  std::vector<std::optional<PriorColumn>> binned = parallel_map(n_cols, 1, [&](std::size_t f) {
    return bin_column(settings, x, n_rows, n_cols, f, budget, out.prior.edges[f]);
  });
  std::vector<PriorColumn> columns;
  for (std::size_t f = 0; f < n_cols; ++f) {
    if (!binned[f]) continue;
    out.prior.effects[f].assign(out.prior.edges[f].size() + 2, 0.0);
    columns.push_back(std::move(*binned[f]));
  }
  binned.clear();

  fit.margins.assign(n_rows, mu);
  const uint64_t cycles = std::clamp<uint64_t>(settings.cycles, 1, 8);
  for (uint64_t cycle = 0; cycle < cycles; ++cycle) {
    for (const PriorColumn& c : columns) {
      std::vector<double>& effects = out.prior.effects[c.f];
      // The column's own effects leave the margins first, so that both tests compare with the
      // column absent and a rejected column leaves the margins consistent with its zeros.
      move_margins(fit.margins, c, effects, -1.0);
      std::optional<std::vector<double>> e = fit.binary
                                                 ? binary_effects(fit, c, effects.size())
                                                 : regression_effects(fit, c, effects.size());
      if (e) {
        effects = std::move(*e);
        move_margins(fit.margins, c, effects, 1.0);
      } else {
        std::fill(effects.begin(), effects.end(), 0.0);
      }
    }
  }

  bool any = false;
  for (const std::vector<double>& effects : out.prior.effects) {
    for (double v : effects) any = any || std::fabs(v) > 1e-12;
  }
  if (!any) return std::nullopt;
  out.margins = std::move(fit.margins);
  return out;
}

}  // namespace orvane
