#include "split/histogram/root_ahead.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"

namespace orvane {
namespace {

// The chunks' sums held for one root at most. They are all held until the root takes them,
// where the chunked build holds a wave of them at a time: a wide histogram over many rows is left
// to that build.
constexpr std::size_t kMostAheadBytes = std::size_t{8} << 20;

std::shared_ptr<const HistogramLayout> every_feature_layout(const BinnedData& data) {
  std::vector<uint64_t> features(static_cast<std::size_t>(data.n_features));
  std::iota(features.begin(), features.end(), uint64_t{0});
  return make_histogram_layout(data, features);
}

// Adds the ready chunks from the first one not yet added on, while this thread holds the chains.
// A thread that marks a chunk ready while another holds them leaves the chunk to it: the holder
// looks at the chunk again after letting go (every step here is sequentially consistent, so
// either the holder sees the mark or the marker sees the chains free).
void chain_ready_chunks(RootAhead& ahead) {
  const double* g = ahead.grad.data();
  const double* h = ahead.hess.data();
  const std::size_t n = ahead.rows.size();
  for (;;) {
    bool expected = false;
    if (!ahead.chaining.compare_exchange_strong(expected, true)) return;
    std::size_t c = ahead.chained.load();
    double grad_total = ahead.grad_total;
    double hess_total = ahead.hess_total;
    while (c < ahead.n_chunks && ahead.ready[c].load() != 0) {
      const std::size_t end = std::min(n, (c + 1) * kRootAheadBlockRows);
      for (std::size_t i = c * kRootAheadBlockRows; i < end; ++i) {
        grad_total += g[i];
        hess_total += h[i];
      }
      ++c;
    }
    ahead.grad_total = grad_total;
    ahead.hess_total = hess_total;
    ahead.chained.store(c);
    ahead.chaining.store(false);
    if (c >= ahead.n_chunks || ahead.ready[c].load() == 0) return;
  }
}

}  // namespace

bool root_ahead_fits(const BinnedData& data, std::size_t n_rows) {
  if (n_rows < kHistogramChunkMinRows || data.n_features == 0) return false;
  const std::shared_ptr<const HistogramLayout> layout = every_feature_layout(data);
  const std::size_t n_chunks = (n_rows - 1) / kRootAheadBlockRows + 1;
  const std::size_t bytes = saturating_mul(
      saturating_mul(n_chunks, 2 * static_cast<std::size_t>(layout->total_bins())), sizeof(double));
  return histogram_build_in_row_chunks(data, *layout, n_rows) && bytes <= kMostAheadBytes;
}

void start_root_ahead(RootAhead& ahead, const BinnedData& data, std::span<const double> grad,
                      std::span<const double> hess, std::span<const uint32_t> rows) {
  const std::size_t n = rows.size();
  ORVANE_CHECK(n > 0 && grad.size() >= n && hess.size() >= n && n <= data.n_rows,
               "root taken ahead: rows beyond the gradients or the matrix");
  if (ahead.data != &data || ahead.layout == nullptr ||
      ahead.layout->slot_features.size() != data.n_features) {
    ahead.layout = every_feature_layout(data);
  }
  ahead.data = &data;
  ahead.grad = grad;
  ahead.hess = hess;
  ahead.rows = rows;
  ahead.n_chunks = (n - 1) / kRootAheadBlockRows + 1;
  ahead.chunk_sums.resize(ahead.n_chunks * 2 *
                          static_cast<std::size_t>(ahead.layout->total_bins()));
  ahead.ready.reset(new std::atomic<uint8_t>[ahead.n_chunks]);
  for (std::size_t c = 0; c < ahead.n_chunks; ++c) ahead.ready[c].store(0);
  ahead.chaining.store(false);
  ahead.chained.store(0);
  ahead.grad_total = 0.0;
  ahead.hess_total = 0.0;
  ahead.failed.store(false);
  ahead.complete = false;
}

void root_ahead_rows_final(RootAhead& ahead, std::size_t begin, std::size_t end) {
  const std::size_t c = begin / kRootAheadBlockRows;
  ORVANE_CHECK(begin % kRootAheadBlockRows == 0 && c < ahead.n_chunks &&
                   end == std::min(ahead.rows.size(), begin + kRootAheadBlockRows),
               "root taken ahead: a block that is not one chunk");
  const std::size_t width = 2 * static_cast<std::size_t>(ahead.layout->total_bins());
  try {
    build_row_major_chunk(*ahead.data, *ahead.layout, {ahead.grad, ahead.hess, ahead.rows}, begin,
                          end, ahead.chunk_sums.data() + c * width);
  } catch (...) {
    // Left to the grower's own build, which reports the fault where it always has.
    ahead.failed.store(true);
  }
  ahead.ready[c].store(1);
  chain_ready_chunks(ahead);
}

void finish_root_ahead(RootAhead& ahead) {
  // Every block was handed over, so the chains are done; a pass that stopped early left them
  // short, and the root is then left to the grower.
  ahead.complete = ahead.chained.load() == ahead.n_chunks && !ahead.failed.load();
}

std::optional<NodeTotals> take_root_ahead(RootAhead& ahead, const BinnedData& data,
                                          const RowGradients& root, bool rows_in_order,
                                          NodeHistogram& out) {
  const bool fits =
      ahead.complete && rows_in_order && ahead.data == &data && out.layout != nullptr &&
      root.rows.size() == ahead.rows.size() && root.grad.data() == ahead.grad.data() &&
      root.hess.data() == ahead.hess.data() && root.grad.size() == ahead.grad.size() &&
      root.hess.size() == ahead.hess.size() && same_layout(*out.layout, *ahead.layout) &&
      histogram_build_in_row_chunks(data, *out.layout, root.rows.size()) &&
      out.grad.size() >= out.layout->total_bins() && out.hess.size() >= out.layout->total_bins();
  ahead.complete = false;
  if (!fits) return std::nullopt;
  // The chunked build's sums: every entry adds the chunks in chunk order to zero; the entries
  // past the layout and the missing sums (no slot's feature has missing values) are zero.
  std::fill(out.grad.begin(), out.grad.end(), 0.0);
  std::fill(out.hess.begin(), out.hess.end(), 0.0);
  std::fill(out.missing_grad.begin(), out.missing_grad.end(), 0.0);
  std::fill(out.missing_hess.begin(), out.missing_hess.end(), 0.0);
  const auto total = static_cast<std::size_t>(ahead.layout->total_bins());
  std::vector<const double*> chunks(ahead.n_chunks);
  for (std::size_t c = 0; c < ahead.n_chunks; ++c) {
    chunks[c] = ahead.chunk_sums.data() + c * 2 * total;
  }
  add_row_major_chunks(chunks, total, out.grad.data(), out.hess.data());
  return NodeTotals{ahead.grad_total, ahead.hess_total};
}

}  // namespace orvane
