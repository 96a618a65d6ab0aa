"""Ordered boosting (ordered_boost with a row subsample below 1) as a model that learns: the
served training loss does not climb from its lowest as rounds are added, the held-out loss stays
near the fit without the option, a given initial score (or the vertical prior) is used once, and
the fit is the same on one, two and many threads."""
import numpy as np
import pytest

from kit import FIND_KIT, training_loss
from orvane import OrvaneModel

ORDERED = dict(ordered_boost=True, subsample_rate=0.7, seed=1)


def shaped(task, n, seed):
    """Five normal columns; a signal of three of them with an interaction: squared error
    targets with noise, counts with the signal's log rate (shrunk), or classes drawn from the
    signal's logistic."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    signal = 1.5 * x[:, 1] + np.sin(2 * x[:, 2]) + 0.5 * x[:, 3] * (x[:, 4] > 0)
    if task == "regression":
        return x, signal + 0.3 * rng.normal(size=n)
    if task == "poisson":
        return x, rng.poisson(np.exp(0.4 * signal)).astype(float)
    return x, (signal + rng.logistic(size=n) > 0).astype(float)


def served_training_losses(model, task, x, y):
    """The training loss of the model served after each of its trees."""
    counts = list(range(1, model.n_trees() + 1))
    served = np.asarray(model.predict_checkpoints(x, counts)).reshape(len(counts), -1)
    return np.array([training_loss(task, y, margins) for margins in served])


# Every task's served training loss (and "poisson" predicts means, as its checkpoints do). On
# 600 rows the gradients taken at the out-of-bag extrapolation drove the served training
# loss to 60-90 times its lowest by round 300, and the held-out loss to three times the fit's
# without the option.
@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
@pytest.mark.parametrize("extra", [dict(), dict(lambda_reg=0.01), dict(lambda_reg=0.0),
                                   dict(learning_rate=0.1, max_depth=3)], ids=str)
def test_the_served_training_loss_does_not_climb_over_300_rounds(task, extra):
    x, y = shaped(task, 600, 0)
    held_x, held_y = shaped(task, 2000, 1)
    model = OrvaneModel(task=task, **ORDERED, **extra)
    model.fit(x, y, 300)
    losses = served_training_losses(model, task, x, y)
    assert losses[-1] <= 1.1 * losses.min()
    # The constant model: the mean ("poisson" predicts means), or the margin of the share.
    share = y.mean()
    constant = np.log(share / (1 - share)) if task == "binary" else share
    assert losses[-1] < training_loss(task, y, np.full(len(y), constant))
    plain = OrvaneModel(task=task, subsample_rate=0.7, seed=1, **extra)
    plain.fit(x, y, 300)
    held = training_loss(task, held_y, model.predict(held_x))
    assert held <= 1.3 * training_loss(task, held_y, plain.predict(held_x))


def offset_data(task, n, seed):
    """Four normal columns; a target whose large part 5 + 2 x0 (on the margin) the initial score
    gives."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    offset = 2.0 * x[:, 0] + (5.0 if task == "regression" else 0.0)
    signal = offset + np.sin(2 * x[:, 1])
    if task == "regression":
        return x, signal + 0.3 * rng.normal(size=n), offset
    return x, (signal + rng.logistic(size=n) > 0).astype(float), offset


# The ordered step took its gradients at estimates that started at base_score: with an
# informative initial score a regression fit ended at 30 times the training loss of the same
# fit without it, and 8 times with the vertical prior.
@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("start", ["init_score", "vertical_init"])
def test_an_offset_is_used_once_in_training_and_prediction(task, start):
    x, y, offset = offset_data(task, 1500, 2)
    without = OrvaneModel(task=task, **ORDERED)
    without.fit(x, y, 60)
    baseline = training_loss(task, y, without.predict(x))
    if start == "init_score":
        model = OrvaneModel(task=task, **ORDERED)
        model.fit(x, y, 60, init_score=offset)
        served = model.predict(x, init_score=offset)
    else:
        model = OrvaneModel(task=task, vertical_init=True, **ORDERED)
        model.fit(x, y, 60)
        served = model.predict(x)
    assert training_loss(task, y, served) <= 1.1 * baseline


# Fits 20,000 rows of the shaped data (the task and the options of argv[1] as JSON) over
# enough rounds for the out-of-bag gaps to weigh in, and writes the model and the predictions.
THREADS_SCRIPT = FIND_KIT + """
import json, os, tempfile
from orvane import OrvaneModel
from test_ordered_boost_soundness import shaped
options = json.loads(sys.argv[1])
x, y = shaped(options.get("task", "regression"), 20000, 3)
m = OrvaneModel(ordered_boost=True, subsample_rate=0.7, seed=2, **options)
m.fit(x, y, 20)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options", [
    dict(),
    dict(n_trees_per_round=3),
    dict(task="binary"),
], ids=str)
def test_ordered_fits_are_identical_on_1_2_and_8_threads(same_fit_on_one_two_many, options):
    same_fit_on_one_two_many(options, THREADS_SCRIPT)
