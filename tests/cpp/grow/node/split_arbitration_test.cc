// The depth-wise grower's arbitration of a node's candidate: interval against plain splits, and
// held-out rows. (The lookahead is tested through the grower, on an interaction it must see;
// here only the partition it hands the grower.)
#include "grow/node/split_arbitration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "split/histogram/histogram.h"
#include "testing/grow_test_util.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using grow_test::all_rows;
using grow_test::matrix_from_codes;

// One numeric feature of ten codes, code = row % 10, and gradients from a per-code signal plus
// a small deterministic wobble; hessians 1.
struct OneFeature {
  BinnedData data;
  std::vector<double> grad;
  std::vector<double> hess;
  std::vector<uint32_t> rows;
  GrowParams params;
  std::vector<uint64_t> features = {0};
  HistogramPool pool;
  NodeHistogram histogram;

  OneFeature(std::size_t n, double (*signal)(uint16_t code)) {
    std::vector<uint16_t> codes(n);
    for (std::size_t r = 0; r < n; ++r) {
      codes[r] = static_cast<uint16_t>(r % 10);
      grad.push_back(signal(codes[r]) + 0.01 * static_cast<double>((r * 7) % 5));
      hess.push_back(1.0);
    }
    data = matrix_from_codes({codes});
    rows = all_rows(n);
    pool = make_histogram_pool(data, features);
    histogram = histogram_pool_acquire(pool);
    build_node_histograms(data, {grad, hess, rows}, histogram, /*sparse_blocks=*/false);
  }

  NodeContext context(bool interval) const {
    NodeContext c;
    c.data = &data;
    c.grad = grad;
    c.hess = hess;
    c.params = &params;
    c.stride = histogram_stride(data);
    c.rows = rows;
    c.histogram = &histogram;
    for (const uint32_t r : rows) {
      c.grad_sum += grad[r];
      c.hess_sum += hess[r];
    }
    c.features = features;
    c.interval = interval;
    return c;
  }
};

// A categorical mask over the numeric feature's codes: an interval split.
SplitCandidate interval_candidate(std::vector<uint16_t> left_codes, double gain) {
  SplitCandidate c;
  c.feature = 0;
  c.is_categorical = true;
  c.left_mask = {0};
  for (const uint16_t code : left_codes) c.left_mask[0] |= uint64_t{1} << code;
  c.gain = gain;
  return c;
}

TEST(SplitArbitrationTest, IntervalSplitsMustBeatThePlainSplitOnAHashedHalf) {
  // A band in the middle of the codes, which no threshold isolates, against a step, which the
  // threshold split at code 4 captures as well as the interval [0, 4] does.
  auto band = [](uint16_t code) { return code >= 3 && code <= 5 ? 2.0 : -0.5; };
  auto step = [](uint16_t code) { return code <= 4 ? -1.0 : 1.0; };
  struct Case {
    const char* name;
    double (*signal)(uint16_t);
    std::vector<uint16_t> left_codes;
    std::size_t rows;
    bool interval;
    bool kept;
  } cases[] = {
      {"band, searched with intervals", band, {3, 4, 5}, 400, true, true},
      {"step, no better than its threshold", step, {0, 1, 2, 3, 4}, 400, true, false},
      {"step, interval flag off", step, {0, 1, 2, 3, 4}, 400, false, true},
      {"step, too few rows to judge", step, {0, 1, 2, 3, 4}, 95, true, true},
  };
  for (const Case& c : cases) {
    OneFeature f(c.rows, c.signal);
    ArbitrationScratch scratch;
    SplitCandidate best = interval_candidate(c.left_codes, 10.0);
    arbitrate_interval(f.context(c.interval), best, scratch);
    EXPECT_EQ(best.is_categorical, c.kept) << c.name;
    if (!c.kept) {
      // The replacement is the best plain split: the threshold at code 4.
      EXPECT_EQ(best.threshold_bin, 4u) << c.name;
      EXPECT_GT(best.gain, 0.0) << c.name;
    }
  }
}

// The lookahead's partition reaches the grower only for the split it was made by, on a node of
// as many rows, and once: a split changed after the lookahead (another threshold or side of the
// missing rows, a categorical one), a node of other rows or a second partition of the same node
// take none, and route their rows themselves.
TEST(SplitArbitrationTest, LookaheadPartitionServesOnlyItsOwnSplitOnce) {
  LookaheadChildScratch children;
  const std::vector<uint32_t> left = {0, 2, 3};
  const std::vector<uint32_t> right = {4, 1};
  children.own = 0;
  children.positions[0] = left;
  children.positions[1] = right;
  SplitCandidate chosen;
  chosen.feature = 3;
  chosen.threshold_bin = 5;
  chosen.missing_goes_left = true;
  ArbitrationScratch scratch;
  auto offer = [&] {
    scratch.partitioned = &children;
    scratch.partitioned_split = chosen;
  };
  SplitCandidate other_threshold = chosen;
  other_threshold.threshold_bin = 6;
  SplitCandidate other_missing = chosen;
  other_missing.missing_goes_left = false;
  SplitCandidate categorical = chosen;
  categorical.is_categorical = true;
  struct Case {
    const char* name;
    const SplitCandidate* split;
    std::size_t rows;
  };
  const Case refused[] = {{"another threshold", &other_threshold, 5},
                          {"missing rows the other way", &other_missing, 5},
                          {"a categorical split", &categorical, 5},
                          {"a node of other rows", &chosen, 6}};
  std::span<const uint32_t> positions[2];
  for (const Case& c : refused) {
    offer();
    EXPECT_FALSE(lookahead_partition(scratch, *c.split, c.rows, positions)) << c.name;
    EXPECT_EQ(scratch.partitioned, nullptr) << c.name;
  }
  offer();
  ASSERT_TRUE(lookahead_partition(scratch, chosen, 5, positions));
  EXPECT_EQ(std::vector<uint32_t>(positions[0].begin(), positions[0].end()), left);
  EXPECT_EQ(std::vector<uint32_t>(positions[1].begin(), positions[1].end()), right);
  EXPECT_FALSE(lookahead_partition(scratch, chosen, 5, positions));
}

TEST(SplitArbitrationTest, HeldOutRowsJudgeTheSplitAndAreSplitWithIt) {
  // The candidate sends codes 0 .. 4 left. Held-out rows 0 .. 199 follow the step signal, so the
  // split gains on them; held-out rows whose gradients are the same on both sides give no gain.
  OneFeature f(400, [](uint16_t code) { return code <= 4 ? -1.0 : 1.0; });
  std::vector<double> flat(400, 0.5);
  SplitCandidate c;
  c.feature = 0;
  c.threshold_bin = 4;
  PartitionScratch part;

  std::vector<uint32_t> held_out = testing_util::rows_by_step(200, 3);
  std::vector<uint32_t> range = held_out;
  const std::optional<std::size_t> n_left = held_out_arbitration(f.context(false), c, range, part);
  ASSERT_TRUE(n_left.has_value());
  // The range is partitioned in place: the children's held-out rows are its two parts.
  std::size_t expected_left = 0;
  for (const uint32_t r : held_out) expected_left += candidate_goes_left(c, f.data, r) ? 1 : 0;
  EXPECT_EQ(*n_left, expected_left);
  for (std::size_t i = 0; i < range.size(); ++i) {
    EXPECT_EQ(candidate_goes_left(c, f.data, range[i]), i < *n_left) << i;
  }

  NodeContext no_signal = f.context(false);
  no_signal.grad = flat;
  range = held_out;
  EXPECT_FALSE(held_out_arbitration(no_signal, c, range, part).has_value());
}

}  // namespace
}  // namespace orvane
