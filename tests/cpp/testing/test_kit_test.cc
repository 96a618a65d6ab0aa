#include "testing/test_kit.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "platform/thread_pool.h"
#include "testing/every_output_fixture.h"

namespace orvane {
namespace {

// The invariance check runs the work on pools of one, two and eight threads in that order and
// hands back the first run's result.
TEST(TestKitTest, RunsOnOneTwoAndEightThreadsAndReturnsTheFirstResult) {
  std::vector<std::size_t> seen;
  const std::vector<double> first = testing_util::expect_same_on_thread_counts([&] {
    seen.push_back(current_thread_count());
    return std::vector<double>{0.5, -0.0};
  });
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 8}));
  EXPECT_TRUE(testing_util::same_bits(first, std::vector<double>{0.5, -0.0}));
}

TEST(TestKitTest, TheWorkMayTakeThePoolOrTheThreadCount) {
  std::vector<std::size_t> pools, counts;
  testing_util::for_each_thread_count(
      [&](ThreadPool& pool) { pools.push_back(pool.thread_count()); });
  testing_util::for_each_thread_count([&](std::size_t threads) { counts.push_back(threads); },
                                      {1, 3, 8});
  EXPECT_EQ(pools, (std::vector<std::size_t>{1, 2, 8}));
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 3, 8}));
}

// A zero of another sign on more threads is a difference: the check compares bits.
void signed_zero_on_more_threads() {
  testing_util::expect_same_on_thread_counts(
      [](std::size_t threads) { return threads == 1 ? 0.0 : -0.0; },
      testing_util::ExpectIdentical{}, {1, 2});
}

void thread_count_in_the_result() {
  testing_util::expect_same_on_thread_counts(
      [] { return std::vector<std::size_t>{current_thread_count()}; },
      testing_util::ExpectIdentical{}, {1, 8});
}

TEST(TestKitTest, ADifferenceOnAnyThreadCountFails) {
  EXPECT_NONFATAL_FAILURE(signed_zero_on_more_threads(), "against the run on 1");
  EXPECT_NONFATAL_FAILURE(thread_count_in_the_result(), "8 threads");
}

// A tree differs from its copy after any one edit, down to a zero's sign, a NaN's payload or a
// lookup table's default: the failure names the field. (The failure checks reach only
// variables outside the test.)
DecisionTree tree_before, tree_after;

TEST(TestKitTest, TreesDifferInAnyFieldToTheBit) {
  struct Case {
    const char* field;
    void (*edit)(DecisionTree&);
  };
  const Case cases[] = {
      {"values", [](DecisionTree& t) { t.values[2] = -t.values[2]; }},
      {"oblique_weights", [](DecisionTree& t) { t.oblique_weights[1] = -0.0f; }},
      {"oblique_features", [](DecisionTree& t) { t.oblique_features[0] = 1; }},
      {"cat_lookups", [](DecisionTree& t) { t.cat_lookups[3]->default_value = -0.25; }},
      {"cat_lookups", [](DecisionTree& t) { t.cat_lookups[4]->bin_values[0] = 1.0; }},
      {"cat_lookups", [](DecisionTree& t) { t.cat_lookups[3].reset(); }},
      {"ramp_slopes",
       [](DecisionTree& t) { t.ramp_slopes[3] = std::numeric_limits<double>::quiet_NaN(); }},
      {"leaf_pair_slopes", [](DecisionTree& t) { t.leaf_pair_slopes.pop_back(); }},
      {"quad_pairs", [](DecisionTree& t) { t.quad_pairs[0].second = 2; }},
      {"ramp_k", [](DecisionTree& t) { t.ramp_k = 1; }},
      {"cat_pair_bucket_map_b", [](DecisionTree& t) { t.cat_pair_bucket_map_b[0] = {1}; }},
      {"missing_goes_left", [](DecisionTree& t) { t.missing_goes_left[1] = false; }},
  };
  tree_before = testing_util::tree_with_every_output({0, 0, 1, 2, 3}, {3, 4});
  testing_util::expect_same_tree(tree_before, tree_before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    tree_after = tree_before;
    c.edit(tree_after);
    EXPECT_NONFATAL_FAILURE(testing_util::expect_same_tree(tree_before, tree_after),
                            std::string("tree field ") + c.field + " differs");
  }
  // A NaN compares equal to the same NaN.
  tree_before.values[0] = std::numeric_limits<double>::quiet_NaN();
  tree_after = tree_before;
  testing_util::expect_same_tree(tree_before, tree_after);
}

}  // namespace
}  // namespace orvane
