#include "features/pcf_posterior.h"

#include <cmath>
#include <string>
#include <utility>

#include "features/pcf_keys.h"
#include "platform/numeric.h"

namespace orvane {
namespace {

// Posteriors and priors are clamped before their logarithm is taken, so that a zero count
// contributes a tiny term instead of 0 x -inf; a NaN stays NaN.
inline double entropy_term(double p) {
  const double q = clamp_keep_nan(p, 1e-15, 1.0);
  return -(q * std::log(q));
}

// Writes the statistics of a key seen `total` times with the given per-class counts.
void write_seen_row(double* out, const double* counts, double total, std::span<const double> prior,
                    double alpha, double h_prior) {
  const std::size_t k = prior.size();
  const double denominator = alpha + total;
  double h_post = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    const double p = (counts[c] + alpha * prior[c]) / denominator;
    out[c] = p;
    h_post += entropy_term(p);
  }
  out[k] = std::log1p(total);
  // Written so that a NaN denominator also gives 0.
  out[k + 1] = denominator > 0.0 ? total / denominator : 0.0;
  out[k + 2] = h_prior - h_post;
}

// The row of a key with nothing to count: the prior as passed, no count, no confidence.
void write_prior_row(double* out, std::span<const double> prior, double gain) {
  const std::size_t k = prior.size();
  for (std::size_t c = 0; c < k; ++c) out[c] = prior[c];
  out[k] = 0.0;
  out[k + 1] = 0.0;
  out[k + 2] = gain;
}

// Counts one fit row with a label already known to lie in [0, n_classes).
inline void add_row(ClassCountTable& table, int64_t key, int64_t label, std::size_t n_classes) {
  KeyClassCounts& entry = table[key];
  if (entry.counts.empty()) entry.counts.assign(n_classes, 0.0);
  entry.counts[static_cast<std::size_t>(label)] += 1.0;
  entry.total += 1.0;
}

Status check_contiguous(const KeyVectorView& v) {
  if (v.contiguous) return Status::ok();
  return Status::type_error("The given array is not contiguous or is misaligned.");
}

Status check_class_arguments(uint64_t n_classes, std::span<const double> prior) {
  if (n_classes == 0) return Status::value_error("n_classes must be positive");
  if (prior.size() != n_classes) {
    return Status::value_error("global_prior length must equal n_classes");
  }
  return Status::ok();
}

Result<PcfMatrix> zeroed_matrix(std::size_t n_rows, std::size_t n_classes) {
  PcfMatrix m;
  m.n_rows = n_rows;
  m.n_cols = saturating_add(n_classes, 3);
  Result<std::vector<double>> values = pcf_zeroed_buffer<double>(m.n_rows, m.n_cols);
  if (!values) return values.status();
  m.values = std::move(values).value();
  return m;
}

}  // namespace

Result<ClassCountTable> pcf_count_classes_by_key(std::span<const int64_t> keys,
                                                 std::span<const int64_t> labels,
                                                 std::size_t n_classes) {
  ORVANE_CHECK(keys.size() == labels.size(), "keys and labels differ in length");
  ClassCountTable table;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const int64_t y = labels[i];
    if (y < 0 || static_cast<uint64_t>(y) >= n_classes) {
      return Status::value_error("label " + std::to_string(y) + " outside [0, " +
                                 std::to_string(n_classes) + ")");
    }
    add_row(table, keys[i], y, n_classes);
  }
  return table;
}

double pcf_prior_entropy(std::span<const double> prior) {
  double h = 0.0;
  for (const double p : prior) h += entropy_term(p);
  return h;
}

Result<PcfMatrix> pcf_posterior_rows(std::span<const int64_t> keys_apply,
                                     const ClassCountTable& table, std::size_t n_classes,
                                     std::span<const double> prior, double alpha, double h_prior) {
  ORVANE_CHECK(prior.size() >= n_classes, "fewer prior values than classes");
  prior = prior.first(n_classes);
  Result<PcfMatrix> out = zeroed_matrix(keys_apply.size(), n_classes);
  if (!out) return out;
  double* row = out->values.data();
  const double unseen_gain = h_prior - h_prior;  // NaN when a prior value is NaN
  for (const int64_t key : keys_apply) {
    const auto it = table.find(key);
    if (it != table.end()) {
      write_seen_row(row, it->second.counts.data(), it->second.total, prior, alpha, h_prior);
    } else {
      write_prior_row(row, prior, unseen_gain);
    }
    row += out->n_cols;
  }
  return out;
}

Result<PcfMatrix> pcf_posterior_apply(const KeyVectorView& keys_fit, const KeyVectorView& y_fit,
                                      const KeyVectorView& keys_apply, uint64_t n_classes,
                                      std::span<const double> prior, double alpha) {
  ORVANE_RETURN_IF_ERROR(check_class_arguments(n_classes, prior));
  ORVANE_RETURN_IF_ERROR(check_contiguous(keys_fit));
  ORVANE_RETURN_IF_ERROR(check_contiguous(y_fit));
  if (keys_fit.size != y_fit.size) {
    return Status::value_error("keys_fit and y_fit must have the same length");
  }
  ORVANE_RETURN_IF_ERROR(check_contiguous(keys_apply));
  Result<ClassCountTable> table =
      pcf_count_classes_by_key(keys_fit.span(), y_fit.span(), n_classes);
  if (!table) return table.status();
  const double h_prior = pcf_prior_entropy(prior);
  return pcf_posterior_rows(keys_apply.span(), *table, n_classes, prior, alpha, h_prior);
}

Result<PcfOofMatrices> pcf_posterior_oof(const KeyVectorView& keys_fit, const KeyVectorView& y_fit,
                                         const KeyVectorView& fold_ids,
                                         const KeyVectorView& keys_apply, uint64_t n_classes,
                                         std::span<const double> prior, double alpha) {
  ORVANE_RETURN_IF_ERROR(check_class_arguments(n_classes, prior));
  // Every layout is checked before any length, so a caller is told about a bad view first.
  for (const KeyVectorView* v : {&keys_fit, &y_fit, &fold_ids, &keys_apply}) {
    ORVANE_RETURN_IF_ERROR(check_contiguous(*v));
  }
  if (keys_fit.size != y_fit.size || keys_fit.size != fold_ids.size) {
    return Status::value_error("keys_fit, y_fit, and fold_ids must have the same length");
  }
  const std::size_t k = n_classes;
  const double h_prior = pcf_prior_entropy(prior);
  // Every label is checked here, rows outside any fold included, before any fold work.
  Result<ClassCountTable> full = pcf_count_classes_by_key(keys_fit.span(), y_fit.span(), k);
  if (!full) return full.status();
  PcfOofMatrices result;
  Result<PcfMatrix> apply = pcf_posterior_rows(keys_apply.span(), *full, k, prior, alpha, h_prior);
  if (!apply) return apply.status();
  result.apply = std::move(apply).value();

  const std::span<const int64_t> keys = keys_fit.span();
  const std::span<const int64_t> labels = y_fit.span();
  const std::span<const int64_t> folds = fold_ids.span();
  // One table per fold, holding only the keys that occur in that fold.
  std::unordered_map<int64_t, ClassCountTable> fold_tables;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (folds[i] < 0) continue;
    add_row(fold_tables[folds[i]], keys[i], labels[i], k);
  }

  Result<PcfMatrix> oof = zeroed_matrix(keys.size(), k);
  if (!oof) return oof.status();
  result.out_of_fold = std::move(oof).value();
  std::vector<double> counts(k);  // the row's counts outside its fold, reused for every row
  double* row = result.out_of_fold.values.data();
  for (std::size_t i = 0; i < keys.size(); ++i, row += result.out_of_fold.n_cols) {
    if (folds[i] < 0) continue;  // no fold, no encoding: the row stays all zeros
    const KeyClassCounts& all = full->at(keys[i]);
    counts.assign(all.counts.begin(), all.counts.end());
    double total = all.total;
    // The row itself lies in its fold, so its fold's table always holds its key.
    const KeyClassCounts& own = fold_tables.at(folds[i]).at(keys[i]);
    for (std::size_t c = 0; c < k; ++c) counts[c] -= own.counts[c];
    total -= own.total;
    if (total <= 0.0) {
      write_prior_row(row, prior, 0.0);
    } else {
      write_seen_row(row, counts.data(), total, prior, alpha, h_prior);
    }
  }
  return result;
}

}  // namespace orvane
