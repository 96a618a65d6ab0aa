#include "features/vertical_prior.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(VerticalPriorTest, MarginAddsTheEffectOfEachValuesBin) {
  VerticalPrior prior;
  prior.mean = 1.0;
  // Column 0: two edges, three finite bins and the missing one. Column 1 has a single effect
  // and takes no part. Column 2 has no edges list: every finite value is in bin 0. The second
  // prior has no effect for a missing value.
  prior.edges = {{0.0, 1.0}, {5.0}};
  prior.effects = {{0.1, 0.2, 0.3, 0.4}, {7.0}, {0.01, 0.02, 0.03}};
  VerticalPrior short_effects;
  short_effects.mean = -1.0;
  short_effects.edges = {{0.0}};
  short_effects.effects = {{0.5, 0.25}};
  // The expected sums are written in the function's order: from the mean, column by column.
  struct Case {
    const VerticalPrior* prior;
    std::vector<double> row;
    double margin;
  };
  const Case cases[] = {
      {&prior, {-1.0, 9.0, 4.0}, 1.0 + 0.1 + 0.01},  // below every edge
      {&prior, {0.0, 9.0, 4.0}, 1.0 + 0.1 + 0.01},   // on an edge: no edge strictly below
      {&prior, {0.5, 9.0, 4.0}, 1.0 + 0.2 + 0.01},
      {&prior, {1.0, 9.0, 4.0}, 1.0 + 0.2 + 0.01},
      {&prior, {2.0, 9.0, 4.0}, 1.0 + 0.3 + 0.01},     // above the last edge
      {&prior, {kNaN, 9.0, 4.0}, 1.0 + 0.4 + 0.01},    // missing: the bin after the finite ones
      {&prior, {kInf, 9.0, -kInf}, 1.0 + 0.4 + 0.02},  // infinities count as missing
      {&prior, {0.5, 9.0}, 1.0 + 0.2},                 // a shorter row: its columns only
      {&prior, {}, 1.0},
      {&short_effects, {-3.0}, -1.0 + 0.5},
      {&short_effects, {3.0}, -1.0 + 0.25},
      {&short_effects, {kNaN}, -1.0},  // bin 2 has no effect
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vertical_prior_margin(*c.prior, c.row), c.margin)
        << (c.row.empty() ? 0.0 : c.row[0]) << ", " << c.row.size() << " columns";
  }
}

}  // namespace
}  // namespace orvane
