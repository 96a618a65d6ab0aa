// Randomized split search of vector-leaf nodes: instead of scanning every threshold, each
// candidate feature offers at most three cuts drawn from hashes of the node and the feature's
// place in the candidate list, scored with the same K-output Newton gain as the full search.
// Nothing is drawn from a generator, so a node always gets the same split for the same seed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "split/vector/multi_output_split.h"
#include "tree/decision_tree.h"

namespace orvane {

// One non-empty category of a categorical feature: its per-output gradient and hessian sums.
struct CategoryVectorStats {
  std::vector<double> g;
  uint64_t bin = 0;
  std::vector<double> h;
};

// Whether category a sorts before b by the smoothed projected mean gradient,
// key = (sum_{j<k} g_j w_j + s p) / (sum of all h + s). A NaN key sorts after every number, so
// the order stays a strict weak order for the stable sort.
bool cmp_candidates_by_weighted_sum(const CategoryVectorStats& a, const CategoryVectorStats& b,
                                    uint64_t k, std::span<const double> w, double s, double p);

// The best of the drawn cuts over the candidate features (ties: the first met), or gain minus
// infinity. Reads lambda, gamma, min_child_weight (already floored) and cat_smooth from the
// search settings; `hash_base` is depth + tree seed + node. Uses the scratch's histogram and
// missing-sum areas only; the stride must cover every candidate feature's bins.
SplitCandidate find_random_multi_output_split(const MultiOutputNode& node,
                                              std::span<const uint64_t> features,
                                              const MultiOutputSearch& s, uint64_t hash_base,
                                              MultiOutputScratch& scratch);

}  // namespace orvane
