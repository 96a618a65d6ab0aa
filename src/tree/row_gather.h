// The binned matrix of a list of rows, copied in list order, with their gradients and hessians:
// a tree grown on a sample whose rows lie all over the matrix (a gradient-based sample lists
// them by score) reads each row's codes and gradients once per node it passes through, every
// read a cache miss; grown on the copy, the same tree reads them in order. Row k of the copy is
// row rows[k] of the source, so that every sum over the copy's rows 0 .. m - 1 adds the same
// values in the same order as the same sum over the listed rows.
#pragma once

#include <cstdint>
#include <span>

#include "platform/scratch_buffer.h"
#include "tree/binned_data.h"

namespace orvane {

// Whether a matrix can be copied by rows: it has the one-byte row-major codes (so no code is
// missing), no categorical column (whose lookup layer the copy does not carry) and no column
// marked as having missing values (whose sparse index it does not carry either).
bool rows_can_be_gathered(const BinnedData& source);

// The copy and its vectors, kept by the caller from one tree to the next so that they are
// allocated once.
struct SampleRowCopy {
  BinnedData data;
  FillLaterVector<double> grad;
  FillLaterVector<double> hess;
  // What it was copied from: the listed rows and the vectors (a caller that reads the copy in
  // their place checks that they are still the ones it means; clear() forgets them).
  std::span<const uint32_t> rows;
  const double* grad_from = nullptr;
  const double* hess_from = nullptr;

  void clear() {
    rows = {};
    grad_from = nullptr;
    hess_from = nullptr;
  }
};

// Copies the listed rows of `source` (rows_can_be_gathered must hold; rows may repeat) into
// out.data, in list order, with grad[rows[k]] and hess[rows[k]] into out.grad[k] and
// out.hess[k]: the column-major and row-major codes, and every per-column record of the source
// but the lookup layer and the sparse index, which it has no use for. Runs on the pool; the
// copy does not depend on the thread count.
void gather_rows(const BinnedData& source, std::span<const double> grad,
                 std::span<const double> hess, std::span<const uint32_t> rows, SampleRowCopy& out);

}  // namespace orvane
