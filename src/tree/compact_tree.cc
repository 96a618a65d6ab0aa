/*
 * Flattens a decision tree of plain numeric bin splits into compact node arrays and uses them to
 * find the leaf of every row of a binned matrix. compact_numeric_tree comes first and keeps the
 * tree's own node numbers. byte_walk_tree and raw_compact_tree start from its result and renumber
 * the nodes into breadth-first places, for one-byte codes and for raw values respectively. In all
 * three forms a leaf points back to itself. leaf_of_every_row chooses a walk by what the tree and
 * matrix hold, and falls back to the general per-row search.
 */
#include "tree/compact_tree.h"

#include <limits>

#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"

namespace orvane {

// One unsupported node refuses the whole tree, so a result that is present holds only leaves and
// single-feature bin thresholds.
std::optional<CompactTree> compact_numeric_tree(const DecisionTree& t) {
  const std::size_t n = t.n_nodes();
  CompactTree out;
  out.nodes.resize(n);
  std::vector<uint32_t> depth(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    CompactNode& node = out.nodes[i];
    if (t.cat_lookups[i].has_value()) return std::nullopt;
    const uint32_t f = t.split_features[i];
    if (f == kLeafNode) {
      // Both children name the node itself, which is also how side_by_side recognises a leaf.
      node = {0, 0, 0, 0, static_cast<uint32_t>(i), static_cast<uint32_t>(i)};
      out.depth = std::max(out.depth, depth[i]);
      continue;
    }
    if (f == kScalarSplitNode || t.is_oblique_split[i] || t.is_cat_split[i] ||
        t.cat_pair_feat2[i] != kNoFeature || t.split_bins[i] == kMissingBin) {
      return std::nullopt;
    }
    const uint32_t l = t.left_children[i], r = t.right_children[i];
    // Children always come after their parent, which also bounds every walk.
    ORVANE_CHECK(l > i && r > i && l < n && r < n, "tree children out of order");
    node = {f, t.split_bins[i], static_cast<uint8_t>(t.missing_goes_left[i] ? 1 : 0), 0, l, r};
    // As children follow their parent, depth[i] is final by the time node i is visited. A lone
    // root leaf gives a tree depth of 0.
    depth[l] = std::max(depth[l], depth[i] + 1);
    depth[r] = std::max(depth[r], depth[i] + 1);
    // One past the highest feature split on, not a count: splits on features 2 and 7 give 8.
    out.n_split_features = std::max(out.n_split_features, f + 1);
  }
  return out;
}

namespace {

// The compact tree's nodes laid out breadth first from the root so that each split's children
// take the next two places: for every place, its node and, for a split, its left child's place
// (the right one follows it); kLeafPlace for a leaf.
constexpr uint32_t kLeafPlace = UINT32_MAX;

struct SideBySide {
  std::vector<uint32_t> node_of;
  std::vector<uint32_t> left_place;
};

SideBySide side_by_side(const CompactTree& t) {
  SideBySide out;
  const std::size_t n = t.nodes.size();
  if (n == 0) return out;
  out.node_of.assign(1, 0);
  out.node_of.reserve(n);
  out.left_place.reserve(n);
  // node_of is both the result and the queue, and grows while it is read, hence the index loop. A
  // root with children 3 and 4 gives node_of 0, 3, 4 and a left place of 1 for the root.
  for (std::size_t place = 0; place < out.node_of.size(); ++place) {
    const uint32_t i = out.node_of[place];
    const CompactNode& c = t.nodes[i];
    if (c.left == i && c.right == i) {
      out.left_place.push_back(kLeafPlace);
      continue;
    }
    // More than n places would mean that some node is reached twice.
    ORVANE_CHECK(out.node_of.size() + 2 <= n, "tree children out of order");
    out.left_place.push_back(static_cast<uint32_t>(out.node_of.size()));
    out.node_of.push_back(c.left);
    out.node_of.push_back(c.right);
  }
  return out;
}

}  // namespace

ByteWalkTree byte_walk_tree(const CompactTree& t) {
  ByteWalkTree out;
  out.depth = t.depth;
  SideBySide layout = side_by_side(t);
  out.nodes.resize(layout.node_of.size());
  for (std::size_t place = 0; place < out.nodes.size(); ++place) {
    const CompactNode& c = t.nodes[layout.node_of[place]];
    const uint32_t left = layout.left_place[place];
    // A leaf keeps its own place and takes bin 255, which no one-byte code exceeds.
    out.nodes[place] = left == kLeafPlace ? ByteWalkNode{0, 255, static_cast<uint32_t>(place)}
                                          : ByteWalkNode{c.feature, c.bin, left};
  }
  // Moved only after the loop has read it; it maps places back to the compact tree's node numbers.
  out.node_of = std::move(layout.node_of);
  return out;
}

// Values are looked up by the tree's node number but stored by place, while edges and categorical
// flags go by feature.
std::optional<RawCompactTree> raw_compact_tree(const CompactTree& t, std::span<const double> values,
                                               std::span<const std::vector<double>> edges,
                                               std::span<const uint8_t> is_categorical) {
  RawCompactTree out;
  out.depth = t.depth;
  const SideBySide layout = side_by_side(t);
  const std::size_t n = layout.node_of.size();
  out.nodes.resize(n);
  out.missing_right.assign(n, 0);
  out.values.assign(n, 0.0);
  for (std::size_t place = 0; place < n; ++place) {
    const uint32_t node = layout.node_of[place];
    const CompactNode& c = t.nodes[node];
    RawCompactNode& r = out.nodes[place];
    if (layout.left_place[place] == kLeafPlace) {
      r = {std::numeric_limits<double>::infinity(), 0, static_cast<uint32_t>(place)};
      ORVANE_CHECK(node < values.size(), "leaf beyond the tree's values");
      out.values[place] = values[node];
      continue;
    }
    if (c.feature >= edges.size()) return std::nullopt;
    // A feature beyond the end of the flags counts as numeric.
    if (c.feature < is_categorical.size() && is_categorical[c.feature] != 0) return std::nullopt;
    const std::vector<double>& e = edges[c.feature];
    if (e.empty()) return std::nullopt;  // every value would be a missing code
    // Codes are lower bounds among the edges, so code <= bin means value <= e[bin]. The last bin
    // also takes values above the last edge, so its threshold must be infinite: with edges 1, 2,
    // 5, bin 1 gives 2 and bin 2 gives infinity.
    r.threshold = c.bin + 1u < e.size() ? e[c.bin] : std::numeric_limits<double>::infinity();
    r.feature = c.feature;
    r.left = layout.left_place[place];
    out.missing_right[place] = c.missing_left != 0 ? 0 : 1;
  }
  return out;
}

// Rows per task of a whole-matrix walk.
constexpr std::size_t kLeafWalkGrain = 4096;

// Every row's leaf, rows 0 .. n_rows - 1, by the quickest walk the tree and the matrix allow:
// a tree of plain numeric thresholds walks many rows side by side, on the one-byte row-major
// codes when the matrix has them.
std::vector<uint32_t> leaf_of_every_row(const DecisionTree& tree, const BinnedData& b) {
  const std::size_t n = static_cast<std::size_t>(b.n_rows);
  std::vector<uint32_t> leaf(n);
  // Each row writes only its own slot, so the chunks need no locking.
  auto keep = [&](std::size_t i, uint32_t l) { leaf[i] = l; };
  const std::optional<CompactTree> compact = compact_numeric_tree(tree);
  // A tree that splits on a feature past the matrix's columns is left to the general search below.
  if (compact && compact->n_split_features <= b.n_features) {
    if (has_row_major_bins8(b)) {
      // Built once before the parallel region; the chunks only read it.
      const ByteWalkTree walk = byte_walk_tree(*compact);
      const std::size_t stride = static_cast<std::size_t>(b.row_major_stride8);
      parallel_for_chunks(n, kLeafWalkGrain, [&](std::size_t begin, std::size_t end) {
        byte_walk_find_leaves(walk, b.row_major_bins8.data(), stride, begin, end, keep);
      });
    } else if (has_row_major_bins(b)) {
      parallel_for_chunks(n, kLeafWalkGrain, [&](std::size_t begin, std::size_t end) {
        compact_find_leaves_row_major(*compact, b.row_major_bins.data(),
                                      static_cast<std::size_t>(b.n_features), begin, end, keep);
      });
    } else {
      parallel_for_chunks(n, kLeafWalkGrain, [&](std::size_t begin, std::size_t end) {
        // These codes are stored column after column, n per feature, so n is the step between
        // features.
        compact_find_leaves(*compact, b.bin_indices.data(), n, begin, end, keep);
      });
    }
    return leaf;
  }
  parallel_for_chunks(n, kLeafWalkGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      leaf[i] = static_cast<uint32_t>(find_leaf_binned(tree, b, i));
    }
  });
  return leaf;
}

}  // namespace orvane
