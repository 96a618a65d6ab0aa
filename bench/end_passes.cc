// Wall time of the end-of-training passes on a trained ensemble: one refinement pass of every
// tree and one extra leaf-split pass (which ends with its own refinement pass), on synthetic
// binary data fitted at the peer-comparison settings (depth 6, learning rate 0.3, 256 bins).
//
//   build/bench/end_passes [rows [features [trees [threads [linear]]]]]
//   build/bench/end_passes 1000000 28 100
//   build/bench/end_passes 200000 28 20 8 linear
//
// Defaults: 1,000,000 x 28, 100 trees, one thread per available processor. Each pass runs on a
// copy of the trained trees. "linear" refines with leaf_linear on: every leaf also fits one
// slope per numeric feature.
#include "boost/end_passes/end_passes.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boost/end_passes/ensemble_refinement.h"
#include "fit_data.h"
#include "model/fit_driver.h"
#include "platform/thread_pool.h"
#include "record/model.h"

namespace {

using namespace orvane;
using namespace orvane_bench;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t p = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 28;
  const uint64_t rounds = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;
  const std::size_t threads =
      argc > 4 ? std::strtoull(argv[4], nullptr, 10) : available_processors();
  const bool linear = argc > 5 && std::string(argv[5]) == "linear";

  std::vector<double> x, y;
  make_data(n, p, x, y);
  auto pool = std::move(ThreadPool::create(threads, IdleWait::kBurst)).value();
  OrvaneModel model = peer_settings_model();
  FitInputs in = fit_inputs(x, y, n, p, rounds);
  if (!fit_on(*pool, model, in)) return 1;
  const BinnedData& binned = model.binned.value();
  const TreeList trained = model.trees;
  model.leaf_linear = linear;

  const EndPassSettings refine_settings = end_pass_settings(model);
  auto start = std::chrono::steady_clock::now();
  pool->install([&] { refine_trees(served_ensemble(model), refine_settings, binned, y, n, 1); });
  const double refine = seconds_since(start);

  model.trees = trained;
  model.n_leaf_splits = 1;
  model.n_refine = 0;
  const EndPassSettings split_settings = end_pass_settings(model);
  start = std::chrono::steady_clock::now();
  pool->install([&] {
    run_leaf_split_and_refinement_passes(served_ensemble(model), split_settings, binned, y);
  });
  const double split = seconds_since(start);

  std::printf("%zu rows x %zu features, binary, depth 6, %zu trees, %zu threads%s\n", n, p,
              trained.size(), threads, linear ? ", leaf_linear" : "");
  std::printf("refinement pass %.3f s, leaf-split pass with its refinement %.3f s\n", refine,
              split);
  return 0;
}
