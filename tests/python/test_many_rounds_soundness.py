"""The default road over many rounds, and the leaf steps of a binary fit scored leave-one-out.

A "binary" fit (and a multiclass one, per class) moves each sampled row's training margin by the
value its leaf would have had without the row's own gradient. Those margins must stay close
enough to what the model serves that the trees keep fitting the model as it is: more rounds never
make the served training loss climb, even where a tiny class cannot be told from a larger one,
and a leaf step that shrinks the stored leaves (the Newton-decrement cap, sign confidence,
sibling smoothing, the empirical-Bayes shrinkage) shrinks the training margins' moves alike.
"""

import numpy as np
import pytest

from kit import FIND_KIT, rare_lookalikes, round_trip, training_loss
from orvane import OrvaneModel

CHECKPOINTS = (20, 50, 100, 200, 300)


def loss_by_rounds(task, model, x, y):
    k = int(y.max()) + 1 if task == "multiclass" else 1
    return [training_loss(task, y, np.asarray(model.predict_truncated(x, r * k)))
            for r in CHECKPOINTS]


@pytest.mark.parametrize("task", ["binary", "multiclass"])
@pytest.mark.parametrize("seed", [0, 2])
def test_a_tiny_lookalike_class_never_makes_the_loss_climb(task, seed, tmp_path):
    x, y = rare_lookalikes(seed)
    if task == "binary":
        y = (y == 6).astype(float)  # the 7-row class against the rest
    model = OrvaneModel(task=task)
    model.fit(x, y, CHECKPOINTS[-1])
    losses = loss_by_rounds(task, model, x, y)
    start = training_loss(task, y, np.asarray(model.predict_truncated(x, 0)))
    assert losses[0] < 0.5 * start
    assert losses[-1] <= 1.1 * min(losses), losses
    round_trip(model, tmp_path / "model.json", x[:500])


def split_set(n=8000, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    s = 1.5 * x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2]
    y = (s + rng.logistic(size=n) > 0.5).astype(float)
    half = n // 2
    return (x[:half], y[:half]), (x[half:], y[half:])


# Each leaf step with how far its held-out loss may lie above the default fit's: the cap holds
# every step to a fraction of the default's, so 100 rounds leave it short of the default fit.
LEAF_STEPS = [
    ("newton_decrement_cap", dict(newton_decrement_cap=0.2), 1.1),
    ("sign_confidence_gamma", dict(sign_confidence_gamma=2.0), 1.0),
    ("leaf_sibling_smooth", dict(leaf_sibling_smooth=0.5), 1.0),
    ("leaf_eb", dict(leaf_eb=True), 1.0),
]


@pytest.mark.parametrize("name, options, allowed", LEAF_STEPS, ids=[s[0] for s in LEAF_STEPS])
def test_a_leaf_step_shrinks_the_training_margins_as_it_shrinks_the_leaves(name, options,
                                                                           allowed, tmp_path):
    (x, y), (tx, ty) = split_set()

    def held_out(**extra):
        model = OrvaneModel(task="binary", max_depth=4, **extra)
        model.fit(x, y, 100)
        return model, training_loss("binary", ty, np.asarray(model.predict(tx)))

    _, default = held_out()
    model, stepped = held_out(**options)
    start = training_loss("binary", y, np.full(len(y), np.log(y.mean() / (1 - y.mean()))))
    assert training_loss("binary", y, np.asarray(model.predict(x))) < 0.9 * start
    assert stepped <= allowed * default
    round_trip(model, tmp_path / "model.json", tx)


# Fits 40,000 rows of mixed_data, its labels cut into two classes ("binary") or three, with the
# options of argv[1] (JSON), and writes the saved model and the predictions.
CLASSES_FIT_SCRIPT = FIND_KIT + """
import json, tempfile, os
import numpy as np
from orvane import OrvaneModel
from kit import mixed_data
x, y = mixed_data(n=40000, seed=1)
options = json.loads(sys.argv[1])
cuts = [0.0] if options["task"] == "binary" else [-1.0, 1.0]
m = OrvaneModel(seed=3, max_depth=5, subsample_rate=0.8, **options)
m.fit(x, np.digitize(y, cuts).astype(float), 20)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options", [{"task": "binary"}, {"task": "binary", "n_trees_per_round": 2},
                                     {"task": "binary", "newton_decrement_cap": 0.2},
                                     {"task": "binary", "sign_confidence_gamma": 2.0},
                                     {"task": "multiclass"}])
def test_leave_one_out_margins_are_identical_on_1_2_and_8_threads(same_fit_on_one_two_many,
                                                                  options):
    same_fit_on_one_two_many(options, script=CLASSES_FIT_SCRIPT)
