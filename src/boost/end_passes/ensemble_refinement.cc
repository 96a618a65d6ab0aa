#include "boost/end_passes/ensemble_refinement.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "boost/end_passes/leaf_slope_sums.h"
#include "boost/objectives/objectives.h"
#include "boost/objectives/score_kernels.h"
#include "boost/refit/refit_guard.h"
#include "boost/refit/row_groups.h"
#include "grow/leaves/leaf_shrinkage.h"
#include "platform/linear_solve.h"
#include "platform/rng.h"
#include "platform/status.h"
#include "platform/stop_request.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// The step rules clamp to [0, 2]; a candidate that is not a number gives 0.
inline bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// A row's or a block's two line-search sums side by side: each lane adds as its own sum would.
using TwoSums = double __attribute__((vector_size(16)));
// The blocks of rows whose line-search sums advance together on one thread.
inline constexpr std::size_t kLineSideBySide = 4;

double clamp_step(double a) { return std::isnan(a) ? 0.0 : std::clamp(a, 0.0, 2.0); }

// One line-search block: the two sums over the selected rows of [begin, end) in row order.
std::pair<double, double> line_sums_block(LineLoss loss, const RefineLine& line, double alpha,
                                          std::size_t begin, std::size_t end) {
  const std::span<const double> scores = line.scores;
  const std::span<const double> y = line.y;
  const std::span<const double> u = line.u;
  const double lr = line.lr;
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t i = begin; i < end; ++i) {
    if (line.selected[i] == 0) continue;
    if (loss == LineLoss::kLogistic) {
      const double z = lr * u[i];
      const double p = sigmoid(scores[i] + alpha * z);
      s1 += z * (p - y[i]);
      s2 += z * z * std::max(p * (1.0 - p), 1e-16);
    } else {
      s1 += (scores[i] - y[i]) * u[i];
      s2 += u[i] * u[i];
    }
  }
  return {s1, s2};
}

// The two line-search sums of block(begin, end) over [0, n): one serial pass below
// kRefineParallelRows rows, else kRefineBlockRows blocks on the pool summed in block order.
template <class Block>
std::pair<double, double> line_sum_pairs(std::size_t n, Block&& block) {
  if (n < kRefineParallelRows) return block(0, n);
  return parallel_reduce(
      n, kRefineBlockRows, std::pair<double, double>{0.0, 0.0}, block,
      [](std::pair<double, double> acc, std::pair<double, double> p) {
        return std::pair<double, double>{acc.first + p.first, acc.second + p.second};
      });
}

// What the refinement fits in every leaf besides its value.
struct LeafTermLayout {
  bool ramp = false;
  uint64_t k = 0;                  // ramp slots per node
  bool from_numeric_list = false;  // ramp slot j holds numeric feature j
  std::vector<uint32_t> numeric;   // the numeric features, in index order
  bool quad = false;
  QuadPairList pairs;              // quadratic pairs (a before b in `numeric`)
  std::vector<double> pair_scale;  // 1 / (max(L_a, 1) max(L_b, 1)) per pair
  // The positions in `numeric` of each pair's two features.
  std::vector<std::pair<uint32_t, uint32_t>> pair_positions;
};

// Entries of the row-major copy of the numeric codes that leaf_linear refinement may make
// (2 bytes each); beyond it the codes are read from the matrix's columns.
constexpr uint64_t kDenseCodeLimit = 250000000;

double bin_count(const BinnedData& b, uint64_t f) {
  return std::max(static_cast<double>(f < b.bin_edges.size() ? b.bin_edges[f].size() : 0), 1.0);
}

// The leaf-term options the refinement reads.
struct LeafTermOptions {
  bool leaf_linear = false;
  bool ramp = false;
  uint64_t ramp_k = 0;
  // Quadratic terms: leaf_quadratic with leaf_linear, unless the automatic interaction pairs of
  // a matrix of 5000 rows or more took their place.
  bool quad = false;
};

LeafTermOptions leaf_term_options(const OrvaneModel& m, uint64_t n_rows) {
  LeafTermOptions o;
  o.leaf_linear = m.leaf_linear;
  o.ramp = m.ramp;
  o.ramp_k = m.ramp_k;
  o.quad = m.leaf_quadratic && m.leaf_linear &&
           !(m.auto_interactions && !m.numeric_interaction_pairs.empty() && n_rows >= 5000);
  return o;
}

LeafTermLayout leaf_term_layout(const LeafTermOptions& o, const BinnedData& b) {
  LeafTermLayout out;
  for (uint64_t f = 0; f < b.n_features; ++f) {
    if (!is_categorical(b, f)) out.numeric.push_back(static_cast<uint32_t>(f));
  }
  if (o.leaf_linear && !out.numeric.empty()) {
    out.ramp = true;
    out.k = out.numeric.size();
    out.from_numeric_list = true;
  } else {
    out.ramp = o.ramp;
    out.k = o.ramp_k;
  }
  out.quad = o.quad;
  if (out.quad) {
    for (std::size_t a = 0; a < out.numeric.size(); ++a) {
      for (std::size_t c = a + 1; c < out.numeric.size(); ++c) {
        out.pairs.emplace_back(out.numeric[a], out.numeric[c]);
        out.pair_positions.emplace_back(static_cast<uint32_t>(a), static_cast<uint32_t>(c));
        out.pair_scale.push_back(1.0 /
                                 (bin_count(b, out.numeric[a]) * bin_count(b, out.numeric[c])));
      }
    }
  }
  return out;
}

// Gives every tree the ramp and quadratic bookkeeping the layout fits.
void prepare_trees(std::span<DecisionTree> trees, const LeafTermLayout& layout) {
  for (DecisionTree& t : trees) {
    const std::size_t nodes = t.n_nodes();
    if (layout.ramp && t.ramp_slopes.size() != layout.k * nodes) {
      t.ramp_k = layout.k;
      if (layout.from_numeric_list) {
        t.ramp_features.clear();
        for (std::size_t n = 0; n < nodes; ++n) {
          t.ramp_features.insert(t.ramp_features.end(), layout.numeric.begin(),
                                 layout.numeric.end());
        }
      } else if (layout.k == 1) {
        t.ramp_features.assign(nodes, kNoFeature);
        for (std::size_t n = 0; n < nodes; ++n) {
          if (t.is_leaf(n)) continue;
          for (const uint32_t child : {t.left_children[n], t.right_children[n]}) {
            if (child < nodes) t.ramp_features[child] = t.split_features[n];
          }
        }
      } else {
        t.ramp_features = build_path_feature_table(t, layout.k);
      }
      t.ramp_slopes.resize(layout.k * nodes, 0.0);
    }
    if (layout.quad) {
      t.quad_pairs = layout.pairs;
      t.quad_n_interactions = layout.pairs.size();
      t.quad_slopes.resize(layout.pairs.size() * nodes, 0.0);
    }
  }
}

// The code of a regressor feature for a row, or nothing when it is missing or beyond the matrix.
inline bool regressor_code(const BinnedData& b, uint64_t f, std::size_t row, double& out) {
  if (f >= b.n_features) return false;
  const uint16_t c = b.bin_indices[f * b.n_rows + row];
  if (c == kMissingBin) return false;
  out = static_cast<double>(c);
  return true;
}

// One regressor of a leaf: a ramp slot (feature, slot) or a quadratic pair (index into pairs).
struct Regressor {
  bool is_pair = false;
  uint64_t index = 0;  // ramp slot or pair index
  uint32_t feature = kNoFeature;
  double scale = 1.0;  // bin codes are multiplied by this to give the regressor
};

// refit_tree forms the line search's first sums over the blocks of its row loops.
static_assert(kRefineBlockRows == kScoreBlockRows && kRefineParallelRows == kScoreParallelRows);

// Leaf counts per block of rows the grouping of a tree's rows by leaf may keep (nodes x blocks);
// beyond them it counts on one pass over all rows.
constexpr std::size_t kMaxBlockLeafCounts = std::size_t{1} << 20;

// The most leaves (trees x row groups) the refinement keeps of the rows' groups at once.
constexpr std::size_t kMaxGroupLeafEntries = std::size_t{1} << 25;

// How many rows ahead a pass that reads each row's partner asks for the partner's values.
constexpr std::size_t kPartnerPrefetchRows = 16;

// On a pool of kPackThreads threads or more, a large leaf's rows are packed in runs of kPackRows
// on the pool, and its table rows added up from there in passes of kPackedPassLefts (see
// pack_dense_leaf).
constexpr std::size_t kPackThreads = 4;
constexpr std::size_t kPackRows = 8192;
constexpr std::size_t kPackedPassLefts = 3;

// A leaf's slope sums are split into a task per group of its table when the leaf holds at least
// kSplitLeafRows rows and 1 / kSplitLeafShare of all: its fit would otherwise hold up the tree's.
constexpr std::size_t kSplitLeafRows = 2048;
constexpr std::size_t kSplitLeafShare = 8;

// Working state of one refinement call.
class Refiner {
 public:
  Refiner(OrvaneModel& m, const BinnedData& b, std::span<const double> y, uint64_t n_rows,
          const RefineRun& run)
      : m_(m), b_(b), y_(y), n_(static_cast<std::size_t>(n_rows)), known_(run.known) {
    step_ = m.learning_rate * m.multiclass_tree_lr_scale;
    start_ = run.start.size() == n_ ? run.start : std::span<const double>();
    lambda_ = m.lambda_reg;
    l1_ = m.l1_reg;
    ridge_ = m.ramp_lambda;
    task_ = task_of(m.task);
    logistic_ = task_ == Task::kBinary;
    // Squared error on log-rates or on pair scores is not what those models fit: their leaves
    // are refitted on their own objective's gradients.
    own_objective_ = task_ == Task::kPoisson || task_ == Task::kRank;
    objective_ = objective_settings(m);
    if (known_ != nullptr && known_->groups.group_of.size() == n_ &&
        !known_->groups.firsts.empty()) {
      groups_ = &known_->groups;
    }
    layout_ = leaf_term_layout(leaf_term_options(m, n_rows), b);
    pack_large_leaves_ = current_thread_count() >= kPackThreads;
    prepare_trees(m.trees, layout_);
    if (layout_.from_numeric_list && n_rows * layout_.k <= kDenseCodeLimit) copy_numeric_codes();
    const uint64_t n_trees = m.trees.size();
    // Trees whose leaves the caller knows are not routed again.
    std::vector<uint8_t> routed(n_trees, 1);
    if (n_rows * n_trees <= kRefineCachedEntries) {
      cache_.resize(n_trees);
      const bool handed = known_ != nullptr && known_->leaves.size() == n_trees;
      for (std::size_t t = 0; t < n_trees; ++t) {
        // 16 bits cannot hold the leaves of a larger tree.
        if (m.trees[t].n_nodes() > kRefineCachedNodes) continue;
        if (handed && known_->leaves[t].size() == n_) {
          cache_[t] = std::move(known_->leaves[t]);
          routed[t] = 0;
        } else {
          cache_[t].resize(n_);
        }
      }
    }
    std::vector<uint8_t> dense(n_trees);
    for (std::size_t t = 0; t < n_trees; ++t) dense[t] = reads_dense_codes(m.trees[t]) ? 1 : 0;
    initial_scores(routed, dense);
    shared_ = shared_state_holds();
    if (shared_) {
      const std::size_t groups = groups_->firsts.size();
      gscore_.resize(groups);
      for (std::size_t g = 0; g < groups; ++g) gscore_[g] = scores_[groups_->firsts[g]];
      gold_.resize(groups);
      gwith_.resize(groups);
      gu_.resize(groups);
      gp_.resize(groups);
      gh_.resize(groups);
      gline_.resize(groups);
      gleaf_.resize(groups);
    } else {
      old_out_.resize(n_);
      with_tree_.resize(n_);
    }
    leaf_.resize(n_);
    g_.resize(n_);
    h_.resize(n_);
    u_.resize(n_);
    work_.resize(n_);
    if (own_objective_) {
      line_g_.resize(n_);
      line_h_.resize(n_);
    }
    selected_.resize(n_);
    mask_.assign(n_, 1);
  }

  // One pass over the rows fills every tree's leaf cache and adds the trees to the scores in
  // tree order, as a pass per tree would.
  void initial_scores(const std::vector<uint8_t>& routed, const std::vector<uint8_t>& dense) {
    if (start_.empty()) {
      scores_.assign(n_, m_.base_score);
    } else {
      scores_.assign(start_.begin(), start_.end());
    }
    const std::size_t n_trees = m_.trees.size();
    if (groups_ != nullptr && n_trees * groups_->firsts.size() <= kMaxGroupLeafEntries) {
      grouped_initial_scores(routed, dense);
      return;
    }
    for_score_blocks(n_, [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = 0; t < n_trees; ++t) {
        const DecisionTree& tree = m_.trees[t];
        const double lr = tree_step(t);
        uint16_t* const cached = cached_leaves(t);
        for (std::size_t i = begin; i < end; ++i) {
          std::size_t leaf = 0;
          if (routed[t] == 0) {
            leaf = cached[i];
          } else {
            leaf = find_leaf_binned(tree, b_, i);
            if (cached != nullptr) cached[i] = static_cast<uint16_t>(leaf);
          }
          scores_[i] += lr * output_at(tree, dense[t] != 0, leaf, i);
        }
      }
    });
  }

  uint16_t* cached_leaves(std::size_t t) {
    return t < cache_.size() && !cache_[t].empty() ? cache_[t].data() : nullptr;
  }

  // initial_scores on grouped rows: every tree's leaf and the score are found at each group's
  // first row, tree by tree in tree order as a row's own score adds them, and a row with that
  // row's start and, in every cached tree, its leaf takes them (its codes are that row's).
  void grouped_initial_scores(const std::vector<uint8_t>& routed,
                              const std::vector<uint8_t>& dense) {
    const std::size_t n_trees = m_.trees.size();
    const std::vector<uint32_t>& firsts = groups_->firsts;
    const uint32_t* const group_of = groups_->group_of.data();
    const std::size_t groups = firsts.size();
    std::vector<uint16_t> leaves(n_trees * groups);
    std::vector<double> score(groups);
    std::vector<uint8_t> apart((n_ + kScoreBlockRows - 1) / kScoreBlockRows, 0);
    parallel_for_chunks(groups, 1024, [&](std::size_t begin, std::size_t end) {
      for (std::size_t g = begin; g < end; ++g) score[g] = scores_[firsts[g]];
      for (std::size_t t = 0; t < n_trees; ++t) {
        const DecisionTree& tree = m_.trees[t];
        const double lr = tree_step(t);
        const uint16_t* const cached = cached_leaves(t);
        for (std::size_t g = begin; g < end; ++g) {
          const std::size_t f = firsts[g];
          const std::size_t leaf = routed[t] == 0 ? cached[f] : find_leaf_binned(tree, b_, f);
          leaves[t * groups + g] = static_cast<uint16_t>(leaf);
          score[g] += lr * output_at(tree, dense[t] != 0, leaf, f);
        }
      }
    });
    for_score_blocks(n_, [&](std::size_t begin, std::size_t end) {
      constexpr std::size_t kPart = 256;
      uint8_t same[kPart];
      for (std::size_t first = begin; first < end; first += kPart) {
        const std::size_t last = std::min(end, first + kPart);
        for (std::size_t i = first; i < last; ++i) {
          same[i - first] = same_bits(scores_[i], score_start(firsts[group_of[i]])) ? 1 : 0;
        }
        for (std::size_t t = 0; t < n_trees; ++t) {
          uint16_t* const cached = cached_leaves(t);
          if (cached == nullptr) continue;
          const uint16_t* const at = leaves.data() + t * groups;
          for (std::size_t i = first; i < last; ++i) {
            if (routed[t] == 0) {
              if (cached[i] != at[group_of[i]]) same[i - first] = 0;
            } else {
              cached[i] = at[group_of[i]];
            }
          }
        }
        for (std::size_t i = first; i < last; ++i) {
          if (same[i - first] != 0) {
            scores_[i] = score[group_of[i]];
            continue;
          }
          apart[begin / kScoreBlockRows] = 1;
          for (std::size_t t = 0; t < n_trees; ++t) {
            const uint16_t* const cached = cached_leaves(t);
            const std::size_t leaf =
                cached != nullptr ? cached[i] : find_leaf_binned(m_.trees[t], b_, i);
            scores_[i] += tree_step(t) * output_at(m_.trees[t], dense[t] != 0, leaf, i);
          }
        }
      }
    });
    rows_took_group_scores_ =
        std::all_of(apart.begin(), apart.end(), [](uint8_t a) { return a == 0; });
  }

  // Whether every grouped row holds its group's state in every bit through the whole call, so
  // that the scores, outputs and directions are kept once a group (shared_): the logistic loss
  // (whose gradients are its group's for its label), every row's score its group's first row's
  // after the trees went in, and no lookup table (whose outputs read the rows' lookup codes).
  // A group's rows hold its codes, so every tree sends them to one leaf with one output, and the
  // same additions then keep their scores equal.
  bool shared_state_holds() const {
    if (!logistic_ || own_objective_ || groups_ == nullptr || !rows_took_group_scores_) {
      return false;
    }
    for (const DecisionTree& tree : m_.trees) {
      for (const auto& lookup : tree.cat_lookups) {
        if (lookup.has_value()) return false;
      }
    }
    return true;
  }

  // A row's score before any tree is added.
  double score_start(std::size_t i) const { return start_.empty() ? m_.base_score : start_[i]; }

  // With `sums` (one per row), the last pass also leaves there the ensemble sums of the refined
  // trees: each tree's final output is added as the pass finishes it, in tree order from 0.0,
  // as ensemble_sum_rows adds them.
  void run(uint64_t n_passes, std::span<double> sums) {
    const bool sample = n_passes > 1 && n_ > 100;
    sampling_ = sample;
    Rng rng(m_.seed + 999);
    for (uint64_t pass = 0; pass < n_passes; ++pass) {
      stop_if_requested();
      if (sample) {
        for (std::size_t i = 0; i < n_; ++i) mask_[i] = rng.next_f64() < 0.8 ? 1 : 0;
      }
      if (pass + 1 == n_passes && !sums.empty()) {
        sums_ = sums;
        std::fill(sums_.begin(), sums_.end(), 0.0);
        if (shared_) gsums_.assign(groups_->firsts.size(), 0.0);
      }
      for (std::size_t t = 0; t < m_.trees.size(); ++t) {
        // A stop leaves the sums with every refitted tree in them.
        if (stop_requested()) {
          finish_pending();
          throw StopRequested{};
        }
        refit_tree(t);
      }
      finish_pending();
    }
    const uint32_t* const group_of = shared_ ? groups_->group_of.data() : nullptr;
    for_score_blocks(sums_.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const double sum = group_of != nullptr ? gsums_[group_of[i]] : sums_[i];
        sums_[i] = (start_.empty() ? m_.base_score : start_[i]) + step_ * sum;
      }
    });
    // The trees' nodes did not change: the leaves go back to the caller.
    if (known_ != nullptr && !cache_.empty()) known_->leaves = std::move(cache_);
  }

 private:
  // The numeric features' codes row by row (row i, numeric feature j at i * k + j, missing
  // codes kept), so that the leaf_linear terms of a row, one per numeric feature, are read from
  // one place instead of one column each.
  void copy_numeric_codes() {
    const std::size_t k = static_cast<std::size_t>(layout_.k);
    // The slope sums read a row's codes in whole tiles, past the last row's own.
    dense_.assign(n_ * k + kSlopeTileCols, kMissingBin);
    for_score_blocks(n_, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = 0; j < k; ++j) {
        const uint16_t* column =
            b_.bin_indices.data() + static_cast<std::size_t>(layout_.numeric[j]) * n_;
        for (std::size_t i = begin; i < end; ++i) dense_[i * k + j] = column[i];
      }
    });
  }

  // Whether the tree's terms can be read from the row-major codes: every node's ramp slots hold
  // the numeric features in order, its quadratic terms (if any) are the layout's pairs, and it
  // has no leaf-pair terms.
  bool reads_dense_codes(const DecisionTree& tree) const {
    if (dense_.empty() || !tree.leaf_pair_slopes.empty()) return false;
    const uint64_t k = layout_.k;
    const std::size_t slots = k * tree.n_nodes();
    if (tree.ramp_k != k || tree.ramp_features.size() != slots ||
        tree.ramp_slopes.size() != slots) {
      return false;
    }
    for (std::size_t i = 0; i < slots; ++i) {
      if (tree.ramp_features[i] != layout_.numeric[i % k]) return false;
    }
    return tree.quad_slopes.empty() || tree.quad_n_interactions == 0 ||
           tree.quad_pairs == layout_.pairs;
  }

  // The row's code of numeric feature j, from the row-major copy.
  bool dense_code(std::size_t i, std::size_t j, double& out) const {
    const uint16_t c = dense_[i * layout_.k + j];
    if (c == kMissingBin) return false;
    out = static_cast<double>(c);
    return true;
  }

  // leaf_extra_terms of a tree that reads dense codes, term for term in the same order.
  double dense_extra_terms(const DecisionTree& tree, std::size_t leaf, std::size_t i) const {
    const uint64_t k = layout_.k;
    double a = 0.0;
    double c = 0.0;
    double ramp = 0.0;
    for (uint64_t s = 0; s < k; ++s) {
      if (dense_code(i, s, a)) ramp += tree.ramp_slopes[leaf * k + s] * a;
    }
    const double pair = 0.0;
    double quad = 0.0;
    const uint64_t q = tree.quad_n_interactions;
    if (!tree.quad_slopes.empty() && q > 0 && (leaf + 1) * q <= tree.quad_slopes.size()) {
      for (uint64_t p = 0; p < q && p < tree.quad_pairs.size(); ++p) {
        const auto [pa, pb] = layout_.pair_positions[p];
        if (dense_code(i, pa, a) && dense_code(i, pb, c)) {
          quad += tree.quad_slopes[leaf * q + p] * a * c;
        }
      }
    }
    return ramp + pair + quad;
  }

  // The tree's output for row i at the given leaf: the value plus the leaf terms, read from the
  // row-major codes when `dense`.
  double output_at(const DecisionTree& tree, bool dense, std::size_t leaf, std::size_t i) const {
    if (dense) return tree.values[leaf] + dense_extra_terms(tree, leaf, i);
    return tree.values[leaf] + leaf_extra_terms(tree, leaf, training_row(b_, i));
  }

  std::vector<Regressor> regressors_of(const DecisionTree& tree, std::size_t leaf) const {
    std::vector<Regressor> out;
    if (layout_.ramp && !tree.cat_lookups[leaf].has_value()) {
      for (uint64_t s = 0; s < layout_.k; ++s) {
        const std::size_t slot = leaf * layout_.k + s;
        if (slot >= tree.ramp_features.size()) break;
        const uint32_t f = tree.ramp_features[slot];
        if (f == kNoFeature || f >= b_.n_features || is_categorical(b_, f)) continue;
        out.push_back({false, s, f, 1.0 / bin_count(b_, f)});
      }
    }
    if (layout_.quad) {
      for (std::size_t p = 0; p < layout_.pairs.size(); ++p) {
        out.push_back({true, p, kNoFeature, layout_.pair_scale[p]});
      }
    }
    return out;
  }

  // The regressor's value on row i (0 when a code is missing).
  double regressor_value(const Regressor& r, std::size_t i) const {
    double a = 0.0;
    double c = 0.0;
    if (!r.is_pair) {
      // A tree that reads dense codes holds numeric feature s in slot s.
      const bool present =
          dense_tree_ ? dense_code(i, r.index, a) : regressor_code(b_, r.feature, i, a);
      return present ? a * r.scale : 0.0;
    }
    if (!pair_codes(r.index, i, a, c)) return 0.0;
    return a * c * r.scale;
  }

  // The codes of quadratic pair p on row i; false when either is missing.
  bool pair_codes(std::size_t p, std::size_t i, double& a, double& c) const {
    if (!dense_.empty()) {
      const auto [pa, pb] = layout_.pair_positions[p];
      return dense_code(i, pa, a) && dense_code(i, pb, c);
    }
    const auto& pair = layout_.pairs[p];
    return regressor_code(b_, pair.first, i, a) && regressor_code(b_, pair.second, i, c);
  }

  // What the served margins add of tree t's output: its tree weight x the step.
  double tree_step(std::size_t t) const { return step_ * tree_weight(m_.dart_tree_weights, t); }

  void refit_tree(std::size_t t) {
    DecisionTree& tree = m_.trees[t];
    const std::size_t nodes = tree.n_nodes();
    // The pending tree goes back with its own step as this one is taken out.
    lr_ = tree_step(t);
    if (shared_) {
      take_out_shared(t);
    } else {
      take_out_tree(t);
    }
    group_rows_by_leaf(nodes);
    new_value_.assign(nodes, 0.0);
    new_ramp_.assign(layout_.ramp ? layout_.k * nodes : 0, 0.0);
    new_quad_.assign(layout_.pairs.size() * nodes, 0.0);
    fit_leaves(tree);

    // The new outputs per row and the step. The line search's first sums (at step 1) are
    // formed block by block as the outputs are, over the same blocks.
    const bool first_sums = !own_objective_;
    const LineLoss loss = logistic_ ? LineLoss::kLogistic : LineLoss::kSquared;
    const RefineLine line{scores_, y_, u_, selected_, lr_};
    first_partials_.assign(n_ == 0 ? 0 : (n_ - 1) / kRefineBlockRows + 1, {0.0, 0.0});
    if (groups_ != nullptr) first_row_directions(tree);
    // Kept once a group, the directions are the groups' and only the first sums are left.
    if (shared_ && n_ >= kRefineParallelRows) {
      shared_line_partials(first_partials_);
    } else {
      for_score_blocks(n_, [&](std::size_t begin, std::size_t end) {
        if (!shared_) directions(tree, begin, end);
        // The objective's first sums read the scores moved by 1 lr u (see objective_line_sums;
        // "rank" forms them where it reads them).
        if (own_objective_ && task_ != Task::kRank) {
          for (std::size_t i = begin; i < end; ++i) work_[i] = scores_[i] + (1.0 * lr_) * u_[i];
        }
        if (first_sums) {
          first_partials_[begin / kRefineBlockRows] =
              grouped_line() ? grouped_line_block(1.0, begin, end)
                             : line_sums_block(loss, line, 1.0, begin, end);
        }
      });
    }
    // The step is fitted on the selected rows only; on all rows it must not raise the loss.
    // Halve it until it does not, else keep the tree as it was.
    const double alpha = accepted_step(line_step());
    if (alpha >= 0.0) store_refit(tree, alpha);
    // The tree goes back into the scores in the pass that takes the next one out.
    pending_ = {true, t, alpha < 0.0, alpha * lr_, lr_, dense_tree_};
  }

  // A refitted tree not yet put back into the scores and the ensemble sums: its new outputs
  // c u_, or its old ones (lr old_out_) when the refit was not kept, at the leaves in leaf_.
  struct PendingTree {
    bool active = false;
    std::size_t t = 0;
    bool unchanged = false;
    double c = 0.0;
    double lr = 0.0;  // the tree's own step, which its old outputs go back with
    bool dense = false;
  };

  // Puts the pending tree back into the scores and the sums of rows [begin, end), before
  // anything of the next tree is written to them.
  void put_back_pending(std::size_t begin, std::size_t end) {
    if (!pending_.active) return;
    if (pending_.unchanged) {
      add_scaled_scores(scores_, old_out_, pending_.lr, begin, end);
    } else {
      add_scaled_scores(scores_, u_, pending_.c, begin, end);
    }
    add_final_outputs(pending_.t, pending_.dense, begin, end, pending_.unchanged);
  }

  // Puts the pending tree back on its own pass (after the last tree of a pass).
  void finish_pending() {
    if (!pending_.active) return;
    if (shared_) {
      parallel_for_chunks(groups_->firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) put_back_pending_group(g);
      });
      pending_.active = false;
      return;
    }
    pending_group_outputs();
    for_score_blocks(n_, [&](std::size_t begin, std::size_t end) { put_back_pending(begin, end); });
    pending_.active = false;
  }

  // Adds the tree's final output, as prediction forms it at the row's leaf, to the ensemble sums
  // of rows [begin, end) when the caller asked for them. Away from lookup tables that output is
  // output_at's, which `unchanged` (the tree kept its old outputs) finds in old_out_.
  void add_final_outputs(std::size_t t, bool dense, std::size_t begin, std::size_t end,
                         bool unchanged) {
    if (sums_.empty()) return;
    const DecisionTree& tree = m_.trees[t];
    const double weight = tree_weight(m_.dart_tree_weights, t);
    const uint32_t* const group_of = pending_grouped_ ? groups_->group_of.data() : nullptr;
    for (std::size_t i = begin; i < end; ++i) {
      if (group_of != nullptr && !unchanged) {
        prefetch_group_entry(group_final_leaf_.data(), group_of, i, end);
        prefetch_group_entry(group_final_.data(), group_of, i, end);
      }
      const std::size_t leaf = leaf_[i];
      double out = 0.0;
      if (tree.cat_lookups[leaf].has_value()) {
        out = leaf_output_binned(tree, leaf, training_row(b_, i), lookup_layer_row(b_, i));
      } else if (unchanged) {
        out = old_out_[i];
      } else if (group_of != nullptr && leaf == group_final_leaf_[group_of[i]]) {
        out = group_final_[group_of[i]];
      } else {
        out = output_at(tree, dense, leaf, i);
      }
      sums_[i] += weight * out;
    }
  }

  // What a take-out reads of the tree it loads: the rows it was grown on, its cached leaves,
  // and whether the rows are counted by leaf block by block (see groups_by_blocks).
  struct LoadedTree {
    const uint64_t* in_bits = nullptr;
    std::size_t n_bits = 0;
    const uint16_t* cached = nullptr;
    bool count_leaves = false;
    // Whether row i is refitted on: not grown on, and kept by the pass's sample.
    bool selects(std::size_t i, uint8_t mask) const {
      const bool in_sample =
          in_bits != nullptr && i / 64 < n_bits && ((in_bits[i / 64] >> (i % 64)) & 1u) != 0;
      return !in_sample && mask != 0;
    }
  };

  // Loads tree t for its take-out: how its outputs are read (dense_tree_), and its leaf counts
  // started when they are kept by block.
  LoadedTree load_tree(std::size_t t) {
    const DecisionTree& tree = m_.trees[t];
    LoadedTree out;
    if (t < m_.tree_in_sample.size()) {
      out.in_bits = m_.tree_in_sample[t].data();
      out.n_bits = m_.tree_in_sample[t].size();
    }
    if (t < cache_.size() && !cache_[t].empty()) out.cached = cache_[t].data();
    dense_tree_ = reads_dense_codes(tree);
    const std::size_t nodes = tree.n_nodes();
    out.count_leaves = groups_by_blocks(nodes);
    if (out.count_leaves) {
      block_counts_.start((n_ + kScoreBlockRows - 1) / kScoreBlockRows, nodes);
    }
    return out;
  }

  // Group g's part of put_back_pending when the state is kept once a group (shared_).
  void put_back_pending_group(std::size_t g) {
    if (!pending_.active) return;
    if (pending_.unchanged) {
      gscore_[g] = gscore_[g] + pending_.lr * gold_[g];
    } else {
      gscore_[g] = gscore_[g] + pending_.c * gu_[g];
    }
    if (sums_.empty()) return;
    const DecisionTree& tree = m_.trees[pending_.t];
    const double out = pending_.unchanged
                           ? gold_[g]
                           : output_at(tree, pending_.dense, gleaf_[g], groups_->firsts[g]);
    gsums_[g] += tree_weight(m_.dart_tree_weights, pending_.t) * out;
  }

  // take_out_tree when the state is kept once a group (shared_): the pending tree goes back and
  // tree t comes out of each group's score, found at the group's first row, and the rows' pass
  // writes only what differs between a group's rows (the label's gradient, the selection) or
  // what the leaf fits read row by row (the leaf, the hessian).
  void take_out_shared(std::size_t t) {
    const DecisionTree& tree = m_.trees[t];
    const LoadedTree loaded = load_tree(t);
    const uint16_t* const cached = loaded.cached;
    const bool count_leaves = loaded.count_leaves;
    const std::vector<uint32_t>& firsts = groups_->firsts;
    parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t g = begin; g < end; ++g) {
        put_back_pending_group(g);
        const std::size_t f = firsts[g];
        const uint32_t leaf =
            cached != nullptr ? cached[f] : static_cast<uint32_t>(find_leaf_binned(tree, b_, f));
        const double out = output_at(tree, dense_tree_, leaf, f);
        const double score = gscore_[g] - lr_ * out;
        gleaf_[g] = leaf;
        leaf_[f] = leaf;  // the first rows' own, which the group's later steps read
        const double p = sigmoid(score);
        gp_[g] = p;
        gh_[g] = std::max(p * (1.0 - p), 1e-16);
        gold_[g] = out;
        gscore_[g] = score;
        gwith_[g] = score + lr_ * out;
      }
    });
    pending_.active = false;
    const uint32_t* const group_of = groups_->group_of.data();
    const uint32_t* const group_leaf = gleaf_.data();
    // The pass writes no row's gradient and hessian: the leaf fits read its group's (row_grad,
    // row_hess). A row's leaf is read from the cache where there is one (its group's entries
    // read the first rows' own), and the selection is written only when it can differ from the
    // last tree's: the passes' writes are most of their cost.
    row_leaves_ = cached;
    const bool write_selection = loaded.in_bits != nullptr || sampling_ || !all_selected_;
    all_selected_ = loaded.in_bits == nullptr && !sampling_;
    for_score_blocks(n_, [&](std::size_t begin, std::size_t end) {
      // In locals: the compiler would otherwise read them again after each one-byte store.
      const LoadedTree load = loaded;
      uint32_t* const leaf = leaf_.data();
      uint8_t* const selected = selected_.data();
      const uint8_t* const mask = mask_.data();
      if (cached == nullptr || write_selection) {
        for (std::size_t i = begin; i < end; ++i) {
          if (cached == nullptr) leaf[i] = group_leaf[group_of[i]];
          if (write_selection) selected[i] = load.selects(i, mask[i]) ? 1 : 0;
        }
      }
      if (count_leaves) {
        uint32_t* const counts = block_counts_.counting_block(begin / kScoreBlockRows);
        for (std::size_t i = begin; i < end; ++i) ++counts[row_leaf(i)];
      }
    });
  }

  // Row i's gradient and hessian at the scores without the loaded tree: its group's when the
  // state is kept once a group (take_out_shared writes no row's), else its own.
  double row_grad(std::size_t i) const {
    return shared_ ? gp_[groups_->group_of[i]] - y_[i] : g_[i];
  }
  double row_hess(std::size_t i) const { return shared_ ? gh_[groups_->group_of[i]] : h_[i]; }

  // Row i's leaf in the loaded tree (see take_out_shared).
  uint32_t row_leaf(std::size_t i) const {
    return row_leaves_ != nullptr ? row_leaves_[i] : leaf_[i];
  }

  // Takes tree t out of the scores: its old outputs into old_out_, the rows it was not grown on
  // (and the pass's sample keeps) into selected_, and the gradients of the scores without it.
  // The same pass first puts the tree refitted before it back (see put_back_pending).
  void take_out_tree(std::size_t t) {
    const DecisionTree& tree = m_.trees[t];
    const LoadedTree loaded = load_tree(t);
    row_leaves_ = nullptr;
    all_selected_ = false;
    const uint16_t* const cached = loaded.cached;
    const bool count_leaves = loaded.count_leaves;
    const bool grouped_logistic = logistic_ && !own_objective_ && groups_ != nullptr;
    const uint32_t* const group_of = groups_ != nullptr ? groups_->group_of.data() : nullptr;
    if (group_of != nullptr) {
      pending_group_outputs();
      first_row_outputs(tree, cached);
    }
    const GroupEntry* const entries = group_.data();
    for_score_blocks(n_, [&](std::size_t begin, std::size_t end) {
      put_back_pending(begin, end);
      uint32_t* const counts =
          count_leaves ? block_counts_.counting_block(begin / kScoreBlockRows) : nullptr;
      // The row's values in locals: the compiler would otherwise read every array's place
      // again after each store to another.
      uint32_t* const leaf = leaf_.data();
      uint8_t* const selected = selected_.data();
      const uint8_t* const mask = mask_.data();
      double* const old_out = old_out_.data();
      double* const scores = scores_.data();
      double* const with_tree = with_tree_.data();
      double* const grad = g_.data();
      double* const hess = h_.data();
      const double* const y = y_.data();
      const double lr = lr_;
      const bool own = own_objective_;
      const bool logistic = logistic_;
      const bool dense = dense_tree_;
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t g = group_of != nullptr ? group_of[i] : 0;
        if (group_of != nullptr) prefetch_group_entry(entries, group_of, i, end);
        uint32_t at = 0;
        if (cached != nullptr) {
          at = cached[i];
        } else {
          at = group_of != nullptr ? entries[g].leaf
                                   : static_cast<uint32_t>(find_leaf_binned(tree, b_, i));
        }
        leaf[i] = at;
        if (counts != nullptr) ++counts[at];
        selected[i] = loaded.selects(i, mask[i]) ? 1 : 0;
        const double out = group_of != nullptr && at == entries[g].leaf
                               ? entries[g].out
                               : output_at(tree, dense, at, i);
        old_out[i] = out;
        const double score = scores[i] - lr * out;
        scores[i] = score;
        with_tree[i] = score + lr * out;
        if (own) continue;  // gradients of all rows at once, below
        if (logistic) {
          const double p = grouped_logistic && same_bits(score, entries[g].key) ? entries[g].value
                                                                                : sigmoid(score);
          grad[i] = p - y[i];
          hess[i] = std::max(p * (1.0 - p), 1e-16);
        } else {
          grad[i] = score - y[i];
          hess[i] = 1.0;
        }
      }
    });
    pending_.active = false;
    if (own_objective_) own_gradients();
  }

  // Each row group's leaf in the tree and output there, found at the group's first row: the
  // group's rows hold its codes, which are all a leaf and an output read. With the logistic
  // loss, also the sigmoid of the take-out's score there.
  void first_row_outputs(const DecisionTree& tree, const uint16_t* cached) {
    const std::vector<uint32_t>& firsts = groups_->firsts;
    group_.resize(firsts.size());
    const bool logistic = logistic_ && !own_objective_;
    parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t g = begin; g < end; ++g) {
        const std::size_t f = firsts[g];
        const uint32_t leaf =
            cached != nullptr ? cached[f] : static_cast<uint32_t>(find_leaf_binned(tree, b_, f));
        group_[g].leaf = leaf;
        group_[g].out = output_at(tree, dense_tree_, leaf, f);
        if (logistic) group_sigmoid_after_take_out(g, f);
      }
    });
  }

  // The score take_out_tree leaves at group g's first row f, formed as the take-out forms it
  // (the pending tree put back, the loaded one taken out), and its sigmoid: a row of the group
  // whose score has those bits has that sigmoid.
  void group_sigmoid_after_take_out(std::size_t g, std::size_t f) {
    double score = scores_[f];
    if (pending_.active) {
      score = pending_.unchanged ? score + pending_.lr * old_out_[f] : score + pending_.c * u_[f];
    }
    score -= lr_ * group_[g].out;
    group_[g].key = score;
    group_[g].value = sigmoid(score);
  }

  // The pending tree's final output at each row group's first row (see add_final_outputs), with
  // that row's leaf, when the rows are grouped and the sums take outputs formed anew.
  void pending_group_outputs() {
    pending_grouped_ = false;
    if (!pending_.active || pending_.unchanged || sums_.empty() || groups_ == nullptr) return;
    const DecisionTree& tree = m_.trees[pending_.t];
    const std::vector<uint32_t>& firsts = groups_->firsts;
    group_final_leaf_.resize(firsts.size());
    group_final_.resize(firsts.size());
    parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t g = begin; g < end; ++g) {
        const std::size_t f = firsts[g];
        group_final_leaf_[g] = leaf_[f];
        group_final_[g] = output_at(tree, pending_.dense, leaf_[f], f);
      }
    });
    pending_grouped_ = true;
  }

  // refine_line_sums of the logistic loss at alpha, each group's sigmoid found once at its first
  // row: a row whose sigmoid argument has that row's bits has the same sigmoid.
  std::pair<double, double> grouped_logistic_line_sums(double alpha) {
    const std::vector<uint32_t>& firsts = groups_->firsts;
    group_.resize(firsts.size());
    parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t g = begin; g < end; ++g) {
        group_line_sigmoid(g, shared_ ? gu_[g] : u_[firsts[g]], alpha);
      }
    });
    if (shared_ && n_ >= kRefineParallelRows) return shared_line_sums();
    return line_sum_pairs(n_, [&](std::size_t begin, std::size_t end) {
      return grouped_line_block(alpha, begin, end);
    });
  }

  // grouped_logistic_line_sums kept once a group, on the pool (see shared_line_partials), the
  // blocks added in block order.
  std::pair<double, double> shared_line_sums() {
    shared_line_partials(line_partials_);
    std::pair<double, double> acc{0.0, 0.0};
    for (const auto& p : line_partials_) acc = {acc.first + p.first, acc.second + p.second};
    return acc;
  }

  // line_sum_pairs' blocks kept once a group, at the step whose sigmoids gline_ holds, into
  // `partials`: each block still its own two chains of additions in row order, but
  // kLineSideBySide whole blocks advance together, one row of each in turn, so that a thread does
  // not wait on one block's additions alone.
  void shared_line_partials(std::vector<std::pair<double, double>>& partials) const {
    const std::size_t blocks = (n_ - 1) / kRefineBlockRows + 1;
    partials.resize(blocks);
    parallel_for_chunks(blocks, kLineSideBySide, [&](std::size_t begin, std::size_t end) {
      const std::size_t whole = std::min(end, n_ / kRefineBlockRows);
      std::size_t b = begin;
      for (; b + kLineSideBySide <= whole; b += kLineSideBySide) shared_line_blocks(b, partials);
      for (; b < end; ++b) {
        const TwoSums s =
            shared_line_rows(b * kRefineBlockRows, std::min(n_, (b + 1) * kRefineBlockRows));
        partials[b] = {s[0], s[1]};
      }
    });
  }

  // A row's two line-search terms kept once a group: +0.0 for a row not selected, which leaves
  // a sum as it is (a sum from +0.0 is never -0.0), as skipping the row would.
  TwoSums shared_line_terms(std::size_t i) const {
    const std::size_t g = groups_->group_of[i];
    const double z = lr_ * gu_[g];
    const double p = gline_[g];
    const TwoSums t{z * (p - y_[i]), z * z * std::max(p * (1.0 - p), 1e-16)};
    return selected_[i] != 0 ? t : TwoSums{0.0, 0.0};
  }

  TwoSums shared_line_rows(std::size_t begin, std::size_t end) const {
    TwoSums s{0.0, 0.0};
    for (std::size_t i = begin; i < end; ++i) s += shared_line_terms(i);
    return s;
  }

  void shared_line_blocks(std::size_t first,
                          std::vector<std::pair<double, double>>& partials) const {
    std::array<TwoSums, kLineSideBySide> s{};
    for (std::size_t r = 0; r < kRefineBlockRows; ++r) {
      for (std::size_t b = 0; b < kLineSideBySide; ++b) {
        s[b] += shared_line_terms((first + b) * kRefineBlockRows + r);
      }
    }
    for (std::size_t b = 0; b < kLineSideBySide; ++b) partials[first + b] = {s[b][0], s[b][1]};
  }

  // Group g's sigmoid argument at step alpha, from its first row's score and output u, and the
  // sigmoid there, as line_sums_block forms them.
  void group_line_sigmoid(std::size_t g, double u, double alpha) {
    const double z = lr_ * u;
    if (shared_) {
      gline_[g] = sigmoid(gscore_[g] + alpha * z);
      return;
    }
    group_[g].key = scores_[groups_->firsts[g]] + alpha * z;
    group_[g].value = sigmoid(group_[g].key);
  }

  // line_sums_block of the logistic loss over rows [begin, end), with the sigmoids of
  // group_line_sigmoid at alpha.
  std::pair<double, double> grouped_line_block(double alpha, std::size_t begin,
                                               std::size_t end) const {
    const uint32_t* group_of = groups_->group_of.data();
    const double lr = lr_;
    double s1 = 0.0;
    double s2 = 0.0;
    const GroupEntry* const entries = group_.data();
    if (shared_) {
      // Kept once a group, the row's direction and score are its group's: its sigmoid too.
      const TwoSums s = shared_line_rows(begin, end);
      return {s[0], s[1]};
    }
    for (std::size_t i = begin; i < end; ++i) {
      prefetch_group_entry(entries, group_of, i, end);
      if (selected_[i] == 0) continue;
      const std::size_t g = group_of[i];
      const double z = lr * u_[i];
      const double at = scores_[i] + alpha * z;
      const double p = same_bits(at, group_[g].key) ? group_[g].value : sigmoid(at);
      s1 += z * (p - y_[i]);
      s2 += z * z * std::max(p * (1.0 - p), 1e-16);
    }
    return {s1, s2};
  }

  // The gradients of the model's own loss at the scores without the tree, into g_ and h_. "rank"
  // pairs each row with the row the loss sums pair it with, the pairing compute_gradients forms
  // anew each call: one pass over the rows reads the partners' scores where they lie.
  void own_gradients() {
    if (task_ != Task::kRank) {
      compute_gradients(objective_, y_.first(n_), scores_, g_, h_, scratch_);
      return;
    }
    const std::span<const std::size_t> partner = loss_rows().partner;
    for_score_blocks(n_, [&](std::size_t begin, std::size_t end) {
      rank_gradient_rows(y_.first(n_), scores_, partner, g_, h_, begin, end);
    });
  }

  // objective_line_sums of "rank": each row's gradient at the scores moved by alpha lr u is
  // formed where it is summed, from the row's and its partner's scores and outputs (the moved
  // scores as shifted forms them), so no pass writes the moved scores or the gradients first.
  std::pair<double, double> rank_line_sums(double alpha) {
    const std::span<const std::size_t> partner = loss_rows().partner;
    const double c = alpha * lr_;
    const double* s = scores_.data();
    const double* u = u_.data();
    const double* y = y_.data();
    const std::size_t* p = partner.data();
    auto block = [&](std::size_t begin, std::size_t end) {
      double s1 = 0.0;
      double s2 = 0.0;
      for (std::size_t i = begin; i < end; ++i) {
        if (p != nullptr && i + kPartnerPrefetchRows < end) {
          const std::size_t ahead = p[i + kPartnerPrefetchRows];
          __builtin_prefetch(s + ahead);
          __builtin_prefetch(u + ahead);
        }
        if (selected_[i] == 0) continue;
        const double m = s[i] + c * u[i];
        const RowGradient r = p == nullptr
                                  ? rank_single_class_gradient(y[i], m)
                                  : rank_pair_gradient(y[i] > 0.5, m, s[p[i]] + c * u[p[i]]);
        const double z = lr_ * u[i];
        s1 += z * r.g;
        s2 += z * z * r.h;
      }
      return std::pair<double, double>{s1, s2};
    };
    return line_sum_pairs(n_, block);
  }

  // The labels of the loss sums, paired once for every tree of the call.
  const LossLabels& loss_rows() {
    if (!loss_ready_) {
      loss_ = loss_labels(task_, y_.first(n_));
      if (groups_ != nullptr) {
        loss_.group_of = groups_->group_of;
        loss_.group_firsts = groups_->firsts;
      }
      loss_ready_ = true;
    }
    return loss_;
  }

  // Whether the rows of a tree of `nodes` nodes are grouped by leaf block by block: each block
  // of the take-out pass counts its rows per leaf, and each block places its own rows.
  bool groups_by_blocks(std::size_t nodes) const {
    const std::size_t blocks = (n_ + kScoreBlockRows - 1) / kScoreBlockRows;
    return n_ >= kScoreParallelRows && nodes * blocks <= kMaxBlockLeafCounts;
  }

  // The rows grouped by their loaded leaf, ascending within each leaf (offsets_, grouped_).
  void group_rows_by_leaf(std::size_t nodes) {
    grouped_.resize(n_);
    if (groups_by_blocks(nodes)) {
      group_rows_by_blocks(nodes);
      return;
    }
    offsets_.assign(nodes + 1, 0);
    for (std::size_t i = 0; i < n_; ++i) ++offsets_[row_leaf(i) + 1];
    for (std::size_t n = 0; n < nodes; ++n) offsets_[n + 1] += offsets_[n];
    cursor_.assign(offsets_.begin(), offsets_.end() - 1);
    for (std::size_t i = 0; i < n_; ++i)
      grouped_[cursor_[row_leaf(i)]++] = static_cast<uint32_t>(i);
  }

  // The same from the blocks' leaf counts (block_counts_): the leaves' totals, then each count
  // becomes its block's first place for the leaf, and the blocks place their rows in runs
  // (kPlaceRunBlocks) where the serial pass would.
  void group_rows_by_blocks(std::size_t nodes) {
    cursor_.assign(nodes, 0);
    block_counts_.add_totals(cursor_);
    offsets_.assign(nodes + 1, 0);
    for (std::size_t leaf = 0; leaf < nodes; ++leaf) {
      offsets_[leaf + 1] = offsets_[leaf] + cursor_[leaf];
      cursor_[leaf] = offsets_[leaf];
    }
    block_counts_.to_places(cursor_);
    parallel_for_chunks(n_, kScoreBlockRows * kPlaceRunBlocks,
                        [&](std::size_t begin, std::size_t end) {
                          uint32_t* const cursor = block_counts_.of_block(begin / kScoreBlockRows);
                          for (std::size_t i = begin; i < end; ++i)
                            grouped_[cursor[row_leaf(i)]++] = static_cast<uint32_t>(i);
                        });
  }

  // The step of the new outputs u_ fitted on the selected rows: Newton steps in [0, 2] on the
  // logistic loss or the model's own, or the squared error's closed form.
  // The sums are a fixed function of alpha, so once a step returns the alpha it started from
  // every further step would too: the iteration stops there (often at the clamp, after two).
  double line_step() {
    const RefineLine line{scores_, y_, u_, selected_, lr_};
    double alpha = 1.0;
    if (logistic_) {
      for (int it = 0; it < 5; ++it) {
        const auto [s1, s2] = it == 0          ? first_line_sums()
                              : grouped_line() ? grouped_logistic_line_sums(alpha)
                                               : refine_line_sums(LineLoss::kLogistic, line, alpha);
        if (std::abs(s2) < 1e-30) break;
        const double next = clamp_step(alpha - s1 / s2);
        if (next == alpha) break;
        alpha = next;
      }
    } else if (own_objective_) {
      // Newton steps on the model's own loss along the new outputs, as for "binary".
      for (int it = 0; it < 5; ++it) {
        const auto [s1, s2] = objective_line_sums(alpha, it == 0);
        if (std::abs(s2) < 1e-30) break;
        const double next = clamp_step(alpha - s1 / s2);
        if (next == alpha) break;
        alpha = next;
      }
    } else {
      const auto [a, b] = first_line_sums();
      alpha = b > 1e-30 ? clamp_step(-a / (b * lr_)) : 1.0;
    }
    return alpha;
  }

  // Whether the logistic line search finds its sigmoids once per row group.
  bool grouped_line() const { return logistic_ && groups_ != nullptr; }

  // The line-search sums at step 1 from the blocks refit_tree formed, reduced as
  // refine_line_sums reduces its blocks.
  std::pair<double, double> first_line_sums() const {
    if (n_ < kRefineParallelRows)
      return first_partials_.empty() ? std::pair{0.0, 0.0} : first_partials_[0];
    std::pair<double, double> acc{0.0, 0.0};
    for (const auto& p : first_partials_) acc = {acc.first + p.first, acc.second + p.second};
    return acc;
  }

  // The tree's leaves take alpha times the refitted values and slopes.
  void store_refit(DecisionTree& tree, double alpha) const {
    const uint64_t k = layout_.k;
    const uint64_t q = layout_.pairs.size();
    for (std::size_t leaf = 0; leaf < tree.n_nodes(); ++leaf) {
      if (!tree.is_leaf(leaf)) continue;
      tree.values[leaf] = alpha * new_value_[leaf];
      if (layout_.ramp) {
        for (uint64_t s = 0; s < k && leaf * k + s < tree.ramp_slopes.size(); ++s) {
          tree.ramp_slopes[leaf * k + s] = alpha * new_ramp_[leaf * k + s];
        }
      }
      for (uint64_t p = 0; p < q && leaf * q + p < tree.quad_slopes.size(); ++p) {
        tree.quad_slopes[leaf * q + p] = alpha * new_quad_[leaf * q + p];
      }
    }
  }

  // The largest of alpha, alpha / 2, ..., alpha / 64 whose outputs alpha u do not give a higher
  // training loss than the tree's old outputs; -1 when none does (the old tree stays).
  double accepted_step(double alpha) {
    // Every tree of the call sums the loss of the same labels: they are paired once.
    if (shared_) {
      const LossLabels& labels = loss_rows();
      return accepted_line_step(labels, {}, {gwith_, gscore_, gu_, alpha, lr_, labels.group_of},
                                line_history_);
    }
    return accepted_line_step(loss_rows(), {}, {with_tree_, scores_, u_, alpha, lr_},
                              line_history_);
  }

  // At the scores moved by alpha lr u, with z = lr u and the objective's g and h there: the sums
  // of z g and z^2 h over the selected rows, in kRefineBlockRows blocks summed in block order.
  // `moved`: work_ already holds the moved scores (refit_tree forms them for step 1).
  std::pair<double, double> objective_line_sums(double alpha, bool moved) {
    if (task_ == Task::kRank) return rank_line_sums(alpha);
    const std::span<const double> at =
        moved ? std::span<const double>(work_) : shifted(u_, alpha * lr_);
    compute_gradients(objective_, y_.first(n_), at, line_g_, line_h_, scratch_);
    auto block = [&](std::size_t begin, std::size_t end) {
      double s1 = 0.0;
      double s2 = 0.0;
      for (std::size_t i = begin; i < end; ++i) {
        if (selected_[i] == 0) continue;
        const double z = lr_ * u_[i];
        s1 += z * line_g_[i];
        s2 += z * z * line_h_[i];
      }
      return std::pair<double, double>{s1, s2};
    };
    return line_sum_pairs(n_, block);
  }

  // work_ = scores_ + c v.
  std::span<const double> shifted(const std::vector<double>& v, double c) {
    work_.resize(n_);
    for_score_blocks(n_, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) work_[i] = scores_[i] + c * v[i];
    });
    return work_;
  }

  // The re-fitted output of row i: new value plus new ramp and quadratic terms (stored slopes
  // times codes, as the tree will compute it).
  double direction(const DecisionTree& tree, std::size_t i) const {
    const std::size_t leaf = leaf_[i];
    double u = new_value_[leaf];
    double a = 0.0;
    double c = 0.0;
    if (layout_.ramp) {
      const uint64_t k = layout_.k;
      for (uint64_t s = 0; s < k; ++s) {
        const double slope = new_ramp_[leaf * k + s];
        if (slope == 0.0 || leaf * k + s >= tree.ramp_features.size()) continue;
        const bool present = dense_tree_
                                 ? dense_code(i, s, a)
                                 : regressor_code(b_, tree.ramp_features[leaf * k + s], i, a);
        if (present) u += slope * a;
      }
    }
    const uint64_t q = layout_.pairs.size();
    for (uint64_t p = 0; p < q; ++p) {
      const double slope = new_quad_[leaf * q + p];
      if (slope == 0.0) continue;
      if (pair_codes(p, i, a, c)) u += slope * a * c;
    }
    return u;
  }

  // u_ of rows [begin, end) (see direction). A tree that reads dense codes has every slot in
  // range: its value and ramp terms are added up on whole groups of slots at a time.
  void directions(const DecisionTree& tree, std::size_t begin, std::size_t end) {
    if (groups_ != nullptr) {
      const uint32_t* const group_of = groups_->group_of.data();
      const GroupEntry* const entries = group_.data();
      for (std::size_t i = begin; i < end; ++i) {
        prefetch_group_entry(entries, group_of, i, end);
        const std::size_t g = group_of[i];
        if (leaf_[i] == group_[g].leaf) {
          u_[i] = group_[g].u;
        } else {
          own_directions(tree, i, i + 1);
        }
      }
      return;
    }
    own_directions(tree, begin, end);
  }

  // Each row group's u_ (see direction), found at the group's first row, whose leaf take_out_tree
  // left in group_: the group's rows at that leaf hold its codes, which are all u_ reads.
  void first_row_directions(const DecisionTree& tree) {
    const std::vector<uint32_t>& firsts = groups_->firsts;
    group_.resize(firsts.size());
    // With the sigmoids of the line search's first sums (step 1), which the blocks of the
    // directions form.
    const bool line = grouped_line();
    parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t g = begin; g < end; ++g) {
        const std::size_t f = firsts[g];
        own_directions(tree, f, f + 1);
        // Kept once a group, the direction has its own array; else directions() reads it here.
        if (shared_) {
          gu_[g] = u_[f];
        } else {
          group_[g].u = u_[f];
        }
        if (line) group_line_sigmoid(g, u_[f], 1.0);
      }
    });
  }

  // u_ of rows [begin, end), each row its own.
  void own_directions(const DecisionTree& tree, std::size_t begin, std::size_t end) {
    if (!layout_.ramp || !dense_tree_ || !layout_.pairs.empty()) {
      for (std::size_t i = begin; i < end; ++i) u_[i] = direction(tree, i);
      return;
    }
    dense_term_outputs({leaf_.data(), new_value_.data(), new_ramp_.data(), dense_.data(),
                        static_cast<std::size_t>(layout_.k), kMissingBin},
                       begin, end, u_.data());
  }

  // What a leaf's fit adds up: its regressors, whether their sums go into a slope table (and
  // where in slope_tables_ it starts), and the leaf's G and H once added up.
  struct LeafFit {
    std::vector<Regressor> regs;
    bool table_sums = false;
    // The regressors are codes 0 .. p - 1 of the rows in dense_: the table's multipliers.
    bool dense_codes = false;
    std::vector<double> scale;
    SlopeTable table;
    std::size_t table_at = 0;
    // Where the leaf's rows start in packed_ when its table passes read them packed (see
    // pack_dense_leaf); kNotPacked otherwise.
    std::size_t packed_at = kNotPacked;
    double G = 0.0;
    double H = 0.0;
  };
  static constexpr std::size_t kNotPacked = SIZE_MAX;

  // A run of a large leaf's rows [first, last) (positions in its row list) to copy into packed_.
  struct PackTask {
    std::size_t leaf = 0;
    std::size_t first = 0;
    std::size_t last = 0;
  };

  // One task of a tree's leaf fits: groups [first, last) of the leaf's slope table, or its
  // table rows [first, last) when `lefts` (either way, the task from the first also adds up G
  // and H), or the whole leaf when it has no table.
  struct LeafTask {
    std::size_t leaf = 0;
    std::size_t first = 0;
    std::size_t last = 1;
    bool lefts = false;
  };

  // Every leaf's fit reads only its own rows and writes only its own entries of new_value_,
  // new_ramp_ and new_quad_, so the leaves are fitted side by side on the pool. A leaf's slope
  // table is added up in groups of table rows, each group a task of its own (every entry still a
  // serial sum in row order); the last of a leaf's tasks to end solves the leaf. Most rows often
  // sit in one leaf, whose sums would otherwise hold up the whole tree.
  void fit_leaves(const DecisionTree& tree) {
    fit_order_.clear();
    for (std::size_t leaf = 0; leaf < tree.n_nodes(); ++leaf) {
      if (tree.is_leaf(leaf) && offsets_[leaf + 1] > offsets_[leaf]) fit_order_.push_back(leaf);
    }
    // The largest leaves first, so that no big leaf is left for last while the others idle.
    std::stable_sort(fit_order_.begin(), fit_order_.end(), [&](std::size_t a, std::size_t b) {
      return offsets_[a + 1] - offsets_[a] > offsets_[b + 1] - offsets_[b];
    });
    plan_leaf_tasks(tree);
    // The large leaves' rows are packed first, on the whole pool, then every leaf's tasks run.
    if (!pack_tasks_.empty()) {
      parallel_for(pack_tasks_.size(), 1, [&](std::size_t k) {
        const PackTask task = pack_tasks_[k];
        const LeafFit& fit = leaf_fits_[task.leaf];
        pack_dense_slope_rows(dense_slope_rows(fit, leaf_rows(task.leaf)), task.first, task.last,
                              packed_.data() + fit.packed_at + task.first);
      });
    }
    auto run = [&](std::size_t k) {
      const LeafTask task = leaf_tasks_[k];
      add_up_leaf_part(task);
      if (tasks_left_[task.leaf].fetch_sub(1, std::memory_order_acq_rel) == 1) {
        fit_leaf(tree, task.leaf);
      }
    };
    if (n_ < kRefineParallelRows) {
      for (std::size_t k = 0; k < leaf_tasks_.size(); ++k) run(k);
      return;
    }
    parallel_for(leaf_tasks_.size(), 1, run);
  }

  // The leaves' regressors, tables and tasks, in fit_order_.
  void plan_leaf_tasks(const DecisionTree& tree) {
    const std::size_t nodes = tree.n_nodes();
    if (leaf_fits_.size() < nodes) leaf_fits_.resize(nodes);
    if (tasks_left_size_ < nodes) {
      tasks_left_.reset(new std::atomic<std::size_t>[nodes]);
      tasks_left_size_ = nodes;
    }
    leaf_tasks_.clear();
    pack_tasks_.clear();
    std::size_t table_size = 0;
    std::size_t packed_size = 0;
    for (const std::size_t leaf : fit_order_) {
      LeafFit& fit = leaf_fits_[leaf];
      fit.regs = regressors_of(tree, leaf);
      const std::size_t p = fit.regs.size();
      // One regressor that is not a pair has sums of its own; several need 3 rows.
      fit.table_sums =
          (p == 1 && fit.regs[0].is_pair) || (p > 1 && offsets_[leaf + 1] - offsets_[leaf] >= 3);
      fit.table = slope_table(fit.table_sums ? p : 0);
      fit.dense_codes = fit.table_sums && dense_tree_;
      for (std::size_t j = 0; j < p; ++j) {
        fit.dense_codes = fit.dense_codes && !fit.regs[j].is_pair && fit.regs[j].index == j;
      }
      if (fit.dense_codes) {
        fit.scale.assign(fit.table.cols, 0.0);
        for (std::size_t j = 0; j < p; ++j) fit.scale[j] = fit.regs[j].scale;
      }
      fit.table_at = table_size;
      fit.packed_at = kNotPacked;
      const std::size_t groups = fit.table_sums ? fit.table.groups : 1;
      if (fit.table_sums) table_size += groups * kSlopeTileLefts * fit.table.cols;
      // A leaf of many rows has a task per group on the pool, which each read its rows again;
      // the others read theirs once for all groups.
      const std::size_t rows = offsets_[leaf + 1] - offsets_[leaf];
      const std::size_t tasks_before = leaf_tasks_.size();
      const bool split =
          n_ >= kRefineParallelRows && rows >= kSplitLeafRows && rows * kSplitLeafShare >= n_;
      if (split && fit.dense_codes && fit.table.cols == kSlopeTileCols && pack_large_leaves_) {
        fit.packed_at = packed_size;
        packed_size += rows;
        pack_dense_leaf(leaf, rows, p + 2);
      } else if (split && fit.dense_codes && fit.table.cols == kSlopeTileCols) {
        split_dense_leaf(leaf, p + 2);
      } else if (split) {
        for (std::size_t g = 0; g < groups; ++g) leaf_tasks_.push_back({leaf, g, g + 1});
      } else {
        leaf_tasks_.push_back({leaf, 0, groups});
      }
      tasks_left_[leaf].store(leaf_tasks_.size() - tasks_before, std::memory_order_relaxed);
    }
    slope_tables_.assign(table_size, 0.0);
    // Every packed row is written before it is read.
    if (packed_.size() < packed_size) packed_.resize(packed_size);
  }

  // The tasks of a large leaf whose table of kSlopeTileCols columns is added up from the dense
  // codes: its `live` table rows in two passes over the rows at most (as even as they go), not
  // a pass per group of four rows. Each pass reads and converts every row of the leaf again, so
  // a pass holds as many table rows as the registers keep: the group of p = 7 regressors'
  // nine rows took three passes, the last one for a single live row.
  void split_dense_leaf(std::size_t leaf, std::size_t live) {
    const std::size_t passes = live <= kSlopeMostLefts ? 1 : 2;
    const std::size_t first_rows = (live + passes - 1) / passes;
    leaf_tasks_.push_back({leaf, 0, first_rows, true});
    if (passes == 2) leaf_tasks_.push_back({leaf, first_rows, live, true});
  }

  // split_dense_leaf on a pool of many threads. The largest leaf often holds a third of the
  // rows, and its two passes, each over all of them, held up the tree's fit while the other
  // threads idled; more passes over its rows as they lie gained nothing, as reading a row that
  // lies far from the last one takes much of a pass. Its rows are copied in row order into
  // packed_ first, in runs of kPackRows on the pool, and its table rows then added up from there
  // in passes of kPackedPassLefts rows, side by side: every entry the same serial sum.
  void pack_dense_leaf(std::size_t leaf, std::size_t rows, std::size_t live) {
    for (std::size_t first = 0; first < rows; first += kPackRows) {
      pack_tasks_.push_back({leaf, first, std::min(rows, first + kPackRows)});
    }
    for (std::size_t a0 = 0; a0 < live; a0 += kPackedPassLefts) {
      leaf_tasks_.push_back({leaf, a0, std::min(live, a0 + kPackedPassLefts), true});
    }
  }

  // The dense codes' view of a leaf's rows (see DenseSlopeRows).
  DenseSlopeRows dense_slope_rows(const LeafFit& fit, std::span<const uint32_t> rows) const {
    DenseSlopeRows in{fit.table,     rows,      selected_.data(), g_.data(),  h_.data(),
                      dense_.data(), layout_.k, fit.scale.data(), kMissingBin};
    if (shared_) {
      in.group_of = groups_->group_of.data();
      in.group_p = gp_.data();
      in.group_h = gh_.data();
      in.y = y_.data();
    }
    return in;
  }

  // A leaf's rows in grouped_.
  std::span<const uint32_t> leaf_rows(std::size_t leaf) const {
    return {grouped_.data() + offsets_[leaf], offsets_[leaf + 1] - offsets_[leaf]};
  }

  // The task's part of a leaf's sums: G and H over the selected rows in row order (with the
  // first group of a table), and the group of the slope table.
  void add_up_leaf_part(const LeafTask& task) {
    LeafFit& fit = leaf_fits_[task.leaf];
    const std::span<const uint32_t> rows = leaf_rows(task.leaf);
    if (fit.dense_codes) {
      double* const table = slope_tables_.data() + fit.table_at;
      const DenseSlopeRows in = dense_slope_rows(fit, rows);
      const bool packed = fit.packed_at != kNotPacked;
      const auto [G, H] =
          !task.lefts ? add_dense_slope_groups(in, task.first, task.last, table)
          : packed    ? add_packed_slope_lefts(in, {packed_.data() + fit.packed_at, rows.size()},
                                               task.first, task.last, table)
                      : add_dense_slope_lefts(in, task.first, task.last, table);
      if (task.first == 0) {
        fit.G = G;
        fit.H = H;
      }
      return;
    }
    if (fit.table_sums) {
      add_up_slope_groups(fit, rows, task);
      return;
    }
    double G = 0.0;
    double H = 0.0;
    for (const uint32_t i : rows) {
      if (selected_[i] == 0) continue;
      G += row_grad(i);
      H += row_hess(i);
    }
    fit.G = G;
    fit.H = H;
  }

  // Over the selected rows, in row order and in batches: the rows' regressors and the task's
  // groups' left factors, then each group's sums of their products (and G and H with the first
  // group).
  void add_up_slope_groups(LeafFit& fit, std::span<const uint32_t> rows, const LeafTask& task) {
    const SlopeTable& t = fit.table;
    const std::size_t p = t.p;
    const std::size_t batch_left = kSlopeBatchRows * kSlopeTileLefts;
    thread_local std::vector<double> z, left;
    // The last row's left factors may read a few regressors past its own.
    z.assign(kSlopeBatchRows * t.cols + kSlopeTileLefts, 0.0);
    left.resize((task.last - task.first) * batch_left);
    double* const table = slope_tables_.data() + fit.table_at;
    double G = 0.0;
    double H = 0.0;
    std::size_t filled = 0;
    auto add_batch = [&] {
      for (std::size_t k = task.first; k < task.last; ++k) {
        add_slope_group_rows(t, filled, left.data() + (k - task.first) * batch_left, z.data(),
                             table + k * kSlopeTileLefts * t.cols);
      }
      filled = 0;
    };
    for (const uint32_t i : rows) {
      if (selected_[i] == 0) continue;
      double* const zr = z.data() + filled * t.cols;
      for (std::size_t j = 0; j < p; ++j) zr[j] = regressor_value(fit.regs[j], i);
      std::fill(zr + p, zr + t.cols, 0.0);
      const double g = row_grad(i);
      const double h = row_hess(i);
      G += g;
      H += h;
      for (std::size_t k = task.first; k < task.last; ++k) {
        double* const lr = left.data() + (k - task.first) * batch_left + filled * kSlopeTileLefts;
        slope_group_left_factors(k, g, h, zr, lr);
      }
      if (++filled == kSlopeBatchRows) add_batch();
    }
    add_batch();
    if (task.first == 0) {
      fit.G = G;
      fit.H = H;
    }
  }

  // The leaf's value and slopes from its sums (all of its tasks ended).
  void fit_leaf(const DecisionTree& tree, std::size_t leaf) {
    const LeafFit& fit = leaf_fits_[leaf];
    const std::span<const uint32_t> rows = leaf_rows(leaf);
    const double G = fit.G;
    const double H = fit.H;
    if (rows.empty() || !(H > 0.0)) return;  // value and slopes 0
    double v = -G / (lambda_ + H);
    if (l1_ > 0.0) {
      const double tau = l1_ / (lambda_ + H);
      v = v > tau ? v - tau : v < -tau ? v + tau : 0.0;
    }
    new_value_[leaf] = v;
    const std::vector<Regressor>& regs = fit.regs;
    const std::size_t p = regs.size();
    if (p == 0 || (p > 1 && rows.size() < 3)) return;

    std::vector<double> solved(p, 0.0);
    double shift = 0.0;
    if (!fit.table_sums) {
      double gx = 0.0, hx = 0.0, hxx = 0.0;
      for (const uint32_t i : rows) {
        if (selected_[i] == 0) continue;
        const double x = regressor_value(regs[0], i);
        const double h = row_hess(i);
        gx += row_grad(i) * x;
        hx += h * x;
        hxx += h * x * x;
      }
      const double mean = hx / H;
      const double a = ridge_ + hxx - hx * mean;
      solved[0] = a > 1e-12 ? -(gx - G * mean) / a : 0.0;
      shift = mean * solved[0];
    } else {
      std::vector<double> gz(p), hz(p), hzz(p * p);
      read_slope_table(fit.table, slope_tables_.data() + fit.table_at, gz, hz, hzz);
      shift = solve_leaf_slopes({gz, hz, hzz, G, H}, ridge_, rows.size(), solved);
    }
    new_value_[leaf] = v - shift;
    for (std::size_t j = 0; j < p; ++j) {
      const double stored = solved[j] * regs[j].scale;  // slopes multiply raw bin codes
      if (regs[j].is_pair) {
        new_quad_[leaf * layout_.pairs.size() + regs[j].index] = stored;
      } else {
        new_ramp_[leaf * layout_.k + regs[j].index] = stored;
      }
    }
  }

  OrvaneModel& m_;
  const BinnedData& b_;
  std::span<const double> y_;
  std::size_t n_ = 0;
  // step_: learning_rate x multiclass_tree_lr_scale; lr_: the step of the tree being refitted
  // (its tree weight x step_).
  double step_ = 0.0, lr_ = 0.0, lambda_ = 0.0, l1_ = 0.0, ridge_ = 0.0;
  std::span<const double> start_;  // the rows' served starts; empty: base_score
  Task task_ = Task::kRegression;
  LossLabels loss_;
  bool loss_ready_ = false;
  LineStepHistory line_history_;
  bool logistic_ = false;
  bool own_objective_ = false;
  ObjectiveSettings objective_;
  GradientScratch scratch_;
  LeafTermLayout layout_;
  std::vector<std::vector<uint16_t>> cache_;
  // With leaf_linear: the numeric codes row by row (see copy_numeric_codes); empty otherwise.
  std::vector<uint16_t> dense_;
  // The rows' groups, when the caller formed them (see RowGroups), and per group a key and the
  // value found at it (see group_sigmoid_after_take_out and group_line_sigmoid).
  const RowGroups* groups_ = nullptr;
  // Per row group, found at its first row: the loaded tree's leaf and old output there (see
  // first_row_outputs), its refitted output u (first_row_directions), and a key with the value
  // found at it. One entry a group: the row passes read a group's entry where the row's group
  // number lies, in no order, and read most of it at once.
  struct GroupEntry {
    uint32_t leaf = 0;
    double out = 0.0;
    double u = 0.0;
    double key = 0.0;
    double value = 0.0;
  };
  std::vector<GroupEntry> group_;
  // Whether every grouped row holds its group's state in every bit (see shared_state_holds),
  // and then, per group, the score without the loaded tree, its old output, the score with it,
  // the refitted output and the ensemble sum the last pass forms; the rows' own arrays of those
  // stay unused.
  bool rows_took_group_scores_ = false;
  bool shared_ = false;
  std::vector<double> gscore_, gold_, gwith_, gu_, gsums_;
  // Per group then: the sigmoid at the score without the tree and at the line search's step,
  // and the loaded tree's leaf.
  std::vector<double> gp_, gh_, gline_;
  std::vector<uint32_t> gleaf_;
  // Per row group: the pending tree's leaf and final output when pending_grouped_
  // (pending_group_outputs).
  std::vector<uint32_t> group_final_leaf_;
  std::vector<double> group_final_;
  bool pending_grouped_ = false;
  // Where the rows' leaves in the loaded tree are read (see take_out_shared): the cache, or
  // leaf_ when null. Whether selected_ holds 1 for every row, and whether the pass samples rows.
  const uint16_t* row_leaves_ = nullptr;
  bool all_selected_ = false;
  bool sampling_ = false;
  // The loaded tree reads its terms from dense_.
  bool dense_tree_ = false;
  std::vector<uint32_t> leaf_;
  std::vector<double> scores_, g_, h_, u_, old_out_, work_, line_g_, line_h_;
  // The scores with the taken-out tree put back (scores_ + lr old_out_), formed as it is taken
  // out: the loss a refit of it must not exceed is read there.
  std::vector<double> with_tree_;
  // The line-search sums at step 1, one pair per block of rows, and those of a later step.
  std::vector<std::pair<double, double>> first_partials_, line_partials_;
  std::vector<uint8_t> selected_, mask_;
  std::vector<std::size_t> offsets_, cursor_, fit_order_;
  // The current tree's leaf fits (see fit_leaves): per leaf its plan and sums, the tasks, each
  // leaf's tasks not yet ended, and the leaves' slope tables.
  std::vector<LeafFit> leaf_fits_;
  std::vector<LeafTask> leaf_tasks_;
  std::vector<PackTask> pack_tasks_;
  // Whether the pool has threads enough to pack the large leaves' rows, and those rows packed
  // in row order (see pack_dense_leaf).
  bool pack_large_leaves_ = false;
  std::vector<PackedSlopeRow> packed_;
  std::unique_ptr<std::atomic<std::size_t>[]> tasks_left_;
  std::size_t tasks_left_size_ = 0;
  std::vector<double> slope_tables_;
  // The take-out pass's leaf counts per block of rows (see group_rows_by_blocks).
  BlockLeafCounts block_counts_;
  std::vector<uint32_t> grouped_;
  std::vector<double> new_value_, new_ramp_, new_quad_;
  // The ensemble sums the last pass forms, when asked for (see run).
  std::span<double> sums_;
  PendingTree pending_;
  // The caller's leaf lists, taken in and handed back (see refine_trees).
  RefineLeafCache* known_ = nullptr;
};

}  // namespace

double solve_leaf_slopes(const LeafSlopeSums& sums, double ridge, std::size_t n_leaf_rows,
                         std::vector<double>& solved) {
  const std::span<const double> gz = sums.gz;
  const std::span<const double> hz = sums.hz;
  const std::span<const double> hzz = sums.hzz;
  const double G = sums.G;
  const double H = sums.H;
  const std::size_t p = gz.size();
  const double diag =
      ridge * std::max(static_cast<double>(p) / static_cast<double>(n_leaf_rows), 1.0);
  std::vector<double> a(p * p), rhs(p), mean(p);
  for (std::size_t j = 0; j < p; ++j) {
    mean[j] = hz[j] / H;
    rhs[j] = -(gz[j] - G * mean[j]);
    for (std::size_t c = 0; c < p; ++c) a[j * p + c] = hzz[j * p + c] - hz[j] * hz[c] / H;
    a[j * p + j] += diag;
  }
  std::vector<double> w1, w2;
  if (!solve_linear_system(p, a, rhs, w1, w2, solved)) std::fill(solved.begin(), solved.end(), 0.0);
  solved.resize(p, 0.0);
  double shift = 0.0;
  for (std::size_t j = 0; j < p; ++j) shift += mean[j] * solved[j];
  return shift;
}

std::pair<double, double> refine_line_sums(LineLoss loss, const RefineLine& line, double alpha) {
  return line_sum_pairs(line.u.size(), [&](std::size_t begin, std::size_t end) {
    return line_sums_block(loss, line, alpha, begin, end);
  });
}

bool refine_trees(OrvaneModel& model, const BinnedData& binned, std::span<const double> y,
                  uint64_t n_rows, uint64_t n_passes, const RefineRun& run) {
  const std::span<double> ensemble_sums = run.ensemble_sums;
  if (model.trees.empty() || n_rows == 0 || n_passes == 0) return false;
  ORVANE_CHECK(ensemble_sums.empty() || ensemble_sums.size() == n_rows,
               "refinement: ensemble sums of another row count");
  Refiner refiner(model, binned, y, n_rows, run);
  refiner.run(n_passes, ensemble_sums);
  return !ensemble_sums.empty();
}

bool sibling_split_is_insignificant(DecisionTree& tree, std::size_t node, double lambda,
                                    double threshold) {
  const std::size_t n = tree.n_nodes();
  if (node >= n || tree.is_leaf(node)) return true;
  const std::size_t l = tree.left_children[node];
  const std::size_t r = tree.right_children[node];
  if (l >= n || r >= n) return false;
  // Both subtrees are visited even when the left one stays split.
  const bool left_leaf = sibling_split_is_insignificant(tree, l, lambda, threshold);
  const bool right_leaf = sibling_split_is_insignificant(tree, r, lambda, threshold);
  if (!left_leaf || !right_leaf) return false;

  auto h_sum = [&](std::size_t i) {
    return i < tree.node_h_sum.size() ? std::max(tree.node_h_sum[i], 0.0) : 0.0;
  };
  const double h_l = h_sum(l);
  const double h_r = h_sum(r);
  if (!(h_l > 0.0) || !(h_r > 0.0)) return false;
  const double v_l = tree.values[l];
  const double v_r = tree.values[r];
  if (!std::isfinite(v_l) || !std::isfinite(v_r)) return false;
  const double d = v_l - v_r;
  const double z = d * d / std::max(1.0 / (lambda + h_l) + 1.0 / (lambda + h_r), 1e-12);
  if (!std::isfinite(z) || !(z <= threshold)) return false;

  const double h = std::max(h_l + h_r, 1e-12);
  tree.values[node] = (h_l * v_l + h_r * v_r) / h;
  tree.split_features[node] = kLeafNode;
  tree.left_children[node] = 0;
  tree.right_children[node] = 0;
  tree.is_cat_split[node] = false;
  tree.is_oblique_split[node] = false;
  tree.cat_lookups[node].reset();
  tree.node_h_sum[node] = h;
  const uint64_t count = uint64_t{tree.node_count[l]} + tree.node_count[r];
  tree.node_count[node] = count > kLeafNode ? kLeafNode : static_cast<uint32_t>(count);
  const uint64_t k = tree.ramp_k;
  if (k > 0) {
    for (uint64_t s = 0; s < k && node * k + s < tree.ramp_slopes.size(); ++s) {
      tree.ramp_slopes[node * k + s] = 0.0;
    }
  }
  return true;
}

}  // namespace orvane
