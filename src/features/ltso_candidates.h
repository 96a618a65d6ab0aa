// Candidate virtual features for the search: hinges, ratios and differences of numeric
// features, threshold gates, Walsh sign products of two or three features, and per-level
// statistics of a numeric feature grouped by a categorical one.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "tree/virtual_feature.h"

namespace orvane {

// What build_ltso_candidates reads besides the columns and the target.
struct LtsoCandidateSettings {
  double ratio_eps_scale = 0.001;  // Ratio denominators: eps_floor = max(scale * sd, 1e-6)
  double level_shrinkage = 10.0;   // pseudo-count pulling per-level statistics to the global one
  bool walsh_only = false;         // only Walsh products
  bool walsh_enabled = true;       // the Walsh family at all
  std::size_t pair_beam = 32;      // Walsh pairs kept (at least 1 is kept)
  std::size_t triple_beam = 16;    // Walsh triples kept; 0 builds none
};

// One candidate as planned: its definition and whether its columns are clipped by
// winsorize_column (hinges, ratios, gates and deviations from the level mean are; differences,
// Walsh products and the level mean and spread are not).
struct LtsoCandidatePlan {
  VirtualFeatureDef def;
  bool clipped = false;
};

// A planned candidate with its values on the training rows and, when evaluation columns are
// given, on the evaluation rows.
struct VirtualFeatureCandidate {
  std::vector<double> column;
  VirtualFeatureDef def;
  std::optional<std::vector<double>> eval_column;
};

// Every candidate in generation order (the order decides ties in the search): hinges and
// numeric pairs per selected feature, then gates on the stump thresholds, then Walsh pairs and
// deduplicated triples under the beams, then per-level statistics for categorical features of
// at most 128 distinct finite values. `selected` and `categorical` are indices into `columns`
// (one column per raw feature, all of one length); `target` is the centred training target.
// An index beyond the columns is an internal fault. Heavy steps run on the current pool; the
// plan does not depend on the thread count.
std::vector<LtsoCandidatePlan> plan_ltso_candidates(std::span<const std::vector<double>> columns,
                                                    std::span<const std::size_t> selected,
                                                    std::span<const std::size_t> categorical,
                                                    std::span<const double> target,
                                                    const LtsoCandidateSettings& settings);

// A candidate's column over `columns`: the definition's column evaluation, clipped when the
// plan says so. Recomputing it gives the same bits every time.
std::vector<double> ltso_candidate_column(const LtsoCandidatePlan& plan,
                                          std::span<const std::vector<double>> columns);

// The planned candidates with their training and evaluation columns, all held at once.
std::vector<VirtualFeatureCandidate> build_ltso_candidates(
    std::span<const std::vector<double>> columns, std::span<const std::size_t> selected,
    std::span<const std::size_t> categorical, std::span<const double> target,
    const std::vector<std::vector<double>>* eval_columns, const LtsoCandidateSettings& settings);

}  // namespace orvane
