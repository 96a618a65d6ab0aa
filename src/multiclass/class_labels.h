// Class indices from float labels, and the facts of a "multiclass" fit that the labels decide:
// the class count K, the starting class scores and the one-hot target of the supervised bin
// merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"

namespace orvane {

// The largest class count a fit accepts. The training margins alone take n_rows x K values, so
// a label far beyond the classes actually present (1e12, say) would otherwise size them past
// any memory; no real task comes near this many classes.
inline constexpr uint64_t kMaxClasses = 65536;

// A label's class: truncated toward zero, NaN and negative values giving 0, values of 2^64 or
// more saturating.
inline uint64_t class_index(double label) { return saturating_cast<uint64_t>(label); }

// K: one more than the largest class index (saturating), 1 without labels.
uint64_t class_count(std::span<const double> labels);

// The labels a multiclass fit can train on: K at most kMaxClasses ("the largest label ... gives
// ... classes, more than the 65536 a fit accepts") and every evaluation label a class below K
// (an evaluation row of class K or more would address a margin outside its own row). Labels
// must be finite (checked before).
Status check_class_labels(std::span<const double> labels, std::span<const double> eval_labels);

// Each label's class index, for labels already checked to give fewer than 2^32 classes.
std::vector<uint32_t> class_indices(std::span<const double> labels);

// The centred log class priors from add-one counts: c_k = 1 + (labels of class k), s_k =
// ln(c_k / (n + K)), the result s_k - mean(s), for k < K.
std::vector<double> class_base_scores(std::span<const double> labels, uint64_t k);

// n rows of K margins (row-major): the class base scores in every row when there are K of them,
// else zeros.
std::vector<double> base_score_rows(std::span<const double> base, std::size_t n, uint64_t k);

// The target of the supervised bin merge: K = max(K of the labels, 2) (2 without labels), a
// row's class c = min(its index, K - 1), and the row-major n x K matrix t[r K + k] = [k = c_r] -
// p_k, p_k the share of rows of class k.
struct OneHotTarget {
  uint64_t k = 2;
  std::vector<double> values;
};
OneHotTarget one_hot_merge_target(std::span<const double> labels);

}  // namespace orvane
