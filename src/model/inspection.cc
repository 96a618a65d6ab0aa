#include "model/inspection.h"

#include <algorithm>
#include <cmath>

#include "platform/format.h"
#include "platform/numeric.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

namespace {

bool is_split_node(const DecisionTree& t, std::size_t n) {
  return t.split_features[n] != kLeafNode;
}

// Entry n of a per-node list, or `missing` when the list does not reach it (a tree from a model
// file is checked to have full lists, but the counts need not rely on it).
template <class T>
T entry_or(const std::vector<T>& list, std::size_t n, T missing) {
  return n < list.size() ? list[n] : missing;
}

}  // namespace

Result<std::vector<std::pair<uint64_t, uint64_t>>> tree_info(const OrvaneModel& model) {
  std::vector<std::pair<uint64_t, uint64_t>> info;
  info.reserve(model.trees.size());
  for (const DecisionTree& t : model.trees) {
    uint64_t splits = 0;
    for (std::size_t n = 0; n < t.split_features.size(); ++n) splits += is_split_node(t, n);
    info.emplace_back(t.split_features.size() - splits, splits);
  }
  return info;
}

Result<std::array<uint64_t, 5>> split_op_counts(const OrvaneModel& model) {
  std::array<uint64_t, 5> counts{};
  // An untrained model counts nothing, whatever trees a model file gave it.
  if (!is_trained(model)) return counts;
  const std::vector<uint8_t>& categorical = model.binned.value().is_categorical;
  for (const DecisionTree& t : model.trees) {
    for (std::size_t n = 0; n < t.split_features.size(); ++n) {
      if (!is_split_node(t, n)) continue;
      const uint32_t f = t.split_features[n];
      std::size_t kind;
      if (entry_or(t.is_oblique_split, n, false)) {
        kind = 3;  // oblique
      } else if (entry_or(t.cat_pair_feat2, n, kNoFeature) != kNoFeature) {
        kind = 4;  // categorical pair
      } else if (!entry_or(t.is_cat_split, n, false)) {
        kind = 0;  // threshold
      } else if (f >= categorical.size() || categorical[f] != 0) {
        kind = 1;  // bin set on a categorical or an appended column
      } else {
        kind = 2;  // bin set on a numeric column (an interval)
      }
      ++counts[kind];
    }
  }
  return counts;
}

Result<std::array<uint64_t, 5>> lookup_op_counts(const OrvaneModel& model) {
  std::array<uint64_t, 5> counts{};  // single, pair, triple, numeric, entries
  for (const DecisionTree& t : model.trees) {
    for (const std::optional<CatLookup>& lookup : t.cat_lookups) {
      if (!lookup) continue;
      counts[4] += lookup->bin_values.size();
      if (lookup->is_numeric) {
        ++counts[3];
      } else if (lookup->feature3 != kNoFeature) {
        ++counts[2];
      } else if (lookup->feature2 == kNoFeature) {
        ++counts[0];
      } else {
        ++counts[1];
      }
    }
  }
  return counts;
}

Result<std::vector<double>> feature_split_counts(const OrvaneModel& model) {
  std::vector<double> counts(std::max<uint64_t>(model.n_features, 1), 0.0);
  auto count = [&](uint32_t f) {
    if (f < counts.size()) counts[f] += 1.0;
  };
  for (const DecisionTree& t : model.trees) {
    for (std::size_t n = 0; n < t.split_features.size(); ++n) {
      if (!is_split_node(t, n)) continue;
      if (entry_or(t.is_oblique_split, n, false)) {
        // Both features of the pair; an unset one (kNoFeature) is beyond the list.
        count(entry_or(t.oblique_features, 2 * n, kNoFeature));
        count(entry_or(t.oblique_features, 2 * n + 1, kNoFeature));
      } else {
        count(t.split_features[n]);
      }
    }
  }
  return counts;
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
  // Any finite weight is taken, negative ones included: the corrective block refit writes
  // multipliers below zero, and a model's own weights must go back in.
  for (std::size_t t = 0; t < weights.size(); ++t) {
    if (!std::isfinite(weights[t])) {
      return Status::value_error(
          format_message("tree weights must be finite: weight {} is {}", t, weights[t]));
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
  // A NaN or infinite leaf value turns every prediction through the leaf into NaN or infinity,
  // so such deltas are refused before any correction is applied, as set_tree_weights refuses
  // non-finite weights.
  for (std::size_t k = 0; k < delta.size(); ++k) {
    if (!std::isfinite(delta[k])) {
      return Status::value_error(
          format_message("leaf corrections must be finite: delta {} is {}", k, delta[k]));
    }
  }
  for (std::size_t k = 0; k < tree_idx.size(); ++k) {
    const uint32_t t = tree_idx[k];
    if (t >= model.trees.size()) {
      return Status::value_error(
          format_message("tree_idx {} out of range ({} trees)", t, model.trees.size()));
    }
    DecisionTree& tree = model.trees[t];
    const uint32_t n = node_idx[k];
    if (n >= tree.values.size()) {
      return Status::value_error(format_message("node_idx {} out of range for tree {}", n, t));
    }
    if (n < tree.split_features.size() && is_split_node(tree, n)) {
      return Status::value_error(format_message("node {} of tree {} is not a leaf", n, t));
    }
    // Finite values and deltas can still sum beyond the largest double.
    if (!std::isfinite(tree.values[n] + delta[k])) {
      return Status::value_error(format_message(
          "leaf corrections must be finite: delta {} takes leaf {} of tree {} beyond the largest "
          "float",
          k, n, t));
    }
    tree.values[n] += delta[k];
    // A lookup-table leaf outputs its table, never its value: the correction goes to every
    // cell and to the default as well, so that the leaf's output moves by delta for every row.
    if (n < tree.cat_lookups.size() && tree.cat_lookups[n]) {
      CatLookup& lookup = *tree.cat_lookups[n];
      lookup.default_value += delta[k];
      for (double& v : lookup.bin_values) v += delta[k];
    }
  }
  return Status::ok();
}

Status set_soft_predict_bandwidth(OrvaneModel& model, double bandwidth) {
  model.soft_predict_bandwidth = clamp_keep_nan(bandwidth, 0.0, 10.0);
  return Status::ok();
}

}  // namespace orvane
