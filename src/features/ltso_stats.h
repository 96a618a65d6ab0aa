// Small numeric routines of the virtual-feature search: clipping a candidate column, the
// threshold of a one-split stump, a stump's gain judged on evaluation rows, threshold signs of
// a feature, and a correlation over the rows where both columns are finite.
//
// Every routine treats NaN and the infinities alike as not finite, uses only the first
// min(length, length) rows of two columns, adds values in the order it visits them (row order,
// or sorted order once it has sorted) and allocates its own output.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace orvane {

// A row's (feature, target) values, both finite.
struct FinitePair {
  double x;
  double y;
};

// Sorts pairs by x, ascending, keeping the row order of equal x (0.0 and -0.0 are equal): the
// order std::stable_sort gives under <, by radix passes on large inputs.
void stable_sort_by_x(std::vector<FinitePair>& pairs);

// The column with non-finite values set to 0 and finite ones clipped to the order statistics
// at indices floor((m - 1) * 0.001) and floor((m - 1) * 0.999) of the m sorted finite values;
// with fewer than two finite values only the zero-filling happens.
std::vector<double> winsorize_column(std::span<const double> values);

// The midpoint threshold of the best one-split stump of y on x over the finite pairs (stable
// sort by x; both sides at least 16 pairs; between distinct x; score S_L^2/n_L + S_R^2/n_R,
// the first of equal scores winning); none below 32 pairs or when no split scores above 0.
std::optional<double> best_stump_threshold(std::span<const double> x, std::span<const double> y);

struct StumpGain {
  double train_gain = 0.0;  // share of the training sum of squares the stump explains
  double eval_gain = 0.0;   // 1 - (evaluation squared error) / (evaluation sum of squares)
};

// The smallest leaf of the honest stump for w finite training pairs: min(max(w / 20, 8), 64).
std::size_t honest_stump_min_leaf(std::size_t finite_pairs);

// The stump that honest_stump_gain fits on the training rows: threshold, the two leaf means
// and the training gain (the part of the total sum of squares the leaf means explain).
struct HonestStump {
  double threshold = 0.0;
  double left_mean = 0.0;
  double right_mean = 0.0;
  double train_gain = 0.0;
};
std::optional<HonestStump> fit_honest_stump(std::span<const double> train_x,
                                            std::span<const double> train_y);

// The stump's evaluation gain (A - B) / A over the rows with a finite eval_y: A the raw sum of
// squares of eval_y (not re-centred), B the squared error of the stump, which predicts 0 for a
// non-finite eval_x. None with fewer than 2 such rows or A <= 1e-12.
std::optional<double> stump_eval_gain(const HonestStump& stump, std::span<const double> eval_x,
                                      std::span<const double> eval_y);

// A least-squares stump fitted on the training pairs (both leaves at least
// honest_stump_min_leaf pairs) and judged on the evaluation rows; none when the training rows
// are too few, constant or unsplittable, or the evaluation rows cannot judge it.
std::optional<StumpGain> honest_stump_gain(std::span<const double> train_x,
                                           std::span<const double> train_y,
                                           std::span<const double> eval_x,
                                           std::span<const double> eval_y);

// The signs of one feature against its threshold: -1 at or below, +1 above, NaN where the
// value is not finite.
struct SignFeature {
  std::size_t feature = 0;
  double threshold = 0.0;
  std::vector<double> signs;
};

// Walks a list of feature indices, turning each into a SignFeature; the list, the columns and
// the target are read in place and must outlive the generator.
struct SignFeatureGenerator {
  std::span<const std::size_t> features;
  std::span<const std::vector<double>> columns;
  std::span<const double> target;
  std::size_t cursor = 0;
};

// The next feature's signs, or none once the list is exhausted. The threshold is the best
// stump threshold against the target, else the median of the finite values; a feature with an
// empty column, fewer than two finite values (or finite signs) or a non-finite median is
// skipped. An index beyond the columns is an internal fault.
std::optional<SignFeature> next_sign_feature(SignFeatureGenerator& generator);

// The signed correlation over the finite pairs, each variance floored at 1e-12 (NaN too); 0.0
// below two pairs.
double finite_pair_correlation(std::span<const double> a, std::span<const double> b);

// The population variance of the finite values, sum of (x - mean)^2 / n; 0.0 below two.
double finite_population_variance(std::span<const double> values);

}  // namespace orvane
