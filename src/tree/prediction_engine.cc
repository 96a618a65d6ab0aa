#include "tree/prediction_engine.h"

#include <algorithm>

#include "platform/status.h"
#include "tree/binned_walk.h"
#include "tree/edge_binning.h"
#include "tree/raw_walk.h"
#include "tree/soft_prediction.h"
#include "tree/virtual_feature.h"
#include "tree/virtual_feature_codes.h"

namespace orvane {
namespace {

// The walk of one tree; `on_codes`: the rows are walked on codes.
void plan_tree_walk(const EnsembleSpec& spec, bool on_codes, bool soft, std::size_t n_cols,
                    PlannedTree& p) {
  const DecisionTree& tree = *p.tree;
  const TreeFeatures f = tree_features(tree);
  const bool scalar = f.scalar_split && spec.scalar_splits;
  const bool simple = f.simple_walk() && !f.leaf_terms;
  if (on_codes) {
    if (scalar) {
      p.walk = TreeWalk::kBinnedScalar;
    } else if (simple && !f.cat_mask && (p.compact = compact_numeric_tree(tree)) &&
               p.compact->n_split_features <= n_cols) {
      p.walk = TreeWalk::kCompact;
      if (spec.full_walk_outputs) {
        p.leaf_outputs.resize(tree.n_nodes());
        for (std::size_t n = 0; n < p.leaf_outputs.size(); ++n) {
          p.leaf_outputs[n] = leaf_output_binned(tree, n, FeatureMajorRow{}, FeatureMajorRow{});
        }
      }
    } else {
      p.walk = simple && !spec.full_walk_outputs ? TreeWalk::kBinnedSimple : TreeWalk::kBinnedFull;
    }
  } else if (scalar) {
    p.walk = TreeWalk::kRawScalar;
  } else if (spec.shrink_tau > 0 && !tree.node_h_sum.empty()) {
    p.walk = TreeWalk::kRawShrunk;
  } else if (soft) {
    p.walk = TreeWalk::kSoft;
  } else if (simple && !f.cat_mask && spec.simple_raw_walks) {
    p.walk = TreeWalk::kRawSimple;
  } else {
    p.walk = TreeWalk::kRawFull;
  }
}

// Every tree compact on raw rows: the compact walks on raw values when every split feature is
// a numeric one with edges, else on row-major codes.
void plan_compact_rows(const BinnedData& binned, PredictionPlan& plan) {
  bool all_raw = true;
  for (std::size_t t = 0; all_raw && t < plan.trees.size(); ++t) {
    PlannedTree& p = plan.trees[t];
    p.raw_compact =
        raw_compact_tree(*p.compact, p.tree->values, binned.bin_edges, binned.is_categorical);
    all_raw = p.raw_compact.has_value();
  }
  plan.raw_compact = all_raw;
  plan.codes = all_raw ? RowCodes::kNone : RowCodes::kRowMajor;
  for (PlannedTree& p : plan.trees) {
    p.walk = all_raw ? TreeWalk::kCompactRaw : TreeWalk::kCompactRows;
    // A plan may be kept for the life of its model, so it keeps only the form its walk reads.
    if (all_raw) {
      p.compact.reset();
    } else {
      p.raw_compact.reset();
    }
  }
}

// Whether raw rows of n_cols columns can be binned into the training matrix's codes: they carry
// its columns, or all of them up to its virtual features, which are then computed from the rows
// and binned with their stored edges as an evaluation set's are. Walked on those codes, a row
// reaches the leaf that the validation loss of training saw it reach; a raw walk may answer
// some tests differently (its blending walk weighs both children of an unseen category, while
// its code is the missing one).
bool rows_bin_to_matrix(const BinnedData& b, std::size_t n_cols) {
  if (n_cols == b.n_features) return true;
  return !b.virtual_defs.empty() && b.virtual_first_id == n_cols &&
         b.virtual_defs.size() == b.n_features - n_cols;
}

}  // namespace

PredictionPlan plan_predictions(const EnsembleSpec& spec, RowSource source, std::size_t n_cols) {
  ORVANE_CHECK(spec.factors.size() == spec.trees.size(), "one factor per tree");
  const bool raw_rows = source == RowSource::kRawRows;
  ORVANE_CHECK(!raw_rows || spec.binned != nullptr, "raw rows need the training matrix");
  PredictionPlan plan;
  plan.n_outputs = std::max<std::size_t>(spec.n_outputs, 1);
  plan.binned = spec.binned;
  plan.soft_bandwidth = spec.soft_bandwidth;
  plan.shrink_tau = spec.shrink_tau;
  plan.lookup_hash_flags = spec.lookup_hash_flags;
  const bool soft = raw_rows && !spec.raw_walks_only && spec.soft_bandwidth > 0;
  const bool on_codes =
      !raw_rows || (!soft && !spec.raw_walks_only && rows_bin_to_matrix(*spec.binned, n_cols));
  const std::size_t per_output = std::max<std::size_t>(spec.trees_per_output, 1);
  plan.trees.resize(spec.trees.size());
  for (std::size_t t = 0; t < spec.trees.size(); ++t) {
    PlannedTree& p = plan.trees[t];
    p.tree = &spec.trees[t];
    p.factor = spec.factors[t];
    p.output = (t / per_output) % plan.n_outputs;
    plan_tree_walk(spec, on_codes, soft, n_cols, p);
  }
  const bool all_compact =
      raw_rows && on_codes && n_cols > 0 &&
      std::all_of(plan.trees.begin(), plan.trees.end(),
                  [](const PlannedTree& p) { return p.walk == TreeWalk::kCompact; });
  if (all_compact) {
    plan_compact_rows(*spec.binned, plan);
  } else if (on_codes) {
    plan.codes = RowCodes::kFeatureMajor;
    plan.lookup_codes = raw_rows && spec.lookup_codes;
  } else {
    plan.soft = soft;
  }
  return plan;
}

BinnedRows bin_rows_for_plan(const PredictionPlan& plan, std::span<const double> x,
                             std::size_t n_rows, std::size_t n_cols) {
  BinnedRows out;
  if (plan.binned == nullptr) return out;
  const BinnedData& b = *plan.binned;
  if (plan.codes == RowCodes::kRowMajor) {
    out.row_codes = bin_rows_row_major(x, n_rows, n_cols, b.bin_edges, stored_code_flags(b));
  } else if (plan.codes == RowCodes::kFeatureMajor) {
    // The rows get the codes the training rows got, a top-K table's other bin included.
    const std::vector<uint8_t> code_flags = stored_code_flags(b);
    out.codes = apply_bin_edges(x, n_rows, n_cols, b.bin_edges, code_flags);
    if (plan.lookup_codes) {
      out.lookup_codes =
          compute_cll_bins(x, n_rows, n_cols, plan.lookup_hash_flags, code_flags, b.bin_edges);
    }
    if (n_cols < b.n_features) {
      bin_virtual_features_rows(b, out.codes, plan.lookup_codes ? &out.lookup_codes : nullptr, x,
                                n_rows, n_cols);
    }
  }
  if (plan.soft) out.scales = soft_feature_scales(b.bin_edges, n_cols);
  return out;
}

PredictionRows prediction_rows(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                               const BinnedRows& binned) {
  return PredictionRows{
      x, n_rows, n_cols, binned.codes, binned.row_codes, binned.lookup_codes, binned.scales};
}

void add_block_outputs(const PredictionPlan& plan, const PredictionRows& rows, std::size_t begin,
                       std::size_t end, double* margins) {
  add_block_outputs(plan, rows, begin, end, margins, 0, plan.trees.size());
}

void add_block_outputs(const PredictionPlan& plan, const PredictionRows& rows, std::size_t begin,
                       std::size_t end, double* margins, std::size_t tree_begin,
                       std::size_t tree_end) {
  ORVANE_CHECK(tree_begin <= tree_end && tree_end <= plan.trees.size(), "planned tree range");
  const std::size_t k = plan.n_outputs;
  const std::size_t n_rows = rows.n_rows;
  const std::size_t n_cols = rows.n_cols;
  const double* x = rows.x.data();
  // Rows without missing values take the compact raw walk's one-comparison step.
  const bool missing = plan.raw_compact && any_nan(x + begin * n_cols, (end - begin) * n_cols);
  for (std::size_t t = tree_begin; t < tree_end; ++t) {
    const PlannedTree& p = plan.trees[t];
    const DecisionTree& tree = *p.tree;
    const double factor = p.factor;
    auto add = [&](std::size_t i, double o) {
      double& slot = margins[i * k + p.output];
      slot = slot + o * factor;
    };
    const double* leaf_values = p.leaf_outputs.empty() ? tree.values.data() : p.leaf_outputs.data();
    switch (p.walk) {
      case TreeWalk::kCompact:
        compact_find_leaves(
            *p.compact, rows.codes.data(), n_rows, begin, end,
            [&](std::size_t r, uint32_t leaf) { add(r - begin, leaf_values[leaf]); });
        break;
      case TreeWalk::kCompactRaw:
        raw_compact_leaf_values(*p.raw_compact, x, n_cols, begin, end, missing,
                                [&](std::size_t r, double value) { add(r - begin, value); });
        break;
      case TreeWalk::kCompactRows:
        compact_find_leaves_row_major(
            *p.compact, rows.row_codes.data(), n_cols, begin, end,
            [&](std::size_t r, uint32_t leaf) { add(r - begin, leaf_values[leaf]); });
        break;
      case TreeWalk::kBinnedSimple:
        for (std::size_t r = begin; r < end; ++r) {
          add(r - begin, predict_row_binned_simple(tree, rows.codes, n_rows, r));
        }
        break;
      case TreeWalk::kBinnedFull:
        for (std::size_t r = begin; r < end; ++r) {
          add(r - begin, predict_row_binned_matrix(tree, rows.codes, n_rows, r, rows.lookup_codes));
        }
        break;
      case TreeWalk::kBinnedScalar:
        for (std::size_t r = begin; r < end; ++r) {
          add(r - begin,
              predict_row_binned_matrix_ext(tree, rows.codes, n_rows, r, rows.lookup_codes,
                                            margins[(r - begin) * k]));
        }
        break;
      case TreeWalk::kRawSimple:
      case TreeWalk::kRawFull:
      case TreeWalk::kRawScalar:
      case TreeWalk::kRawShrunk:
      case TreeWalk::kSoft: {
        const BinnedData& binned = *plan.binned;
        for (std::size_t r = begin; r < end; ++r) {
          const std::span<const double> row = rows.x.subspan(r * n_cols, n_cols);
          double o;
          // A category without a level and an undecidable pair go where the row's codes go,
          // so the raw-value entry points agree with `predict` (which walks the codes).
          constexpr UndecidedRouting kAsCodes = UndecidedRouting::kMissingDirection;
          if (p.walk == TreeWalk::kRawSimple) {
            o = predict_row_raw_simple(tree, binned, row);
          } else if (p.walk == TreeWalk::kRawFull) {
            o = predict_row_raw(tree, 0, binned, row, kAsCodes);
          } else if (p.walk == TreeWalk::kRawScalar) {
            o = predict_row_raw_ext(tree, 0, binned, row, margins[(r - begin) * k], kAsCodes);
          } else if (p.walk == TreeWalk::kRawShrunk) {
            o = predict_row_raw_shrunk(tree, 0, binned, row, 0, plan.shrink_tau, kAsCodes);
          } else {
            o = predict_row_soft(tree, binned, row, rows.scales, plan.soft_bandwidth);
          }
          add(r - begin, o);
        }
        break;
      }
    }
  }
}

}  // namespace orvane
