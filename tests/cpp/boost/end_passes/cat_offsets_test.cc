#include "boost/end_passes/cat_offsets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "testing/grow_test_util.h"

namespace orvane {
namespace {

using grow_test::matrix_from_codes;

TEST(CatOffsetsTest, CategoryKeysTruncateAndSaturate) {
  struct Case {
    double v;
    int64_t key;
  };
  for (const Case& c : std::vector<Case>{{2.7, 2},
                                         {2.2, 2},
                                         {-2.7, -2},
                                         {-0.5, 0},
                                         {1e300, std::numeric_limits<int64_t>::max()},
                                         {-1e300, std::numeric_limits<int64_t>::min()}}) {
    EXPECT_EQ(category_key(c.v), c.key) << c.v;
  }
}

// 100 rows of one category (raw value 3.5 in column 1, column 0 numeric), all labelled 1, and
// no trees: the margin is base_score.
struct Fixture {
  BinnedData binned =
      matrix_from_codes({std::vector<uint16_t>(100, 0), std::vector<uint16_t>(100, 0)});
  std::vector<double> raw;
  std::vector<double> labels = std::vector<double>(100, 1.0);
  OrvaneModel model;

  Fixture() {
    for (int i = 0; i < 100; ++i) {
      raw.push_back(0.25 * i);
      raw.push_back(3.5);
    }
    model.task = "binary";
    model.cat_features = {false, true};
    model.cat_offset_smooth = 1.0;
    model.cat_offset_passes = 1;
  }

  // The model's maps from a fit with its settings, from the rows' starts (empty: base_score).
  void fit(std::span<const double> start = {}, std::span<const double> weights = {}) {
    model.cat_offset_maps = fit_categorical_offsets(
        served_ensemble(model), end_pass_settings(model), binned, {labels, raw, 2, weights, start});
  }
};

TEST(CatOffsetsTest, OneNewtonStepPerCategoryClampedToTwo) {
  Fixture f;
  f.fit();
  ASSERT_EQ(f.model.cat_offset_maps.size(), 2u);    // one map per raw column
  EXPECT_TRUE(f.model.cat_offset_maps[0].empty());  // the numeric column
  // p = 0.5: G = -50, H = 25, d = 50 / (25 + 1).
  EXPECT_EQ(f.model.cat_offset_maps[1].at(3), 50.0 / 26.0);
  Fixture low;
  low.model.base_score = -2.0;  // d would be about 7.66
  low.fit();
  EXPECT_EQ(low.model.cat_offset_maps[1].at(3), 2.0);
}

// The margins start where the model serves them: from the fit's initial scores when it had them.
TEST(CatOffsetsTest, MarginsStartFromTheInitialScores) {
  Fixture f;
  const std::vector<double> low_start(100, -2.0);
  f.fit(low_start);
  EXPECT_EQ(f.model.cat_offset_maps[1].at(3), 2.0);  // as from base_score -2, not 50 / 26
  Fixture high;
  const std::vector<double> high_start(100, 5.0);
  high.fit(high_start);
  // p = sigmoid(5): G = 100 (p - 1), H = 100 p (1 - p), d = -G / (H + 1), about 0.40.
  const double p = 1.0 / (1.0 + std::exp(-5.0));
  EXPECT_NEAR(high.model.cat_offset_maps[1].at(3),
              100.0 * (1.0 - p) / (100.0 * p * (1.0 - p) + 1.0), 1e-12);
}

TEST(CatOffsetsTest, PassesAreCappedAtFour) {
  auto offsets_after = [](uint64_t passes) {
    Fixture f;
    f.model.cat_offset_passes = passes;
    f.fit();
    return f.model.cat_offset_maps[1].at(3);
  };
  EXPECT_EQ(offsets_after(10), offsets_after(4));
  EXPECT_NE(offsets_after(3), offsets_after(4));
}

TEST(CatOffsetsTest, MapsStayEmptyWhenNothingIsFitted) {
  struct Case {
    const char* name;
    void (*set)(Fixture&);
  };
  const std::vector<Case> cases = {
      {"regression", [](Fixture& f) { f.model.task = "regression"; }},
      {"no smoothing", [](Fixture& f) { f.model.cat_offset_smooth = 0.0; }},
      {"no passes", [](Fixture& f) { f.model.cat_offset_passes = 0; }},
      {"no categorical column",
       [](Fixture& f) {
         f.model.cat_features = {false, false};
       }},
      {"flag beyond the raw width",
       [](Fixture& f) {
         f.model.cat_features = {false, false, true};
       }},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.model.cat_offset_maps = {{{1, 1.0}}};  // an earlier fit's maps never survive
    c.set(f);
    f.fit();
    EXPECT_TRUE(f.model.cat_offset_maps.empty()) << c.name;
  }
}

TEST(CatOffsetsTest, NonFiniteValuesAndWeightlessRowsTakeNoPart) {
  Fixture f;
  f.raw[1] = std::numeric_limits<double>::quiet_NaN();
  f.raw[3] = std::numeric_limits<double>::infinity();
  std::vector<double> weights(100, 1.0);
  weights[2] = -1.0;  // cleaned to 0
  f.fit({}, weights);
  // 97 rows: G = -48.5, H = 24.25.
  EXPECT_EQ(f.model.cat_offset_maps[1].at(3), 48.5 / 25.25);
  EXPECT_EQ(f.model.cat_offset_maps[1].size(), 1u);
}

}  // namespace
}  // namespace orvane
