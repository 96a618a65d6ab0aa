#include "tree/compact_tree.h"

#include <limits>

#include "platform/status.h"

namespace orvane {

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
    depth[l] = std::max(depth[l], depth[i] + 1);
    depth[r] = std::max(depth[r], depth[i] + 1);
    out.n_split_features = std::max(out.n_split_features, f + 1);
  }
  return out;
}

std::optional<RawCompactTree> raw_compact_tree(const CompactTree& t,
                                               std::span<const std::vector<double>> edges,
                                               std::span<const uint8_t> is_categorical) {
  RawCompactTree out;
  out.depth = t.depth;
  out.nodes.resize(t.nodes.size());
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    const CompactNode& c = t.nodes[i];
    RawCompactNode& r = out.nodes[i];
    r.feature = c.feature;
    r.missing_left = c.missing_left;
    r.left = c.left;
    r.right = c.right;
    r.threshold = 0.0;
    if (c.left == i && c.right == i) continue;  // a leaf
    if (c.feature >= edges.size()) return std::nullopt;
    if (c.feature < is_categorical.size() && is_categorical[c.feature] != 0) return std::nullopt;
    const std::vector<double>& e = edges[c.feature];
    if (e.empty()) return std::nullopt;  // every value would be a missing code
    r.threshold = c.bin + 1u < e.size() ? e[c.bin] : std::numeric_limits<double>::infinity();
  }
  return out;
}

}  // namespace orvane
