"""Fits with the robust leaf estimators, self-score splits, Adam scaling and Stein shrinkage on
the logistic, Poisson and squared-error losses: each must learn (training loss well below the
starting score's, and never climbing as rounds are added) with margins its labels justify."""

import numpy as np
import pytest

from kit import FIND_KIT, mixed_binary_data, normal
from orvane import OrvaneModel


def poisson_data():
    """Counts of a log-linear rate in two of six normal columns."""
    x, y, _ = normal("poisson", n=20000, seed=1)
    return x, y


def regression_data(n=6000, seed=12):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    return x, x[:, 0] + np.sin(x[:, 1]) + 0.3 * rng.standard_t(3, size=n)


def log_loss(margin, y):
    return float(np.mean(np.logaddexp(0, margin) - y * margin))


def poisson_deviance(mean, y):
    return float(np.mean(mean - y * np.log(mean)))


def training_loss(task, p, y):
    if task == "binary":
        return log_loss(p, y)
    if task == "poisson":
        return poisson_deviance(p, y)
    return float(np.mean((p - y) ** 2))


def starting_loss(task, y):
    if task == "binary":
        return log_loss(np.full_like(y, np.log(y.mean() / (1 - y.mean()))), y)
    if task == "poisson":
        return poisson_deviance(np.full_like(y, y.mean()), y)
    return float(np.var(y))


DATA = {"binary": mixed_binary_data, "poisson": poisson_data, "regression": regression_data}
ROBUST = [
    dict(leaf_median=True),
    dict(leaf_median_blend=0.5),
    dict(leaf_trim_pct=0.1),
    dict(leaf_mad_clip=3.0),
    dict(leaf_adaptive_blend_kappa=1.0),
    dict(honest=True, leaf_median=True),
]
OTHER = [dict(stein_leaves=True), dict(stein_leaves=True, stein_levels=True),
         dict(adam_beta2=0.99), dict(adam_beta2=0.9, n_trees_per_round=3)]
CASES = [(task, o) for task in DATA for o in ROBUST + OTHER]
CASES += [("binary", dict(self_score_splits=True, max_depth=4)),
          ("regression", dict(self_score_splits=True, max_depth=4))]


def fit(task, options, n_rounds):
    x, y = DATA[task]()
    model = OrvaneModel(task=task, seed=3, **options)
    model.fit(x, y, n_rounds)
    return model.predict(x), y


@pytest.mark.parametrize("task,options", CASES,
                         ids=[f"{t}-{','.join(f'{k}={v}' for k, v in o.items())}" for t, o in CASES])
def test_the_fit_learns_with_margins_its_labels_justify(task, options):
    start = starting_loss(task, DATA[task]()[1])
    losses = []
    for n_rounds in (10, 30, 60):
        p, y = fit(task, options, n_rounds)
        assert np.all(np.isfinite(p))
        losses.append(training_loss(task, p, y))
    # Well below the start, and more rounds never raise the training loss.
    assert losses[-1] < {"binary": 0.9, "poisson": 0.85, "regression": 0.75}[task] * start, losses
    assert losses[1] <= losses[0] * 1.001 and losses[2] <= losses[1] * 1.001, losses
    if task == "binary":
        prob = 1 / (1 + np.exp(-p))
        # The rate of the labels, and confident margins only where the labels agree.
        assert abs(prob.mean() - y.mean()) < 0.02
        sure = np.abs(p) > 4
        assert np.mean((p[sure] > 0) == (y[sure] > 0.5)) > 0.95 if sure.any() else True
        assert p.min() < 0 < p.max()
    elif task == "poisson":
        assert abs(p.mean() / y.mean() - 1) < 0.02


THREADS_SCRIPT = FIND_KIT + """
import json
import numpy as np
from orvane import OrvaneModel
from kit import mixed_binary_data
options = json.loads(sys.argv[1])
x, y = mixed_binary_data(40000, seed=5)
m = OrvaneModel(task="binary", seed=3, subsample_rate=0.8, **options)
m.fit(x, y, 6)
sys.stdout.write(m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options", [
    dict(leaf_median=True, n_trees_per_round=3),
    dict(leaf_mad_clip=3.0),
    dict(adam_beta2=0.99),
    dict(adam_beta2=0.99, n_trees_per_round=3),
    dict(self_score_splits=True),
], ids=lambda o: str(o))
def test_mended_leaf_paths_are_identical_on_1_2_and_8_threads(same_fit_on_one_two_many, options):
    same_fit_on_one_two_many(options, THREADS_SCRIPT)
