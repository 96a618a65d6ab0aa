"""Vector-leaf and pair-sequence multiclass fits over many rounds.

Their trees move each sampled row's training margin by the value its leaf would have had without
the row's own gradient, as the per-class trees do. A row whose label its leaf-mates do not share
then keeps a margin behind the one the model serves it, its gradient is never answered, and its
leaves are pushed further every round: without a bound on that gap the served training loss
climbs with the rounds (a small ridge makes it quick; rare classes beside categorical columns do
it at the default options). With it, more rounds never make the served training loss climb.
"""

import json

import numpy as np
import pytest

from kit import FIND_KIT, assert_same_output_on_one_two_many, round_trip, training_loss
from orvane import OrvaneModel

ROUNDS = 300
EVERY = 10  # the served model is checked every EVERY rounds


def quadrant_classes(n, seed, noisy):
    """Four classes by the quadrant of (x0, x1), with a tenth of the labels drawn again at
    random when noisy."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = 2 * (x[:, 0] > 0) + (x[:, 1] > 0)
    if noisy:
        redrawn = rng.random(n) < 0.1
        y[redrawn] = rng.integers(0, 4, redrawn.sum())
    return x, y.astype(float)


RARE_CATEGORICAL = [True, True, False]


def rare_categorical_classes(n, seed):
    """A common class and two rare ones (about 4 % and 1.6 % of the rows), each rare class
    mostly in one cell of two categorical columns or of a categorical and a numeric one."""
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 6, n).astype(float)
    b = rng.integers(0, 5, n).astype(float)
    c = rng.normal(size=n)
    y = np.full(n, 2.0)
    y[(a == 1) & (b == 2) & (rng.random(n) < 0.6)] = 0.0
    y[(a == 4) & (c > 1.0) & (rng.random(n) < 0.6)] = 1.0
    y[rng.random(n) < 0.005] = 0.0
    return np.column_stack([a, b, c]), y


DATA = {
    "noisy quadrants": lambda: quadrant_classes(800, 0, True),
    "noise-free quadrants": lambda: quadrant_classes(800, 1, False),
    "rare categorical classes": lambda: rare_categorical_classes(1036, 2),
}
FAMILIES = {
    "vector-leaf": dict(multi_output_tree=True),
    "oblivious vector-leaf": dict(multi_output_tree=True, grow_policy="oblivious"),
    "trimmed vector-leaf": dict(multi_output_tree=True, leaf_trim_pct=0.25),
    "pair sequence": dict(multiclass_pair_sequence=True),
}
RIDGES = {"lambda_reg=0": dict(lambda_reg=0.0), "lambda_reg=0.01": dict(lambda_reg=0.01),
          "default ridge": {}}


def options_for(data, family, ridge):
    options = dict(task="multiclass", **FAMILIES[family], **RIDGES[ridge])
    if data == "rare categorical classes":
        options["cat_features"] = RARE_CATEGORICAL
    return options


def served_losses(model, x, y):
    """The training log-loss of the model served after 0, EVERY, 2 EVERY, ... ROUNDS rounds."""
    k = int(y.max()) + 1
    return [training_loss("multiclass", y, np.asarray(model.predict_truncated(x, r * k)))
            for r in range(0, ROUNDS + 1, EVERY)]


@pytest.mark.parametrize("ridge", list(RIDGES))
@pytest.mark.parametrize("family", list(FAMILIES))
@pytest.mark.parametrize("data", list(DATA))
def test_more_rounds_never_make_the_served_training_loss_climb(data, family, ridge):
    x, y = DATA[data]()
    model = OrvaneModel(**options_for(data, family, ridge))
    model.fit(x, y, ROUNDS)
    losses = served_losses(model, x, y)
    start, rounds = losses[0], losses[1:]
    assert rounds[-1] < 0.5 * start, losses
    assert rounds[-1] <= 1.1 * min(rounds), losses


def held_out_fit(options, x, y, tx, ty):
    model = OrvaneModel(task="multiclass", lambda_reg=0.01, **options)
    model.fit(x, y, ROUNDS)
    return model, training_loss("multiclass", ty, np.asarray(model.predict(tx)))


@pytest.mark.parametrize("family", list(FAMILIES))
def test_a_small_ridge_keeps_the_held_out_loss_and_the_margins_of_the_per_class_fit(family,
                                                                                   tmp_path):
    x, y = quadrant_classes(2400, 3, True)
    (x, y), (tx, ty) = (x[:1200], y[:1200]), (x[1200:], y[1200:])
    _, per_class = held_out_fit({}, x, y, tx, ty)
    model, held_out = held_out_fit(FAMILIES[family], x, y, tx, ty)
    assert held_out <= 1.3 * per_class
    # A row its leaf-mates outvote ends near their label shares, not ever further past them.
    assert np.abs(np.asarray(model.predict_truncated(x, 4 * ROUNDS))).max() < 30.0
    round_trip(model, tmp_path / "model.json", tx)


# Fits 6,000 rows of the noisy quadrant classes over 40 rounds with the options of argv[1]
# (JSON), where rows reach their leave-one-out gap bound, and writes the saved model and the
# predictions.
GAP_FIT_SCRIPT = FIND_KIT + """
import json, os, tempfile
from orvane import OrvaneModel
from test_class_trees_many_rounds import quadrant_classes
x, y = quadrant_classes(6000, 4, True)
m = OrvaneModel(task="multiclass", lambda_reg=0.01, seed=2, subsample_rate=0.8,
                **json.loads(sys.argv[1]))
m.fit(x, y, 40)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("family", list(FAMILIES))
def test_fits_within_the_gap_are_the_same_on_one_two_and_many_processors(family):
    assert_same_output_on_one_two_many(GAP_FIT_SCRIPT, json.dumps(FAMILIES[family]))
