// Evaluation rows prepared with the training bin edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/scratch_buffer.h"

namespace orvane {

struct BinnedEvalSet {
  // Feature-major codes (f * n_eval + r), one block per column of the training matrix,
  // virtual columns included; 65535 = missing.
  std::vector<uint16_t> eval_bins;
  std::vector<double> eval_labels;
  // Row-major raw rows at the training matrix's raw width: the steps that walk trees on raw
  // values (the validation loss of a whole model, the vertical prior's starting scores) read
  // them. A fit hands over its copy of eval_x; empty when the set was made without raw rows.
  FillLaterVector<double> eval_raw_rows;
  std::size_t n_eval = 0;
  // Lookup-bin codes of the rows, same layout as eval_bins; empty when not needed.
  std::vector<uint16_t> eval_lookup_bins;
};

}  // namespace orvane
