import json
import re

import numpy as np
import pytest


from kit import ONE_TWO_MANY
from orvane import OrvaneModel

REGISTERED = re.compile(r"\[LTSO\] registered (\d+) virtual features \(raw 5 -> n_features (\d+)\)\n")


def ratio_data(n, seed, categorical=False):
    """5 numeric columns (the last of 6 levels when `categorical`) and y = x0 / (|x1| + 1)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    if categorical:
        x[:, 4] = rng.integers(0, 6, size=n)
    x[rng.random(n) < 0.03, 2] = np.nan
    y = x[:, 0] / (np.abs(x[:, 1]) + 1) + rng.normal(scale=0.05, size=n)
    if categorical:
        y += 0.3 * (x[:, 4] % 3)
    return x, y


def saved(model, tmp_path, name="m.json"):
    path = tmp_path / name
    model.save_model(str(path))
    return path.read_bytes()


def test_a_fit_registers_virtual_features_and_validates_with_them(monkeypatch, capfd, tmp_path):
    monkeypatch.setenv("ORVANE_LTSO_DEBUG", "1")
    x, y = ratio_data(2000, 0)
    ex, ey = ratio_data(500, 1)
    model = OrvaneModel(jit_ltso_enabled=True, seed=3)
    model.fit(x, y, 30, eval_x=ex, eval_y=ey)
    err = capfd.readouterr().err
    assert re.search(r"\[LTSO:accept\] op=\w+ score=\d+\.\d{6} train_gain=", err)
    assert "[LTSO:summary] candidates=" in err
    found = REGISTERED.search(err)
    assert found, err
    k = int(found.group(1))
    assert k >= 1 and int(found.group(2)) == 5 + k
    record = json.loads(saved(model, tmp_path))["model"]
    assert record["cat_features"] == [False] * (5 + k)
    assert len(record["binned"]["virtual_defs"]) == k
    assert record["binned"]["virtual_first_id"] == 5
    # The validation loss of training (on binned evaluation rows) is the loss of predict.
    last = model.val_loss_history()[-1]
    assert abs(last - np.mean((ey - model.predict(ex)) ** 2)) <= 1e-12


def test_save_load_predict_is_bit_identical(tmp_path):
    x, y = ratio_data(1500, 2)
    model = OrvaneModel(jit_ltso_enabled=True, seed=5, max_depth=4)
    model.fit(x, y, 20)  # no evaluation set: the search holds out rows itself
    first = saved(model, tmp_path, "a.json")
    assert json.loads(first)["model"]["binned"]["virtual_defs"]
    loaded = OrvaneModel.load_model(str(tmp_path / "a.json"))
    assert saved(loaded, tmp_path, "b.json") == first
    rows, _ = ratio_data(700, 3)
    rows[0, 1] = np.inf
    rows[1, 0] = np.nan
    assert model.predict(rows).tobytes() == loaded.predict(rows).tobytes()
    assert model.leaf_indices(rows) == loaded.leaf_indices(rows)
    # A second fit of the same model (whose cat_features now cover the virtual columns too)
    # builds the same model again.
    model.fit(x, y, 20)
    assert saved(model, tmp_path, "c.json") == first


def test_lookup_leaves_categorical_columns_and_virtual_features_agree(monkeypatch, capfd):
    monkeypatch.setenv("ORVANE_LTSO_DEBUG", "1")
    x, y = ratio_data(2000, 4, categorical=True)
    ex, ey = ratio_data(600, 5, categorical=True)
    model = OrvaneModel(jit_ltso_enabled=True, seed=7, cat_features=[False] * 4 + [True],
                        cat_lookup_smooth=2.0)
    model.fit(x, y, 25, eval_x=ex, eval_y=ey)
    found = REGISTERED.search(capfd.readouterr().err)
    assert found and int(found.group(1)) == 1  # the mixed-data cap
    assert abs(model.val_loss_history()[-1] - np.mean((ey - model.predict(ex)) ** 2)) <= 1e-12


def test_unseen_categories_reach_the_same_leaves_in_validation_and_predict():
    # Evaluation rows with categories the training rows lack (and one between two levels) take
    # their missing direction both in the validation loss of training and in predict.
    x, y = ratio_data(2000, 4, categorical=True)
    ex, ey = ratio_data(600, 5, categorical=True)
    ex[:60, 4] = 9.0
    ex[60:80, 4] = 2.3
    model = OrvaneModel(jit_ltso_enabled=True, seed=7, cat_features=[False] * 4 + [True])
    model.fit(x, y, 25, eval_x=ex, eval_y=ey)
    assert model.val_loss_history()[-1] == pytest.approx(np.mean((ey - model.predict(ex)) ** 2),
                                                         abs=1e-12)


@pytest.mark.parametrize("task", ["poisson", "multiclass"])
def test_other_tasks_register_nothing_and_print_nothing(monkeypatch, capfd, tmp_path, task):
    monkeypatch.setenv("ORVANE_LTSO_DEBUG", "1")
    x, y = ratio_data(600, 6)
    y = np.floor(np.abs(y) * 2)
    model = OrvaneModel(jit_ltso_enabled=True, task=task)
    model.fit(x, y, 5, eval_x=x[:100], eval_y=y[:100])
    assert capfd.readouterr().err == ""
    assert json.loads(saved(model, tmp_path))["model"]["binned"]["virtual_defs"] == []


def test_the_environment_switches_reach_the_search(monkeypatch, capfd):
    x, y = ratio_data(1500, 8)
    ex, ey = ratio_data(400, 9)
    monkeypatch.setenv("ORVANE_LTSO_DEBUG", "1")
    monkeypatch.setenv("ORVANE_LTSO_NUMERIC_MAX_ACCEPT", "0")
    OrvaneModel(jit_ltso_enabled=True).fit(x, y, 3, eval_x=ex, eval_y=ey)
    err = capfd.readouterr().err
    assert "accepted=0 honest_eval=true" in err and "[LTSO] registered" not in err
    monkeypatch.setenv("ORVANE_LTSO_WALSH_ONLY", "yes")
    monkeypatch.setenv("ORVANE_LTSO_NUMERIC_MAX_ACCEPT", "+3")
    OrvaneModel(jit_ltso_enabled=True).fit(x, y, 3, eval_x=ex, eval_y=ey)
    err = capfd.readouterr().err
    for op in re.findall(r"op=(\w+)", err):
        assert op in ("walsh2", "walsh3")
    assert len(re.findall(r"\[LTSO:accept\]", err)) <= 1  # the Walsh accept cap
    # Without the debug switch nothing is printed.
    monkeypatch.setenv("ORVANE_LTSO_DEBUG", "true")
    OrvaneModel(jit_ltso_enabled=True).fit(x, y, 3, eval_x=ex, eval_y=ey)
    assert capfd.readouterr().err == ""


SCRIPT = """
import hashlib, os, sys, tempfile
import numpy as np
from orvane import OrvaneModel
rng = np.random.default_rng(0)
x = rng.normal(size=(20000, 5))
x[rng.random(20000) < 0.03, 2] = np.nan
y = x[:, 0] / (np.abs(x[:, 1]) + 1) + rng.normal(scale=0.05, size=20000)
model = OrvaneModel(jit_ltso_enabled=True, seed=11, subsample_rate=0.8)
model.fit(x, y, 40)
path = os.path.join(tempfile.mkdtemp(), "m.json")
model.save_model(path)
print(hashlib.sha256(open(path, "rb").read()).hexdigest())
print(hashlib.sha256(model.predict(x[:3000]).tobytes()).hexdigest())
"""


def test_one_two_and_eight_threads_and_two_processes_give_identical_models(
        same_output_on_one_two_many):
    same_output_on_one_two_many(SCRIPT, processors=(*ONE_TWO_MANY, ONE_TWO_MANY[-1]))


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_virtual_features_beside_interaction_columns(tmp_path, task):
    # Virtual features are registered after the product and hash columns, from the raw rows
    # alone; prediction re-creates both kinds, and a second fit rebuilds the same model.
    x, y = ratio_data(2000, 6, categorical=True)
    x[:, 3] = np.floor(np.abs(x[:, 3]) * 2)  # a second categorical column, for the hashes
    ex, ey = ratio_data(600, 7, categorical=True)
    ex[:, 3] = np.floor(np.abs(ex[:, 3]) * 2)
    y = x[:, 0] * x[:, 1] + y
    ey = ex[:, 0] * ex[:, 1] + ey
    if task == "binary":
        y, ey = (y > np.median(y)).astype(float), (ey > np.median(y)).astype(float)
    options = dict(task=task, seed=4, max_depth=4, auto_interactions=True,
                   auto_cat_interactions=True, jit_ltso_enabled=True, vertical_init=True,
                   cat_features=[False, False, False, True, True])
    model = OrvaneModel(**options)
    model.fit(x, y, 15, eval_x=ex, eval_y=ey)
    first = saved(model, tmp_path, "a.json")
    record = json.loads(first)["model"]
    assert record["numeric_interaction_pairs"] and record["binned"]["virtual_defs"]
    margin = model.predict(ex)
    if task == "regression":
        expected = np.mean((ey - margin) ** 2)
    else:
        p = 1 / (1 + np.exp(-margin))
        expected = -np.mean(ey * np.log(p) + (1 - ey) * np.log(1 - p))
    assert abs(model.val_loss_history()[-1] - expected) <= 1e-12
    loaded = OrvaneModel.load_model(str(tmp_path / "a.json"))
    assert loaded.predict(ex).tobytes() == margin.tobytes()
    model.fit(x, y, 15, eval_x=ex, eval_y=ey)
    assert saved(model, tmp_path, "b.json") == first
