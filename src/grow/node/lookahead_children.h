// The lookahead's outlook of a candidate's children from one gather of the node: the best gain
// of either child over the node's candidate features, as the row scans of the child would find
// it, bit for bit.
//
// A row scan sums each bin of each feature in the child's row order, one feature after another,
// and so walks the child's rows once per feature, each walk a chain of dependent additions into
// the few bins of a feature of few levels. Here the node's codes of its candidate features are
// gathered once, row by row, for all of its candidates; a child is then walked once, every row
// adding its gradients to one bin of every feature. Each bin still receives the same rows in the
// same order, from zero, so every sum (and every gain scanned from them) keeps its bits; the
// features' chains merely overlap.
//
// Two sums are known without a walk, for the same reason: a left child's sums of its
// candidate's own feature are the node's (the left rows keep the node's order, and every row of
// a bin sent left goes left), and a node's own sums, codes and gradients are its parent's walk
// of it as the chosen split's child (the grower's partition leaves its rows in that order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/scratch_buffer.h"
#include "platform/spin_mutex.h"
#include "split/histogram/histogram.h"
#include "split/histogram/node_rows.h"
#include "split/scan/split_settings.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// What a carry holds of a gathered feature's sums (LookaheadCarry::summed).
constexpr uint8_t kNotSummed = 0;
constexpr uint8_t kSummed = 1;
// Not summed, and not to be: the node's rows have one code of the feature that a scan can split
// at (a numeric feature's last bin, or one category) besides missing ones, so its scan in the
// node finds no split whatever the sums (the right child of a split on the feature that sends
// only that code right).
constexpr uint8_t kSplitsNothing = 2;

// A child's gathered codes, gradients and node sums, kept from its parent's lookahead for its
// own: the node whose rows these are, in this order, with these gathered features, has these
// codes and gradients (its parent's, at the child's positions), and these sums of the features
// marked summed (a child's walk may leave its parent's own feature out).
struct LookaheadCarry {
  std::vector<uint64_t> features;
  FillLaterVector<uint32_t> rows;
  FillLaterVector<uint16_t> codes;
  FillLaterVector<uint8_t> bytes;  // the codes when they are of one byte (LookaheadNodeCodes)
  FillLaterVector<GradHess> pairs;
  std::vector<double> sums;
  std::vector<uint8_t> summed;
  uint64_t kept_at = 0;  // the order in which the live carries were kept (the oldest goes first)
};

// Carries a list keeps at most while the tree grows depth first: that growth leaves at most two a
// level unclaimed.
constexpr std::size_t kMostLookaheadCarries = 16;

// One tree's carries, which its nodes take and keep while subtrees grow at the same time: each
// step holds the list's lock only to move an entry in or out, never while it reads or fills one
// (those read and write rows on the pool).
//
// Spent entries stay as spares: their buffers, as large as a node's rows, serve the next carry
// kept instead of being freed and faulted in again. At most `most` entries are live; keeping one
// more makes the oldest a spare, and the list holds at most `most` entries in all.
class LookaheadCarries {
 public:
  explicit LookaheadCarries(std::size_t most = kMostLookaheadCarries) : most_(most) {}

  // The live carry of the node's rows (compared whole) and gathered features, out of the list;
  // null when none fits.
  std::unique_ptr<LookaheadCarry> take(std::span<const uint32_t> rows,
                                       const std::vector<uint64_t>& features);
  // An entry to fill for a new carry: a spare's buffers when the list has one.
  std::unique_ptr<LookaheadCarry> entry();
  // Keeps a filled entry live, as the newest.
  void keep(std::unique_ptr<LookaheadCarry> carry);
  // Gives an entry back as a spare (dropped when the list is full).
  void spare(std::unique_ptr<LookaheadCarry> carry);
  // Makes every live carry a spare: a new tree's gradients fit none of them.
  void retire();
  // Sets the most live carries (and entries in all); the oldest beyond it become spares.
  void set_most(std::size_t most);
  // How many carries are live.
  std::size_t live() const;

 private:
  // With the lock held: drops the oldest live carries beyond `most_`, and spares beyond what the
  // list may hold.
  void trim();

  mutable SpinMutex mutex_;
  std::vector<std::unique_ptr<LookaheadCarry>> live_;  // oldest first
  std::vector<std::unique_ptr<LookaheadCarry>> spares_;
  std::size_t most_;
  uint64_t next_kept_ = 0;
};

// A node's codes of the features a child's scan can split (two bins or more), in the node's
// candidate order, row by row. Feature j's bins are slots offsets[j] to offsets[j] + bins[j] of a
// child's sums (a gradient and a hessian sum each, side by side), its missing rows' sums the slot
// after them. The node's i-th row's entry for feature j is codes[i * features.size() + j]: its
// code, a missing code given as bins[j]; or, when `scaled`, where that code sends the row's
// gradients, index 2 * (offsets[j] + code) of the sums (used whenever every index fits the two
// bytes of an entry, which spares the walks an addition and a shift for every code).
//
// When every scaled entry fits one byte (a node of few slots), the entries are of one byte, in
// `bytes` (and `codes` is left unread): the partitions, walks and carries then stream half the
// bytes, and the same entries keep every walk's additions what they were.
struct LookaheadNodeCodes {
  std::vector<uint64_t> features;
  std::vector<uint32_t> bins;
  std::vector<uint32_t> offsets;
  uint64_t slots = 0;
  bool scaled = false;
  bool one_byte = false;
  FillLaterVector<uint16_t> codes;
  FillLaterVector<uint8_t> bytes;
  // Per gathered feature, whether a walk sums its first bin alone (a numeric feature of two bins
  // without missing codes, with scaled entries): no scan reads a numeric feature's last bin, and
  // with only one bin to sum its additions stay in a register instead of a chain through memory
  // (such a feature's last bin and missing slot are left at zero). first_bin_masks, 2 * slots
  // doubles indexed by entry, holds all ones at those features' first bins and zeros elsewhere,
  // so that a row's gradients masked by its entry add to the first bin's sum or add +0.
  std::vector<uint8_t> first_bin_only;
  std::vector<double> first_bin_masks;
  // The carry the codes came from, when they came from one (its sums and what they hold).
  bool from_carry = false;
  LookaheadCarry carry;
  // The node's own sums summed beside the gather (LookaheadNodeSums): sum_lookahead_node has
  // nothing left to sum.
  bool summed = false;
};

// Where gather_lookahead_codes may sum a node's own sums beside the gather, as
// sum_lookahead_node would (its working positions and its sums).
struct LookaheadNodeSums {
  FillLaterVector<uint32_t>* positions = nullptr;
  std::vector<double>* sums = nullptr;
};

// Marks a candidate whose side is not read from the node's codes (LookaheadChildScratch::own).
constexpr std::size_t kNoOwnFeature = static_cast<std::size_t>(-1);

// One candidate's children: their rows as positions in the node's list (partitioned as
// partition_rows leaves the rows), their sums, and what their walks and scans leave.
struct LookaheadChildScratch {
  std::vector<uint8_t> flags;        // per node row, whether the candidate sends it left
  FillLaterVector<uint32_t> left;    // the left rows' positions, in order
  FillLaterVector<uint32_t> stream;  // the swaps' queue of right rows; its tail is the right order
  std::span<const uint32_t> positions[2];  // left, right
  // The right child's rows, and whether their positions wait for split_lookahead_children with
  // the right rows (positions[1] is empty until then).
  std::size_t right_rows = 0;
  bool right_pending = false;
  double grad_sum[2] = {0.0, 0.0};
  double hess_sum[2] = {0.0, 0.0};
  // When the candidate's side is a function of its feature's code alone (a threshold or a set of
  // bins): the feature's index among the node's gathered ones, and per code (the missing code
  // last) whether it goes left. Else kNoOwnFeature.
  std::size_t own = kNoOwnFeature;
  std::vector<uint8_t> sides;
  // The rows' sides packed with other candidates' (pack_lookahead_sides): row i goes left when
  // bit packed_bit of packed[i] is set. Read only while own and sides are those packed.
  const uint16_t* packed = nullptr;
  uint32_t packed_bit = 0;
  std::size_t packed_own = kNoOwnFeature;
  std::vector<uint8_t> packed_sides;
  // Per child: the features its walk adds its rows to (places among the node's gathered ones);
  // its (gradient, hessian) sums, slot after slot; the same laid out as the scans read them (a
  // feature's gradient sums, then its hessian sums, in the feature's slots); and the best gain
  // of each feature.
  std::vector<uint32_t> walked[2];
  std::vector<double> sums[2];
  std::vector<double> scan_sums[2];
  std::vector<double> gains[2];
};

// Gathers the node's codes of its candidate features into `out`, and its rows' gradients into
// `pairs` (pairs[i] for the node's i-th row), in one pass over its rows; or takes both from the
// carry of `carries` that fits the node (its rows, in order, and its gathered features), which
// then leaves the list for out.carry. False (and `out` and `pairs` unusable) when the gather
// would not fit its limits: more than kMostLookaheadCodes codes, more than kMostLookaheadSlots
// slots over all candidates (features x slots), or a feature of 65,535 bins or more; nothing is
// read then. A code beyond its feature's bins (a missing code where the feature has none) is a
// fault, as it is to a row scan, and so is a row beyond the gradients.
//
// With `beside`, a node whose codes are gathered (not carried) of two chunks of rows or more also
// gets its own sums there, as sum_lookahead_node sums them, its walks following the gather's
// chunks instead of waiting for all of them; the codes are then marked summed.
bool gather_lookahead_codes(const BinnedData& data, const RowGradients& node,
                            std::span<const uint64_t> features, LookaheadCarries& carries,
                            FillLaterVector<GradHess>& pairs, LookaheadNodeCodes& out,
                            const LookaheadNodeSums* beside = nullptr);

// Codes a node's gather may hold (256 MiB of them).
constexpr uint64_t kMostLookaheadCodes = uint64_t{1} << 27;
// Slots the children's sums of a node's candidates may hold together (256 MiB of them, at 64
// bytes a slot: two children's sums and their scan layout).
constexpr uint64_t kMostLookaheadSlots = uint64_t{1} << 22;

// A node and its gathered rows, as the lookahead's walks read them.
struct LookaheadChildren {
  const BinnedData* data = nullptr;
  std::span<const uint32_t> rows;   // the node's rows
  std::span<const GradHess> pairs;  // their gradients: pairs[i] belongs to rows[i]
  const LookaheadNodeCodes* codes = nullptr;
  // The node's sums of its codes (sum_lookahead_node), when they were summed: empty otherwise.
  std::span<const double> node_sums;
  double grad_sum = 0.0;  // the node's totals
  double hess_sum = 0.0;
  double min_child_weight = 0.0;
};

// Splits the node's rows by a gaining candidate into `children` (positions and sums, the sums as
// child_sums gives them). False when the candidate's outlook is 0 without a scan: it sends every
// row one way, or a child falls short of the least child weight. Without `with_right` only the
// left child's positions are written (the right child's rows are only counted, right_pending);
// a second call with it writes both, the left ones as before.
bool split_lookahead_children(const LookaheadChildren& node, const SplitCandidate& candidate,
                              LookaheadChildScratch& children, bool with_right = true);

// The candidate's side as a function of its feature's code, into children.own and
// children.sides (kNoOwnFeature when it is not one); true when it is one.
bool lookahead_code_sides(const LookaheadChildren& node, const SplitCandidate& candidate,
                          LookaheadChildScratch& children);

// The sides of the listed candidates (each with its own feature, lookahead_code_sides) packed a
// bit each into one word a row, 16 candidates to a word, in one pass over the node's codes (in
// chunks of rows on the pool) instead of a pass each: `packed` holds a block of the node's rows
// per 16 candidates. split_lookahead_children then reads each candidate's side from its bit.
void pack_lookahead_sides(const LookaheadChildren& node,
                          std::span<LookaheadChildScratch* const> candidates,
                          std::vector<uint16_t>& packed);

// Which children scan_lookahead_children walks and scans.
constexpr uint8_t kLeftChild = 1;
constexpr uint8_t kRightChild = 2;
constexpr uint8_t kBothChildren = kLeftChild | kRightChild;

// Walks and scans the `which` children of every listed candidate (each split by
// split_lookahead_children), on the pool: each child of fewer than 2 rows is skipped, the others
// scanned over the node's features with settings[0] (left) or settings[1] (right), which must
// score no random strength (the row scans then score what a histogram scan does) and search no
// interval splits.
void scan_lookahead_children(const LookaheadChildren& node,
                             std::span<LookaheadChildScratch* const> candidates,
                             const SplitSettings (&settings)[2], uint8_t which = kBothChildren);

// The outlook the row scans give the children scanned by scan_lookahead_children: the larger of
// the children's best gains, each the first strictly greater of its features' gains in their
// order, floored at 0 (and 0 for a child not scanned or without a finite gain).
double lookahead_children_outlook(const LookaheadChildScratch& children);

// The same for child c alone (0 left, 1 right).
double lookahead_child_outlook(const LookaheadChildScratch& children, int c);

// How far a child's sums taken as the node's less its sibling's may stray from those its own walk
// adds up (lookahead_child_bound): bounds on the rounding of either way of summing, from the
// node's rows' absolute gradients and hessians.
struct LookaheadSumSlack {
  double grad = 0.0;
  double hess = 0.0;
};

// Whether lookahead_child_bound may bound the children's outlook in this node: the node's
// sums were summed, no feature is categorical, and the scans' gains are the plain second-order
// gain less only what never raises it (gamma, the missing penalty, the neighbour smoothing): no
// variance penalty, contrast gate or random strength.
bool lookahead_children_boundable(const LookaheadChildren& node, const SplitSettings& settings);

// The sums of the magnitudes of a node's gradients and of its hessians, raised for their own
// rounding: at least the exact sums over its rows, and so over the rows of any node below it in
// the same tree (its rows are among them, with the same gradients).
struct LookaheadMagnitudes {
  double grad = 0.0;
  double hess = 0.0;
};

// The magnitudes of the node's rows (one pass over their gathered gradients).
LookaheadMagnitudes lookahead_magnitudes(const LookaheadChildren& node);

// The slack of the node's rows from magnitudes at least theirs: the node's own or those of a
// node above it in the same tree.
LookaheadSumSlack lookahead_sum_slack(const LookaheadChildren& node,
                                      const LookaheadMagnitudes& magnitudes);

// The slack of the node's rows from their own magnitudes.
LookaheadSumSlack lookahead_sum_slack(const LookaheadChildren& node);

// An upper bound on the outlook the scan of a candidate's child c (0 left, 1 right) would give
// (lookahead_child_outlook(children, c) after its walk), from the node's sums less its sibling's,
// already walked and scanned, and the child's settings: every threshold of every feature (but
// those no scan of the child can split: for the right child, the candidate's own sending one code
// right; those the node's carry marks kSplitsNothing), with either missing side, is admitted when
// its sums could reach the least child weight and scored with the largest gradient sums and
// smallest hessian sums the slack allows, with a margin for the gain's own rounding. The
// neighbour smoothing, the missing penalty and the floor at 0 never raise a gain above that. The
// slack covers any order of the rows in either child. Infinity when it cannot tell (a sibling too
// small to have been scanned, sums that are not finite).
double lookahead_child_bound(const LookaheadChildren& node, const LookaheadChildScratch& children,
                             int c, const SplitSettings& settings, const LookaheadSumSlack& slack);

// The node's own sums of every gathered feature, summed as a row scan of the node sums them
// (each bin its rows in the node's order, from zero); sums as in LookaheadChildScratch.
// `positions` is working memory. When the node's codes came from a carry, the sums are the
// carry's, and only the features it lacks are summed, but for those it marks kSplitsNothing,
// whose sums stay unread (lookahead_node_splits_nothing).
void sum_lookahead_node(const LookaheadChildren& node, FillLaterVector<uint32_t>& positions,
                        std::vector<double>& sums);

// Whether the scan of gathered feature j in the node finds no split whatever its sums: the node's
// carry marked it kSplitsNothing (the sums of such a feature are not summed).
bool lookahead_node_splits_nothing(const LookaheadNodeCodes& codes, std::size_t j);

// Keeps the codes, gradients and sums of the children of `children` (a candidate whose children
// scan_lookahead_children walked: the node's chosen split) in `carries` for the children's own
// lookahead, each child of `least_rows` rows or more. A child's sums are its node sums: the
// same rows in the same order (the grower's partition leaves them so), each bin summed from
// zero. Each carry is filled in a spare entry of the list when it has one.
void keep_lookahead_children(const LookaheadChildren& node, const LookaheadChildScratch& children,
                             std::size_t least_rows, LookaheadCarries& carries);

// Feature j's best split in the node from those sums: what scan_feature_from_pairs finds when the
// settings score no random strength. scan_sums (as long as the sums) receives the feature's sums
// as the scan reads them.
SplitCandidate scan_lookahead_node_feature(const LookaheadChildren& node, std::size_t j,
                                           std::span<const double> sums,
                                           std::span<double> scan_sums,
                                           const SplitSettings& settings);

}  // namespace orvane
