"""Fits with each growth policy that is built give the same model on any thread count
(test_option_fits.py fits each policy and reloads it)."""
import json

import numpy as np
import pytest

from kit import MIXED_CATEGORICAL
from orvane import OrvaneModel


def test_oblivious_depth_zero_trees_are_single_zero_leaves(mixed_data):
    x, y = mixed_data(n=300, seed=2)
    model = OrvaneModel(grow_policy="oblivious", max_depth=0, seed=1,
                        cat_features=MIXED_CATEGORICAL)
    model.fit(x, y, 3)
    pred = model.predict(x)
    assert np.all(pred == pred[0])


@pytest.mark.parametrize("options", [dict(grow_policy="leafwise", max_leaves=24),
                                     dict(grow_policy="trunk1_balanced", max_leaves=24),
                                     dict(grow_policy="oblivious"),
                                     dict(grow_policy="oblivious", extra_trees=True),
                                     dict(grow_policy="oblivious", signal_gate=1.0,
                                          leaf_var_shrink=0.5)],
                         ids=lambda o: str(o))
def test_policy_is_identical_on_1_2_and_8_threads(same_fit_on_one_two_many, options):
    same_fit_on_one_two_many(options)


# split_pessimism's vetting on nodes of 32,768 rows or more, where a pool of several threads
# forms the checks' passes over the rows side by side ahead of them (one processor forms each
# where it is read), with the signal gate's permutation test scanning two-valued columns.
VETTED_MANY_ROWS_SCRIPT = """
import json, numpy as np, sys, os, tempfile
from orvane import OrvaneModel
rng = np.random.default_rng(5)
n = 80000
x = rng.integers(0, 2, size=(n, 6)).astype(float)
x[:, 4] = rng.integers(0, 15, size=n)
x[:, 5] = rng.normal(size=n)
s = x[:, 0] - 0.7 * x[:, 1] + 0.4 * x[:, 2] * x[:, 3] + 0.1 * x[:, 4] + 0.3 * x[:, 5]
y = (s - 0.8 + rng.logistic(size=n) > 0).astype(float)
m = OrvaneModel(task="binary", seed=3, **json.loads(sys.argv[1]))
m.fit(x, y, 4)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options", [dict(split_pessimism=0.5, signal_gate=1.0),
                                     dict(split_pessimism=0.5),
                                     dict(split_pessimism=0.5, grow_policy="leafwise",
                                          max_leaves=16)],
                         ids=lambda o: str(o))
def test_vetting_of_large_nodes_is_identical_on_1_2_and_8_threads(same_output_on_one_two_many,
                                                                  options):
    same_output_on_one_two_many(VETTED_MANY_ROWS_SCRIPT, json.dumps(options))
