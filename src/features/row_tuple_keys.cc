/*
 * Hashes chosen columns of a row-major matrix into one key per row, and scores how strongly a
 * target varies between the groups such keys form. Rows with a non-finite chosen value get
 * kMissingTupleKey from the first function, and the second leaves them out of every group.
 */
#include "features/row_tuple_keys.h"

#include <cmath>
#include <unordered_map>

#include "platform/hash.h"
#include "platform/numeric.h"
#include "platform/status.h"

namespace orvane {

std::vector<uint64_t> hash_row_tuples(std::span<const double> x, std::size_t n_rows,
                                      std::size_t n_cols, std::span<const uint64_t> tuple) {
  for (uint64_t c : tuple) ORVANE_CHECK(c < n_cols, "row tuple keys: column beyond the matrix");
  // Dividing the size avoids the overflow that n_rows * n_cols could hit.
  ORVANE_CHECK(x.size() / std::max<std::size_t>(n_cols, 1) >= n_rows || tuple.empty(),
               "row tuple keys: the matrix lacks rows");
  std::vector<uint64_t> keys(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) {
    const double* row = x.data() + i * n_cols;
    uint64_t h = 0x517CC1B7ULL;
    bool missing = false;
    for (uint64_t c : tuple) {
      const double v = row[c];
      if (!std::isfinite(v)) {
        missing = true;
        break;
      }
      // Rounds to nearest, halves away from zero, so 1.9999 and 2.0 share a key and 2.5 becomes 3.
      const uint64_t k = static_cast<uint64_t>(saturating_cast<int64_t>(std::round(v)));
      h = mix(h ^ (k * 0x9E3779B97F4A7C15ULL));
    }
    keys[i] = missing ? kMissingTupleKey : h >> 1;
  }
  return keys;
}

double score_key_grouping(std::span<const uint64_t> keys, std::span<const double> target,
                          std::size_t n_out, std::span<const double> means, double s) {
  ORVANE_CHECK(target.size() / std::max<std::size_t>(n_out, 1) >= keys.size() || n_out == 0,
               "key grouping: the target lacks rows");
  ORVANE_CHECK(means.size() >= n_out, "key grouping: fewer means than outputs");
  std::unordered_map<uint64_t, uint32_t> group_of;
  std::vector<double> counts;
  std::vector<double> sums;  // n_out per group
  for (std::size_t r = 0; r < keys.size(); ++r) {
    if (keys[r] == kMissingTupleKey) continue;
    // Groups are numbered by first appearance, so the number indexes counts and sums, and the
    // final summation does not depend on the map's iteration order.
    auto [it, fresh] = group_of.try_emplace(keys[r], static_cast<uint32_t>(counts.size()));
    if (fresh) {
      counts.push_back(0.0);
      sums.resize(sums.size() + n_out, 0.0);
    }
    const std::size_t g = it->second;
    counts[g] += 1.0;
    for (std::size_t k = 0; k < n_out; ++k) sums[g * n_out + k] += target[r * n_out + k];
  }
  const std::size_t n_groups = counts.size();
  if (n_groups < 2) return 0.0;
  double between = 0.0;
  for (std::size_t g = 0; g < n_groups; ++g) {
    for (std::size_t k = 0; k < n_out; ++k) {
      // The group's sum minus what the overall means predict: 4 rows summing to 10 with mean 2
      // give d = 2, adding 4 / 5 = 0.8 when s is 1.
      const double d = sums[g * n_out + k] - counts[g] * means[k];
      between += d * d / (s + counts[g]);
    }
  }
  // The divisor grows slowly with the number of groups, so a finer split needs a larger
  // between-group sum to score the same.
  return between / std::pow(1.0 + std::log(static_cast<double>(n_groups)), 0.539);
}

}  // namespace orvane
