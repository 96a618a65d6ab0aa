#include "boost/end_passes/soft_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "testing/grow_test_util.h"

namespace orvane {
namespace {

using grow_test::matrix_from_codes;

// One tree of a single leaf of value `v` (so every bandwidth fits it alike) over one numeric
// column 0, 1, 2, 3; learning rate 1, base score 0, lambda 1.
struct Fixture {
  BinnedData binned = matrix_from_codes({{0, 1, 2, 3}});
  std::vector<double> raw = {0.0, 1.0, 2.0, 3.0};
  std::vector<double> labels = {2.0, 2.0, 2.0, 2.0};
  OrvaneModel model;

  explicit Fixture(double v, double option) {
    model.task = "regression";
    model.learning_rate = 1.0;
    model.lambda_reg = 1.0;
    model.soft_leaf_bandwidth = option;
    DecisionTree t;
    push_leaf_node(t);
    t.values[0] = v;
    model.trees.push_back(std::move(t));
  }

  RawTrainingRows rows() const { return {labels, raw, 1, {}, {}}; }

  // The search over these trees with the model's settings: the bandwidth it chose, or none when
  // it did not run.
  std::optional<double> search(const RawTrainingRows& r, const BinnedEvalSet* eval) {
    return search_soft_bandwidth(served_ensemble(model), end_pass_settings(model), binned, r, eval,
                                 {});
  }
};

BinnedEvalSet eval_with_labels(std::vector<double> labels) {
  BinnedEvalSet e;
  e.n_eval = labels.size();
  e.eval_labels = labels;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    e.eval_raw_rows.push_back(static_cast<double>(i % 4));
    e.eval_bins.push_back(static_cast<uint16_t>(i % 4));
  }
  return e;
}

// The soft refit of the single leaf of value 0.5: a step of -G / (H + lambda max(10 / 4, 1)) with
// G = -6 (the gradients at the margins with the tree in), H = 4.
constexpr double kRefit = 0.5 + 6.0 / (4.0 + 2.5);

TEST(SoftSearchTest, HardRoutingKeepsTheLeavesWhenEveryCandidateIsWorse) {
  Fixture f(0.5, -1.0);
  const BinnedEvalSet eval = eval_with_labels({0.5, 0.5, 0.5, 0.5});  // exactly the hard model
  EXPECT_EQ(f.search(f.rows(), &eval), 0.0);
  EXPECT_EQ(f.model.trees[0].values[0], 0.5);
}

TEST(SoftSearchTest, EqualLossesKeepTheFirstCandidate) {
  Fixture f(0.5, -1.0);
  const BinnedEvalSet eval = eval_with_labels({kRefit, kRefit, kRefit, kRefit});
  EXPECT_EQ(f.search(f.rows(), &eval), 0.3);
  EXPECT_EQ(f.model.trees[0].values[0], kRefit);
  EXPECT_EQ(f.model.trees[0].node_h_sum[0], 4.0);
  EXPECT_EQ(f.model.trees[0].node_count[0], 4u);
}

TEST(SoftSearchTest, WhenTheSearchRuns) {
  struct Case {
    const char* name;
    const char* task;
    double option;
    bool with_eval;
    uint64_t w;
    std::optional<double> bandwidth;  // what the search returns (none: it did not run)
    double value;                     // the leaf afterwards
  };
  const std::vector<Case> cases = {
      {"no bandwidth", "regression", 0.0, true, 1, std::nullopt, 0.5},
      {"a search without an evaluation set", "regression", -1.0, false, 1, std::nullopt, 0.5},
      // Taken, with the leaves as they are: no rows could judge a refit.
      {"one bandwidth without an evaluation set", "regression", 0.7, false, 1, 0.7, 0.5},
      // The refit lowers the training loss but raises the evaluation rows' (labels 0, nearer
      // the leaf as it is): it is dropped, and the leaf walked softly does no better than hard.
      {"one bandwidth, a refit the evaluation rows refuse", "regression", 0.7, true, 1, 0.0, 0.5},
      {"poisson", "poisson", 0.7, false, 1, std::nullopt, 0.5},
      {"rank", "rank", -1.0, true, 1, std::nullopt, 0.5},
      {"derived columns (w below the features)", "regression", 0.7, false, 0, std::nullopt, 0.5},
  };
  for (const Case& c : cases) {
    Fixture f(0.5, c.option);
    f.model.task = c.task;
    RawTrainingRows rows = f.rows();
    rows.w = c.w;
    const BinnedEvalSet eval = eval_with_labels({0.0, 0.0, 0.0, 0.0});
    EXPECT_EQ(f.search(rows, c.with_eval ? &eval : nullptr), c.bandwidth) << c.name;
    EXPECT_EQ(f.model.trees[0].values[0], c.value) << c.name;
  }
}

}  // namespace
}  // namespace orvane
