// Dense solve of small symmetric positive-definite systems, used by the leaf solvers and the
// joint refinement of leaf values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane {

// Solves A x = b for a symmetric n x n matrix A (row-major, A[i * n + j]). Up to 64 unknowns
// the solve is exact by Cholesky factorisation (only the lower triangle of A is read) and fails
// on a pivot <= 1e-30 or NaN; above 64 it runs at most 12 steps of Jacobi-preconditioned conjugate
// gradients, trading accuracy for bounded time. The work buffers are resized and zero-filled
// here; callers keep them across calls to avoid allocation. Returns false when no solution was
// produced (x is then scratch).
bool solve_linear_system(uint64_t n, std::span<const double> a, std::span<const double> b,
                         std::vector<double>& work1, std::vector<double>& work2,
                         std::vector<double>& x);

// The solution, or n zeros when solve_linear_system fails.
std::vector<double> solve_linear_system_or_zero(uint64_t n, std::span<const double> a,
                                                std::span<const double> b);

// The exact Cholesky solve at any size (no iterative fallback): n zeros when a pivot is <= 1e-30 or
// NaN. The factor and the solution are allocated per call.
std::vector<double> cholesky_factor(uint64_t n, std::span<const double> a,
                                    std::span<const double> b);

}  // namespace orvane
