"""Soft prediction in its limit: as the bandwidth shrinks the soft walk becomes `predict`'s hard
walk, on every kind of split and leaf term, and at moderate bandwidths it stays a smooth blend."""
import numpy as np
import pytest

import kit
from orvane import OrvaneModel

LEVELS = np.array([2.0, 5.0, 9.0])
CATEGORICAL = [False, False, True, False, False, True]


def rows(n, seed, unseen=False):
    """Integer and half-step columns (training rows sit on their edges), a normal column with a
    middle band and missing values, a categorical column of levels 2 / 5 / 9 (a few unseen ones,
    far from every level, for new rows), a column holding infinite values and a second
    categorical column that acts together with the first."""
    rng = np.random.default_rng(seed)
    x = np.empty((n, 6))
    x[:, 0] = rng.integers(0, 10, size=n)
    x[:, 1] = rng.normal(size=n)
    x[rng.random(n) < 0.08, 1] = np.nan
    x[:, 2] = LEVELS[rng.integers(0, 3, size=n)]
    if unseen:
        x[rng.random(n) < 0.1, 2] = 7.0
    x[:, 3] = rng.normal(size=n)
    x[rng.random(n) < 0.05, 3] = np.inf
    x[rng.random(n) < 0.05, 3] = -np.inf
    x[:, 4] = np.round(rng.uniform(-3, 3, size=n) * 2) / 2
    x[:, 5] = rng.integers(0, 6, size=n)
    if unseen:
        x[rng.random(n) < 0.1, 5] = 7.0
    return x


def target(x):
    cat = np.select([x[:, 2] == 2, x[:, 2] == 5], [1.0, -2.0], 3.0)
    middle = np.abs(np.nan_to_num(x[:, 1], nan=5.0)) < 0.6  # both tails alike: an interval
    inf = np.where(np.isinf(x[:, 3]), np.sign(x[:, 3]), np.clip(x[:, 3], -2, 2))
    pair = (x[:, 2] == 5) != (x[:, 5] < 3)
    return 0.4 * x[:, 0] + 2.0 * middle + cat + inf - 0.5 * x[:, 4] + 1.5 * pair


# Options that make each kind of split or leaf term, with the fit's own settings.
CASES = {
    "numeric ties, missing and infinite values": dict(max_depth=4),
    "interval splits": dict(max_depth=2, interval_splits=True),
    "categorical masks": dict(max_depth=3, cat_features=CATEGORICAL),
    "lookup-table leaves": dict(max_depth=1, cat_features=CATEGORICAL, cat_lookup_smooth=5.0),
    "linear leaves": dict(max_depth=3, leaf_linear=True, n_refine=1),
    "quadratic leaves": dict(max_depth=2, leaf_linear=True, leaf_quadratic=True, n_refine=2),
    "categorical pairs": dict(max_depth=3, cat_features=CATEGORICAL, jit_catpair_enabled=True,
                              jit_catpair_min_node_rows=16),
    "adaptive leaf terms": dict(max_depth=2, adaptive_leaf_experts=True, cat_lookup_smooth=2.0,
                                cat_features=CATEGORICAL),
    "oblique splits": dict(max_depth=3, sparse_oblique_splits=True),
}


@pytest.fixture(scope="module")
def fitted():
    x = rows(500, seed=0)
    y = target(x) + np.random.default_rng(1).normal(scale=0.2, size=len(x))
    models = {}
    for name, options in CASES.items():
        model = OrvaneModel(seed=3, learning_rate=0.3, **options)
        model.fit(x, y, 8)
        models[name] = model
    return x, y, models


@pytest.mark.parametrize("case", list(CASES))
def test_a_tiny_bandwidth_walks_as_predict(fitted, case):
    x, y, models = fitted
    model = models[case]
    new = rows(300, seed=7, unseen=True)
    for data in (x, new):
        model.set_soft_predict_bandwidth(0.0)
        hard = model.predict(data)
        model.set_soft_predict_bandwidth(1e-9)
        soft = model.predict(data)
        np.testing.assert_allclose(soft, hard, rtol=0, atol=1e-9, err_msg=case)
    model.set_soft_predict_bandwidth(0.0)
    # The fit learnt: the hard model is well below the constant one on its training rows.
    assert np.mean((model.predict(x) - y) ** 2) < 0.5 * np.var(y)


def test_moderate_bandwidths_blend_smoothly(fitted):
    """A row moved across a split edge in small steps changes its soft prediction in small steps
    (where the hard walk jumps), and a wider bandwidth blends more."""
    _, _, models = fitted
    model = models["numeric ties, missing and infinite values"]
    base = rows(1, seed=11)[0]
    steps = np.union1d(np.linspace(0, 9, 401), np.arange(10.0))  # the edges themselves too
    line = np.repeat(base[None, :], len(steps), axis=0)
    line[:, 0] = steps
    model.set_soft_predict_bandwidth(0.0)
    hard = model.predict(line)
    jumps = {}
    for bandwidth in (0.5, 2.0):
        model.set_soft_predict_bandwidth(bandwidth)
        soft = model.predict(line)
        assert np.all(np.isfinite(soft))
        jumps[bandwidth] = np.max(np.abs(np.diff(soft)))
        assert jumps[bandwidth] < 0.5 * np.max(np.abs(np.diff(hard)))
    assert jumps[2.0] < jumps[0.5]
    model.set_soft_predict_bandwidth(0.0)


def test_soft_fits_and_predictions_are_the_same_on_one_two_many_processors():
    """The soft bandwidth search and refit walk the rows softly in parallel, through lookup
    leaves and interval splits, and the served model predicts softly."""
    kit.assert_same_fit_on_one_two_many(
        dict(soft_leaf_bandwidth=0.5, interval_splits=True, cat_lookup_smooth=2.0))
