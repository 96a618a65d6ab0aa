// The leaf-wise grower: best-first growth up to a leaf budget.
//
// The nodes that could still split wait in a max-heap by priority; the grower always splits the
// node of highest priority next, until the tree has as many leaves as its budget or no node can
// split. The priority is the vetted gain, or under "trunk1_balanced" that gain weighted by how
// evenly the split shares the node's hessian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "grow/node/grow_params.h"
#include "split/histogram/histogram.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// One node waiting to split. The heap holds its priority and its slot in the grower's list of
// waiting nodes, so that the heap moves copy two words instead of a candidate.
struct LeafCandidate {
  SplitCandidate candidate;
  std::optional<NodeHistogram> histogram;  // absent when the grower scans rows
  double gain = 0.0;                       // the vetted gain
  double priority = 0.0;
  uint64_t node = 0;
  uint64_t start = 0;  // the node's range of the grower's rows
  uint64_t end = 0;
  uint64_t depth = 0;
  double grad_sum = 0.0;
  double hess_sum = 0.0;
};

// The heap's two moves, on any entry with a `priority`. Push appends and moves the entry up
// while its priority is greater than its parent's. Pop takes the top, moves the larger child up
// into the hole (the right one when the left is not greater) down to the bottom, puts the last
// entry there and moves it up. These rules fix which of several equal priorities comes out
// first. Pop needs a heap that is not empty.
template <class Entry>
void leaf_heap_sift_up(std::vector<Entry>& heap, std::size_t j) {
  while (j > 0) {
    const std::size_t parent = (j - 1) / 2;
    if (heap[j].priority <= heap[parent].priority) return;
    std::swap(heap[j], heap[parent]);
    j = parent;
  }
}

template <class Entry>
void leaf_heap_push(std::vector<Entry>& heap, Entry entry) {
  heap.push_back(entry);
  leaf_heap_sift_up(heap, heap.size() - 1);
}

template <class Entry>
Entry leaf_heap_pop(std::vector<Entry>& heap) {
  const Entry top = heap.front();
  const Entry last = heap.back();
  heap.pop_back();
  if (heap.empty()) return top;
  const std::size_t size = heap.size();
  std::size_t hole = 0;
  while (2 * hole + 1 < size) {
    const std::size_t l = 2 * hole + 1;
    const std::size_t r = l + 1;
    const std::size_t child = r < size && heap[l].priority <= heap[r].priority ? r : l;
    heap[hole] = heap[child];
    hole = child;
  }
  heap[hole] = last;
  leaf_heap_sift_up(heap, hole);
  return top;
}

// The "trunk1_balanced" priority of a split of vetted gain g that sends hessian h_left of h to
// the left: g (clamp(4 sL sR, 1e-4, 1) + 0.25) with each share clamped to [1e-9, 1], so a
// balanced split weighs 1.25 g and a lopsided one no less than 0.2501 g. g when g is not a
// positive number or the sums are not positive and finite.
double balanced_split_priority(double gain, double hess_sum, double left_hess);

// Grows one tree over `rows` best first, to at most params.leaf_budget leaves and
// params.max_depth levels. With params.row_leaves, fills it with n_rows entries: the leaf of
// every listed row, 4294967295 for the others.
void grow_tree_leafwise(DecisionTree& out, const BinnedData& data, std::span<const double> grad,
                        std::span<const double> hess, std::span<const uint32_t> rows,
                        const GrowParams& params);

}  // namespace orvane
