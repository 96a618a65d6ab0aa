/*
 * Checks, against hand-written numbers, how candidate output directions are built and how a split
 * is scored on outputs. The first three tests cover the direction list: vectors are centred,
 * scaled to unit length and appended unless they vanish, are not finite or nearly repeat an entry.
 * The remaining tests share one six-row fixture with two outputs, whose gradients and hessians are
 * stored output by output. They compare the left sums of a candidate, and then its gain when leaf
 * values are fitted on one row set and measured on another, with plain loops over explicitly
 * listed rows.
 */
#include "split/vector/output_projection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "testing/split_test_util.h"

namespace orvane {
namespace {

using V = std::vector<double>;
using split_test::Column;
using split_test::make_binned;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint16_t kMiss = kMissingBin;

// The size check must come first, because it leaves this helper before the loop could index past
// the shorter vector. A fatal assertion in a helper returns only from the helper, so the calling
// test carries on after a mismatch.
void expect_near(const V& a, const V& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << what << " " << i;
}

TEST(CenterOutputVectorTest, AppendsCentredUnitVectorsWithoutNearDuplicates) {
  std::vector<V> list;
  center_output_vector(list, {});
  center_output_vector(list, {2, 2, 2});  // nothing left after centring
  center_output_vector(list, {kNaN, 0, 1});
  center_output_vector(list, {1e300, -1e300, 0});  // infinite norm
  EXPECT_TRUE(list.empty());
  // The mean 2 is removed, giving {1, -1, 0}, and dividing by the norm sqrt(2) gives the expected
  // entries. {13, 11, 12} below has mean 12 and centres to the same vector, so it is dropped.
  center_output_vector(list, {3, 1, 2});
  ASSERT_EQ(list.size(), 1u);
  expect_near(list[0], {1 / std::sqrt(2.0), -1 / std::sqrt(2.0), 0}, "centred");
  center_output_vector(list, {13, 11, 12});        // same direction
  center_output_vector(list, {1 + 1e-10, -1, 0});  // within 1e-8 in L1 after scaling
  EXPECT_EQ(list.size(), 1u);
  center_output_vector(list, {-3, -1, -2});  // the negation is a new direction
  center_output_vector(list, {1, -1});       // another length is never a duplicate
  ASSERT_EQ(list.size(), 3u);
  expect_near(list[1], {-1 / std::sqrt(2.0), 1 / std::sqrt(2.0), 0}, "negation");
  expect_near(list[2], {1 / std::sqrt(2.0), -1 / std::sqrt(2.0)}, "short");
}

TEST(MultiOutputProjectionTest, ThreeOutputsWithoutGradientGiveSixDirections) {
  const double r = 1 / std::sqrt(2.0);
  const std::vector<V> list = multi_output_projection(V{r, 0, -r}, V{0, 0, 0});
  const double a = std::sqrt(2.0 / 3.0), b = 1 / std::sqrt(6.0);
  // The order is part of the contract: first u, then each output against the rest, then the pairs.
  // The zero gradient adds nothing, and pair (0, 2) is missing because it equals u, leaving 1 + 3
  // + 2 = 6. For output 0 against the rest, centring gives {2/3, -1/3, -1/3}, which scales to {a,
  // -b, -b}.
  const std::vector<V> want = {{r, 0, -r},  {a, -b, -b}, {-b, a, -b},
                               {-b, -b, a}, {r, -r, 0},  {0, r, -r}};
  ASSERT_EQ(list.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) expect_near(list[i], want[i], "direction");
  // With one output, centring subtracts the value from itself, so no direction is left.
  EXPECT_TRUE(multi_output_projection(V{1}, V{3}).empty());
  EXPECT_TRUE(multi_output_projection(V{}, V{}).empty());
}

TEST(MultiOutputProjectionTest, PairVectorsUseTheLargestGradientsBeyondEightOutputs) {
  struct Case {
    V g;
    std::size_t pairs;
    std::vector<std::size_t> top;  // the outputs pair vectors may touch
  };
  // Nine outputs keep the five largest |G|, which form 5 * 4 / 2 = 10 pairs. Eight outputs keep
  // all of them, giving 8 * 7 / 2 = 28. The -0.9 in the second case shows that ranking goes by
  // magnitude, not by signed value.
  const Case cases[] = {
      {{0.1, 0.9, 0.2, 0.8, 0.3, 0.7, 0.4, 0.6, 0.5}, 10, {1, 3, 5, 7, 8}},
      {{0.1, -0.9, 0.2, 0.8, 0.3, 0.7, 0.4, 0.6}, 28, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    const std::size_t k = c.g.size();
    V u(k, 0.0);
    // With eight outputs, the pair of outputs 0 and 1 puts the larger |G|, output 1, on the
    // positive side. It is therefore the negation of this u and is not dropped as a duplicate.
    u[0] = 1.0;
    u[1] = -1.0;
    const std::vector<V> list = multi_output_projection(u, c.g);
    // u, -G and the one-against-the-rest vectors are all distinct here.
    ASSERT_EQ(list.size(), 2 + k + c.pairs) << k;
    // Pairs start after u, -G and the k one-against-the-rest vectors, so at index 11 for nine
    // outputs. Exact zero can be required outside the pair because +1 and -1 already have mean
    // zero.
    for (std::size_t i = 2 + k; i < list.size(); ++i) {
      for (std::size_t j = 0; j < k; ++j) {
        const bool in_top = std::find(c.top.begin(), c.top.end(), j) != c.top.end();
        if (!in_top) {
          EXPECT_EQ(list[i][j], 0.0) << k << " " << i << " " << j;
        }
      }
    }
    // The first pair is the two largest |G|, the larger one positive.
    const V& first = list[2 + k];
    EXPECT_GT(first[1], 0.0);
    EXPECT_LT(first[3], 0.0);
  }
}

// Two features over six rows: numeric codes 0..3 with two missing, categorical codes 0..2.
struct HeldOutFixture {
  BinnedData data =
      make_binned({{{0, 1, kMiss, 2, 3, kMiss}, 4, false}, {{0, 1, 2, 0, 1, 2}, 4, true}});
  std::size_t k = 2, n = 6;
  // Output-major: output 0's six rows, then output 1's.
  V grad = {0.5, -1.0, 0.25, 2.0, -0.5, 1.5, -0.3, 0.4, 0.1, -0.6, 0.2, 0.7};
  V hess = {1.0, 0.5, 0.25, 2.0, 1.5, 0.75, 0.4, 0.3, 0.2, 0.9, 0.8, 0.6};
};

// Reference sums taken from an explicit row list, so the expected values do not depend on the
// routing under test. Output j of row r lives at j * n + r.
V sums_of(const V& values, std::size_t k, std::size_t n, const std::vector<uint32_t>& rows) {
  V s(k, 0.0);
  for (const uint32_t r : rows) {
    for (std::size_t j = 0; j < k; ++j) s[j] += values[j * n + r];
  }
  return s;
}

TEST(SumLeftMultiOutputTest, SumsTheRowsTheCandidateSendsLeft) {
  const HeldOutFixture f;
  SplitCandidate numeric;
  numeric.feature = 0;
  numeric.threshold_bin = 1;
  SplitCandidate categorical;
  categorical.feature = 1;
  categorical.is_categorical = true;
  // Bit 2 is set, so category 2 goes left, which is rows 2 and 5. The numeric cut at bin 1 sends
  // codes 0 and 1 left, rows 0 and 1, while the missing rows 2 and 5 follow the flag.
  categorical.left_mask = {0b100};
  struct Case {
    const char* name;
    SplitCandidate c;
    bool missing_left;
    std::vector<uint32_t> left;
  };
  const Case cases[] = {
      {"numeric, missing left", numeric, true, {0, 1, 2, 5}},
      {"numeric, missing right", numeric, false, {0, 1}},
      {"categorical", categorical, true, {2, 5}},
  };
  const std::vector<uint32_t> rows = {5, 4, 3, 2, 1, 0};
  for (const Case& c : cases) {
    SplitCandidate cand = c.c;
    cand.missing_goes_left = c.missing_left;
    const OutputSums s = sum_left_multi_output(cand, {&f.data, f.grad, f.hess, f.k, f.n}, rows);
    expect_near(s.g, sums_of(f.grad, f.k, f.n, c.left), c.name);
    expect_near(s.h, sums_of(f.hess, f.k, f.n, c.left), c.name);
  }
  // Only the listed rows count.
  SplitCandidate cand = numeric;
  // Rows 1 and 3 have codes 1 and 2, so only row 1 goes left. Neither is missing, so the
  // candidate's default missing direction plays no part.
  const OutputSums s =
      sum_left_multi_output(cand, {&f.data, f.grad, f.hess, f.k, f.n}, std::vector<uint32_t>{1, 3});
  expect_near(s.g, sums_of(f.grad, f.k, f.n, {1}), "subset");
}

TEST(MultiOutputSplitGainTest, HeldOutGain) {
  const HeldOutFixture f;
  SplitCandidate c;
  c.feature = 0;
  c.threshold_bin = 1;
  c.missing_goes_left = true;
  const std::vector<uint32_t> all = {0, 1, 2, 3, 4, 5};
  const V g = sums_of(f.grad, f.k, f.n, all), h = sums_of(f.hess, f.k, f.n, all);
  const V gl = sums_of(f.grad, f.k, f.n, {0, 1, 2, 5}),
          hl = sums_of(f.hess, f.k, f.n, {0, 1, 2, 5});
  // Measured on the rows it was fitted on without a penalty: the ordinary in-sample gain.
  double in_sample = 0.0;
  // With w = -G / H, the loss G * w + 0.5 * H * w * w becomes -0.5 * G * G / H. Parent loss minus
  // child losses is then half of this sum.
  for (std::size_t j = 0; j < f.k; ++j) {
    const double gr = g[j] - gl[j], hr = h[j] - hl[j];
    in_sample += gl[j] * gl[j] / hl[j] + gr * gr / hr - g[j] * g[j] / h[j];
  }
  EXPECT_NEAR(multi_output_split_gain({&f.data, f.grad, f.hess, f.k, f.n}, c, {all, g, h},
                                      {all, g, h}, 0.0, 0.0),
              0.5 * in_sample, 1e-12);

  // Fitted on rows A, measured on rows B, against the values written out.
  const std::vector<uint32_t> a = {0, 2, 3, 5}, b = {1, 4};
  const V ga = sums_of(f.grad, f.k, f.n, a), ha = sums_of(f.hess, f.k, f.n, a);
  const V gb = sums_of(f.grad, f.k, f.n, b), hb = sums_of(f.hess, f.k, f.n, b);
  const V gla = sums_of(f.grad, f.k, f.n, {0, 2, 5}), hla = sums_of(f.hess, f.k, f.n, {0, 2, 5});
  const V glb = sums_of(f.grad, f.k, f.n, {1}), hlb = sums_of(f.hess, f.k, f.n, {1});
  const double lambda = 0.5;
  double want = 0.0;
  // The leaf values wp, wl and wr come from A alone, and the loss they cause is taken on B. The
  // parent's loss is added and both children's are subtracted, so a positive result means the
  // split lowers the loss on B.
  for (std::size_t j = 0; j < f.k; ++j) {
    const double wp = -ga[j] / (lambda + ha[j]);
    const double wl = -gla[j] / (lambda + hla[j]);
    const double wr = -(ga[j] - gla[j]) / (lambda + ha[j] - hla[j]);
    const double grb = gb[j] - glb[j], hrb = hb[j] - hlb[j];
    want += gb[j] * wp + 0.5 * hb[j] * wp * wp;
    want -= glb[j] * wl + 0.5 * hlb[j] * wl * wl + grb * wr + 0.5 * hrb * wr * wr;
  }
  EXPECT_NEAR(multi_output_split_gain({&f.data, f.grad, f.hess, f.k, f.n}, c, {a, ga, ha},
                                      {b, gb, hb}, lambda, 0.0),
              want, 1e-12);

  // A fit side lighter than mcw, or an infinite leaf value, gives -inf.
  const double inf = -std::numeric_limits<double>::infinity();
  // The sides of A weigh 3.2 (rows 0, 2, 5) and 2.9 (row 3).
  EXPECT_NEAR(multi_output_split_gain({&f.data, f.grad, f.hess, f.k, f.n}, c, {a, ga, ha},
                                      {b, gb, hb}, lambda, 2.8),
              want, 1e-12);
  // Side weights add up the hessians of both outputs, so row 3 weighs 2.0 + 0.9 = 2.9. That passes
  // the limit 2.8 above but fails 3.0 here. The constant named inf holds minus infinity.
  EXPECT_EQ(multi_output_split_gain({&f.data, f.grad, f.hess, f.k, f.n}, c, {a, ga, ha},
                                    {b, gb, hb}, lambda, 3.0),
            inf);
  // Row 3 has gradient 2.0 for output 0, so a zero hessian with lambda 0 makes that leaf value
  // infinite. The side still weighs 0.9 through output 1, and the minimum weight is 0, so weight
  // is not what rejects it. B does not contain row 3, so its sums stay valid.
  HeldOutFixture zero = f;
  zero.hess[3] = 0.0;  // output 0 of the only right row of A
  const V hz = sums_of(zero.hess, f.k, f.n, a);
  EXPECT_EQ(multi_output_split_gain({&zero.data, zero.grad, zero.hess, f.k, f.n}, c, {a, ga, hz},
                                    {b, gb, hb}, 0.0, 0.0),
            inf);
}

}  // namespace
}  // namespace orvane
