// Row splits of one tree's sample: the rows its grower sees and the rows it holds back.
//
// An audited tree holds back a shuffled share of its sample: its splits are found on the rest
// and re-scored on the held-back rows (the audited depth-wise grower), and its leaves are refit
// on the whole sample afterwards.
#pragma once

#include <cstdint>

#include "boost/rounds/boosting_state.h"
#include "platform/rng.h"

namespace orvane {

// Least sample an audited split is made of: below it the held-back rows could not arbitrate.
inline constexpr uint64_t kMinAuditedSample = 32;

// Rows an audited split of n sampled rows holds back at audit fraction a:
// round(clamp(a, 0.1, 0.5) x n) (halves away from zero), raised to 8 when below 8, else lowered
// to n - 8 when above it; 0 below kMinAuditedSample rows, where no audited split is made.
uint64_t audit_holdout_count(double fraction, uint64_t n);

// The audited row split of a tree: when its audit fraction is positive, honest trees are off,
// its audit mode is not 0, its policy is exactly "depthwise", extra trees are off and its sample
// has at least kMinAuditedSample rows, a copy of the sample is shuffled with rng (the full slice
// shuffle); its first n - k rows become the build rows and its last k the held-out rows, and the
// plan is marked audited_split. Otherwise nothing is drawn or changed and it returns false.
bool audited_row_split(bool honest, Rng& rng, TreePlan& plan);

}  // namespace orvane
