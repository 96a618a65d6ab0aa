"""Fits with the optional split kinds: each trains, predicts, survives save and load, and gives
the same model on any thread count."""
import json
import os

import numpy as np
import pytest

from orvane import OrvaneModel
from processor_runs import script_outputs


# (options, task): every row is one split kind that a fit turns on.
SPLIT_KINDS = [
    (dict(extra_trees=True), "regression"),
    (dict(extra_trees=True, monotone_constraints=[1, 0, 0, 0, 0, 0]), "binary"),
    (dict(interval_splits=True), "regression"),
    (dict(interval_splits=True), "binary"),
    (dict(jit_catpair_enabled=True), "regression"),
    (dict(jit_catpair_enabled=True, jit_catpair_k_buckets=4, jit_catpair_max_node_depth=0), "binary"),
    (dict(sparse_oblique_splits=True), "regression"),
    (dict(sparse_oblique_splits=True, monotone_constraints=[0, 0, 1, 0, 0, 0]), "binary"),
    (dict(sparse_oblique_splits=True, jit_catpair_enabled=True, interval_splits=True), "regression"),
]
CATEGORICAL = [False] * 4 + [True, True]
NO_FEATURE = 4294967295


def mixed_data(n=1200, seed=0):
    """Numeric columns with missing values and two categorical columns (codes as floats)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[:, 4] = rng.integers(0, 9, size=n)
    x[:, 5] = rng.integers(0, 7, size=n)
    x[rng.random((n, 6)) < 0.05] = np.nan
    a, b = np.nan_to_num(x[:, 4]).astype(int), np.nan_to_num(x[:, 5]).astype(int)
    cat = a % 3 - b % 2 + 1.5 * ((a % 2) ^ (b % 2))
    diagonal = 1.5 * (np.nan_to_num(x[:, 2]) + np.nan_to_num(x[:, 3]) > 0)
    y = (np.nan_to_num(x[:, 0]) - np.abs(np.nan_to_num(x[:, 1])) + cat + diagonal
         + rng.normal(scale=0.3, size=n))
    return x, y


@pytest.mark.parametrize("options, task", SPLIT_KINDS, ids=lambda o: str(o))
def test_split_kind_trains_predicts_and_round_trips(tmp_path, options, task):
    x, y = mixed_data(n=1500, seed=4)
    if task == "binary":
        y = (y > np.median(y)).astype(float)
    common = dict(task=task, max_depth=4, learning_rate=0.2, seed=9, cat_features=CATEGORICAL)
    model = OrvaneModel(**common, **options)
    model.fit(x, y, 8)
    pred = model.predict(x)
    assert np.all(np.isfinite(pred))
    plain = OrvaneModel(**common)
    plain.fit(x, y, 8)
    assert not np.array_equal(pred, plain.predict(x))
    path = tmp_path / "model.json"
    model.save_model(str(path))
    trees = json.loads(path.read_text())["model"]["trees"]
    # The kind's own nodes are in the trees: pair nodes, or masks on numeric columns.
    if "jit_catpair_enabled" in options:
        assert any(f != NO_FEATURE for t in trees for f in t["cat_pair_feat2"])
    if "sparse_oblique_splits" in options and "monotone_constraints" not in options:
        assert any(any(t["is_oblique_split"]) for t in trees)
    if "interval_splits" in options:
        assert any(f < 4 and mask for t in trees
                   for f, mask in zip(t["split_features"], t["cat_left_masks"]))
    loaded = OrvaneModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), pred)
    again = OrvaneModel(**common, **options)
    again.fit(x, y, 8)
    again.save_model(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()


THREADS_SCRIPT = """
import json, sys, tempfile, os
import numpy as np
from orvane import OrvaneModel
sys.path.insert(0, {tests!r})
from test_split_kinds import mixed_data
x, y = mixed_data(n=40000, seed=1)
options = json.loads(sys.argv[1])
m = OrvaneModel(seed=3, max_depth=5, cat_features=[False] * 4 + [True, True], subsample_rate=0.8, **options)
m.fit(x, y, 5)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options", [dict(extra_trees=True), dict(interval_splits=True),
                                     dict(jit_catpair_enabled=True), dict(sparse_oblique_splits=True),
                                     dict(sparse_oblique_splits=True, jit_catpair_enabled=True)],
                         ids=lambda o: str(o))
def test_split_kind_is_identical_on_1_2_and_8_threads(options):
    assert_same_on_1_2_and_8_threads(options)


def assert_same_on_1_2_and_8_threads(options, script=THREADS_SCRIPT):
    """Fits 40,000 rows with the options on 1, 2 and 8 CPUs and compares the saved models and
    predictions byte for byte. `script` prints both; it finds the tests' folder as {tests}."""
    script = script.format(tests=os.path.dirname(os.path.abspath(__file__)))
    runs = script_outputs(script, json.dumps(options))
    assert runs[0] and runs[0] == runs[1] == runs[2]


@pytest.mark.parametrize("options", [dict(sparse_oblique_splits=True, jit_catpair_enabled=True,
                                          interval_splits=True), dict(extra_trees=True)],
                         ids=lambda o: str(o))
def test_raw_walk_of_predict_agrees_with_the_binned_walk_on_training_rows(options):
    # The evaluation set is walked on its binned codes, predict on the raw values: with the
    # training rows as the evaluation set both give the same squared error.
    x, y = mixed_data(n=1500, seed=6)
    model = OrvaneModel(max_depth=4, learning_rate=0.2, seed=2, cat_features=CATEGORICAL, **options)
    model.fit(x, y, 8, eval_x=x, eval_y=y)
    binned = model.val_loss_history()
    assert len(binned) == 8
    np.testing.assert_allclose(binned[-1], np.mean((y - model.predict(x)) ** 2), rtol=1e-12)
