#include "model/dataset.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "boost/settings/eval_set.h"
#include "model/fit_driver.h"
#include "tree/binned_data.h"
#include "tree/edge_binning.h"

namespace orvane {

void bin_dataset_training_part(OrvaneDataset& d, double split_pessimism) {
  // The bin count a fit of these rows uses, so that fit_binned trains on the bins fit makes.
  const std::vector<uint8_t> flags(d.cat_features.begin(), d.cat_features.end());
  BinnedData& bins = d.bins.emplace(build_binned_data(d.x, d.n_rows, d.n_features_raw,
                                                      effective_bin_count(d.num_bins, d.n_rows),
                                                      flags, d.max_cat_bins));
  // max(value, 0) with NaN giving 0.
  bins.split_pessimism = split_pessimism > 0.0 ? split_pessimism : 0.0;
}

void bin_dataset_eval_part(OrvaneDataset& d, FillLaterVector<double>&& eval_x, uint64_t n_eval,
                           std::vector<double>&& eval_y) {
  const BinnedData& bins = d.bins.value();
  const std::vector<uint8_t> flags(d.cat_features.begin(), d.cat_features.end());
  BinnedEvalSet& e = d.eval.emplace();
  e.n_eval = n_eval;
  // Binned as the training rows were: a top-K table's pooled categories get its other bin.
  const std::vector<uint8_t> code_flags = stored_code_flags(bins);
  e.eval_bins = apply_bin_edges(eval_x, n_eval, d.n_features_raw, bins.bin_edges, code_flags);
  e.eval_lookup_bins =
      compute_cll_bins(eval_x, n_eval, d.n_features_raw, flags, code_flags, bins.bin_edges);
  e.eval_labels = std::move(eval_y);
  e.eval_raw_rows = std::move(eval_x);
}

}  // namespace orvane
