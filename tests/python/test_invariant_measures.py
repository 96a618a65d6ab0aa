"""The invariant sweep's measures: "rank" is judged on the pairs it trains, and held-out
comparisons on rare positives rest on enough positive rows."""

import numpy as np
import pytest

import invariants
from orvane import OrvaneModel


def test_trained_pairs_follow_the_partner_walk():
    # Rows 0, 3 and 6 relevant: a relevant row's partner is taken from the other rows, an other
    # row's from the relevant ones, at (row x 2654435761 mod 2^64) mod (the list's size).
    y = np.zeros(10)
    y[[0, 3, 6]] = 1.0
    relevant, other = invariants.trained_pairs(y)
    rows_rel, rows_other = np.array([0, 3, 6]), np.array([1, 2, 4, 5, 7, 8, 9])
    for i in range(10):
        c = i * 2654435761 % 2 ** 64
        if y[i] > 0.5:
            assert (relevant[i], other[i]) == (i, rows_other[c % 7])
        else:
            assert (relevant[i], other[i]) == (rows_rel[c % 3], i)
    assert invariants.pair_loss(y, np.zeros(10)) == pytest.approx(np.log(2.0))


@pytest.mark.parametrize("options,axis", [(dict(auto_cat_interactions=True, lambda_reg=0.0), "levels"),
                                          (dict(self_score_splits=True), "sparse")])
def test_rank_lowers_the_loss_of_its_trained_pairs(options, axis):
    # On the sweep's small sets the loss of every (relevant, other) pair of the training rows
    # climbs from round 20 to 70 on as these fits keep separating the n pairs they train on;
    # the trained pairs' loss, the one judged, does not.
    x, y, _, _, cat = invariants.data(axis, "rank", invariants.QUICK.rows)
    model = OrvaneModel(task="rank", seed=3, cat_features=cat, **options)
    model.fit(x, y, 300)
    counts = list(range(10, 301, 10))
    walks = np.asarray(model.predict_checkpoints(x, counts)).reshape(len(counts), len(y))
    trained = [invariants.pair_loss(y, w) for w in walks]
    every = [invariants.every_pair_loss(y, w) for w in walks]
    assert trained[-1] <= invariants.LOSS_RATIO * min(trained)
    assert every[-1] > invariants.LOSS_RATIO * min(every)


@pytest.mark.parametrize("axis", ["share2.5", "twelve"])
@pytest.mark.parametrize("rows", [invariants.CI.rows, invariants.QUICK.rows])
def test_rare_axes_are_judged_on_enough_positive_rows(axis, rows):
    x, y, tx, ty, _ = invariants.data(axis, "rank", rows)
    jx, jy = invariants.judging_data(axis, "rank", rows)
    assert int(jy.sum()) >= invariants.JUDGED_RARE_ROWS > int(ty.sum())
    # the same distribution: the share of positives and their shift on x0 (1.5 for "twelve")
    assert jy.mean() == pytest.approx(ty.mean(), rel=0.1)
    shift = jx[jy == 1, 0].mean() - jx[jy == 0, 0].mean()
    both_x, both_y = np.vstack([x, tx]), np.concatenate([y, ty])
    given = 1.5 if axis == "twelve" else (both_x[both_y == 1, 0].mean()
                                          - both_x[both_y == 0, 0].mean())
    assert shift == pytest.approx(given, abs=0.3)
    # and none of the training rows
    assert not np.isin(jx[:, 0], x[:, 0]).any()


def test_rank_on_the_balanced_axis_is_judged_on_many_rows():
    x, y, tx, ty, _ = invariants.data("balanced", "rank", invariants.CI.rows)
    jx, jy = invariants.judging_data("balanced", "rank", invariants.CI.rows)
    assert len(jy) == invariants.JUDGED_ORDER_ROWS
    assert jy.mean() == pytest.approx(np.concatenate([y, ty]).mean(), abs=0.05)
    assert np.isnan(jx).mean() == pytest.approx(0.05, abs=0.01)
    assert not np.isin(jx[:, 0], x[:, 0]).any()


@pytest.mark.parametrize("axis,task", [("balanced", "binary"), ("balanced", "regression"),
                                       ("sparse", "rank"), ("levels", "rank")])
def test_other_axes_are_judged_on_the_held_out_half(axis, task):
    _, _, tx, ty, _ = invariants.data(axis, task, invariants.CI.rows)
    jx, jy = invariants.judging_data(axis, task, invariants.CI.rows)
    assert jx is tx and jy is ty
