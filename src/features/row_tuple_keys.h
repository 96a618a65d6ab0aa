// Row tuple keys: one 63-bit key per row from the row's values in an ordered tuple of raw
// columns, and the score of how well grouping rows by such keys explains a target.
//
// The keys index the cat fold evidence tables that models store and files carry, so the key
// function is part of the model file format and must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane {

// The key of a row holding NaN or an infinity in a tuple column; no finite row produces it.
inline constexpr uint64_t kMissingTupleKey = 0x8000000000000000ULL;

// One key per row of the row-major matrix x (n_rows x n_cols) from its values in `tuple`, in
// tuple order: each value is rounded to the nearest integer (halves away from zero, saturating
// to the signed 64-bit range) and folded into the hash; the result has its top bit clear.
std::vector<uint64_t> hash_row_tuples(std::span<const double> x, std::size_t n_rows,
                                      std::size_t n_cols, std::span<const uint64_t> tuple);

// How well the grouping of rows by `keys` explains the target (row-major, n_out values a row)
// around the reference means, smoothed by s > 0: the between-group sum of squares
// sum (sum_g,k - count_g x mean_k)^2 / (s + count_g), divided by (1 + ln G)^0.539 for G groups;
// 0.0 with fewer than two groups. Rows with the missing key belong to no group. Groups are
// numbered by first appearance and summed in that order, so the score is the same in every
// process.
double score_key_grouping(std::span<const uint64_t> keys, std::span<const double> target,
                          std::size_t n_out, std::span<const double> means, double s);

}  // namespace orvane
