"""How "rank" fits move over the rounds, judged two ways on the training rows.

A "rank" fit pairs every row with one row of the other class (a fixed stride through that
class's rows, the same partner every round) and lowers the pairwise logistic loss of those n
pairs. The invariant sweep judges its training loss on every (relevant, other) pair instead
(tests/python/invariants.py: pair_loss), which the fit does not train on: a fit that keeps
lowering its own pairs' loss can raise the all-pairs one. This prints, for the option sets where
the sweep saw the all-pairs loss climb, the last round's loss over its lowest for both, the
largest margin and the held-out AUC, so the two can be told apart.

    PYTHONPATH=build/dev python3 bench/rank_pair_losses.py
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
import invariants  # noqa: E402
import kit  # noqa: E402

# The stride of the partner walk (the golden-ratio multiplier of Knuth's hashing).
PARTNER_STRIDE = 2654435761


def trained_pairs(y):
    """(relevant row, other row) of every row's own pair, as the "rank" gradients pair them."""
    relevant, other = np.flatnonzero(y > 0.5), np.flatnonzero(~(y > 0.5))
    rows = np.arange(len(y), dtype=object) * PARTNER_STRIDE % (2 ** 64)
    pairs = []
    for i, counter in enumerate(rows):
        if y[i] > 0.5:
            pairs.append((i, other[counter % len(other)]))
        else:
            pairs.append((relevant[counter % len(relevant)], i))
    return np.array(pairs, dtype=np.int64)


CASES = (
    [(dict(auto_cat_interactions=True), "levels", v) for v in ({}, {"lambda_reg": 0.0},
                                                              {"lambda_reg": 0.01})]
    + [(dict(self_score_splits=True), "sparse", v) for v in ({}, {"lambda_reg": 0.0},
                                                            {"lambda_reg": 0.01})]
    + [(dict(grow_policy="oblivious"), "balanced", {"lambda_reg": 0.01})]
    + [(o, "levels", v) for o in (dict(n_leaf_splits=1), dict(n_leaf_splits=2), dict(n_refine=1))
       for v in ({"lambda_reg": 0.0}, {"lambda_reg": 0.01})]
    + [({}, axis, {}) for axis in ("balanced", "sparse", "levels", "share2.5", "twelve")]
)


def main():
    from orvane import OrvaneModel
    sizes = invariants.QUICK
    for options, axis, variant in CASES:
        family = invariants.Family("bench", invariants._freeze(options), ("rank",))
        case = invariants.Case(family, "rank", axis, "rounds300")
        fit = invariants.make_fit(OrvaneModel, case, variant, sizes)
        x, y, _, ty, _ = invariants.data(axis, "rank", sizes.rows)
        trees = fit.model.n_trees()
        walks = np.asarray(fit.model.predict_checkpoints(x, list(range(1, trees + 1))))
        walks = walks.reshape(trees, len(y))
        pairs = trained_pairs(y)
        own = [float(np.mean(np.logaddexp(0.0, w[pairs[:, 1]] - w[pairs[:, 0]]))) for w in walks]
        every = [invariants.pair_loss(y, w) for w in walks]
        held = 1.0 - kit.training_loss("rank", ty, fit.test)
        label = family.name + "".join(f",{k}={v}" for k, v in variant.items())
        print(f"{label:45s} {axis:9s} all pairs {every[-1] / min(every):5.2f}x "
              f"(lowest at {int(np.argmin(every)) + 1:3d})  trained pairs "
              f"{own[-1] / min(own):6.3f}x  largest margin {np.abs(walks[-1]).max():5.1f}  "
              f"held-out AUC {held:.4f}", flush=True)


if __name__ == "__main__":
    main()
