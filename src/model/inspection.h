// The inspection and edit methods of a model: tree counts and statistics, per-tree weights,
// leaf corrections and the soft-prediction bandwidth. They run on the calling thread, never
// start parallel work, and accept any model, trained or not.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/status.h"
#include "record/model.h"

namespace orvane {

// Per tree: (leaves, split nodes).
Result<std::vector<std::pair<uint64_t, uint64_t>>> tree_info(const OrvaneModel& model);

// (threshold, categorical bin-set, numeric bin-set, oblique, categorical-pair) split counts.
Result<std::array<uint64_t, 5>> split_op_counts(const OrvaneModel& model);

// (single, pair, triple, numeric, entries) counts of the lookup-table leaves.
Result<std::array<uint64_t, 5>> lookup_op_counts(const OrvaneModel& model);

// Split usage per feature: max(n_features, 1) counts.
Result<std::vector<double>> feature_split_counts(const OrvaneModel& model);

// Replaces the per-tree weights; an empty list means every tree weighs 1.0 again. The weights
// are left unchanged on failure.
Status set_tree_weights(OrvaneModel& model, std::vector<double> weights);

// Adds delta[k] to the value of leaf node_idx[k] of tree tree_idx[k], entry by entry: a failing
// entry ends the call, and the entries before it stay applied. A leaf that holds a lookup
// table outputs the table rather than its value, so delta is added to the table's default and
// to every cell as well.
Status add_leaf_corrections(OrvaneModel& model, const std::vector<uint32_t>& tree_idx,
                            const std::vector<uint32_t>& node_idx,
                            const std::vector<double>& delta);

// Post-fit setter of soft_predict_bandwidth: clamped to [0, 10], a wider range than the
// constructor's [0, 5]. NaN is kept, as the constructor keeps it: prediction walks softly only
// at a bandwidth above 0, so such a model predicts hard, and the model file writes and reads
// the NaN back. Always succeeds.
Status set_soft_predict_bandwidth(OrvaneModel& model, double bandwidth);

}  // namespace orvane
