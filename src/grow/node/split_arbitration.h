// The depth-wise grower's second opinions on a node's split candidate, each behind its own option:
// the lookahead, which may trade the candidate for another feature's whose children promise more;
// the interval arbitration, which keeps an interval split only when it beats the best plain
// split on a hashed half of the node's rows; and the held-out arbitration, which lets a split
// through only when it also gains on rows the tree is never fitted to.
//
// Every seed and hash here is keyed from (tree seed, node, depth), so none of them depends on
// the order in which nodes are visited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "grow/node/grow_params.h"
#include "grow/node/lookahead_children.h"
#include "grow/node/partition.h"
#include "platform/scratch_buffer.h"
#include "split/histogram/histogram.h"
#include "split/histogram/node_rows.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// One node of the depth-wise grower: its rows and sums, which it hands to the split searches as
// they are, and what its steps read of the tree being grown. Spans and pointers are borrowed
// from the grower for the node's visit.
struct NodeContext : NodeRows {
  const GrowParams* params = nullptr;
  double min_child_weight = 1e-10;  // already floored by the grower
  double root_hess_sum = 0.0;       // H of the tree's root
  uint64_t stride = 1;              // the histogram stride: the length of a row scan's buffers
  const NodeHistogram* histogram = nullptr;  // null with extra_trees
  uint64_t depth = 0;
  uint64_t node = 0;                   // the node's index in the tree
  std::span<const uint64_t> features;  // the node's candidate features
  bool interval = false;               // interval splits are searched at this node
};

// Buffers of one lookahead candidate's scoring.
struct LookaheadScratch {
  std::vector<uint32_t> child_rows;   // the node's rows partitioned by the candidate
  std::vector<GradHess> child_pairs;  // a child's gradients, gathered for its scans
  std::vector<double> scan_grad;      // the row scans' buffers, one histogram stride long
  std::vector<double> scan_hess;
  PartitionScratch part;
  LookaheadChildScratch children;  // the children's walks from the node's gathered codes
};

// Buffers of the arbitration steps of one node's visit, kept from node to node so that they
// allocate nothing once warm. Nodes visited at the same time each have their own.
struct ArbitrationScratch {
  std::vector<uint32_t> subset;          // the hashed half of the interval arbitration
  FillLaterVector<GradHess> node_pairs;  // the node's gradients, gathered for the candidates' scans
  LookaheadNodeCodes node_codes;         // the node's codes, gathered for the children's walks
  std::vector<double> node_sums;  // the node's sums of those codes, for the candidates' scans
  FillLaterVector<uint32_t> node_positions;  // 0, 1, ...: the node's own walk
  // The lookahead's candidates, one each when they are scored at the same time (the first
  // when one after another).
  std::vector<LookaheadScratch> lookahead;
  // The candidates' sides, packed a bit each (pack_lookahead_sides).
  std::vector<uint16_t> packed_sides;
  // The split the lookahead chose and the children it partitioned the node's rows into, both
  // of them (null when it did not): lookahead_partition hands them to the grower's partition.
  const LookaheadChildScratch* partitioned = nullptr;
  SplitCandidate partitioned_split;
  // The node and the chosen split's walked children whose codes, gradients and sums wait to be
  // kept for the children's own lookahead (keep_lookahead_carries); null when none wait.
  LookaheadChildren kept_node;
  const LookaheadChildScratch* kept_children = nullptr;
};

// What one tree's lookahead shares among its nodes, which may be visited at the same time.
struct LookaheadShared {
  // The chosen splits' children's sums, for the children's own node sums (one tree's: the
  // gradients change from tree to tree).
  LookaheadCarries carries;
  // The magnitudes of the tree's root's gradients (one tree's), which bound every node's of the
  // tree in the slack of the lookahead's bounds: one pass over the rows a tree, not a node.
  // Written by the root alone, before any other node of the tree is visited.
  std::optional<LookaheadMagnitudes> tree_magnitudes;

  // Readies the list for a new tree: its carries retired, its magnitudes unknown.
  void start_tree() {
    carries.retire();
    tree_magnitudes.reset();
  }
};

// With lookahead_alpha > 0, on a node whose children may split in turn (depth + 1 < max_depth),
// with k >= 2 candidate features, n >= 16 rows and a candidate of positive gain: scores the
// candidate and the best split of every other candidate feature, in candidate order, by their
// own gain and the outlook of their children; one replaces `best` when it scores strictly
// higher. A split may so replace one with a higher own gain. The candidates of a large node are
// scored at the same time, each with its own buffers; `part` serves the others. `shared` is the
// tree's, `scratch` the visit's own.
void lookahead(const NodeContext& node, SplitCandidate& best, ArbitrationScratch& scratch,
               LookaheadShared& shared, PartitionScratch& part);

// The positions among the node's n rows of the children of `best`, left ones then right ones, as
// partition_rows orders them, when the node's lookahead left them (the split it chose, a test of
// one feature's codes, both children partitioned); else false. Taken once: the scratch forgets
// them.
bool lookahead_partition(ArbitrationScratch& scratch, const SplitCandidate& best, std::size_t n,
                         std::span<const uint32_t> (&positions)[2]);

// Whether lookahead_partition would hand the grower the positions of best's children.
bool lookahead_partitioned(const ArbitrationScratch& scratch, const SplitCandidate& best,
                           std::size_t n);

// Keeps the codes, gradients and sums of the children the node's lookahead chose and walked in
// `shared`, for their own lookahead (keep_lookahead_children), when they wait; they then no
// longer do. It reads the node's rows and its scratch's gathered codes: the grower may partition
// the rows into another list meanwhile, not in place.
void keep_lookahead_carries(ArbitrationScratch& scratch, LookaheadShared& shared);

// When `best` is an interval split (a categorical mask on a numeric feature) found with the
// node's interval flag on, over 96 rows or more: the best plain split replaces it unless the
// interval split gains more than 1.15 times as much on a hashed half of the rows. The interval
// split also stays when the plain search finds no gaining split of a plain kind, or when the
// half cannot judge (fewer than 48 rows, or every row).
void arbitrate_interval(const NodeContext& node, SplitCandidate& best, ArbitrationScratch& scratch);

// Held-out rows of a node from which they arbitrate its split; fewer leave it unarbitrated.
constexpr uint64_t kHeldOutArbitrationRows = 8;

// Arbitration of the candidate by the node's held-out rows, which it partitions in place: the
// number of them that go left when their plain second-order gain (no 1/2, gamma or L1) is
// positive, none when it is not and the node must stay a leaf.
std::optional<std::size_t> held_out_arbitration(const NodeContext& node,
                                                const SplitCandidate& candidate,
                                                std::span<uint32_t> held_out,
                                                PartitionScratch& part);

}  // namespace orvane
