"""Fits with lookup-table leaves, the adaptive leaf terms, the lookahead with leaf extras and the
leaf empirical Bayes, on data with categorical columns."""
import hashlib

import numpy as np
import pytest

from orvane import OrvaneModel
from processor_runs import script_outputs

from test_fit_predict import loss


def categorical_data(task, n=800, seed=0):
    """Two categorical columns (6 and 9 levels) whose levels and level pairs carry signal, and
    two numeric columns, one of them a ramp."""
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 6, n).astype(float)
    b = rng.integers(0, 9, n).astype(float)
    u = rng.normal(size=n)
    v = rng.normal(size=n)
    signal = np.where(a % 2 == 0, 1.0, -1.0) + 0.8 * ((a + b) % 3 == 0) + 0.7 * u - 0.3 * v * u
    x = np.column_stack([a, b, u, v])
    x[rng.random(x.shape) < 0.03] = np.nan
    if task == "binary":
        y = (signal + rng.logistic(size=n) * 0.5 > 0).astype(float)
    else:
        y = signal + rng.normal(scale=0.3, size=n)
    return x, y


CATS = [True, True, False, False]
OPTIONS = [
    dict(cat_lookup_smooth=2.0),
    dict(adaptive_leaf_experts=True),
    dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0),
    dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0, adaptive_cat_lookup_smooth=True),
    dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0, leaf_correction=1),
    dict(lookahead_alpha=0.5, cat_lookup_smooth=1.0),
    dict(lookahead_alpha=0.5, adaptive_leaf_experts=True),
    dict(leaf_eb=True, leaf_eb_min_trees=3),
]


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("with_eval", [False, True], ids=["no-eval", "eval"])
@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(sorted(o)))
def test_lookup_leaf_fits_train_and_survive_save_and_load(tmp_path, task, with_eval, options):
    x, y = categorical_data(task, seed=1)
    ex, ey = categorical_data(task, n=300, seed=2)
    common = dict(task=task, max_depth=3, learning_rate=0.3, seed=4, cat_features=CATS)
    model = OrvaneModel(**common, **options)
    evals = (ex, ey) if with_eval else ()
    model.fit(x, y, 8, *evals)
    pred = model.predict(x)
    assert np.all(np.isfinite(pred))
    plain = OrvaneModel(**common)
    plain.fit(x, y, 8, *evals)
    assert not np.array_equal(pred, plain.predict(x))
    path = tmp_path / "model.json"
    model.save_model(str(path))
    loaded = OrvaneModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), pred)
    np.testing.assert_array_equal(loaded.predict(ex), model.predict(ex))
    if with_eval:
        last = model.val_loss_history()[-1]
        assert abs(last - loss(task, ey, model.predict(ex))) <= 1e-12 * abs(last)


THREADS_SCRIPT = """
import hashlib, os, sys, tempfile
import numpy as np
sys.path.insert(0, sys.argv[2])
from orvane import OrvaneModel
from test_lookup_leaves import categorical_data, CATS
x, y = categorical_data(sys.argv[1], n=20000, seed=3)
ex, ey = categorical_data(sys.argv[1], n=2000, seed=4)
m = OrvaneModel(task=sys.argv[1], seed=3, max_depth=4, cat_features=CATS, subsample_rate=0.8,
                adaptive_leaf_experts=True, cat_lookup_smooth=1.0, lookahead_alpha=0.3,
                leaf_eb=True, leaf_eb_min_trees=2, leaf_correction=1)
m.fit(x, y, 6, ex, ey)
with tempfile.TemporaryDirectory() as d:
    p = os.path.join(d, "m.json")
    m.save_model(p)
    sys.stdout.write(hashlib.sha256(open(p, "rb").read()).hexdigest())
"""


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_lookup_leaf_fits_are_identical_on_1_2_and_8_processors(task):
    here = str(__import__("pathlib").Path(__file__).parent)
    runs = script_outputs(THREADS_SCRIPT, task, here)
    assert runs[0] and runs[0] == runs[1] == runs[2]
