"""Fits with each growth policy that is built: each trains, predicts, survives save and load, and
gives the same model on any thread count."""
import json

import numpy as np
import pytest

from orvane import OrvaneModel
from test_split_kinds import CATEGORICAL, assert_same_on_1_2_and_8_threads, mixed_data

NO_FEATURE = 4294967295

# (options, task): one row per policy, and the oblivious grower with the settings it reads.
POLICIES = [
    (dict(grow_policy="depthwise"), "regression"),
    (dict(grow_policy="adaptive"), "regression"),
    (dict(grow_policy="oblivious"), "regression"),
    (dict(grow_policy="oblivious"), "binary"),
    (dict(grow_policy="oblivious"), "multiclass"),
    (dict(grow_policy="oblivious", extra_trees=True), "regression"),
    (dict(grow_policy="oblivious", l1_reg=0.5, gamma=0.1, min_child_weight=5.0), "regression"),
    (dict(grow_policy="oblivious", leaf_var_shrink=0.5, split_pessimism=0.5), "binary"),
    (dict(grow_policy="oblivious", cat_lookup_smooth=2.0), "regression"),
    (dict(grow_policy="oblivious", subsample_rate=0.7, colsample_bytree=0.8), "regression"),
    (dict(grow_policy="oblivious", max_depth=40), "regression"),
    (dict(grow_policy="leafwise", max_leaves=12), "regression"),
    (dict(grow_policy="leafwise", max_leaves=12), "binary"),
    (dict(grow_policy="leafwise", max_leaves=12), "multiclass"),
    (dict(grow_policy="leafwise", max_leaves=0), "regression"),
    (dict(grow_policy="leafwise", extra_trees=True, colsample_bylevel=0.5), "regression"),
    (dict(grow_policy="leafwise", max_leaves=20, max_depth=10 ** 6, colsample_bylevel=0.5),
     "regression"),
    (dict(grow_policy="leafwise", cat_lookup_smooth=2.0, interval_splits=True,
          sparse_oblique_splits=True, jit_catpair_enabled=True), "regression"),
    (dict(grow_policy="trunk1_balanced", max_leaves=12), "regression"),
    (dict(grow_policy="trunk1_balanced", max_leaves=12, subsample_rate=0.7), "binary"),
]


def labels(y, task):
    if task == "binary":
        return (y > np.median(y)).astype(float)
    if task == "multiclass":
        return np.digitize(y, np.quantile(y, [0.33, 0.66])).astype(float)
    return y


def tree_levels(tree):
    """The node lists of the tree's levels, left before right."""
    levels = [[0]]
    while True:
        nxt = [c for n in levels[-1] if tree["split_features"][n] != NO_FEATURE
               for c in (tree["left_children"][n], tree["right_children"][n])]
        if not nxt:
            return levels
        levels.append(nxt)


@pytest.mark.parametrize("options, task", POLICIES, ids=lambda o: str(o))
def test_policy_trains_predicts_and_round_trips(tmp_path, options, task):
    x, y = mixed_data(n=1500, seed=4)
    y = labels(y, task)
    common = dict(task=task, max_depth=4, learning_rate=0.2, seed=9, cat_features=CATEGORICAL)
    common.update(options)
    model = OrvaneModel(**common)
    model.fit(x, y, 8)
    pred = model.predict(x)
    assert np.all(np.isfinite(pred))
    path = tmp_path / "model.json"
    model.save_model(str(path))
    trees = json.loads(path.read_text())["model"]["trees"]
    assert any(len(t["split_features"]) > 1 for t in trees)
    if options["grow_policy"] == "oblivious":
        # Every level but the last is split by one test, node by node.
        for t in trees:
            levels = tree_levels(t)
            for level in levels[:-1]:
                tests = {(t["split_features"][n], t["split_bins"][n], t["missing_goes_left"][n],
                          tuple(t["cat_left_masks"][n])) for n in level}
                assert len(tests) == 1
            assert all(t["split_features"][n] == NO_FEATURE for n in levels[-1])
            assert len(levels) - 1 <= common["max_depth"]
    if options["grow_policy"] in ("leafwise", "trunk1_balanced"):
        budget = common.get("max_leaves") or 2 ** common["max_depth"]
        assert all(sum(f == NO_FEATURE for f in t["split_features"]) <= budget for t in trees)
    loaded = OrvaneModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), pred)
    again = OrvaneModel(**common)
    again.fit(x, y, 8)
    again.save_model(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()


def test_oblivious_depth_zero_trees_are_single_zero_leaves():
    x, y = mixed_data(n=300, seed=2)
    model = OrvaneModel(grow_policy="oblivious", max_depth=0, seed=1, cat_features=CATEGORICAL)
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
def test_policy_is_identical_on_1_2_and_8_threads(options):
    assert_same_on_1_2_and_8_threads(options)
