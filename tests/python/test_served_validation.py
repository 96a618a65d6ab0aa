"""The validation record of the options that change the served model in place after its trees
join it (DART rescales earlier trees, the periodic refit rewrites their leaves): the loss recorded
for round R is the evaluation loss of the model a fit of R rounds serves, early stopping keeps
the model whose loss was recorded as the best, and the periodic refit does not fit the training
rows closer than the held-out ones allow."""

import json

import numpy as np
import pytest

from orvane import OrvaneModel

K = 4


def signal(n, seed):
    """x normal (n, 5); s = 1.5 x1 + sin(2 x2) + 0.5 x3 [x4 > 0]."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    s = 1.5 * x[:, 1] + np.sin(2 * x[:, 2]) + 0.5 * x[:, 3] * (x[:, 4] > 0)
    return x, s, rng


def labelled(task, n, seed):
    """Rows of `signal` with labels of the task: a noisy regression target, a logistic class, a
    Poisson count, or four quadrant classes of which 10 % are redrawn."""
    x, s, rng = signal(n, seed)
    if task == "regression":
        return x, s + 0.3 * rng.normal(size=n)
    if task == "binary":
        return x, (s + rng.logistic(size=n) > 0).astype(float)
    if task == "poisson":
        return x, rng.poisson(np.exp(0.5 * s)).astype(float)
    y = 2 * (x[:, 0] > 0) + (x[:, 1] > 0)
    redrawn = rng.random(n) < 0.1
    y[redrawn] = rng.integers(0, K, size=redrawn.sum())
    return x, y.astype(float)


def eval_loss(task, model, x, y):
    """The loss the fit records for its evaluation rows, from what the model predicts."""
    p = model.predict(x)
    if task == "regression":
        return float(np.mean((p - y) ** 2))
    if task == "binary":
        q = np.clip(1 / (1 + np.exp(-p)), 1e-15, 0.999999999999999)
        return float(-np.mean(y * np.log(q) + (1 - y) * np.log(1 - q)))
    if task == "poisson":
        mu = np.fmax(p, 1e-15)
        safe = np.where(y > 0, y, 1.0)
        return float(2 * np.mean(np.where(y > 0, y * np.log(safe / mu) - (y - mu), mu)))
    m = p.reshape(-1, K)
    m = m - m.max(axis=1, keepdims=True)
    log_p = m - np.log(np.exp(m).sum(axis=1, keepdims=True))
    return float(-np.mean(log_p[np.arange(len(y)), y.astype(int)]))


def fitted(task, x, y, rounds, xe, ye, **options):
    model = OrvaneModel(task=task, seed=1, **options)
    model.fit(x, y, rounds, eval_x=xe, eval_y=ye)
    return model


# (task, options): DART, the periodic refit with whole steps (whose refits are taken, so the
# leaves move after their trees joined), both together, on every task that has them.
IN_PLACE = [
    ("regression", dict(dart_rate=0.3)),
    ("binary", dict(dart_rate=0.3)),
    ("poisson", dict(dart_rate=0.3)),
    ("regression", dict(refine_every=3, learning_rate=1.0, subsample_rate=0.6)),
    ("binary", dict(refine_every=3, learning_rate=1.0, subsample_rate=0.6)),
    ("poisson", dict(refine_every=3, subsample_rate=0.6)),
    ("regression", dict(refine_every=3, dart_rate=0.3, learning_rate=1.0)),
    ("multiclass", dict(refine_every=3, learning_rate=1.0, subsample_rate=0.6)),
    ("multiclass", dict(refine_every=3, learning_rate=1.0, multi_output_tree=True)),
]
IDS = [f"{task}-{','.join(sorted(o))}" for task, o in IN_PLACE]


@pytest.mark.parametrize("task, options", IN_PLACE, ids=IDS)
def test_the_recorded_loss_of_round_r_is_the_served_loss_of_a_fit_of_r_rounds(task, options):
    x, y = labelled(task, 300, 0)
    xe, ye = labelled(task, 150, 1)
    history = fitted(task, x, y, 12, xe, ye, **options).val_loss_history()
    assert len(history) == 12
    # Rounds before, at and after a refit (every third round).
    for rounds in (2, 3, 4, 9, 12):
        served = eval_loss(task, fitted(task, x, y, rounds, xe, ye, **options), xe, ye)
        assert history[rounds - 1] == pytest.approx(served, rel=1e-9), rounds


# Early stopping on noisy labels, where the evaluation loss turns up early: the model kept is
# the one whose loss is the lowest recorded. The later rounds changed the best round's trees in
# place (checked: the first best_round trees of the model that keeps them all predict otherwise),
# so a plain cut after them would not give that model.
@pytest.mark.parametrize("task, options", [
    ("regression", dict(dart_rate=0.5, learning_rate=1.0)),
    ("binary", dict(dart_rate=0.5, learning_rate=1.0)),
    ("regression", dict(refine_every=2, learning_rate=1.0, subsample_rate=0.5, max_depth=8)),
    ("binary", dict(refine_every=2, learning_rate=1.0, subsample_rate=0.5, max_depth=8)),
    ("multiclass", dict(refine_every=2, learning_rate=1.0, subsample_rate=0.5, max_depth=8)),
], ids=lambda v: v if isinstance(v, str) else ",".join(sorted(v)))
def test_early_stopping_keeps_the_model_recorded_as_best(task, options):
    x, y = labelled(task, 300, 2)
    xe, ye = labelled(task, 150, 3)
    kept = fitted(task, x, y, 60, xe, ye, early_stopping_rounds=4, **options)
    history = np.asarray(kept.val_loss_history())
    assert len(history) < 60, "the fit did not stop early"
    assert eval_loss(task, kept, xe, ye) == pytest.approx(history.min(), rel=1e-9)
    every = fitted(task, x, y, 60, xe, ye, early_stopping_rounds=4, keep_all_trees=True, **options)
    cut = every.predict_truncated(xe, kept.n_trees())
    assert not np.allclose(cut, kept.predict(xe), rtol=1e-9, atol=0)


def held_out(task, x, y, xt, yt, rounds, **options):
    model = OrvaneModel(task=task, seed=1, **options)
    model.fit(x, y, rounds)
    return eval_loss(task, model, xt, yt)


# The periodic refit beside the options it is often given: held out, at most 1.1x the same fit
# without it (a refit that set each leaf to its whole Newton move divided by the step fitted the
# training rows: 1.3x to 2x, Poisson and binary fits above the constant model's loss; one that
# gave each of a round's two trees the whole step's share, 1.17x).
@pytest.mark.parametrize("task, rounds", [("regression", 40), ("binary", 40), ("poisson", 40),
                                          ("multiclass", 60)])
@pytest.mark.parametrize("options", [{}, dict(lambda_reg=0.01), dict(learning_rate=0.1),
                                     dict(subsample_rate=0.8, max_depth=8),
                                     dict(n_trees_per_round=2)],
                         ids=lambda o: ",".join(f"{k}={v}" for k, v in sorted(o.items())) or "default")
def test_the_periodic_refit_holds_out_as_the_fit_without_it(task, rounds, options):
    x, y = labelled(task, 1000, 0)
    xt, yt = labelled(task, 3000, 7)
    plain = held_out(task, x, y, xt, yt, rounds, **options)
    refit = held_out(task, x, y, xt, yt, rounds, refine_every=5, **options)
    assert refit <= 1.1 * plain


THREADS_SCRIPT = """
import json, sys, numpy as np
from orvane import OrvaneModel
task, options = sys.argv[1], json.loads(sys.argv[2])
rng = np.random.default_rng(4)
x = rng.normal(size=(9000, 5)); s = 1.5 * x[:, 1] + np.sin(2 * x[:, 2]) + 0.3 * rng.normal(size=9000)
y = {"regression": s, "binary": (s > 0).astype(float),
     "multiclass": 2.0 * (x[:, 0] > 0) + (s > 0)}[task]
m = OrvaneModel(task=task, seed=2, early_stopping_rounds=3, **options)
m.fit(x[:6000], y[:6000], 20, eval_x=x[6000:], eval_y=y[6000:])
sys.stdout.write(np.asarray(m.val_loss_history()).tobytes().hex() + m.predict(x).tobytes().hex())
"""


# The evaluation scores DART and the refit move, and the trees early stopping puts back, are the
# same on 1, 2 and many processors (from 4,096 rows on the score kernels run in row blocks).
@pytest.mark.parametrize("task, options", [
    ("regression", dict(dart_rate=0.3, learning_rate=1.0)),
    ("binary", dict(refine_every=2, learning_rate=1.0, subsample_rate=0.5)),
    ("regression", dict(refine_every=2, dart_rate=0.3, subsample_rate=0.5)),
    ("multiclass", dict(refine_every=2, learning_rate=1.0, subsample_rate=0.5)),
], ids=lambda v: v if isinstance(v, str) else ",".join(sorted(v)))
def test_served_validation_gives_identical_fits_on_1_2_and_8_processors(
        same_output_on_one_two_many, task, options):
    same_output_on_one_two_many(THREADS_SCRIPT, task, json.dumps(options))
