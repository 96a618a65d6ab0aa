// Checks shared by the grower tests: bit-identical trees and pools of a given thread count.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/thread_pool.h"
#include "tree/decision_tree.h"

namespace orvane::grow_test {

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

inline void expect_same_tree(const DecisionTree& a, const DecisionTree& b) {
  EXPECT_EQ(a.split_features, b.split_features);
  EXPECT_EQ(a.split_bins, b.split_bins);
  EXPECT_TRUE(same_bits(a.values, b.values));
  EXPECT_EQ(a.left_children, b.left_children);
  EXPECT_EQ(a.right_children, b.right_children);
  EXPECT_EQ(a.missing_goes_left, b.missing_goes_left);
  EXPECT_EQ(a.is_cat_split, b.is_cat_split);
  EXPECT_EQ(a.cat_left_masks, b.cat_left_masks);
  EXPECT_TRUE(same_bits(a.node_h_sum, b.node_h_sum));
  EXPECT_EQ(a.node_count, b.node_count);
}

inline std::unique_ptr<ThreadPool> make_pool(std::size_t n) {
  auto pool = ThreadPool::create(n);
  EXPECT_TRUE(pool.is_ok());
  return std::move(pool).value();
}

}  // namespace orvane::grow_test
