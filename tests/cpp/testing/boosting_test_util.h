// Fixtures shared by the boosting-loop tests: small synthetic training sets, growers that let
// the loop's mechanics be tested without the real growers, and tree comparisons.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "boost/loop/boosting_loop.h"
#include "boost/rounds/grower_dispatch.h"
#include "boost/settings/eval_set.h"
#include "grow/node/grow_params.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "record/model.h"
#include "testing/test_kit.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane::boost_testing {

using testing_util::expect_same_tree;
using testing_util::make_pool;
using testing_util::same_bits;

// Numeric features with a signal in the first two; labels for each task.
struct TrainingSet {
  std::size_t n_rows = 0;
  std::size_t n_features = 4;
  std::vector<double> x;  // row-major
  std::vector<double> y;
  BinnedData binned;
};

inline TrainingSet make_training_set(std::size_t n_rows, const std::string& task, uint64_t seed,
                                     uint64_t num_bins = 32) {
  TrainingSet t;
  t.n_rows = n_rows;
  t.x.resize(n_rows * t.n_features);
  t.y.resize(n_rows);
  Rng rng(seed);
  for (std::size_t r = 0; r < n_rows; ++r) {
    double* row = &t.x[r * t.n_features];
    for (std::size_t f = 0; f < t.n_features; ++f) row[f] = rng.next_f64() * 4.0 - 2.0;
    const double signal = 1.5 * row[0] - row[1] + 0.5 * row[0] * row[1];
    const double noise = rng.next_f64() - 0.5;
    if (task == "binary" || task == "rank") {
      t.y[r] = signal + noise > 0.0 ? 1.0 : 0.0;
    } else if (task == "poisson") {
      t.y[r] = std::floor(std::exp(0.4 * signal) + rng.next_f64() * 2.0);
    } else {
      t.y[r] = signal + noise;
    }
  }
  t.binned = build_binned_data(t.x, n_rows, t.n_features, num_bins, {}, 0);
  return t;
}

// 600 rows of two categorical columns of about 300 and 200 levels and one numeric column, with
// uniform labels: levels enough to call for the automatic split audit of depth-wise trees.
inline TrainingSet many_levels_training_set(uint64_t seed) {
  const std::size_t n = 600;
  TrainingSet t;
  t.n_rows = n;
  t.n_features = 3;
  t.x.resize(n * 3);
  t.y.resize(n);
  Rng rng(seed);
  for (std::size_t r = 0; r < n; ++r) {
    t.x[r * 3 + 0] = static_cast<double>(rng.uniform_below(300));
    t.x[r * 3 + 1] = static_cast<double>(rng.uniform_below(200));
    t.x[r * 3 + 2] = rng.next_f64();
    t.y[r] = rng.next_f64();
  }
  const std::vector<uint8_t> cats = {1, 1, 0};
  t.binned = build_binned_data(t.x, n, 3, 64, cats, 0);
  return t;
}

// The regression set cut into n_classes bands of equal width over [-2.5, 2.5]: the class set
// of the multiclass tests.
using ClassSet = TrainingSet;

inline ClassSet make_class_set(std::size_t n_rows, uint64_t n_classes, uint64_t seed) {
  ClassSet t = make_training_set(n_rows, "regression", seed);
  for (double& y : t.y) {
    const double band = (y + 2.5) / 5.0 * static_cast<double>(n_classes);
    y = std::clamp(std::floor(band), 0.0, static_cast<double>(n_classes - 1));
  }
  return t;
}

// The loop's inputs for n_rounds rounds on a training set, with an optional evaluation set.
inline BoostingInputs training_inputs(TrainingSet& t, uint64_t n_rounds,
                                      const BinnedEvalSet* eval = nullptr) {
  BoostingInputs in;
  in.binned = &t.binned;
  in.labels = t.y;
  in.raw_x = t.x;
  in.raw_width = t.n_features;
  in.eval = eval;
  in.n_rounds = n_rounds;
  return in;
}

// An evaluation set made of the training rows themselves: its losses are training losses.
inline BinnedEvalSet eval_of_training_rows(const TrainingSet& t) {
  BinnedEvalSet e;
  e.eval_bins.assign(t.binned.bin_indices.begin(), t.binned.bin_indices.end());
  e.eval_labels = t.y;
  e.eval_raw_rows.assign(t.x.begin(), t.x.end());
  e.n_eval = t.n_rows;
  return e;
}

// One split at the root on the allowed numeric feature and threshold with the largest
// second-order gain (missing values right), leaves at -G / (H + lambda). Enough to lower any of
// the losses, deterministic, and reading only what a grower is given.
inline void stump_grower(DecisionTree& out, const BinnedData& data, std::span<const double> g,
                         std::span<const double> h, std::span<const uint32_t> rows,
                         const GrowParams& p) {
  double G = 0.0, H = 0.0;
  for (uint32_t r : rows) {
    G += g[r];
    H += h[r];
  }
  const double lambda = p.lambda;
  auto score = [&](double gs, double hs) { return gs * gs / (hs + lambda); };
  TreeBuilder b = tree_builder_with_capacity(3);
  push_leaf_node(b);
  b.values[0] = -G / (H + lambda);
  b.node_h_sum[0] = H;
  b.node_count[0] = static_cast<uint32_t>(rows.size());
  double best = 0.0;
  uint32_t best_feature = 0;
  uint16_t best_bin = 0;
  double best_gl = 0.0, best_hl = 0.0;
  uint32_t best_nl = 0;
  if (p.max_depth > 0) {
    for (uint64_t f = 0; f < data.n_features; ++f) {
      if (f >= p.feature_mask.size() || p.feature_mask[f] == 0) continue;
      if (f < data.is_categorical.size() && data.is_categorical[f] != 0) continue;
      const std::size_t n_bins = data.bin_edges[f].size();
      std::vector<double> gb(n_bins, 0.0), hb(n_bins, 0.0);
      std::vector<uint32_t> nb(n_bins, 0);
      for (uint32_t r : rows) {
        const uint16_t c = data.bin_indices[f * data.n_rows + r];
        if (c == kMissingBin || c >= n_bins) continue;
        gb[c] += g[r];
        hb[c] += h[r];
        nb[c] += 1;
      }
      double gl = 0.0, hl = 0.0;
      uint32_t nl = 0;
      for (std::size_t t = 0; t + 1 < n_bins; ++t) {
        gl += gb[t];
        hl += hb[t];
        nl += nb[t];
        const double hr = H - hl;
        if (hl <= 0.0 || hr <= 0.0) continue;
        const double gain = score(gl, hl) + score(G - gl, hr) - score(G, H);
        if (gain > best) {
          best = gain;
          best_feature = static_cast<uint32_t>(f);
          best_bin = static_cast<uint16_t>(t);
          best_gl = gl;
          best_hl = hl;
          best_nl = nl;
        }
      }
    }
  }
  if (best > 0.0) {
    auto [left, right] =
        set_node_split(b, 0, {.feature = best_feature, .bin = best_bin}, b.values[0]);
    b.values[left] = -best_gl / (best_hl + lambda);
    b.node_h_sum[left] = best_hl;
    b.node_count[left] = best_nl;
    b.values[right] = -(G - best_gl) / (H - best_hl + lambda);
    b.node_h_sum[right] = H - best_hl;
    b.node_count[right] = static_cast<uint32_t>(rows.size()) - best_nl;
  }
  out = finish_tree(b);
}

// What a recording grower saw at one call.
struct GrowerCall {
  std::vector<uint32_t> rows;
  std::vector<uint32_t> audit_rows;  // the audited grower's held-out rows, in their order
  std::vector<uint8_t> mask;
  std::vector<double> grad;
  std::vector<double> hess;
  // The matrix it was given: its rows and column-major codes.
  uint64_t data_rows = 0;
  std::vector<uint16_t> codes;
  GrowParams params;  // spans inside are not kept valid
  DecisionTree grown;
};

inline std::vector<GrowerCall>& recorded_calls() {
  static std::vector<GrowerCall> calls;
  return calls;
}

// The stump grower, remembering its inputs and the tree it returned.
inline void recording_grower(DecisionTree& out, const BinnedData& data, std::span<const double> g,
                             std::span<const double> h, std::span<const uint32_t> rows,
                             const GrowParams& p) {
  stump_grower(out, data, g, h, rows, p);
  GrowerCall call;
  call.rows.assign(rows.begin(), rows.end());
  call.audit_rows.assign(p.audit_rows.begin(), p.audit_rows.end());
  call.mask.assign(p.feature_mask.begin(), p.feature_mask.end());
  call.grad.assign(g.begin(), g.end());
  call.hess.assign(h.begin(), h.end());
  call.data_rows = data.n_rows;
  call.codes.assign(data.bin_indices.begin(), data.bin_indices.end());
  call.params = p;
  call.grown = clone_decision_tree(out);
  recorded_calls().push_back(std::move(call));
}

// Leaf values the scripted grower hands out, one single-leaf tree per call, in order.
struct LeafScript {
  std::vector<double> values;
  std::size_t next = 0;
};

inline LeafScript& leaf_script() {
  static LeafScript script;
  return script;
}

inline void set_leaf_script(std::vector<double> values) {
  leaf_script().values = std::move(values);
  leaf_script().next = 0;
}

// A single leaf per call with the next scripted value (0 once the script is used up).
inline void scripted_grower(DecisionTree& out, const BinnedData&, std::span<const double>,
                            std::span<const double>, std::span<const uint32_t> rows,
                            const GrowParams&) {
  LeafScript& s = leaf_script();
  TreeBuilder b = tree_builder_with_capacity(1);
  push_leaf_node(b);
  b.values[0] = s.next < s.values.size() ? s.values[s.next] : 0.0;
  b.node_count[0] = static_cast<uint32_t>(rows.size());
  ++s.next;
  out = finish_tree(b);
}

// A one-split tree on feature 0 at bin 15 with the given leaf values.
inline DecisionTree split_tree(double left, double right) {
  TreeBuilder b = tree_builder_with_capacity(3);
  push_leaf_node(b);
  auto [l, r] = set_node_split(b, 0, {.bin = 15}, 0.0);
  b.values[l] = left;
  b.values[r] = right;
  return finish_tree(b);
}

inline GrowerSet growers_with(GrowerFn depthwise) {
  GrowerSet set;
  set.depthwise = depthwise;
  return set;
}

inline void expect_same_ensemble(const OrvaneModel& a, const OrvaneModel& b) {
  ASSERT_EQ(a.trees.size(), b.trees.size());
  for (std::size_t t = 0; t < a.trees.size(); ++t) {
    SCOPED_TRACE("tree " + std::to_string(t));
    expect_same_tree(a.trees[t], b.trees[t]);
  }
  EXPECT_TRUE(same_bits(a.dart_tree_weights, b.dart_tree_weights));
  EXPECT_TRUE(same_bits(a.val_losses, b.val_losses));
  EXPECT_EQ(a.best_round, b.best_round);
}

}  // namespace orvane::boost_testing
