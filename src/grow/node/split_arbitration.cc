#include "grow/node/split_arbitration.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "grow/node/lookahead_children.h"
#include "grow/node/node_kinds.h"
#include "grow/node/node_steps.h"
#include "platform/numeric.h"
#include "platform/thread_pool.h"
#include "split/kinds/node_search.h"
#include "split/scan/feature_scan.h"
#include "split/scan/gain.h"

namespace orvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

// Whether the row searches may be replaced by scans of gathered rows (row_search_gain,
// feature_scan): without split pessimism a row search audits none of its features' splits.
bool plain_row_search(const NodeContext& node) { return !(node.data->split_pessimism > 0.0); }

// The gain of the split find_best_split_from_rows finds in the node over the features, when
// plain_row_search holds: it keeps the first strictly greater gain of its features' scans, so
// its gain is their largest (NaN gains never win), or minus infinity. The rows are gathered
// once for all the scans, which run here, one after another.
double row_search_gain(const NodeRows& node, const SplitSettings& settings,
                       std::span<const uint64_t> features, LookaheadScratch& scratch) {
  double best = -kInf;
  if (features.empty()) return best;
  gather_grad_hess(node.grad, node.hess, node.rows, scratch.child_pairs);
  const GatheredRows gathered{node.data, node.rows, scratch.child_pairs, node.grad_sum,
                              node.hess_sum};
  for (const uint64_t f : features) {
    const SplitCandidate c = scan_feature_from_pairs(
        gathered, f, scratch.scan_grad, scratch.scan_hess, settings, monotone_sign(settings, f));
    if (strictly_better(c.gain, best)) best = c.gain;
  }
  return best;
}

// The outlook of a candidate's two children: 0 unless the candidate gains and both children
// reach the least child weight. Children that will get leaf extras are scored by their best
// lookup table (their sum); others by their best split over the node's candidate features
// (their maximum).
double lookahead_child_gains(const NodeContext& node, const SplitCandidate& c,
                             uint64_t lookahead_seed, LookaheadScratch& scratch,
                             PartitionScratch& part) {
  const GrowParams& p = *node.params;
  if (!finite_positive(c.gain)) return 0.0;
  std::vector<uint32_t>& rows = scratch.child_rows;
  rows.assign(node.rows.begin(), node.rows.end());
  const std::size_t n_left = partition_rows(rows, c, *node.data, part);
  if (n_left == 0 || n_left == rows.size()) return 0.0;
  const std::span<const uint32_t> left_rows(rows.data(), n_left);
  const std::span<const uint32_t> right_rows(rows.data() + n_left, rows.size() - n_left);
  const ChildSums s = child_sums(c, node.grad_sum, node.hess_sum, node.grad, node.hess, left_rows);
  const double m = node.min_child_weight;
  if (s.left_hess < m || s.right_hess < m) return 0.0;

  if (p.leaf_extras) {
    auto outlook = [&](std::span<const uint32_t> child, double g, double h) {
      const double d = leaf_step(
          -g,
          h + p.lambda +
              p.lambda / std::sqrt(static_cast<double>(std::max<std::size_t>(child.size(), 1))));
      const NodeInTree view{with_rows(node, child, g, h), node.depth + 1, node.node};
      return lookahead_lookup_outlook(view, d, p.lambda, p.gamma, m, p.cat_lookup_smooth);
    };
    return outlook(left_rows, s.left_grad, s.left_hess) +
           outlook(right_rows, s.right_grad, s.right_hess);
  }

  scratch.scan_grad.assign(node.stride, 0.0);
  scratch.scan_hess.assign(node.stride, 0.0);
  auto outlook = [&](std::span<const uint32_t> child, double g, double h, uint64_t seed) {
    if (child.size() < 2) return 0.0;
    const NodeRows view = with_rows(node, child, g, h);
    const SplitSettings settings = node_split_settings(p, m, 0.0, seed);
    const double best = plain_row_search(node)
                            ? row_search_gain(view, settings, node.features, scratch)
                            : find_best_split_from_rows(view, settings, node.features,
                                                        scratch.scan_grad, scratch.scan_hess)
                                  .gain;
    return std::isfinite(best) ? std::max(best, 0.0) : 0.0;
  };
  const double left = outlook(left_rows, s.left_grad, s.left_hess, lookahead_seed + 101);
  const double right = outlook(right_rows, s.right_grad, s.right_hess, lookahead_seed + 202);
  return std::max(left, right);
}

// The lookahead score of a candidate with children's outlook o: ln(1 + gain) plus
// lookahead_alpha times the outlook's log, less a discount that grows with the node's depth, its
// imbalance and the number of candidate features, and shrinks with its share of the root's
// hessian; minus infinity for a candidate that does not gain.
double lookahead_score(const NodeContext& node, const SplitCandidate& c, double outlook) {
  const GrowParams& p = *node.params;
  const double g = c.gain;
  if (!finite_positive(g)) return -kInf;
  const double H = node.hess_sum;
  const double r = clamp_keep_nan(H / std::fmax(node.root_hess_sum, 1e-12), 1e-9, 1.0);
  const double left_hess = std::isfinite(c.left_hess_sum)
                               ? c.left_hess_sum
                               : left_hess_over_rows(c, *node.data, node.hess, node.rows);
  const double right_hess = H - left_hess;
  const double q =
      std::isfinite(left_hess) && std::isfinite(right_hess) ? std::min(left_hess, right_hess) : 0.0;
  const double beta = H <= 0.0 ? 0.0 : 2.0 * clamp_keep_nan(q / H, 0.0, 0.5);
  const double d = std::fmin(1.0, static_cast<double>(node.depth + 1) /
                                      static_cast<double>(std::max<uint64_t>(p.max_depth, 1)));
  const double u = std::fmax(1.0 - beta, 0.0) * d / std::sqrt(r);
  const uint64_t k = node.features.size();
  const double t = std::fmax(
      0.0, std::log(1.0 + std::fmax(outlook, 0.0)) - 0.53 * u -
               0.23 * std::log(static_cast<double>(std::max<uint64_t>(k, 2))) / std::log(65.0));
  return std::log(1.0 + g) + p.lookahead_alpha * t;
}

// Node rows from which a node looks ahead.
constexpr std::size_t kLeastLookaheadRows = 16;

// Node rows from which a node's lookahead candidates are scored on the pool, a task each:
// scoring one partitions the node's rows and searches both children, tens of microseconds
// there, where a parallel region costs a few.
constexpr uint64_t kParallelLookaheadRows = 1024;

// The same over the node's gathered codes, where scoring a candidate is its feature's scan, one
// pass over the node's codes and a walk of its smaller child: a few microseconds from a few
// hundred rows.
constexpr uint64_t kParallelCodesRows = 256;

// Node rows from which the incumbent is split beside the other candidates even when its children
// are walked only if another candidate gains.
constexpr uint64_t kEarlySplitRows = 4096;

// Node rows from which the candidates' sides are packed in one pass over the node's codes before
// their partitions, rather than read in each partition's own pass.
constexpr uint64_t kPackedSidesRows = 4096;

// Node rows per task of the gradients' gather.
constexpr std::size_t kGatherChunkRows = 4096;

// The node's gradients gathered (pairs[i] for the node's i-th row). The gather of a large node
// is a random read per row: split among the threads.
void gather_node_pairs(const NodeContext& node, FillLaterVector<GradHess>& pairs) {
  pairs.resize(node.rows.size());
  parallel_for_chunks(node.rows.size(), kGatherChunkRows, [&](std::size_t begin, std::size_t end) {
    gather_grad_hess(node.grad, node.hess, node.rows.subspan(begin, end - begin),
                     pairs.data() + begin);
  });
}

// One candidate of the lookahead: the best split of its feature alone and its score, or none
// when that split does not gain.
struct LookaheadCandidate {
  SplitCandidate split;
  double score = 0.0;
  bool gains = false;
  bool walked = false;  // its children were walked from the node's codes
};

// The node's features but `incumbent`, in order: the features of tasks 1, 2, ... of a parallel
// lookahead (task 0 scores the incumbent).
std::vector<uint64_t> lookahead_tasks(const NodeContext& node, uint64_t incumbent) {
  std::vector<uint64_t> tasks;
  for (const uint64_t f : node.features) {
    if (f != incumbent) tasks.push_back(f);
  }
  return tasks;
}

// Compares a parallel lookahead's candidates (scored[0] the incumbent's score, scored[j] the
// candidate of task j) as the serial walk of the node's features compares them: a candidate
// replaces the split standing when it gains and scores strictly higher. That walk skips the
// feature of the split standing at its turn, so the incumbent's own feature is scored (by
// late(f)) only when an earlier candidate has replaced the incumbent. Returns the task whose
// scratch holds the walked children of the split that stands (0 for the incumbent and for the
// late candidate), or none when its children were not walked.
template <class Late>
std::optional<std::size_t> take_best_lookahead(const NodeContext& node, uint64_t incumbent,
                                               std::vector<LookaheadCandidate>& scored,
                                               SplitCandidate& best, Late&& late) {
  double best_score = scored[0].score;
  std::optional<std::size_t> source;
  if (scored[0].walked) source = 0;
  std::size_t next_task = 1;
  for (const uint64_t f : node.features) {
    LookaheadCandidate late_candidate;
    LookaheadCandidate* c = &late_candidate;
    std::size_t task = 0;
    if (f == incumbent) {
      if (f == best.feature) continue;
      late_candidate = late(f);
    } else {
      task = next_task++;
      c = &scored[task];
      if (f == best.feature) continue;
    }
    if (c->gains && c->score > best_score) {
      best = std::move(c->split);
      best_score = c->score;
      source = c->walked ? std::optional<std::size_t>(task) : std::nullopt;
    }
  }
  return source;
}

// The lookahead over the node's gathered codes and gradients: each candidate is first split
// (its feature's scan, its rows' partition), then the children it needs are walked and scanned,
// then each is scored. Each step finds the bits of the row scans: the candidates' scans read sums
// that add each bin's rows in the node's order, the children's walks add each bin's rows in the
// order the partition leaves them.
class CodesLookahead {
 public:
  CodesLookahead(const NodeContext& node, ArbitrationScratch& scratch, LookaheadShared& shared,
                 uint64_t lookahead_seed)
      : node_(node),
        p_(*node.params),
        scratch_(scratch),
        shared_(shared),
        seed_(lookahead_seed),
        gathered_{node.data, node.rows,     scratch.node_pairs, &scratch.node_codes,
                  {},        node.grad_sum, node.hess_sum,      node.min_child_weight},
        from_sums_(!(p_.random_strength > 0.0)),
        child_settings_{node_split_settings(p_, node.min_child_weight, 0.0, lookahead_seed + 101),
                        node_split_settings(p_, node.min_child_weight, 0.0, lookahead_seed + 202)} {
    // A candidate's scan scores what the row scan does from the node's sums unless it scores
    // under noise; the node's sums are then summed once for every candidate.
    if (from_sums_) {
      sum_lookahead_node(gathered_, scratch.node_positions, scratch.node_sums);
      gathered_.node_sums = scratch.node_sums;
    }
  }

  // The best split of feature f alone in the node, as the row scan finds it.
  SplitCandidate split_of(uint64_t f, LookaheadScratch& s) const {
    SplitSettings settings =
        node_split_settings(p_, node_.min_child_weight, p_.random_strength, seed_ + 17 * f + 7);
    settings.interval_splits = node_.interval;
    if (!from_sums_) {
      s.scan_grad.assign(node_.stride, 0.0);
      s.scan_hess.assign(node_.stride, 0.0);
      const GatheredRows rows{node_.data, node_.rows, scratch_.node_pairs, node_.grad_sum,
                              node_.hess_sum};
      return scan_feature_from_pairs(rows, f, s.scan_grad, s.scan_hess, settings,
                                     monotone_sign(settings, f));
    }
    const std::vector<uint64_t>& features = scratch_.node_codes.features;
    const auto at = std::find(features.begin(), features.end(), f);
    // A feature of fewer than 2 bins is not gathered: its scan finds no split.
    if (at == features.end()) return no_split_candidate(f);
    const auto j = static_cast<std::size_t>(at - features.begin());
    if (lookahead_node_splits_nothing(scratch_.node_codes, j)) return no_split_candidate(f);
    s.children.scan_sums[0].resize(scratch_.node_sums.size());
    return scan_lookahead_node_feature(gathered_, j, scratch_.node_sums, s.children.scan_sums[0],
                                       settings);
  }

  // Splits a candidate's children; false when its outlook is 0 without a scan. Without
  // `with_right` the right child's positions wait (split_lookahead_children).
  bool split_children(const SplitCandidate& c, LookaheadScratch& s, bool with_right = true) const {
    return finite_positive(c.gain) &&
           split_lookahead_children(gathered_, c, s.children, with_right);
  }

  // The candidate's side as a function of its feature's code, into s (lookahead_code_sides).
  bool code_sides(const SplitCandidate& c, LookaheadScratch& s) const {
    return lookahead_code_sides(gathered_, c, s.children);
  }

  // Packs the sides of the listed candidates (pack_lookahead_sides).
  void pack_sides(std::span<LookaheadChildScratch* const> candidates) const {
    pack_lookahead_sides(gathered_, candidates, scratch_.packed_sides);
  }

  // Walks and scans the `which` children of the listed candidates.
  void scan_children(std::span<LookaheadChildScratch* const> split,
                     uint8_t which = kBothChildren) const {
    scan_lookahead_children(gathered_, split, child_settings_, which);
  }

  // Whether a child's outlook may be bounded from its sibling's walk before it is walked.
  bool boundable() const {
    return from_sums_ && lookahead_children_boundable(gathered_, child_settings_[1]);
  }

  // Whether the chosen split's walked children are kept for their own lookahead.
  bool carries() const { return from_sums_ && node_.depth + 2 < p_.max_depth; }

  // The slack of the node's sums, for child_bound: from the magnitudes of the tree's root,
  // summed at the root (its rows hold every node's of the tree), else from the node's own.
  LookaheadSumSlack sum_slack() const {
    std::optional<LookaheadMagnitudes>& tree = shared_.tree_magnitudes;
    if (tree.has_value()) return lookahead_sum_slack(gathered_, *tree);
    const LookaheadMagnitudes own = lookahead_magnitudes(gathered_);
    if (node_.depth == 0) tree = own;
    return lookahead_sum_slack(gathered_, own);
  }

  // An upper bound on the outlook of a candidate's child c, its sibling scanned.
  double child_bound(const LookaheadScratch& s, int c, const LookaheadSumSlack& slack) const {
    return lookahead_child_bound(gathered_, s.children, c, child_settings_[c], slack);
  }

  // The score of a candidate with children's outlook o.
  double score_with(const SplitCandidate& c, double outlook) const {
    return lookahead_score(node_, c, outlook);
  }

  // The score of a candidate whose children were scanned (walked) or are not to be.
  double score(const SplitCandidate& c, const LookaheadScratch& s, bool walked) const {
    return lookahead_score(node_, c, walked ? lookahead_children_outlook(s.children) : 0.0);
  }

  // The candidate of feature f, split, scanned and scored on its own.
  LookaheadCandidate candidate(uint64_t f, LookaheadScratch& s) const {
    LookaheadCandidate out;
    out.split = split_of(f, s);
    if (!finite_positive(out.split.gain)) return out;
    const bool walked = split_children(out.split, s);
    if (walked) {
      LookaheadChildScratch* one = &s.children;
      scan_children(std::span<LookaheadChildScratch* const>(&one, 1));
    }
    out.score = score(out.split, s, walked);
    out.gains = true;
    out.walked = walked;
    return out;
  }

  // Leaves the children of the chosen split, walked in scratch `s`, to be kept for the
  // children's own lookahead (keep_lookahead_carries): only where they will read them (node
  // sums, children that look ahead in turn).
  void keep_children(const LookaheadScratch& s) const {
    if (!carries()) return;
    scratch_.kept_node = gathered_;
    scratch_.kept_children = &s.children;
  }

 private:
  const NodeContext& node_;
  const GrowParams& p_;
  ArbitrationScratch& scratch_;
  LookaheadShared& shared_;
  uint64_t seed_;
  LookaheadChildren gathered_;
  bool from_sums_;
  SplitSettings child_settings_[2];
};

// What the walks of a candidate's children came to (LookaheadRound::walked): not split (its
// outlook is 0 without a scan); its outlook known (both children scanned, or one, the other's
// bound not above it); or outranked by the incumbent without the second walk.
constexpr uint8_t kNotWalked = 0;
constexpr uint8_t kWalked = 1;
constexpr uint8_t kOutranked = 2;

// The candidates of one node's lookahead (0 the incumbent, j > 0 the feature of task j) and what
// their first walks take: both children, or, where the node allows bounds, only the smaller
// child, whose sums bound the other's outlook (from the node's sums less its own).
struct LookaheadRound {
  std::vector<LookaheadCandidate> scored;
  std::vector<uint8_t> walked;
  std::vector<uint8_t> first;  // the children of the first walks (kLeftChild...), 0 for none
  std::vector<double> bounds;  // of one child walked: the other's bound
  LookaheadSumSlack slack;
};

// Walks and scans the children of candidate j's first walk (round.first), in the task that split
// it: beside the other candidates' splits and walks and the kept incumbent's. Both children
// walked leave the candidate walked; one leaves the other to its bound.
void walk_first_children(const CodesLookahead& look, std::size_t j, LookaheadRound& round,
                         ArbitrationScratch& scratch) {
  if (round.first[j] == 0) return;
  LookaheadChildScratch* one = &scratch.lookahead[j].children;
  look.scan_children(std::span<LookaheadChildScratch* const>(&one, 1), round.first[j]);
  if (round.first[j] == kBothChildren) round.walked[j] = kWalked;
}

// The candidates' scans (round.scored, the incumbent's given), and the sides of those that gain,
// packed in one pass over the node's codes (pack_lookahead_sides), which each partition then
// reads instead of making a pass over the codes of its own.
void pack_candidate_sides(const CodesLookahead& look, const SplitCandidate& incumbent,
                          std::span<const uint64_t> features, LookaheadRound& round,
                          ArbitrationScratch& scratch, std::size_t grain) {
  const std::size_t n = round.scored.size();
  parallel_for(n, grain, [&](std::size_t j) {
    LookaheadScratch& s = scratch.lookahead[j];
    if (j == 0) {
      if (finite_positive(incumbent.gain)) look.code_sides(incumbent, s);
      return;
    }
    LookaheadCandidate& c = round.scored[j];
    c.split = look.split_of(features[j - 1], s);
    c.gains = finite_positive(c.split.gain);
    if (c.gains) look.code_sides(c.split, s);
  });
  std::vector<LookaheadChildScratch*> sided;
  for (std::size_t j = 0; j < n; ++j) {
    const bool gains = j == 0 ? finite_positive(incumbent.gain) : round.scored[j].gains;
    LookaheadChildScratch& children = scratch.lookahead[j].children;
    if (gains && children.own != kNoOwnFeature) sided.push_back(&children);
  }
  if (sided.size() >= 2) look.pack_sides(sided);
}

// Splits the candidates of the other features (their scans, their children's positions, the
// smaller child's with the bounds) at once, with the incumbent when its children will be kept:
// they are split and walked then whatever the scores. The slack of the bounds is summed beside
// them.
void split_lookahead_candidates(const CodesLookahead& look, const NodeContext& node,
                                const SplitCandidate& incumbent, std::span<const uint64_t> features,
                                LookaheadRound& round, ArbitrationScratch& scratch) {
  const std::size_t n = round.scored.size();
  const bool bounded = look.boundable();
  const bool carries = look.carries();
  const std::size_t grain = node.rows.size() >= kParallelCodesRows ? 1 : n + 1;
  const bool packs = node.rows.size() >= kPackedSidesRows;
  if (packs) pack_candidate_sides(look, incumbent, features, round, scratch, grain);
  parallel_for(n + 1, grain, [&](std::size_t j) {
    if (j == n) {
      if (bounded) round.slack = look.sum_slack();
      return;
    }
    LookaheadScratch& s = scratch.lookahead[j];
    if (j == 0) {
      // The children of the incumbent are walked whatever the scores when they will be kept: at
      // once, beside the other candidates' scans (the walk's tasks nest in this one).
      if (carries && look.split_children(incumbent, s)) {
        LookaheadChildScratch* one = &s.children;
        look.scan_children(std::span<LookaheadChildScratch* const>(&one, 1));
        round.first[0] = kBothChildren;
        round.walked[0] = kWalked;
      }
      // Otherwise they are walked only when another candidate gains, as one does in nearly
      // every large node: its split is taken here already.
      if (!carries && node.rows.size() >= kEarlySplitRows && look.split_children(incumbent, s)) {
        round.first[0] = kBothChildren;
      }
      return;
    }
    LookaheadCandidate& c = round.scored[j];
    if (!packs) {
      c.split = look.split_of(features[j - 1], s);
      c.gains = finite_positive(c.split.gain);
    }
    if (!c.gains) return;
    if (!bounded) {
      if (look.split_children(c.split, s)) round.first[j] = kBothChildren;
      walk_first_children(look, j, round, scratch);
      return;
    }
    // The smaller child is walked first. The rows' counts come with their positions, so the
    // hessian sums, known, choose which positions to take: the left rows' alone (the right
    // rows' order costs a pass more) when the left child looks the smaller, else both. A child of
    // fewer than 2 rows is never scanned: its sibling is walked.
    const double left_hess = c.split.left_hess_sum;
    const bool right_looks_smaller =
        std::isfinite(left_hess) && node.hess_sum - left_hess < left_hess;
    if (!look.split_children(c.split, s, right_looks_smaller)) return;
    const std::size_t left_rows = s.children.positions[0].size();
    const std::size_t right_rows = s.children.right_rows;
    bool right_first = left_rows < 2;
    if (right_looks_smaller)
      right_first = right_first || (right_rows < left_rows && right_rows >= 2);
    if (right_first) {
      if (s.children.right_pending) look.split_children(c.split, s, true);
      round.first[j] = kRightChild;
    } else {
      round.first[j] = kLeftChild;
    }
    walk_first_children(look, j, round, scratch);
  });
}

// Bounds the other child of candidate j, one child of which was walked (round.first), from the
// node's sums less its sibling's. When the bound does not exceed the walked child's outlook, the
// candidate's outlook is the walked child's, and the other's positions are dropped (neither read
// nor carried). Otherwise, with the incumbent's exact score given, a candidate the bound cannot
// lift above it is outranked: it cannot replace the incumbent (the split standing only rises
// from it). The bound is kept for settle_lookahead_candidates.
void bound_lookahead_candidate(const CodesLookahead& look, std::size_t j,
                               const double* incumbent_score, LookaheadRound& round,
                               ArbitrationScratch& scratch) {
  LookaheadScratch& s = scratch.lookahead[j];
  const int c = round.first[j] == kLeftChild ? 1 : 0;  // the child still unknown
  const double known = lookahead_child_outlook(s.children, 1 - c);
  const double bound = look.child_bound(s, c, round.slack);
  round.bounds[j] = bound;
  if (std::isfinite(bound) && bound <= known) {
    s.children.positions[c] = {};
    s.children.right_pending = false;
    round.walked[j] = kWalked;
    return;
  }
  // The score grows with the outlook, which is at most the larger of the known child's and
  // the bound.
  if (incumbent_score != nullptr && std::isfinite(bound) &&
      look.score_with(round.scored[j].split, bound) <= *incumbent_score) {
    round.walked[j] = kOutranked;
    round.scored[j].score = -kInf;
  }
}

// Settles the candidates that bound_lookahead_candidate left open: outranked when their bound
// cannot lift them above the incumbent's score (exact), else their other child is walked too.
// Each candidate is a task of the pool, its walk nested in it.
void settle_lookahead_candidates(const CodesLookahead& look, const NodeContext& node,
                                 double incumbent_score, LookaheadRound& round,
                                 ArbitrationScratch& scratch) {
  std::vector<std::size_t> open;
  for (std::size_t j = 1; j < round.scored.size(); ++j) {
    if (round.walked[j] == kNotWalked && round.first[j] != 0 && round.first[j] != kBothChildren) {
      open.push_back(j);
    }
  }
  const std::size_t grain = node.rows.size() >= kParallelCodesRows ? 1 : open.size();
  parallel_for(open.size(), grain, [&](std::size_t i) {
    const std::size_t j = open[i];
    LookaheadScratch& s = scratch.lookahead[j];
    const int c = round.first[j] == kLeftChild ? 1 : 0;  // the child still unknown
    const double bound = round.bounds[j];
    if (std::isfinite(bound) && look.score_with(round.scored[j].split, bound) <= incumbent_score) {
      round.walked[j] = kOutranked;
      round.scored[j].score = -kInf;
      return;
    }
    if (c == 1 && s.children.right_pending) look.split_children(round.scored[j].split, s, true);
    LookaheadChildScratch* one = &s.children;
    look.scan_children(std::span<LookaheadChildScratch* const>(&one, 1),
                       c == 0 ? kLeftChild : kRightChild);
    round.walked[j] = kWalked;
  });
}

// When another candidate gains (each walked its first children as it was split): walks the
// incumbent's children when they were not walked with the candidates, bounds the candidates of one
// child walked against the incumbent's score, settles them (settle_lookahead_candidates) and
// scores every candidate. When no candidate but the incumbent gains, the incumbent stands
// whatever the scores: none is taken.
void scan_lookahead_candidates(const CodesLookahead& look, const NodeContext& node,
                               const SplitCandidate& incumbent, LookaheadRound& round,
                               ArbitrationScratch& scratch) {
  const std::size_t n = round.scored.size();
  bool contested = false;
  for (std::size_t j = 1; j < n; ++j) contested = contested || round.scored[j].gains;
  if (!contested) return;  // the kept incumbent's children are walked already
  LookaheadScratch& own = scratch.lookahead[0];
  if (round.walked[0] != kWalked) {
    if (round.first[0] == 0 && look.split_children(incumbent, own)) round.first[0] = kBothChildren;
    if (round.first[0] == kBothChildren) walk_first_children(look, 0, round, scratch);
  }
  const double incumbent_score = look.score(incumbent, own, round.walked[0] == kWalked);
  round.bounds.assign(n, kInf);
  for (std::size_t j = 1; j < n; ++j) {
    if (round.first[j] == kLeftChild || round.first[j] == kRightChild) {
      bound_lookahead_candidate(look, j, &incumbent_score, round, scratch);
    }
  }
  settle_lookahead_candidates(look, node, incumbent_score, round, scratch);
  round.scored[0].score = incumbent_score;
  for (std::size_t j = 1; j < n; ++j) {
    LookaheadCandidate& c = round.scored[j];
    if (c.gains && round.walked[j] != kOutranked) {
      c.score = look.score(c.split, scratch.lookahead[j], round.walked[j] == kWalked);
    }
  }
}

// The lookahead of `best` over the node's gathered codes, as `lookahead` decides it: the
// incumbent's score and every other feature's candidate at once, then compared in candidate
// order (take_best_lookahead).
void lookahead_from_codes(const NodeContext& node, SplitCandidate& best,
                          ArbitrationScratch& scratch, LookaheadShared& shared,
                          uint64_t lookahead_seed) {
  const CodesLookahead look(node, scratch, shared, lookahead_seed);
  const uint64_t incumbent = best.feature;
  const std::vector<uint64_t> tasks = lookahead_tasks(node, incumbent);
  const std::size_t n = tasks.size() + 1;
  if (scratch.lookahead.size() < n) scratch.lookahead.resize(n);
  // Sides packed at another node are not this one's.
  for (LookaheadScratch& s : scratch.lookahead) s.children.packed = nullptr;
  LookaheadRound round;
  round.scored.resize(n);
  round.walked.assign(n, kNotWalked);
  round.first.assign(n, 0);
  split_lookahead_candidates(look, node, best, tasks, round, scratch);
  scan_lookahead_candidates(look, node, best, round, scratch);
  for (std::size_t j = 0; j < n; ++j) round.scored[j].walked = round.walked[j] == kWalked;
  const std::optional<std::size_t> source =
      take_best_lookahead(node, incumbent, round.scored, best,
                          [&](uint64_t f) { return look.candidate(f, scratch.lookahead[0]); });
  if (!source.has_value()) return;
  const LookaheadChildScratch& chosen = scratch.lookahead[*source].children;
  look.keep_children(scratch.lookahead[*source]);
  if (chosen.own != kNoOwnFeature && !chosen.positions[0].empty() &&
      chosen.positions[0].size() + chosen.positions[1].size() == node.rows.size()) {
    scratch.partitioned = &chosen;
    scratch.partitioned_split = best;
  }
}

// Whether two candidates test the same feature's codes the same way.
bool same_code_test(const SplitCandidate& a, const SplitCandidate& b) {
  return !a.is_oblique && !b.is_oblique && !a.is_cat_pair && !b.is_cat_pair &&
         a.feature == b.feature && a.is_categorical == b.is_categorical &&
         a.missing_goes_left == b.missing_goes_left &&
         (a.is_categorical ? a.left_mask == b.left_mask : a.threshold_bin == b.threshold_bin);
}

}  // namespace

void lookahead(const NodeContext& node, SplitCandidate& best, ArbitrationScratch& scratch,
               LookaheadShared& shared, PartitionScratch& part) {
  const GrowParams& p = *node.params;
  const uint64_t k = node.features.size();
  scratch.partitioned = nullptr;
  scratch.kept_children = nullptr;
  if (node.depth == 0) shared.start_tree();  // a new tree: new gradients
  if (!(p.lookahead_alpha > 0.0 && node.depth + 1 < p.max_depth && k >= 2 &&
        node.rows.size() >= kLeastLookaheadRows && best.gain > 0.0)) {
    return;
  }
  const uint64_t lookahead_seed = p.seed + node.node + 31 * node.depth;
  // Without split pessimism or leaf extras, every candidate's children are walked from the
  // node's codes, gathered once with the node's gradients.
  // The node's own sums are summed beside its gather when its candidates' scans read them.
  const LookaheadNodeSums beside{&scratch.node_positions, &scratch.node_sums};
  if (plain_row_search(node) && !p.leaf_extras &&
      gather_lookahead_codes(*node.data, row_gradients(node), node.features, shared.carries,
                             scratch.node_pairs, scratch.node_codes,
                             p.random_strength > 0.0 ? nullptr : &beside)) {
    lookahead_from_codes(node, best, scratch, shared, lookahead_seed);
    return;
  }
  if (plain_row_search(node)) gather_node_pairs(node, scratch.node_pairs);
  const GatheredRows node_rows{node.data, node.rows, scratch.node_pairs, node.grad_sum,
                               node.hess_sum};
  auto score = [&](const SplitCandidate& c, LookaheadScratch& s, PartitionScratch& ps) {
    return lookahead_score(node, c, lookahead_child_gains(node, c, lookahead_seed, s, ps));
  };
  auto candidate = [&](uint64_t f, LookaheadScratch& s, PartitionScratch& ps) {
    LookaheadCandidate out;
    s.scan_grad.assign(node.stride, 0.0);
    s.scan_hess.assign(node.stride, 0.0);
    SplitSettings settings = node_split_settings(p, node.min_child_weight, p.random_strength,
                                                 lookahead_seed + 17 * f + 7);
    settings.interval_splits = node.interval;
    // The search of one feature keeps that feature's scan when it gains (a finite positive gain
    // is strictly greater than the no-split's); the scan reads the node's rows gathered once for
    // every candidate.
    if (plain_row_search(node)) {
      out.split = scan_feature_from_pairs(node_rows, f, s.scan_grad, s.scan_hess, settings,
                                          monotone_sign(settings, f));
    } else {
      out.split = find_best_split_from_rows(node, settings, std::span<const uint64_t>(&f, 1),
                                            s.scan_grad, s.scan_hess);
    }
    if (!finite_positive(out.split.gain)) return out;
    out.score = score(out.split, s, ps);
    out.gains = true;
    return out;
  };
  if (node.rows.size() < kParallelLookaheadRows || current_thread_count() <= 1) {
    if (scratch.lookahead.empty()) scratch.lookahead.resize(1);
    LookaheadScratch& s = scratch.lookahead[0];
    double best_score = score(best, s, part);
    for (const uint64_t f : node.features) {
      if (f == best.feature) continue;
      LookaheadCandidate c = candidate(f, s, part);
      if (c.gains && c.score > best_score) {
        best = std::move(c.split);
        best_score = c.score;
      }
    }
    return;
  }
  // The incumbent's score and every other feature's candidate at once, then compared as the
  // serial walk above compares them.
  const uint64_t incumbent = best.feature;
  const std::vector<uint64_t> tasks = lookahead_tasks(node, incumbent);
  if (scratch.lookahead.size() < tasks.size() + 1) scratch.lookahead.resize(tasks.size() + 1);
  std::vector<LookaheadCandidate> scored = parallel_map(tasks.size() + 1, 1, [&](std::size_t j) {
    LookaheadScratch& s = scratch.lookahead[j];
    if (j == 0) {
      LookaheadCandidate c;
      c.score = score(best, s, s.part);
      return c;
    }
    return candidate(tasks[j - 1], s, s.part);
  });
  take_best_lookahead(node, incumbent, scored, best,
                      [&](uint64_t f) { return candidate(f, scratch.lookahead[0], part); });
}

bool lookahead_partitioned(const ArbitrationScratch& scratch, const SplitCandidate& best,
                           std::size_t n) {
  const LookaheadChildScratch* chosen = scratch.partitioned;
  return chosen != nullptr && same_code_test(best, scratch.partitioned_split) &&
         chosen->positions[0].size() + chosen->positions[1].size() == n;
}

bool lookahead_partition(ArbitrationScratch& scratch, const SplitCandidate& best, std::size_t n,
                         std::span<const uint32_t> (&positions)[2]) {
  const bool partitioned = lookahead_partitioned(scratch, best, n);
  if (partitioned) {
    positions[0] = scratch.partitioned->positions[0];
    positions[1] = scratch.partitioned->positions[1];
  }
  scratch.partitioned = nullptr;
  return partitioned;
}

void keep_lookahead_carries(ArbitrationScratch& scratch, LookaheadShared& shared) {
  if (scratch.kept_children == nullptr) return;
  keep_lookahead_children(scratch.kept_node, *scratch.kept_children, kLeastLookaheadRows,
                          shared.carries);
  scratch.kept_children = nullptr;
}

void arbitrate_interval(const NodeContext& node, SplitCandidate& best,
                        ArbitrationScratch& scratch) {
  const GrowParams& p = *node.params;
  const BinnedData& data = *node.data;
  const uint64_t n = node.rows.size();
  const bool numeric_feature = !is_categorical(data, best.feature);
  if (!(best.is_categorical && !best.is_cat_pair && numeric_feature && node.interval && n >= 96 &&
        finite_positive(best.gain))) {
    return;
  }
  const RowGradients audit = row_gradients(node);
  SplitCandidate plain = find_best_split_from_histograms(
      *node.histogram, node.features, data, &audit, {node.grad_sum, node.hess_sum},
      node_split_settings(p, node.min_child_weight, p.random_strength, p.seed + node.depth),
      p.feature_gain_prior);
  if (!finite_positive(plain.gain) || plain.is_oblique || plain.is_cat_pair) return;

  const uint64_t s =
      (node.node * 0xBF58476D1CE4E5B9ull) ^ p.seed ^ (node.depth * 0x9E3779B97F4A7C15ull);
  std::vector<uint32_t>& subset = scratch.subset;
  subset.clear();
  for (const uint32_t row : node.rows) {
    if (((static_cast<uint64_t>(row) * 0xD6E8FD9D50D51735ull + s) >> 63) == 0) {
      subset.push_back(row);
    }
  }
  if (subset.size() < 48 || subset.size() >= n) return;
  const auto [g_sub, h_sub] = sum_grad_hess_over_rows(node.grad, node.hess, subset);
  const NodeRows held_out = with_rows(node, subset, g_sub, h_sub);
  auto gain_on_subset = [&](const SplitCandidate& c) {
    return held_out_split_gain(node, held_out, p.lambda, p.l1, node.min_child_weight, c);
  };
  const double g_interval = gain_on_subset(best);
  const double g_plain = gain_on_subset(plain);
  if (std::isfinite(g_interval) && g_interval > 1.15 * std::fmax(g_plain, 0.0) + 1e-12) return;
  best = std::move(plain);
}

std::optional<std::size_t> held_out_arbitration(const NodeContext& node, const SplitCandidate& c,
                                                std::span<uint32_t> held_out,
                                                PartitionScratch& part) {
  const auto [g_h, h_h] = sum_grad_hess_over_rows(node.grad, node.hess, held_out);
  const std::size_t n_left = partition_rows(held_out, c, *node.data, part);
  const auto [g_left, h_left] =
      sum_grad_hess_over_rows(node.grad, node.hess, held_out.first(n_left));
  const double g_right = g_h - g_left;
  const double h_right = h_h - h_left;
  const double lambda = node.params->lambda;
  // The plain second-order gain on rows the split never saw: no 1/2, no gamma, no L1.
  const double gain = g_left * g_left / (h_left + lambda) + g_right * g_right / (h_right + lambda) -
                      g_h * g_h / (h_h + lambda);
  if (!finite_positive(gain)) return std::nullopt;
  return n_left;
}

}  // namespace orvane
