// The margins of raw rows under a trained model: the engine behind `predict`.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/fork_safe_lock.h"
#include "platform/status.h"
#include "record/model.h"

namespace orvane {

// What a prediction needs of the model alone: how tree outputs become row values, the walk of
// every tree and the compact copies those walks run on. Making it visits every node of every
// tree, which costs far more than the walks of a few rows, so a model that predicts again and
// again keeps it (PredictionCache). It refers to the model's trees and training matrix and is
// valid while the model stays as it was.
struct PreparedPrediction;

// Keeps the prepared prediction of one model between calls. It is made by the first call that
// needs it, with no lock held while it is made, and then shared by every later call; calls
// that run at the same time (shared borrows of the model) may each make one, and the last
// one made is kept. Whoever changes the model must clear the cache first: the model object
// does so whenever it takes an exclusive borrow, which every change needs.
// Whether a prediction may walk the trees softly (predict, when the model has a bandwidth) or
// walks them hard whatever the model holds (the truncated and checkpoint predictions).
enum class TreeWalks : uint8_t { kHardOnly, kSoftAllowed };

class PredictionCache {
 public:
  PredictionCache() = default;
  PredictionCache(const PredictionCache&) = delete;
  PredictionCache& operator=(const PredictionCache&) = delete;

  // The prepared prediction of `model` for rows of n_cols columns: the kept one when it was
  // made for them, else a new one, which is kept. The model must be trained. A model with a
  // bandwidth keeps one prepared prediction of each kind of `walks`.
  std::shared_ptr<const PreparedPrediction> prepared(const OrvaneModel& model, std::size_t n_cols,
                                                     TreeWalks walks);

  void clear();

 private:
  // Takes the lock; in a child forked while another thread held it, the kept predictions may be
  // half-replaced, so they are forgotten (leaked) rather than used.
  void lock();

  // Not a std::mutex: a fork while another thread predicts must not leave the child's copy
  // locked for good.
  ForkSafeLock lock_;
  std::shared_ptr<const PreparedPrediction> kept_[2];  // hard walks, soft walks
};

// One value per row (K per row, row by row, for "multiclass"): the row's start (its init
// score, the vertical prior's margin, or the base score) plus every tree's output times its
// weight and the step, then the categorical offsets of "binary" models and exp for "poisson".
// x is row-major (n_rows x n_cols). Rows run in parallel on the current pool; the model must
// be trained and init_score, when given, already checked for its length. The model's prepared
// prediction comes from `cache`.
Result<std::vector<double>> predict_margins(const OrvaneModel& model, PredictionCache& cache,
                                            std::span<const double> x, std::size_t n_rows,
                                            std::size_t n_cols,
                                            const std::optional<std::vector<double>>& init_score);

// The same, preparing the model for this call alone.
Result<std::vector<double>> predict_margins(const OrvaneModel& model, std::span<const double> x,
                                            std::size_t n_rows, std::size_t n_cols,
                                            const std::optional<std::vector<double>>& init_score);

// The values of the first min(n_trees, trees) trees: as predict_margins with the trees walked
// hard (never softly) and without the categorical offsets of "binary" models; exp for
// "poisson" still applies.
Result<std::vector<double>> predict_truncated_margins(
    const OrvaneModel& model, PredictionCache& cache, std::span<const double> x, std::size_t n_rows,
    std::size_t n_cols, const std::optional<std::vector<double>>& init_score, uint64_t n_trees);

// The truncated values of every checkpoint from one walk of each row: checkpoint i of row r at
// i x n_rows + r, checkpoint i counting min(checkpoints[i], trees) trees. Not for
// "multiclass"; init_score, when given, holds one value per row.
Result<std::vector<double>> predict_checkpoint_margins(
    const OrvaneModel& model, PredictionCache& cache, std::span<const double> x, std::size_t n_rows,
    std::size_t n_cols, const std::optional<std::vector<double>>& init_score,
    std::span<const uint64_t> checkpoints);

// Raw-value predictions: every tree walked on the raw values of the rows (never binned, never
// softly), its output times the step alone (no tree weights), from the vertical prior's margin
// or the base score (the class base scores for "multiclass"), without categorical offsets or
// exp. The masked form walks tree t when t >= mask.size() or mask[t] != 0; averaged class
// probabilities divide each class's sum by the trees of the class it walked. The pruned form
// walks every tree, with inner-node shrinkage of strength tau when tau > 0.
Result<std::vector<double>> predict_masked_margins(const OrvaneModel& model,
                                                   std::span<const double> x, std::size_t n_rows,
                                                   std::size_t n_cols,
                                                   std::span<const uint8_t> mask);
Result<std::vector<double>> predict_pruned_margins(const OrvaneModel& model,
                                                   std::span<const double> x, std::size_t n_rows,
                                                   std::size_t n_cols, double tau);

// The leaf each row reaches in each tree on its raw values, row-major (row r, tree t at
// r x trees + t).
Result<std::vector<uint32_t>> predict_leaf_indices(const OrvaneModel& model,
                                                   std::span<const double> x, std::size_t n_rows,
                                                   std::size_t n_cols);

// Whether the model has derived columns that prediction must re-create.
bool has_derived_columns(const OrvaneModel& model);

}  // namespace orvane
