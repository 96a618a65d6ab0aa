"""Fits with the optional split kinds give the same model on any thread count, and their raw
walk agrees with the binned one (test_option_fits.py fits each kind and reloads it)."""
import numpy as np
import pytest

from kit import MIXED_CATEGORICAL
from orvane import OrvaneModel


@pytest.mark.parametrize("options", [dict(extra_trees=True), dict(interval_splits=True),
                                     dict(jit_catpair_enabled=True), dict(sparse_oblique_splits=True),
                                     dict(sparse_oblique_splits=True, jit_catpair_enabled=True)],
                         ids=lambda o: str(o))
def test_split_kind_is_identical_on_1_2_and_8_threads(same_fit_on_one_two_many, options):
    same_fit_on_one_two_many(options)


@pytest.mark.parametrize("options", [dict(sparse_oblique_splits=True, jit_catpair_enabled=True,
                                          interval_splits=True), dict(extra_trees=True)],
                         ids=lambda o: str(o))
def test_raw_walk_of_predict_agrees_with_the_binned_walk_on_training_rows(mixed_data, options):
    # The evaluation set is walked on its binned codes, predict on the raw values: with the
    # training rows as the evaluation set both give the same squared error.
    x, y = mixed_data(n=1500, seed=6)
    model = OrvaneModel(max_depth=4, learning_rate=0.2, seed=2, cat_features=MIXED_CATEGORICAL,
                        **options)
    model.fit(x, y, 8, eval_x=x, eval_y=y)
    binned = model.val_loss_history()
    assert len(binned) == 8
    np.testing.assert_allclose(binned[-1], np.mean((y - model.predict(x)) ** 2), rtol=1e-12)
