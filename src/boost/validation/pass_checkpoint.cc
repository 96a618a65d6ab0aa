#include "boost/validation/pass_checkpoint.h"

#include <utility>

namespace orvane {

void take_pass_checkpoint(const OrvaneModel& model, PassCheckpoint& checkpoint) {
  checkpoint.trees = model.trees;
  checkpoint.tree_weights = model.dart_tree_weights;
  checkpoint.soft_predict_bandwidth = model.soft_predict_bandwidth;
  checkpoint.cat_offset_maps = model.cat_offset_maps;
  checkpoint.taken = true;
}

void swap_pass_checkpoint(OrvaneModel& model, PassCheckpoint& checkpoint) {
  std::swap(model.trees, checkpoint.trees);
  std::swap(model.dart_tree_weights, checkpoint.tree_weights);
  std::swap(model.soft_predict_bandwidth, checkpoint.soft_predict_bandwidth);
  std::swap(model.cat_offset_maps, checkpoint.cat_offset_maps);
}

std::size_t served_round_entry(std::span<const double> history, bool truncated_to_best) {
  if (!truncated_to_best) return history.size() - 1;
  // The rule of record_validation_round: a loss strictly below the best so far (which starts at
  // the largest finite double) becomes the best; infinities and NaN never do.
  double best = 1.7976931348623157e308;
  std::size_t at = 0;
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (history[i] < best) {
      best = history[i];
      at = i;
    }
  }
  return at;
}

}  // namespace orvane
