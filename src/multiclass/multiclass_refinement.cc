#include "multiclass/multiclass_refinement.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "boost/end_passes/end_passes.h"
#include "boost/end_passes/ensemble_refinement.h"
#include "boost/settings/model_settings.h"
#include "grow/node/node_steps.h"
#include "multiclass/class_labels.h"
#include "multiclass/class_leaf_guard.h"
#include "multiclass/softmax.h"
#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/stop_request.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

// Rows of the gradient kernel's blocks.
constexpr std::size_t kGradientBlockRows = 1024;

// The row kernels: blocks of `grain` rows on the pool from kRefineParallelRows rows, else one
// inline pass. Each block writes only its own rows, so the thread count never shows.
template <class Body>
void for_refine_rows(std::size_t n, std::size_t grain, Body&& body) {
  if (n >= kRefineParallelRows) {
    parallel_for_chunks(n, grain, body);
  } else if (n > 0) {
    body(std::size_t{0}, n);
  }
}

// Bins of a feature as the ramp regressors scale them: max(edges, 1).
double regressor_bins(const BinnedData& b, uint64_t f) {
  return std::max(static_cast<double>(f < b.bin_edges.size() ? b.bin_edges[f].size() : 0), 1.0);
}

class MulticlassRefiner {
 public:
  MulticlassRefiner(const MulticlassRefineSettings& s, const ClassEnsemble& e, const BinnedData& b,
                    std::span<const double> y, std::size_t n_rows, std::span<const double> start)
      : s_(s),
        trees_(*e.trees),
        in_sample_(e.in_sample),
        b_(b),
        n_(n_rows),
        k_(static_cast<std::size_t>(std::max<uint64_t>(e.k, 1))) {
    // Predictions add every tree at this step; the working margins must match them.
    lr_ = e.step;
    tpc_ = std::max<uint64_t>(e.trees_per_class, 1);
    classes_.resize(n_);
    classes32_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      classes_[i] = saturating_cast<uint64_t>(y[i]);
      classes32_[i] = static_cast<uint32_t>(std::min<uint64_t>(classes_[i], 0xFFFFFFFFull));
    }
    cap_ = s.step_cap;
    give_numeric_ramps();
    const std::size_t n_trees = trees_.size();
    if (saturating_mul(n_, n_trees) <= 1000000000ull) {
      cache_.resize(n_trees);
      for (std::size_t t = 0; t < n_trees; ++t) {
        const DecisionTree& tree = trees_[t];
        // Leaf indices of larger trees do not fit the 16-bit cache: they are routed each time.
        if (tree.n_nodes() > kRefineCachedNodes) continue;
        std::vector<uint16_t>& c = cache_[t];
        c.resize(n_);
        for_refine_rows(n_, kMulticlassRefineBlockRows, [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) {
            c[i] = static_cast<uint16_t>(find_leaf_binned(tree, b, i));
          }
        });
      }
    }
    if (start.size() == n_ * k_) {
      scores_.assign(start.begin(), start.end());
    } else {
      scores_ = base_score_rows(e.base_scores, n_, k_);
    }
    leaf_.resize(n_);
    for (std::size_t t = 0; t < n_trees; ++t) {
      if (trees_[t].n_nodes() == 0) continue;
      load_leaves(t);
      add_tree(t, lr_);
    }
    probs_.resize(n_ * k_);
    g_.resize(n_);
    h_.resize(n_);
  }

  void run(uint64_t n_passes) {
    for (uint64_t pass = 0; pass < n_passes; ++pass) {
      stop_if_requested();
      for (std::size_t t = 0; t < trees_.size(); ++t) {
        stop_if_requested();
        if (trees_[t].n_nodes() > 0) refit_tree(t);  // a tree without nodes adds nothing
      }
    }
  }

  // The collapse of insignificant sibling splits, tree by tree, kept where it does not raise the
  // training loss. A split whose two leaves' values are within their noise may still carry a
  // part of a confident margin that many trees build together; merging such splits everywhere
  // at once can raise the loss of a well-separated fit many times over.
  void collapse_pass() {
    const double lambda_reg = s_.penalties.lambda;
    const double lambda = std::isnan(lambda_reg) ? 1e-12 : std::max(lambda_reg, 1e-12);
    const double threshold = collapse_threshold(s_.penalties.gamma, s_.split_pessimism);
    std::vector<double> new_out(n_);
    std::vector<uint32_t> new_leaf(n_);
    for (std::size_t t = 0; t < trees_.size(); ++t) {
      DecisionTree& tree = trees_[t];
      if (tree.n_nodes() == 0) continue;
      DecisionTree collapsed = clone_decision_tree(tree);
      sibling_split_is_insignificant(collapsed, 0, lambda, threshold);
      if (collapsed.split_features == tree.split_features) continue;  // nothing merged
      const std::size_t c = class_of(t);
      load_leaves(t);
      for_refine_rows(n_, kMulticlassRefineBlockRows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          new_leaf[i] = static_cast<uint32_t>(find_leaf_binned(collapsed, b_, i));
          new_out[i] = leaf_output_binned(collapsed, new_leaf[i], training_row(b_, i),
                                          lookup_layer_row(b_, i));
        }
      });
      add_tree(t, -lr_);
      softmax_probs();
      double before = 0.0;
      double after = 0.0;
      const std::size_t k = k_;
      for (std::size_t i = 0; i < n_; ++i) {
        const double p = probs_[i * k + c];
        const bool own = classes32_[i] == c;
        before += class_shift_loss(p, own, lr_ * output(tree, i));
        after += class_shift_loss(p, own, lr_ * new_out[i]);
      }
      if (after <= before) {
        tree = std::move(collapsed);
        leaf_.swap(new_leaf);
        if (t < cache_.size()) cache_[t].clear();  // the cached leaves are the old tree's
      }
      add_tree(t, lr_);
    }
  }

 private:
  // probs_ = the softmax of every row of the working margins.
  void softmax_probs() {
    const std::size_t k = k_;
    for_refine_rows(n_, kMulticlassRefineBlockRows, [&](std::size_t begin, std::size_t end) {
      softmax_rows_plain(std::span<const double>(scores_).subspan(begin * k, (end - begin) * k),
                         std::span<double>(probs_).subspan(begin * k, (end - begin) * k),
                         end - begin, k);
    });
  }

  std::size_t class_of(std::size_t t) const { return static_cast<std::size_t>((t / tpc_) % k_); }

  // With leaf_linear and at least one numeric feature, every tree whose slopes do not hold one
  // per numeric feature and node gets that layout (new slopes 0).
  void give_numeric_ramps() {
    if (!s_.leaf_linear) return;
    for (uint64_t f = 0; f < b_.n_features; ++f) {
      if (!is_categorical(b_, f)) numeric_.push_back(static_cast<uint32_t>(f));
    }
    if (numeric_.empty()) return;
    ramp_k_ = numeric_.size();
    for (DecisionTree& t : trees_) {
      const std::size_t nodes = t.n_nodes();
      if (t.ramp_slopes.size() == ramp_k_ * nodes) continue;
      t.ramp_k = ramp_k_;
      t.ramp_features.clear();
      for (std::size_t n = 0; n < nodes; ++n) {
        t.ramp_features.insert(t.ramp_features.end(), numeric_.begin(), numeric_.end());
      }
      t.ramp_slopes.resize(ramp_k_ * nodes, 0.0);
    }
  }

  void load_leaves(std::size_t t) {
    const DecisionTree& tree = trees_[t];
    if (t < cache_.size() && !cache_[t].empty()) {
      const std::vector<uint16_t>& c = cache_[t];
      for_refine_rows(n_, kMulticlassRefineBlockRows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) leaf_[i] = c[i];
      });
    } else {
      for_refine_rows(n_, kMulticlassRefineBlockRows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          leaf_[i] = static_cast<uint32_t>(find_leaf_binned(tree, b_, i));
        }
      });
    }
  }

  // Row i's output of the tree at its loaded leaf: the value plus the leaf terms.
  double output(const DecisionTree& tree, std::size_t i) const {
    const std::size_t leaf = leaf_[i];
    return tree.values[leaf] + leaf_extra_terms(tree, leaf, training_row(b_, i));
  }

  // scores[., class of t] += factor x the tree's output, at the loaded leaves.
  void add_tree(std::size_t t, double factor) {
    const DecisionTree& tree = trees_[t];
    double* column = scores_.data() + class_of(t);
    const std::size_t k = k_;
    for_refine_rows(n_, kMulticlassRefineBlockRows, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) column[i * k] += factor * output(tree, i);
    });
  }

  void refit_tree(std::size_t t) {
    DecisionTree& tree = trees_[t];
    const std::size_t c = class_of(t);
    const std::size_t nodes = tree.n_nodes();
    load_leaves(t);
    // Where every leaf starts from: its outputs, values and slopes before the refit.
    old_out_.resize(n_);
    for_refine_rows(n_, kMulticlassRefineBlockRows, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) old_out_[i] = output(tree, i);
    });
    origin_values_ = tree.values;
    origin_slopes_ = tree.ramp_slopes;
    add_tree(t, -lr_);
    const std::size_t k = k_;
    softmax_probs();
    for_refine_rows(n_, kGradientBlockRows, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const double p = probs_[i * k + c];
        g_[i] = p - (classes_[i] == c ? 1.0 : 0.0);
        h_[i] = floor_at(p * (1.0 - p), 1e-16);
      }
    });

    // Rows grouped by leaf, ascending within each leaf; a row counts unless its bit is set in
    // the tree's in-sample bitset.
    const std::vector<uint64_t>* bits = t < in_sample_.size() ? &in_sample_[t] : nullptr;
    offsets_.assign(nodes + 1, 0);
    for (std::size_t i = 0; i < n_; ++i) {
      ORVANE_CHECK(leaf_[i] < nodes, "multiclass refinement: a leaf beyond the tree");
      ++offsets_[leaf_[i] + 1];
    }
    for (std::size_t n = 0; n < nodes; ++n) offsets_[n + 1] += offsets_[n];
    grouped_.resize(n_);
    cursor_.assign(offsets_.begin(), offsets_.end() - 1);
    for (std::size_t i = 0; i < n_; ++i) grouped_[cursor_[leaf_[i]]++] = static_cast<uint32_t>(i);
    auto counted = [&](std::size_t i) {
      return bits == nullptr || i / 64 >= bits->size() || (((*bits)[i / 64] >> (i % 64)) & 1u) == 0;
    };

    // A leaf's value is its Newton step, so the tree moves its rows' margins by lr x that step:
    // the share of the step every tree of the ensemble takes, which the single-output
    // refinement keeps too (within twice it). The whole move (step / lr) fits the training rows
    // of a tree taken out of a nearly fitted ensemble and loses the held-out ones.
    const double alpha = s_.refine_alpha;
    for (std::size_t leaf = 0; leaf < nodes; ++leaf) {
      if (!tree.is_leaf(leaf)) continue;
      const std::span<const uint32_t> rows(grouped_.data() + offsets_[leaf],
                                           offsets_[leaf + 1] - offsets_[leaf]);
      new_slopes_.assign(ramp_k_, 0.0);
      const double v = std::clamp(fit_leaf(tree, leaf, rows, counted), -cap_, cap_);
      tree.values[leaf] += alpha * (v - tree.values[leaf]);
      for (std::size_t s = 0; s < ramp_k_ && leaf * ramp_k_ + s < tree.ramp_slopes.size(); ++s) {
        double& slope = tree.ramp_slopes[leaf * ramp_k_ + s];
        slope += alpha * (new_slopes_[s] - slope);
      }
    }
    // A leaf moves only as far as the training loss of its rows does not rise.
    guard_class_tree_leaves(tree, b_, origin_values_, origin_slopes_, old_out_, leaf_,
                            ClassColumnView{probs_, classes32_, k_, c, lr_});
    add_tree(t, lr_);
  }

  // The leaf's new value (and its new slopes into new_slopes_).
  template <class Counted>
  double fit_leaf(const DecisionTree& tree, std::size_t leaf, std::span<const uint32_t> rows,
                  const Counted& counted) {
    double G = 0.0;
    double H = 0.0;
    for (const uint32_t i : rows) {
      if (!counted(i)) continue;
      G += g_[i];
      H += h_[i];
    }
    if (rows.empty() || !(H > 0.0)) return 0.0;
    // Without a ridge a leaf whose rows carry less hessian than min_child_weight (rows its class
    // already fits with confidence) is estimated as if it held min_child_weight, as the rounds
    // estimate such leaves: its bare Newton step, taken again by every tree, sent the margins of
    // refined vector-leaf fits 45 units out. Any ridge keeps the plain denominator.
    const double lambda = s_.penalties.lambda;
    double denominator = lambda + H;
    if (!(lambda > 0.0)) {
      denominator = std::max(denominator, floor_min_child_weight(s_.penalties.min_child_weight));
    }
    double v = -G / denominator;
    if (const double l1 = s_.penalties.l1; l1 > 0.0) {
      const double tau = l1 / denominator;
      v = v > tau ? v - tau : v < -tau ? v + tau : 0.0;
    }
    if (ramp_k_ == 0) return v;
    // The leaf's regressors: its ramp slots that hold a numeric feature of the matrix.
    slots_.clear();
    for (std::size_t s = 0; s < ramp_k_; ++s) {
      const std::size_t slot = leaf * ramp_k_ + s;
      if (slot >= tree.ramp_features.size()) break;
      const uint32_t f = tree.ramp_features[slot];
      if (f == kNoFeature || f >= b_.n_features || is_categorical(b_, f)) continue;
      slots_.push_back(s);
    }
    const std::size_t p = slots_.size();
    if (p < 2 || rows.size() < 2 * p) return v;
    std::vector<double> gz(p, 0.0), hz(p, 0.0), hzz(p * p, 0.0), z(p), scale(p);
    for (std::size_t j = 0; j < p; ++j) {
      scale[j] = 1.0 / regressor_bins(b_, tree.ramp_features[leaf * ramp_k_ + slots_[j]]);
    }
    for (const uint32_t i : rows) {
      if (!counted(i)) continue;
      for (std::size_t j = 0; j < p; ++j) {
        const uint32_t f = tree.ramp_features[leaf * ramp_k_ + slots_[j]];
        const uint16_t code = b_.bin_indices[static_cast<std::size_t>(f) * b_.n_rows + i];
        z[j] = code == kMissingBin ? 0.0 : static_cast<double>(code) * scale[j];
      }
      for (std::size_t j = 0; j < p; ++j) {
        gz[j] += g_[i] * z[j];
        hz[j] += h_[i] * z[j];
        for (std::size_t c = 0; c < p; ++c) hzz[j * p + c] += h_[i] * z[j] * z[c];
      }
    }
    std::vector<double> solved(p, 0.0);
    const double shift =
        solve_leaf_slopes({gz, hz, hzz, G, H}, s_.ramp_lambda, rows.size(), solved);
    // Slopes multiply raw bin codes.
    for (std::size_t j = 0; j < p; ++j) new_slopes_[slots_[j]] = solved[j] * scale[j];
    return v - shift;
  }

  const MulticlassRefineSettings& s_;
  std::vector<DecisionTree>& trees_;
  std::span<const std::vector<uint64_t>> in_sample_;
  const BinnedData& b_;
  std::size_t n_ = 0;
  std::size_t k_ = 1;
  double lr_ = 0.0;
  uint64_t tpc_ = 1;
  std::vector<uint64_t> classes_;
  std::vector<uint32_t> classes32_;
  double cap_ = 0.0;  // the bound on a leaf value
  std::vector<double> old_out_, origin_values_, origin_slopes_;
  std::vector<uint32_t> numeric_;
  std::size_t ramp_k_ = 0;  // ramp slots per node; 0 = no ramp terms are fitted
  std::vector<std::vector<uint16_t>> cache_;
  std::vector<uint32_t> leaf_;
  std::vector<double> scores_, probs_, g_, h_;
  std::vector<std::size_t> offsets_, cursor_, slots_;
  std::vector<uint32_t> grouped_;
  std::vector<double> new_slopes_;
};

}  // namespace

MulticlassRefineSettings multiclass_refine_settings(const OrvaneModel& m) {
  MulticlassRefineSettings s;
  s.penalties = tree_penalties(m);
  s.split_pessimism = m.split_pessimism;
  s.refine_alpha = m.refine_alpha;
  s.ramp_lambda = m.ramp_lambda;
  s.step_cap = multiclass_step_cap(m.max_delta_step);
  s.leaf_linear = m.leaf_linear;
  return s;
}

ClassEnsemble class_ensemble(OrvaneModel& m) {
  ClassEnsemble e;
  e.trees = &m.trees;
  e.in_sample = m.tree_in_sample;
  e.base_scores = m.class_base_scores;
  e.k = std::max<uint64_t>(m.n_classes, 1);
  e.trees_per_class = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
  e.step = m.learning_rate * m.multiclass_tree_lr_scale;
  return e;
}

void refine_class_ensemble(const MulticlassRefineSettings& s, const ClassEnsemble& e,
                           const BinnedData& binned, std::span<const double> y, uint64_t n_rows,
                           uint64_t n_passes, const MulticlassRefineRun& run) {
  const bool collapse_after = run.collapse == SiblingCollapse::kAfterPasses;
  const std::size_t n = static_cast<std::size_t>(n_rows);
  ORVANE_CHECK(e.trees != nullptr && n <= binned.n_rows && y.size() >= n,
               "refine_class_ensemble: more rows than the matrix or the labels hold");
  if ((n_passes == 0 && !collapse_after) || e.trees->empty()) return;
  MulticlassRefiner refiner(s, e, binned, y, n, run.start);
  refiner.run(n_passes);
  if (collapse_after) refiner.collapse_pass();
}

}  // namespace orvane
