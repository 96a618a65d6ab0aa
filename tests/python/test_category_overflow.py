"""Categorical columns with more levels than `max_cat_bins`: the most frequent levels keep their
own bins and the rest share one other bin. Every prediction path must send those remaining
categories to the other bin as training did, so that a model predicts its own training rows with
the trees that were fitted to them."""
import json
import math

import numpy as np
import pytest

from kit import catlevels
from orvane import OrvaneDataset, OrvaneModel

CATEGORICAL = [True, False, False, False, True]
ROUNDS = 25


def many_levels(task):
    """A categorical column (CATEGORICAL: the first and last) of 120 levels with its own effect
    each, three numeric columns (one with missing values) and a categorical column of 5 levels."""
    x, y, _ = catlevels(task, n=2000, seed=2)
    return x, y


def mean_loss(task, y, margin):
    if task == "regression":
        return float(np.mean((margin - y) ** 2))
    if task == "poisson":
        return float(np.mean(np.exp(margin) - y * margin))
    return float(np.mean(np.logaddexp(0.0, margin) - y * margin))


def start_margin(task, y):
    if task == "regression":
        return y.mean()
    if task == "poisson":
        return math.log(y.mean())
    return math.log(y.mean() / (1 - y.mean()))


def margins(task, model, x):
    p = model.predict(x)
    return np.log(p) if task == "poisson" else p


def saved_record(model, tmp_path):
    path = tmp_path / "model.json"
    model.save_model(str(path))
    return json.loads(path.read_text())["model"], path


def other_levels(model, tmp_path, x):
    """The training levels of column 0 that its top-K table did not keep."""
    record, _ = saved_record(model, tmp_path)
    kept = set(record["binned"]["bin_edges"][0])
    return sorted(set(x[:, 0]) - kept), sorted(kept)


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
@pytest.mark.parametrize("cap", [4, 16, 60])
def test_capped_levels_fit_below_the_start_and_predict_what_training_fitted(task, cap):
    x, y = many_levels(task)
    model = OrvaneModel(task=task, seed=3, cat_features=CATEGORICAL, max_cat_bins=cap)
    model.fit(x, y, ROUNDS, eval_x=x, eval_y=y)
    start = mean_loss(task, y, np.full(len(y), start_margin(task, y)))
    end = mean_loss(task, y, margins(task, model, x))
    # The kept levels and the numeric column carry most of the signal: at least a fifth of the
    # starting loss goes (poisson: a tenth, its loss has a large part fixed by the labels).
    assert end < start - (0.1 if task == "poisson" else 0.2) * abs(start)
    # The evaluation rows are the training rows, binned as prediction bins them: their loss
    # falls round by round, and the last one is the loss of predict.
    history = model.val_loss_history()
    assert len(history) == ROUNDS
    assert all(b <= a + 1e-12 for a, b in zip(history, history[1:]))
    assert history[-1] < history[0]
    if task != "poisson":
        assert history[-1] == pytest.approx(end, rel=1e-12)


def leaf_sums(model, record, x):
    leaves = np.asarray(model.leaf_indices(x)).reshape(len(x), -1)
    total = np.full(len(x), record["base_score"])
    for k, tree in enumerate(record["trees"]):
        total += record["learning_rate"] * np.asarray(tree["values"])[leaves[:, k]]
    return total


# Each entry gives what one prediction path returns for rows x; regression, so that every one is
# the plain margin.
PATHS = {
    "predict_truncated": lambda m, r, x: np.asarray(m.predict_truncated(x, m.n_trees())),
    "predict_with_tree_mask": lambda m, r, x: np.asarray(
        m.predict_with_tree_mask(x, [True] * m.n_trees())),
    "predict_pruned": lambda m, r, x: np.asarray(m.predict_pruned(x, 0.0)),
    "leaf_indices": leaf_sums,
}


OPTIONS = [dict(), dict(jit_catpair_enabled=True), dict(cat_lookup_smooth=1.0),
           dict(interval_splits=True)]


# Leaf sums hold only for leaves without lookup tables.
@pytest.mark.parametrize("options, path", [
    (o, p) for o in OPTIONS for p in sorted(PATHS)
    if not (p == "leaf_indices" and "cat_lookup_smooth" in o)], ids=str)
def test_every_prediction_path_sends_the_other_levels_where_training_did(tmp_path, options, path):
    x, y = many_levels("regression")
    model = OrvaneModel(seed=3, cat_features=CATEGORICAL, max_cat_bins=16, **options)
    model.fit(x, y, ROUNDS, eval_x=x, eval_y=y)
    record, _ = saved_record(model, tmp_path)
    expected = model.predict(x)
    assert model.val_loss_history()[-1] == pytest.approx(np.mean((expected - y) ** 2), rel=1e-12)
    np.testing.assert_allclose(PATHS[path](model, record, x), expected, rtol=0, atol=1e-12)
    # Rows of categories training never saw, and of non-integer values, take the same path on
    # raw values as on codes.
    fresh = x.copy()
    fresh[:40, 0] = np.linspace(-7.25, 500.0, 40)
    np.testing.assert_allclose(PATHS[path](model, record, fresh), model.predict(fresh), rtol=0,
                               atol=1e-12)


def test_other_levels_survive_save_and_load(tmp_path):
    x, y = many_levels("binary")
    model = OrvaneModel(task="binary", seed=3, cat_features=CATEGORICAL, max_cat_bins=16)
    model.fit(x, y, ROUNDS, eval_x=x, eval_y=y)
    _, path = saved_record(model, tmp_path)
    loaded = OrvaneModel.load_model(str(path))
    # The file does not say which columns have an other bin: the loaded model finds out.
    assert mean_loss("binary", y, loaded.predict(x)) == pytest.approx(
        model.val_loss_history()[-1], rel=1e-12)
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))
    np.testing.assert_array_equal(loaded.predict_with_tree_mask(x, [True] * model.n_trees()),
                                  model.predict_with_tree_mask(x, [True] * model.n_trees()))
    np.testing.assert_array_equal(loaded.leaf_indices(x), model.leaf_indices(x))
    # The file is unchanged by the reading: saving the loaded model writes the same bytes.
    loaded.save_model(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()


@pytest.mark.parametrize("cap, unseen_like", [(16, "other level"), (0, "missing")])
def test_an_unseen_category_goes_to_the_shared_bin_only_where_there_is_one(tmp_path, cap,
                                                                            unseen_like):
    x, y = many_levels("regression")
    model = OrvaneModel(seed=3, cat_features=CATEGORICAL, max_cat_bins=cap)
    model.fit(x, y, ROUNDS)
    others, kept = other_levels(model, tmp_path, x)
    assert (len(kept), len(others) > 0) == ((16, True) if cap else (120, False))
    rows = x[:50]
    unseen = rows.copy()
    unseen[:, 0] = 1000.0
    like = rows.copy()
    like[:, 0] = others[0] if unseen_like == "other level" else np.nan
    np.testing.assert_array_equal(model.predict(unseen), model.predict(like))
    if cap:
        # The raw-value walk too.
        every = [True] * model.n_trees()
        np.testing.assert_array_equal(model.predict_with_tree_mask(unseen, every),
                                      model.predict_with_tree_mask(like, every))


def test_fit_binned_evaluation_rows_use_the_other_bin():
    x, y = many_levels("regression")
    dataset = OrvaneDataset(x, y, cat_features=CATEGORICAL, max_cat_bins=16, eval_x=x, eval_y=y)
    model = OrvaneModel(seed=3, cat_features=CATEGORICAL, max_cat_bins=16)
    model.fit_binned(dataset, ROUNDS)
    history = model.val_loss_history()
    assert all(b <= a + 1e-12 for a, b in zip(history, history[1:]))
    assert history[-1] == pytest.approx(np.mean((model.predict(x) - y) ** 2), rel=1e-12)
    assert history[-1] < 0.5 * np.var(y)


def test_capped_levels_are_identical_on_1_2_and_8_threads(same_fit_on_one_two_many):
    # The 9- and 7-level columns of the mixed_data rows both exceed a cap of 4.
    same_fit_on_one_two_many(dict(max_cat_bins=4))


@pytest.mark.parametrize("task, options", [
    ("binary", dict(auto_cat_interactions=True)),
    ("binary", dict(cat_fold_evidence=True)),
    ("regression", dict(cat_fold_evidence=True)),
], ids=str)
@pytest.mark.parametrize("cap", [0, 16])
def test_derived_categorical_columns_predict_what_training_fitted(task, options, cap):
    # Columns derived from the categorical ones (hashed pairs, fold evidence, demoted raw
    # columns) are rebuilt for new rows; on the training rows they give the training fit.
    x, y = many_levels(task)
    model = OrvaneModel(task=task, seed=3, cat_features=CATEGORICAL, max_cat_bins=cap, **options)
    model.fit(x, y, ROUNDS, eval_x=x, eval_y=y)
    margin = model.predict(x)
    end = mean_loss(task, y, margin)
    assert end < 0.8 * mean_loss(task, y, np.full(len(y), start_margin(task, y)))
    assert model.val_loss_history()[-1] == pytest.approx(end, rel=1e-12)
    raw = model.predict_with_tree_mask(x, [True] * model.n_trees())
    np.testing.assert_allclose(raw, margin, rtol=0, atol=1e-12)
