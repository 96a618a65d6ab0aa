// Small binned matrices and gradient fixtures shared by the grower tests.
#pragma once

#include <cstdint>
#include <numeric>
#include <vector>

#include "platform/rng.h"
#include "testing/test_kit.h"
#include "tree/binned_data.h"

namespace orvane::grow_test {

using testing_util::all_rows;
using testing_util::matrix_from_codes;

// 64 rows in four quadrants of 16: feature 0 splits the halves, feature 1 the quadrants within
// each half. Gradients -3, -1, 1, 3 per quadrant, hessians 1: every split of a full depth-2 tree
// gains, the root's split on feature 0 the most.
struct QuadrantData {
  BinnedData data;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows = all_rows(64);
  std::vector<uint8_t> mask = {1, 1};
  QuadrantData() {
    std::vector<uint16_t> f0(64), f1(64);
    for (uint32_t r = 0; r < 64; ++r) {
      f0[r] = static_cast<uint16_t>(r / 32);
      f1[r] = static_cast<uint16_t>((r / 16) % 2);
      grad.push_back(-3.0 + 2.0 * (r / 16));
      hess.push_back(1.0);
    }
    data = matrix_from_codes({f0, f1});
  }
};

}  // namespace orvane::grow_test
