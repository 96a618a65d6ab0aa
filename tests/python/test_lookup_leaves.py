"""Fits with lookup-table leaves, the adaptive leaf terms, the lookahead with leaf extras and the
leaf empirical Bayes, on data with categorical columns, give the same model on any processor
count (test_option_fits.py fits each option and reloads it)."""
import pytest

from kit import FIND_KIT


THREADS_SCRIPT = FIND_KIT + """
import hashlib, os, tempfile
import numpy as np
from orvane import OrvaneModel
from kit import LEVEL_PAIRS_CATEGORICAL, level_pairs_data
x, y = level_pairs_data(sys.argv[1], n=20000, seed=3)
ex, ey = level_pairs_data(sys.argv[1], n=2000, seed=4)
m = OrvaneModel(task=sys.argv[1], seed=3, max_depth=4, cat_features=LEVEL_PAIRS_CATEGORICAL,
                subsample_rate=0.8, adaptive_leaf_experts=True, cat_lookup_smooth=1.0,
                lookahead_alpha=0.3,
                leaf_eb=True, leaf_eb_min_trees=2, leaf_correction=1)
m.fit(x, y, 6, ex, ey)
with tempfile.TemporaryDirectory() as d:
    p = os.path.join(d, "m.json")
    m.save_model(p)
    sys.stdout.write(hashlib.sha256(open(p, "rb").read()).hexdigest())
"""


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_lookup_leaf_fits_are_identical_on_1_2_and_8_processors(same_output_on_one_two_many,
                                                                 task):
    same_output_on_one_two_many(THREADS_SCRIPT, task)
