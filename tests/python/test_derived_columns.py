import json

import numpy as np
import pytest
from orvane import OrvaneModel


def saved(model, tmp_path, name="m.json"):
    path = tmp_path / name
    model.save_model(str(path))
    return json.loads(path.read_text())["model"], path.read_bytes()


def product_data(n=1500, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, 4))
    x[rng.random((n, 4)) < 0.03] = np.nan
    y = 3 * np.nan_to_num(x[:, 0]) * np.nan_to_num(x[:, 1]) + 0.5 * np.nan_to_num(x[:, 2])
    return x, y + rng.normal(scale=0.1, size=n)


def categorical_data(n=1500, seed=0):
    rng = np.random.default_rng(seed)
    cats = rng.integers(0, 6, size=(n, 3)).astype(float)
    cats[rng.random((n, 3)) < 0.02] = np.nan
    noise = rng.normal(size=(n, 1))
    x = np.hstack([cats, noise])
    y = ((cats[:, 0] == cats[:, 1]) ^ (rng.random(n) < 0.1)).astype(float)
    return x, y


def additive_data(task, n=1200, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    x[rng.random((n, 3)) < 0.03] = np.nan
    signal = np.where(np.nan_to_num(x[:, 0]) > 0, 1.5, -1.0) + np.sin(np.nan_to_num(x[:, 1]) * 2)
    if task == "binary":
        return x, (signal + rng.logistic(size=n) * 0.5 > 0).astype(float)
    if task == "poisson":
        return x, rng.poisson(np.exp(0.3 * signal)).astype(float)
    if task == "rank":
        return x, np.clip(np.round(signal + 1), 0, 1)
    return x, signal + rng.normal(scale=0.2, size=n)


CAT = [True, True, True, False]

# Each derived-column option on data it finds something in, with the model field it fills.
DERIVED_FITS = [
    ("regression", dict(auto_interactions=True), product_data, "numeric_interaction_pairs"),
    ("binary", dict(auto_cat_interactions=True, cat_features=CAT), categorical_data,
     "categorical_interaction_pairs"),
    ("binary", dict(auto_interactions=True, auto_cat_interactions=True, cat_features=CAT,
                    vertical_init=True), categorical_data, "categorical_interaction_pairs"),
]


@pytest.mark.parametrize("task, options, data, field", DERIVED_FITS)
def test_derived_columns_are_appended_and_rebuilt_by_every_method(tmp_path, task, options, data,
                                                                   field):
    x, y = data()
    model = OrvaneModel(task=task, seed=3, max_depth=4, **options)
    model.fit(x, y, 25)
    state, first_bytes = saved(model, tmp_path)
    pairs = state[field]
    assert pairs and all(a < b < x.shape[1] for a, b in pairs)
    n_derived = len(state["numeric_interaction_pairs"]) + len(state["categorical_interaction_pairs"])
    assert state["binned"]["n_features"] == x.shape[1] + n_derived
    cat_flags = state["binned"]["is_categorical"]
    first_hash = x.shape[1] + len(state["numeric_interaction_pairs"])
    assert all(cat_flags[first_hash:first_hash + len(state["categorical_interaction_pairs"])])
    if field == "numeric_interaction_pairs":
        assert pairs[0] == [0, 1]

    # A second fit rebuilds the same layout, and the same model.
    model.fit(x, y, 25)
    again, again_bytes = saved(model, tmp_path, "again.json")
    assert again[field] == pairs and again_bytes == first_bytes

    # Every prediction method takes the raw rows; the full-length variants agree with predict.
    rows = x[:300]
    pred = model.predict(rows)
    assert np.all(np.isfinite(pred))
    n_trees = model.n_trees()
    np.testing.assert_array_equal(model.predict_truncated(rows, n_trees), pred)
    np.testing.assert_array_equal(np.ravel(model.predict_checkpoints(rows, [n_trees])), pred)
    assert len(model.leaf_indices(rows)) == len(rows) * n_trees
    assert len(model.predict_with_tree_mask(rows, [1] * n_trees)) == len(rows)
    assert len(model.predict_pruned(rows, 0.0)) == len(rows)

    # The loaded model predicts bit for bit the same and saves the same bytes.
    loaded = OrvaneModel.load_model(str(tmp_path / "m.json"))
    for method, args in (("predict", ()), ("predict_truncated", (7,)),
                         ("predict_checkpoints", ([3, n_trees],)), ("leaf_indices", ()),
                         ("predict_with_tree_mask", ([1, 0] * n_trees,)),
                         ("predict_pruned", (0.5,))):
        np.testing.assert_array_equal(np.asarray(getattr(loaded, method)(rows, *args)),
                                      np.asarray(getattr(model, method)(rows, *args)))
    _, loaded_bytes = saved(loaded, tmp_path, "loaded.json")
    assert loaded_bytes == first_bytes


def task_loss(task, y, margin):
    if task == "binary":
        p = np.clip(1 / (1 + np.exp(-margin)), 1e-15, 0.999999999999999)
        return -np.mean(y * np.log(p) + (1 - y) * np.log(1 - p))
    return np.mean((margin - y) ** 2)


EVAL_FITS = DERIVED_FITS + [
    ("regression", dict(vertical_init=True), lambda: additive_data("regression"), None),
    ("binary", dict(vertical_init=True), lambda: additive_data("binary"), None),
]


@pytest.mark.parametrize("task, options, data, field", EVAL_FITS)
def test_the_last_validation_loss_is_the_loss_of_predict(task, options, data, field):
    x, y = data()
    x_eval, y_eval = x[1000:], y[1000:]
    model = OrvaneModel(task=task, seed=4, max_depth=4, **options)
    model.fit(x[:1000], y[:1000], 20, eval_x=x_eval, eval_y=y_eval)
    history = model.val_loss_history()
    assert len(history) == 20
    expected = task_loss(task, y_eval, model.predict(x_eval))
    assert abs(history[-1] - expected) <= 1e-12 * max(1.0, abs(expected))


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_vertical_init_stores_a_prior_that_rows_start_from(tmp_path, task):
    x, y = additive_data(task)
    model = OrvaneModel(task=task, seed=5, vertical_init=True)
    model.fit(x, y, 10)
    prior = saved(model, tmp_path)[0]["vertical_prior"]
    assert len(prior["edges"]) == len(prior["effects"]) == x.shape[1]
    assert any(abs(e) > 1e-12 for effects in prior["effects"] for e in effects)
    # The prior's margin, not the base score, is where a row without trees starts.
    rows = x[:50]
    start = np.asarray(model.predict_truncated(rows, 0))
    assert len(set(start.tolist())) > 1
    # A given init_score replaces it entirely.
    np.testing.assert_array_equal(model.predict_truncated(rows, 0, np.full(50, 0.25)),
                                  np.full(50, 0.25))

    # With an init_score the fit keeps no prior.
    with_init = OrvaneModel(task=task, seed=5, vertical_init=True)
    with_init.fit(x, y, 10, init_score=np.zeros(len(y)))
    prior = saved(with_init, tmp_path, "init.json")[0]["vertical_prior"]
    assert prior == {"mean": 0.0, "edges": [], "effects": []}


@pytest.mark.parametrize("task", ["poisson", "rank"])
def test_other_tasks_fit_no_prior(tmp_path, task):
    x, y = additive_data(task)
    model = OrvaneModel(task=task, seed=5, vertical_init=True)
    model.fit(x, y, 5)
    prior = saved(model, tmp_path)[0]["vertical_prior"]
    assert prior == {"mean": 0.0, "edges": [], "effects": []}


THREADS_SCRIPT = """
import numpy as np, sys, tempfile, os
from orvane import OrvaneModel
rng = np.random.default_rng(8)
n = 30000
cats = rng.integers(0, 5, size=(n, 3)).astype(float)
num = rng.normal(size=(n, 3))
x = np.hstack([num, cats])
y = (num[:, 0] * num[:, 1] + (cats[:, 0] == cats[:, 1]) + 0.3 * rng.normal(size=n) > 0.5).astype(float)
m = OrvaneModel(task="binary", seed=9, auto_interactions=True, auto_cat_interactions=True,
                vertical_init=True, cat_features=[False] * 3 + [True] * 3)
m.fit(x, y, 12, eval_x=x[:3000], eval_y=y[:3000])
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
rows = x[:5000]
sys.stdout.write(open(path, "rb").read().hex() + np.asarray(m.predict(rows)).tobytes().hex())
"""


def test_one_two_and_eight_threads_give_identical_model_files(same_output_on_one_two_many):
    same_output_on_one_two_many(THREADS_SCRIPT)


def test_the_corrective_block_refit_walks_rows_with_their_derived_columns(tmp_path, round_trip):
    x, y = product_data()
    model = OrvaneModel(max_depth=3, seed=4, learning_rate=0.05, auto_interactions=True,
                        corrective_block_refit=True, corrective_blocks=4)
    model.fit(x, y, 20)
    assert saved(model, tmp_path)[0]["numeric_interaction_pairs"]
    assert not np.all(np.asarray(model.tree_weights()) == 1.0)  # the blocks scale up
    round_trip(model, x)


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_fit_binned_fits_the_same_prior_as_fit(tmp_path, task):
    from orvane import OrvaneDataset

    x, y = additive_data(task)
    evals = dict(eval_x=x[1000:], eval_y=y[1000:])
    by_fit = OrvaneModel(task=task, seed=6, vertical_init=True)
    by_fit.fit(x[:1000], y[:1000], 8, **evals)
    binned = OrvaneModel(task=task, seed=6, vertical_init=True)
    binned.fit_binned(OrvaneDataset(x[:1000], y[:1000], **evals), 8)
    fit_state = saved(by_fit, tmp_path, "fit.json")[0]
    binned_state = saved(binned, tmp_path, "binned.json")[0]
    assert fit_state["vertical_prior"]["effects"]
    # fit_binned adopts the dataset's categorical flags; everything else is the same.
    assert binned_state.pop("cat_features") == [False] * x.shape[1]
    fit_state.pop("cat_features")
    assert binned_state == fit_state
    assert binned.val_loss_history() == by_fit.val_loss_history()
