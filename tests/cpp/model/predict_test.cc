#include "model/predict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "testing/every_output_fixture.h"
#include "testing/test_kit.h"
#include "tree/binned_data.h"
#include "tree/binned_walk.h"
#include "tree/edge_binning.h"
#include "tree/raw_walk.h"
#include "tree/soft_prediction.h"

namespace orvane {
namespace {

using testing_util::same_bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Raw-row prediction routes a category without a level and an undecidable pair as their codes.
constexpr UndecidedRouting kAsCodes = UndecidedRouting::kMissingDirection;

// A trained-looking model: binned training matrix of 3 columns (the middle one categorical)
// and random trees over it, some numeric only, some with categorical masks and leaf terms.
struct ModelFixture {
  OrvaneModel model;
  std::vector<double> x;  // rows to predict
  std::size_t n_rows = 0, n_cols = 3;
};

ModelFixture make_model(std::size_t n_rows, uint64_t seed, const char* task,
                        bool categorical = true) {
  ModelFixture fx;
  fx.n_rows = n_rows;
  Rng rng(seed);
  std::vector<double> train(600 * 3);
  for (std::size_t r = 0; r < 600; ++r) {
    train[r * 3] = rng.next_f64() * 4;
    train[r * 3 + 1] = std::floor(rng.next_f64() * 5);
    train[r * 3 + 2] = rng.next_f64() < 0.1 ? kNaN : rng.next_f64();
  }
  fx.model.task = task;
  fx.model.learning_rate = 0.1;
  fx.model.base_score = 0.25;
  BinnedData& b = fx.model.binned.emplace(build_binned_data(
      train, 600, 3, 16, std::vector<uint8_t>{0, static_cast<uint8_t>(categorical), 0}, 0));
  for (int t = 0; t < 12; ++t) {
    TreeBuilder builder = tree_builder_with_capacity(15);
    push_leaf_node(builder);
    for (std::size_t node = 0; node < 7; ++node) {
      SplitCandidate c;
      c.feature = (t % 3 == 0) ? rng.uniform_below(3) : rng.uniform_below(2) * 2;
      c.missing_goes_left = rng.uniform_below(2) == 0;
      if (b.is_categorical[c.feature]) {
        c.is_categorical = true;
        c.left_mask = {rng.next_u64()};
      } else {
        c.threshold_bin = rng.uniform_below(static_cast<uint32_t>(b.bin_edges[c.feature].size()));
      }
      set_node_split_from_candidate(builder, node, c, 0.0);
    }
    for (double& v : builder.values) v = rng.next_f64() - 0.5;
    DecisionTree tree = finish_tree(builder);
    if (t == 4) {
      tree.ramp_slopes.assign(tree.n_nodes(), 0.01);
      tree.ramp_features.assign(tree.n_nodes(), 0);
    }
    fx.model.trees.push_back(std::move(tree));
  }
  fx.model.dart_tree_weights = {1.0, 0.5, 2.0};  // shorter than the trees: the rest weigh 1
  fx.x.resize(n_rows * 3);
  for (std::size_t r = 0; r < n_rows; ++r) {
    fx.x[r * 3] = rng.next_f64() * 5 - 0.5;            // beyond the training range too
    fx.x[r * 3 + 1] = std::floor(rng.next_f64() * 7);  // unseen categories 5 and 6
    fx.x[r * 3 + 2] = rng.next_f64() < 0.1 ? kNaN : rng.next_f64();
  }
  return fx;
}

// Appends a fourth column to the rows to predict: with more columns than the training matrix
// the rows are walked raw.
void add_column(ModelFixture& fx) {
  std::vector<double> wider;
  for (std::size_t r = 0; r < fx.n_rows; ++r) {
    wider.insert(wider.end(), fx.x.begin() + r * fx.n_cols, fx.x.begin() + (r + 1) * fx.n_cols);
    wider.push_back(static_cast<double>(r));
  }
  fx.x = std::move(wider);
  fx.n_cols += 1;
}

// The margin by the plain rule: start, then every tree's raw-walk output times weight x step.
double reference_margin(const OrvaneModel& m, std::span<const double> row, double start) {
  double margin = start;
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const double w = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
    margin = margin + predict_row_raw(m.trees[t], 0, m.binned.value(), row) * (w * m.learning_rate);
  }
  return margin;
}

TEST(PredictTest, MatchesTheRawWalkRuleAndIsThreadInvariant) {
  ModelFixture fx = make_model(3000, 9, "regression");
  const std::vector<double> first = testing_util::expect_same_on_thread_counts(
      [&] { return predict_margins(fx.model, fx.x, fx.n_rows, 3, std::nullopt).value(); });
  for (std::size_t r = 0; r < fx.n_rows; ++r) {
    const std::span<const double> row(&fx.x[r * 3], 3);
    // Raw and binned walks part ways only beyond the training data: unseen categories blend on
    // raw walks but are missing codes on binned ones, and values above the last edge land in
    // the last bin. Compare the rows inside the training data.
    const BinnedData& b = fx.model.binned.value();
    if (row[1] >= 5 || row[0] > b.bin_edges[0].back() || row[2] > b.bin_edges[2].back()) continue;
    ASSERT_DOUBLE_EQ(first[r], reference_margin(fx.model, row, 0.25)) << r;
  }
}

TEST(PredictTest, PlainNumericTreesTakeTheRowMajorWalk) {
  // Every tree plain numeric (no categorical column, no leaf terms): prediction walks row-major
  // codes in lockstep blocks, which must give exactly the general binned walk's margins.
  ModelFixture fx = make_model(1001, 21, "regression", false);
  fx.model.trees[4].ramp_slopes.clear();
  fx.model.trees[4].ramp_features.clear();
  // Values on and beyond the edges, infinities, signed zeros and missing values.
  const BinnedData& edges = fx.model.binned.value();
  const double specials[] = {std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             -0.0,
                             0.0,
                             kNaN,
                             edges.bin_edges[0].front(),
                             edges.bin_edges[0].back(),
                             edges.bin_edges[2][3]};
  for (std::size_t i = 0; i < 3 * std::size(specials); ++i) {
    fx.x[(7 * i) % fx.n_rows * 3 + i % 3] = specials[i % std::size(specials)];
  }
  // Rows without missing values walk a shorter step than rows with them: the first rows of the
  // second copy have none.
  std::vector<double> no_missing_head = fx.x;
  for (std::size_t i = 0; i < 600 * 3; ++i) {
    if (std::isnan(no_missing_head[i])) no_missing_head[i] = 0.5;
  }
  for (const std::vector<double>* x : {&fx.x, &no_missing_head}) {
    const std::vector<double> got =
        predict_margins(fx.model, *x, fx.n_rows, 3, std::nullopt).value();
    const BinnedData& b = fx.model.binned.value();
    const std::vector<uint16_t> codes =
        apply_bin_edges(*x, fx.n_rows, 3, b.bin_edges, b.is_categorical);
    for (std::size_t r = 0; r < fx.n_rows; ++r) {
      double margin = 0.25;
      for (std::size_t t = 0; t < fx.model.trees.size(); ++t) {
        const double w =
            t < fx.model.dart_tree_weights.size() ? fx.model.dart_tree_weights[t] : 1.0;
        margin = margin + predict_row_binned_matrix(fx.model.trees[t], codes, fx.n_rows, r) *
                              (w * fx.model.learning_rate);
      }
      ASSERT_EQ(got[r], margin) << r;
    }
  }
}

// The margins by the per-row walks that prediction promises, one row and one tree at a time:
// on codes (the columns match the training matrix and soft prediction is off) the scalar-split
// walk for trees with scalar splits (not for "multiclass"), the simple walk for trees of
// numeric and categorical-mask splits without leaf terms, the full walk otherwise; on raw rows
// the scalar-split walk, the soft walk, the simple walk for trees of numeric splits only (for
// "multiclass" in probability averaging only), the full walk otherwise (an undecided categorical
// test routed as the row's codes route it).
std::vector<double> reference_margins(const OrvaneModel& m, std::span<const double> x,
                                      std::size_t n_rows, std::size_t n_cols) {
  const BinnedData& b = m.binned.value();
  const bool multiclass = m.task == "multiclass";
  const std::size_t k = multiclass ? m.n_classes : 1;
  const std::size_t tpc = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
  const double step = multiclass ? m.learning_rate * m.multiclass_tree_lr_scale : m.learning_rate;
  const bool prob_avg = multiclass && m.prob_avg && tpc > 1;
  const bool soft = m.soft_predict_bandwidth > 0;
  const bool on_codes = !soft && n_cols == b.n_features;
  std::vector<uint16_t> codes, lookup_codes;
  if (on_codes) {
    codes = apply_bin_edges(x, n_rows, n_cols, b.bin_edges, b.is_categorical);
    if (m.cat_lookup_smooth > 0) {
      const std::vector<uint8_t> hashed(m.cat_features.begin(), m.cat_features.end());
      lookup_codes = compute_cll_bins(x, n_rows, n_cols, hashed, b.is_categorical, b.bin_edges);
    }
  }
  const std::vector<double> scales = soft_feature_scales(b.bin_edges, n_cols);
  std::vector<double> out(n_rows * k);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::span<const double> row = x.subspan(r * n_cols, n_cols);
    double* margin = &out[r * k];
    for (std::size_t c = 0; c < k; ++c) {
      margin[c] = prob_avg                          ? 0.0
                  : !multiclass                     ? m.base_score
                  : m.class_base_scores.size() == k ? m.class_base_scores[c]
                                                    : 0.0;
    }
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
      const DecisionTree& tree = m.trees[t];
      const TreeFeatures f = tree_features(tree);
      const bool scalar = f.scalar_split && !multiclass;
      const bool simple = f.simple_walk() && !f.leaf_terms;
      double& slot = margin[(t / tpc) % k];
      double o;
      if (on_codes) {
        o = scalar   ? predict_row_binned_matrix_ext(tree, codes, n_rows, r, lookup_codes, slot)
            : simple ? predict_row_binned_simple(tree, codes, n_rows, r)
                     : predict_row_binned_matrix(tree, codes, n_rows, r, lookup_codes);
      } else if (scalar) {
        o = predict_row_raw_ext(tree, 0, b, row, slot, kAsCodes);
      } else if (soft) {
        o = predict_row_soft(tree, b, row, scales, m.soft_predict_bandwidth);
      } else if (simple && !f.cat_mask && (!multiclass || prob_avg)) {
        o = predict_row_raw_simple(tree, b, row);
      } else {
        o = predict_row_raw(tree, 0, b, row, kAsCodes);
      }
      const double w = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
      slot = slot + o * (prob_avg ? 1.0 : w * step);
    }
    if (prob_avg) {
      const double inv = 1.0 / static_cast<double>(tpc);
      double sum = 0.0;
      for (std::size_t c = 0; c < k; ++c) {
        margin[c] = margin[c] * inv;
        sum += margin[c];
      }
      for (std::size_t c = 0; c < k; ++c) {
        margin[c] = !std::isfinite(sum) || sum <= 0 ? -std::log(static_cast<double>(k))
                                                    : std::log(std::max(margin[c] / sum, 1e-15));
      }
    }
  }
  return out;
}

// Tree `tree`'s splits on feature 0 as scalar splits on the raw values.
void scalar_splits_in(ModelFixture& fx, std::size_t tree) {
  convert_feature_splits_to_scalar(fx.model.trees[tree], 0, fx.model.binned.value().bin_edges[0]);
}

// Three classes of two trees each at half the step, from base scores of their own.
void three_classes(ModelFixture& fx) {
  fx.model.n_classes = 3;
  fx.model.multiclass_trees_per_class = 2;
  fx.model.multiclass_tree_lr_scale = 0.5;
  fx.model.class_base_scores = {0.1, -0.2, 0.3};
}

// Edits of the model that lead prediction down its other walks and rules: codes of mixed trees,
// plain numeric trees (raw values against the edges' thresholds), numeric thresholds on a
// categorical column (row-major codes), scalar splits, lookup tables and leaf terms, raw rows (a
// column more than the training matrix), soft prediction, categorical offsets, and
// "multiclass" with and without probability averaging. `tests` names the tests that take an
// edit: the reference margins, the rows of every prefix of a batch, and the variants
// (truncated, checkpoint, masked and pruned prediction).
enum WalkTests : unsigned { kReference = 1u, kRowCounts = 2u, kVariants = 4u };

struct WalkCase {
  const char* name;
  const char* task;
  bool categorical;
  void (*edit)(ModelFixture&);
  unsigned tests;
};

const WalkCase kWalkCases[] = {
    {"mixed trees on codes", "regression", true, [](ModelFixture&) {},
     kReference | kRowCounts | kVariants},
    {"plain numeric trees", "regression", false,
     [](ModelFixture& fx) {
       fx.model.trees[4].ramp_slopes.clear();
       fx.model.trees[4].ramp_features.clear();
     },
     kReference | kRowCounts | kVariants},
    {"thresholds on a categorical column", "regression", true,
     [](ModelFixture& fx) {
       for (DecisionTree& t : fx.model.trees) {
         std::fill(t.is_cat_split.begin(), t.is_cat_split.end(), false);
         t.ramp_slopes.clear();
         t.ramp_features.clear();
       }
     },
     kReference},
    {"scalar splits", "regression", false, [](ModelFixture& fx) { scalar_splits_in(fx, 2); },
     kReference | kVariants},
    {"lookup tables and leaf terms", "regression", true,
     [](ModelFixture& fx) {
       fx.model.trees.push_back(
           testing_util::tree_with_every_output({0.0, 0.0, 1.0, 2.0, 3.0}, {2, 4}));
       fx.model.cat_lookup_smooth = 1.0;
       fx.model.cat_features = {0, 1, 0};
     },
     kReference},
    {"raw rows", "regression", true, [](ModelFixture& fx) { add_column(fx); },
     kReference | kRowCounts},
    {"raw rows with scalar splits", "regression", false,
     [](ModelFixture& fx) {
       scalar_splits_in(fx, 2);
       add_column(fx);
     },
     kReference},
    {"poisson raw rows with scalar splits", "poisson", false,
     [](ModelFixture& fx) {
       scalar_splits_in(fx, 5);
       add_column(fx);
     },
     kVariants},
    {"soft prediction", "regression", true,
     [](ModelFixture& fx) { fx.model.soft_predict_bandwidth = 0.3; }, kReference},
    {"binary with offsets and a bandwidth", "binary", true,
     [](ModelFixture& fx) {
       fx.model.cat_offset_maps.resize(2);
       fx.model.cat_offset_maps[1][2] = 10.0;
       fx.model.soft_predict_bandwidth = 0.4;
     },
     kVariants},
    {"multiclass", "multiclass", true, three_classes, kReference},
    {"multiclass with scalar splits", "multiclass", true,
     [](ModelFixture& fx) {
       three_classes(fx);
       scalar_splits_in(fx, 2);
     },
     kVariants},
    {"multiclass raw rows", "multiclass", true,
     [](ModelFixture& fx) {
       fx.model.n_classes = 2;
       add_column(fx);
     },
     kReference},
    {"multiclass probability averaging", "multiclass", true,
     [](ModelFixture& fx) {
       fx.model.n_classes = 3;
       fx.model.multiclass_trees_per_class = 2;
       fx.model.prob_avg = true;
       for (DecisionTree& t : fx.model.trees) {
         for (double& v : t.values) v = std::abs(v);
       }
     },
     kReference | kVariants},
    {"multiclass probability averaging on raw rows", "multiclass", false,
     [](ModelFixture& fx) {
       fx.model.n_classes = 2;
       fx.model.multiclass_trees_per_class = 3;
       fx.model.prob_avg = true;
       add_column(fx);
     },
     kReference},
    {"multiclass without classes", "multiclass", true,
     [](ModelFixture& fx) { fx.model.n_classes = 0; }, kVariants},
};

TEST(PredictTest, EveryWalkGivesTheReferenceMargins) {
  for (const WalkCase& c : kWalkCases) {
    if ((c.tests & kReference) == 0) continue;
    SCOPED_TRACE(c.name);
    ModelFixture fx = make_model(700, 31, c.task, c.categorical);
    c.edit(fx);
    const std::vector<double> expected = reference_margins(fx.model, fx.x, fx.n_rows, fx.n_cols);
    testing_util::for_each_thread_count(
        [&] {
          const std::vector<double> got =
              predict_margins(fx.model, fx.x, fx.n_rows, fx.n_cols, std::nullopt).value();
          ASSERT_EQ(got.size(), expected.size());
          ASSERT_TRUE(same_bits(got, expected));
        },
        {1, 8});
  }
}

TEST(PredictTest, EveryRowCountGivesTheRowsOfTheWholeBatch) {
  // A call of a few rows runs on the calling thread, a call of some dozens spreads them over
  // the pool in small tasks, a large one in tasks of a fixed size, and the lockstep walks take
  // a block's last rows in narrower blocks: none of it may show in a row's value. Each prefix
  // of the rows is predicted through one cache, on one and on eight threads.
  const std::size_t counts[] = {0, 1, 2, 3, 7, 15, 16, 17, 31, 33, 100, 129, 255, 257, 700};
  for (const WalkCase& c : kWalkCases) {
    if ((c.tests & kRowCounts) == 0) continue;
    SCOPED_TRACE(c.name);
    ModelFixture fx = make_model(700, 41, c.task, c.categorical);
    c.edit(fx);
    const std::vector<double> all =
        predict_margins(fx.model, fx.x, fx.n_rows, fx.n_cols, std::nullopt).value();
    testing_util::for_each_thread_count(
        [&](ThreadPool& pool) {
          PredictionCache cache;
          for (std::size_t n : counts) {
            const std::vector<double> got = pool.install([&] {
              return predict_margins(fx.model, cache, std::span(fx.x).first(n * fx.n_cols), n,
                                     fx.n_cols, std::nullopt)
                  .value();
            });
            ASSERT_TRUE(same_bits(got, std::vector<double>(all.begin(), all.begin() + n)))
                << n << " rows";
          }
        },
        {1, 8});
  }
}

TEST(PredictTest, ACachedPreparationFollowsTheModelOnceCleared) {
  // Every field that decides how a tree is walked or weighed, changed after a prediction: once
  // the cache is cleared the next call must see the change.
  struct Edit {
    const char* name;
    void (*apply)(OrvaneModel&);
  };
  const Edit edits[] = {
      {"tree weights", [](OrvaneModel& m) { m.dart_tree_weights.assign(m.trees.size(), 0.5); }},
      {"soft bandwidth", [](OrvaneModel& m) { m.soft_predict_bandwidth = 0.3; }},
      {"learning rate", [](OrvaneModel& m) { m.learning_rate = 0.2; }},
      {"task", [](OrvaneModel& m) { m.task = "poisson"; }},
      {"a tree less", [](OrvaneModel& m) { m.trees.pop_back(); }},
      {"a leaf value", [](OrvaneModel& m) { m.trees[0].values.back() += 1.0; }},
      {"lookup codes",
       [](OrvaneModel& m) {
         m.trees.push_back(testing_util::tree_with_every_output({0.0, 0.0, 1.0, 2.0, 3.0}, {2, 4}));
         m.cat_lookup_smooth = 1.0;
         m.cat_features = {0, 1, 0};
       }},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    ModelFixture fx = make_model(300, 17, "regression");
    PredictionCache cache;
    const std::vector<double> before =
        predict_margins(fx.model, cache, fx.x, fx.n_rows, 3, std::nullopt).value();
    edit.apply(fx.model);
    cache.clear();
    const std::vector<double> after =
        predict_margins(fx.model, cache, fx.x, fx.n_rows, 3, std::nullopt).value();
    EXPECT_FALSE(same_bits(after, before));
    EXPECT_TRUE(
        same_bits(after, predict_margins(fx.model, fx.x, fx.n_rows, 3, std::nullopt).value()));
  }
}

TEST(PredictTest, ACacheServesOnlyTheModelAndWidthItWasMadeFor) {
  // One cache handed another model, then rows of another width (walked raw rather than on
  // codes), prepares anew each time.
  ModelFixture a = make_model(200, 5, "regression");
  ModelFixture b = make_model(200, 6, "regression");
  ModelFixture wide = make_model(200, 5, "regression");
  add_column(wide);
  PredictionCache cache;
  for (const ModelFixture* fx : {&a, &b, &a}) {
    EXPECT_TRUE(
        same_bits(predict_margins(fx->model, cache, fx->x, fx->n_rows, 3, std::nullopt).value(),
                  predict_margins(fx->model, fx->x, fx->n_rows, 3, std::nullopt).value()));
  }
  EXPECT_TRUE(
      same_bits(predict_margins(a.model, cache, wide.x, wide.n_rows, 4, std::nullopt).value(),
                predict_margins(a.model, wide.x, wide.n_rows, 4, std::nullopt).value()));
}

TEST(PredictTest, CallsSharingACachePredictAtOnce) {
  // Threads that find the cache empty at the same time each prepare the model; every call
  // gives the same margins whichever preparation it used.
  ModelFixture fx = make_model(500, 8, "binary");
  const std::vector<double> expected =
      predict_margins(fx.model, fx.x, fx.n_rows, 3, std::nullopt).value();
  PredictionCache cache;
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < mismatches.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int call = 0; call < 20; ++call) {
        const std::size_t n = (i * 20 + call) % fx.n_rows + 1;
        const std::vector<double> got =
            predict_margins(fx.model, cache, std::span(fx.x).first(n * 3), n, 3, std::nullopt)
                .value();
        mismatches[i] +=
            !same_bits(got, std::vector<double>(expected.begin(), expected.begin() + n));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < mismatches.size(); ++i) EXPECT_EQ(mismatches[i], 0) << i;
}

TEST(PredictTest, StartsFinishesAndTasks) {
  ModelFixture fx = make_model(50, 4, "poisson");
  const std::vector<double> init(50, -1.0);
  const std::vector<double> with_init = predict_margins(fx.model, fx.x, 50, 3, init).value();
  fx.model.task = "regression";
  const std::vector<double> plain = predict_margins(fx.model, fx.x, 50, 3, init).value();
  for (std::size_t r = 0; r < 50; ++r) EXPECT_DOUBLE_EQ(with_init[r], std::exp(plain[r]));

  // Binary: categorical offsets by the truncated key of column j.
  fx.model.task = "binary";
  fx.model.cat_offset_maps.resize(2);
  fx.model.cat_offset_maps[1][2] = 10.0;
  const std::vector<double> binary = predict_margins(fx.model, fx.x, 50, 3, init).value();
  for (std::size_t r = 0; r < 50; ++r) {
    const double offset = fx.x[r * 3 + 1] == 2.0 ? 10.0 : 0.0;
    EXPECT_DOUBLE_EQ(binary[r], plain[r] + offset);
  }
}

TEST(PredictTest, VerticalPriorStartsTheRowsWithoutInitScores) {
  // Prediction gives the prior only the columns that have an edges list: the third column's
  // effects (no edges) take no part, and an init score replaces the prior.
  ModelFixture fx = make_model(200, 6, "regression");
  const std::vector<double> plain = predict_margins(fx.model, fx.x, 200, 3, std::nullopt).value();
  VerticalPrior& prior = fx.model.vertical_prior;
  prior.mean = 2.0;
  prior.edges = {{1.0, 2.0}, {}};
  prior.effects = {{0.5, 0.25, 0.125, 1.0}, {}, {3.0, 4.0}};
  const std::vector<double> with_prior =
      predict_margins(fx.model, fx.x, 200, 3, std::nullopt).value();
  const std::vector<double> init(200, 0.25);
  const std::vector<double> with_init = predict_margins(fx.model, fx.x, 200, 3, init).value();
  for (std::size_t r = 0; r < 200; ++r) {
    const double x = fx.x[r * 3];
    const double effect = std::isnan(x) ? 1.0 : x <= 1.0 ? 0.5 : x <= 2.0 ? 0.25 : 0.125;
    // The trees add the same outputs to either start.
    EXPECT_NEAR(with_prior[r] - plain[r], 2.0 + effect - 0.25, 1e-9) << r;
    EXPECT_EQ(with_init[r], plain[r]) << r;
  }
}

// Hessian sums for the pruned walk: on every tree but the last two, which keep none.
void add_hessian_sums(OrvaneModel& m) {
  Rng rng(77);
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    DecisionTree& tree = m.trees[t];
    tree.node_h_sum.clear();
    if (t + 2 < m.trees.size()) {
      for (std::size_t n = 0; n < tree.n_nodes(); ++n)
        tree.node_h_sum.push_back(rng.next_f64() * 4);
    }
  }
}

TEST(PredictVariantsTest, TruncatedAndCheckpointsArePredictOnThePrefix) {
  // The first T trees with tree weights, hard walks only and no categorical offsets: exactly
  // predict on a model cut after T trees, without a bandwidth or offsets.
  const uint64_t counts[] = {0, 1, 5, 11, 12, 100};
  for (const WalkCase& c : kWalkCases) {
    if ((c.tests & kVariants) == 0) continue;
    SCOPED_TRACE(c.name);
    ModelFixture fx = make_model(600, 13, c.task, c.categorical);
    c.edit(fx);
    const std::vector<double> init(fx.n_rows, 0.75);
    const bool multiclass = fx.model.task == "multiclass";
    std::vector<std::vector<double>> truncated;
    std::vector<std::vector<double>> checkpoints;
    PredictionCache cache;
    for (uint64_t t : counts) {
      SCOPED_TRACE(t);
      truncated.push_back(testing_util::expect_same_on_thread_counts([&] {
        return predict_truncated_margins(fx.model, cache, fx.x, fx.n_rows, fx.n_cols, std::nullopt,
                                         t)
            .value();
      }));
    }
    if (!multiclass) {
      const uint64_t asked[] = {5, 0, 100, 5, 11, 1, 12};
      const std::vector<double> first = testing_util::expect_same_on_thread_counts([&] {
        return predict_checkpoint_margins(fx.model, cache, fx.x, fx.n_rows, fx.n_cols, init, asked)
            .value();
      });
      for (std::size_t i = 0; i < std::size(asked); ++i) {
        const std::vector<double> part(first.begin() + i * fx.n_rows,
                                       first.begin() + (i + 1) * fx.n_rows);
        EXPECT_TRUE(same_bits(part, predict_truncated_margins(fx.model, cache, fx.x, fx.n_rows,
                                                              fx.n_cols, init, asked[i])
                                        .value()))
            << asked[i];
      }
    }
    fx.model.soft_predict_bandwidth = 0.0;
    fx.model.cat_offset_maps.clear();
    for (std::size_t i = std::size(counts); i-- > 0;) {
      if (counts[i] < fx.model.trees.size()) fx.model.trees.resize(counts[i]);
      EXPECT_TRUE(
          same_bits(truncated[i],
                    predict_margins(fx.model, fx.x, fx.n_rows, fx.n_cols, std::nullopt).value()))
          << counts[i];
    }
  }
}

// Raw-value predictions by the per-row rule: start from the base score (the class base scores,
// or zeros when averaging), each used tree's raw walk (the scalar-split walk on the running
// margin for single-output trees that have scalar splits; the shrunk walk with tau > 0 for
// trees with hessian sums) times the step, no weights; averaging divides by the used trees of
// a class (masked) or by tpc (pruned).
std::vector<double> reference_raw_values(const OrvaneModel& m, std::span<const double> x,
                                         std::size_t n_rows, std::size_t n_cols,
                                         const std::vector<uint8_t>* mask, double tau) {
  const BinnedData& b = m.binned.value();
  const bool multiclass = m.task == "multiclass";
  const std::size_t k = multiclass ? std::max<uint64_t>(m.n_classes, 1) : 1;
  const std::size_t tpc = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
  const double step = multiclass ? m.learning_rate * m.multiclass_tree_lr_scale : m.learning_rate;
  const bool prob_avg = multiclass && m.prob_avg && m.multiclass_trees_per_class > 1;
  std::vector<double> out(n_rows * k);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::span<const double> row = x.subspan(r * n_cols, n_cols);
    std::vector<double> acc(k);
    std::vector<uint64_t> used(k, 0);
    for (std::size_t c = 0; c < k; ++c) {
      acc[c] = prob_avg                          ? 0.0
               : !multiclass                     ? m.base_score
               : m.class_base_scores.size() == k ? m.class_base_scores[c]
                                                 : 0.0;
    }
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
      if (mask != nullptr && t < mask->size() && (*mask)[t] == 0) continue;
      const DecisionTree& tree = m.trees[t];
      const std::size_t c = (t / tpc) % k;
      double o;
      if (!multiclass && tree_features(tree).scalar_split) {
        o = predict_row_raw_ext(tree, 0, b, row, acc[0], kAsCodes);
      } else if (tau > 0 && !tree.node_h_sum.empty()) {
        o = predict_row_raw_shrunk(tree, 0, b, row, 0, tau, kAsCodes);
      } else {
        o = predict_row_raw(tree, 0, b, row, kAsCodes);
      }
      acc[c] = acc[c] + o * (prob_avg ? 1.0 : step);
      ++used[c];
    }
    if (prob_avg) {
      double sum = 0.0;
      for (std::size_t c = 0; c < k; ++c) {
        if (mask == nullptr) {
          acc[c] = acc[c] * (1.0 / static_cast<double>(tpc));
        } else if (used[c] > 0) {
          acc[c] = acc[c] / static_cast<double>(used[c]);
        }
        sum += acc[c];
      }
      for (std::size_t c = 0; c < k; ++c) {
        acc[c] = !std::isfinite(sum) || sum <= 0 ? -std::log(static_cast<double>(k))
                                                 : std::log(std::max(acc[c] / sum, 1e-15));
      }
    }
    std::copy(acc.begin(), acc.end(), out.begin() + r * k);
  }
  return out;
}

TEST(PredictVariantsTest, MaskedAndPrunedFollowTheRawWalkRules) {
  const std::vector<uint8_t> masks[] = {{},
                                        {1, 0, 7, 0, 0, 1},
                                        std::vector<uint8_t>(12, 0),
                                        {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0}};
  for (const WalkCase& c : kWalkCases) {
    if ((c.tests & kVariants) == 0) continue;
    SCOPED_TRACE(c.name);
    ModelFixture fx = make_model(500, 19, c.task, c.categorical);
    c.edit(fx);
    add_hessian_sums(fx.model);
    for (const std::vector<uint8_t>& mask : masks) {
      const std::vector<double> got = testing_util::expect_same_on_thread_counts([&] {
        return predict_masked_margins(fx.model, fx.x, fx.n_rows, fx.n_cols, mask).value();
      });
      const std::vector<double> expected =
          reference_raw_values(fx.model, fx.x, fx.n_rows, fx.n_cols, &mask, 0.0);
      ASSERT_TRUE(same_bits(got, expected)) << mask.size();
    }
    for (double tau : {0.0, -1.0, 0.5, 3.0}) {
      const std::vector<double> got = testing_util::expect_same_on_thread_counts([&] {
        return predict_pruned_margins(fx.model, fx.x, fx.n_rows, fx.n_cols, tau).value();
      });
      const std::vector<double> expected =
          reference_raw_values(fx.model, fx.x, fx.n_rows, fx.n_cols, nullptr, tau);
      ASSERT_TRUE(same_bits(got, expected)) << tau;
    }
    const std::vector<double> leaves = testing_util::expect_same_on_thread_counts([&] {
      const std::vector<uint32_t> l =
          predict_leaf_indices(fx.model, fx.x, fx.n_rows, fx.n_cols).value();
      return std::vector<double>(l.begin(), l.end());
    });
    ASSERT_EQ(leaves.size(), fx.n_rows * fx.model.trees.size());
  }
}

TEST(PredictVariantsTest, PruningBlendsALeafWithItsAncestor) {
  // One split with root hessian sum 3 and tau 1 at depth 0: 3 / (1 + 3) = 0.75 of the leaf's
  // value and 0.25 of the root's.
  ModelFixture fx = make_model(4, 3, "regression", false);
  TreeBuilder builder = tree_builder_with_capacity(3);
  push_leaf_node(builder);
  SplitCandidate split;
  split.feature = 0;
  split.threshold_bin = 5;
  set_node_split_from_candidate(builder, 0, split, 2.0);
  builder.values[1] = 10.0;
  builder.values[2] = -6.0;
  builder.node_h_sum = {3.0, 1.0, 1.0};
  fx.model.trees = {finish_tree(builder)};
  fx.model.learning_rate = 1.0;
  fx.model.base_score = 0.0;
  const std::vector<double> x = {-100.0, 0.0, 0.0, 100.0, 0.0, 0.0};
  EXPECT_EQ((std::vector<double>{0.75 * 10.0 + 0.25 * 2.0, 0.75 * -6.0 + 0.25 * 2.0}),
            predict_pruned_margins(fx.model, x, 2, 3, 1.0).value());
  EXPECT_EQ((std::vector<double>{10.0, -6.0}),
            predict_pruned_margins(fx.model, x, 2, 3, 0.0).value());
}

}  // namespace
}  // namespace orvane
