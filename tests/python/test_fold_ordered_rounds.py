"""Fold-ordered boosting over many rounds.

Every row keeps, beside its training score, an out-of-fold score advanced by the value its leaf
would have served without the rows of the row's own fold, and the round's gradients are taken at
those scores. The value must be the one the leaf would have served: scaled as the tree's values
are (several trees of a round share its step) and clamped as they are (a Poisson fit clamps its
leaves at 0.7 by default, and a Poisson leaf's Newton value is unbounded where the other folds'
rows have small means). Otherwise the out-of-fold scores run away from the model, the gradients
taken at them push the served model the other way, and its training loss climbs with the rounds.
"""

import numpy as np
import pytest

from kit import (FIND_KIT, axis_count_panel, axis_lookalikes, mixed_data, recorded_loss,
                 round_trip)
from orvane import OrvaneModel

ROUNDS = 300

# (name, task, options): the options beside fold_ordered=4.
CASES = [
    ("poisson", "poisson", dict()),
    ("poisson lambda_reg=0", "poisson", dict(lambda_reg=0.0)),
    ("poisson lambda_reg=0.01", "poisson", dict(lambda_reg=0.01)),
    ("poisson two trees a round", "poisson", dict(n_trees_per_round=2, lambda_reg=0.0)),
    ("poisson max_delta_step=0.3", "poisson", dict(max_delta_step=0.3, lambda_reg=0.0)),
]


def panel():
    x, y, tx, ty, _ = axis_count_panel("poisson", 800, 0)
    return x, y, tx, ty


def served_losses(task, model, x, y):
    counts = list(range(0, model.n_trees() + 1, 10))
    walks = np.asarray(model.predict_checkpoints(x, counts)).reshape(len(counts), len(y))
    return [recorded_loss(task, y, w) for w in walks]


@pytest.mark.parametrize("name, task, options", CASES, ids=[c[0] for c in CASES])
def test_the_served_training_loss_never_climbs_from_its_lowest(name, task, options, tmp_path):
    x, y, tx, ty = panel()
    model = OrvaneModel(task=task, fold_ordered=4, seed=3, **options)
    model.fit(x, y, ROUNDS)
    losses = served_losses(task, model, x, y)
    start, last = losses[0], losses[-1]
    assert last <= 1.1 * min(losses), (name, last, min(losses), int(np.argmin(losses)) * 10)
    assert last < 0.1 * start, (name, last, start)
    # Held out, no worse than the same options without the folds (a regulariser may only help).
    plain = OrvaneModel(task=task, seed=3, **options)
    plain.fit(x, y, ROUNDS)
    held = recorded_loss(task, ty, np.asarray(model.predict(tx)))
    held_plain = recorded_loss(task, ty, np.asarray(plain.predict(tx)))
    assert held <= 1.1 * held_plain, (name, held, held_plain)
    round_trip(model, tmp_path / "model.json", x[:200])


# A tiny binary class (7 positives) whose other-fold rows are all fitted with confidence: the
# out-of-fold hessian of its leaves falls toward 0, and binary leaves are not clamped. A leaf that
# light is one the tree would not grow (min_child_weight), so it gives no out-of-fold step;
# without that rule the margins ran to 1e15 and the training loss ended above its start.
@pytest.mark.parametrize("lambda_reg", [0.0, 0.01])
def test_a_tiny_binary_class_keeps_its_margins(lambda_reg):
    x, y, _, _, _ = axis_lookalikes("binary", 1000, 0)
    model = OrvaneModel(task="binary", fold_ordered=4, seed=3, lambda_reg=lambda_reg)
    model.fit(x, y, ROUNDS)
    losses = served_losses("binary", model, x, y)
    assert np.abs(model.predict(x)).max() < 50
    assert losses[-1] <= 1.1 * min(losses), (losses[-1], min(losses))
    assert losses[-1] < 0.5 * losses[0]


# The fold update's default road: without a clamp and with one tree a round, the out-of-fold
# value is the unclamped Newton value, so a squared-error fit keeps learning as it did.
@pytest.mark.parametrize("options", [dict(), dict(n_trees_per_round=3)], ids=["one", "three"])
def test_a_regression_fit_with_folds_keeps_learning(options):
    x, y = mixed_data(n=2000, seed=4)
    model = OrvaneModel(task="regression", fold_ordered=4, seed=1, **options)
    model.fit(x, y, 200)
    losses = served_losses("regression", model, x, y)
    assert losses[-1] <= 1.1 * min(losses)
    assert losses[-1] < 0.5 * losses[0]


PANEL_FIT_SCRIPT = FIND_KIT + """
import json, tempfile, os
import numpy as np
from orvane import OrvaneModel
from kit import count_panel
x, y = count_panel(1)
x, y = x[:9000], y[:9000]
options = json.loads(sys.argv[1])
m = OrvaneModel(task="poisson", fold_ordered=4, seed=3, **options)
m.fit(x, y, 12)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options", [dict(lambda_reg=0.0), dict(n_trees_per_round=2)],
                         ids=["one tree", "two trees"])
def test_a_poisson_fold_fit_is_identical_on_1_2_and_8_processors(same_fit_on_one_two_many,
                                                                  options):
    same_fit_on_one_two_many(options, PANEL_FIT_SCRIPT)
