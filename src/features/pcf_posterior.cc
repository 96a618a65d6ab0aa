#include "features/pcf_posterior.h"

#include <cmath>
#include <exception>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>

#include "features/pcf_keys.h"
#include "platform/hash.h"
#include "platform/numeric.h"

namespace orvane {
namespace {

// Small: a caller may give every fit row a fold of its own, and then every fold has a table.
constexpr std::size_t kInitialSlots = 4;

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

// Drawn once per process and mixed into every slot hash, so that no set of keys chosen in
// advance can pile up in one run of slots. Tables are only probed, never iterated into a
// result, so no output depends on it.
uint64_t process_slot_key() {
  static const uint64_t key = [] {
    uint64_t drawn = reinterpret_cast<uintptr_t>(&drawn);  // the fallback: where the stack is
    try {
      std::random_device device;
      drawn ^= (static_cast<uint64_t>(device()) << 32) | device();
    } catch (const std::exception&) {
      // No entropy source: the address and the mixing below still vary between processes.
    }
    return mix(drawn);
  }();
  return key;
}

}  // namespace

ClassCountTable::ClassCountTable(std::size_t n_classes)
    : n_classes_(n_classes), slot_key_(process_slot_key()), slots_(kInitialSlots) {}

std::size_t ClassCountTable::slot_of(int64_t key) const {
  // Keys are often small consecutive integers or already hashes; mixing spreads both.
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(mix(static_cast<uint64_t>(key) ^ slot_key_)) & mask;
  while (slots_[i].entry != 0 && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

void ClassCountTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.size() * 2, Slot{});
  for (const Slot& s : old) {
    if (s.entry != 0) slots_[slot_of(s.key)] = s;
  }
}

void ClassCountTable::add(int64_t key, std::size_t label) {
  ORVANE_CHECK(label < n_classes_, "a label outside the class count reached the count table");
  const std::size_t width = n_classes_ + 1;
  std::size_t i = slot_of(key);
  if (slots_[i].entry == 0) {
    // A table of this many values could not be addressed: as much an exhausted memory as an
    // allocation the system refuses.
    if (saturating_mul(n_keys_ + 1, width) > counts_.max_size()) throw std::bad_alloc();
    counts_.resize(counts_.size() + width, 0.0);
    ++n_keys_;
    slots_[i] = Slot{key, n_keys_};
    if (2 * n_keys_ > slots_.size()) {
      grow();
      i = slot_of(key);
    }
  }
  double* stats = counts_.data() + (slots_[i].entry - 1) * width;
  stats[label] += 1.0;
  stats[n_classes_] += 1.0;
}

bool ClassCountTable::find(int64_t key, KeyClassCounts& out) const {
  const Slot& slot = slots_[slot_of(key)];
  if (slot.entry == 0) return false;
  const double* stats = counts_.data() + (slot.entry - 1) * (n_classes_ + 1);
  out.counts = {stats, n_classes_};
  out.total = stats[n_classes_];
  return true;
}

Result<ClassCountTable> pcf_count_classes_by_key(std::span<const int64_t> keys,
                                                 std::span<const int64_t> labels,
                                                 std::size_t n_classes) {
  ORVANE_CHECK(keys.size() == labels.size(), "keys and labels differ in length");
  ClassCountTable table(n_classes);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const int64_t y = labels[i];
    if (y < 0 || static_cast<uint64_t>(y) >= n_classes) {
      return Status::value_error("label " + std::to_string(y) + " outside [0, " +
                                 std::to_string(n_classes) + ")");
    }
    table.add(keys[i], static_cast<std::size_t>(y));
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
  KeyClassCounts seen;
  for (const int64_t key : keys_apply) {
    if (table.find(key, seen)) {
      write_seen_row(row, seen.counts.data(), seen.total, prior, alpha, h_prior);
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
    fold_tables.try_emplace(folds[i], k)
        .first->second.add(keys[i], static_cast<std::size_t>(labels[i]));
  }

  Result<PcfMatrix> oof = zeroed_matrix(keys.size(), k);
  if (!oof) return oof.status();
  result.out_of_fold = std::move(oof).value();
  std::vector<double> counts(k);  // the row's counts outside its fold, reused for every row
  double* row = result.out_of_fold.values.data();
  for (std::size_t i = 0; i < keys.size(); ++i, row += result.out_of_fold.n_cols) {
    if (folds[i] < 0) continue;  // no fold, no encoding: the row stays all zeros
    // Both tables hold the key: the row itself was counted in each.
    KeyClassCounts all, own;
    ORVANE_CHECK(full->find(keys[i], all) && fold_tables.at(folds[i]).find(keys[i], own),
                 "a fit row's key is missing from its count tables");
    counts.assign(all.counts.begin(), all.counts.end());
    double total = all.total;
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
