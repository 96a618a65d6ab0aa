"""Every option path learns: a sweep of the tasks against the option families.

Exactness tests prove that a fit is repeatable; they cannot tell a sound model from one whose
margins ran away. Each case here fits small generated data that reaches the path the options
name (imbalanced binary cells, Poisson counts, many classes, rare classes, a many-level
categorical column, missing values) with one option family turned on, and checks what a user
would: every prediction is finite, the model saves and loads back bit for bit and takes its own
tree weights back, the training loss ends below the starting score's, the
margins stay in a range the labels justify, the fit learns nearly as well as the default fit
where the options are not meant to regularise, and a pass that refits leaves on the training
gradients does not end above the training loss it started from.
"""

import os
import tempfile

import numpy as np
import pytest

from kit import (FAMILIES, JUDGED_BY_ORDER, MULTICLASS, PASSES, RARE, class_count, classes, mixed,
                 normal, rare, round_trip, starting_margins, training_loss)
from orvane import OrvaneModel

ROUNDS = 40
# Margins a logistic or softmax fit may reach on these sets: far beyond any probability the
# training rows can justify, far below what a runaway leaf produces.
LOGIT_BOUND = 40.0


# ---------------------------------------------------------------------------------------------
# Losses


def start_prediction(task, y):
    m = starting_margins(task, y)
    return np.exp(m) if task == "poisson" else m


def margin_problems(task, y, prediction):
    """Why the predictions are out of the range the labels justify (empty when they are not)."""
    if not np.all(np.isfinite(prediction)):
        return "non-finite predictions"
    if task == "regression":
        spread = np.abs(y - y.mean()).max()
        worst = np.abs(prediction - y.mean()).max()
        return f"prediction {worst:.4g} from the mean label" if worst > 2 * spread + 1e-9 else ""
    if task == "poisson":
        top = prediction.max()
        return f"predicted mean {top:.4g}" if top > 2 * y.max() + 1 else ""
    if task == "multiclass":
        m = prediction.reshape(-1, class_count(y))
        m = m - m.mean(1, keepdims=True)
        worst = np.abs(m).max()
        return f"centred margin {worst:.4g}" if worst > 60.0 else ""
    worst = np.abs(prediction).max()
    return f"margin {worst:.4g}" if worst > LOGIT_BOUND else ""


def keeps_itself(model, x):
    """Every fit that succeeds saves and loads back bit for bit, and takes its own tree weights
    back without a change to what it predicts."""
    with tempfile.TemporaryDirectory() as folder:
        round_trip(model, os.path.join(folder, "model.json"), x)
    before = model.predict(x)
    model.set_tree_weights(model.tree_weights())
    assert model.predict(x).tobytes() == before.tobytes()


def fit_and_score(task, shape, options, rounds=ROUNDS):
    x, y, cat = shape(task)
    extra = {"cat_features": cat} if cat else {}
    model = OrvaneModel(task=task, seed=3, **extra, **options)
    model.fit(x, y, rounds)
    prediction = model.predict(x)
    keeps_itself(model, x)
    return y, prediction, training_loss(task, y, prediction)


# ---------------------------------------------------------------------------------------------
# The option families (kit.FAMILIES, kit.MULTICLASS and kit.RARE, which bench/option_sweep.py
# also runs), one case per task and data shape.

CASES = [
    pytest.param(task, shape, options, slack, id=f"{family}-{task}-{shape.__name__}-{options}")
    for family, options, tasks, shapes, slack in FAMILIES for task in tasks for shape in shapes
] + [
    pytest.param("multiclass", shape, options, slack, id=f"{family}-{shape.__name__}-{options}")
    for family, options, shapes, slack in MULTICLASS for shape in shapes
]


def default_loss(task, shape, cache={}):
    key = (task, shape.__name__)
    if key not in cache:
        cache[key] = fit_and_score(task, shape, {})[2]
    return cache[key]


@pytest.mark.parametrize("task, shape, options, slack", CASES)
def test_option_path_learns(task, shape, options, slack):
    y, prediction, loss = fit_and_score(task, shape, options)
    if task == "binary" and JUDGED_BY_ORDER & options.keys():
        task, loss = "rank", training_loss("rank", y, prediction)
    start = training_loss(task, y, start_prediction(task, y))
    assert not margin_problems(task, y, prediction), margin_problems(task, y, prediction)
    assert loss < start, f"training loss {loss:.6g} not below the starting {start:.6g}"
    default = default_loss(task, shape) if task == "rank" or not JUDGED_BY_ORDER & options.keys() \
        else training_loss("rank", *fit_and_score("binary", shape, {})[:2])
    allowed = default + slack * max(start - default, 0.0)
    assert loss <= allowed, (f"training loss {loss:.6g} against the default's {default:.6g} "
                             f"(start {start:.6g})")


@pytest.mark.parametrize("options", [options for _, options in RARE],
                         ids=[str(options) for _, options in RARE])
def test_rare_classes_keep_sound_margins(options):
    y, prediction, loss = fit_and_score("multiclass", rare, options, rounds=100)
    assert not margin_problems("multiclass", y, prediction), margin_problems(
        "multiclass", y, prediction)
    # Classes this far apart are learnt almost perfectly: a runaway leaf leaves rows of the
    # common classes confidently wrong.
    assert loss < 0.002, loss


# Passes that refit leaves on the training gradients (kit.PASSES), each against the model
# before the pass.
PASS_CASES = [
    pytest.param(task, shape, options, before, id=f"{task}-{shape.__name__}-{options}")
    for options, before, tasks in PASSES for task in tasks
    for shape in ((classes,) if task == "multiclass" else (mixed, normal))
]


@pytest.mark.parametrize("task, shape, options, before", PASS_CASES)
def test_a_refitting_pass_does_not_raise_the_training_loss(task, shape, options, before):
    y, _, loss_before = fit_and_score(task, shape, before)
    _, after, loss_after = fit_and_score(task, shape, options)
    assert not margin_problems(task, y, after), margin_problems(task, y, after)
    # A pass may merge leaves that barely differ, which gives up a sliver of training loss.
    assert loss_after <= loss_before * 1.02 + 1e-6, (
        f"training loss {loss_before:.6g} before the pass, {loss_after:.6g} after")


# Options whose NaN has a defined meaning train like any other value; the degenerate fits below
# (no rows in a tree's sample, empty children without an L2 penalty) give leaves of value 0.
EDGE_FITS = [
    ("regression", dict(huber_delta=float("nan"))),
    ("binary", dict(rank_mix_alpha=float("nan"))),
    ("binary", dict(class_weights=[0.0, float("nan")])),
    ("regression", dict(grad_momentum=float("nan"))),
    ("regression", dict(grow_policy="oblivious", lambda_reg=0.0, max_depth=3)),
    ("regression", dict(subsample_rate=1e-9, lambda_reg=0.0)),
    ("binary", dict(subsample_rate=1e-9, lambda_reg=0.0)),
]


@pytest.mark.parametrize("task, options", EDGE_FITS, ids=[f"{t}-{o}" for t, o in EDGE_FITS])
def test_edge_values_train_finite_models(task, options):
    x = np.arange(10.0).reshape(-1, 1)
    y = x[:, 0] ** 2 if task == "regression" else (x[:, 0] > 4).astype(np.float64)
    model = OrvaneModel(task=task, **options)
    model.fit(x, y, 10)
    assert np.all(np.isfinite(model.predict(x)))
    keeps_itself(model, x)


def test_light_oblivious_cells_keep_sound_values_on_new_rows():
    # A level's test splits every node, so an oblivious child can hold one row whose hessian has
    # saturated to its floor (1e-16); without a ridge its Newton step reached 1e16, and the new
    # rows of that cell got margins of 3e15. Such a node now counts as min_child_weight.
    x, y, _ = mixed("binary", n=80000)
    order = np.random.default_rng(99).permutation(len(y))
    train, new = order[:40000], order[40000:]
    model = OrvaneModel(task="binary", grow_policy="oblivious", lambda_reg=0.0, seed=3)
    model.fit(x[train], y[train], 100)
    margins = model.predict(x[new])
    assert not margin_problems("binary", y[new], margins), margin_problems("binary", y[new], margins)
    assert training_loss("binary", y[new], margins) < training_loss(
        "binary", y[new], start_prediction("binary", y[train])[:len(new)])
