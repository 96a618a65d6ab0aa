// Throughput of the model-file JSON codec on a model-like file of about 100 MB (mostly the
// binned training matrix as u16 bins, plus trees of doubles and singles): writes the whole text
// into memory, reads it back into records, and prints MB/s for each direction.
//
//   cmake -S . -B build/bench -G Ninja -DORVANE_BUILD_BENCH=ON && cmake --build build/bench
//   build/bench/json_codec_throughput [target megabytes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model_file_sample.h"

int main(int argc, char** argv) {
  using namespace orvane;
  using Clock = std::chrono::steady_clock;
  const double target_mb = argc > 1 ? std::atof(argv[1]) : 100.0;
  // Size the binned matrix from a measured small sample: the trees are a fixed part, the
  // bins grow with the rows.
  const std::size_t n_features = 100;
  const std::size_t n_trees = 400;
  auto size_with_rows = [&](std::size_t rows) {
    return static_cast<double>(
        json::write_json(bench::kSnapshotJson,
                         bench::make_sample(1, n_trees, 255, rows, n_features))
            .size());
  };
  const double fixed = size_with_rows(0);
  const double per_row = (size_with_rows(1000) - fixed) / 1000.0;
  const auto n_rows = static_cast<std::size_t>(std::max(0.0, target_mb * 1e6 - fixed) / per_row);
  const bench::Snapshot sample = bench::make_sample(1, n_trees, 255, n_rows, n_features);

  std::string text;
  double best_write = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    const auto start = Clock::now();
    text = json::write_json(bench::kSnapshotJson, sample);
    best_write = std::min(best_write, std::chrono::duration<double>(Clock::now() - start).count());
  }
  double best_read = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    bench::Snapshot back;
    const auto start = Clock::now();
    const Status status = json::read_json(text, bench::kSnapshotJson, back);
    best_read = std::min(best_read, std::chrono::duration<double>(Clock::now() - start).count());
    if (!status.is_ok()) {
      std::fprintf(stderr, "read failed: %s\n", status.message().c_str());
      return 1;
    }
    if (rep == 0 && json::write_json(bench::kSnapshotJson, back) != text) {
      std::fprintf(stderr, "the text read back does not write to the same text\n");
      return 1;
    }
  }
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("model-like file: %.1f MB (%zu trees, %zu rows x %zu features)\n", mb, n_trees,
              n_rows, n_features);
  std::printf("write: %.3f s  %.0f MB/s (best of 3)\n", best_write, mb / best_write);
  std::printf("read:  %.3f s  %.0f MB/s (best of 3)\n", best_read, mb / best_read);
  return 0;
}
