#include "model/predict.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "features/vertical_prior.h"
#include "platform/numeric.h"
#include "platform/thread_pool.h"
#include "tree/batch_predict.h"
#include "tree/binned_data.h"
#include "tree/binned_walk.h"
#include "tree/compact_tree.h"
#include "tree/edge_binning.h"
#include "tree/raw_walk.h"
#include "tree/soft_prediction.h"

namespace orvane {
namespace {

// Rows per task. Rows are independent, so the grain only trades scheduling cost against balance.
constexpr std::size_t kRowGrain = 256;
// Rows walked together through one tree: long enough to overlap the walks' load chains, short
// enough that their codes stay in cache while the block moves from tree to tree.
constexpr std::size_t kRowBlock = 128;

// How one tree is walked for the call.
enum class Walk : uint8_t {
  kCompact,       // plain numeric splits, leaf values only: lockstep blocks over the codes
  kCompactRows,   // the same over row-major codes, when every tree walks this way
  kCompactRaw,    // the same on the raw values against the edges' thresholds (no binning)
  kBinnedSimple,  // numeric and categorical-mask splits, leaf values only
  kBinnedFull,    // anything but scalar splits, on codes (lookups, leaf terms)
  kBinnedScalar,  // scalar-split nodes, deciding on the running margin
  kRawSimple,
  kRawFull,
  kRawScalar,
  kSoft,
};

struct PreparedTree {
  Walk walk;
  std::optional<CompactTree> compact;
  std::optional<RawCompactTree> raw_compact;
  double factor;       // tree weight x step, formed in that order
  std::size_t output;  // margin slot: 0, or the class for "multiclass"
};

struct Layout {
  std::vector<uint16_t> codes;         // feature-major, n_rows per feature; empty on raw walks
  std::vector<uint16_t> row_codes;     // row-major instead, when every tree is compact
  std::vector<uint16_t> lookup_codes;  // empty unless lookup tables need them
  std::vector<double> scales;          // soft prediction only
};

// The columns of a raw row that prediction gives the vertical prior: those with an edges list.
std::span<const double> prior_columns(const VerticalPrior& prior, std::span<const double> row) {
  return row.first(std::min(row.size(), prior.edges.size()));
}

double tree_weight(const OrvaneModel& m, std::size_t t) {
  return t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
}

}  // namespace

bool has_derived_columns(const OrvaneModel& m) {
  return !m.numeric_interaction_pairs.empty() || !m.categorical_interaction_pairs.empty() ||
         !m.ordered_ctr_features.empty() || !m.ordered_ctr_pair_features.empty() ||
         !m.ordered_ctr_triple_features.empty() || !m.cfe_tuples.empty() ||
         !m.cfe_resid_tables.empty();
}

Result<std::vector<double>> predict_margins(const OrvaneModel& m, std::span<const double> x,
                                            std::size_t n_rows, std::size_t n_cols,
                                            const std::optional<std::vector<double>>& init_score) {
  // Derived columns (interaction, CTR and fold-evidence encodings) come from fits that cannot
  // run yet; a model file holding them cannot be predicted faithfully.
  if (has_derived_columns(m)) return Status::not_available("prediction with derived columns");
  ORVANE_CHECK(x.size() == n_rows * n_cols, "raw matrix size");
  const BinnedData& binned = m.binned.value();
  const bool multiclass = m.task == "multiclass";
  const std::size_t k = multiclass ? std::max<uint64_t>(m.n_classes, 1) : 1;
  const std::size_t tpc = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
  const double step = multiclass ? m.learning_rate * m.multiclass_tree_lr_scale : m.learning_rate;
  const bool prob_avg = multiclass && m.prob_avg && m.multiclass_trees_per_class > 1;
  const double bandwidth = m.soft_predict_bandwidth;
  const bool soft = bandwidth > 0;
  const bool on_codes = !soft && n_cols == binned.n_features;

  // Per-call tree preparation: the cheapest walk that still gives each tree's exact output.
  const std::size_t n_trees = m.trees.size();
  std::vector<PreparedTree> trees(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t) {
    const DecisionTree& tree = m.trees[t];
    const TreeFeatures f = tree_features(tree);
    PreparedTree& p = trees[t];
    p.factor = tree_weight(m, t) * step;
    p.output = multiclass ? (t / tpc) % k : 0;
    const bool scalar = f.scalar_split && !multiclass;
    const bool class_b = f.simple_walk() && !f.leaf_terms;
    if (on_codes) {
      if (scalar) {
        p.walk = Walk::kBinnedScalar;
      } else if (class_b && !f.cat_mask && (p.compact = compact_numeric_tree(tree)) &&
                 p.compact->n_split_features <= n_cols) {
        p.walk = Walk::kCompact;
      } else {
        p.walk = class_b ? Walk::kBinnedSimple : Walk::kBinnedFull;
      }
    } else if (scalar) {
      p.walk = Walk::kRawScalar;
    } else if (soft) {
      p.walk = Walk::kSoft;
    } else if (class_b && !f.cat_mask && (!multiclass || prob_avg)) {
      p.walk = Walk::kRawSimple;
    } else {
      p.walk = Walk::kRawFull;
    }
  }

  // When every tree is a plain numeric one the rows need no binning at all: each split compares
  // the raw value with the stored edge its bin stands for. Failing that (a split on a
  // categorical feature), a row's codes are best kept together, so each walk reads one or two
  // cache lines per row.
  const bool all_compact =
      on_codes && n_cols > 0 && std::all_of(trees.begin(), trees.end(), [](const PreparedTree& p) {
        return p.walk == Walk::kCompact;
      });
  bool all_raw = all_compact;
  for (std::size_t t = 0; all_raw && t < n_trees; ++t) {
    trees[t].raw_compact = raw_compact_tree(*trees[t].compact, m.trees[t].values, binned.bin_edges,
                                            binned.is_categorical);
    all_raw = trees[t].raw_compact.has_value();
  }
  Layout layout;
  if (all_raw) {
    for (PreparedTree& p : trees) p.walk = Walk::kCompactRaw;
  } else if (all_compact) {
    layout.row_codes =
        bin_rows_row_major(x, n_rows, n_cols, binned.bin_edges, binned.is_categorical);
    for (PreparedTree& p : trees) p.walk = Walk::kCompactRows;
  } else if (on_codes) {
    layout.codes = apply_bin_edges(x, n_rows, n_cols, binned.bin_edges, binned.is_categorical);
    if (m.cat_lookup_smooth > 0) {
      std::vector<uint8_t> hash_flags(m.cat_features.begin(), m.cat_features.end());
      layout.lookup_codes =
          compute_cll_bins(x, n_rows, n_cols, hash_flags, binned.is_categorical, binned.bin_edges);
    }
  } else if (soft) {
    layout.scales = soft_feature_scales(binned.bin_edges, n_cols);
  }

  const bool has_prior = !m.vertical_prior.effects.empty();
  std::vector<double> out(n_rows * k);
  parallel_for_chunks(n_rows, kRowGrain, [&](std::size_t chunk_begin, std::size_t chunk_end) {
    for (std::size_t begin = chunk_begin; begin < chunk_end; begin += kRowBlock) {
      const std::size_t end = std::min(begin + kRowBlock, chunk_end);
      double* margins = out.data() + begin * k;  // this block's rows, k slots each
      const std::size_t m_rows = end - begin;
      const bool missing = all_raw && any_nan(x.data() + begin * n_cols, m_rows * n_cols);
      // Starting values.
      for (std::size_t i = 0; i < m_rows; ++i) {
        const std::size_t r = begin + i;
        const std::span<const double> row = x.subspan(r * n_cols, n_cols);
        if (prob_avg) {
          std::fill_n(margins + i * k, k, 0.0);
        } else if (multiclass) {
          for (std::size_t c = 0; c < k; ++c) {
            margins[i * k + c] = init_score                        ? (*init_score)[r * k + c]
                                 : m.class_base_scores.size() == k ? m.class_base_scores[c]
                                                                   : 0.0;
          }
        } else {
          margins[i] = init_score  ? (*init_score)[r]
                       : has_prior ? vertical_prior_margin(m.vertical_prior,
                                                           prior_columns(m.vertical_prior, row))
                                   : m.base_score;
        }
      }
      // Trees in order; each row accumulates its trees in tree order whatever the walk.
      for (std::size_t t = 0; t < n_trees; ++t) {
        const DecisionTree& tree = m.trees[t];
        const PreparedTree& p = trees[t];
        // Probability averaging sums raw outputs; otherwise each output is scaled.
        const double factor = prob_avg ? 1.0 : p.factor;
        auto add = [&](std::size_t i, double o) {
          double& slot = margins[i * k + p.output];
          slot = slot + o * factor;
        };
        switch (p.walk) {
          case Walk::kCompact:
            compact_find_leaves(
                *p.compact, layout.codes.data(), n_rows, begin, end,
                [&](std::size_t r, uint32_t leaf) { add(r - begin, tree.values[leaf]); });
            break;
          case Walk::kCompactRaw:
            raw_compact_leaf_values(*p.raw_compact, x.data(), n_cols, begin, end, missing,
                                    [&](std::size_t r, double value) { add(r - begin, value); });
            break;
          case Walk::kCompactRows:
            compact_find_leaves_row_major(
                *p.compact, layout.row_codes.data(), n_cols, begin, end,
                [&](std::size_t r, uint32_t leaf) { add(r - begin, tree.values[leaf]); });
            break;
          case Walk::kBinnedSimple:
            for (std::size_t r = begin; r < end; ++r) {
              add(r - begin, predict_row_binned_simple(tree, layout.codes, n_rows, r));
            }
            break;
          case Walk::kBinnedFull:
            for (std::size_t r = begin; r < end; ++r) {
              add(r - begin,
                  predict_row_binned_matrix(tree, layout.codes, n_rows, r, layout.lookup_codes));
            }
            break;
          case Walk::kBinnedScalar:
            for (std::size_t r = begin; r < end; ++r) {
              add(r - begin,
                  predict_row_binned_matrix_ext(tree, layout.codes, n_rows, r, layout.lookup_codes,
                                                margins[(r - begin) * k]));
            }
            break;
          case Walk::kRawSimple:
          case Walk::kRawFull:
          case Walk::kRawScalar:
          case Walk::kSoft:
            for (std::size_t r = begin; r < end; ++r) {
              const std::span<const double> row = x.subspan(r * n_cols, n_cols);
              double o;
              if (p.walk == Walk::kRawSimple) {
                o = predict_row_raw_simple(tree, binned, row);
              } else if (p.walk == Walk::kRawFull) {
                o = predict_row_raw(tree, 0, binned, row);
              } else if (p.walk == Walk::kRawScalar) {
                o = predict_row_raw_ext(tree, 0, binned, row, margins[(r - begin) * k]);
              } else {
                o = predict_row_soft(tree, binned, row, layout.scales, bandwidth);
              }
              add(r - begin, o);
            }
            break;
        }
      }
      // Finishing steps per row.
      for (std::size_t i = 0; i < m_rows; ++i) {
        const std::size_t r = begin + i;
        double* row_margins = margins + i * k;
        if (prob_avg) {
          const double inv = 1.0 / static_cast<double>(tpc);
          double s = 0.0;
          for (std::size_t c = 0; c < k; ++c) {
            row_margins[c] = row_margins[c] * inv;
            s += row_margins[c];
          }
          for (std::size_t c = 0; c < k; ++c) {
            row_margins[c] = (!std::isfinite(s) || s <= 0)
                                 ? -std::log(static_cast<double>(k))
                                 : std::log(std::max(row_margins[c] / s, 1e-15));
          }
          continue;
        }
        if (multiclass) continue;
        const std::span<const double> row = x.subspan(r * n_cols, n_cols);
        if (m.task == "binary") {
          for (std::size_t j = 0; j < m.cat_offset_maps.size() && j < n_cols; ++j) {
            const CtrMap& map = m.cat_offset_maps[j];
            if (map.empty() || !std::isfinite(row[j])) continue;
            const auto it = map.find(saturating_cast<int64_t>(row[j]));
            if (it != map.end()) row_margins[0] += it->second;
          }
        } else if (m.task == "poisson") {
          row_margins[0] = std::exp(row_margins[0]);
        }
      }
    }
  });
  return out;
}

}  // namespace orvane
