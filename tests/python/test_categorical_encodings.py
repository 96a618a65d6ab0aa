import json

import numpy as np
import pytest

from kit import ONE_TWO_MANY
from orvane import OrvaneModel


def saved(model, tmp_path, name="m.json"):
    path = tmp_path / name
    model.save_model(str(path))
    return json.loads(path.read_text())["model"], path.read_bytes()


def categorical_data(task, n=1500, seed=0):
    """Four categorical columns (the first two carry the signal) and one numeric column."""
    rng = np.random.default_rng(seed)
    cats = np.column_stack([rng.integers(0, k, size=n) for k in (12, 7, 5, 90)]).astype(float)
    cats[rng.random((n, 4)) < 0.02] = np.nan
    z = rng.normal(size=n)
    effect_a, effect_b = rng.normal(size=12), rng.normal(size=7)
    a = np.nan_to_num(cats[:, 0]).astype(int)
    b = np.nan_to_num(cats[:, 1]).astype(int)
    signal = effect_a[a] + effect_b[b] + 0.5 * ((a + b) % 3 == 0) + 0.3 * z
    noisy = signal + rng.normal(scale=0.3, size=n)
    if task == "binary":
        y = (noisy > np.median(noisy)).astype(float)
    elif task == "multiclass":
        y = np.digitize(noisy, np.quantile(noisy, [1 / 3, 2 / 3])).astype(float)
    else:
        y = noisy
    return np.column_stack([cats, z]), y


CAT = [True, True, True, True, False]


def model_with(tmp_path, task, seed=3, fixed=None, **options):
    """A new model; `fixed` sets fields that only a model file carries (written by a model
    trained for one round, which the next fit replaces)."""
    model = OrvaneModel(task=task, seed=seed, max_depth=4, cat_features=CAT, **options)
    if not fixed:
        return model
    model.fit(*categorical_data(task, n=100, seed=99), 1)
    path = tmp_path / "fixed.json"
    model.save_model(str(path))
    document = json.loads(path.read_text())
    document["model"].update(fixed)
    path.write_text(json.dumps(document))
    return OrvaneModel.load_model(str(path))


def evidence_columns(state):
    """The cat fold evidence columns of a fitted model of the constructor's settings."""
    if state["cfe_n_out"] > 1:
        return 2 * state["cfe_n_out"]
    arities = {min(len(t), 3) for t in state["cfe_tuples"]}
    return len(state["cfe_tuples"]) + 1 + 2 * len(arities)


def ctr_columns(state):
    return (2 * len(state["ordered_ctr_features"]) + 3 * len(state["ordered_ctr_pair_features"])
            + 3 * len(state["ordered_ctr_triple_features"]))


def residual_columns(state):
    return len(state["cfe_resid_tables"]) + 1 if state["cfe_resid_tables"] else 0


# (task, keyword options, model-file fields) of each encoding on data it finds something in.
ENCODINGS = [
    ("regression", dict(cat_fold_evidence=True), None),
    ("binary", dict(cat_fold_evidence=True), None),
    ("multiclass", dict(cat_fold_evidence=True), None),
    ("regression", dict(), dict(ordered_ctr=True)),
    ("binary", dict(), dict(ordered_ctr=True, ordered_ctr_permutations=2)),
    ("multiclass", dict(), dict(ordered_ctr=True)),
    ("regression", dict(cat_fold_evidence=True), dict(cfe_residual_rounds=3)),
    ("binary", dict(cat_fold_evidence=True, cfe_demote_min_card=8), dict(cfe_residual_rounds=2)),
]


@pytest.mark.parametrize("task, options, fixed", ENCODINGS)
def test_encodings_append_their_columns_and_every_method_rebuilds_them(tmp_path, task, options,
                                                                        fixed):
    x, y = categorical_data(task)
    model = model_with(tmp_path, task, fixed=fixed, **options)
    model.fit(x, y, 15)
    state, first_bytes = saved(model, tmp_path)
    n_ctr, n_cfe, n_resid = ctr_columns(state), 0, residual_columns(state)
    if options.get("cat_fold_evidence"):
        assert state["cfe_tuples"] and state["cfe_tables"]
        n_cfe = evidence_columns(state)
    if fixed and fixed.get("ordered_ctr"):
        assert state["ordered_ctr_features"]
        if task == "multiclass":
            assert n_ctr == 6 * (len(state["ordered_ctr_features"]) // 3)
    if fixed and fixed.get("cfe_residual_rounds"):
        assert n_resid == len(state["cfe_tuples"]) + 1
    assert n_ctr + n_cfe + n_resid > 0
    assert state["binned"]["n_features"] == x.shape[1] + n_ctr + n_cfe + n_resid

    # A second fit gives the same bytes.
    model.fit(x, y, 15)
    assert saved(model, tmp_path, "again.json")[1] == first_bytes

    rows = x[:300]
    pred = np.asarray(model.predict(rows))
    assert np.all(np.isfinite(pred))
    n_trees = model.n_trees()
    np.testing.assert_array_equal(model.predict_truncated(rows, n_trees), pred)
    assert len(model.leaf_indices(rows)) == len(rows) * n_trees
    loaded = OrvaneModel.load_model(str(tmp_path / "m.json"))
    methods = [("predict", ()), ("predict_truncated", (7,)), ("leaf_indices", ())]
    if task != "multiclass":  # the others predict one output a row
        methods += [("predict_checkpoints", ([3, n_trees],)),
                    ("predict_with_tree_mask", ([1, 0] * n_trees,)), ("predict_pruned", (0.5,))]
    for method, args in methods:
        np.testing.assert_array_equal(np.asarray(getattr(loaded, method)(rows, *args)),
                                      np.asarray(getattr(model, method)(rows, *args)))
    assert saved(loaded, tmp_path, "loaded.json")[1] == first_bytes

    # The model reads the caller's raw columns only.
    with pytest.raises(ValueError, match="columns but the model was trained on 5"):
        model.predict(x[:, :4])


def task_loss(task, y, margin):
    if task == "binary":
        p = np.clip(1 / (1 + np.exp(-margin)), 1e-15, 0.999999999999999)
        return -np.mean(y * np.log(p) + (1 - y) * np.log(1 - p))
    if task == "multiclass":
        m = margin.reshape(len(y), -1)
        m = m - m.max(axis=1, keepdims=True)
        logp = m - np.log(np.exp(m).sum(axis=1, keepdims=True))
        p = np.clip(np.exp(logp[np.arange(len(y)), y.astype(int)]), 1e-15, 1.0)
        return -np.mean(np.log(p))
    return np.mean((margin - y) ** 2)


@pytest.mark.parametrize("task, options, fixed", ENCODINGS)
def test_the_last_validation_loss_is_the_loss_of_predict(tmp_path, task, options, fixed):
    x, y = categorical_data(task)
    model = model_with(tmp_path, task, seed=4, fixed=fixed, **options)
    x_eval, y_eval = x[1000:], y[1000:]
    model.fit(x[:1000], y[:1000], 20, eval_x=x_eval, eval_y=y_eval)
    history = model.val_loss_history()
    assert len(history) == 20
    expected = task_loss(task, y_eval, np.asarray(model.predict(x_eval)))
    assert abs(history[-1] - expected) <= 1e-12 * max(1.0, abs(expected))


def test_demotion_leaves_wide_categorical_columns_one_level(tmp_path):
    x, y = categorical_data("binary")
    model = model_with(tmp_path, "binary", cat_fold_evidence=True, cfe_demote_min_card=8)
    model.fit(x, y, 5)
    binned = saved(model, tmp_path)[0]["binned"]
    # Columns 0 (12 levels) and 3 (90 levels) lose their levels, columns 1 and 2 keep theirs.
    assert binned["bin_edges"][0] == [0.0] and binned["bin_edges"][3] == [0.0]
    assert len(binned["bin_edges"][1]) == 7 and len(binned["bin_edges"][2]) == 5
    kept = OrvaneModel(task="binary", seed=3, max_depth=4, cat_features=CAT,
                       cat_fold_evidence=True, cfe_demote_raw=False)
    kept.fit(x, y, 5)
    assert len(saved(kept, tmp_path, "kept.json")[0]["binned"]["bin_edges"][3]) == 90


def test_switching_an_encoding_off_clears_its_tables(tmp_path):
    x, y = categorical_data("regression")
    model = model_with(tmp_path, "regression", cat_fold_evidence=True,
                       fixed=dict(ordered_ctr=True, cfe_residual_rounds=2))
    model.fit(x, y, 5)
    state = saved(model, tmp_path)[0]
    assert state["ordered_ctr_features"] and state["cfe_tuples"] and state["cfe_resid_tables"]
    path = tmp_path / "m.json"
    document = json.loads(path.read_text())
    document["model"].update(ordered_ctr=False, cat_fold_evidence=False)
    path.write_text(json.dumps(document))
    model = OrvaneModel.load_model(str(path))
    model.fit(x, y, 5)
    state = saved(model, tmp_path, "off.json")[0]
    assert not state["ordered_ctr_features"] and not state["cfe_tuples"]
    assert not state["cfe_resid_tables"] and state["cfe_resid_prior"] == 0.0
    assert state["binned"]["n_features"] == x.shape[1]


@pytest.mark.parametrize("field, value, message", [
    ("cfe_prior", [0.5], "cfe_prior holds 1 values, fewer than cfe_n_out 3"),
    ("cfe_tuples", [[0], [7]], "cfe_tuples[1] names column 7"),
])
def test_load_refuses_inconsistent_fold_evidence(tmp_path, field, value, message):
    x, y = categorical_data("multiclass", n=400)
    model = model_with(tmp_path, "multiclass", cat_fold_evidence=True)
    model.fit(x, y, 3)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    document = json.loads(path.read_text())
    document["model"][field] = value
    if field == "cfe_tuples":
        # One table a tuple, as a fit leaves them: only the column the tuple names is wrong.
        assert len(document["model"]["cfe_tables"]) >= len(value)
        document["model"]["cfe_tables"] = document["model"]["cfe_tables"][:len(value)]
    path.write_text(json.dumps(document))
    with pytest.raises(RuntimeError, match=message.replace("[", r"\[").replace("]", r"\]")):
        OrvaneModel.load_model(str(path))


SCRIPT = """
import json, os, sys, tempfile
import numpy as np
from orvane import OrvaneModel
rng = np.random.default_rng(8)
n = 20000
cats = np.column_stack([rng.integers(0, k, size=n) for k in (9, 6, 40)]).astype(float)
num = rng.normal(size=(n, 2))
x = np.hstack([cats, num])
y = ((cats[:, 0] + cats[:, 1]) % 4 + num[:, 0] + 0.5 * rng.normal(size=n) > 2).astype(float)
path = os.path.join(tempfile.mkdtemp(), "m.json")
first = OrvaneModel(task="binary", seed=9, cat_fold_evidence=True,
                    cat_features=[True] * 3 + [False] * 2)
first.fit(x[:100], y[:100], 1)
first.save_model(path)
doc = json.load(open(path))
doc["model"].update(ordered_ctr=True, cfe_residual_rounds=2)
json.dump(doc, open(path, "w"))
m = OrvaneModel.load_model(path)
m.fit(x, y, 10, eval_x=x[:2000], eval_y=y[:2000])
m.save_model(path)
sys.stdout.write(open(path, "rb").read().hex() + np.asarray(m.predict(x[:3000])).tobytes().hex())
"""


def test_one_two_and_eight_threads_and_two_processes_give_identical_models(
        same_output_on_one_two_many):
    same_output_on_one_two_many(SCRIPT, processors=(*ONE_TWO_MANY, ONE_TWO_MANY[-1]))
