#include "boost/end_passes/corrective_refit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "testing/grow_test_util.h"

namespace orvane {
namespace {

using grow_test::matrix_from_codes;

TEST(CorrectiveRefitTest, BlockStartsAndAuditFolds) {
  EXPECT_EQ(corrective_block_starts(20, 16),
            (std::vector<uint64_t>{0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, 15, 16, 17, 18}));
  EXPECT_EQ(corrective_block_starts(5, 0), std::vector<uint64_t>{0});
  struct Case {
    double fraction;
    uint64_t k;
  };
  for (const Case& c : std::vector<Case>{{0.2, 5}, {0.3, 3}, {0.4, 3}, {0.5, 2}, {0.05, 10}}) {
    EXPECT_EQ(corrective_audit_folds(c.fraction), c.k) << c.fraction;
  }
}

// 20 one-split trees on one numeric column of codes 0 .. 3 (raw values equal to the codes):
// tree t sends codes <= t % 3 left with value 0.1 and the rest right with value 0.3.
struct Fixture {
  std::size_t n;
  BinnedData binned;
  std::vector<double> x, y;
  OrvaneModel model;

  explicit Fixture(std::size_t rows) : n(rows) {
    std::vector<uint16_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) {
      codes[i] = static_cast<uint16_t>(i % 4);
      x.push_back(static_cast<double>(i % 4));
      y.push_back(2.0 * static_cast<double>(i % 4) + 0.1 * std::sin(static_cast<double>(i)));
    }
    binned = matrix_from_codes({codes});
    model.task = "regression";
    model.learning_rate = 0.5;
    model.corrective_block_refit = true;
    model.corrective_blocks = 16;
    for (int t = 0; t < 20; ++t) {
      DecisionTree tree;
      for (int k = 0; k < 3; ++k) push_leaf_node(tree);
      tree.split_features[0] = 0;
      tree.split_bins[0] = static_cast<uint16_t>(t % 3);
      tree.left_children[0] = 1;
      tree.right_children[0] = 2;
      tree.values = {0.0, 0.1, 0.3};
      model.trees.push_back(std::move(tree));
    }
  }

  void refit(const CorrectiveEvalRows* eval = nullptr, std::span<const double> start = {}) {
    std::optional<std::vector<double>> weights = refit_corrective_blocks(
        corrective_settings(model), served_ensemble(model), binned, {x, n, 1, y, start}, eval);
    if (weights) model.dart_tree_weights = std::move(*weights);
  }
};

TEST(CorrectiveRefitTest, BlendZeroWritesOnesOnlyWithoutChecks) {
  Fixture plain(200);
  plain.model.corrective_blend = 0.0;
  plain.refit();
  EXPECT_EQ(plain.model.dart_tree_weights, std::vector<double>(20, 1.0));

  Fixture audited(200);
  audited.model.corrective_blend = 0.0;
  audited.model.corrective_audit_fraction = 0.2;
  audited.refit();
  EXPECT_TRUE(audited.model.dart_tree_weights.empty());

  Fixture checked(200);
  checked.model.corrective_blend = 0.0;
  const CorrectiveEvalRows eval{checked.x, checked.y, checked.n, {}};
  checked.refit(&eval);
  EXPECT_TRUE(checked.model.dart_tree_weights.empty());
}

// The evaluation rows start where the model serves them. Rows equal to the training rows with
// the same starting margins (half of each label, so that the trees, fitted to the whole labels,
// are to be scaled down) take the multipliers a refit without them takes; started from
// base_score instead, they would miss the offset and refuse every multiplier below 1.
TEST(CorrectiveRefitTest, EvaluationRowsStartFromTheirStartingMargins) {
  Fixture plain(200);
  std::vector<double> start(plain.n);
  for (std::size_t i = 0; i < plain.n; ++i) start[i] = 0.5 * plain.y[i];
  plain.refit(nullptr, start);
  ASSERT_EQ(plain.model.dart_tree_weights.size(), 20u);
  EXPECT_LT(plain.model.dart_tree_weights[0], 1.0);

  Fixture served(200);
  const CorrectiveEvalRows as_served{served.x, served.y, served.n, start};
  served.refit(&as_served, start);
  EXPECT_EQ(served.model.dart_tree_weights, plain.model.dart_tree_weights);

  Fixture unstarted(200);
  const CorrectiveEvalRows from_base{unstarted.x, unstarted.y, unstarted.n, {}};
  unstarted.refit(&from_base, start);
  EXPECT_TRUE(unstarted.model.dart_tree_weights.empty());
}

TEST(CorrectiveRefitTest, FittedMultipliersLowerTheTrainingError) {
  for (const char* task : {"regression", "binary"}) {
    Fixture f(200);
    f.model.task = task;
    if (f.model.task == "binary") {
      for (double& v : f.y) v = v > 3.0 ? 1.0 : 0.0;
    }
    f.refit();
    ASSERT_EQ(f.model.dart_tree_weights.size(), 20u) << task;
    // Trees of one block share their multiplier.
    EXPECT_EQ(f.model.dart_tree_weights[3], f.model.dart_tree_weights[4]) << task;
    bool any_changed = false;
    for (const double w : f.model.dart_tree_weights) any_changed = any_changed || w != 1.0;
    EXPECT_TRUE(any_changed) << task;
    if (f.model.task != "regression") continue;
    auto squared_error = [&](const std::vector<double>& weights) {
      double sum = 0.0;
      for (std::size_t i = 0; i < f.n; ++i) {
        double s = 0.0;
        for (std::size_t t = 0; t < 20; ++t) {
          const DecisionTree& tree = f.model.trees[t];
          s += weights[t] * 0.5 * (f.x[i] <= tree.split_bins[0] ? 0.1 : 0.3);
        }
        sum += (f.y[i] - s) * (f.y[i] - s);
      }
      return sum;
    };
    EXPECT_LT(squared_error(f.model.dart_tree_weights),
              squared_error(std::vector<double>(20, 1.0)));
  }
}

// The logistic fit's ridge weighs as much as the loss's curvature at the ensemble as trained:
// lambda times the mean diagonal of the Newton matrix at w = 1, a sum over the rows. At the
// returned multipliers the penalised gradient vanishes with that ridge; one over the row count
// of it let two blocks whose outputs nearly cancel swing to the clamps.
TEST(CorrectiveRefitTest, LogisticRidgeIsMeasuredAgainstTheCurvature) {
  const std::size_t n = 400, b = 2;
  BlockContributions t;
  t.n = n;
  t.blocks = b;
  uint64_t state = 7;
  auto uniform = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const double signal = uniform() - 0.5;
    // Two blocks that nearly repeat each other, the second with a little noise of its own.
    t.p.push_back(signal);
    t.p.push_back(-0.9 * signal + 0.05 * (uniform() - 0.5));
    t.base.push_back(0.2);
    t.labels.push_back(uniform() < 1.0 / (1.0 + std::exp(-0.2 - 0.3 * signal)) ? 1.0 : 0.0);
    t.residual.push_back(t.labels.back() - 0.2);
  }
  for (const double lambda : {0.5, 1.0, 4.0}) {
    SCOPED_TRACE(lambda);
    const std::optional<std::vector<double>> w = fit_block_weights_logistic(lambda, t, {});
    ASSERT_TRUE(w.has_value());
    std::vector<double> curvature(b, 0.0), gradient(b, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double* p = &t.p[i * b];
      const double p1 = 1.0 / (1.0 + std::exp(-(t.base[i] + p[0] + p[1])));
      const double z = t.base[i] + (*w)[0] * p[0] + (*w)[1] * p[1];
      const double pw = 1.0 / (1.0 + std::exp(-z));
      for (std::size_t a = 0; a < b; ++a) {
        curvature[a] += p1 * (1.0 - p1) * p[a] * p[a];
        gradient[a] += (t.labels[i] - pw) * p[a];
      }
    }
    const double ridge = lambda * (curvature[0] + curvature[1]) / 2.0;
    for (std::size_t a = 0; a < b; ++a) {
      EXPECT_NEAR(gradient[a] - ridge * ((*w)[a] - 1.0), 0.0, 1e-6 * ridge) << a;
      EXPECT_LT(std::abs((*w)[a] - 1.0), 2.0) << a;
    }
  }
}

TEST(CorrectiveRefitTest, NeedsMoreRowsThanBlocks) {
  Fixture enough(17);  // B' + 1 rows
  enough.refit();
  EXPECT_EQ(enough.model.dart_tree_weights.size(), 20u);
  Fixture too_few(16);  // B' rows
  too_few.refit();
  EXPECT_TRUE(too_few.model.dart_tree_weights.empty());
}

TEST(CorrectiveRefitTest, GatesLeaveTheModelAlone) {
  struct Case {
    const char* name;
    void (*set)(Fixture&);
  };
  const std::vector<Case> cases = {
      {"off", [](Fixture& f) { f.model.corrective_block_refit = false; }},
      {"poisson", [](Fixture& f) { f.model.task = "poisson"; }},
      {"fewer than 16 trees", [](Fixture& f) { f.model.trees.resize(15); }},
      {"dart", [](Fixture& f) { f.model.dart_rate = 0.1; }},
      {"zero learning rate", [](Fixture& f) { f.model.learning_rate = 0.0; }},
  };
  for (const Case& c : cases) {
    Fixture f(200);
    c.set(f);
    f.refit();
    EXPECT_TRUE(f.model.dart_tree_weights.empty()) << c.name;
  }
}

}  // namespace
}  // namespace orvane
