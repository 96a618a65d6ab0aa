"""Fits whose depth-wise trees are audited: on data with many categorical levels every tree of
the default policy holds out a share of its sample to re-score its splits. Such fits train,
predict, survive save and load, and give the same model on any thread count."""
import json

import numpy as np
import pytest

from orvane import OrvaneModel
from test_split_kinds import assert_same_on_1_2_and_8_threads

CATEGORICAL = [True, True] + [False] * 6


def many_levels_data(n, seed):
    """Two categorical columns of 100 levels (codes as floats) and six numeric ones, some values
    missing."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 8))
    x[:, 0] = rng.integers(0, 100, size=n)
    x[:, 1] = rng.integers(0, 100, size=n)
    x[rng.random((n, 8)) < 0.03] = np.nan
    a, b = np.nan_to_num(x[:, 0]).astype(int), np.nan_to_num(x[:, 1]).astype(int)
    y = (np.sin(a) + 0.5 * (b % 4 == 1) + np.nan_to_num(x[:, 2])
         - np.abs(np.nan_to_num(x[:, 3])) + rng.normal(scale=0.3, size=n))
    return x, y


def saved_trees(model, path):
    model.save_model(str(path))
    return json.loads(path.read_text())["model"]["trees"]


# (options, task, rows each tree is grown on out of 1,000): the automatic audit holds out 30 % of
# a depth-wise tree's sample; other policies and extra trees are not audited.
CASES = [
    (dict(), "regression", 700),
    (dict(), "binary", 700),
    (dict(colsample_bylevel=0.5, random_strength=0.2, cat_smooth=5.0), "regression", 700),
    (dict(cat_lookup_smooth=2.0), "regression", 700),
    (dict(subsample_rate=0.8), "regression", 560),
    (dict(grow_policy="adaptive"), "regression", 1000),
    (dict(extra_trees=True), "regression", 1000),
]


@pytest.mark.parametrize("options, task, root_rows", CASES, ids=lambda o: str(o))
def test_audited_fit_trains_predicts_and_round_trips(tmp_path, options, task, root_rows):
    x, y = many_levels_data(1000, seed=5)
    if task == "binary":
        y = (y > np.median(y)).astype(float)
    common = dict(task=task, max_depth=4, learning_rate=0.2, seed=7, cat_features=CATEGORICAL)
    common.update(options)
    model = OrvaneModel(**common)
    model.fit(x, y, 6)
    pred = model.predict(x)
    assert np.all(np.isfinite(pred))
    path = tmp_path / "model.json"
    trees = saved_trees(model, path)
    assert len(trees) == 6
    # A split root keeps the count of the rows the tree was grown on (a root left a leaf is
    # refit on the whole sample).
    split_roots = [t["node_count"][0] for t in trees if len(t["split_features"]) > 1]
    assert split_roots and all(count == root_rows for count in split_roots)
    loaded = OrvaneModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), pred)
    again = OrvaneModel(**common)
    again.fit(x, y, 6)
    assert saved_trees(again, tmp_path / "again.json") == trees
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()


@pytest.mark.parametrize("options", [dict(n_trees_per_round=3),
                                     dict(n_trees_per_round=3, hetero_trees=True)],
                         ids=lambda o: str(o))
def test_trees_of_a_parallel_round_are_audited_too(tmp_path, options):
    x, y = many_levels_data(1000, seed=5)
    model = OrvaneModel(max_depth=4, learning_rate=0.2, seed=7, cat_features=CATEGORICAL,
                        **options)
    model.fit(x, y, 4)
    path = tmp_path / "model.json"
    trees = saved_trees(model, path)
    assert len(trees) == 12
    # Depth-wise trees (every one, or the first of each three kinds) are grown on 700 of the
    # 1,000 rows; the other kinds are not audited.
    depthwise = trees if "hetero_trees" not in options else trees[0::3]
    split_roots = [t["node_count"][0] for t in depthwise if len(t["split_features"]) > 1]
    assert split_roots and all(count == 700 for count in split_roots)
    if "hetero_trees" in options:
        assert all(t["node_count"][0] == 1000 for t in trees[1::3] if len(t["split_features"]) > 1)
    loaded = OrvaneModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))


THREADS_SCRIPT = """
import json, sys, tempfile, os
sys.path.insert(0, {tests!r})
from orvane import OrvaneModel
from test_audited_grower import CATEGORICAL, many_levels_data
x, y = many_levels_data(40000, seed=2)
m = OrvaneModel(seed=3, max_depth=5, cat_features=CATEGORICAL, **json.loads(sys.argv[1]))
m.fit(x, y, 10)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
trees = json.load(open(path))["model"]["trees"]
assert any(t["node_count"][0] < 40000 for t in trees), "the trees were not audited"
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options", [dict(), dict(colsample_bylevel=0.6, random_strength=0.1,
                                                  subsample_rate=0.8),
                                     dict(n_trees_per_round=3, hetero_trees=True),
                                     dict(n_trees_per_round=2, subsample_rate=0.8)],
                         ids=lambda o: str(o))
def test_audited_fit_is_identical_on_1_2_and_8_threads(options):
    assert_same_on_1_2_and_8_threads(options, THREADS_SCRIPT)
