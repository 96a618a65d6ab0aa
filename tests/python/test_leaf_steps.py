"""Fits with the leaf steps of the single-output loop (Stein shrinkage, the robust leaf refits
and the leaf-correction passes) give the same model on any processor count (test_option_fits.py
fits each step and reloads it)."""

import pytest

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
def test_leaf_steps_give_identical_fits_on_1_2_and_all_processors(same_output_on_one_two_many,
                                                                  task):
    # One, two and every processor (the pool follows the process's processors).
    same_output_on_one_two_many(THREADS_SCRIPT, task, processors=("0", "0,1", None))
