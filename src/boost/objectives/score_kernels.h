// Row-block kernels of the boosting loop that move whole score vectors: adding or subtracting a
// scaled per-row vector (trees dropped and restored, re-fitted trees put back), and the per-row
// sample weights applied to gradients and hessians.
//
// Every kernel walks rows in blocks of 1024 consecutive rows; from 4096 rows on the blocks run
// on the current pool, below that one inline loop runs the same formula. A row's result depends
// only on that row's inputs, so the vectors are identical for any thread count.
#pragma once

#include <cstddef>
#include <span>

#include "platform/thread_pool.h"

namespace orvane {

inline constexpr std::size_t kScoreBlockRows = 1024;
inline constexpr std::size_t kScoreParallelRows = 4096;

// Runs body(begin, end) over [0, n): 1024-row blocks on the pool from 4096 rows on, else once
// over the whole range on the calling thread.
template <class Body>
void for_score_blocks(std::size_t n, Body&& body) {
  if (n >= kScoreParallelRows) {
    parallel_for_chunks(n, kScoreBlockRows, body);
  } else if (n > 0) {
    body(std::size_t{0}, n);
  }
}

// Block bodies over rows [begin, end): s[j] = s[j] + c v[j] and s[j] = s[j] - c v[j]. The spans
// must cover the range (the whole-vector forms check that once).
void add_scaled_scores(std::span<double> s, std::span<const double> v, double c, std::size_t begin,
                       std::size_t end);
void subtract_scaled_scores(std::span<double> s, std::span<const double> v, double c,
                            std::size_t begin, std::size_t end);

// The same over every row of s; v must hold at least as many values (InternalFault otherwise).
void add_scaled_scores(std::span<double> s, std::span<const double> v, double c);
void subtract_scaled_scores(std::span<double> s, std::span<const double> v, double c);

// A row's weight as every gradient consumer sees it: the weight when it is finite and positive,
// else 0 (negative, zero, NaN and infinite weights all drop the row).
inline double cleaned_sample_weight(double w) { return (w > 0.0 && w < __builtin_inf()) ? w : 0.0; }

// Multiplies g[i] and h[i] by the cleaned weight of row i, for every row of g. Nothing when
// `weights` is empty; otherwise h and weights must be at least as long as g.
void apply_sample_weights(std::span<double> g, std::span<double> h,
                          std::span<const double> weights);

}  // namespace orvane
