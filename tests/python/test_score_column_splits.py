"""Splits on the fit's own running score (self_score_splits): the trees are grown on the score
column's bins and served as tests of the running margin against saved thresholds, so the two
must put every row on the same side, or the model served is not the one the fit scored."""

import numpy as np
import pytest

import invariants
import kit
from orvane import OrvaneModel


@pytest.mark.parametrize("task,lambda_reg", [("binary", 0.0), ("binary", 1.0),
                                             ("regression", 0.0)])
def test_each_tree_is_grown_at_the_margins_the_model_serves(task, lambda_reg):
    # Without a ridge a binary fit's margins after two trees hold values an ulp apart (the same
    # leaf values summed in another order); an edge between them once sent such rows to one
    # side in training and to the other in prediction, so tree 3 was grown at scores the model
    # does not serve. A round fitted from the served margins of the first k - 1 trees must grow
    # tree k of the k-round fit.
    x, y, _, _, _ = invariants.data("balanced", task, 2000)
    for k in (2, 3, 4):
        fit = OrvaneModel(task=task, seed=3, self_score_splits=True, lambda_reg=lambda_reg)
        fit.fit(x, y, k)
        before = np.asarray(fit.predict_truncated(x, k - 1))
        one = OrvaneModel(task=task, seed=3, self_score_splits=True, lambda_reg=lambda_reg,
                          base_score=0.0)
        one.fit(x, y, 1, init_score=before)
        np.testing.assert_array_equal(np.asarray(fit.predict(x)) - before,
                                      np.asarray(one.predict(x, init_score=before)) - before)


def test_the_served_training_loss_does_not_climb_without_a_ridge():
    # The sweep's draw: the served log-loss fell to 0.0352 at 20 trees and climbed to 0.0410.
    x, y, _, _, _ = invariants.data("balanced", "binary", 2000)
    model = OrvaneModel(task="binary", seed=3, self_score_splits=True, lambda_reg=0.0)
    model.fit(x, y, 60)
    walks = np.asarray(model.predict_checkpoints(x, list(range(1, 61)))).reshape(60, len(y))
    losses = [kit.recorded_loss("binary", y, w) for w in walks]
    assert losses[-1] <= invariants.LOSS_RATIO * min(losses)
