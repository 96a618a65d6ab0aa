// Soft prediction fitted at the end of training: the leaf values are refitted for rows routed
// softly (both sides of a numeric split, with logistic weights), and the bandwidth of that
// routing is chosen on the evaluation set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "boost/end_passes/end_pass_settings.h"
#include "boost/end_passes/raw_training_rows.h"
#include "boost/settings/eval_set.h"
#include "boost/settings/served_ensemble.h"
#include "tree/binned_data.h"

namespace orvane {

// Rewrites every tree's leaf values (and their node_h_sum and node_count) so that they fit the
// training rows under soft routing with bandwidth h and per-feature scales s:
// max(soft_leaf_passes, 1) passes, each refitting tree after tree on the gradients of the soft
// ensemble (trees weighted by their tree weight x learning_rate, from the initial scores or
// base_score). A leaf's value moves by -G' / (H + lambda_reg max(10 / C, 1)) from the soft sums
// of its rows (G' soft-thresholded by l1_reg, C the summed routing weight), so that the tree's
// output, its weight x learning_rate x value, moves the margins by the learning rate's share of
// the Newton step, as a round's tree does; leaves without positive H keep everything. Nothing is
// summed when h <= 0. A tree's refit is halved back toward its old values until the soft training
// loss does not rise, else the tree keeps them. Returns the training loss sum (refit_loss_sum) of
// the soft ensemble at the end.
double apply_soft_prediction(const ServedEnsemble& ensemble, const EndPassSettings& settings,
                             const BinnedData& binned, const RawTrainingRows& rows,
                             std::span<const double> s, double h);

// The bandwidth search: with soft_leaf_bandwidth < 0 the candidates 0.3, 0.5, 0.8 and 1.2, with a
// positive one that value alone; each soft fit is measured on the raw evaluation rows and the
// first strictly better than hard routing (and than the earlier candidates) is kept, its leaves
// soft-fitted; returns its bandwidth for soft_predict_bandwidth (0.0 when none wins). Without a
// usable evaluation set a search does nothing and returns nothing, and a single value is taken
// with the trees as they are (no refit: nothing held out could judge it). A soft refit that
// ends with a higher soft training loss, or a higher evaluation loss, than the same trees routed
// softly before it is dropped (the candidate is then judged with the trees' values as they
// were). Only
// for "regression" and "binary" with w = the matrix's features and a trained ensemble; otherwise
// nothing changes and nothing is returned.
std::optional<double> search_soft_bandwidth(const ServedEnsemble& ensemble,
                                            const EndPassSettings& settings,
                                            const BinnedData& binned, const RawTrainingRows& rows,
                                            const BinnedEvalSet* eval,
                                            std::span<const double> eval_init_scores);

}  // namespace orvane
