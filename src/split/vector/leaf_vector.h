// Directions and Newton scores in the K-dimensional output space of vector-leaf trees. The
// split search projects per-bin and per-category gradient statistics onto a direction to order
// them, and scores candidate sides with the Newton score that couples the softmax outputs.
//
// Coupling statistics: D = sum of p and C = sum of p p^T over the rows concerned (p a row's
// softmax probabilities), so diag(D) - C is their summed softmax Hessian. With the L2 penalty
// lambda the regularised matrix is M_ii = lambda + D_i - C_ii, M_ij = -C_ij. Matrices are K x K,
// row-major.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace orvane {

// The coupled Newton score G^T M^-1 G of one side of a split when finite and positive, else 0
// (a failed factorisation included). K is the length of g; 0 when d, c or the lent scratch
// (K^2 values for M, K for the right-hand side) are too short. Thread-safe given own scratch.
double cholesky_solve(std::span<const double> g, std::span<const double> d,
                      std::span<const double> c, double lambda, std::span<double> scratch_matrix,
                      std::span<double> scratch_vector);

// The sums of one side of a candidate for its coupled score: K gradient sums, the K values of D
// and the K x K values of C (the diagonal and the lower triangle are read).
struct CoupledSide {
  const double* g = nullptr;
  const double* d = nullptr;
  const double* c = nullptr;
};

// How many sides coupled_scores_side_by_side solves at once.
constexpr std::size_t kCoupledLanes = 4;

// cholesky_solve of kCoupledLanes sides of K outputs at once, each out[q] the same number
// cholesky_solve gives for sides[q] (0 when its factorisation fails), for a symmetric C. `lanes`
// lends (K^2 + 2K) x kCoupledLanes values; it must hold them.
void coupled_scores_side_by_side(const CoupledSide (&sides)[kCoupledLanes], std::size_t k,
                                 double lambda, std::span<double> lanes,
                                 double (&out)[kCoupledLanes]);

// The unit, zero-sum direction of the per-output Newton step -G_k / (lambda + H_k); when all
// steps are equal, the direction that favours the output with the largest |G_k| (ties to the
// later index). Empty for K = 0, [1] for K = 1. h must hold at least K values.
std::vector<double> diagonal_leaf_vector(std::span<const double> g, std::span<const double> h,
                                         double lambda);

// The unit, zero-sum direction of the coupled Newton step -M^-1 G, falling back to the diagonal
// direction (with D as the hessians) when K < 2, d or c are too short, or the centred step
// vanishes (a failed factorisation gives zeros).
std::vector<double> coupled_leaf_vector(std::span<const double> g, std::span<const double> d,
                                        std::span<const double> c, double lambda);

// Subtracts the mean (summed in index order) from v and returns the Euclidean norm of the
// result. v must not be empty.
double centre_and_norm(std::vector<double>& v);

}  // namespace orvane
