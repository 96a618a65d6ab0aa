#include "model/fit_driver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace orvane {
namespace {

TEST(FitPoolTest, ThreadsFollowTheWork) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::size_t cpus;
    uint64_t n_rows, n_features, n_rounds, trees_per_round, classes;
    std::size_t threads;
  };
  const Case cases[] = {
      {16, 1000, 10, 100, 1, 1, 2},          // work 1,000,000
      {16, 1000, 10, 0, 1, 1, 1},            // no rounds counts as one: work 10,000
      {8, 1000, 10, 39, 1, 1, 1},            // work 390,000 is below one thread's share
      {8, 1000, 10, 320, 1, 1, 8},           // work 3,200,000 uses every processor
      {8, 1000, 10, 100, 1, 3, 7},           // classes multiply the work
      {8, kMax, kMax, kMax, kMax, kMax, 8},  // every product saturates
      {0, 1000, 10, 100000, 1, 1, 1},        // an unknown processor count counts as one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        fit_thread_count(c.cpus, c.n_rows, c.n_features, c.n_rounds, c.trees_per_round, c.classes),
        c.threads)
        << c.n_rows << " x " << c.n_features << " x " << c.n_rounds;
  }
}

TEST(FitPoolTest, ModelSettingsEnterTheWork) {
  OrvaneModel m;
  FitInputs in;
  in.n_rows = 1000;
  in.n_features = 10;
  in.n_rounds = 40;
  EXPECT_EQ(fit_pool_threads(m, in, 8), 1u);  // 400,000 / 400,000
  m.n_trees_per_round = 3;
  EXPECT_EQ(fit_pool_threads(m, in, 8), 3u);
  m.n_trees_per_round = 1;
  m.task = "multiclass";
  in.y = {0, 4, 2.7, std::numeric_limits<double>::quiet_NaN()};  // five classes
  EXPECT_EQ(fit_pool_threads(m, in, 8), 5u);
}

}  // namespace
}  // namespace orvane
