// Trained-looking models built by hand, for the model-file tests, the mutation runs and the
// Python test hooks (no test framework in here).
//
// A model holds a training matrix binned from raw columns with NaN, infinities, signed zeros
// and categories, an appended derived column, one virtual feature of each of the 16 kinds, and
// trees that use every split and leaf kind the walkers know (numeric thresholds, categorical
// masks, oblique pairs, categorical pairs, scalar splits, lookup leaves, ramp, leaf-pair and
// quadratic terms), plus the task's own state (vertical prior, categorical offsets, class
// scores) and filled encoding tables.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "float_constants.h"  // beside this file: the Python test hooks include it by path
#include "platform/rng.h"
#include "record/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/edge_binning.h"
#include "tree/virtual_feature.h"

namespace orvane::test_models {

using testing_util::kInf;
using testing_util::kNaN;

// Appends a virtual feature as a numeric column of the matrix, binned from its training values
// the way a fit registers one: edges at eight quantiles of the finite values (the single edge
// 0.0 and code 0 everywhere with fewer than two of them), non-finite values missing.
inline void register_virtual_feature(BinnedData& b, const VirtualFeatureDef& def,
                                     std::span<const std::vector<double>> raw_columns) {
  const std::vector<double> values = eval_virtual_feature_columns(def, raw_columns);
  const std::size_t n = static_cast<std::size_t>(b.n_rows);
  std::vector<double> finite;
  for (double v : values) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  std::sort(finite.begin(), finite.end());
  std::vector<double> edges;
  std::vector<uint16_t> codes(n, 0);
  bool has_missing = false;
  uint32_t non_missing = 0;
  if (finite.size() < 2) {
    edges = {0.0};
    non_missing = static_cast<uint32_t>(n);
  } else {
    const std::size_t m = finite.size();
    for (std::size_t k = 1; k < 8; ++k) {
      const double e = finite[std::min(k * (m - 1) / 8, m - 1)];
      if (edges.empty() || e > edges.back()) edges.push_back(e);
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (!std::isfinite(values[r])) {
        codes[r] = kMissingBin;
        has_missing = true;
        continue;
      }
      const std::size_t pos = edge_lower_bound(edges.data(), edges.size(), values[r]);
      codes[r] = static_cast<uint16_t>(std::min(pos, edges.size() - 1));
      ++non_missing;
    }
  }
  b.bin_indices.insert(b.bin_indices.end(), codes.begin(), codes.end());
  b.bin_edges.push_back(std::move(edges));
  b.is_categorical.push_back(0);
  b.feature_has_missing.push_back(has_missing ? 1 : 0);
  b.feature_non_missing_count.push_back(non_missing);
  append_sparse_index_column(b, codes, has_missing);
  if (b.virtual_first_id == kNoVirtualFeature) b.virtual_first_id = b.n_features;
  b.n_features += 1;
  b.virtual_defs.push_back(def);
  b.row_major_bins.clear();
}

// One definition of each kind over the columns 0 (numeric), 1 (categorical), 2 (numeric) and
// 4 (the derived product column).
inline std::vector<VirtualFeatureDef> one_of_each_virtual_kind() {
  using V = VirtualFeatureDef;
  return {
      {V::Identity{2}},
      {V::Ratio{0, 2, 0.001}},
      {V::Diff{2, 0}},
      {V::Product{0, 4}},
      {V::HingePos{0, 1.5}},
      {V::HingeNeg{2, 0.25}},
      {V::GatedAbove{2, 0, 0.5}},
      {V::GatedBelow{0, 2, 2.0}},
      {V::CatMeanBy{0, 1, {0.0, 1.0, 2.0, 4.0}, {0.5, -1.25, 3.0, 0.1}, 0.75}},
      {V::CatDevBy{2, 1, {1.0, 3.0}, {0.25, -0.5}, 0.125}},
      {V::CatStdBy{0, 1, {2.0, 3.0, 5.0}, {1.5, 0.5}, 2.25}},  // shorter table than levels
      {V::Log1p{2, 0.375}},
      {V::SqrtAbs{0}},
      {V::Square{2}},
      {V::Walsh2{0, 1.0, 2, 0.5}},
      {V::Walsh3{0, 2.0, 1, 2.0, 2, 0.3}},
  };
}

struct TrainedModel {
  OrvaneModel model;
  std::vector<double> x;  // rows to predict, n_cols values each
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
};

// The raw row values of the fixture's matrices: column 0 numeric with NaN and infinities,
// column 1 categorical (levels 0 to 5, unseen 6 and 7 at prediction), column 2 numeric in
// [0, 1) with signed zeros, column 3 categorical with wide keys.
inline void fill_row(Rng& rng, double* row, bool prediction) {
  const uint32_t pick = rng.uniform_below(40);
  row[0] = pick == 0 ? kNaN : pick == 1 ? kInf : pick == 2 ? -kInf : rng.next_f64() * 4 - 1;
  row[1] = rng.uniform_below(20) == 0 ? kNaN
                                      : static_cast<double>(rng.uniform_below(prediction ? 8 : 6));
  row[2] = pick == 3 ? -0.0 : pick == 4 ? 0.0 : rng.next_f64();
  row[3] = static_cast<double>(static_cast<int64_t>(rng.uniform_below(9)) * 1000 - 4000);
}

inline CatLookup random_lookup(Rng& rng, const BinnedData& b) {
  CatLookup l;
  l.default_value = rng.next_f64() - 0.5;
  if (rng.uniform_below(2) == 0) {
    // Numeric coarse cells over one or two numeric raw features.
    l.is_numeric = true;
    l.n_coarse_bins = 4;
    l.feature = 0;
    if (rng.uniform_below(2) == 0) l.feature2 = 2;
    l.bin_values.resize(l.feature2 == kNoFeature ? 4 : 16);
  } else {
    // Categorical lookup codes over one or two categorical features.
    l.feature = 1;
    const std::size_t levels1 = b.bin_edges[1].size() + 1;
    if (rng.uniform_below(2) == 0) {
      l.feature2 = 3;
      l.pair_stride = b.bin_edges[3].size() + 1;
      l.bin_values.resize(levels1 * l.pair_stride);
    } else {
      l.bin_values.resize(levels1);
    }
  }
  for (double& v : l.bin_values) v = rng.next_f64() - 0.5;
  return l;
}

inline DecisionTree random_tree(Rng& rng, const BinnedData& b, std::size_t n_splits, bool extras) {
  const uint32_t nf = static_cast<uint32_t>(b.n_features);
  TreeBuilder builder = tree_builder_with_capacity(2 * n_splits + 1);
  push_leaf_node(builder);
  for (std::size_t node = 0; node < n_splits; ++node) {
    SplitCandidate c;
    c.missing_goes_left = rng.uniform_below(2) == 0;
    const uint32_t kind = extras ? rng.uniform_below(6) : 0;
    if (kind == 1) {
      c.is_oblique = true;
      c.feature = 0;
      c.oblique_features[0] = 0;
      c.oblique_features[1] = rng.uniform_below(2) == 0 ? 2u : kNoFeature;
      c.oblique_weights[0] = static_cast<float>(rng.next_f64() - 0.5);
      c.oblique_weights[1] = 0.1f;
      c.oblique_threshold = static_cast<float>(rng.next_f64() * 8);
    } else if (kind == 2) {
      c.is_cat_pair = true;
      c.feature = 1;
      c.cat_pair_feature2 = 3;
      c.cat_pair_k_buckets = 2;
      c.cat_pair_bucket_map_a.resize(b.bin_edges[1].size());
      c.cat_pair_bucket_map_b.resize(b.bin_edges[3].size());
      for (uint8_t& m : c.cat_pair_bucket_map_a) m = static_cast<uint8_t>(rng.uniform_below(2));
      for (uint8_t& m : c.cat_pair_bucket_map_b) m = static_cast<uint8_t>(rng.uniform_below(2));
      c.cat_pair_cell_mask = rng.next_u64() & 15u;
    } else {
      c.feature = rng.uniform_below(nf);
      if (b.is_categorical[c.feature] != 0) {
        c.is_categorical = true;
        c.left_mask = {rng.next_u64()};
      } else {
        const std::size_t edges = b.bin_edges[c.feature].size();
        c.threshold_bin = edges == 0 ? 0 : rng.uniform_below(static_cast<uint32_t>(edges));
      }
    }
    set_node_split_from_candidate(builder, node, std::move(c), rng.next_f64() - 0.5);
  }
  for (double& v : builder.values) v = rng.next_f64() - 0.5;
  for (double& h : builder.node_h_sum) h = rng.next_f64() * 10;
  for (uint32_t& count : builder.node_count) count = rng.uniform_below(100);
  DecisionTree t = finish_tree(builder);
  if (!extras) return t;
  const std::size_t n = t.n_nodes();
  for (std::size_t i = 0; i < n; ++i) {
    if (t.is_leaf(i) && rng.uniform_below(4) == 0) t.cat_lookups[i] = random_lookup(rng, b);
  }
  // A scalar split (decided by the row's running margin), one of them at an infinite threshold.
  if (rng.uniform_below(2) == 0) {
    const std::size_t inner = rng.uniform_below(static_cast<uint32_t>(n_splits));
    if (!t.is_oblique_split[inner] && t.cat_pair_feat2[inner] == kNoFeature) {
      t.split_features[inner] = kScalarSplitNode;
      t.is_cat_split[inner] = false;
      t.oblique_thresholds[inner] =
          rng.uniform_below(3) == 0 ? std::numeric_limits<float>::infinity() : 0.25f;
    }
  }
  switch (rng.uniform_below(4)) {
    case 0:
      t.ramp_k = 2;
      t.ramp_slopes.resize(2 * n);
      t.ramp_features.resize(2 * n);
      for (std::size_t k = 0; k < 2 * n; ++k) {
        t.ramp_slopes[k] = (rng.next_f64() - 0.5) * 0.01;
        t.ramp_features[k] = k % 2 == 0 ? 0u : (rng.uniform_below(2) == 0 ? 2u : kNoFeature);
      }
      break;
    case 1:
      t.leaf_pair_slopes.assign(n, 0.001);
      t.leaf_pair_features.resize(2 * n);
      for (std::size_t k = 0; k < 2 * n; ++k) t.leaf_pair_features[k] = k % 2 == 0 ? 0u : 2u;
      break;
    case 2:
      t.quad_n_interactions = 1;
      t.quad_pairs = {{0, 2}};
      t.quad_slopes.assign(n, -0.002);
      break;
    default:
      break;
  }
  return t;
}

// A model of the given task trained on `n_train` rows (by hand), with `n_predict` rows to
// predict (5 columns: the raw ones and the derived product column).
inline TrainedModel make_trained_model(uint64_t seed, const std::string& task,
                                       std::size_t n_train = 240, std::size_t n_predict = 300,
                                       std::size_t n_trees = 9) {
  Rng rng(seed);
  constexpr std::size_t kRaw = 4;
  std::vector<double> train(n_train * kRaw);
  for (std::size_t r = 0; r < n_train; ++r) fill_row(rng, &train[r * kRaw], false);
  TrainedModel out;
  OrvaneModel& m = out.model;
  m.task = task;
  m.learning_rate = 0.125;
  m.base_score = 0.5;
  m.seed = 18446744073709551615ull;
  m.cat_features = {false, true, false, true};
  m.monotone_constraints = {-1, 0, 1};
  m.feature_view_groups = {0, 4294967295u};
  m.complement_debias_mode = 255;
  BinnedData& b = m.binned.emplace(
      build_binned_data(train, n_train, kRaw, 16, std::vector<uint8_t>{0, 1, 0, 1}, 0));
  b.split_pessimism = 0.5;
  b.signal_gate = 1e-7;
  // A derived column: the product of columns 0 and 2, as a numeric feature.
  std::vector<std::vector<double>> columns(kRaw + 1, std::vector<double>(n_train));
  for (std::size_t r = 0; r < n_train; ++r) {
    for (std::size_t c = 0; c < kRaw; ++c) columns[c][r] = train[r * kRaw + c];
    const double u = train[r * kRaw], v = train[r * kRaw + 2];
    columns[kRaw][r] = std::isnan(u) || std::isnan(v) ? kNaN : u * v;
  }
  append_numeric_columns(b, std::span<const std::vector<double>>(&columns[kRaw], 1), 16);
  for (const VirtualFeatureDef& def : one_of_each_virtual_kind()) {
    register_virtual_feature(b, def, columns);
  }
  m.n_features = kRaw + 1;
  m.cat_features.resize(b.n_features, false);

  const bool multiclass = task == "multiclass";
  const std::size_t k = multiclass ? 3 : 1;
  for (std::size_t t = 0; t < n_trees * k; ++t) {
    m.trees.push_back(random_tree(rng, b, 3 + t % 7, t % 3 != 2));
  }
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    m.dart_tree_weights.push_back(0.5 + rng.next_f64());
  }
  m.val_losses = {0.75, 0.5, kInf, 0.25};
  m.best_round = 3;
  m.feature_usage_ema = {0.1, 0.0, -0.0};
  m.tree_in_sample = {{18446744073709551615ull, 5}, {}};
  if (multiclass) {
    m.n_classes = 3;
    m.class_base_scores = {-0.25, 0.5, -0.25};
  } else if (task == "binary") {
    m.cat_offset_maps.resize(kRaw);
    for (int key = 5; key >= -5; --key) m.cat_offset_maps[1][key] = 0.01 * key;
    m.cat_offset_maps[3][-4000] = 0.5;
    m.cat_offset_maps[3][4000] = -0.75;
  } else if (task == "regression") {
    m.vertical_prior.mean = 0.25;
    m.vertical_prior.edges = {{-1.0, 0.5, kInf}, {}, {0.25, 0.75}};
    m.vertical_prior.effects = {{0.1, -0.1, 0.2, 0.0}, {}, {0.05, -0.05, 0.0}};
  }
  // Encoding tables that prediction does not read here, filled so that their text is covered.
  m.ordered_ctr_maps.resize(2);
  for (int i = 0; i < 40; ++i) {
    m.ordered_ctr_maps[i % 2][static_cast<int64_t>(rng.next_u64())] = rng.next_f64();
  }
  m.ordered_ctr_count_maps = {{{-9223372036854775807 - 1, 1.0}, {9223372036854775807, 2.0}}};
  m.cfe_tables.resize(1);
  for (int i = 0; i < 10; ++i) {
    m.cfe_tables[0][static_cast<int64_t>(i * 7919 % 23) - 11] = {1.0 * i, {0.25, -kInf, 0.5}};
  }
  m.cfe_prior = {0.5};
  m.cfe_n_out = 1;

  out.n_rows = n_predict;
  out.n_cols = kRaw + 1;
  out.x.resize(n_predict * out.n_cols);
  for (std::size_t r = 0; r < n_predict; ++r) {
    double* row = &out.x[r * out.n_cols];
    fill_row(rng, row, true);
    row[kRaw] = std::isnan(row[0]) || std::isnan(row[2]) ? kNaN : row[0] * row[2];
  }
  return out;
}

}  // namespace orvane::test_models
