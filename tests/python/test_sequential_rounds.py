"""Fits whose rounds grow their trees one after another: negative-correlation learning, bagging,
gradient-based one-side sampling, cyclic features, main-effect trees and honest trees."""
import json

import numpy as np
import pytest

from orvane import OrvaneModel

from test_fit_predict import synthetic
from test_split_kinds import assert_same_on_1_2_and_8_threads


def wide(task, n, seed):
    """Twelve features with equal shares of the signal: rounds under negative correlation keep
    floor(sqrt(12 / 2)) = 2 of their trees. (On data led by one feature they keep one.)"""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, 12))
    signal = x.sum(axis=1)
    if task == "binary":
        return x, (signal + rng.logistic(size=n) * 0.3 > 0).astype(float)
    return x, signal + rng.normal(scale=0.3, size=n)


SEQUENTIAL_OPTIONS = [
    dict(n_trees_per_round=3, ncl_lambda=0.5),
    dict(n_trees_per_round=4, ncl_lambda=0.3, adaptive_root_anchor=True),
    dict(n_trees_per_round=2, bagging_temperature=1.0),
    dict(n_trees_per_round=2, bagging_temperature=0.5, use_bootstrap=True),
    dict(goss_top_rate=0.2, goss_other_rate=0.1),
    dict(cyclic_features=True, bagging_temperature=0.5),
    dict(cyclic_features=True, ncl_lambda=0.5, adaptive_cyclic_order=True,
         cyclic_feature_reuse=True, cyclic_partner_features=True),
    dict(cyclic_features=True, n_trees_per_round=1, bagging_temperature=1.0,
         adaptive_cyclic_order=True),
    dict(main_effect_interval=2),
    dict(main_effect_interval=2, grow_policy="leafwise"),
    dict(honest=True),
    dict(honest=True, honest_fraction=0.0),
    dict(honest=True, honest_arbitration=True, bagging_temperature=1.0, n_trees_per_round=2),
    dict(honest=True, grow_policy="oblivious"),
]


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("options", SEQUENTIAL_OPTIONS, ids=lambda o: str(o))
def test_sequential_options_fit_and_survive_save_and_load(tmp_path, task, options):
    x, y = (wide if "ncl_lambda" in options else synthetic)(task, n=500, seed=3)
    common = dict(task=task, max_depth=4, learning_rate=0.2, seed=5, subsample_rate=0.8)
    model = OrvaneModel(**common, **options)
    model.fit(x, y, 6)
    margin = model.predict(x)
    assert np.all(np.isfinite(margin))
    plain = OrvaneModel(**common)
    plain.fit(x, y, 6)
    assert not np.array_equal(margin, plain.predict(x))
    path = tmp_path / "model.json"
    model.save_model(str(path))
    loaded = OrvaneModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), margin)
    again = OrvaneModel(**common, **options)
    again.fit(x, y, 6)
    np.testing.assert_array_equal(again.predict(x), margin)


@pytest.mark.parametrize("options", [
    dict(n_trees_per_round=2, bagging_temperature=1.0, honest=True, honest_fraction=0.3),
    dict(goss_top_rate=0.2, goss_other_rate=0.1, main_effect_interval=2),
    dict(cyclic_features=True, adaptive_cyclic_order=True, cyclic_feature_reuse=True,
         cyclic_partner_features=True, ncl_lambda=0.5),
    dict(n_trees_per_round=3, ncl_lambda=0.5, adaptive_root_anchor=True, honest=True,
         honest_fraction=0.0, cat_lookup_smooth=1.0),
], ids=lambda o: str(o))
def test_sequential_rounds_are_identical_on_1_2_and_8_threads(options):
    assert_same_on_1_2_and_8_threads(options)


def test_bagged_rounds_grow_every_tree_and_average_them():
    x, y = synthetic("regression", n=400, seed=7)
    model = OrvaneModel(n_trees_per_round=3, bagging_temperature=1.0, seed=2)
    model.fit(x, y, 4)
    assert model.n_trees() == 12


def test_negative_correlation_keeps_as_many_trees_as_the_features_allow():
    for (x, y), trees in ((wide("regression", 400, 9), 2), (synthetic("regression", 400, seed=9), 1)):
        model = OrvaneModel(n_trees_per_round=3, ncl_lambda=0.5, seed=2)
        model.fit(x, y, 4)
        assert model.n_trees() == 4 * trees


def test_out_of_bag_honest_trees_keep_their_samples(tmp_path):
    x, y = synthetic("regression", n=300, seed=8)
    model = OrvaneModel(honest=True, honest_fraction=0.0, subsample_rate=0.8, n_refine=1, seed=4)
    model.fit(x, y, 5)
    path = tmp_path / "model.json"
    model.save_model(str(path))
    kept = json.loads(path.read_text())["model"]["tree_in_sample"]
    assert len(kept) == 5
    for bits in kept:
        assert len(bits) == (300 + 63) // 64
        assert sum(bin(w).count("1") for w in bits) == 240


@pytest.mark.parametrize("options", [
    dict(n_trees_per_round=2),
    dict(n_trees_per_round=2, cyclic_features=True),
    dict(cyclic_features=True, main_effect_interval=2),
    dict(n_trees_per_round=3, main_effect_interval=2),
    dict(honest=True, complement_debias_mode=2),
    dict(honest=True, complement_debias_mode=1, honest_fraction=0.4, grow_policy="leafwise",
         main_effect_interval=2),
    dict(n_trees_per_round=3, honest=True, honest_fraction=0.3),
    dict(n_trees_per_round=3, honest=True, subsample_rate=0.7, n_refine=1),
], ids=lambda o: str(o))
def test_rounds_grown_together_and_audited_honest_trees_train(tmp_path, options):
    x, y = synthetic("regression", n=400)
    model = OrvaneModel(seed=2, **options)
    model.fit(x, y, 4)
    assert model.n_trees() >= 4
    path = tmp_path / "model.json"
    model.save_model(str(path))
    loaded = OrvaneModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))
