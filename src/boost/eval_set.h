// Evaluation rows prepared with the training bin edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

struct BinnedEvalSet {
  // Feature-major codes (f * n_eval + r), one block per column of the training matrix,
  // virtual columns included; 65535 = missing.
  std::vector<uint16_t> eval_bins;
  std::vector<double> eval_labels;
  // Row-major raw rows, kept only when a later step needs them (empty otherwise).
  std::vector<double> eval_raw_rows;
  std::size_t n_eval = 0;
  // Lookup-bin codes of the rows, same layout as eval_bins; empty when not needed.
  std::vector<uint16_t> eval_lookup_bins;
};

}  // namespace orvane
