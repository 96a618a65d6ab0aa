import json
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from kit import MOST, ONE_TWO_MANY, saved_trees, synthetic, task_loss
from orvane import OrvaneDataset, OrvaneModel

SCALAR_SPLIT = 4294967294  # split feature of a node that tests the running margin


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
def test_fit_predict_beats_the_constant_model(task):
    x, y = synthetic(task)
    model = OrvaneModel(task=task, max_depth=3, learning_rate=0.2, seed=1)
    assert model.fit(x, y, 30) is None
    pred = model.predict(x)
    assert pred.dtype == np.float64 and pred.shape == (len(y),)
    if task == "poisson":
        assert np.all(pred > 0)
        constant = np.full_like(y, y.mean())
    elif task == "binary":
        constant = np.full_like(y, np.log(y.mean() / (1 - y.mean())))
    else:
        constant = np.full_like(y, y.mean())
    assert task_loss(task, y, pred) < 0.8 * task_loss(task, y, constant)


def test_rank_task_orders_rows_by_relevance():
    x, y = synthetic("rank")
    model = OrvaneModel(task="rank", max_depth=3, seed=1)
    model.fit(x, y, 30)
    pred = model.predict(x)
    assert np.corrcoef(pred, y)[0, 1] > 0.5


def test_memory_layouts_give_identical_predictions():
    x, y = synthetic("regression")
    c_model, f_model, s_model = (OrvaneModel(seed=3) for _ in range(3))
    c_model.fit(np.ascontiguousarray(x), y, 10)
    f_model.fit(np.asfortranarray(x), y, 10)
    wide = np.zeros((x.shape[0], 2 * x.shape[1]))
    wide[:, ::2] = x
    s_model.fit(wide[:, ::2], y, 10)
    expected = c_model.predict(x)
    for model in (f_model, s_model):
        np.testing.assert_array_equal(model.predict(np.asfortranarray(x)), expected)
        np.testing.assert_array_equal(model.predict(wide[:, ::2]), expected)


def test_every_row_count_gives_the_rows_of_the_whole_batch():
    # A call of a few rows runs on the calling thread, larger ones spread over the pool in tasks
    # sized by the row count: a row's value must not depend on either.
    x, y = synthetic("binary", n=3000)
    model = OrvaneModel(task="binary", max_depth=6, seed=2)
    model.fit(x, y, 40)
    whole = model.predict(x)
    for n in (0, 1, 2, 15, 16, 17, 100, 257, 1000):
        np.testing.assert_array_equal(model.predict(x[:n]), whole[:n])
    for r in (0, 1, 999, 2999):
        np.testing.assert_array_equal(model.predict(x[r:r + 1]), whole[r:r + 1])


# Edits of a trained model: each is made once after a prediction and once on a model that never
# predicted before it; the next predictions must agree, and differ from the first ones.
EDITS = [
    ("tree weights", lambda m: m.set_tree_weights([0.5] * m.n_trees())),
    ("soft prediction", lambda m: m.set_soft_predict_bandwidth(0.5)),
    ("another fit", lambda m: m.fit(*synthetic("regression", n=300, seed=7), 6)),
]


@pytest.mark.parametrize("name, edit", EDITS, ids=[name for name, _ in EDITS])
def test_an_edit_after_a_prediction_reaches_the_next_one(name, edit):
    x, y = synthetic("regression", n=300)
    used, fresh = OrvaneModel(seed=5), OrvaneModel(seed=5)
    used.fit(x, y, 8)
    fresh.fit(x, y, 8)
    before = used.predict(x)
    edit(used)
    edit(fresh)
    after = used.predict(x)
    assert not np.array_equal(after, before)
    np.testing.assert_array_equal(after, fresh.predict(x))


SEED_SCRIPT = """
import numpy as np, sys
from orvane import OrvaneModel
rng = np.random.default_rng(5)
x = rng.normal(size=(3000, 6)); y = x[:, 0] - 2 * x[:, 1] + rng.normal(size=3000)
m = OrvaneModel(seed=11, subsample_rate=0.7, colsample_bytree=0.8)
m.fit(x, y, 15)
sys.stdout.write(m.predict(x).tobytes().hex())
"""


def test_same_seed_gives_identical_predictions_across_processes(same_output_on_one_two_many):
    # Two processes bound as this one is.
    same_output_on_one_two_many(SEED_SCRIPT, processors=(None, None))


def test_thread_counts_give_identical_predictions(same_output_on_one_two_many):
    # Big enough work that the fit's pool uses every processor; the same fit on one processor
    # (taskset) must give the same bits.
    script = SEED_SCRIPT.replace("3000", "40000")
    same_output_on_one_two_many(script, processors=(None, "0", "0,1"))


# A regression fit on the default road, whose score update computes the next round's gradients
# and takes the next root's histogram as it goes (each on the threads that update the rows), and
# whose histograms read each row's entries; the same fit with sample weights of one computes the
# gradients apart and must give the same model.
REGRESSION_ROAD_SCRIPT = """
import os, sys, tempfile
import numpy as np
from orvane import OrvaneModel
rng = np.random.default_rng(7)
n = 50000
# Six continuous columns, five counts, four flags and two codes: 17 columns whose histogram
# entries fit a row of their codes, so the histograms read them.
x = np.column_stack([rng.normal(size=(n, 6)), rng.integers(0, 60, size=(n, 5)),
                     rng.integers(0, 2, size=(n, 4)), rng.integers(0, 36, size=n),
                     rng.integers(0, 320, size=n)]).astype(np.float64)
y = (x[:, 0] + np.sin(x[:, 1]) + 0.5 * x[:, 11] - 0.02 * x[:, 6] + 0.01 * x[:, 16]
     + rng.normal(scale=0.5, size=n))
files = []
for weights in (None, np.ones(n)):
    m = OrvaneModel(seed=2, max_depth=5, learning_rate=0.3)
    m.fit(x, y, 8, sample_weight=weights)
    path = os.path.join(tempfile.mkdtemp(), "m.json")
    m.save_model(path)
    files.append(open(path).read())
assert files[0] == files[1], "weights of one moved the model"
sys.stdout.write(files[0] + m.predict(x).tobytes().hex())
"""


def test_regression_road_is_identical_on_any_thread_count(same_output_on_one_two_many):
    # 50,000 rows are seven chunks: six processors leave the root to its own build, the others
    # take it in the score update.
    six = f"0-{min(MOST, 6) - 1}"
    same_output_on_one_two_many(REGRESSION_ROAD_SCRIPT, processors=(*ONE_TWO_MANY, six))

ERRORS_FIT = [
    # (kwargs replacing the good ones, exception, message)
    (dict(n_rounds=-1), OverflowError, None),
    (dict(n_rounds=2.5), TypeError, "argument 'n_rounds': "),
    (dict(x=[[1.0]]), TypeError, "'list' object is not an instance of 'ndarray'"),
    (dict(x=np.zeros(3)), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    (dict(y=np.zeros((3, 1))), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    (dict(init_score=[0.0] * 4), ValueError, "init_score must be a 1-D float64 numpy array"),
    (dict(init_score=np.zeros(4, dtype=np.float32)), ValueError,
     "init_score must be a 1-D float64 numpy array"),
    (dict(init_score=np.zeros(3)), ValueError, "init_score length (3) must equal expected length (4)"),
    (dict(sample_weight=np.zeros(5)), ValueError, "sample_weight length (5) must equal n_rows (4)"),
    (dict(eval_x=np.zeros((2, 2)), eval_y=[1.0]), TypeError,
     "'list' object is not an instance of 'ndarray'"),
    (dict(eval_x=np.zeros((2, 2)), eval_init_score=np.zeros(2)), ValueError,
     "eval_init_score requires eval_x/eval_y"),
    (dict(eval_x=np.zeros((2, 2)), eval_y=np.zeros(2), eval_init_score=np.zeros(3)), ValueError,
     "eval_init_score length (3) must equal expected length (2)"),
    (dict(eval_x=np.zeros((2, 3)), eval_y=np.zeros(2)), ValueError,
     "eval_x has 3 columns but x has 2"),
    (dict(eval_x=np.zeros((2, 2)), eval_y=np.zeros(3)), ValueError,
     "eval_y length (3) must equal eval_x rows (2)"),
    (dict(y=np.zeros(5)), ValueError, "y length (5) must equal n_rows (4)"),
    (dict(x=np.zeros((0, 2)), y=np.zeros(0)), ValueError, "x has no rows"),
    (dict(eval_x=np.zeros((0, 2)), eval_y=np.zeros(0)), ValueError, "eval_x has no rows"),
    # Values no model can be trained on: named with their first row.
    (dict(y=np.array([0.0, 1.0, np.nan, 1.0])), ValueError, "y holds a non-finite value at row 2"),
    (dict(eval_x=np.zeros((2, 2)), eval_y=np.array([0.0, np.inf])), ValueError,
     "eval_y holds a non-finite value at row 1"),
    (dict(init_score=np.array([0.0, 0.0, 0.0, -np.inf])), ValueError,
     "init_score holds a non-finite value at row 3"),
    (dict(eval_x=np.zeros((2, 2)), eval_y=np.zeros(2), eval_init_score=np.array([np.nan, 0.0])),
     ValueError, "eval_init_score holds a non-finite value at row 0"),
    (dict(sample_weight=np.array([1.0, np.nan, 1.0, 1.0])), ValueError,
     "sample_weight holds a non-finite value at row 1"),
    (dict(y=np.full(4, 1.7e308)), ValueError,
     "y holds values too large to train on: their magnitudes add up past the largest float at "
     "row 0"),
]


@pytest.mark.parametrize("change,error,message", ERRORS_FIT)
def test_fit_argument_errors_leave_the_model_as_it_was(change, error, message):
    good = dict(x=np.arange(8.0).reshape(4, 2), y=np.array([0.0, 1.0, 0.0, 1.0]), n_rounds=2)
    model = OrvaneModel()
    model.fit(**good)
    before = model.predict(good["x"])
    with pytest.raises(error) as raised:
        model.fit(**{**good, **change})
    if message is not None:
        assert str(raised.value).startswith(message)
    np.testing.assert_array_equal(model.predict(good["x"]), before)


LABELS_OUTSIDE_THE_DOMAIN = [
    ("binary", dict(y=np.array([1.0, -1.0, 1.0, -1.0])), 'y holds -1 at row 1: "binary" labels must lie in [0, 1]'),
    ("binary", dict(y=np.array([0.0, 2.0, 0.0, 2.0])), 'y holds 2 at row 1: "binary" labels must lie in [0, 1]'),
    ("binary", dict(eval_x=np.zeros((2, 2)), eval_y=np.array([0.0, 1.5])),
     'eval_y holds 1.5 at row 1: "binary" labels must lie in [0, 1]'),
    ("poisson", dict(y=np.array([0.0, 3.0, -1.0, 1.0])), 'y holds -1 at row 2: "poisson" labels must not be negative'),
    ("poisson", dict(eval_x=np.zeros((2, 2)), eval_y=np.array([-0.5, 1.0])),
     'eval_y holds -0.5 at row 0: "poisson" labels must not be negative'),
]


@pytest.mark.parametrize("task, change, message", LABELS_OUTSIDE_THE_DOMAIN)
def test_labels_outside_the_task_domain_are_refused_before_training(task, change, message):
    good = dict(x=np.arange(8.0).reshape(4, 2), y=np.array([0.0, 1.0, 0.25, 1.0]), n_rounds=2)
    model = OrvaneModel(task=task)
    model.fit(**good)  # soft labels inside [0, 1] and counts are fine
    before = model.predict(good["x"])
    with pytest.raises(ValueError) as raised:
        model.fit(**{**good, **change})
    assert str(raised.value) == message
    np.testing.assert_array_equal(model.predict(good["x"]), before)


def graded_relevance(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[:, 1] = np.floor(np.abs(x[:, 1]) * 3)
    grades = np.clip(np.round(1.5 + x[:, 0] + 0.5 * rng.normal(size=n)), 0, 3)
    return x, grades


# Every step that reads the labels themselves: the evaluation loss that stops the rounds, the
# step scale of ordered boosting, the categorical encodings' target sums.
@pytest.mark.parametrize("options", [
    dict(),
    dict(early_stopping_rounds=3),
    dict(early_stopping_rounds=3, eval_metric="auc"),
    dict(ordered_boost=True, subsample_rate=0.7),
    dict(cat_fold_evidence=True, cat_features=[False, True, False, False]),
    dict(n_refine=2),
])
def test_rank_reads_graded_labels_as_their_cut_at_one_half(tmp_path, round_trip, options):
    x, grades = graded_relevance(600, 0)
    eval_x, eval_grades = graded_relevance(200, 1)
    fits = []
    for y, eval_y in [(grades, eval_grades), ((grades > 0.5) * 1.0, (eval_grades > 0.5) * 1.0)]:
        model = OrvaneModel(task="rank", **options)
        model.fit(x, y, 20, eval_x=eval_x, eval_y=eval_y)
        path = tmp_path / f"m{len(fits)}"
        model.save_model(str(path))
        fits.append((model, path.read_bytes()))
    (graded, graded_bytes), (cut, cut_bytes) = fits
    assert graded_bytes == cut_bytes
    np.testing.assert_array_equal(graded.predict(x), cut.predict(x))
    assert graded.n_trees() > 0
    round_trip(graded, x, eval_x)


@pytest.mark.parametrize("options", [
    dict(early_stopping_rounds=3),
    dict(ordered_boost=True, subsample_rate=0.7),
])
def test_fit_binned_reads_graded_rank_labels_as_their_cut(options):
    # The dataset's labels are read in place: the fit cuts a copy, and the evaluation loss cuts
    # its own.
    x, grades = graded_relevance(600, 0)
    eval_x, eval_grades = graded_relevance(200, 1)
    margins = []
    for y, eval_y in [(grades, eval_grades), ((grades > 0.5) * 1.0, (eval_grades > 0.5) * 1.0)]:
        model = OrvaneModel(task="rank", **options)
        model.fit_binned(OrvaneDataset(x, y, eval_x=eval_x, eval_y=eval_y), 20)
        margins.append(model.predict(x))
    np.testing.assert_array_equal(margins[0], margins[1])


@pytest.mark.parametrize("option,message", [
    (dict(learning_rate=float("nan")), "learning_rate must be a finite number to train, not NaN"),
    (dict(learning_rate=float("inf")), "learning_rate must be a finite number to train, not inf"),
    (dict(lambda_reg=float("nan")), "lambda_reg must be a number to train, not NaN"),
    # Every split gain would be NaN, and no NaN gain wins: one-leaf trees, reported as a fit.
    (dict(gamma=float("nan")), "gamma must be a number to train, not NaN"),
    (dict(subsample_rate=float("nan")), "subsample_rate must be a number to train, not NaN"),
    # "rank" and "multiclass" keep the given start; a model file cannot hold a non-finite one.
    (dict(task="rank", base_score=float("nan")), "base_score must be a finite number to train, not NaN"),
    (dict(task="rank", base_score=-float("inf")), "base_score must be a finite number to train, not -inf"),
    (dict(task="multiclass", base_score=float("inf")), "base_score must be a finite number to train, not inf"),
    (dict(task="regression", base_score=float("inf")), "base_score must be a finite number to train, not inf"),
])
def test_option_values_that_would_train_a_nan_model_are_refused(option, message):
    x, y = synthetic(option.get("task", "regression"), n=100)
    model = OrvaneModel(**option)
    with pytest.raises(ValueError) as raised:
        model.fit(x, y, 3)
    assert str(raised.value).startswith(message)
    assert model.n_trees() == 0 and model.tree_weights() == []
    with pytest.raises(RuntimeError, match="Model not trained yet"):
        model.predict(x)


# A step so large that every validation loss is infinite: no round ever becomes the best, and
# early stopping keeps the first round's trees rather than none, so the fit that returned saves.
@pytest.mark.parametrize("options, kept", [
    (dict(), 1),
    (dict(hetero_trees=True, n_trees_per_round=3), 3),
    (dict(grow_policy="leafwise", max_leaves=4), 1),
])
def test_early_stopping_without_a_best_round_keeps_the_first_round(tmp_path, options, kept):
    x, y = synthetic("regression", n=200)
    eval_x, eval_y = synthetic("regression", n=100, seed=1)
    model = OrvaneModel(learning_rate=1e300, early_stopping_rounds=2, seed=3, **options)
    model.fit(x, y, 6, eval_x=eval_x, eval_y=eval_y)
    assert model.val_loss_history() == [float("inf")] * 2
    assert model.n_trees() == kept and model.best_tree_count() == 0
    path = tmp_path / "m.json"
    model.save_model(str(path))
    loaded = OrvaneModel.load_model(str(path))
    assert loaded.predict(x).tobytes() == model.predict(x).tobytes()


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_self_score_models_predict_rows_of_the_training_width(tmp_path, round_trip, task):
    x, y = synthetic(task, n=500)
    model = OrvaneModel(task=task, self_score_splits=True, max_depth=3, seed=4)
    model.fit(x, y, 20)
    trees = saved_trees(model, tmp_path / "model.json")
    # The fixture must reach splits on the training scores, which decide on the running margin.
    assert any(SCALAR_SPLIT in tree["split_features"] for tree in trees)
    pred = model.predict(x)
    assert np.corrcoef(pred, y)[0, 1] > 0.7
    loaded = round_trip(model, x)
    with pytest.raises(ValueError, match="predict: x has 6 columns but the model was trained on 5"):
        loaded.predict(np.hstack([x, x[:, :1]]))


def test_eval_x_without_eval_y_is_ignored():
    x, y = synthetic("regression", n=200)
    model = OrvaneModel(seed=2)
    model.fit(x, y, 3, eval_x=x)
    assert model.val_loss_history() == []


# A start that is not finite is refused by every prediction method that takes one, as fit
# refuses it, rather than served as NaN or infinity.
@pytest.mark.parametrize("call, method", [
    (lambda m, x, s: m.predict(x, s), "predict"),
    (lambda m, x, s: m.predict_truncated(x, 1, s), "predict_truncated"),
    (lambda m, x, s: m.predict_checkpoints(x, [1], s), "predict_checkpoints"),
])
@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
def test_prediction_init_scores_must_be_finite(call, method, bad):
    x, y = synthetic("regression", n=100)
    model = OrvaneModel(seed=1)
    model.fit(x, y, 2)
    start = np.zeros(5)
    assert np.isfinite(np.asarray(call(model, x[:5], start))).all()
    start[3] = bad
    with pytest.raises(ValueError, match=rf"^{method}: init_score holds a non-finite value at row 3$"):
        call(model, x[:5], start)
    with pytest.raises(ValueError, match=r"^init_score holds a non-finite value at row 3$"):
        model.fit(x[:5], y[:5], 1, init_score=start)


def test_predict_errors_in_their_order():
    model = OrvaneModel()
    # The init_score length is checked before the trained state.
    with pytest.raises(ValueError, match=r"predict: init_score length \(1\) must equal expected length \(2\)"):
        model.predict(np.zeros((2, 3)), np.zeros(1))
    with pytest.raises(RuntimeError, match=r"Model not trained yet\. Call fit\(\) first\."):
        model.predict(np.zeros((2, 3)))
    model.fit(np.random.default_rng(0).normal(size=(50, 3)), np.arange(50.0), 2)
    with pytest.raises(ValueError, match="predict: x has 4 columns but the model was trained on 3"):
        model.predict(np.zeros((2, 4)))
    with pytest.raises(ValueError, match="predict: init_score must be a 1-D float64 numpy array"):
        model.predict(np.zeros((2, 3)), [0.0, 0.0])
    # A given init_score replaces the starting score of each row.
    z = np.zeros((2, 3))
    np.testing.assert_allclose(model.predict(z, np.full(2, 5.0)), model.predict(z, np.zeros(2)) + 5.0)


# Second fits refused for their inputs: the first fit needs nothing refused, the second does
# (here a label beyond the classes a multiclass fit accepts, after a fold-ordered fit on too few
# rows for its folds). Each entry: options, (rows, rounds) of both fits, the label put in the
# second fit's row 3, the error and the start of its message.
REFUSED_SECOND_FITS = [
    (dict(task="multiclass", fold_ordered=8), (30, 2), (100, 2), 1e12, ValueError,
     "multiclass labels must be class indices"),
]


@pytest.mark.parametrize("options, first, second, label, error, message", REFUSED_SECOND_FITS)
def test_a_refused_fit_leaves_the_trained_model_as_it_was(tmp_path, options, first, second, label,
                                                         error, message):
    model = OrvaneModel(seed=3, **options)
    labels = "rank" if options.get("task") == "multiclass" else "regression"  # classes 0 to 3
    x, y = synthetic(labels, n=first[0], seed=4)
    model.fit(x, y, first[1])
    before, trees = model.predict(x), model.n_trees()
    model.save_model(str(tmp_path / "before.json"))
    x2, y2 = synthetic(labels, n=second[0], seed=5)
    y2[3] = label
    with pytest.raises(error, match=f"^{message}"):
        model.fit(x2, y2, second[1])
    assert model.n_trees() == trees
    np.testing.assert_array_equal(model.predict(x), before)
    model.save_model(str(tmp_path / "after.json"))
    assert (tmp_path / "after.json").read_bytes() == (tmp_path / "before.json").read_bytes()


def test_fit_releases_the_lock_and_refuses_concurrent_predict():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(200000, 20))
    y = x[:, 0] + rng.normal(size=200000)
    model = OrvaneModel(max_depth=6)
    outcome = {}

    def train():
        model.fit(x, y, 40)

    thread = threading.Thread(target=train)
    thread.start()
    ticks = 0
    deadline = time.time() + 60
    while thread.is_alive() and time.time() < deadline:
        ticks += 1  # this thread keeps running while the fit trains
        try:
            model.predict(x[:2])
        except RuntimeError as error:
            outcome["error"] = str(error)
        time.sleep(0.01)
    thread.join()
    assert ticks > 1
    assert outcome.get("error") == "Already mutably borrowed"


FORK_SCRIPT = """
import os, numpy as np
from orvane import OrvaneModel
rng = np.random.default_rng(0)
x = rng.normal(size=(20000, 5)); y = x[:, 0] + rng.normal(size=20000)
m = OrvaneModel(); m.fit(x, y, 5); parent = m.predict(x)
pid = os.fork()
if pid == 0:
    m2 = OrvaneModel(); m2.fit(x, y, 5)
    ok = np.array_equal(m2.predict(x), parent)
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
raise SystemExit(os.WEXITSTATUS(status))
"""


def test_forked_child_can_fit_and_predict():
    subprocess.run([sys.executable, "-c", FORK_SCRIPT], check=True, timeout=120)


# Forks while another thread predicts (and keeps clearing the model's prepared prediction by
# refitting a second model that shares nothing): a child forked inside the cache's critical
# section must still predict, with the parent's values.
FORK_WHILE_PREDICTING_SCRIPT = """
import os, threading, time, numpy as np
from orvane import OrvaneModel
rng = np.random.default_rng(0)
x = rng.normal(size=(300, 4)); y = x[:, 0] + rng.normal(size=300)
m = OrvaneModel(); m.fit(x, y, 3); expected = m.predict(x[:5])
stop = False
def predict_forever():
    while not stop:
        m.predict(x[:5])
thread = threading.Thread(target=predict_forever); thread.start()
failures = 0
for _ in range(100):
    pid = os.fork()
    if pid == 0:
        os._exit(0 if np.array_equal(m.predict(x[:5]), expected) else 1)
    deadline = time.monotonic() + 20
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            failures += os.WEXITSTATUS(status) != 0
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9); os.waitpid(pid, 0); failures += 1
            break
        time.sleep(0.001)
stop = True; thread.join()
raise SystemExit(1 if failures else 0)
"""


def test_a_child_forked_while_another_thread_predicts_can_predict():
    subprocess.run([sys.executable, "-c", FORK_WHILE_PREDICTING_SCRIPT], check=True, timeout=300)


# What both stop scripts share: a second exception to stop with (raised by the SIGUSR1
# handler), and the line a stopped fit prints before it checks that the model was left
# untrained: seconds from `start`, the `words` given, then the trees, weights, validation
# losses and best tree count it left.
STOP_PRELUDE = """
import json, os, signal, sys, tempfile, threading, time
import numpy as np
from orvane import OrvaneModel

class Stop(Exception):
    pass

def stop(signum, frame):
    raise Stop("asked to stop")

def report_untrained(model, x, start, *words):
    print(round(time.monotonic() - start, 1), *words, model.n_trees(), model.tree_weights(),
          model.val_loss_history(), model.best_tree_count())
    try:
        model.predict(x)
        raise SystemExit("an interrupted fit left a trained model")
    except RuntimeError as error:
        assert str(error) == "Model not trained yet. Call fit() first.", error

signal.signal(signal.SIGUSR1, stop)
# A child of a background job starts with SIGINT ignored, and Python then leaves it ignored: the
# interrupt these children are sent must raise KeyboardInterrupt wherever the suite runs.
signal.signal(signal.SIGINT, signal.default_int_handler)
"""


def stopped_fit_reports(script, *args, timeout=120):
    """The lines report_untrained printed in a child running the script, each without its
    seconds, after checking that the child succeeded and each stop came within 10 seconds."""
    result = subprocess.run([sys.executable, "-c", STOP_PRELUDE + script, *args],
                            capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, result.stderr
    reports = []
    for line in result.stdout.splitlines():
        seconds, rest = line.split(" ", 1)
        # Generous: the handler runs within a fraction of a second, the fit ends at its next round.
        assert float(seconds) < 10.0
        reports.append(rest)
    return reports


INTERRUPT_SCRIPT = """
rng = np.random.default_rng(0)
x = rng.normal(size=(3000, 5))
y = x[:, 0] + rng.normal(size=3000)
model = OrvaneModel(max_depth=4)
model.fit(x, y, 3)
for signum, expected in ((signal.SIGINT, KeyboardInterrupt), (signal.SIGUSR1, Stop)):
    threading.Timer(0.3, os.kill, (os.getpid(), signum)).start()
    start = time.monotonic()
    try:
        model.fit(x, y, 10**9, eval_x=x[:100], eval_y=y[:100])  # would run for days
        raise SystemExit("the fit ran to its end")
    except expected:
        pass
    report_untrained(model, x, start)
    model.fit(x, y, 2)  # the model trains again as usual
    assert model.n_trees() == 2
"""


def test_a_signal_stops_a_long_fit_and_leaves_the_model_untrained():
    assert stopped_fit_reports(INTERRUPT_SCRIPT) == ["0 [] [] 0"] * 2


# A fit whose end passes, leaf corrections, refinement, encodings or trees of one round run
# (almost) forever: the count comes from an option or a model-file field. Without them the
# rounds end within milliseconds, so the signal reaches the fit inside that loop.
LONG_PASS_SCRIPT = """
task, n, options, fields, signum = json.loads(sys.argv[1])
rng = np.random.default_rng(0)
x = rng.normal(size=(n, 4))
x[:, 0] = rng.integers(0, 4, size=n)
x[:, 1] = rng.integers(0, 3, size=n)
y = x[:, 0] + x[:, 2] + rng.normal(size=n)
if task == "binary":
    y = (y > 1.5).astype(float)
if task == "multiclass":
    y = np.digitize(y, [1.0, 2.5]).astype(float)
model = OrvaneModel(task=task, **options)
if fields:  # model-file fields without a keyword: set in a saved file and read back
    model.fit(x, y, 1)
    path = os.path.join(tempfile.mkdtemp(), "m.json")
    model.save_model(path)
    doc = json.load(open(path))
    doc["model"].update(fields)
    json.dump(doc, open(path, "w"))
    model = OrvaneModel.load_model(path)
threading.Timer(0.3, os.kill, (os.getpid(), signum)).start()
start = time.monotonic()
try:
    model.fit(x, y, 3, eval_x=x[:20], eval_y=y[:20])
    raise SystemExit("the fit ran to its end")
except (KeyboardInterrupt, Stop) as error:
    report_untrained(model, x, start, type(error).__name__)
"""

HUGE = 2**32
CATS = [True, True, False, False]


LONG_PASSES = [
    ("regression", 60, dict(n_refine=HUGE), None, signal.SIGINT),
    ("regression", 60, dict(n_refine=HUGE), None, signal.SIGUSR1),
    ("binary", 60, dict(n_refine=HUGE), None, signal.SIGINT),
    ("regression", 60, dict(n_leaf_splits=HUGE), None, signal.SIGINT),
    ("binary", 60, dict(n_leaf_splits=HUGE), None, signal.SIGINT),
    ("regression", 60, dict(leaf_correction=HUGE), None, signal.SIGINT),
    ("binary", 60, dict(leaf_correction=HUGE), None, signal.SIGINT),
    ("multiclass", 60, dict(n_refine=HUGE), None, signal.SIGINT),
    ("multiclass", 60, dict(n_leaf_splits=HUGE), None, signal.SIGINT),
    # The residual encoding needs 80 rows or more.
    ("regression", 100, dict(cat_fold_evidence=True, cat_features=CATS),
     dict(cfe_residual_rounds=HUGE), signal.SIGINT),
    ("regression", 60, dict(cat_features=CATS),
     dict(ordered_ctr=True, ordered_ctr_permutations=HUGE), signal.SIGINT),
    ("multiclass", 60, dict(cat_features=CATS),
     dict(ordered_ctr=True, ordered_ctr_permutations=HUGE), signal.SIGINT),
    # Trees of one round, grown side by side: a count that keeps memory modest still runs for
    # many seconds.
    ("regression", 60, dict(n_trees_per_round=200_000), None, signal.SIGINT),
    ("multiclass", 60, dict(n_trees_per_round=200_000), None, signal.SIGINT),
    ("multiclass", 60, dict(n_trees_per_round=200_000, multi_output_tree=True), None,
     signal.SIGINT),
]


@pytest.mark.parametrize("task, n, options, fields, signum", LONG_PASSES, ids=[
    "-".join([task, *(fields or options), signal.Signals(signum).name])
    for task, n, options, fields, signum in LONG_PASSES])
def test_a_signal_stops_a_fit_inside_a_long_loop_and_leaves_the_model_untrained(task, n, options,
                                                                           fields, signum):
    case = json.dumps([task, n, options, fields, int(signum)])
    expected = "KeyboardInterrupt" if signum == signal.SIGINT else "Stop"
    # A loop that does not look at the request never ends: the timeout fails the case.
    assert stopped_fit_reports(LONG_PASS_SCRIPT, case, timeout=60) == [expected + " 0 [] [] 0"]


MEMORY_SCRIPT = """
import resource
import numpy as np
from orvane import OrvaneModel

rng = np.random.default_rng(0)
x = rng.normal(size=(3000, 5))
y = x[:, 0] + rng.normal(size=3000)
model = OrvaneModel(max_depth=8)
model.fit(x, y, 5)
with open("/proc/self/statm") as f:
    pages = int(f.read().split()[0])
limit = pages * resource.getpagesize() + 150 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    model.fit(x, y, 10**9)  # its trees alone outgrow the limit within seconds
    raise SystemExit("the fit ran to its end")
except MemoryError:
    pass
print(model.n_trees(), model.tree_weights(), model.val_loss_history(), model.best_tree_count())
"""


def test_a_fit_that_runs_out_of_memory_leaves_the_model_untrained():
    # One malloc arena: per-thread arenas would reserve address space the limit is meant for.
    env = {**os.environ, "MALLOC_ARENA_MAX": "1"}
    result = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], capture_output=True,
                            text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "0 [] [] 0\n"


def test_a_second_fit_replaces_the_first_validation_history(tmp_path):
    # Refitting a model gives the model a fresh fit would give, validation losses included.
    x, y = synthetic("regression", n=300, seed=8)
    ex, ey = synthetic("regression", n=100, seed=9)
    model = OrvaneModel(seed=2)
    model.fit(x, y, 5, eval_x=ex, eval_y=ey)
    model.fit(x, y, 4, eval_x=ex, eval_y=ey)
    fresh = OrvaneModel(seed=2)
    fresh.fit(x, y, 4, eval_x=ex, eval_y=ey)
    assert len(model.val_loss_history()) == 4
    model.save_model(str(tmp_path / "again.json"))
    fresh.save_model(str(tmp_path / "fresh.json"))
    assert (tmp_path / "again.json").read_bytes() == (tmp_path / "fresh.json").read_bytes()


@pytest.mark.parametrize("task, key", [("binary", "valid-loss"), ("multiclass", "valid-logloss")])
def test_progress_lines_go_through_sys_stderr(capfd, task, key):
    import contextlib
    import io
    import re

    rng = np.random.default_rng(4)
    x = rng.normal(size=(600, 4))
    y = (x[:, 0] + rng.normal(size=600) > 0).astype(np.float64)
    if task == "multiclass":
        y = y + (x[:, 1] > 0.5)
    model = OrvaneModel(task=task, verbose=10, early_stopping_rounds=5, seed=1)
    captured = io.StringIO()
    with contextlib.redirect_stderr(captured):
        model.fit(x[:400], y[:400], 200, eval_x=x[400:], eval_y=y[400:])
    lines = captured.getvalue().splitlines()
    # Nothing bypassed Python's stream to reach the process's standard error.
    assert capfd.readouterr().err == ""
    rounds = [int(re.match(rf"^\[(\d+)\]\t{key}=[0-9.]+\tbest=[0-9.]+\tbest_trees=\d+$",
                           line).group(1)) for line in lines[:-1]]
    assert rounds[0] == 1 and rounds[1:-1] == list(range(10, 10 * (len(rounds) - 1), 10))
    stop = re.match(r"^early stopping at round (\d+), best_trees=(\d+)$", lines[-1])
    assert stop and int(stop.group(1)) == rounds[-1] == len(model.val_loss_history())


@pytest.mark.parametrize("count", [2**32, 2**63 - 1, 2**64 - 1])
def test_a_tree_count_beyond_any_memory_is_refused_before_training(count):
    x = np.arange(20.0).reshape(-1, 1)
    model = OrvaneModel(n_trees_per_round=count)
    with pytest.raises(MemoryError, match=rf"^n_trees_per_round \({count}\) asks for more trees"):
        model.fit(x, x[:, 0], 3)
    with pytest.raises(RuntimeError, match="Model not trained yet"):
        model.predict(x)


# Fits where the option cannot give the scores a column: predict takes the training width, and
# the model saves and loads back.
SELF_SCORE_WITHOUT_COLUMN = [
    ("multiclass", dict()),
    ("multiclass", dict(multi_output_tree=True)),
    ("regression", dict(jit_ltso_enabled=True)),
]


@pytest.mark.parametrize("task, options", SELF_SCORE_WITHOUT_COLUMN,
                         ids=[f"{t}-{o}" for t, o in SELF_SCORE_WITHOUT_COLUMN])
def test_self_score_fits_without_a_score_column_keep_the_training_width(round_trip, task, options):
    rng = np.random.default_rng(8)
    x = rng.normal(size=(1200, 5))
    if task == "multiclass":
        y = (x[:, 0] > 0).astype(np.float64) + (x[:, 1] > 0.5)
    else:
        y = x[:, 0] / (np.abs(x[:, 1]) + 1) + rng.normal(scale=0.05, size=1200)
    model = OrvaneModel(task=task, self_score_splits=True, seed=3, **options)
    model.fit(x, y, 15)
    pred = model.predict(x)
    with pytest.raises(ValueError, match="predict: x has 4 columns but the model was trained on 5"):
        model.predict(x[:, :4])
    loaded = round_trip(model, x)
    np.testing.assert_array_equal(loaded.predict(x), pred)


@pytest.mark.parametrize("outlier", [1000.0, 1e6, 1e100])
def test_one_huge_count_does_not_run_poisson_predictions_away(outlier):
    # The Newton step (y - mu) / mu of a Poisson leaf has no bound where mu is small; without a
    # cap of the caller's own, new trees' values are capped at 0.7 before the learning rate.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(201, 3))
    y = rng.poisson(1.0, size=201).astype(np.float64)
    y[0] = outlier
    model = OrvaneModel(task="poisson")
    model.fit(x, y, 100)
    p = model.predict(x)
    assert np.all(np.isfinite(p))
    # The other rows stay near their counts; the outlier's own row moves toward it, not past
    # what 100 capped steps allow from the start.
    assert np.abs(np.log(p[1:]) - np.log(y.mean())).max() < 100 * 0.3 * 0.7 + 1e-9
    assert np.log(p[0]) <= np.log(y.mean()) + 100 * 0.3 * 0.7 + 1e-9


def test_poisson_max_delta_step_of_the_caller_replaces_the_default_cap():
    x, y = synthetic("poisson", n=400)
    fits = {}
    for cap in (0.0, 0.7, 5.0):
        model = OrvaneModel(task="poisson", max_delta_step=cap, seed=1)
        model.fit(x, y, 20)
        fits[cap] = model.predict(x)
    np.testing.assert_array_equal(fits[0.0], fits[0.7])
    assert not np.array_equal(fits[0.0], fits[5.0])
