// What a workspace keeps between the trees of a fit, shared by the growers that take one: a tree
// grown by either grower leaves its large buffers here for the next.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "grow/growers/depthwise_grower.h"
#include "grow/node/partition.h"
#include "grow/node/split_arbitration.h"
#include "grow/node/split_vetting.h"
#include "split/histogram/histogram.h"
#include "tree/decision_tree.h"

namespace orvane {

// Working memory of one node visit: the vetting sums, the partition's decisions and moving
// rows, and the histogram build's chunk lists.
struct NodeScratch {
  VetScratch vet;
  PartitionScratch part;
  HistogramScratch hist;
  // The rows' decisions of the node's audited oblique split, and that split's test: the
  // partition takes them when it applies the same test (oblique_sides_for).
  ScratchBuffer<uint8_t> oblique_sides;
  SplitCandidate oblique_sides_of;
  // The lookahead's buffers (a node's gathered codes and gradients, its candidates' partitions
  // and sums), as large as the node's rows several times over.
  ArbitrationScratch arbitration;
  // The most rows of a node visited in this scratch: its buffers are about as large (a spare is
  // chosen by it, so that large buffers serve large nodes).
  std::size_t rows_held = 0;
};

// A tree's row lists: a node owns a contiguous range of one of them.
struct TreeRowLists {
  FillLaterVector<uint32_t> rows;  // written whole by each tree before it is read
  // While subtrees grow at the same time, a large node's partition writes its children's rows
  // into the same range of the other list instead of in place, which spares copying them back;
  // each node says which list holds its range. The serial walk keeps every range in `rows`.
  FillLaterVector<uint32_t> other_rows;  // each entry written before it is read

  std::span<uint32_t> range(uint64_t start, uint64_t end, bool in_other) {
    uint32_t* list = in_other ? other_rows.data() : rows.data();
    return {list + start, static_cast<std::size_t>(end - start)};
  }
};

struct DepthwiseWorkspace::Buffers {
  // Reserved for the largest tree once; each finished tree takes only its own nodes out of it.
  TreeBuilder builder;
  TreeRowLists row_lists;
  NodeScratch scratch;
  std::vector<std::unique_ptr<NodeScratch>> spares;
  std::vector<NodeHistogram> histograms;
  ChunkListShelf chunk_lists;
  // The lookahead's carries and their spare buffers, as large as nodes' rows: kept for the next
  // tree so that it does not fault them in again.
  LookaheadShared lookahead;
};

// Moves the kept histograms whose layout is the pool's into its free list and drops the rest.
void stock_histogram_pool(HistogramPool& pool, std::vector<NodeHistogram>& kept);

}  // namespace orvane
