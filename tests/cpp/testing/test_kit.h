// The helpers every test folder shares: pools of a given size, bit-for-bit comparisons, the
// thread-count invariance check, matrices given by their codes, small trees and model texts
// (the class sets live with the training sets in boosting_test_util.h).
// The folder fixtures (boosting_test_util.h, split_test_util.h, ...) hand these on under their
// own namespaces, so a test reaches the one definition whichever fixture it includes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "persist/json_writer.h"
#include "persist/model_records.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "record/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane::testing_util {

// ---- pools and bit-for-bit comparisons ----

inline std::unique_ptr<ThreadPool> make_pool(std::size_t n_threads) {
  auto pool = ThreadPool::create(n_threads);
  EXPECT_TRUE(pool.is_ok());
  return std::move(pool).value();
}

// Bitwise equality, so that -0.0 against 0.0 and NaN payloads count as differences.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Bitwise equality of a tree field's entries, so that the same rules hold for every field:
// numbers (floats too) to the bit, lists entry by entry, a lookup leaf field by field.
template <class T>
requires std::is_arithmetic_v<T>
bool same_bits(T a, T b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }
template <class A, class B>
bool same_bits(const std::pair<A, B>& a, const std::pair<A, B>& b);
template <class T>
bool same_bits(const std::optional<T>& a, const std::optional<T>& b);
inline bool same_bits(const CatLookup& a, const CatLookup& b);

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(static_cast<const T&>(a[i]), static_cast<const T&>(b[i]))) return false;
  }
  return true;
}
inline bool same_bits(const std::vector<bool>& a, const std::vector<bool>& b) { return a == b; }
template <class A, class B>
bool same_bits(const std::pair<A, B>& a, const std::pair<A, B>& b) {
  return same_bits(a.first, b.first) && same_bits(a.second, b.second);
}
template <class T>
bool same_bits(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}
inline bool same_bits(const CatLookup& a, const CatLookup& b) {
  return same_bits(a.feature, b.feature) && same_bits(a.feature2, b.feature2) &&
         same_bits(a.feature3, b.feature3) && same_bits(a.bin_values, b.bin_values) &&
         same_bits(a.default_value, b.default_value) && same_bits(a.is_numeric, b.is_numeric) &&
         same_bits(a.n_coarse_bins, b.n_coarse_bins) && same_bits(a.pair_stride, b.pair_stride) &&
         same_bits(a.triple_stride, b.triple_stride);
}

// Where two lists first differ, for a failure's message.
template <class T>
std::string first_difference(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) {
    return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(static_cast<const T&>(a[i]), static_cast<const T&>(b[i]))) {
      return "entry " + std::to_string(i);
    }
  }
  return "";
}
template <class T>
std::string first_difference(const T&, const T&) {
  return "the tree-wide value";
}

// Every field of the two trees (for_each_tree_field), each to the bit, naming the first field
// that differs: a grower's or a pass's result is the same tree only when no list, leaf term or
// lookup table differs.
inline void expect_same_tree(const DecisionTree& a, const DecisionTree& b) {
  std::vector<const void*> fields_of_b;
  for_each_tree_field(b, [&](const char*, const auto& field) { fields_of_b.push_back(&field); });
  std::size_t i = 0;
  for_each_tree_field(a, [&](const char* name, const auto& field) {
    using Field = std::decay_t<decltype(field)>;
    const Field& other = *static_cast<const Field*>(fields_of_b[i++]);
    EXPECT_TRUE(same_bits(field, other))
        << "tree field " << name << " differs: " << first_difference(field, other);
  });
}

// Doubles and trees to the bit, anything else by ==: what "the same result" means in the
// invariance tests.
inline void expect_identical(double a, double b) { EXPECT_TRUE(same_bits(a, b)) << a << " " << b; }
inline void expect_identical(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_TRUE(same_bits(a, b));
}
inline void expect_identical(const DecisionTree& a, const DecisionTree& b) {
  expect_same_tree(a, b);
}
template <class T>
void expect_identical(const T& a, const T& b) {
  EXPECT_EQ(a, b);
}
template <class T>
void expect_identical(const std::vector<std::vector<T>>& a, const std::vector<std::vector<T>>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    expect_identical(a[i], b[i]);
  }
}
inline void expect_identical(const std::vector<DecisionTree>& a,
                             const std::vector<DecisionTree>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE("tree " + std::to_string(i));
    expect_same_tree(a[i], b[i]);
  }
}

struct ExpectIdentical {
  template <class T>
  void operator()(const T& a, const T& b) const {
    expect_identical(a, b);
  }
};

// ---- thread-count invariance ----

// The thread counts a check runs on, in order; by default one, two and many (eight).
using ThreadCounts = std::initializer_list<std::size_t>;

// Runs work on `threads` threads: work() inside the install of a fresh pool of that many,
// work(pool) with the fresh pool when the work installs it itself (several installs, or the
// pool's own methods), or work(threads) when the work makes its pool on its own.
template <class Work>
decltype(auto) run_on_thread_count(std::size_t threads, Work& work) {
  if constexpr (std::is_invocable_v<Work&, std::size_t>) {
    return work(threads);
  } else if constexpr (std::is_invocable_v<Work&, ThreadPool&>) {
    auto pool = make_pool(threads);
    return work(*pool);
  } else {
    auto pool = make_pool(threads);
    return pool->install(work);
  }
}

// Runs work (as run_on_thread_count does) on each thread count in order, under a trace naming
// the count; for checks of each run against an expected value of its own.
template <class Work>
void for_each_thread_count(Work&& work, ThreadCounts counts = {1, 2, 8}) {
  for (const std::size_t threads : counts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    run_on_thread_count(threads, work);
  }
}

// Runs work (as run_on_thread_count does) on each thread count and checks every result against
// the first count's with check(first, other): by default doubles and trees to the bit, the rest
// by ==. Returns the first count's result for the test's further checks.
template <class Work, class Check = ExpectIdentical>
auto expect_same_on_thread_counts(Work&& work, Check&& check = Check{},
                                  ThreadCounts counts = {1, 2, 8}) {
  using Result = std::decay_t<decltype(run_on_thread_count(1, work))>;
  std::optional<Result> first;
  for (const std::size_t threads : counts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Result got = run_on_thread_count(threads, work);
    if (!first) {
      first.emplace(std::move(got));
      continue;
    }
    SCOPED_TRACE("against the run on " + std::to_string(*counts.begin()));
    check(*first, std::as_const(got));
  }
  return std::move(*first);
}

// ---- matrices, rows, small trees ----

// Rows 0 .. n-1.
inline std::vector<uint32_t> all_rows(std::size_t n) {
  std::vector<uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

// Every step-th row below n: 0, step, 2 step, ...
inline std::vector<uint32_t> rows_by_step(std::size_t n, std::size_t step) {
  std::vector<uint32_t> rows;
  for (std::size_t r = 0; r < n; r += step) rows.push_back(static_cast<uint32_t>(r));
  return rows;
}

// Gradients and hessians, one of each per row.
struct GradHessVectors {
  std::vector<double> grad;
  std::vector<double> hess;
};

// Some gradients for n rows: in [-0.5, 0.5), with hessians in [0.1, 1.1), drawn row by row
// (gradient, then hessian) from the generator seeded with `seed`.
inline GradHessVectors random_gradients(std::size_t n, uint64_t seed) {
  Rng rng(seed);
  GradHessVectors v;
  v.grad.resize(n);
  v.hess.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    v.grad[i] = rng.next_f64() - 0.5;
    v.hess[i] = rng.next_f64() + 0.1;
  }
  return v;
}

// A matrix given directly by its codes, feature by feature (codes[f][r]); numeric features get
// as many edges as their largest code + 1, categorical ones as many levels.
inline BinnedData matrix_from_codes(const std::vector<std::vector<uint16_t>>& codes,
                                    const std::vector<uint8_t>& categorical = {}) {
  BinnedData d;
  d.n_features = codes.size();
  d.n_rows = codes.empty() ? 0 : codes[0].size();
  d.n_raw_features = d.n_features;
  for (std::size_t f = 0; f < codes.size(); ++f) {
    uint16_t largest = 0;
    bool missing = false;
    uint32_t present = 0;
    for (const uint16_t c : codes[f]) {
      d.bin_indices.push_back(c);
      if (c == kMissingBin) {
        missing = true;
      } else {
        largest = std::max(largest, c);
        ++present;
      }
    }
    std::vector<double> edges(largest + 1u);
    std::iota(edges.begin(), edges.end(), 0.0);
    d.bin_edges.push_back(edges);
    d.is_categorical.push_back(f < categorical.size() ? categorical[f] : 0);
    d.feature_has_missing.push_back(missing ? 1 : 0);
    d.feature_non_missing_count.push_back(present);
  }
  rebuild_sparse_index(d);
  return d;
}

// A tree of one leaf holding `value`.
inline DecisionTree one_leaf_tree(double value) {
  TreeBuilder builder = tree_builder_with_capacity(1);
  push_leaf_node(builder);
  DecisionTree t = finish_tree(builder);
  t.values[0] = value;
  return t;
}

// The number of leaves of a tree.
inline std::size_t leaf_count(const DecisionTree& t) {
  std::size_t k = 0;
  for (std::size_t n = 0; n < t.n_nodes(); ++n) k += t.is_leaf(n) ? 1 : 0;
  return k;
}

// A stump on `feature` at `bin` with the two leaf values.
inline DecisionTree numeric_stump(uint64_t feature, uint64_t bin, double left, double right) {
  TreeBuilder b = tree_builder_with_capacity(3);
  push_leaf_node(b);
  SplitCandidate c;
  c.feature = feature;
  c.threshold_bin = bin;
  set_node_split_from_candidate(b, 0, c, 0.0);
  b.values[1] = left;
  b.values[2] = right;
  return finish_tree(b);
}

// ---- models ----

// A model's whole record as the model file writes it: equal texts are equal models.
inline std::string record_text(const OrvaneModel& m) {
  JsonOutput w;
  write_model_json(w, m);
  return take_json_text(w);
}

}  // namespace orvane::testing_util
