#include "persist/model_validation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "boost/end_passes/end_passes.h"
#include "boost/loop/boosting_loop.h"
#include "boost/settings/served_ensemble.h"
#include "model/fold_evidence.h"
#include "model/ordered_ctr.h"
#include "platform/format.h"
#include "record/fit_plan.h"
#include "tree/binned_data.h"
#include "tree/virtual_feature.h"

namespace orvane {
namespace {

Status invalid(std::string message) { return Status::runtime_error(std::move(message)); }

constexpr uint64_t kMaxExpertShadowTrials = 1024;

// a * b, or false when it does not fit 64 bits.
bool product_fits(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// "<list> has N entries, expected M (<why>)" unless the length is one of the allowed ones.
Status check_length(const std::string& name, std::size_t length, uint64_t expected,
                    std::string_view why) {
  if (length == expected) return Status::ok();
  return invalid(
      format_message("{} has {} entries, expected {} ({})", name, length, expected, why));
}

// Feature names: "none" (4294967295) where the field allows it, otherwise below n_features.
bool feature_ok(uint64_t f, uint64_t n_features) { return f < n_features; }
bool feature_or_none_ok(uint64_t f, uint64_t n_features) {
  return f < n_features || f == kNoFeature;
}

Status bad_feature(const std::string& where, uint64_t f, uint64_t n_features) {
  return invalid(
      format_message("{} names feature {}, but the model has {} features", where, f, n_features));
}

// The names of one tree's lists in the messages: "trees[i].<field>", "trees[i].<field>[k]".
struct TreeFieldNames {
  std::string prefix;
  std::string operator()(std::string_view field) const { return prefix + std::string(field); }
  std::string at(std::string_view field, std::size_t k) const {
    return format_message("{}[{}]", (*this)(field), k);
  }
};

// The lengths of a tree's lists: the per-node lists hold one or two entries per node, the leaf
// terms none or a fixed number per node.
Status check_tree_list_lengths(const DecisionTree& t, const TreeFieldNames& name) {
  const uint64_t n = t.split_features.size();
  // Per-node lists: those of one entry per node first, then those of two.
  const std::string one_per_node = format_message("one per node of the {} in split_features", n);
  for (const uint64_t per_node : {1, 2}) {
    Status status = Status::ok();
    for_each_node_list(t, [&](std::string_view field, const auto& list, uint64_t entries) {
      if (entries != per_node || !status.is_ok() || list.size() == entries * n) return;
      status = check_length(name(field), list.size(), entries * n,
                            entries == 1 ? std::string_view(one_per_node) : "two per node");
    });
    ORVANE_RETURN_IF_ERROR(status);
  }

  // Leaf terms: empty, or a fixed number per node.
  Status terms = Status::ok();
  for_each_leaf_term_list(t, [&](std::string_view field, const auto& list, uint64_t per_node,
                                 std::string_view count) {
    if (!terms.is_ok() || list.empty()) return;
    uint64_t expected = 0;
    if (!product_fits(n, per_node, expected)) {
      terms = invalid(format_message("{} is {}, too large for {} nodes", name(count), per_node, n));
      return;
    }
    std::string why;
    if (!count.empty()) {
      why = format_message("{} = {} per node, or none", count, per_node);
    } else {
      why = per_node == 1 ? "one per node, or none" : "two per node, or none";
    }
    terms = check_length(name(field), list.size(), expected, why);
  });
  return terms;
}

// The tree's shape: children after their parent, distinct, each claimed once; depth bounded.
Status check_tree_shape(const DecisionTree& t, std::size_t index, const TreeFieldNames& name) {
  const uint64_t n = t.split_features.size();
  std::vector<uint8_t> claimed(n, 0);
  std::vector<uint32_t> depth(n, 0);
  for (uint64_t i = 0; i < n; ++i) {
    if (t.split_features[i] == kLeafNode) continue;
    const uint64_t children[2] = {t.left_children[i], t.right_children[i]};
    const char* side[2] = {"left_children", "right_children"};
    for (int s = 0; s < 2; ++s) {
      const uint64_t c = children[s];
      if (c <= i || c >= n) {
        return invalid(format_message(
            "{}[{}] is {}, but the child of an inner node must come after it and before the "
            "node count {}",
            name(side[s]), i, c, n));
      }
      if (claimed[c] != 0) {
        return invalid(format_message("{}[{}] is {}, which is already the child of another node",
                                      name(side[s]), i, c));
      }
      claimed[c] = 1;
      depth[c] = depth[i] + 1;
      if (depth[c] > kMaxTreeDepth) {
        return invalid(format_message("trees[{}] is deeper than {} levels", index, kMaxTreeDepth));
      }
    }
  }
  return Status::ok();
}

// Every feature a tree names lies within the matrix it was trained on.
Status check_tree_features(const DecisionTree& t, const BinnedData& binned,
                           const TreeFieldNames& name) {
  const uint64_t n = t.split_features.size();
  const uint64_t nf = binned.n_features;
  const uint64_t raw = binned.n_raw_features;
  auto at = [&](std::string_view field, std::size_t k) { return name.at(field, k); };
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t f = t.split_features[i];
    if (f != kLeafNode && f != kScalarSplitNode && !feature_ok(f, nf)) {
      return bad_feature(at("split_features", i), f, nf);
    }
    if (!feature_or_none_ok(t.cat_pair_feat2[i], nf)) {
      return bad_feature(at("cat_pair_feat2", i), t.cat_pair_feat2[i], nf);
    }
    // A categorical-pair test reads both of its columns straight from the input row, so both
    // must be columns an input row carries (not virtual ones).
    const bool pair_test = f != kLeafNode && f != kScalarSplitNode && !t.is_oblique_split[i] &&
                           t.cat_pair_feat2[i] != kNoFeature;
    if (pair_test && (f >= raw || t.cat_pair_feat2[i] >= raw)) {
      return invalid(format_message(
          "{} is a categorical-pair split on features {} and {}, but only the {} columns of an "
          "input row can form one",
          at("split_features", i), f, t.cat_pair_feat2[i], raw));
    }
    if (const std::optional<CatLookup>& l = t.cat_lookups[i]; l.has_value()) {
      if (!feature_ok(l->feature, nf)) {
        return bad_feature(at("cat_lookups", i) + ".feature", l->feature, nf);
      }
      if (!feature_or_none_ok(l->feature2, nf)) {
        return bad_feature(at("cat_lookups", i) + ".feature2", l->feature2, nf);
      }
      if (!feature_or_none_ok(l->feature3, nf)) {
        return bad_feature(at("cat_lookups", i) + ".feature3", l->feature3, nf);
      }
    }
  }
  auto check_list = [&](std::string_view field, const std::vector<uint32_t>& features) {
    for (std::size_t k = 0; k < features.size(); ++k) {
      if (!feature_or_none_ok(features[k], nf)) return bad_feature(at(field, k), features[k], nf);
    }
    return Status::ok();
  };
  ORVANE_RETURN_IF_ERROR(check_list("oblique_features", t.oblique_features));
  ORVANE_RETURN_IF_ERROR(check_list("ramp_features", t.ramp_features));
  ORVANE_RETURN_IF_ERROR(check_list("leaf_pair_features", t.leaf_pair_features));
  for (std::size_t k = 0; k < t.quad_pairs.size(); ++k) {
    const auto [a, b] = t.quad_pairs[k];
    if (!feature_or_none_ok(a, nf)) return bad_feature(at("quad_pairs", k), a, nf);
    if (!feature_or_none_ok(b, nf)) return bad_feature(at("quad_pairs", k), b, nf);
  }
  return Status::ok();
}

Status validate_tree(const DecisionTree& t, std::size_t index, const BinnedData* binned) {
  if (t.split_features.empty()) return invalid(format_message("trees[{}] has no nodes", index));
  const TreeFieldNames name{format_message("trees[{}].", index)};
  ORVANE_RETURN_IF_ERROR(check_tree_list_lengths(t, name));
  ORVANE_RETURN_IF_ERROR(check_tree_shape(t, index, name));
  if (binned == nullptr) return Status::ok();
  return check_tree_features(t, *binned, name);
}

// The number of codes a feature may use besides the missing code.
uint64_t code_bound(const BinnedData& b, std::size_t f) {
  const uint64_t edges = b.bin_edges[f].size();
  return b.is_categorical[f] != 0 ? edges + 1 : std::max<uint64_t>(edges, 1);
}

Status check_codes(const std::string& where, const uint16_t* codes, std::size_t count,
                   uint64_t bound) {
  for (std::size_t k = 0; k < count; ++k) {
    const uint16_t c = codes[k];
    if (c != kMissingBin && c >= bound) {
      return invalid(format_message("{} holds code {} at {}, but the feature has {} bins", where, c,
                                    k, bound));
    }
  }
  return Status::ok();
}

// The row count, and the lengths of the codes and of the per-feature lists.
Status validate_binned_shape(const BinnedData& b) {
  const uint64_t nf = b.n_features;
  const uint64_t rows = b.n_rows;
  if (rows > 0xFFFFFFFFull) {
    return invalid(
        format_message("binned.n_rows is {}, beyond the 4294967295 rows a model holds", rows));
  }
  uint64_t cells = 0;
  if (!product_fits(nf, rows, cells)) {
    return invalid(
        format_message("binned.n_features x binned.n_rows ({} x {}) is too large", nf, rows));
  }
  const std::string per_row_and_feature = format_message("n_features x n_rows = {} x {}", nf, rows);
  ORVANE_RETURN_IF_ERROR(
      check_length("binned.bin_indices", b.bin_indices.size(), cells, per_row_and_feature));
  const std::string per_feature = format_message("one per feature of the {}", nf);
  ORVANE_RETURN_IF_ERROR(check_length("binned.bin_edges", b.bin_edges.size(), nf, per_feature));
  ORVANE_RETURN_IF_ERROR(
      check_length("binned.is_categorical", b.is_categorical.size(), nf, per_feature));
  ORVANE_RETURN_IF_ERROR(
      check_length("binned.feature_has_missing", b.feature_has_missing.size(), nf, per_feature));
  ORVANE_RETURN_IF_ERROR(check_length("binned.feature_non_missing_count",
                                      b.feature_non_missing_count.size(), nf, per_feature));

  return Status::ok();
}

// Edges few enough for 16-bit codes and ascending, and every code of the main matrix within its
// feature's bins.
Status validate_binned_codes(const BinnedData& b) {
  const uint64_t nf = b.n_features;
  const uint64_t rows = b.n_rows;
  for (std::size_t f = 0; f < nf; ++f) {
    const std::vector<double>& e = b.bin_edges[f];
    const bool categorical = b.is_categorical[f] != 0;
    const uint64_t limit = categorical ? kMaxCategoryLevels : kMaxNumericBins;
    if (e.size() > limit) {
      return invalid(
          format_message("binned.bin_edges[{}] has {} entries, more than the {} a {} "
                         "feature can use",
                         f, e.size(), limit, categorical ? "categorical" : "numeric"));
    }
    for (std::size_t k = 1; k < e.size(); ++k) {
      if (e[k] < e[k - 1]) {
        return invalid(format_message("binned.bin_edges[{}] is not ascending at {}", f, k));
      }
    }
  }

  for (std::size_t f = 0; f < nf; ++f) {
    ORVANE_RETURN_IF_ERROR(check_codes(format_message("binned.bin_indices (feature {})", f),
                                       b.bin_indices.data() + f * rows,
                                       static_cast<std::size_t>(rows), code_bound(b, f)));
  }

  return Status::ok();
}

// The sparse index of the non-missing rows: offsets, rows and codes.
Status validate_sparse_index(const BinnedData& b) {
  const uint64_t nf = b.n_features;
  const uint64_t rows = b.n_rows;
  ORVANE_RETURN_IF_ERROR(check_length("binned.non_missing_offsets", b.non_missing_offsets.size(),
                                      nf + 1, "n_features + 1"));
  const uint64_t listed = b.non_missing_row_indices.size();
  ORVANE_RETURN_IF_ERROR(check_length("binned.non_missing_bin_values",
                                      b.non_missing_bin_values.size(), listed,
                                      "one per entry of non_missing_row_indices"));
  if (b.non_missing_offsets[0] != 0) {
    return invalid("binned.non_missing_offsets must start at 0");
  }
  if (b.non_missing_offsets[nf] != listed) {
    return invalid(format_message(
        "binned.non_missing_offsets ends at {}, but non_missing_row_indices has {} entries",
        b.non_missing_offsets[nf], listed));
  }
  for (std::size_t f = 0; f < nf; ++f) {
    const uint64_t begin = b.non_missing_offsets[f], end = b.non_missing_offsets[f + 1];
    if (end < begin) {
      return invalid(format_message("binned.non_missing_offsets decreases at {}", f + 1));
    }
    ORVANE_RETURN_IF_ERROR(
        check_codes(format_message("binned.non_missing_bin_values (feature {})", f),
                    b.non_missing_bin_values.data() + begin, static_cast<std::size_t>(end - begin),
                    code_bound(b, f)));
  }
  for (std::size_t k = 0; k < listed; ++k) {
    if (b.non_missing_row_indices[k] >= rows) {
      return invalid(
          format_message("binned.non_missing_row_indices[{}] is {}, but the matrix has {} rows", k,
                         b.non_missing_row_indices[k], rows));
    }
  }

  return Status::ok();
}

// The lookup layer: it may cover only the leading features.
Status validate_lookup_layer(const BinnedData& b) {
  const uint64_t nf = b.n_features;
  const uint64_t rows = b.n_rows;
  if (b.cll_is_categorical.size() > nf || b.cll_n_bins.size() > nf) {
    return invalid(format_message(
        "binned.cll_is_categorical and binned.cll_n_bins ({} and {} entries) may hold at most "
        "one entry per feature of the {}",
        b.cll_is_categorical.size(), b.cll_n_bins.size(), nf));
  }
  const std::size_t cll = b.cll_hash_bins.size();
  if ((rows == 0 && cll != 0) || (rows != 0 && (cll % rows != 0 || cll / rows > nf))) {
    return invalid(format_message(
        "binned.cll_hash_bins has {} entries, not a whole number of columns of {} rows for at "
        "most {} features",
        cll, rows, nf));
  }
  const std::size_t cll_columns = rows == 0 ? 0 : cll / rows;
  for (std::size_t f = 0; f < cll_columns && f < b.cll_n_bins.size(); ++f) {
    ORVANE_RETURN_IF_ERROR(check_codes(
        format_message("binned.cll_hash_bins (feature {})", f), b.cll_hash_bins.data() + f * rows,
        static_cast<std::size_t>(rows), std::max<uint64_t>(b.cll_n_bins[f], 1)));
  }

  return Status::ok();
}

// Virtual features: the last columns, reading only the columns of an input row.
Status validate_virtual_features(const BinnedData& b) {
  const uint64_t nf = b.n_features;
  const uint64_t raw = b.n_raw_features;
  if (raw > nf) {
    return invalid(format_message("binned.n_raw_features is {}, more than n_features {}", raw, nf));
  }
  const uint64_t n_defs = b.virtual_defs.size();
  if (n_defs == 0) {
    if (b.virtual_first_id != kNoVirtualFeature) {
      return invalid(
          format_message("binned.virtual_first_id is {}, but the matrix has no virtual features",
                         b.virtual_first_id));
    }
    if (raw != nf) {
      return invalid(format_message(
          "binned.n_raw_features is {}, but without virtual features it must equal n_features {}",
          raw, nf));
    }
  } else {
    if (b.virtual_first_id != raw || n_defs != nf - raw) {
      return invalid(format_message(
          "binned has {} virtual features from column {}, but they must be the last columns: "
          "from n_raw_features {} to n_features {}",
          n_defs, b.virtual_first_id, raw, nf));
    }
    for (std::size_t k = 0; k < n_defs; ++k) {
      const VirtualFeatureColumns used = virtual_feature_columns(b.virtual_defs[k]);
      for (std::size_t u = 0; u < used.count; ++u) {
        if (used.columns[u] >= raw) {
          return invalid(format_message(
              "binned.virtual_defs[{}] reads column {}, but an input row has {} columns", k,
              used.columns[u], raw));
        }
      }
    }
  }
  return Status::ok();
}

Status validate_binned(const BinnedData& b) {
  ORVANE_RETURN_IF_ERROR(validate_binned_shape(b));
  ORVANE_RETURN_IF_ERROR(validate_binned_codes(b));
  ORVANE_RETURN_IF_ERROR(validate_sparse_index(b));
  ORVANE_RETURN_IF_ERROR(validate_lookup_layer(b));
  return validate_virtual_features(b);
}

Status bad_column(std::string_view field, std::size_t k, uint64_t c, uint64_t columns) {
  return invalid(format_message("{}[{}] names column {}, but an input row has {} columns", field, k,
                                c, columns));
}

// Lists whose entries are column indices, or tuples of them.
template <class List>
Status check_columns(std::string_view field, const List& list, uint64_t columns) {
  for (std::size_t k = 0; k < list.size(); ++k) {
    if constexpr (std::is_integral_v<typename List::value_type>) {
      if (list[k] >= columns) return bad_column(field, k, list[k], columns);
    } else {
      for (uint64_t c : list[k]) {
        if (c >= columns) return bad_column(field, k, c, columns);
      }
    }
  }
  return Status::ok();
}

// The cat fold evidence state that the column builders index by cfe_n_out: the priors and the
// sums of every table entry, and the one sum of every residual entry.
Status validate_fold_evidence_state(const OrvaneModel& m) {
  const uint64_t n_out = m.cfe_n_out;
  if (m.cfe_prior.size() < n_out) {
    return invalid(format_message("cfe_prior holds {} values, fewer than cfe_n_out {}",
                                  m.cfe_prior.size(), n_out));
  }
  for (std::size_t t = 0; t < m.cfe_tables.size(); ++t) {
    for (const auto& [key, entry] : m.cfe_tables[t]) {
      if (entry.second.size() < n_out) {
        return invalid(
            format_message("cfe_tables[{}] holds an entry of {} sums, fewer than "
                           "cfe_n_out {}",
                           t, entry.second.size(), n_out));
      }
    }
  }
  for (std::size_t t = 0; t < m.cfe_resid_tables.size(); ++t) {
    for (const auto& [key, entry] : m.cfe_resid_tables[t]) {
      if (entry.second.empty()) {
        return invalid(format_message("cfe_resid_tables[{}] holds an entry without a sum", t));
      }
    }
  }
  return Status::ok();
}

// The derived columns are made from the caller's raw columns: every column the interaction
// pairs and the encodings name lies below the width of an input row, the matrix's raw columns
// less the derived ones.
Status validate_encoding_columns(const OrvaneModel& m, uint64_t raw_columns) {
  const uint64_t derived = m.numeric_interaction_pairs.size() +
                           m.categorical_interaction_pairs.size() + ordered_ctr_column_count(m) +
                           fold_evidence_column_count(m);
  if (derived > raw_columns) {
    return invalid(format_message(
        "binned.n_raw_features is {}, fewer than the {} derived columns of the model's tables",
        raw_columns, derived));
  }
  const uint64_t width = raw_columns - derived;
  ORVANE_RETURN_IF_ERROR(
      check_columns("numeric_interaction_pairs", m.numeric_interaction_pairs, width));
  ORVANE_RETURN_IF_ERROR(
      check_columns("categorical_interaction_pairs", m.categorical_interaction_pairs, width));
  ORVANE_RETURN_IF_ERROR(check_columns("ordered_ctr_features", m.ordered_ctr_features, width));
  ORVANE_RETURN_IF_ERROR(
      check_columns("ordered_ctr_pair_features", m.ordered_ctr_pair_features, width));
  ORVANE_RETURN_IF_ERROR(
      check_columns("ordered_ctr_triple_features", m.ordered_ctr_triple_features, width));
  return check_columns("cfe_tuples", m.cfe_tuples, width);
}

// One table for each key of a derived column: prediction builds the columns of a key from its
// table, and the derived width counted from a list that no longer matches its keys is not the
// matrix's, so that no row of the trained width could be predicted. A list of tables without any
// key gives no column and is left alone.
Status check_tables_per_key(const std::string& tables, std::size_t n_tables, std::string_view keys,
                            std::size_t n_keys) {
  if (n_keys == 0) return Status::ok();
  return check_length(tables, n_tables, n_keys, format_message("one per {} entry", keys));
}

Status validate_table_counts(const OrvaneModel& m) {
  ORVANE_RETURN_IF_ERROR(
      check_tables_per_key("numeric_interaction_edges", m.numeric_interaction_edges.size(),
                           "numeric_interaction_pairs", m.numeric_interaction_pairs.size()));
  ORVANE_RETURN_IF_ERROR(check_tables_per_key(
      "categorical_interaction_edges", m.categorical_interaction_edges.size(),
      "categorical_interaction_pairs", m.categorical_interaction_pairs.size()));
  ORVANE_RETURN_IF_ERROR(check_tables_per_key("ordered_ctr_maps", m.ordered_ctr_maps.size(),
                                              "ordered_ctr_features",
                                              m.ordered_ctr_features.size()));
  ORVANE_RETURN_IF_ERROR(
      check_tables_per_key("ordered_ctr_pair_maps", m.ordered_ctr_pair_maps.size(),
                           "ordered_ctr_pair_features", m.ordered_ctr_pair_features.size()));
  ORVANE_RETURN_IF_ERROR(
      check_tables_per_key("ordered_ctr_triple_maps", m.ordered_ctr_triple_maps.size(),
                           "ordered_ctr_triple_features", m.ordered_ctr_triple_features.size()));
  ORVANE_RETURN_IF_ERROR(
      check_tables_per_key("cfe_tables", m.cfe_tables.size(), "cfe_tuples", m.cfe_tuples.size()));
  // The residual tables exist only when the fit ran the residual rounds.
  if (m.cfe_resid_tables.empty()) return Status::ok();
  return check_tables_per_key("cfe_resid_tables", m.cfe_resid_tables.size(), "cfe_tuples",
                              m.cfe_tuples.size());
}

// A scalar-split node decides on the running margin where a fit with self_score_splits split on
// the column of the training scores. Settings that then rule that column out would count it as
// an input column, so that no row of the trained width could be predicted. (Without the option
// the trees' scalar splits are taken as they are: the column count does not depend on them.)
Status validate_self_score_column(const OrvaneModel& m, const BinnedData& b) {
  if (!m.self_score_splits) return Status::ok();
  const std::string_view blocker = self_score_column_blocker(m, b);
  if (blocker.empty()) return Status::ok();
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const std::vector<uint32_t>& features = m.trees[t].split_features;
    const auto it = std::find(features.begin(), features.end(), kScalarSplitNode);
    if (it == features.end()) continue;
    return invalid(format_message(
        "trees[{}].split_features[{}] decides on the training scores, but {} leaves the model "
        "no self-score column",
        t, it - features.begin(), blocker));
  }
  return Status::ok();
}

// Every prediction starts from the base score (the class base scores for "multiclass") and adds
// each tree's output times its weight and step, and the categorical offsets for "binary": one of
// them that is not finite makes every prediction infinite or NaN. The fit refuses such a
// learning rate and writes the others finite.
Status validate_served_numbers(const OrvaneModel& m) {
  const std::pair<std::string_view, double> scalars[] = {
      {"learning_rate", m.learning_rate},
      {"base_score", m.base_score},
      {"multiclass_tree_lr_scale", m.multiclass_tree_lr_scale},
  };
  for (const auto& [name, v] : scalars) {
    if (!std::isfinite(v)) return invalid(format_message("{} is {}, not a finite number", name, v));
  }
  for (std::size_t k = 0; k < m.class_base_scores.size(); ++k) {
    const double v = m.class_base_scores[k];
    if (!std::isfinite(v)) {
      return invalid(format_message("class_base_scores[{}] is {}, not a finite number", k, v));
    }
  }
  for (std::size_t j = 0; j < m.cat_offset_maps.size(); ++j) {
    for (const auto& [category, offset] : m.cat_offset_maps[j]) {
      if (std::isfinite(offset)) continue;
      return invalid(format_message(
          "cat_offset_maps[{}] maps category {} to {}, not a finite offset", j, category, offset));
    }
  }
  return Status::ok();
}

// The largest magnitude leaf n of a tree outputs: its lookup table's cells and default, else its
// value plus its leaf terms at the largest code (largest_node_output).
double largest_leaf_output(const DecisionTree& t, std::size_t n) {
  if (n < t.cat_lookups.size() && t.cat_lookups[n].has_value()) {
    const CatLookup& l = *t.cat_lookups[n];
    double out = std::fabs(l.default_value);
    for (const double v : l.bin_values) out = std::max(out, std::fabs(v));
    return out;
  }
  return largest_node_output(t, n);
}

// An infinite output of a leaf (its value, a leaf-term slope, a lookup cell) makes every
// prediction through it infinite or NaN; a fit never leaves one. (A NaN is the NaN check's.)
Status check_finite_leaf(const DecisionTree& t, std::size_t index, std::size_t n) {
  auto refuse = [&](std::string_view field, std::size_t k, double v) {
    return invalid(
        format_message("trees[{}].{}[{}] is {}, not a finite leaf output", index, field, k, v));
  };
  if (std::isinf(t.values[n])) return refuse("values", n, t.values[n]);
  if (n < t.cat_lookups.size() && t.cat_lookups[n].has_value()) {
    const CatLookup& l = *t.cat_lookups[n];
    if (std::isinf(l.default_value)) {
      return invalid(
          format_message("trees[{}].cat_lookups[{}].default_value is {}, not a finite "
                         "leaf output",
                         index, n, l.default_value));
    }
    for (std::size_t k = 0; k < l.bin_values.size(); ++k) {
      if (std::isinf(l.bin_values[k])) {
        return invalid(
            format_message("trees[{}].cat_lookups[{}].bin_values[{}] is {}, not a "
                           "finite leaf output",
                           index, n, k, l.bin_values[k]));
      }
    }
  }
  const auto slopes = {
      std::pair<std::string_view, const std::vector<double>*>{"ramp_slopes", &t.ramp_slopes},
      {"leaf_pair_slopes", &t.leaf_pair_slopes},
      {"quad_slopes", &t.quad_slopes}};
  for (const auto& [field, list] : slopes) {
    for (std::size_t k = 0; k < list->size(); ++k) {
      if (std::isinf((*list)[k])) return refuse(field, k, (*list)[k]);
    }
  }
  return Status::ok();
}

// The field a served bound too large is laid to: tree t's weight where it has one other than 1,
// else the tree (its outputs) at the learning rate; `beyond` says what the margins then exceed.
Status refuse_served_bound(const OrvaneModel& m, std::size_t t, std::string_view beyond) {
  if (t < m.dart_tree_weights.size() && m.dart_tree_weights[t] != 1.0) {
    return invalid(format_message(
        "dart_tree_weights[{}] is {}, too large: with learning_rate {} the trees up to tree {} "
        "take predictions beyond {}",
        t, m.dart_tree_weights[t], m.learning_rate, t, beyond));
  }
  return invalid(format_message("trees[{}] with learning_rate {} takes predictions beyond {}", t,
                                m.learning_rate, beyond));
}

// Whether some training row's margin, as the fit's own check walks it (the trees on the kept
// training matrix, from the base score), is beyond what exp takes: the fit refuses a "poisson"
// model whose served value of a training row is infinite, so a model it trained never is.
bool some_training_exp_infinite(const OrvaneModel& m) {
  if (!m.binned.has_value() || m.binned->n_rows == 0) return false;
  // The walk only reads the trees; the view is of mutable trees because the end passes rework
  // them through it.
  const ServedEnsemble ensemble = served_ensemble(const_cast<OrvaneModel&>(m));
  std::vector<double> margins(m.binned->n_rows);
  ensemble_sum_rows(ensemble, {}, *m.binned, margins);
  return std::any_of(margins.begin(), margins.end(),
                     [](double v) { return !std::isfinite(std::exp(v)); });
}

// Every prediction is a start plus each tree's output times its weight and step: when the
// largest start plus every tree's largest leaf output at its weighted step is beyond the largest
// double, a weight (or step) too large for the trees' outputs makes predictions infinite. The
// fit's margin check keeps its models well inside. "poisson" serves exp of the margin, which is
// infinite from log of the largest double (about 709.78): a bound beyond that is only the worst
// case (leaf terms count at the largest code, every tree at its largest leaf, and long deep fits
// reach it), so there the training rows are walked as the fit walked them, and a row whose exp
// is infinite refuses the file, laid to the tree where the bound went beyond.
Status validate_served_bound(const OrvaneModel& m) {
  double bound = std::fabs(m.base_score);
  for (const double v : m.class_base_scores) bound = std::max(bound, std::fabs(v));
  const bool multiclass = task_of(m.task) == Task::kMulticlass;
  const bool poisson = task_of(m.task) == Task::kPoisson;
  const double exp_limit = std::log(std::numeric_limits<double>::max());
  std::size_t beyond_exp = m.trees.size();  // the first tree the bound passes exp_limit at
  const double step = std::fabs(m.learning_rate * (multiclass ? m.multiclass_tree_lr_scale : 1.0));
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const DecisionTree& tree = m.trees[t];
    double largest = 0.0;
    for (std::size_t n = 0; n < tree.n_nodes(); ++n) {
      if (tree.split_features[n] != kLeafNode) continue;
      ORVANE_RETURN_IF_ERROR(check_finite_leaf(tree, t, n));
      largest = std::max(largest, largest_leaf_output(tree, n));
    }
    const double weight = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
    bound += std::fabs(step * weight) * largest;
    if (poisson && beyond_exp == m.trees.size() && bound > exp_limit) beyond_exp = t;
    if (std::isinf(bound)) return refuse_served_bound(m, t, "the largest float");
  }
  if (beyond_exp < m.trees.size() && some_training_exp_infinite(m)) {
    return refuse_served_bound(m, beyond_exp, "what exp takes (a training row predicts infinity)");
  }
  return Status::ok();
}

// A tree without a weight would be served at 1.0, which set_tree_weights never leaves: the list
// is empty (every tree 1.0) or holds one weight per tree. Early stopping cut the trees to the
// best count but, in files written before, not their weights, so a longer list loads where early
// stopping may have run; nothing else leaves more weights than trees.
Status validate_tree_weight_count(const OrvaneModel& m) {
  const std::size_t weights = m.dart_tree_weights.size();
  const std::size_t trees = m.trees.size();
  if (weights == 0 || weights == trees) return Status::ok();
  if (weights < trees) {
    return invalid(format_message("dart_tree_weights has {} entries, fewer than the {} trees",
                                  weights, trees));
  }
  if (m.early_stopping_rounds > 0 && !m.keep_all_trees) return Status::ok();
  return invalid(format_message(
      "dart_tree_weights has {} entries, more than the {} trees, but no early stopping can have "
      "cut the trees (early_stopping_rounds is {}, keep_all_trees {})",
      weights, trees, m.early_stopping_rounds, m.keep_all_trees));
}

}  // namespace

Status validate_model_record(const OrvaneModel& m) {
  const BinnedData* binned = m.binned.has_value() ? &*m.binned : nullptr;
  // The training matrix is what marks a model trained: trees without it could not be served.
  if (binned == nullptr && !m.trees.empty()) {
    return invalid(
        format_message("binned is missing, but the model holds {} trees (a trained "
                       "model keeps its training matrix)",
                       m.trees.size()));
  }
  if (binned != nullptr) ORVANE_RETURN_IF_ERROR(validate_binned(*binned));
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    ORVANE_RETURN_IF_ERROR(validate_tree(m.trees[t], t, binned));
  }

  ORVANE_RETURN_IF_ERROR(validate_table_counts(m));
  const uint64_t feature_limit = binned != nullptr ? binned->n_features : kMaxUntrainedFeatures;
  if (m.n_features > feature_limit) {
    return invalid(binned != nullptr
                       ? format_message("n_features is {}, more than the {} columns of binned",
                                        m.n_features, feature_limit)
                       : format_message("n_features is {}, more than {} (the model has no "
                                        "training matrix)",
                                        m.n_features, feature_limit));
  }
  const uint64_t class_limit =
      std::max<uint64_t>({m.trees.size(), m.class_base_scores.size(), uint64_t{2}});
  if (m.n_classes > class_limit) {
    return invalid(format_message(
        "n_classes is {}, more than the model's {} trees and {} class_base_scores can serve",
        m.n_classes, m.trees.size(), m.class_base_scores.size()));
  }

  if (binned != nullptr) {
    const uint64_t columns = binned->n_raw_features;
    ORVANE_RETURN_IF_ERROR(check_columns("sumdiff_pairs", m.sumdiff_pairs, columns));
    ORVANE_RETURN_IF_ERROR(validate_self_score_column(m, *binned));
    // The training scores' own column is no input column either: a row to predict lacks it.
    const uint64_t self_score = self_score_column_in_use(m, *binned) ? 1 : 0;
    if (self_score > columns) return invalid("binned has no room for its self-score column");
    ORVANE_RETURN_IF_ERROR(validate_encoding_columns(m, columns - self_score));
  }
  ORVANE_RETURN_IF_ERROR(validate_tree_weight_count(m));
  ORVANE_RETURN_IF_ERROR(validate_served_numbers(m));
  // What set_tree_weights refuses, a file may not hold either (a NaN is the NaN check's to
  // name). Negative weights are the corrective block refit's own.
  for (std::size_t t = 0; t < m.dart_tree_weights.size(); ++t) {
    const double w = m.dart_tree_weights[t];
    if (std::isinf(w)) {
      return invalid(format_message("dart_tree_weights[{}] is {}, not a finite weight", t, w));
    }
  }
  ORVANE_RETURN_IF_ERROR(validate_served_bound(m));
  // Each shadow trial refits a leaf's expert: a count far beyond any use would keep a refit
  // running almost without end.
  if (m.expert_shadow_trials > kMaxExpertShadowTrials) {
    return invalid(format_message("expert_shadow_trials is {}, more than {}",
                                  m.expert_shadow_trials, kMaxExpertShadowTrials));
  }
  return validate_fold_evidence_state(m);
}

}  // namespace orvane
