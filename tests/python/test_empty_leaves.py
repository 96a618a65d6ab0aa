"""Leaves that hold no rows, or no hessian, with lambda_reg 0: they have no Newton step and take
the value 0 instead of 0/0, on every grower and leaf refit."""

import numpy as np
import pytest

from orvane import OrvaneModel


def squares():
    x = np.arange(10.0).reshape(-1, 1)
    return x, x[:, 0] ** 2


def mixed(n=300, seed=0):
    rng = np.random.default_rng(seed)
    x = np.hstack([rng.normal(size=(n, 3)), rng.integers(0, 5, (n, 1))]).astype(float)
    return x, x[:, 0] ** 2 + rng.normal(size=n)


def mse(p, y):
    return float(np.mean((p - y) ** 2))


def test_oblivious_level_that_empties_a_child_fits_the_squares():
    # The level tests of a depth-3 symmetric tree on 10 rows send all rows of some nodes one
    # way; those empty children take 0 and the fit learns the curve.
    x, y = squares()
    model = OrvaneModel(grow_policy="oblivious", lambda_reg=0.0, max_depth=3)
    model.fit(x, y, 10)
    p = model.predict(x)
    assert np.all(np.isfinite(p))
    assert mse(p, y) < 0.1 * mse(np.full_like(y, y.mean()), y)
    assert np.all(np.diff(p) > 0)


POLICIES = ["depthwise", "leafwise", "oblivious", "trunk1_balanced", "adaptive"]
LEAF_STEPS = [
    dict(),
    dict(stein_leaves=True),
    dict(leaf_median=True),
    dict(leaf_trim_pct=0.1),
    dict(leaf_mad_clip=3.0),
    dict(leaf_adaptive_blend_kappa=1.0),
    dict(honest=True),
    dict(complement_debias_mode=1),
    dict(cat_lookup_smooth=1.0, min_child_weight=0.0, cat_features=[False, False, False, True]),
]


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("options", LEAF_STEPS, ids=lambda o: ",".join(sorted(o)) or "plain")
def test_trees_grown_on_no_rows_with_lambda_zero_predict_the_start(task, policy, options):
    # A sample rate of 1e-9 draws no rows: every tree is one leaf without rows or hessian, so
    # every tree adds 0 and the model predicts its starting score.
    x, y = mixed()
    if task == "binary":
        y = (y > 1.0).astype(float)
    elif task == "poisson":
        y = np.abs(np.round(y))
    model = OrvaneModel(task=task, grow_policy=policy, lambda_reg=0.0, subsample_rate=1e-9,
                        **options)
    model.fit(x, y, 5)
    p = model.predict(x)
    assert np.all(np.isfinite(p))
    assert np.all(p == p[0])


def test_one_tree_on_no_rows_is_a_zero_leaf():
    x, y = squares()
    model = OrvaneModel(lambda_reg=0.0, subsample_rate=1e-9)
    model.fit(x, y, 3)
    np.testing.assert_array_equal(model.predict(x), np.full(10, y.mean()))


THREADS_SCRIPT = """
import json, sys
import numpy as np
from orvane import OrvaneModel
rng = np.random.default_rng(4)
x = rng.normal(size=(40000, 6)); y = x[:, 0] ** 2 + np.sin(3 * x[:, 1]) + rng.normal(size=40000)
m = OrvaneModel(seed=3, lambda_reg=0.0, min_child_weight=0.0, **json.loads(sys.argv[1]))
m.fit(x, y, 6)
sys.stdout.write(m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options", [dict(grow_policy="oblivious", max_depth=8)],
                         ids=lambda o: str(o))
def test_oblivious_fit_with_lambda_zero_is_identical_on_1_2_and_8_threads(same_fit_on_one_two_many,
                                                                         options):
    same_fit_on_one_two_many(options, THREADS_SCRIPT)
