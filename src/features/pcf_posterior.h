// Class-posterior statistics of integer keys: per key, the labels that went with it in a fit
// set are counted, and every key of an apply set gets n_classes + 3 numbers (K = n_classes):
//
//   columns 0 .. K-1  the smoothed posterior p_c = (n_c + alpha x prior_c) / (alpha + N),
//                     not clamped (alpha and the prior are taken as given, unvalidated)
//   column  K         ln(1 + N), N the key's fit count
//   column  K + 1     the confidence N / (alpha + N), 0 when alpha + N is not positive
//   column  K + 2     the information gain H(prior) - H(posterior), both entropies over values
//                     clamped to [1e-15, 1] so that no logarithm is infinite
//
// A key that never occurred gets the prior as passed and zeros. The out-of-fold variant gives
// every fit row the statistics of its key counted without the rows of its own fold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/status.h"

namespace orvane {

// An int64 vector as the caller holds it. Only a contiguous, aligned vector is read, through
// `data`; `contiguous` is true for every empty vector.
struct KeyVectorView {
  const int64_t* data = nullptr;
  std::size_t size = 0;
  bool contiguous = true;

  std::span<const int64_t> span() const { return {data, size}; }
};

// The fit statistics of one key: counts[c] rows with label c, `total` rows in all.
struct KeyClassCounts {
  std::span<const double> counts;
  double total = 0.0;
};

// Per-key class counts. Open addressing over one slot array, with the counts of every key in
// one flat array (n_classes counts, then the total, per key): a probe touches the slot and the
// key's counts and nothing else, which matters when the fit set has many keys and the apply
// rows visit them in random order. The slot hash is keyed per process; the table is only ever
// probed by key, never iterated into a result, so neither the key nor the order reaches an
// output.
class ClassCountTable {
 public:
  explicit ClassCountTable(std::size_t n_classes);

  std::size_t n_classes() const { return n_classes_; }
  // The number of distinct keys.
  std::size_t size() const { return n_keys_; }

  // Counts one row of the key with a label in [0, n_classes).
  void add(int64_t key, std::size_t label);

  // The statistics of the key; false when no row had it.
  bool find(int64_t key, KeyClassCounts& out) const;

 private:
  struct Slot {
    int64_t key = 0;
    std::size_t entry = 0;  // 1 + the key's position in the counts, 0 for an empty slot
  };

  std::size_t slot_of(int64_t key) const;
  void grow();

  std::size_t n_classes_;
  uint64_t slot_key_;  // the per-process key of the slot hash
  std::size_t n_keys_ = 0;
  std::vector<Slot> slots_;     // a power of two, at most half full
  std::vector<double> counts_;  // n_keys_ x (n_classes_ + 1)
};

// A row-major float64 matrix of n_rows x n_cols values.
struct PcfMatrix {
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
  std::vector<double> values;
};

// Counts the labels per key, rows in order; the first label outside [0, n_classes) fails with
// ValueError "label {} outside [0, {})". keys and labels have the same length.
Result<ClassCountTable> pcf_count_classes_by_key(std::span<const int64_t> keys,
                                                 std::span<const int64_t> labels,
                                                 std::size_t n_classes);

// The entropy of the prior, over its values clamped to [1e-15, 1], in class order.
double pcf_prior_entropy(std::span<const double> prior);

// One row of statistics per apply key (the column layout above); prior holds n_classes values.
// Fails only with MemoryError when the result cannot be allocated.
Result<PcfMatrix> pcf_posterior_rows(std::span<const int64_t> keys_apply,
                                     const ClassCountTable& table, std::size_t n_classes,
                                     std::span<const double> prior, double alpha, double h_prior);

// The statistics of keys_apply from the labels of keys_fit. Fails, in this order, with
// ValueError "n_classes must be positive", ValueError "global_prior length must equal
// n_classes", TypeError "The given array is not contiguous or is misaligned." for keys_fit or
// y_fit, ValueError "keys_fit and y_fit must have the same length", the contiguity error for
// keys_apply, and the label error.
Result<PcfMatrix> pcf_posterior_apply(const KeyVectorView& keys_fit, const KeyVectorView& y_fit,
                                      const KeyVectorView& keys_apply, uint64_t n_classes,
                                      std::span<const double> prior, double alpha);

struct PcfOofMatrices {
  PcfMatrix out_of_fold;  // one row per fit row, in fit order
  PcfMatrix apply;        // one row per apply key: exactly what pcf_posterior_apply gives
};

// The out-of-fold statistics of the fit rows and the statistics of keys_apply. A fit row with a
// negative fold id belongs to no fold: its own row is all zeros, but it counts for every other
// row. A row whose key occurs only in its own fold gets the prior and zeros. Fails, in this
// order, with the n_classes and prior errors, the contiguity error for keys_fit, y_fit, fold_ids
// and keys_apply, ValueError "keys_fit, y_fit, and fold_ids must have the same length", and the
// label error (checked over every fit row, whatever its fold id).
Result<PcfOofMatrices> pcf_posterior_oof(const KeyVectorView& keys_fit, const KeyVectorView& y_fit,
                                         const KeyVectorView& fold_ids,
                                         const KeyVectorView& keys_apply, uint64_t n_classes,
                                         std::span<const double> prior, double alpha);

}  // namespace orvane
