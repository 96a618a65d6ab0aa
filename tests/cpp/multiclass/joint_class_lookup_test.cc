#include "multiclass/joint_class_lookup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

#include "grow/leaves/cat_lookup_leaves.h"
#include "platform/linear_solve.h"
#include "platform/status.h"
#include "testing/k_output_fixture.h"
#include "testing/lookup_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using split_test::Column;
using split_test::lookup_binned;
using split_test::one_leaf_tree;
using V = std::vector<double>;

using testing_util::all_rows;

// A round's inputs over categorical columns: class-major gradients and hessians from the
// softmax of per-row margins, the labels, and the row-major probabilities.
struct Round {
  BinnedData binned;
  uint64_t k = 3;
  V grad, hess, y, prob;
};

// n rows whose columns have the given bin counts; code(f, i) is row i's code of column f,
// margin(i, k) the row's margin of class k and label(i) its class (by default the classes in
// turn).
Round make_round(std::size_t n, uint64_t k, const std::vector<uint64_t>& bins,
                 const std::function<uint16_t(std::size_t f, std::size_t i)>& code,
                 const std::function<double(std::size_t i, std::size_t k)>& margin,
                 const std::function<std::size_t(std::size_t i)>& label = nullptr) {
  Round out;
  out.k = k;
  std::vector<Column> columns;
  for (std::size_t f = 0; f < bins.size(); ++f) {
    Column c{{}, bins[f], true};
    for (std::size_t i = 0; i < n; ++i) c.codes.push_back(code(f, i));
    columns.push_back(std::move(c));
  }
  split_test::KOutputNode node = split_test::make_k_output_node(
      k, lookup_binned(columns), true, [&](split_test::KOutputNode& node, std::size_t i) {
        double total = 0.0;
        for (std::size_t c = 0; c < k; ++c)
          total += (node.prob[i * k + c] = std::exp(margin(i, c)));
        split_test::set_softmax_row(node, i, total, label ? label(i) : i % k, 0.0);
      });
  out.binned = std::move(node.data);
  out.grad = std::move(node.grad);
  out.hess = std::move(node.hess);
  out.prob = std::move(node.prob);
  out.y = std::move(node.labels);
  return out;
}

JointLookupSettings base_settings(uint64_t k) {
  JointLookupSettings s;
  s.k = k;
  s.adaptive_leaf_experts = true;
  s.coupled = true;
  s.joint_cll = true;
  s.lambda = 0.01;
  s.gamma = 0.0;
  s.min_child_weight = 0.01;
  s.cat_lookup_smooth = 1.0;
  return s;
}

// The spec of the root leaf of a one-leaf tree over the round's first n rows.
std::optional<JointLookupSpec> root_spec(const Round& r, std::size_t n) {
  const DecisionTree tree = one_leaf_tree(0.0);
  const auto specs =
      find_joint_lookup_specs(base_settings(r.k), tree, r.binned, r.grad, r.hess, all_rows(n));
  EXPECT_TRUE(specs.has_value());
  if (!specs.has_value()) return std::nullopt;
  EXPECT_EQ(specs->size(), 1u);
  return (*specs)[0];
}

TEST(JointLookupStructureTest, LeafSizeDecidesWhetherALeafGetsASpec) {
  struct Case {
    std::size_t rows;
    uint64_t k;
    bool spec;
  };
  // max(2K, 8) rows are needed.
  const Case cases[] = {{7, 3, false}, {8, 3, true}, {9, 5, false}, {10, 5, true}};
  for (const Case& c : cases) {
    const Round r = make_round(
        40, c.k, {3, 4}, [](std::size_t f, std::size_t i) { return uint16_t((i + f) % (3 + f)); },
        [](std::size_t i, std::size_t k) { return k == i % 3 ? 1.5 * double(i % 3) : 0.0; });
    const auto spec = root_spec(r, c.rows);
    EXPECT_EQ(spec.has_value(), c.spec) << c.rows << " rows, K " << c.k;
  }
}

TEST(JointLookupStructureTest, TooFewLookupColumnsOrValidBinsGiveNoSpec) {
  const DecisionTree tree = one_leaf_tree(0.0);
  auto margin = [](std::size_t i, std::size_t k) { return k == i % 3 ? 1.0 : 0.0; };
  {
    // One categorical lookup column: the pass does not run for the tree.
    const Round r = make_round(
        30, 3, {4}, [](std::size_t, std::size_t i) { return uint16_t(i % 4); }, margin);
    EXPECT_FALSE(
        find_joint_lookup_specs(base_settings(3), tree, r.binned, r.grad, r.hess, all_rows(30))
            .has_value());
  }
  {
    // A column with one lookup bin is no candidate either.
    Round r = make_round(
        30, 3, {4, 4}, [](std::size_t, std::size_t i) { return uint16_t(i % 4); }, margin);
    r.binned.cll_n_bins[1] = 1;
    EXPECT_FALSE(
        find_joint_lookup_specs(base_settings(3), tree, r.binned, r.grad, r.hess, all_rows(30))
            .has_value());
  }
  {
    // Every column puts all the leaf's rows into one bin: one valid bin, nothing retained.
    const Round r = make_round(
        30, 3, {4, 4}, [](std::size_t f, std::size_t) { return uint16_t(f + 1); }, margin);
    const auto specs =
        find_joint_lookup_specs(base_settings(3), tree, r.binned, r.grad, r.hess, all_rows(30));
    ASSERT_TRUE(specs.has_value());
    EXPECT_FALSE((*specs)[0].has_value());
  }
}

// Two columns whose codes' sum decides the label, each with a small effect of its own on the
// third class's margin: the pair wins over either single. Its cells are exact up to 256 and hashed
// beyond (an even count keeps the sum's parity), the hashed count following the leaf's rows.
TEST(JointLookupStructureTest, PairCellsAreExactOrHashedByTheirCount) {
  struct Case {
    uint64_t bins;
    std::size_t rows;
    uint64_t cells, stride;
  };
  const Case cases[] = {
      {20, 60, 8, 0}, {20, 200, 20, 0}, {20, 500, 32, 0},
      {20, 79, 8, 0}, {20, 330, 32, 0}, {16, 200, 256, 16},
  };
  for (const Case& c : cases) {
    const uint64_t nb = c.bins;
    auto code = [nb](std::size_t f, std::size_t i) {
      return uint16_t(f == 0 ? i % nb : (i / nb) % nb);
    };
    const Round r = make_round(
        c.rows, 3, {nb, nb}, code,
        [&](std::size_t i, std::size_t k) {
          return k == 2 ? 2.0 * (code(0, i) % 3 == 0) + 1.5 * (code(1, i) % 3 == 0) : 0.0;
        },
        [&](std::size_t i) -> std::size_t { return (code(0, i) + code(1, i)) % 2; });
    const auto spec = root_spec(r, c.rows);
    ASSERT_TRUE(spec.has_value()) << c.rows;
    EXPECT_NE(spec->feature2, kNoFeature) << c.bins << " bins, " << c.rows << " rows";
    EXPECT_EQ(spec->feature3, kNoFeature);
    EXPECT_EQ(spec->n_cells, c.cells) << c.bins << " bins, " << c.rows << " rows";
    EXPECT_EQ(spec->pair_stride, c.stride) << c.bins << " bins, " << c.rows << " rows";
    EXPECT_EQ(spec->triple_stride, 0u);
  }
}

// Three 4-level columns whose codes' sum decides the class signal: with max(16K, 48) rows the
// triple (exact, 64 cells, strides 4 and 4) wins; one row fewer allows no triple.
TEST(JointLookupStructureTest, TriplesNeedLargeLeaves) {
  auto code = [](std::size_t f, std::size_t i) { return uint16_t((i >> (2 * f)) % 4); };
  auto margin = [&](std::size_t i, std::size_t k) {
    const std::size_t s = code(0, i) + code(1, i) + code(2, i);
    const double main = 0.2 * (code(0, i) < 2) + 0.15 * (code(1, i) < 2) + 0.1 * (code(2, i) < 2);
    return k == i % 3 ? (s % 2 == 0 ? 3.0 : -3.0) + main : 0.0;
  };
  struct Case {
    std::size_t rows;
    uint64_t k;
    bool triple;
  };
  const Case cases[] = {
      {128, 3, true}, {48, 3, true}, {47, 3, false}, {64, 4, true}, {63, 4, false}};
  for (const Case& c : cases) {
    const Round r = make_round(128, c.k, {4, 4, 4}, code, margin);
    const auto spec = root_spec(r, c.rows);
    ASSERT_TRUE(spec.has_value()) << c.rows;
    EXPECT_EQ(spec->feature3 != kNoFeature, c.triple) << c.rows << " rows, K " << c.k;
    if (!c.triple) continue;
    EXPECT_EQ(spec->n_cells, 64u);
    EXPECT_EQ(spec->pair_stride, 4u);
    EXPECT_EQ(spec->triple_stride, 4u);
  }
}

// With 13 or more candidate columns only the best six singles take part in pairs: a strong pair
// between the 7th and 8th best columns is found among 12 columns, not among 13.
TEST(JointLookupStructureTest, ManyCandidatesKeepTheBestSixSingles) {
  // Columns 6 and 7 are the two base-4 digits of i mod 16; the others hash the row.
  auto code = [](std::size_t f, std::size_t i) {
    if (f == 6) return uint16_t(i % 4);
    if (f == 7) return uint16_t((i / 4) % 4);
    uint64_t x = i * 16 + f + 1;
    x = (x ^ (x >> 33)) * 0xff51afd7ed558ccdULL;
    x = (x ^ (x >> 33)) * 0xc4ceb9fe1a85ec53ULL;
    return uint16_t((x ^ (x >> 33)) % 4);
  };
  // The third class's margin follows strong main effects of columns 0..5 and weaker ones of
  // columns 6 and 7; the label is the parity of the sum of columns 6 and 7.
  auto margin = [&](std::size_t i, std::size_t k) {
    if (k != 2) return 0.0;
    double m = 0.0;
    for (std::size_t f = 0; f < 6; ++f) m += (code(f, i) < 2 ? 0.4 : -0.4) * (1.0 + 0.1 * f);
    return m + (code(6, i) < 2 ? 0.15 : -0.15) + (code(7, i) < 2 ? 0.12 : -0.12);
  };
  auto label = [&](std::size_t i) -> std::size_t { return (code(6, i) + code(7, i)) % 2; };
  for (const std::size_t n_columns : {12u, 13u}) {
    const std::size_t n = 480;
    const Round r = make_round(n, 3, std::vector<uint64_t>(n_columns, 4), code, margin, label);
    const auto spec = root_spec(r, n);
    ASSERT_TRUE(spec.has_value());
    auto uses = [&](uint32_t f) {
      return spec->feature == f || spec->feature2 == f || spec->feature3 == f;
    };
    EXPECT_EQ(uses(6) && uses(7), n_columns == 12)
        << n_columns << " columns " << spec->feature << " " << spec->feature2 << " "
        << spec->feature3;
  }
}

// The round's gates: K >= 3, adaptive leaf experts and a lookup smoothing for the structure
// pass; besides, the coupled solve, the joint flag and a solution for every tree for the value
// pass.
TEST(JointLookupRoundTest, GatesOfBothPasses) {
  auto margin = [](std::size_t i, std::size_t k) { return k == i % 2 ? 2.0 * (i % 4 < 2) : 0.0; };
  auto code = [](std::size_t f, std::size_t i) { return uint16_t((i >> f) % 4); };
  struct Case {
    const char* name;
    uint64_t k;
    std::function<void(JointLookupSettings&)> change;
    bool solutions;
    bool specs, tables;
  };
  const Case cases[] = {
      {"all on", 3, [](JointLookupSettings&) {}, true, true, true},
      {"K = 2", 2, [](JointLookupSettings&) {}, true, false, false},
      {"no adaptive leaf experts", 3,
       [](JointLookupSettings& s) { s.adaptive_leaf_experts = false; }, true, false, false},
      {"no lookup smoothing", 3, [](JointLookupSettings& s) { s.cat_lookup_smooth = 0.0; }, true,
       false, false},
      {"NaN lookup smoothing", 3, [](JointLookupSettings& s) { s.cat_lookup_smooth = NAN; }, true,
       false, false},
      {"no coupled solve", 3, [](JointLookupSettings& s) { s.coupled = false; }, true, true, false},
      {"joint flag off", 3, [](JointLookupSettings& s) { s.joint_cll = false; }, true, true, false},
      {"a tree without its solution", 3, [](JointLookupSettings&) {}, false, true, false},
  };
  for (const Case& c : cases) {
    const Round r = make_round(64, c.k, {4, 4, 4}, code, margin);
    const DecisionTree tree = one_leaf_tree(0.0);
    const std::vector<uint32_t> rows = all_rows(64);
    CoupledLeafSettings cs;
    const CoupledLeafSolution solution =
        solve_coupled_leaves(cs, tree, r.binned, r.y, r.prob, rows, c.k);
    JointLookupSettings s = base_settings(c.k);
    c.change(s);
    const JointLookupJob jobs[] = {{&tree, rows, &solution},
                                   {&tree, rows, c.solutions ? &solution : nullptr}};
    const JointLookupResult out =
        fit_joint_class_lookups(s, jobs, r.binned, r.grad, r.hess, r.y, r.prob);
    EXPECT_EQ(out.has_specs(), c.specs) << c.name;
    EXPECT_EQ(out.has_tables(), c.tables) << c.name;
    if (out.has_specs()) {
      EXPECT_EQ(out.specs.size(), 2u) << c.name;
    }
    if (out.has_tables()) {
      ASSERT_EQ(out.tables.size(), 2u) << c.name;
      ASSERT_EQ(out.tables[0].size(), c.k) << c.name;
      EXPECT_TRUE(out.tables[0][0][0].has_value()) << c.name;
    }
  }
}

// The settings a model carries: a model (as a file may set them) with the joint flag and
// coupled leaves runs the value pass; probability averaging turns the coupled solve off.
TEST(JointLookupRoundTest, ModelSettings) {
  OrvaneModel m;
  m.adaptive_leaf_experts = true;
  m.cat_lookup_smooth = 2.0;
  m.multiclass_coupled_leaves = true;
  m.multiclass_joint_cll = true;
  m.lambda_reg = 0.5;
  m.gamma = 0.25;
  m.min_child_weight = 0.5;
  m.newton_decrement_cap = 3.0;
  m.label_smooth = 0.1;
  m.class_weights = {1.0, 2.0, 3.0};
  const JointLookupSettings s = joint_lookup_settings(m, 3);
  EXPECT_EQ(s.k, 3u);
  EXPECT_TRUE(s.adaptive_leaf_experts && s.coupled && s.joint_cll);
  EXPECT_EQ(s.lambda, 0.5);
  EXPECT_EQ(s.gamma, 0.25);
  EXPECT_EQ(s.min_child_weight, 0.5);
  EXPECT_EQ(s.cat_lookup_smooth, 2.0);
  EXPECT_EQ(s.newton_decrement_cap, 3.0);
  EXPECT_EQ(s.label_smooth, 0.1);
  EXPECT_EQ(std::vector<double>(s.class_weights.begin(), s.class_weights.end()), m.class_weights);
  m.prob_avg = true;
  EXPECT_FALSE(joint_lookup_settings(m, 3).coupled);
  m.prob_avg = false;
  m.multiclass_joint_cll = false;
  EXPECT_FALSE(joint_lookup_settings(m, 3).joint_cll);
}

// The value pass written out for one cell of K = 3: softmax gradient and Hessian of the cell's
// rows, ridge, solve, centring, cap, then smoothing toward the leaf's coupled values.
V reference_cell(const Round& r, const JointLookupSettings& s, const std::vector<uint32_t>& rows,
                 const V& leaf_values) {
  const std::size_t k = 3;
  V g(k, 0.0), b(k * k, 0.0);
  double hc = 0.0;
  for (uint32_t row : rows) {
    const std::size_t y = static_cast<std::size_t>(r.y[row]);
    const double w = s.class_weights.size() == k ? s.class_weights[y] : 1.0;
    for (std::size_t a = 0; a < k; ++a) {
      const double pa = r.prob[row * k + a];
      const double hit = a == y ? 1.0 : 0.0;
      const double t =
          s.label_smooth > 0.0 ? s.label_smooth / 3.0 + (1.0 - s.label_smooth) * hit : hit;
      g[a] += w * (pa - t);
      hc += w * pa * (1.0 - pa);
      for (std::size_t c = 0; c < k; ++c) {
        const double pc = r.prob[row * k + c];
        b[a * k + c] += a == c ? w * pa * (1.0 - pa) : -w * pa * pc;
      }
    }
  }
  const double n = static_cast<double>(rows.size());
  const double d = std::max(s.lambda + s.lambda / std::sqrt(std::max(n, 1.0)), 1e-6);
  for (std::size_t a = 0; a < k; ++a) b[a * k + a] += d;
  V x = solve_linear_system_or_zero(k, b, V{-g[0], -g[1], -g[2]});
  const double mean = (x[0] + x[1] + x[2]) / 3.0;
  for (double& v : x) v -= mean;
  const double dec = -(g[0] * x[0] + g[1] * x[1] + g[2] * x[2]);
  // The cap squared when one is set, else one per row of the cell.
  const double bound =
      s.newton_decrement_cap > 0.0 ? s.newton_decrement_cap * s.newton_decrement_cap : n;
  if (std::isfinite(dec) && dec > bound) {
    for (double& v : x) v *= std::sqrt(bound / dec);
  }
  V out(k);
  for (std::size_t a = 0; a < k; ++a) {
    out[a] = (s.cat_lookup_smooth * leaf_values[a] + hc * x[a]) / (s.cat_lookup_smooth + hc);
  }
  return out;
}

TEST(JointLookupValuesTest, CellsTakeTheSmoothedCoupledStep) {
  struct Case {
    const char* name;
    std::function<void(JointLookupSettings&)> change;
  };
  const V weights = {1.0, 2.0, 0.5};
  const Case cases[] = {
      {"plain", [](JointLookupSettings&) {}},
      {"label smoothing and class weights",
       [&](JointLookupSettings& s) {
         s.label_smooth = 0.2;
         s.class_weights = weights;
       }},
      {"a tight decrement cap", [](JointLookupSettings& s) { s.newton_decrement_cap = 0.05; }},
      {"strong smoothing and ridge",
       [](JointLookupSettings& s) {
         s.cat_lookup_smooth = 50.0;
         s.lambda = 4.0;
       }},
  };
  // Column 0 (4 levels, the last one empty in the leaf) decides each row's probabilities.
  auto code = [](std::size_t f, std::size_t i) { return uint16_t(f == 0 ? i % 3 : i % 5); };
  const Round r = make_round(60, 3, {4, 5}, code, [&](std::size_t i, std::size_t k) {
    return k == code(0, i) ? 1.0 + 0.1 * double(i % 4) : 0.0;
  });
  const DecisionTree tree = one_leaf_tree(0.0);
  const std::vector<uint32_t> rows = all_rows(60);
  const V leaf_values = {0.3, -0.1, -0.2};
  CoupledLeafSolution solution{leaf_values, {60}};
  const JointLookupSpecList specs = {JointLookupSpec{0, kNoFeature, kNoFeature, 4, 0, 0}};
  for (const Case& c : cases) {
    JointLookupSettings s = base_settings(3);
    s.min_child_weight = 0.5;
    c.change(s);
    const JointLookupTables t = fit_joint_lookup_tables(s, JointLookupJob{&tree, rows, &solution},
                                                        r.binned, specs, r.y, r.prob);
    ASSERT_EQ(t.size(), 3u) << c.name;
    for (std::size_t k = 0; k < 3; ++k) {
      ASSERT_EQ(t[k].size(), 1u) << c.name;
      ASSERT_TRUE(t[k][0].has_value()) << c.name;
      const CatLookup& table = *t[k][0];
      EXPECT_EQ(table.feature, 0u);
      EXPECT_EQ(table.feature2, kNoFeature);
      EXPECT_EQ(table.default_value, leaf_values[k]) << c.name;
      EXPECT_FALSE(table.is_numeric);
      ASSERT_EQ(table.bin_values.size(), 4u) << c.name;
      // The empty level is below min_child_weight and keeps the leaf's value.
      EXPECT_EQ(table.bin_values[3], leaf_values[k]) << c.name;
    }
    for (uint16_t level = 0; level < 3; ++level) {
      std::vector<uint32_t> cell_rows;
      for (uint32_t row : rows) {
        if (code(0, row) == level) cell_rows.push_back(row);
      }
      const V want = reference_cell(r, s, cell_rows, leaf_values);
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(t[k][0]->bin_values[level], want[k], 1e-14)
            << c.name << ": level " << level << " class " << k;
      }
    }
  }
}

// Without a cap a cell's decrement is bounded per row, as a coupled leaf's is: a cell of many
// rows that all lean the same way takes its whole Newton step (its decrement is far above 1,
// below its row count).
TEST(JointLookupValuesTest, AWholeCellIsNotHeldToADecrementOfOne) {
  auto code = [](std::size_t f, std::size_t i) { return uint16_t(f == 0 ? i % 2 : i % 5); };
  // Every row is of class 0 and gives it a probability of 0.6: a decrement of 2/3 a row.
  const Round r = make_round(
      600, 3, {2, 5}, code, [&](std::size_t, std::size_t k) { return k == 0 ? 1.1 : 0.0; },
      [](std::size_t) { return std::size_t{0}; });
  const DecisionTree tree = one_leaf_tree(0.0);
  const std::vector<uint32_t> rows = all_rows(600);
  const V leaf_values = {0.0, 0.0, 0.0};
  CoupledLeafSolution solution{leaf_values, {600}};
  const JointLookupSpecList specs = {JointLookupSpec{0, kNoFeature, kNoFeature, 2, 0, 0}};
  JointLookupSettings s = base_settings(3);
  s.cat_lookup_smooth = 1e-9;
  const JointLookupTables t = fit_joint_lookup_tables(s, JointLookupJob{&tree, rows, &solution},
                                                      r.binned, specs, r.y, r.prob);
  ASSERT_EQ(t.size(), 3u);
  std::vector<uint32_t> cell_rows;
  for (uint32_t row : rows) {
    if (code(0, row) == 0) cell_rows.push_back(row);
  }
  JointLookupSettings uncapped = s;
  uncapped.newton_decrement_cap = 1e6;
  const V full = reference_cell(r, uncapped, cell_rows, leaf_values);
  const V want = reference_cell(r, s, cell_rows, leaf_values);
  double step = 0.0;
  for (std::size_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(t[k][0].has_value());
    EXPECT_NEAR(t[k][0]->bin_values[0], want[k], 1e-12) << k;
    EXPECT_NEAR(want[k], full[k], 1e-12) << k;
    step = std::max(step, std::abs(full[k]));
  }
  // A decrement of 1 would have held the step to about a tenth of that.
  EXPECT_GT(step, 0.5);
}

TEST(JointLookupValuesTest, LeavesWithoutTables) {
  auto code = [](std::size_t f, std::size_t i) { return uint16_t(f == 0 ? i % 3 : i % 5); };
  const Round r = make_round(60, 3, {4, 5}, code, [&](std::size_t i, std::size_t k) {
    return k == code(0, i) ? 1.0 : 0.0;
  });
  const DecisionTree tree = one_leaf_tree(0.0);
  const CoupledLeafSolution solution{{0.3, -0.1, -0.2}, {60}};
  struct Case {
    const char* name;
    JointLookupSpec spec;
    std::size_t rows;
    double min_child_weight;
  };
  const Case cases[] = {
      {"fewer than max(2K, 8) rows", {0, kNoFeature, kNoFeature, 4, 0, 0}, 7, 0.5},
      {"no cell reaches min_child_weight", {0, kNoFeature, kNoFeature, 4, 0, 0}, 60, 100.0},
      {"a feature beyond the lookup layer", {0, 2, kNoFeature, 16, 4, 0}, 60, 0.5},
  };
  for (const Case& c : cases) {
    JointLookupSettings s = base_settings(3);
    s.min_child_weight = c.min_child_weight;
    const std::vector<uint32_t> rows = all_rows(c.rows);
    const JointLookupTables t = fit_joint_lookup_tables(s, JointLookupJob{&tree, rows, &solution},
                                                        r.binned, {c.spec}, r.y, r.prob);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_FALSE(t[k][0].has_value()) << c.name;
  }
}

// A cell whose K x K system cannot be solved (probabilities that are no distribution make its
// block indefinite) takes a zero step: its entries are the smoothed leaf values.
TEST(JointLookupValuesTest, AnUnsolvableCellTakesTheSmoothedLeafValues) {
  auto code = [](std::size_t, std::size_t i) { return uint16_t(i % 2); };
  Round r = make_round(20, 3, {2, 2}, code,
                       [](std::size_t i, std::size_t k) { return k == i % 3 ? 1.0 : 0.0; });
  double bad_weight = 0.0;
  for (std::size_t i = 1; i < 20; i += 2) {
    for (std::size_t k = 0; k < 3; ++k) r.prob[i * 3 + k] = 0.5;
    bad_weight += 3 * 0.25;
  }
  const DecisionTree tree = one_leaf_tree(0.0);
  const V leaf_values = {0.3, -0.1, -0.2};
  const CoupledLeafSolution solution{leaf_values, {20}};
  JointLookupSettings s = base_settings(3);
  s.lambda = 0.0;
  s.cat_lookup_smooth = 2.0;
  const std::vector<uint32_t> rows = all_rows(20);
  const JointLookupTables t =
      fit_joint_lookup_tables(s, JointLookupJob{&tree, rows, &solution}, r.binned,
                              {JointLookupSpec{0, kNoFeature, kNoFeature, 2, 0, 0}}, r.y, r.prob);
  for (std::size_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(t[k][0].has_value());
    EXPECT_DOUBLE_EQ(t[k][0]->bin_values[1], 2.0 * leaf_values[k] / (2.0 + bad_weight)) << k;
    EXPECT_NE(t[k][0]->bin_values[0], 2.0 * leaf_values[k] / (2.0 + 0.0)) << k;
  }
}

// A tree with ramps, a leaf pair and quadratic terms: a node with a table gets it and loses its
// terms; other nodes keep theirs.
TEST(JointLookupInstallTest, TablesReplaceTheLeafTerms) {
  TreeBuilder b = tree_builder_with_capacity(3);
  push_leaf_node(b);
  SplitCandidate split;
  split.gain = 1.0;
  split.feature = 0;
  split.threshold_bin = 0;
  set_node_split_from_candidate(b, 0, split, 0.0);
  DecisionTree tree = finish_tree(b);
  tree.ramp_k = 2;
  tree.ramp_features = {kNoFeature, kNoFeature, 1, 2, 1, 2};
  tree.ramp_slopes = {0, 0, 0.5, 0.25, 0.5, 0.25};
  tree.leaf_pair_features = {kNoFeature, kNoFeature, 1, 2, 1, 2};
  tree.leaf_pair_slopes = {0, 0.125, 0.125};
  tree.quad_pairs = {{1, 2}};
  tree.quad_n_interactions = 1;
  tree.quad_slopes = {0, 0.75, 0.75};
  tree.cat_lookups[2] = CatLookup{};
  CatLookup table;
  table.feature = 1;
  table.bin_values = {1.0, 2.0};
  table.default_value = 0.5;
  std::vector<std::optional<CatLookup>> tables(3);
  tables[1] = table;
  install_joint_lookup_tables(tree, tables);
  ASSERT_TRUE(tree.cat_lookups[1].has_value());
  EXPECT_EQ(tree.cat_lookups[1]->bin_values, table.bin_values);
  EXPECT_EQ(tree.ramp_features,
            (std::vector<uint32_t>{kNoFeature, kNoFeature, kNoFeature, kNoFeature, 1, 2}));
  EXPECT_EQ(tree.ramp_slopes, (V{0, 0, 0, 0, 0.5, 0.25}));
  EXPECT_EQ(tree.leaf_pair_features,
            (std::vector<uint32_t>{kNoFeature, kNoFeature, kNoFeature, kNoFeature, 1, 2}));
  EXPECT_EQ(tree.leaf_pair_slopes, (V{0, 0, 0.125}));
  EXPECT_EQ(tree.quad_slopes, (V{0, 0, 0.75}));
  EXPECT_TRUE(tree.cat_lookups[2].has_value());
  // A tree without term lists takes a table too; a list not of the tree is a fault.
  DecisionTree plain = one_leaf_tree(0.0);
  install_joint_lookup_tables(plain, std::vector<std::optional<CatLookup>>{table});
  EXPECT_TRUE(plain.cat_lookups[0].has_value());
  EXPECT_THROW(install_joint_lookup_tables(plain, tables), InternalFault);
}

// The structure pass's layout, handed to the leaf-term fit of a class clone, becomes a table of
// that layout whose outputs are the cells the structure pass scored.
TEST(JointLookupInstallTest, SpecsBecomeTheCloneTables) {
  auto code = [](std::size_t f, std::size_t i) { return uint16_t((i >> (2 * f)) % 4); };
  const Round r = make_round(128, 3, {4, 4, 4}, code, [&](std::size_t i, std::size_t k) {
    const std::size_t s = code(0, i) + code(1, i) + code(2, i);
    const double main = 0.2 * (code(0, i) < 2) + 0.15 * (code(1, i) < 2) + 0.1 * (code(2, i) < 2);
    return k == i % 3 ? (s % 2 == 0 ? 3.0 : -3.0) + main : 0.0;
  });
  const DecisionTree tree = one_leaf_tree(0.0);
  const std::vector<uint32_t> rows = all_rows(128);
  const auto specs =
      find_joint_lookup_specs(base_settings(3), tree, r.binned, r.grad, r.hess, rows);
  ASSERT_TRUE(specs.has_value() && (*specs)[0].has_value());
  const JointLookupSpec spec = *(*specs)[0];
  ASSERT_NE(spec.feature3, kNoFeature);
  const std::vector<std::optional<CatLookupShape>> shapes = joint_lookup_shapes(*specs);
  for (std::size_t k = 0; k < 3; ++k) {
    DecisionTree clone = tree;
    AdaptiveLeafSettings a;
    a.lambda = 1.0;
    a.min_child_weight = 0.01;
    a.cat_lookup_smooth = 1.0;
    a.shapes = shapes;
    const std::span<const double> g(r.grad.data() + k * 128, 128);
    const std::span<const double> h(r.hess.data() + k * 128, 128);
    fit_adaptive_leaf_terms(clone, r.binned, g, h, rows, a);
    ASSERT_TRUE(clone.cat_lookups[0].has_value()) << k;
    const CatLookup& t = *clone.cat_lookups[0];
    EXPECT_EQ(t.feature, spec.feature);
    EXPECT_EQ(t.feature2, spec.feature2);
    EXPECT_EQ(t.feature3, spec.feature3);
    EXPECT_EQ(t.bin_values.size(), spec.n_cells);
    EXPECT_EQ(t.pair_stride, spec.pair_stride);
    EXPECT_EQ(t.triple_stride, spec.triple_stride);
    // Rows of one cell share an output, rows of cells of opposite signal differ.
    for (uint32_t row : rows) {
      const uint64_t b1 = code(spec.feature, row), b2 = code(spec.feature2, row),
                     b3 = code(spec.feature3, row);
      const uint64_t cell = (b1 * spec.pair_stride + b2) * spec.triple_stride + b3;
      EXPECT_EQ(predict_row_binned(clone, r.binned, row), t.bin_values[cell]) << row;
    }
  }
}

}  // namespace
}  // namespace orvane
