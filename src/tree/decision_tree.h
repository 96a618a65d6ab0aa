// One finished tree of the ensemble.
//
// PLACEHOLDER: the tree layer gives this type its per-node arrays (split features and bins,
// values, children, missing directions, the oblique, categorical and lookup-leaf data, leaf
// terms, hessian sums and row counts). Until then the model record only needs a complete type
// so that it can own, move and count its trees; nothing may read a tree's contents yet.
#pragma once

namespace orvane {

struct DecisionTree {};

}  // namespace orvane
