"""Fits with the round's schedules, gradient shaping, DART, residual focus, split criterion and
periodic refit (test_option_fits.py fits each option and reloads it)."""

import json

import numpy as np
import pytest

from kit import sparse_ids
from orvane import OrvaneModel


def test_dart_weights_are_saved_with_the_trees(tmp_path, synthetic, round_trip):
    x, y = synthetic("regression", n=400, seed=4)
    model = OrvaneModel(dart_rate=0.5, seed=2)
    model.fit(x, y, 6)
    path = tmp_path / "model.json"
    round_trip(model, x, path=path)
    assert "dart_tree_weights" in path.read_text()


THREADS_SCRIPT = """
import json, numpy as np, sys
from orvane import OrvaneModel
rng = np.random.default_rng(6)
x = rng.normal(size=(20000, 6)); s = x[:, 0] - 2 * x[:, 1] + rng.normal(size=20000)
task = sys.argv[1]
options = json.loads(sys.argv[2])
y = (s > 0).astype(float) if task == "binary" else s
m = OrvaneModel(task=task, seed=3, subsample_rate=0.8, **options)
m.fit(x, y, 6, sample_weight=0.5 + (np.arange(20000) % 3).astype(float))
sys.stdout.write(m.predict(x).tobytes().hex())
"""

THREAD_OPTIONS = [
    dict(phase_schedule="0.5:2", lambda_schedule=1.0, grad_momentum=0.3, adam_beta2=0.9,
         grad_clip=0.5),
    dict(dart_rate=0.3, refine_every=3),
    dict(residual_focus_alpha=1.0, rank_mix_alpha=0.2, rank_mix_start_frac=0.4),
    dict(residual_focus_alpha=1.0, residual_focus_mode="split", split_criterion="rank"),
    dict(ordered_boost=True, fold_ordered=3),
    dict(fold_ordered=3),
    dict(ortho_alpha=0.3),
]


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("options", THREAD_OPTIONS, ids=lambda o: ",".join(sorted(o)))
def test_shaping_gives_identical_fits_on_1_2_and_8_processors(same_output_on_one_two_many, task,
                                                              options):
    same_output_on_one_two_many(THREADS_SCRIPT, task, json.dumps(options))


@pytest.mark.parametrize("task", ["regression", "poisson"])
@pytest.mark.parametrize("alpha", [0.5, 1.0, 1.5, 2.0])
def test_every_orthogonalisation_share_the_clamp_admits_learns(task, alpha):
    # A share above 1 would point every earlier leaf's mean gradient the other way; at 2 the
    # margins grew geometrically. Shares above 1 take the whole mean, as 1 does.
    rng = np.random.default_rng(7)
    x = rng.normal(size=(3000, 4))
    if task == "poisson":
        y = rng.poisson(np.exp(0.5 * x[:, 0] - 0.3 * x[:, 1])).astype(np.float64)
    else:
        y = x[:, 0] + np.sin(x[:, 1]) + 0.3 * rng.normal(size=3000)
    model = OrvaneModel(task=task, ortho_alpha=alpha, seed=2)
    model.fit(x, y, 40)
    p = model.predict(x)
    if task == "poisson":
        loss, start = np.mean(p - y * np.log(p)), y.mean() - y.mean() * np.log(y.mean())
        assert p.max() < 2 * y.max()
    else:
        loss, start = np.mean((p - y) ** 2), y.var()
        assert np.abs(p - y.mean()).max() < 2 * np.abs(y - y.mean()).max()
    assert loss < 0.8 * start
    if alpha > 1.0:
        at_one = OrvaneModel(task=task, ortho_alpha=1.0, seed=2)
        at_one.fit(x, y, 40)
        np.testing.assert_array_equal(p, at_one.predict(x))


def auc(y, s):
    order = np.argsort(s, kind="stable")
    ranks = np.empty(len(s))
    ranks[order] = np.arange(1, len(s) + 1)
    # Tied scores share their mean rank.
    _, first, counts = np.unique(s[order], return_index=True, return_counts=True)
    for start, c in zip(first, counts):
        if c > 1:
            ranks[order[start:start + c]] = ranks[order[start:start + c]].mean()
    pos = y > 0.5
    n_pos, n_neg = pos.sum(), (~pos).sum()
    return (ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg)


SPARSE_ROUNDS = 40
_sparse_fits = {}


def sparse_fit(task, options):
    key = (task, json.dumps(options, sort_keys=True))
    if key not in _sparse_fits:
        x, y = sparse_ids()
        model = OrvaneModel(task=task, seed=1, **options)
        model.fit(x[:16000], y[:16000], SPARSE_ROUNDS)
        _sparse_fits[key] = model
    return _sparse_fits[key]


SPARSE_SHAPING = [dict(adam_beta2=0.99), dict(adam_beta2=0.9),
                  dict(adam_beta2=0.99, n_trees_per_round=3), dict(grad_momentum=0.5),
                  dict(ortho_alpha=0.3)]


@pytest.mark.parametrize("task", ["binary", "rank"])
@pytest.mark.parametrize("options", SPARSE_SHAPING, ids=lambda o: str(o))
def test_shaping_learns_on_sparse_high_cardinality_ids(task, options):
    # Adam's moments of the rows' own squared gradients turned the growth vectors into the
    # labels' signs: the trees kept cutting the same class boundaries, the leaves refit on the
    # loss no longer moved, and the held-out AUC stayed some 0.05 under the default's.
    x, y = sparse_ids()
    xt, yt, xv, yv = x[:16000], y[:16000], x[16000:], y[16000:]
    default, shaped = sparse_fit(task, {}), sparse_fit(task, options)
    assert auc(yv, shaped.predict(xv)) > auc(yv, default.predict(xv)) - 0.025
    if task == "binary":
        losses = [np.mean(np.logaddexp(0, f) - yt * f)
                  for f in (np.asarray(shaped.predict_truncated(xt, k)) for k in (10, 20, 40))]
        rate = yt.mean()
        start = -(rate * np.log(rate) + (1 - rate) * np.log(1 - rate))
        assert losses[-1] < 0.97 * start, losses
        assert losses[0] >= losses[1] >= losses[2], losses
    else:
        aucs = [auc(yt, np.asarray(shaped.predict_truncated(xt, k))) for k in (10, 20, 40)]
        assert aucs[0] <= aucs[1] <= aucs[2], aucs


@pytest.mark.parametrize("task", ["binary", "rank"])
def test_adam_fit_on_sparse_ids_saves_and_loads_bit_for_bit(tmp_path, round_trip, task):
    x, _ = sparse_ids()
    round_trip(sparse_fit(task, dict(adam_beta2=0.99)), x[:2000], x[16000:])


SPARSE_THREADS_SCRIPT = """
import json, numpy as np, sys
from orvane import OrvaneModel
rng = np.random.default_rng(0); n = 12000
users = rng.integers(0, 670, n); films = (rng.pareto(1.2, n) * 300).astype(int) % 9000
ue = rng.normal(scale=0.8, size=670); fe = rng.normal(scale=0.8, size=9000)
flags = (rng.random((n, 8)) < 0.15).astype(float)
y = (ue[users] + fe[films] + flags.sum(axis=1) * 0.2 - 0.2 + rng.logistic(size=n) > 0)
x = np.ascontiguousarray(np.column_stack([users, films, flags]).astype(float))
m = OrvaneModel(task=sys.argv[1], seed=3, subsample_rate=0.8, **json.loads(sys.argv[2]))
m.fit(x, y.astype(float), 8)
sys.stdout.write(m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("task", ["binary", "rank"])
@pytest.mark.parametrize("options", [dict(adam_beta2=0.99),
                                     dict(adam_beta2=0.9, n_trees_per_round=3)], ids=str)
def test_adam_on_sparse_ids_is_identical_on_1_2_and_8_processors(same_output_on_one_two_many,
                                                                  task, options):
    same_output_on_one_two_many(SPARSE_THREADS_SCRIPT, task, json.dumps(options))
