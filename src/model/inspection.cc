#include "model/inspection.h"

#include <algorithm>
#include <cmath>

#include "platform/format.h"
#include "platform/numeric.h"

namespace orvane {

// The statistics below walk the node arrays of the trees, which the tree layer provides. A
// model without trees needs none of them, so those results are exact already.

Result<std::vector<std::pair<uint64_t, uint64_t>>> tree_info(const OrvaneModel& model) {
  if (!model.trees.empty()) return Status::not_available("tree_info");
  return std::vector<std::pair<uint64_t, uint64_t>>{};
}

Result<std::array<uint64_t, 5>> split_op_counts(const OrvaneModel& model) {
  // An untrained model counts nothing, whatever trees a model file gave it.
  if (!is_trained(model) || model.trees.empty()) return std::array<uint64_t, 5>{};
  return Status::not_available("split_op_counts");
}

Result<std::array<uint64_t, 5>> lookup_op_counts(const OrvaneModel& model) {
  if (!model.trees.empty()) return Status::not_available("lookup_op_counts");
  return std::array<uint64_t, 5>{};
}

Result<std::vector<double>> feature_split_counts(const OrvaneModel& model) {
  if (!model.trees.empty()) return Status::not_available("feature_split_counts");
  return std::vector<double>(std::max<uint64_t>(model.n_features, 1), 0.0);
}

Status set_tree_weights(OrvaneModel& model, std::vector<double> weights) {
  if (weights.empty()) {
    model.dart_tree_weights.clear();
    return Status::ok();
  }
  if (weights.size() != model.trees.size()) {
    return Status::value_error(
        format_message("tree weight length ({}) must equal number of trees ({})", weights.size(),
                       model.trees.size()));
  }
  // Negative zero passes: it compares equal to zero.
  for (double w : weights) {
    if (!std::isfinite(w) || w < 0.0) {
      return Status::value_error("tree weights must be finite and non-negative");
    }
  }
  model.dart_tree_weights = std::move(weights);
  return Status::ok();
}

Status add_leaf_corrections(OrvaneModel& model, const std::vector<uint32_t>& tree_idx,
                            const std::vector<uint32_t>& node_idx,
                            const std::vector<double>& delta) {
  if (tree_idx.size() != node_idx.size() || tree_idx.size() != delta.size()) {
    return Status::value_error("tree_idx, node_idx and delta must have equal lengths");
  }
  for (std::size_t k = 0; k < tree_idx.size(); ++k) {
    const uint32_t t = tree_idx[k];
    if (t >= model.trees.size()) {
      return Status::value_error(
          format_message("tree_idx {} out of range ({} trees)", t, model.trees.size()));
    }
    // Checking the node and adding to its value needs the tree's node arrays.
    return Status::not_available("add_leaf_corrections");
  }
  return Status::ok();
}

Status set_soft_predict_bandwidth(OrvaneModel& model, double bandwidth) {
  if (std::isnan(bandwidth)) return Status::value_error("soft_predict_bandwidth cannot be NaN");
  model.soft_predict_bandwidth = clamp_keep_nan(bandwidth, 0.0, 10.0);
  return Status::ok();
}

}  // namespace orvane
