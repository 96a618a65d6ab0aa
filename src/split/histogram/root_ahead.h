// The next tree's root, taken while the pass that leaves its rows' gradients still runs.
//
// A tree grown on every row starts with two passes over all of them: the root's histogram, and
// its gradient and hessian totals in row order (two chains of additions, bound by their latency
// and by reading gradients that other threads just wrote). When the previous tree's score update
// computes the next gradients block by block, both can be taken there instead: each block's
// histogram chunk on the thread that has just written the block's gradients, and the totals'
// chains by whichever thread finds the next block of them ready. The histogram is then the
// chunked row-major build's (each chunk of kHistogramChunkRows rows summed from zero, the chunks
// added in chunk order) and the totals the row-order chains', so a grower that takes them grows
// exactly the tree it would have grown.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "split/histogram/histogram.h"
#include "tree/binned_data.h"

namespace orvane {

struct RootAhead {
  const BinnedData* data = nullptr;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const uint32_t> rows;  // 0 .. n - 1
  std::shared_ptr<const HistogramLayout> layout;
  std::size_t n_chunks = 0;
  std::vector<double> chunk_sums;  // per chunk, 2 x total_bins: (gradient, hessian) pairs
  std::unique_ptr<std::atomic<uint8_t>[]> ready;  // per chunk: its gradients are final
  std::atomic<bool> chaining{false};              // a thread is adding to the totals
  std::atomic<std::size_t> chained{0};            // chunks added to the totals
  double grad_total = 0.0;
  double hess_total = 0.0;
  std::atomic<bool> failed{false};  // a chunk's build failed: the grower builds its own
  bool complete = false;            // every chunk summed and chained, not yet taken
};

// Rows per block of the pass that feeds a root taken ahead: each block is one chunk.
inline constexpr std::size_t kRootAheadBlockRows = kHistogramChunkRows;

// Whether the root of all n_rows rows of `data` over every feature can be taken ahead: its build
// is the chunked row-major one, and the chunks' sums, all held until the root takes them, stay
// within a few megabytes.
bool root_ahead_fits(const BinnedData& data, std::size_t n_rows);

// Readies `ahead` for a pass that leaves the final gradients of rows 0 .. rows.size() - 1 in
// blocks of kRootAheadBlockRows rows (rows lists them in order; the vectors stay where they are
// until the root is taken).
void start_root_ahead(RootAhead& ahead, const BinnedData& data, std::span<const double> grad,
                      std::span<const double> hess, std::span<const uint32_t> rows);

// Called by the pass, on the thread that wrote them, once the gradients of block [begin, end)
// are final: sums the block's chunk, then adds every ready chunk to the totals in order unless
// another thread is doing so.
void root_ahead_rows_final(RootAhead& ahead, std::size_t begin, std::size_t end);

// After the pass: the root is complete once every chunk was summed and chained.
void finish_root_ahead(RootAhead& ahead);

// The totals of a root of every row in order (rows_in_order) on these vectors, with its
// histogram written into `out`, when `ahead` holds exactly that root complete; none otherwise.
// Either way the ahead is used up.
std::optional<NodeTotals> take_root_ahead(RootAhead& ahead, const BinnedData& data,
                                          const RowGradients& root, bool rows_in_order,
                                          NodeHistogram& out);

}  // namespace orvane
