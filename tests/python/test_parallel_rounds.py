"""Rounds of several trees grown at once: they train, predict, survive save and load, and give
the same model on any thread count."""
import json

import numpy as np
import pytest

from orvane import OrvaneModel
from test_split_kinds import CATEGORICAL, assert_same_on_1_2_and_8_threads, mixed_data

NO_FEATURE = 4294967295

ROUNDS = [
    (dict(n_trees_per_round=3), "regression"),
    (dict(n_trees_per_round=3, hetero_trees=True), "regression"),
    (dict(n_trees_per_round=3, hetero_trees=True), "binary"),
    (dict(n_trees_per_round=3, hetero_trees=True, grow_policy="leafwise", max_leaves=12),
     "regression"),
    (dict(n_trees_per_round=4, grow_policy="leafwise", max_leaves=12, subsample_rate=0.7),
     "binary"),
    (dict(n_trees_per_round=3, subsample_rate=0.7, ordered_boost=True, stein_leaves=True),
     "regression"),
]


@pytest.mark.parametrize("options, task", ROUNDS, ids=lambda o: str(o))
def test_round_trains_predicts_and_round_trips(tmp_path, options, task):
    x, y = mixed_data(n=1500, seed=4)
    if task == "binary":
        y = (y > np.median(y)).astype(float)
    common = dict(task=task, max_depth=4, learning_rate=0.2, seed=9, cat_features=CATEGORICAL)
    common.update(options)
    model = OrvaneModel(**common)
    model.fit(x, y, 6)
    assert model.n_trees() == 6 * options["n_trees_per_round"]
    pred = model.predict(x)
    assert np.all(np.isfinite(pred))
    path = tmp_path / "model.json"
    model.save_model(str(path))
    loaded = OrvaneModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), pred)
    again = OrvaneModel(**common)
    again.fit(x, y, 6)
    again.save_model(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()


def test_mixed_round_grows_an_oblivious_tree_between_two_depth_wise_ones(tmp_path):
    x, y = mixed_data(n=1500, seed=5)
    model = OrvaneModel(n_trees_per_round=3, hetero_trees=True, grow_policy="leafwise",
                        max_depth=4, seed=2, cat_features=CATEGORICAL)
    model.fit(x, y, 4)
    path = tmp_path / "model.json"
    model.save_model(str(path))
    trees = json.loads(path.read_text())["model"]["trees"]
    for t in trees[1::3]:
        # One test per level, node by node, at most 3 levels deep (max_depth - 1).
        level, depth = [0], 0
        while any(t["split_features"][n] != NO_FEATURE for n in level):
            assert all(t["split_features"][n] != NO_FEATURE for n in level)
            assert len({(t["split_features"][n], t["split_bins"][n]) for n in level}) == 1
            level = [c for n in level for c in (t["left_children"][n], t["right_children"][n])]
            depth += 1
        assert depth <= 3


@pytest.mark.parametrize("options", [dict(n_trees_per_round=3),
                                     dict(n_trees_per_round=3, hetero_trees=True)],
                         ids=lambda o: str(o))
def test_round_is_identical_on_1_2_and_8_threads(options):
    assert_same_on_1_2_and_8_threads(options)
