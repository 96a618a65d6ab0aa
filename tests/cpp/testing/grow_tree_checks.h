// Checks shared by the grower tests: bit-identical trees and pools of a given thread count, from
// the shared test kit.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "platform/thread_pool.h"
#include "testing/test_kit.h"
#include "tree/decision_tree.h"

namespace orvane::grow_test {

using testing_util::expect_same_tree;
using testing_util::make_pool;
using testing_util::same_bits;

}  // namespace orvane::grow_test
