"""How "rank" fits move over the rounds, judged two ways on the training rows.

A "rank" fit pairs every row with one row of the other class (a fixed stride through that
class's rows, the same partner every round) and lowers the pairwise logistic loss of those n
pairs: the invariant sweep judges its training loss on them (tests/python/invariants.py:
pair_loss). The loss of every (relevant, other) pair of the training rows is not what the fit
lowers: a fit that keeps lowering its own pairs' loss can raise the all-pairs one, as a held-out
loss climbs. This prints, for the option sets where the all-pairs loss climbs, the last round's
loss over its lowest for both, the largest margin and the held-out AUC, so the two can be told
apart.

    PYTHONPATH=build/dev python3 bench/rank_pair_losses.py
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
import invariants  # noqa: E402
import kit  # noqa: E402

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
        own = [invariants.pair_loss(y, w) for w in walks]
        every = [invariants.every_pair_loss(y, w) for w in walks]
        held = 1.0 - kit.training_loss("rank", ty, fit.test)
        label = family.name + "".join(f",{k}={v}" for k, v in variant.items())
        print(f"{label:45s} {axis:9s} all pairs {every[-1] / min(every):5.2f}x "
              f"(lowest at {int(np.argmin(every)) + 1:3d})  trained pairs "
              f"{own[-1] / min(own):6.3f}x  largest margin {np.abs(walks[-1]).max():5.1f}  "
              f"held-out AUC {held:.4f}", flush=True)


if __name__ == "__main__":
    main()
