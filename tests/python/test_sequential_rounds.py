"""Fits whose rounds grow their trees one after another: negative-correlation learning, bagging,
gradient-based one-side sampling, cyclic features, main-effect trees and honest trees
(test_option_fits.py fits each option and reloads it)."""
import json

import pytest

from orvane import OrvaneModel


@pytest.mark.parametrize("options", [
    dict(n_trees_per_round=2, bagging_temperature=1.0, honest=True, honest_fraction=0.3),
    dict(goss_top_rate=0.2, goss_other_rate=0.1, main_effect_interval=2),
    dict(cyclic_features=True, adaptive_cyclic_order=True, cyclic_feature_reuse=True,
         cyclic_partner_features=True, ncl_lambda=0.5),
    dict(n_trees_per_round=3, ncl_lambda=0.5, adaptive_root_anchor=True, honest=True,
         honest_fraction=0.0, cat_lookup_smooth=1.0),
], ids=lambda o: str(o))
def test_sequential_rounds_are_identical_on_1_2_and_8_threads(same_fit_on_one_two_many, options):
    same_fit_on_one_two_many(options)


def test_bagged_rounds_grow_every_tree_and_average_them(synthetic):
    x, y = synthetic("regression", n=400, seed=7)
    model = OrvaneModel(n_trees_per_round=3, bagging_temperature=1.0, seed=2)
    model.fit(x, y, 4)
    assert model.n_trees() == 12


def test_negative_correlation_keeps_as_many_trees_as_the_features_allow(synthetic, wide):
    for (x, y), trees in ((wide("regression", 400, 9), 2), (synthetic("regression", 400, seed=9), 1)):
        model = OrvaneModel(n_trees_per_round=3, ncl_lambda=0.5, seed=2)
        model.fit(x, y, 4)
        assert model.n_trees() == 4 * trees


def test_out_of_bag_honest_trees_keep_their_samples(tmp_path, synthetic):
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
def test_rounds_grown_together_and_audited_honest_trees_train(synthetic, round_trip, options):
    x, y = synthetic("regression", n=400)
    model = OrvaneModel(seed=2, **options)
    model.fit(x, y, 4)
    assert model.n_trees() >= 4
    round_trip(model, x)
