"""Fits with each growth policy that is built give the same model on any thread count
(test_option_fits.py fits each policy and reloads it)."""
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
