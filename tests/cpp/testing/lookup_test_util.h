// Matrices with lookup-bin codes for the lookup-table tests: categorical columns get their
// codes as lookup-bin codes too, numeric columns get none.
#pragma once

#include <vector>

#include "testing/split_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane::split_test {

inline BinnedData lookup_binned(const std::vector<Column>& columns) {
  BinnedData b = make_binned(columns);
  b.cll_hash_bins.assign(b.bin_indices.size(), 0);
  b.cll_is_categorical.assign(columns.size(), 0);
  b.cll_n_bins.assign(columns.size(), 0);
  for (std::size_t f = 0; f < columns.size(); ++f) {
    if (!columns[f].categorical) continue;
    b.cll_is_categorical[f] = 1;
    b.cll_n_bins[f] = columns[f].n_bins;
    for (std::size_t r = 0; r < b.n_rows; ++r) {
      b.cll_hash_bins[f * b.n_rows + r] = columns[f].codes[r];
    }
  }
  return b;
}

using testing_util::one_leaf_tree;

}  // namespace orvane::split_test
