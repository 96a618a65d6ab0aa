// How much of a training row's own label the trees' outputs at the row hold beyond what a row
// the trees never saw finds there. A pass after training that fits the training rows again fits
// itself on outputs without it, the nearest the training rows come to held-out ones.
#pragma once

#include <cstddef>
#include <utility>

#include "boost/settings/served_ensemble.h"

namespace orvane {

// The gradient and hessian of a "regression" (squared error) or "binary" row at margin s, as the
// rounds formed them.
std::pair<double, double> own_label_gradient(bool regression, double s, double y);

// The own-label share of tree k's output at training row `row`, which reaches `leaf` with
// gradient g and hessian h at its margin as the tree was grown: in a leaf of hessian sum H and
// value v, the leaf's value without the row differs from v by (g + v h) / (H - h + lambda); but
// the greedy search also chose the leaf's splits where its rows' noise lined up, which no value
// without the row undoes. On noisy binary and regression sets the leave-one-out values alone
// closed about a third of the gap between the training and the held-out loss of the ensemble,
// and three times their difference closed it. 0 when the tree was not grown on the row, or the
// leaf holds fewer than two rows or no hessian to spare.
double own_label_share(const ServedEnsemble& m, std::size_t k, std::size_t leaf, std::size_t row,
                       double g, double h, double lambda);

}  // namespace orvane
