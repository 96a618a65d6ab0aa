/*
 * Moves score vectors in place by a scaled vector and scales gradients by sample weights. The
 * whole-vector forms check lengths once, then pass each row block to the unchecked range overload
 * of the same name. Blocks cover disjoint rows, so they need no locking.
 */
#include "boost/objectives/score_kernels.h"

#include "platform/status.h"

namespace orvane {

void add_scaled_scores(std::span<double> s, std::span<const double> v, double c, std::size_t begin,
                       std::size_t end) {
  double* sp = s.data();
  const double* vp = v.data();
  for (std::size_t j = begin; j < end; ++j) sp[j] = sp[j] + c * vp[j];
}

// Undoes an add only up to rounding: a score of 1 moved by c v = 1e17 and back ends at 0.
void subtract_scaled_scores(std::span<double> s, std::span<const double> v, double c,
                            std::size_t begin, std::size_t end) {
  double* sp = s.data();
  const double* vp = v.data();
  for (std::size_t j = begin; j < end; ++j) sp[j] = sp[j] - c * vp[j];
}

void add_scaled_scores(std::span<double> s, std::span<const double> v, double c) {
  ORVANE_CHECK(v.size() >= s.size(), "add_scaled_scores: vector shorter than the scores");
  for_score_blocks(s.size(), [&](std::size_t begin, std::size_t end) {
    add_scaled_scores(s, v, c, begin, end);
  });
}

void subtract_scaled_scores(std::span<double> s, std::span<const double> v, double c) {
  ORVANE_CHECK(v.size() >= s.size(), "subtract_scaled_scores: vector shorter than the scores");
  for_score_blocks(s.size(), [&](std::size_t begin, std::size_t end) {
    subtract_scaled_scores(s, v, c, begin, end);
  });
}

void apply_sample_weights(std::span<double> g, std::span<double> h,
                          std::span<const double> weights) {
  if (weights.empty()) return;
  ORVANE_CHECK(h.size() >= g.size() && weights.size() >= g.size(),
               "sample weights or hessians shorter than the gradients");
  for_score_blocks(g.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // A dropped row keeps its place with g and h at 0 when they are finite; a NaN gradient stays
      // NaN even under weight 0.
      const double w = cleaned_sample_weight(weights[i]);
      g[i] = g[i] * w;
      h[i] = h[i] * w;
    }
  });
}

}  // namespace orvane
