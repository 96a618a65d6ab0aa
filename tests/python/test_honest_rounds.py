"""Honest trees over many rounds.

An honest tree chooses its splits on one part of its rows and estimates its leaves on the rest.
Its leaves are then no fit to the rows that chose the splits, and once the signal is learned a
tree is as likely to raise the training loss as to lower it: the training loss stays near the
held-out loss instead of falling towards zero, and wanders about a level rather than falling with
every round. What the option buys is the held-out loss: on few positives the leaves fitted to the
splitting rows learn their noise, the honest ones much less of it.
"""

import numpy as np
import pytest

from kit import axis_positive_share, axis_quadrants, axis_twelve_positives, recorded_loss
from orvane import OrvaneModel

ROUNDS = 300

# (name, data axis, task)
CASES = [
    ("2.5 % positives", axis_positive_share, "binary"),
    ("12 positives", axis_twelve_positives, "binary"),
    ("noisy quadrant classes", axis_quadrants, "multiclass"),
]


@pytest.mark.parametrize("name, axis, task", CASES, ids=[c[0] for c in CASES])
def test_honest_leaves_keep_the_training_loss_near_the_held_out_one(name, axis, task):
    x, y, tx, ty, _ = axis(task, 800, 0)
    losses = {}
    for honest in (False, True):
        model = OrvaneModel(task=task, seed=3, honest=honest)
        model.fit(x, y, ROUNDS)
        losses[honest] = (recorded_loss(task, y, np.asarray(model.predict(x))),
                          recorded_loss(task, ty, np.asarray(model.predict(tx))))
    (plain_train, plain_held), (honest_train, honest_held) = losses[False], losses[True]
    # Leaves estimated on the splitting rows fit their noise: the plain training loss falls far
    # below its held-out loss. Honest leaves do not: were the estimation rows the splitting rows,
    # the honest fit would fall as far.
    assert honest_train > 10 * plain_train, (name, honest_train, plain_train)
    assert honest_train > 0.3 * honest_held, (name, honest_train, honest_held)
    # And what that is for: a lower held-out loss after many rounds.
    assert honest_held < 0.9 * plain_held, (name, honest_held, plain_held)
