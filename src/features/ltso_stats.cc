/*
 * Turns raw columns into what the virtual-feature search needs: clipped values, split thresholds,
 * signs, stump gains and correlations. The functions keep no state of their own; next_sign_feature
 * alone carries progress between calls, in the caller's generator. Both stump fits count the
 * finite pairs first, then sort them by feature value and sweep once with running sums, so a split
 * is scored in constant time. A stump is fitted on training rows alone, and the evaluation rows
 * are used afterwards to score it.
 */
#include "features/ltso_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "platform/status.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Pair = FinitePair;

// Below this many pairs a comparison sort is as fast as the radix passes.
constexpr std::size_t kRadixSortMin = 4096;

// A key whose unsigned order is the order of finite doubles under <: -0.0 is first made 0.0
// (the two compare equal), then negative values have every bit flipped and the others the
// sign bit set.
uint64_t order_key(double x) {
  // Flipping all bits of a negative value reverses the order of magnitudes, and the sign bit puts
  // the others above them: -2.0 becomes 0x3FFFFFFFFFFFFFFF, -1.0 becomes 0x400FFFFFFFFFFFFF and
  // 1.0 becomes 0xBFF0000000000000.
  const uint64_t bits = std::bit_cast<uint64_t>(x + 0.0);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// The finite pairs of the first min(|x|, |y|) rows, stably sorted by x.
std::vector<Pair> sorted_finite_pairs(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = std::min(x.size(), y.size());
  std::vector<Pair> pairs;
  pairs.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Non-finite values must go before sorting: a NaN would break the strict weak ordering the
    // comparison sort needs.
    if (std::isfinite(x[r]) && std::isfinite(y[r])) pairs.push_back({x[r], y[r]});
  }
  stable_sort_by_x(pairs);
  return pairs;
}

// Uses the same test as sorted_finite_pairs, so the count equals the size of the sorted list.
// Callers rely on this to turn down short inputs before paying for the allocation and the sort.
std::size_t count_finite_pairs(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = std::min(x.size(), y.size());
  std::size_t count = 0;
  for (std::size_t r = 0; r < n; ++r) count += std::isfinite(x[r]) && std::isfinite(y[r]);
  return count;
}

}  // namespace

void stable_sort_by_x(std::vector<FinitePair>& pairs) {
  const std::size_t n = pairs.size();
  if (n < kRadixSortMin) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& a, const Pair& b) { return a.x < b.x; });
    return;
  }
  // Least-significant-digit radix sort of (key, row) items over six 11-bit digits (small
  // enough tables to stay in cache): each pass is stable, so equal keys keep their row order.
  // A digit all items share is skipped.
  struct Item {
    uint64_t key;
    uint64_t row;
  };
  constexpr int kDigitBits = 11;
  // Six digits of 11 bits span 66 bits, enough for the 64-bit key; the last digit holds just the
  // top 9 bits.
  constexpr int kDigits = 6;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  constexpr uint64_t kMask = kBuckets - 1;
  std::vector<Item> items(n), scratch(n);
  std::vector<std::size_t> counts(kDigits * kBuckets, 0);
  for (std::size_t r = 0; r < n; ++r) {
    const uint64_t key = order_key(pairs[r].x);
    items[r] = {key, r};
    // The histograms of all six digits can be taken in one pass because later passes reorder the
    // items without changing how often a digit value occurs.
    for (int d = 0; d < kDigits; ++d) ++counts[d * kBuckets + ((key >> (kDigitBits * d)) & kMask)];
  }
  for (int d = 0; d < kDigits; ++d) {
    const int shift = kDigitBits * d;
    std::size_t* count = counts.data() + d * kBuckets;
    if (count[(items[0].key >> shift) & kMask] == n) continue;
    std::size_t start = 0;
    // Replaces each bucket's count by its first output slot: counts 3, 0, 2 become starts 0, 3, 3.
    // The scatter below then advances a bucket's slot after each item, and walking the items
    // forwards is what keeps the pass stable.
    for (std::size_t b = 0; b < kBuckets; ++b) start += std::exchange(count[b], start);
    for (const Item& item : items) scratch[count[(item.key >> shift) & kMask]++] = item;
    items.swap(scratch);
  }
  std::vector<Pair> sorted(n);
  for (std::size_t k = 0; k < n; ++k) sorted[k] = pairs[items[k].row];
  pairs.swap(sorted);
}

std::vector<double> winsorize_column(std::span<const double> values) {
  std::vector<double> finite;
  finite.reserve(values.size());
  for (double v : values) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  std::vector<double> out(values.begin(), values.end());
  if (finite.size() < 2) {
    for (double& v : out) {
      if (!std::isfinite(v)) v = 0.0;
    }
    return out;
  }
  // The two order statistics of the sorted values, found without sorting them all.
  const double last = static_cast<double>(finite.size() - 1);
  // The indices round down, so for 1000 finite values they are 0 and 998: the largest value is
  // clipped and the smallest is not.
  const std::size_t lo_at = static_cast<std::size_t>(last * 0.001);
  const std::size_t hi_at = static_cast<std::size_t>(last * 0.999);
  std::nth_element(finite.begin(), finite.begin() + hi_at, finite.end());
  const double hi = finite[hi_at];
  // The first selection left nothing above hi in front of hi_at, so the lower statistic is sought
  // there alone. That range excludes hi_at itself, hence the fallback to hi when the indices meet:
  // with two finite values both are 0 and the larger is clipped to the smaller.
  std::nth_element(finite.begin(), finite.begin() + lo_at, finite.begin() + hi_at);
  const double lo = lo_at < hi_at ? finite[lo_at] : hi;
  for (double& v : out) {
    if (!std::isfinite(v)) {
      v = 0.0;
    } else if (v < lo) {
      v = lo;
    } else if (v > hi) {
      v = hi;
    }
  }
  return out;
}

std::optional<double> best_stump_threshold(std::span<const double> x, std::span<const double> y) {
  constexpr std::size_t kMinSide = 16;
  if (count_finite_pairs(x, y) < 2 * kMinSide) return std::nullopt;
  const std::vector<Pair> pairs = sorted_finite_pairs(x, y);
  const std::size_t n = pairs.size();
  double total = 0.0;
  for (const Pair& p : pairs) total += p.y;
  double left = 0.0, best = 0.0;
  std::optional<double> threshold;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    // The sum grows before the skip below, because a position that cannot be a split still belongs
    // to the left side of later ones. With exactly 32 pairs the only possible split is at k = 15.
    left += pairs[k].y;
    const std::size_t n_left = k + 1, n_right = n - n_left;
    if (n_left < kMinSide || n_right < kMinSide || pairs[k].x == pairs[k + 1].x) continue;
    const double right = total - left;
    const double score =
        left * left / static_cast<double>(n_left) + right * right / static_cast<double>(n_right);
    if (score > best) {
      best = score;
      threshold = (pairs[k].x + pairs[k + 1].x) * 0.5;
    }
  }
  return threshold;
}

std::size_t honest_stump_min_leaf(std::size_t finite_pairs) {
  // Up to 179 pairs give 8, 400 give 20, and 1280 or more give 64.
  return std::min<std::size_t>(std::max<std::size_t>(finite_pairs / 20, 8), 64);
}

std::optional<HonestStump> fit_honest_stump(std::span<const double> train_x,
                                            std::span<const double> train_y) {
  const std::size_t finite_pairs = count_finite_pairs(train_x, train_y);
  const std::size_t m = honest_stump_min_leaf(finite_pairs);
  // As m is at least 8, fewer than 16 pairs give no stump.
  if (finite_pairs < std::max<std::size_t>(2 * m, 2)) return std::nullopt;
  const std::vector<Pair> pairs = sorted_finite_pairs(train_x, train_y);
  const std::size_t n = pairs.size();
  const double nd = static_cast<double>(n);
  double s = 0.0, q = 0.0;
  for (const Pair& p : pairs) {
    s += p.y;
    q += p.y * p.y;
  }
  const double sst = q - s * s / nd;
  // Written as a negation so that a NaN sum of squares is turned down together with a constant
  // target.
  if (!(sst > 1e-12)) return std::nullopt;
  double s_left = 0.0, q_left = 0.0, best = 0.0;
  HonestStump stump;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    s_left += pairs[k].y;
    q_left += pairs[k].y * pairs[k].y;
    const std::size_t n_left = k + 1, n_right = n - n_left;
    if (n_left < m || n_right < m || pairs[k].x == pairs[k + 1].x) continue;
    const double nl = static_cast<double>(n_left), nr = static_cast<double>(n_right);
    const double s_right = s - s_left;
    // Total squared error minus the errors left around the two leaf means. Eight pairs with y = -1
    // followed by eight with y = 1 give sst = 16 and no error in either leaf, so the gain is 16
    // and train_gain becomes 1.
    const double gain =
        sst - (q_left - s_left * s_left / nl) - ((q - q_left) - s_right * s_right / nr);
    if (gain > best) {
      best = gain;
      stump.threshold = (pairs[k].x + pairs[k + 1].x) * 0.5;
      stump.left_mean = s_left / nl;
      stump.right_mean = s_right / nr;
    }
  }
  if (!(best > 0.0)) return std::nullopt;
  stump.train_gain = best / std::max(sst, 1e-12);
  return stump;
}

std::optional<double> stump_eval_gain(const HonestStump& stump, std::span<const double> eval_x,
                                      std::span<const double> eval_y) {
  const std::size_t n = std::min(eval_x.size(), eval_y.size());
  double a = 0.0, b = 0.0;
  std::size_t counted = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const double y = eval_y[r];
    if (!std::isfinite(y)) continue;
    const double x = eval_x[r];
    // A value equal to the threshold goes left, the same side that next_sign_feature marks -1.
    const double prediction =
        !std::isfinite(x) ? 0.0 : (x > stump.threshold ? stump.right_mean : stump.left_mean);
    a += y * y;
    b += (y - prediction) * (y - prediction);
    ++counted;
  }
  if (counted < 2 || !(a > 1e-12)) return std::nullopt;
  // Targets 2 and -2 predicted as 1 and -1 give a = 8, b = 2 and a gain of 0.75; with the
  // predictions swapped b is 18 and the gain -1.25, worse than predicting 0.
  return (a - b) / a;
}

std::optional<StumpGain> honest_stump_gain(std::span<const double> train_x,
                                           std::span<const double> train_y,
                                           std::span<const double> eval_x,
                                           std::span<const double> eval_y) {
  const std::optional<HonestStump> stump = fit_honest_stump(train_x, train_y);
  if (!stump) return std::nullopt;
  const std::optional<double> eval_gain = stump_eval_gain(*stump, eval_x, eval_y);
  if (!eval_gain) return std::nullopt;
  return StumpGain{stump->train_gain, *eval_gain};
}

std::optional<SignFeature> next_sign_feature(SignFeatureGenerator& g) {
  while (g.cursor < g.features.size()) {
    // The cursor moves on before the feature is examined, so a skipped feature is not visited
    // again and the next call resumes after the one returned.
    const std::size_t f = g.features[g.cursor++];
    ORVANE_CHECK(f < g.columns.size(), "sign feature " + std::to_string(f) + " of " +
                                           std::to_string(g.columns.size()) + " columns");
    const std::vector<double>& column = g.columns[f];
    if (column.empty()) continue;
    std::optional<double> threshold = best_stump_threshold(column, g.target);
    // Reached with fewer than 32 finite pairs or when no split scores, as in a constant column,
    // whose median then gives every finite row the sign -1. For 1, 2, 3, 10 the median is 2.5.
    if (!threshold) {
      std::vector<double> finite;
      for (double v : column) {
        if (std::isfinite(v)) finite.push_back(v);
      }
      if (finite.size() < 2) continue;
      std::sort(finite.begin(), finite.end());
      const std::size_t mid = finite.size() / 2;
      const double median =
          finite.size() % 2 == 1 ? finite[mid] : (finite[mid - 1] + finite[mid]) * 0.5;
      // The sum of two huge middle values can overflow to infinity, which would not separate any
      // rows.
      if (!std::isfinite(median)) continue;
      threshold = median;
    }
    SignFeature item{f, *threshold, std::vector<double>(column.size())};
    std::size_t finite_signs = 0;
    for (std::size_t r = 0; r < column.size(); ++r) {
      const double x = column[r];
      if (!std::isfinite(x)) {
        // Keeps the signs aligned with the column's rows while letting finite_pair_correlation
        // pass over this one.
        item.signs[r] = kNaN;
      } else {
        item.signs[r] = x > item.threshold ? 1.0 : -1.0;
        ++finite_signs;
      }
    }
    if (finite_signs < 2) continue;
    return item;
  }
  return std::nullopt;
}

double finite_pair_correlation(std::span<const double> a, std::span<const double> b) {
  const std::size_t len = std::min(a.size(), b.size());
  std::size_t n = 0;
  double sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
  for (std::size_t r = 0; r < len; ++r) {
    const double x = a[r], y = b[r];
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    ++n;
    sa += x;
    sb += y;
    saa += x * x;
    sbb += y * y;
    sab += x * y;
  }
  if (n < 2) return 0.0;
  const double nd = static_cast<double>(n);
  const double ma = sa / nd, mb = sb / nd;
  // fmax ignores a NaN variance, which so takes the floor as well.
  const double va = std::fmax(saa / nd - ma * ma, 1e-12);
  // The floors keep a constant column from causing a division by zero. For a = 1, 2, 3 and b = 2,
  // 4, 6 the variances are 2/3 and 8/3 and the covariance 4/3, so the result is 1.
  const double vb = std::fmax(sbb / nd - mb * mb, 1e-12);
  return (sab / nd - ma * mb) / std::sqrt(va * vb);
}

double finite_population_variance(std::span<const double> values) {
  double sum = 0.0;
  std::size_t n = 0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    sum += v;
    ++n;
  }
  if (n < 2) return 0.0;
  const double nd = static_cast<double>(n);
  const double mean = sum / nd;
  double squares = 0.0;
  for (double v : values) {
    // Taking deviations from a mean found in a first pass loses less precision than subtracting
    // the squared mean from the mean square when values are large and close together.
    if (std::isfinite(v)) squares += (v - mean) * (v - mean);
  }
  return squares / nd;
}

}  // namespace orvane
