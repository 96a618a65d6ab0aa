// A stand-in for the model file, for the JSON codec's benchmark and fuzz run: records with the
// shapes and value kinds of a saved model (per-node tree arrays, optional lookup leaves, the
// binned training matrix written out as u16 bins, bin edges, integer-keyed maps, a tagged union
// list, option strings), built at any size from a seed.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "persist/json_codec.h"
#include "platform/rng.h"

namespace orvane::bench {

struct Lookup {
  uint32_t feature = 0;
  std::vector<double> bin_values;
  double default_value = 0.0;
  bool is_numeric = false;
  std::size_t pair_stride = 0;
};

struct Tree {
  std::vector<uint32_t> split_features;
  std::vector<uint16_t> split_bins;
  std::vector<double> values;
  std::vector<uint32_t> left_children;
  std::vector<uint32_t> right_children;
  std::vector<bool> missing_goes_left;
  std::vector<std::vector<uint64_t>> cat_left_masks;
  std::vector<float> oblique_weights;
  std::vector<std::optional<Lookup>> cat_lookups;
  std::size_t ramp_k = 0;
  std::vector<std::array<std::size_t, 2>> quad_pairs;
  std::vector<uint8_t> k_buckets;
};

struct Identity {
  uint32_t column = 0;
};
struct Ratio {
  uint32_t i = 0;
  uint32_t j = 0;
  double eps_floor = 0.0;
};
using Derived = std::variant<Identity, Ratio>;

struct Binned {
  std::vector<uint16_t> bin_indices;
  std::vector<std::vector<double>> bin_edges;
  std::size_t n_features = 0;
  std::size_t n_rows = 0;
  std::vector<uint16_t> cll_hash_bins;
  std::vector<Derived> virtual_defs;
  double signal_gate = 0.0;
};

struct Model {
  std::size_t max_depth = 0;
  double learning_rate = 0.0;
  std::string task;
  uint64_t seed = 0;
  std::vector<int8_t> monotone_constraints;
  std::vector<std::map<int64_t, double>> offset_maps;
  std::vector<Tree> trees;
  std::optional<Binned> binned;
  bool counter = false;
};

struct Snapshot {
  uint32_t format_version = 0;
  Model model;
};

inline const auto kLookupJson = json::record_of<Lookup>(
    "struct Lookup", json::field("feature", &Lookup::feature, json::kU32),
    json::field("bin_values", &Lookup::bin_values, json::list_of(json::kF64)),
    json::field("default_value", &Lookup::default_value, json::kF64),
    json::field("is_numeric", &Lookup::is_numeric, json::kBool),
    json::field("pair_stride", &Lookup::pair_stride, json::kUsize));

inline const auto kTreeJson = json::record_of<Tree>(
    "struct Tree", json::field("split_features", &Tree::split_features, json::list_of(json::kU32)),
    json::field("split_bins", &Tree::split_bins, json::list_of(json::kU16)),
    json::field("values", &Tree::values, json::list_of(json::kF64)),
    json::field("left_children", &Tree::left_children, json::list_of(json::kU32)),
    json::field("right_children", &Tree::right_children, json::list_of(json::kU32)),
    json::field("missing_goes_left", &Tree::missing_goes_left, json::list_of(json::kBool)),
    json::field("cat_left_masks", &Tree::cat_left_masks, json::list_of(json::list_of(json::kU64))),
    json::field("oblique_weights", &Tree::oblique_weights, json::list_of(json::kF32)),
    json::field("cat_lookups", &Tree::cat_lookups, json::list_of(json::optional_of(kLookupJson))),
    json::field("ramp_k", &Tree::ramp_k, json::kUsize),
    json::field("quad_pairs", &Tree::quad_pairs, json::list_of(json::pair_of(json::kUsize))),
    json::field("k_buckets", &Tree::k_buckets, json::list_of(json::kU8)));

inline const auto kDerivedJson = json::variant_of<Derived>(
    json::variant_case("Identity", json::member_of(&Identity::column, json::kU32)),
    json::variant_case(
        "Ratio", json::record_of<Ratio>("struct variant Derived::Ratio",
                                        json::field("i", &Ratio::i, json::kU32),
                                        json::field("j", &Ratio::j, json::kU32),
                                        json::field("eps_floor", &Ratio::eps_floor, json::kF64))));

inline const auto kBinnedJson = json::record_of<Binned>(
    "struct Binned", json::field("bin_indices", &Binned::bin_indices, json::list_of(json::kU16)),
    json::field("bin_edges", &Binned::bin_edges, json::list_of(json::list_of(json::kF64))),
    json::field("n_features", &Binned::n_features, json::kUsize),
    json::field("n_rows", &Binned::n_rows, json::kUsize),
    json::field("cll_hash_bins", &Binned::cll_hash_bins, json::list_of(json::kU16)),
    json::field("virtual_defs", &Binned::virtual_defs, json::list_of(kDerivedJson)),
    json::field("signal_gate", &Binned::signal_gate, json::kF64).or_default());

inline const auto kModelJson = json::record_of<Model>(
    "struct Model", json::field("max_depth", &Model::max_depth, json::kUsize),
    json::field("learning_rate", &Model::learning_rate, json::kF64),
    json::field("task", &Model::task, json::kString), json::field("seed", &Model::seed, json::kU64),
    json::field("monotone_constraints", &Model::monotone_constraints, json::list_of(json::kI8)),
    json::field("offset_maps", &Model::offset_maps,
                json::list_of(json::map_of<std::map<int64_t, double>>(json::kF64))),
    json::field("trees", &Model::trees, json::list_of(kTreeJson)),
    json::field("binned", &Model::binned, json::optional_of(kBinnedJson))
        .or_default_in_object_only(),
    json::field("counter", &Model::counter, json::kBool).or_default(true));

inline const auto kSnapshotJson = json::record_of<Snapshot>(
    "struct Snapshot", json::field("format_version", &Snapshot::format_version, json::kU32),
    json::field("model", &Snapshot::model, kModelJson));

// A model with n_trees trees of n_nodes nodes and a binned matrix of n_rows x n_features.
inline Snapshot make_sample(uint64_t seed, std::size_t n_trees, std::size_t n_nodes,
                            std::size_t n_rows, std::size_t n_features) {
  Rng rng(seed);
  auto normal_ish = [&] { return (rng.next_f64() - 0.5) * std::pow(10.0, rng.uniform_below(9)); };
  Snapshot s;
  s.format_version = 1;
  Model& m = s.model;
  m.max_depth = 6;
  m.learning_rate = 0.3;
  m.task = "regression";
  m.seed = rng.next_u64();
  m.monotone_constraints = {-1, 0, 1};
  m.offset_maps.resize(2);
  for (int k = 0; k < 8; ++k) m.offset_maps[0][static_cast<int64_t>(rng.next_u64())] = normal_ish();
  for (std::size_t t = 0; t < n_trees; ++t) {
    Tree tree;
    for (std::size_t n = 0; n < n_nodes; ++n) {
      const bool leaf = 2 * n + 2 >= n_nodes;
      tree.split_features.push_back(leaf ? 4294967295u : rng.uniform_below(64));
      tree.split_bins.push_back(static_cast<uint16_t>(rng.uniform_below(256)));
      tree.values.push_back(normal_ish());
      tree.left_children.push_back(leaf ? 0 : static_cast<uint32_t>(2 * n + 1));
      tree.right_children.push_back(leaf ? 0 : static_cast<uint32_t>(2 * n + 2));
      tree.missing_goes_left.push_back(rng.uniform_below(2) == 1);
      tree.cat_left_masks.emplace_back();
      if (rng.uniform_below(8) == 0) tree.cat_left_masks.back().push_back(rng.next_u64());
      tree.oblique_weights.push_back(static_cast<float>(normal_ish()));
      tree.oblique_weights.push_back(0.0f);
      if (leaf && rng.uniform_below(16) == 0) {
        tree.cat_lookups.push_back(Lookup{3, {0.5, -0.25, normal_ish()}, 0.0, true, 4});
      } else {
        tree.cat_lookups.emplace_back();
      }
      tree.k_buckets.push_back(static_cast<uint8_t>(rng.uniform_below(9)));
    }
    tree.quad_pairs = {{1, 2}};
    m.trees.push_back(std::move(tree));
  }
  Binned b;
  b.n_features = n_features;
  b.n_rows = n_rows;
  b.bin_indices.resize(n_rows * n_features);
  b.cll_hash_bins.resize(n_rows * n_features);
  for (auto& v : b.bin_indices) v = static_cast<uint16_t>(rng.uniform_below(256));
  for (auto& v : b.cll_hash_bins) v = rng.uniform_below(32) == 0 ? 65535 : 0;
  b.bin_edges.resize(n_features);
  for (auto& edges : b.bin_edges) {
    for (int k = 0; k < 32; ++k) edges.push_back(normal_ish());
  }
  b.virtual_defs = {Identity{2}, Ratio{0, 1, 0.001}};
  b.signal_gate = 0.25;
  m.binned = std::move(b);
  m.counter = true;
  return s;
}

}  // namespace orvane::bench
