#include "multiclass/coupled_leaves.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "multiclass/class_labels.h"
#include "platform/cpu_features.h"
#include "platform/linear_solve.h"
#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"

namespace orvane {

std::vector<double> coupled_newton_step(std::span<double> m, std::span<const double> g, double n,
                                        double lambda, double max_decrement) {
  const std::size_t kk = g.size();
  ORVANE_CHECK(m.size() == kk * kk, "coupled Newton step with a block of the wrong size");
  const double ridge = floor_at(lambda + lambda / std::sqrt(std::max(n, 1.0)), 1e-6);
  std::vector<double> rhs(kk);
  for (std::size_t i = 0; i < kk; ++i) {
    m[i * kk + i] += ridge;
    rhs[i] = -g[i];
  }
  std::vector<double> x = solve_linear_system_or_zero(kk, m, rhs);
  double sum = 0.0;
  for (const double v : x) sum += v;
  const double mean = sum / static_cast<double>(kk);
  for (double& v : x) v -= mean;
  double dec = 0.0;
  for (std::size_t i = 0; i < kk; ++i) dec += g[i] * x[i];
  dec = -dec;
  if (std::isfinite(dec) && dec > max_decrement) {
    const double scale = std::sqrt(max_decrement / dec);
    for (double& v : x) v *= scale;
  }
  return x;
}

double coupled_decrement_bound(double newton_decrement_cap, double n) {
  return newton_decrement_cap > 0.0 ? newton_decrement_cap * newton_decrement_cap
                                    : std::max(n, 1.0);
}

namespace {

constexpr uint32_t kNoParent = ~uint32_t{0};
// Row positions per task of the leaf walk.
constexpr std::size_t kLeafWalkGrain = 2048;

// Where the solve's rows are: the leaf of each row position and every node's parent, so that a
// row's path is its leaf and the leaf's ancestors.
struct RowPaths {
  std::vector<uint32_t> leaf;
  std::vector<uint32_t> parent;
};

RowPaths row_paths(const DecisionTree& tree, const BinnedData& binned,
                   std::span<const uint32_t> rows) {
  RowPaths out;
  const std::size_t n_nodes = tree.values.size();
  out.parent.assign(n_nodes, kNoParent);
  for (std::size_t u = 0; u < n_nodes; ++u) {
    if (tree.split_features[u] == kLeafNode) continue;
    out.parent[tree.left_children[u]] = static_cast<uint32_t>(u);
    out.parent[tree.right_children[u]] = static_cast<uint32_t>(u);
  }
  out.leaf.resize(rows.size());
  parallel_for_chunks(rows.size(), kLeafWalkGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      out.leaf[i] = static_cast<uint32_t>(find_leaf(tree, training_row(binned, rows[i])));
    }
  });
  return out;
}

// The inputs of the per-class sums.
struct SoftmaxTermInputs {
  const CoupledLeafSettings& settings;
  std::span<const double> y, prob;
  std::span<const uint32_t> rows;
  std::size_t k = 0;
};

// The sums are kept in slices of kTermSlice consecutive terms of a row: its k gradient terms,
// then its k (k + 1) / 2 block terms (m, j >= m) row by row of the upper triangle. One task adds
// one slice of every row, in list order, to each node on the row's path, so that every sum adds
// the node's rows in list order whichever thread takes it, and the tasks are of one size where
// the class rows of the block are not.
constexpr std::size_t kTermSlice = 8;
typedef double TermSlice __attribute__((vector_size(kTermSlice * sizeof(double)), may_alias));
typedef int64_t TermLanes __attribute__((vector_size(kTermSlice * sizeof(int64_t))));
// One node's sums of one slice.
struct alignas(sizeof(TermSlice)) NodeTerms {
  double v[kTermSlice];
};

// What one term of a row's slice is: class m's gradient term, the diagonal term of m or the
// block term (m, j) with j > m; padding past the last term.
enum class TermKind : uint8_t { kGradient, kDiagonal, kOffDiagonal, kPadding };
struct TermSource {
  TermKind kind = TermKind::kPadding;
  uint32_t m = 0, j = 0;
};

TermSource term_source(std::size_t kk, std::size_t v) {
  if (v < kk) return {TermKind::kGradient, static_cast<uint32_t>(v), 0};
  std::size_t t = v - kk;
  for (std::size_t m = 0; m < kk; ++m) {
    if (t < kk - m) {
      return {t == 0 ? TermKind::kDiagonal : TermKind::kOffDiagonal, static_cast<uint32_t>(m),
              static_cast<uint32_t>(m + t)};
    }
    t -= kk - m;
  }
  return {};
}

std::size_t term_slice_count(std::size_t kk) {
  return (kk + kk * (kk + 1) / 2 + kTermSlice - 1) / kTermSlice;
}

// How one lane of a slice is formed: the class indices m and j of its term and masks of its
// kind (all bits set for the lane's kind).
struct TermLanePlan {
  uint32_t lane_m[kTermSlice], lane_j[kTermSlice];
  TermLanes m_index, gradient_lane, diagonal_lane, off_lane;
};

void plan_term_lanes(std::size_t kk, std::size_t slice, TermLanePlan& plan) {
  for (std::size_t q = 0; q < kTermSlice; ++q) {
    const TermSource src = term_source(kk, slice * kTermSlice + q);
    plan.lane_m[q] = src.m;
    plan.lane_j[q] = src.j;
    plan.m_index[q] = src.m;
    plan.gradient_lane[q] = src.kind == TermKind::kGradient ? -1 : 0;
    plan.diagonal_lane[q] = src.kind == TermKind::kDiagonal ? -1 : 0;
    plan.off_lane[q] = src.kind == TermKind::kOffDiagonal ? -1 : 0;
  }
}

// The targets of a lane whose class is the row's (hit, label 1) and of one whose class is not
// (miss, label 0), after the labels' smoothing towards the uniform 1 / K.
inline std::pair<double, double> lane_targets(double smoothing, std::size_t k) {
  if (!(smoothing > 0.0)) return {1.0, 0.0};
  const double uniform = 1.0 / static_cast<double>(k);
  return {smoothing * uniform + (1.0 - smoothing) * 1.0,
          smoothing * uniform + (1.0 - smoothing) * 0.0};
}

// Slices [first, first + kSet) of every node's sums into sums[0..kSet) (one vector a node): each
// term is the number add_softmax_row_terms adds for it, the block entry (j, m) being the same
// product as (m, j). The slices of a set share each row's walk up its path, and their adds to
// a node are independent of one another. The root, on every row's path, sums in registers: the
// same adds in the same order, without waiting on a store a row.
template <std::size_t kSet>
__attribute__((always_inline)) inline void sum_term_set(const SoftmaxTermInputs& in,
                                                        const RowPaths& paths, std::size_t first,
                                                        NodeTerms* const* sums) {
  const std::size_t kk = in.k, n_nodes = paths.parent.size();
  const bool weighted = in.settings.class_weights.size() == kk;
  const auto [t_hit, t_miss] = lane_targets(in.settings.label_smooth, kk);
  TermLanePlan plan[kSet];
  for (std::size_t s = 0; s < kSet; ++s) {
    plan_term_lanes(kk, first + s, plan[s]);
    std::fill_n(sums[s], n_nodes, NodeTerms{});
  }
  const TermSlice zero = {}, one = zero + 1.0;
  TermSlice root[kSet];
  for (std::size_t s = 0; s < kSet; ++s) root[s] = zero;
  const uint32_t* parent = paths.parent.data();
  for (std::size_t i = 0; i < in.rows.size(); ++i) {
    const uint32_t r = in.rows[i];
    const uint64_t c = class_index(in.y[r]);
    const double w =
        weighted && c < kk ? in.settings.class_weights[static_cast<std::size_t>(c)] : 1.0;
    const double* p = in.prob.data() + static_cast<std::size_t>(r) * kk;
    const TermSlice wv = zero + w;
    TermSlice terms[kSet];
    for (std::size_t s = 0; s < kSet; ++s) {
      // Every lane computes what each kind of term would be, lane by lane as the scalar
      // expressions do, and keeps its own kind's; padding lanes keep zero.
      static_assert(kTermSlice == 8, "one initialiser a lane");
      const uint32_t* lm = plan[s].lane_m;
      const uint32_t* lj = plan[s].lane_j;
      const TermSlice pm = {p[lm[0]], p[lm[1]], p[lm[2]], p[lm[3]],
                            p[lm[4]], p[lm[5]], p[lm[6]], p[lm[7]]};
      const TermSlice pj = {p[lj[0]], p[lj[1]], p[lj[2]], p[lj[3]],
                            p[lj[4]], p[lj[5]], p[lj[6]], p[lj[7]]};
      const TermSlice t = plan[s].m_index == static_cast<int64_t>(c) ? zero + t_hit : zero + t_miss;
      const TermSlice gradient = wv * (pm - t);
      const TermSlice diagonal = wv * pm * (one - pm);
      const TermSlice off = wv * (-pm * pj);
      terms[s] =
          plan[s].gradient_lane != 0
              ? gradient
              : (plan[s].diagonal_lane != 0 ? diagonal : (plan[s].off_lane != 0 ? off : zero));
    }
    uint32_t u = paths.leaf[i];
    for (; parent[u] != kNoParent; u = parent[u]) {
      for (std::size_t s = 0; s < kSet; ++s) {
        *reinterpret_cast<TermSlice*>(sums[s][u].v) += terms[s];
      }
    }
    for (std::size_t s = 0; s < kSet; ++s) {
      if (u == 0) {
        root[s] += terms[s];
      } else {
        *reinterpret_cast<TermSlice*>(sums[s][u].v) += terms[s];
      }
    }
  }
  for (std::size_t s = 0; s < kSet; ++s) {
    if (n_nodes > 0) *reinterpret_cast<TermSlice*>(sums[s][0].v) = root[s];
  }
}

// Slices summed by one task: two share a row's walk and keep its adds to a node apart.
constexpr std::size_t kTermSlicesPerTask = 2;

__attribute__((target_clones("avx512f", "avx2", "default"))) void sum_term_pair(
    const SoftmaxTermInputs& in, const RowPaths& paths, std::size_t first, NodeTerms* const* sums) {
  sum_term_set<2>(in, paths, first, sums);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void sum_term_single(
    const SoftmaxTermInputs& in, const RowPaths& paths, std::size_t first, NodeTerms* const* sums) {
  sum_term_set<1>(in, paths, first, sums);
}

// The largest K whose probabilities two vector registers hold: the lanes' probabilities are
// then picked out of them by permutes instead of loaded one by one.
constexpr std::size_t kPermuteClasses = 2 * kTermSlice;

// sum_term_set with each row's pm and pj formed by permutes of its probabilities held in two
// registers; every term is then computed by the same operations, lane by lane, as there.
template <std::size_t kSet, bool kHigh>
__attribute__((target("avx512f"))) void sum_term_set_avx512(const SoftmaxTermInputs& in,
                                                            const RowPaths& paths,
                                                            std::size_t first,
                                                            NodeTerms* const* sums) {
  const std::size_t kk = in.k, n_nodes = paths.parent.size();
  const bool weighted = in.settings.class_weights.size() == kk;
  const auto [t_hit, t_miss] = lane_targets(in.settings.label_smooth, kk);
  __m512i lane_m[kSet], lane_j[kSet];
  __mmask8 gradient_lane[kSet], diagonal_lane[kSet], off_lane[kSet];
  for (std::size_t s = 0; s < kSet; ++s) {
    alignas(64) int64_t m[kTermSlice], j[kTermSlice];
    gradient_lane[s] = diagonal_lane[s] = off_lane[s] = 0;
    for (std::size_t q = 0; q < kTermSlice; ++q) {
      const TermSource src = term_source(kk, (first + s) * kTermSlice + q);
      m[q] = src.m;
      j[q] = src.j;
      const __mmask8 bit = static_cast<__mmask8>(1u << q);
      if (src.kind == TermKind::kGradient) gradient_lane[s] |= bit;
      if (src.kind == TermKind::kDiagonal) diagonal_lane[s] |= bit;
      if (src.kind == TermKind::kOffDiagonal) off_lane[s] |= bit;
    }
    lane_m[s] = _mm512_load_si512(m);
    lane_j[s] = _mm512_load_si512(j);
    std::fill_n(sums[s], n_nodes, NodeTerms{});
  }
  const __mmask8 low = static_cast<__mmask8>(kk >= 8 ? 0xFF : (1u << kk) - 1);
  const __mmask8 high = static_cast<__mmask8>(kHigh ? (1u << (kk - 8)) - 1 : 0);
  // Broadcasts as zero + x, the generic form's.
  const __m512d one = _mm512_set1_pd(0.0 + 1.0), hit = _mm512_set1_pd(0.0 + t_hit);
  const __m512d miss = _mm512_set1_pd(0.0 + t_miss);
  const __m512i sign = _mm512_set1_epi64(static_cast<int64_t>(uint64_t{1} << 63));
  __m512d root[kSet];
  for (std::size_t s = 0; s < kSet; ++s) root[s] = _mm512_setzero_pd();
  const uint32_t* parent = paths.parent.data();
  const uint32_t* leaf = paths.leaf.data();
  const uint32_t* rows = in.rows.data();
  const double* y = in.y.data();
  const double* prob = in.prob.data();
  const double* class_weights = in.settings.class_weights.data();
  const std::size_t n = in.rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t r = rows[i];
    const uint64_t c = class_index(y[r]);
    const double w = weighted && c < kk ? class_weights[static_cast<std::size_t>(c)] : 1.0;
    const double* p = prob + static_cast<std::size_t>(r) * kk;
    const __m512d p0 = _mm512_maskz_loadu_pd(low, p);
    const __m512d p1 = kHigh ? _mm512_maskz_loadu_pd(high, p + 8) : _mm512_setzero_pd();
    const __m512d wv = _mm512_set1_pd(0.0 + w);
    const __m512i class_lanes = _mm512_set1_epi64(static_cast<int64_t>(c));
    __m512d terms[kSet];
    for (std::size_t s = 0; s < kSet; ++s) {
      const __m512d pm = _mm512_permutex2var_pd(p0, lane_m[s], p1);
      const __m512d pj = _mm512_permutex2var_pd(p0, lane_j[s], p1);
      const __m512d t =
          _mm512_mask_blend_pd(_mm512_cmpeq_epi64_mask(lane_m[s], class_lanes), miss, hit);
      const __m512d gradient = _mm512_mul_pd(wv, _mm512_sub_pd(pm, t));
      const __m512d diagonal = _mm512_mul_pd(_mm512_mul_pd(wv, pm), _mm512_sub_pd(one, pm));
      const __m512d minus_pm = _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(pm), sign));
      const __m512d off = _mm512_mul_pd(wv, _mm512_mul_pd(minus_pm, pj));
      __m512d v = _mm512_maskz_mov_pd(off_lane[s], off);
      v = _mm512_mask_mov_pd(v, diagonal_lane[s], diagonal);
      terms[s] = _mm512_mask_mov_pd(v, gradient_lane[s], gradient);
    }
    uint32_t u = leaf[i];
    for (; parent[u] != kNoParent; u = parent[u]) {
      for (std::size_t s = 0; s < kSet; ++s) {
        double* at = sums[s][u].v;
        _mm512_store_pd(at, _mm512_add_pd(_mm512_load_pd(at), terms[s]));
      }
    }
    for (std::size_t s = 0; s < kSet; ++s) {
      if (u == 0) {
        root[s] = _mm512_add_pd(root[s], terms[s]);
      } else {
        double* at = sums[s][u].v;
        _mm512_store_pd(at, _mm512_add_pd(_mm512_load_pd(at), terms[s]));
      }
    }
  }
  for (std::size_t s = 0; s < kSet; ++s) {
    if (n_nodes > 0) _mm512_store_pd(sums[s][0].v, root[s]);
  }
}

// Slices [first, first + set) (set 1 or 2) of every node's sums.
void sum_term_slices(const SoftmaxTermInputs& in, const RowPaths& paths, std::size_t first,
                     std::size_t set, NodeTerms* const* sums) {
  const bool avx512 = cpu_features().avx512f;
  if (!avx512 || in.k > kPermuteClasses) {
    if (set == 2) {
      sum_term_pair(in, paths, first, sums);
    } else {
      sum_term_single(in, paths, first, sums);
    }
  } else if (in.k > kTermSlice) {
    if (set == 2) {
      sum_term_set_avx512<2, true>(in, paths, first, sums);
    } else {
      sum_term_set_avx512<1, true>(in, paths, first, sums);
    }
  } else if (set == 2) {
    sum_term_set_avx512<2, false>(in, paths, first, sums);
  } else {
    sum_term_set_avx512<1, false>(in, paths, first, sums);
  }
}

// Moves the slices' sums to the nodes' gradient vectors (node u at u x k) and blocks (u x k x k).
void unpack_term_slices(std::span<const NodeTerms> sums, std::size_t kk, std::size_t n_nodes,
                        std::span<double> g, std::span<double> hess) {
  const std::size_t n_slices = term_slice_count(kk);
  for (std::size_t v = 0; v < n_slices * kTermSlice; ++v) {
    const TermSource s = term_source(kk, v);
    if (s.kind == TermKind::kPadding) continue;
    const NodeTerms* slice = sums.data() + (v / kTermSlice) * n_nodes;
    for (std::size_t u = 0; u < n_nodes; ++u) {
      const double x = slice[u].v[v % kTermSlice];
      if (s.kind == TermKind::kGradient) {
        g[u * kk + s.m] = x;
      } else {
        hess[u * kk * kk + s.m * kk + s.j] = x;
        hess[u * kk * kk + s.j * kk + s.m] = x;
      }
    }
  }
}

}  // namespace

CoupledLeafSolution solve_coupled_leaves(const CoupledLeafSettings& settings,
                                         const DecisionTree& tree, const BinnedData& binned,
                                         std::span<const double> y, std::span<const double> prob,
                                         std::span<const uint32_t> rows, uint64_t k) {
  const std::size_t n_nodes = tree.values.size();
  const std::size_t kk = static_cast<std::size_t>(k);
  ORVANE_CHECK(n_nodes > 0 && k >= 1, "coupled leaf solve of a tree without nodes or classes");
  // Bad indices would read past the arrays: refused as programming faults.
  for (const uint32_t r : rows) {
    ORVANE_CHECK(
        r < y.size() && r < binned.n_rows && saturating_mul(uint64_t{r} + 1, k) <= prob.size(),
        "coupled leaf solve row beyond the training arrays");
  }
  CoupledLeafSolution out;
  out.node_values.assign(n_nodes * kk, 0.0);
  out.node_row_counts.assign(n_nodes, 0);
  const RowPaths paths = row_paths(tree, binned, rows);
  for (const uint32_t leaf : paths.leaf) {
    for (uint32_t u = leaf; u != kNoParent; u = paths.parent[u]) ++out.node_row_counts[u];
  }
  // Every term of the sums is its own accumulation over the rows: the rows run in list order in
  // each, whichever thread takes its slice.
  std::vector<double> g(n_nodes * kk, 0.0), hess(n_nodes * kk * kk, 0.0);
  const SoftmaxTermInputs inputs{settings, y, prob, rows, kk};
  const std::size_t n_slices = term_slice_count(kk);
  std::vector<NodeTerms> sums(n_slices * n_nodes);
  // Pairs of slices cost less in all than single ones, but single ones finish sooner when the
  // pool has a thread for each.
  static_assert(kTermSlicesPerTask == 2, "one instance a set size");
  const std::size_t per_task = n_slices <= current_thread_count() ? 1 : kTermSlicesPerTask;
  parallel_for((n_slices + per_task - 1) / per_task, 1, [&](std::size_t set) {
    const std::size_t first = set * per_task;
    NodeTerms* const to[2] = {sums.data() + first * n_nodes, sums.data() + (first + 1) * n_nodes};
    sum_term_slices(inputs, paths, first, std::min(per_task, n_slices - first), to);
  });
  unpack_term_slices(sums, kk, n_nodes, g, hess);
  const double lambda = settings.lambda;
  parallel_for(n_nodes, 1, [&](std::size_t u) {
    const uint32_t n = out.node_row_counts[u];
    if (n == 0) return;
    std::vector<double> m(hess.begin() + u * kk * kk, hess.begin() + (u + 1) * kk * kk);
    const std::vector<double> x = coupled_newton_step(
        m, std::span<const double>(g).subspan(u * kk, kk), static_cast<double>(n), lambda,
        coupled_decrement_bound(settings.newton_decrement_cap, n));
    std::copy(x.begin(), x.end(), out.node_values.begin() + u * kk);
  });
  return out;
}

}  // namespace orvane
