"""Fits with the leaf steps of the single-output loop: Stein shrinkage, the robust leaf refits
and the leaf-correction passes."""

import numpy as np
import pytest

from orvane import OrvaneModel
from processor_runs import script_outputs

from test_fit_predict import synthetic

LEAF_OPTIONS = [
    dict(stein_leaves=True),
    dict(stein_leaves=True, stein_levels=True),
    dict(leaf_trim_pct=0.2),
    dict(leaf_median=True),
    dict(leaf_median_blend=0.5),
    dict(leaf_mad_clip=2.0),
    dict(leaf_adaptive_blend_kappa=1.0),
    dict(leaf_adaptive_blend_kappa=-1.0, stein_leaves=True),
    dict(leaf_correction=1),
    dict(leaf_correction=2, leaf_var_shrink=0.5, l1_reg=0.1),
]


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
@pytest.mark.parametrize("options", LEAF_OPTIONS, ids=lambda o: ",".join(sorted(o)))
def test_leaf_steps_fit_and_survive_save_and_load(tmp_path, task, options):
    x, y = synthetic(task, n=500, seed=2)
    common = dict(task=task, max_depth=4, learning_rate=0.2, seed=5, subsample_rate=0.8)
    model = OrvaneModel(**common, **options)
    model.fit(x, y, 8)
    assert np.all(np.isfinite(model.predict(x)))
    plain = OrvaneModel(**common)
    plain.fit(x, y, 8)
    assert not np.array_equal(model.predict(x), plain.predict(x))
    path = tmp_path / "model.json"
    model.save_model(str(path))
    loaded = OrvaneModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))


THREADS_SCRIPT = """
import numpy as np, sys
from orvane import OrvaneModel
rng = np.random.default_rng(6)
x = rng.normal(size=(30000, 6)); s = x[:, 0] - 2 * x[:, 1] + rng.normal(size=30000)
task = sys.argv[1]
y = (s > 0).astype(float) if task == "binary" else s
m = OrvaneModel(task=task, seed=3, subsample_rate=0.8, stein_leaves=True, leaf_mad_clip=2.0,
                leaf_correction=2, leaf_var_shrink=0.3)
m.fit(x, y, 6, sample_weight=0.5 + (np.arange(30000) % 3).astype(float))
sys.stdout.write(m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_leaf_steps_give_identical_fits_on_1_2_and_all_processors(task):
    # One, two and every processor (the pool follows the process's processors).
    runs = script_outputs(THREADS_SCRIPT, task, processors=("0", "0,1", None))
    assert runs[0] and runs[0] == runs[1] == runs[2]
