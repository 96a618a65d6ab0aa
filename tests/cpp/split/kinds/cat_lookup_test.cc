#include "split/kinds/cat_lookup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "grow/leaves/cat_lookup_leaves.h"
#include "platform/status.h"
#include "split/kinds/cat_lookup_search.h"
#include "testing/lookup_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"
#include "tree/raw_walk.h"

namespace orvane {
namespace {

using split_test::Column;
using split_test::lookup_binned;
using split_test::one_leaf_tree;

CatLookupCandidate one_cell(double g, double h) {
  CatLookupCandidate c;
  c.cell_grad_sums = {g};
  c.cell_hess_sums = {h};
  c.n_cells = 1;
  return c;
}

TEST(CatLookupValuesTest, CellValuesFollowTheStrengthAndTheMinimum) {
  struct Case {
    const char* name;
    double strength, min_h, expected;
  };
  const Case cases[] = {
      {"pulled toward the default", 10.0, 1.0, (5.0 + 40.0 / 11.0) / 20.0},
      {"no strength: Newton value", 0.0, 1.0, 4.0 / 11.0},
      {"below the minimum: default", 10.0, 11.0, 0.5},
  };
  for (const Case& c : cases) {
    const CatLookup t =
        cat_lookup_values_from_sums(one_cell(-4.0, 10.0), 0.5, c.strength, 1.0, c.min_h);
    ASSERT_EQ(t.bin_values.size(), 1u) << c.name;
    EXPECT_NEAR(t.bin_values[0], c.expected, 1e-15) << c.name;
    EXPECT_EQ(t.default_value, 0.5) << c.name;
    EXPECT_EQ(t.feature2, kNoFeature) << c.name;
    EXPECT_EQ(t.feature3, kNoFeature) << c.name;
    EXPECT_FALSE(t.is_numeric) << c.name;
  }
  // A NaN hessian sum keeps the default; make_cat_lookup returns the pair's score.
  EXPECT_EQ(cat_lookup_values_from_sums(one_cell(-4.0, NAN), 0.5, 0.0, 1.0, 0.0).bin_values[0],
            0.5);
  CatLookupValueSettings values;
  values.default_value = 0.5;
  values.strength = 0.0;
  values.lambda = 1.0;
  values.min_child_weight = 1.0;
  auto [table, score] = make_cat_lookup(values, {7.5, one_cell(-4.0, 10.0)});
  EXPECT_EQ(score, 7.5);
  EXPECT_NEAR(table.bin_values[0], 4.0 / 11.0, 1e-15);
}

TEST(CatLookupValuesTest, AdaptiveStrengthCases) {
  struct Case {
    const char* name;
    std::vector<double> g, h;
    double base;
    bool adaptive;
    double expected;
  };
  const Case cases[] = {
      {"not adaptive", {1, 1}, {5, 5}, 3.0, false, 3.0},
      {"negative base", {1, 1}, {5, 5}, -1.0, true, 0.0},
      {"no spread, base 2", {1, 1}, {5, 5}, 2.0, true, 500.0},
      {"no spread, base 30", {1, 1}, {5, 5}, 30.0, true, 5000.0},
      {"clear spread, small base", {-50, 50}, {10, 10}, 0.001, true, 1.0},
      {"no spread, small base", {1, 1}, {5, 5}, 0.001, true, 0.25},
      {"lists of different lengths", {1, 1}, {5}, 2.0, true, 2.0},
      {"NaN base", {1, 1}, {5, 5}, NAN, true, 0.0},
  };
  TreePenalties lambda0;
  lambda0.lambda = 0.0;
  lambda0.min_child_weight = 1.0;
  for (const Case& c : cases) {
    const double gs = std::accumulate(c.g.begin(), c.g.end(), 0.0);
    const double hs = std::accumulate(c.h.begin(), c.h.end(), 0.0);
    EXPECT_DOUBLE_EQ(adaptive_cat_lookup_strength(c.g, c.h, gs, hs, lambda0, c.base, c.adaptive),
                     c.expected)
        << c.name;
  }
}

TEST(CatLookupSinglesTest, OneUsedCellIsNoCandidateAndTiesKeepTheLowerFeature) {
  const std::vector<uint16_t> codes = {0, 0, 1, 1, 2, 2, 0, 1};
  const std::vector<double> g = {1, 1, -1, -1, 2, 2, 1, -1};
  const std::vector<double> h(8, 1.0);
  const std::vector<uint32_t> rows = {0, 1, 2, 3, 4, 5, 6, 7};
  const double gs = std::accumulate(g.begin(), g.end(), 0.0);
  {
    const BinnedData b = lookup_binned({{std::vector<uint16_t>(8, 1), 3, true}});
    EXPECT_FALSE(score_cat_lookup_singles({&b, g, h, rows, gs, 8.0}, 1.0, 0.0, 1.0).has_value());
  }
  const BinnedData b = lookup_binned({{codes, 3, true}, {codes, 3, true}});
  const auto c = score_cat_lookup_singles({&b, g, h, rows, gs, 8.0}, 1.0, 0.0, 1.0);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->feature, 0u);
  EXPECT_EQ(c->n_cells, 3u);
  EXPECT_EQ(c->used_cells, 3u);
  EXPECT_EQ(c->feature2, kNoFeature64);
  EXPECT_GT(c->score, 0.0);
  // A row beyond the gradients is a caller fault.
  const std::vector<uint32_t> bad = {0, 9};
  EXPECT_THROW(score_cat_lookup_singles({&b, g, h, bad, gs, 8.0}, 1.0, 0.0, 1.0), InternalFault);
}

// ---- The leaf search --------------------------------------------------------------------------

struct Leaf {
  std::vector<Column> columns;
  std::vector<double> g, h;
};

CatLookupSearch search_of(const BinnedData& b, const Leaf& leaf, const std::vector<uint32_t>& rows,
                          double smooth) {
  CatLookupSearch s;
  s.binned = &b;
  s.grad = leaf.g;
  s.hess = leaf.h;
  s.rows = rows;
  for (uint32_t r : rows) {
    s.grad_sum += leaf.g[r];
    s.hess_sum += leaf.h[r];
  }
  s.default_value = 0.1;
  s.lambda = 1.0;
  s.min_child_weight = 1.0;
  s.cat_lookup_smooth = smooth;
  return s;
}

using testing_util::all_rows;

// A categorical column of 4 levels and a numeric column of 16 codes; the gradient follows the
// level (`cat_signal`) and the numeric code linearly (`ramp_signal`).
Leaf mixed_leaf(std::size_t n, double cat_signal, double ramp_signal) {
  Leaf l;
  Column cat{{}, 4, true};
  Column num{{}, 16, false};
  for (std::size_t i = 0; i < n; ++i) {
    const uint16_t level = static_cast<uint16_t>(i % 4);
    const uint16_t code = static_cast<uint16_t>((i * 7) % 16);
    cat.codes.push_back(level);
    num.codes.push_back(code);
    l.g.push_back(cat_signal * (level % 2 == 0 ? 1.0 : -1.0) + ramp_signal * (code - 7.5) +
                  0.01 * static_cast<double>(i % 3));
    l.h.push_back(1.0);
  }
  l.columns = {cat, num};
  return l;
}

TEST(FindCatLookupTest, ThresholdsAndKinds) {
  struct Case {
    const char* name;
    std::size_t n;
    double cat_signal, ramp_signal, smooth;
    bool found;
    AdaptiveLeafTerm::Kind kind;
  };
  using K = AdaptiveLeafTerm::Kind;
  const Case cases[] = {
      {"categorical signal: a table", 64, 3.0, 0.0, 1.0, true, K::kLookup},
      {"smooth 0: no table, only ramps", 64, 3.0, 0.2, 0.0, true, K::kRamp},
      {"ramp signal: a ramp", 64, 0.0, 0.5, 1.0, true, K::kRamp},
      {"7 rows get no ramp", 7, 0.0, 0.5, 0.0, false, K::kRamp},
  };
  for (const Case& c : cases) {
    const Leaf leaf = mixed_leaf(c.n, c.cat_signal, c.ramp_signal);
    const BinnedData b = lookup_binned(leaf.columns);
    const std::vector<uint32_t> rows = all_rows(c.n);
    const auto term = find_cat_lookup(search_of(b, leaf, rows, c.smooth));
    ASSERT_EQ(term.has_value(), c.found) << c.name;
    if (!term) continue;
    EXPECT_EQ(term->kind, c.kind) << c.name;
    EXPECT_GT(term->score, 0.0) << c.name;
  }
}

// What the search fitted for row r of a leaf: the table cell's value or the ramps' output.
double fitted_output(const AdaptiveLeafTerm& t, const BinnedData& b, std::size_t r) {
  auto code = [&](uint64_t f) { return static_cast<double>(b.bin_indices[f * b.n_rows + r]); };
  if (t.kind != AdaptiveLeafTerm::Kind::kLookup) {
    double v = t.leaf_value + t.slope_a * code(t.feature_a);
    if (t.n_terms == 2) v += t.slope_b * code(t.feature_b);
    if (t.kind == AdaptiveLeafTerm::Kind::kRampPair) {
      v += t.pair_slope * code(t.feature_a) * code(t.feature_b);
    }
    return v;
  }
  const CatLookup& l = t.lookup;
  if (l.is_numeric) {
    const uint64_t kc = l.n_coarse_bins;
    const uint64_t cell =
        std::min<uint64_t>((kc * b.bin_indices[l.feature * b.n_rows + r]) >> 8, kc - 1);
    return l.bin_values[cell];
  }
  const uint16_t b1 = b.cll_hash_bins[l.feature * b.n_rows + r];
  if (l.feature2 == kNoFeature) return l.bin_values[b1];
  const uint16_t b2 = b.cll_hash_bins[l.feature2 * b.n_rows + r];
  const uint64_t cell =
      l.pair_stride != 0 ? b1 * l.pair_stride + b2 : (257u * b1 + b2) % l.bin_values.size();
  return l.bin_values[cell];
}

// Every kind of term, written into a one-leaf tree, gives the outputs the search fitted.
TEST(FindCatLookupTest, TermsInAOneLeafTreeGiveTheFittedOutputs) {
  struct Case {
    const char* name;
    Leaf leaf;
    double smooth;
    AdaptiveLeafTerm::Kind kind;
    bool numeric_table = false;
  };
  using K = AdaptiveLeafTerm::Kind;
  std::vector<Case> cases;
  cases.push_back({"single table", mixed_leaf(64, 3.0, 0.0), 1.0, K::kLookup});
  cases.push_back({"single ramp", mixed_leaf(64, 0.0, 0.5), 1.0, K::kRamp});
  {
    // Two numeric columns and a product signal: the ramp pair with its product term (on rows
    // enough for the product to keep a weighted variance above min_child_weight once the two
    // ramps are fitted with it).
    Leaf l;
    Column a{{}, 16, false};
    Column c{{}, 16, false};
    for (std::size_t i = 0; i < 384; ++i) {
      const uint16_t x = static_cast<uint16_t>(i % 16);
      const uint16_t y = static_cast<uint16_t>((i / 16 * 5 + i) % 16);
      a.codes.push_back(x);
      c.codes.push_back(y);
      l.g.push_back(0.05 * (x - 7.5) * (y - 7.5));
      l.h.push_back(1.0);
    }
    l.columns = {a, c};
    cases.push_back({"ramp pair with product", l, 0.0, K::kRampPair});
  }
  {
    // A step in a numeric column of 256 codes: the coarse numeric table.
    Leaf l;
    Column a{{}, 256, false};
    for (std::size_t i = 0; i < 40; ++i) {
      const uint16_t x = static_cast<uint16_t>((i * 37) % 256);
      a.codes.push_back(x);
      l.g.push_back(x < 64 ? 2.0 : (x < 128 ? -2.0 : (x < 192 ? 2.0 : -2.0)));
      l.h.push_back(1.0);
    }
    l.columns = {a};
    cases.push_back({"coarse numeric table", l, 1.0, K::kLookup, true});
  }
  for (const Case& c : cases) {
    const BinnedData b = lookup_binned(c.leaf.columns);
    const std::vector<uint32_t> rows = all_rows(c.leaf.g.size());
    const auto term = find_cat_lookup(search_of(b, c.leaf, rows, c.smooth));
    ASSERT_TRUE(term.has_value()) << c.name;
    ASSERT_EQ(term->kind, c.kind) << c.name;
    if (c.numeric_table) {
      EXPECT_TRUE(term->lookup.is_numeric) << c.name;
      EXPECT_EQ(term->lookup.n_coarse_bins, 4u) << c.name;
    }
    DecisionTree tree = one_leaf_tree(0.1);
    AdaptiveLeafSettings s;
    s.lambda = 1.0;
    s.min_child_weight = 1.0;
    s.cat_lookup_smooth = c.smooth;
    fit_adaptive_leaf_terms(tree, b, c.leaf.g, c.leaf.h, rows, s);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      EXPECT_NEAR(predict_row_binned(tree, b, r), fitted_output(*term, b, r), 1e-12)
          << c.name << " row " << r;
    }
  }
}

// The same through the raw walk: on a matrix binned from raw values (its edges and lookup
// layer built as a fit builds them), every training row's raw values give the output the search
// fitted, as its codes do.
TEST(FindCatLookupTest, TermsGiveTheFittedOutputsThroughTheRawWalkToo) {
  using K = AdaptiveLeafTerm::Kind;
  struct Case {
    const char* name;
    double cat_signal, ramp_signal, step_signal;
    double smooth;
    K kind;
    bool numeric_table;
  };
  const Case cases[] = {
      {"categorical table", 3.0, 0.0, 0.0, 1.0, K::kLookup, false},
      {"ramp", 0.0, 0.5, 0.0, 0.0, K::kRamp, false},
      {"numeric table", 0.0, 0.0, 2.0, 1.0, K::kLookup, true},
  };
  const std::size_t n = 96;
  for (const Case& c : cases) {
    std::vector<double> x(n * 2);
    Leaf leaf;
    for (std::size_t i = 0; i < n; ++i) {
      const double level = static_cast<double>(i % 8);
      const double value = std::fmod(static_cast<double>(i) * 0.37, 9.0) - 4.0;
      x[2 * i] = level;
      x[2 * i + 1] = value;
      leaf.g.push_back(c.cat_signal * (i % 2 == 0 ? 1.0 : -1.0) + c.ramp_signal * value +
                       c.step_signal * (value < -1.0 || value > 2.0 ? 1.0 : -1.0) +
                       0.01 * static_cast<double>(i % 3));
      leaf.h.push_back(1.0);
    }
    BinnedData b = build_binned_data(x, n, 2, 256, std::vector<uint8_t>{1, 0}, 0);
    add_lookup_layer(b);
    const std::vector<uint32_t> rows = all_rows(n);
    const auto term = find_cat_lookup(search_of(b, leaf, rows, c.smooth));
    ASSERT_TRUE(term.has_value()) << c.name;
    EXPECT_EQ(term->kind, c.kind) << c.name;
    if (c.kind == K::kLookup) {
      EXPECT_EQ(term->lookup.is_numeric, c.numeric_table) << c.name;
    }
    DecisionTree tree = one_leaf_tree(0.1);
    AdaptiveLeafSettings s;
    s.lambda = 1.0;
    s.min_child_weight = 1.0;
    s.cat_lookup_smooth = c.smooth;
    fit_adaptive_leaf_terms(tree, b, leaf.g, leaf.h, rows, s);
    for (std::size_t r = 0; r < n; ++r) {
      const std::span<const double> row(x.data() + 2 * r, 2);
      const double want = fitted_output(*term, b, r);
      EXPECT_NEAR(predict_row_binned(tree, b, r), want, 1e-12) << c.name << " row " << r;
      EXPECT_NEAR(predict_row_raw(tree, 0, b, row), want, 1e-12) << c.name << " row " << r;
    }
  }
}

// Two categorical columns of 8 levels whose gradient follows the parity of the sum of the
// codes: no single table sees it, the quick pair (cells (a + b) mod 64) does.
TEST(FindCatLookupTest, QuickPairCellsAreTheHashedCodeSum) {
  Leaf l;
  Column a{{}, 8, true};
  Column c{{}, 8, true};
  for (std::size_t i = 0; i < 128; ++i) {
    const uint16_t x = static_cast<uint16_t>(i % 8);
    const uint16_t y = static_cast<uint16_t>((i / 8) % 8);
    a.codes.push_back(x);
    c.codes.push_back(y);
    l.g.push_back((x + y) % 2 == 0 ? 1.0 : -1.0);
    l.h.push_back(1.0);
  }
  l.columns = {a, c};
  const BinnedData b = lookup_binned(l.columns);
  const std::vector<uint32_t> rows = all_rows(128);
  CatTupleConfig off;
  off.enabled = false;
  CatLookupSearch s = search_of(b, l, rows, 1.0);
  s.tuple = &off;
  const auto term = find_cat_lookup(s);
  ASSERT_TRUE(term.has_value());
  ASSERT_EQ(term->kind, AdaptiveLeafTerm::Kind::kLookup);
  const CatLookup& t = term->lookup;
  EXPECT_EQ(t.feature, 0u);
  EXPECT_EQ(t.feature2, 1u);
  EXPECT_EQ(t.bin_values.size(), 64u);
  EXPECT_EQ(t.pair_stride, 0u);
  // Codes 3 and 5 fall into cell 8 (an even sum: positive gradients, a lower value).
  EXPECT_LT(t.bin_values[8], t.default_value);
  EXPECT_GT(t.bin_values[9], t.default_value);
  EXPECT_EQ(t.bin_values[20], t.default_value);
  // Below 24 rows there is no quick pair.
  const std::vector<uint32_t> few = all_rows(23);
  CatLookupSearch s2 = search_of(b, l, few, 1.0);
  s2.tuple = &off;
  const auto small = find_cat_lookup(s2);
  EXPECT_TRUE(!small.has_value() || small->lookup.feature2 == kNoFeature);
}

// Configured pairs: 5 and 20 levels fit a direct table of 100 cells with stride 20.
TEST(FindCatLookupTest, ConfiguredPairWithinTheHashBinsIsDirect) {
  Leaf l;
  Column a{{}, 5, true};
  Column c{{}, 20, true};
  for (std::size_t i = 0; i < 400; ++i) {
    const uint16_t x = static_cast<uint16_t>(i % 5);
    const uint16_t y = static_cast<uint16_t>((i / 5) % 20);
    a.codes.push_back(x);
    c.codes.push_back(y);
    l.g.push_back((x * y) % 2 == 1 ? 2.0 : -0.5);
    l.h.push_back(1.0);
  }
  l.columns = {a, c};
  const BinnedData b = lookup_binned(l.columns);
  const std::vector<uint32_t> rows = all_rows(400);
  CatTupleConfig cfg;
  cfg.max_order = 2;
  cfg.hash_bins = 128;
  cfg.min_leaf = 0;
  CatLookupSearch s = search_of(b, l, rows, 1.0);
  s.tuple = &cfg;
  const auto term = find_cat_lookup(s);
  ASSERT_TRUE(term.has_value());
  ASSERT_EQ(term->kind, AdaptiveLeafTerm::Kind::kLookup);
  const CatLookup& t = term->lookup;
  EXPECT_EQ(t.feature2, 1u);
  EXPECT_EQ(t.bin_values.size(), 100u);
  EXPECT_EQ(t.pair_stride, 20u);
  // Codes 2 and 7 sit in cell 47: an even product, negative gradients, a higher value.
  EXPECT_GT(t.bin_values[47], t.default_value);
  EXPECT_LT(t.bin_values[1 * 20 + 3], t.default_value);
}

// Three categorical columns of 5, 5 and 6 levels whose gradient follows the parity of the code
// sum: only a triple sees it in full, and 150 cells exceed 128 hash bins.
Leaf parity_triple(std::size_t n, double single_signal) {
  Leaf l;
  Column a{{}, 5, true};
  Column b{{}, 5, true};
  Column c{{}, 6, true};
  for (std::size_t i = 0; i < n; ++i) {
    const uint16_t x = static_cast<uint16_t>(i % 5);
    const uint16_t y = static_cast<uint16_t>((i / 5) % 5);
    const uint16_t z = static_cast<uint16_t>((i / 25) % 6);
    a.codes.push_back(x);
    b.codes.push_back(y);
    c.codes.push_back(z);
    // Each column also carries a little signal of its own, so that it takes part in tuples.
    const double own = 0.3 * ((x == 0) + (y == 0) + (z == 0));
    l.g.push_back(((x + y + z) % 2 == 0 ? 1.0 : -1.0) + own + (x == 0 ? single_signal : 0.0));
    l.h.push_back(1.0);
  }
  l.columns = {a, b, c};
  return l;
}

TEST(FindCatLookupTest, TriplesAreHashedBeyondTheHashBinsAndMeetTheMargin) {
  CatTupleConfig cfg;
  cfg.max_order = 3;
  cfg.top_features = 5;
  cfg.hash_bins = 128;
  cfg.min_leaf = 0;
  cfg.gain_margin = 0.0;
  {
    const Leaf l = parity_triple(300, 0.0);
    const BinnedData b = lookup_binned(l.columns);
    const std::vector<uint32_t> rows = all_rows(300);
    CatLookupSearch s = search_of(b, l, rows, 1.0);
    s.tuple = &cfg;
    const auto term = find_cat_lookup(s);
    ASSERT_TRUE(term.has_value());
    const CatLookup& t = term->lookup;
    // The three columns, in the order of their single scores.
    ASSERT_NE(t.feature3, kNoFeature);
    EXPECT_EQ(t.feature + t.feature2 + t.feature3, 3u);
    EXPECT_EQ(t.bin_values.size(), 128u);
    EXPECT_EQ(t.pair_stride, 0u);
    EXPECT_EQ(t.triple_stride, 0u);
    // Codes 1, 2, 3 fall into cell (257 + 34 + 3) mod 128 = 38, shared only by code triples of
    // an even sum.
    EXPECT_LT(t.bin_values[38], t.default_value);
    // Below 48 rows no triple is tried.
    const std::vector<uint32_t> few = all_rows(47);
    CatLookupSearch s2 = search_of(b, l, few, 1.0);
    s2.tuple = &cfg;
    const auto small = find_cat_lookup(s2);
    EXPECT_TRUE(!small.has_value() || small->lookup.feature3 == kNoFeature);
  }
  {
    // A weaker single-feature signal: the triple replaces its table only past the margin.
    const Leaf l = parity_triple(300, 1.5);
    const BinnedData b = lookup_binned(l.columns);
    const std::vector<uint32_t> rows = all_rows(300);
    CatLookupSearch s = search_of(b, l, rows, 1.0);
    s.tuple = &cfg;
    const auto with_triple = find_cat_lookup(s);
    ASSERT_TRUE(with_triple.has_value());
    EXPECT_NE(with_triple->lookup.feature3, kNoFeature);
    CatTupleConfig strict = cfg;
    strict.gain_margin = 1e6;
    s.tuple = &strict;
    const auto kept = find_cat_lookup(s);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->lookup.feature3, kNoFeature);
    EXPECT_LT(kept->score, with_triple->score);
  }
}

TEST(FindCatLookupTest, CoarseNumericCellsCutTheCodeRangeEvenly) {
  // 24 rows: 3 cells; codes 85, 86 and 200 fall into cells 0, 1 and 2.
  Leaf l;
  Column a{{}, 256, false};
  const uint16_t codes[] = {85, 86, 200};
  const double grads[] = {2.0, -2.0, 2.0};
  for (std::size_t i = 0; i < 24; ++i) {
    a.codes.push_back(codes[i % 3]);
    l.g.push_back(grads[i % 3]);
    l.h.push_back(1.0);
  }
  l.columns = {a};
  const BinnedData b = lookup_binned(l.columns);
  const auto term = find_cat_lookup(search_of(b, l, all_rows(24), 1.0));
  ASSERT_TRUE(term.has_value());
  ASSERT_EQ(term->kind, AdaptiveLeafTerm::Kind::kLookup);
  const CatLookup& t = term->lookup;
  EXPECT_TRUE(t.is_numeric);
  EXPECT_EQ(t.n_coarse_bins, 3u);
  EXPECT_LT(t.bin_values[0], t.default_value);
  EXPECT_GT(t.bin_values[1], t.default_value);
  EXPECT_LT(t.bin_values[2], t.default_value);
}

// The cell count of the coarse numeric table follows the leaf's rows: 2 cells for 20 rows, 3 for
// 24 to 31, 4 from 32; a step between every two cells of that count is found.
TEST(FindCatLookupTest, CoarseNumericCellCountFollowsTheRows) {
  struct Case {
    std::size_t n;
    uint64_t cells;
  };
  for (const Case c : {Case{20, 2}, Case{24, 3}, Case{31, 3}, Case{32, 4}, Case{200, 4}}) {
    Leaf l;
    Column a{{}, 256, false};
    for (std::size_t i = 0; i < c.n; ++i) {
      const uint64_t cell = i % c.cells;
      a.codes.push_back(static_cast<uint16_t>((256 * cell + 128) / c.cells));
      l.g.push_back(cell % 2 == 0 ? 2.0 : -2.0);
      l.h.push_back(1.0);
    }
    l.columns = {a};
    const BinnedData b = lookup_binned(l.columns);
    const auto term = find_cat_lookup(search_of(b, l, all_rows(c.n), 1.0));
    ASSERT_TRUE(term.has_value()) << c.n;
    ASSERT_EQ(term->kind, AdaptiveLeafTerm::Kind::kLookup) << c.n;
    EXPECT_TRUE(term->lookup.is_numeric) << c.n;
    EXPECT_EQ(term->lookup.n_coarse_bins, c.cells) << c.n;
  }
}

// A tuple table replaces the current best only past the margin, strictly; a negative margin
// counts as none.
TEST(FindCatLookupTest, ATupleMustBeatTheCurrentScoreByTheMargin) {
  struct Case {
    double tuple, current, margin;
    bool beats;
  };
  const Case cases[] = {
      {1.05, 1.0, 0.05, false}, {1.0500001, 1.0, 0.05, true}, {1.0, 1.0, -0.5, false},
      {1.001, 1.0, -0.5, true}, {0.5, 0.0, 0.05, true},       {std::nan(""), 1.0, 0.05, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tuple_beats_current(c.tuple, c.current, c.margin), c.beats)
        << c.tuple << " over " << c.current << " with margin " << c.margin;
  }
}

// Below 12 rows no product term is fitted: two numeric columns with a product signal give
// plain ramps at 11 rows and the product fit at 384.
TEST(FindCatLookupTest, NoProductTermBelowTwelveRows) {
  Leaf l;
  Column a{{}, 16, false};
  Column c{{}, 16, false};
  for (std::size_t i = 0; i < 384; ++i) {
    const uint16_t x = static_cast<uint16_t>((i * 5) % 16);
    const uint16_t y = static_cast<uint16_t>((i * 3 + i / 16) % 16);
    a.codes.push_back(x);
    c.codes.push_back(y);
    l.g.push_back(0.05 * (x - 7.5) * (y - 7.5));
    l.h.push_back(1.0);
  }
  l.columns = {a, c};
  const BinnedData b = lookup_binned(l.columns);
  const auto many = find_cat_lookup(search_of(b, l, all_rows(384), 0.0));
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->kind, AdaptiveLeafTerm::Kind::kRampPair);
  const auto few = find_cat_lookup(search_of(b, l, all_rows(11), 0.0));
  EXPECT_TRUE(!few.has_value() || few->kind == AdaptiveLeafTerm::Kind::kRamp);
}

// Every term of a ramp fit must keep a weighted variance above min_child_weight once the
// fit's other terms are taken out, as a single ramp must. Two columns equal on all rows but
// four, with a gradient that follows their difference on those rows: a fit of both ramps (or
// of both with their product) would take slopes of opposite signs near the gradient over the
// difference's tiny variance; the search keeps to the single ramp instead.
TEST(FindCatLookupTest, RampFitsWhoseTermsTheOthersExplainAreRefused) {
  Leaf l;
  Column a{{}, 64, false};
  Column c{{}, 64, false};
  for (std::size_t i = 0; i < 200; ++i) {
    const uint16_t x = static_cast<uint16_t>((i * 7) % 64);
    const bool apart = i % 50 == 0;
    a.codes.push_back(x);
    c.codes.push_back(apart ? static_cast<uint16_t>(x ^ 1) : x);
    l.g.push_back((apart ? 3.0 * ((x & 1) != 0 ? 1.0 : -1.0) : 0.0) + 0.02 * (x - 31.5));
    l.h.push_back(1.0);
  }
  l.columns = {a, c};
  const BinnedData b = lookup_binned(l.columns);
  const std::vector<uint32_t> rows = all_rows(200);
  for (double lambda : {1.0, 0.01, 0.0}) {
    CatLookupSearch s = search_of(b, l, rows, 0.0);
    s.lambda = lambda;
    const auto term = find_cat_lookup(s);
    ASSERT_TRUE(term.has_value()) << lambda;
    EXPECT_EQ(term->kind, AdaptiveLeafTerm::Kind::kRamp) << lambda;
    EXPECT_EQ(term->n_terms, 1u) << lambda;
    // The single ramp's whole addition over the column's codes stays near the gradient's scale.
    EXPECT_LT(std::fabs(term->slope_a) * 64.0, 5.0) << lambda;
  }
}

// With a step cap the terms a leaf gets add at most the cap on any row: a ramp over the whole
// code range of its column, and a table's entries.
TEST(FindCatLookupTest, AdaptiveTermsStayWithinTheStepCap) {
  const Leaf ramp = mixed_leaf(64, 0.0, 5.0);
  const Leaf table = mixed_leaf(64, 30.0, 0.0);
  for (const Leaf* leaf : {&ramp, &table}) {
    const BinnedData b = lookup_binned(leaf->columns);
    const std::vector<uint32_t> rows = all_rows(leaf->g.size());
    AdaptiveLeafSettings s;
    s.lambda = 0.0;
    s.min_child_weight = 1.0;
    s.cat_lookup_smooth = leaf == &table ? 1.0 : 0.0;
    DecisionTree free_tree = one_leaf_tree(0.1);
    fit_adaptive_leaf_terms(free_tree, b, leaf->g, leaf->h, rows, s);
    s.term_cap = 0.5;
    DecisionTree capped = one_leaf_tree(0.1);
    fit_adaptive_leaf_terms(capped, b, leaf->g, leaf->h, rows, s);
    if (leaf == &table) {
      ASSERT_TRUE(capped.cat_lookups[0].has_value());
      double largest = 0.0;
      for (double v : free_tree.cat_lookups[0]->bin_values)
        largest = std::max(largest, std::fabs(v));
      EXPECT_GT(largest, 0.5);  // the cap binds
      for (double v : capped.cat_lookups[0]->bin_values) EXPECT_LE(std::fabs(v), 0.5);
      continue;
    }
    const double span = static_cast<double>(b.bin_edges[capped.ramp_features[0]].size());
    ASSERT_NE(capped.ramp_features[0], 4294967295u);
    EXPECT_GT(std::fabs(free_tree.ramp_slopes[0]) * span, 0.5);  // the cap binds
    EXPECT_NEAR(std::fabs(capped.ramp_slopes[0]) * span, 0.5, 1e-12);
    // The ramp is shrunk toward the leaf's value: its output at the leaf's mean position holds.
    const double ratio = capped.ramp_slopes[0] / free_tree.ramp_slopes[0];
    EXPECT_NEAR(capped.values[0] - 0.1, ratio * (free_tree.values[0] - 0.1), 1e-12);
  }
}

TEST(FindCatLookupTest, ShapeCellsAndTheirFault) {
  const Leaf leaf = mixed_leaf(64, 3.0, 0.0);
  const BinnedData b = lookup_binned({leaf.columns[0], leaf.columns[0]});
  const std::vector<uint32_t> rows = all_rows(64);
  {
    // A single-feature shape fills its own layout.
    const CatLookupShape shape{4, 0, 0, kNoFeature};
    CatLookupSearch s = search_of(b, leaf, rows, 1.0);
    s.shape = &shape;
    const auto term = find_cat_lookup(s);
    ASSERT_TRUE(term.has_value());
    EXPECT_EQ(term->lookup.bin_values.size(), 4u);
  }
  {
    // A direct pair layout whose index reaches its cell count is a caller fault.
    const CatLookupShape shape{8, 4, 0, 1};
    CatLookupSearch s = search_of(b, leaf, rows, 1.0);
    s.shape = &shape;
    EXPECT_THROW(find_cat_lookup(s), InternalFault);
  }
  {
    // A shape naming a feature without lookup bins gives no table; the rest is still tried.
    const CatLookupShape shape{4, 0, 5, kNoFeature};
    CatLookupSearch s = search_of(b, leaf, rows, 1.0);
    s.shape = &shape;
    EXPECT_FALSE(find_cat_lookup(s).has_value());
  }
}

// Triple layouts: every row's gradient lands in the cell the table's evaluation reads for that
// row, so the table reproduces cell sums taken by the written-out rule; direct cells past the
// table leave their rows out instead of failing, and a third feature without a second is no
// layout.
TEST(FindCatLookupTest, TripleShapesFillTheCellsTheirEvaluationReads) {
  Leaf l;
  Column a{{}, 3, true};
  Column c{{}, 4, true};
  Column d{{}, 5, true};
  for (std::size_t i = 0; i < 180; ++i) {
    const uint16_t x = static_cast<uint16_t>(i % 3);
    const uint16_t y = static_cast<uint16_t>((i / 3) % 4);
    const uint16_t z = i % 17 == 0 ? kMissingBin : static_cast<uint16_t>((i * 7 / 12) % 5);
    a.codes.push_back(x);
    c.codes.push_back(y);
    d.codes.push_back(z);
    l.g.push_back(((x + y + (z == kMissingBin ? 0 : z)) % 2 == 0 ? 2.0 : -2.0) + 0.1 * x);
    l.h.push_back(1.0 + 0.25 * static_cast<double>(i % 2));
  }
  l.columns = {a, c, d};
  const BinnedData b = lookup_binned(l.columns);
  const std::vector<uint32_t> rows = all_rows(180);
  struct Case {
    const char* name;
    CatLookupShape shape;
    int64_t (*cell)(uint64_t b1, uint64_t b2, uint64_t b3);  // -1: no cell
  };
  const Case cases[] = {
      {"direct",
       {60, 4, 0, 1, 2, 5},
       [](uint64_t b1, uint64_t b2, uint64_t b3) -> int64_t { return (b1 * 4 + b2) * 5 + b3; }},
      {"hashed",
       {16, 0, 0, 1, 2, 0},
       [](uint64_t b1, uint64_t b2, uint64_t b3) -> int64_t {
         return (257 * b1 + 17 * b2 + b3) % 16;
       }},
      {"hashed: one stride unset",
       {16, 4, 0, 1, 2, 0},
       [](uint64_t b1, uint64_t b2, uint64_t b3) -> int64_t {
         return (257 * b1 + 17 * b2 + b3) % 16;
       }},
      {"direct, cells past the table",
       {40, 4, 0, 1, 2, 5},
       [](uint64_t b1, uint64_t b2, uint64_t b3) -> int64_t {
         const uint64_t cell = (b1 * 4 + b2) * 5 + b3;
         return cell < 40 ? static_cast<int64_t>(cell) : -1;
       }},
  };
  for (const Case& t : cases) {
    CatLookupSearch s = search_of(b, l, rows, 2.0);
    s.shape = &t.shape;
    const auto term = find_cat_lookup(s);
    ASSERT_TRUE(term.has_value()) << t.name;
    ASSERT_EQ(term->kind, AdaptiveLeafTerm::Kind::kLookup) << t.name;
    const CatLookup& table = term->lookup;
    EXPECT_EQ(table.feature3, 2u) << t.name;
    EXPECT_EQ(table.pair_stride, t.shape.stride) << t.name;
    EXPECT_EQ(table.triple_stride, t.shape.triple_stride) << t.name;
    ASSERT_EQ(table.bin_values.size(), t.shape.n_cells) << t.name;
    CatLookupCandidate sums;
    sums.n_cells = t.shape.n_cells;
    sums.cell_grad_sums.assign(sums.n_cells, 0.0);
    sums.cell_hess_sums.assign(sums.n_cells, 0.0);
    std::vector<int64_t> row_cell(rows.size(), -1);
    for (uint32_t r : rows) {
      const uint16_t z = d.codes[r];
      if (z == kMissingBin) continue;
      row_cell[r] = t.cell(a.codes[r], c.codes[r], z);
      if (row_cell[r] < 0) continue;
      sums.cell_grad_sums[static_cast<std::size_t>(row_cell[r])] += l.g[r];
      sums.cell_hess_sums[static_cast<std::size_t>(row_cell[r])] += l.h[r];
    }
    // The search's strength is the fixed one here (adaptive off): max(smooth, 0).
    const CatLookup want =
        cat_lookup_values_from_sums(sums, s.default_value, 2.0, s.lambda, s.min_child_weight);
    EXPECT_EQ(table.bin_values, want.bin_values) << t.name;
    DecisionTree tree = one_leaf_tree(s.default_value);
    tree.cat_lookups[0] = table;
    for (uint32_t r : rows) {
      const double expected = row_cell[r] < 0
                                  ? s.default_value
                                  : table.bin_values[static_cast<std::size_t>(row_cell[r])];
      EXPECT_EQ(predict_row_binned(tree, b, r), expected) << t.name << " row " << r;
    }
  }
  // A third feature needs a second one.
  const CatLookupShape no_second{60, 4, 0, kNoFeature, 2, 5};
  CatLookupSearch s = search_of(b, l, rows, 2.0);
  s.shape = &no_second;
  const auto term = find_cat_lookup(s);
  EXPECT_TRUE(!term.has_value() || term->kind != AdaptiveLeafTerm::Kind::kLookup);
}

}  // namespace
}  // namespace orvane
