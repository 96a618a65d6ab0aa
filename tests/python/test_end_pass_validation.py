"""The validation record of the passes that rework the model once, after its last round (the
refinement, the extra leaf splits, the soft bandwidth, the corrective block refit): with an
evaluation set the pass is kept only where it does not raise the evaluation loss, the history
entry of the round the fit serves (the last, or early stopping's kept round) is the loss of the
model served, and the entries before it are the rounds' own, as in the fit without the pass."""

import json

import numpy as np
import pytest

from orvane import OrvaneModel

K = 4

# The options of the passes; a fit without them grows the same rounds.
PASS_OPTIONS = ("n_refine", "n_leaf_splits", "soft_leaf_bandwidth", "soft_predict_bandwidth",
                "corrective_block_refit")


def labelled(task, n, seed):
    """x normal (n, 5), s = 1.5 x0 + sin(2 x1) + 0.5 x2 [x3 > 0]: a noisy regression target, a
    logistic class, or four quadrant classes of which 10 % are redrawn."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    s = 1.5 * x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * (x[:, 3] > 0)
    if task == "regression":
        return x, s + 0.3 * rng.normal(size=n)
    if task == "binary":
        return x, (s + rng.logistic(size=n) > 0).astype(float)
    y = 2 * (x[:, 0] > 0) + (x[:, 1] > 0)
    redrawn = rng.random(n) < 0.1
    y[redrawn] = rng.integers(0, K, size=redrawn.sum())
    return x, y.astype(float)


def eval_loss(task, prediction, y):
    """The loss the fit records for its evaluation rows, from what the model predicts."""
    p = np.asarray(prediction)
    if task == "regression":
        return float(np.mean((p - y) ** 2))
    if task == "binary":
        q = np.clip(1 / (1 + np.exp(-p)), 1e-15, 0.999999999999999)
        return float(-np.mean(y * np.log(q) + (1 - y) * np.log(1 - q)))
    m = p.reshape(-1, K)
    m = m - m.max(axis=1, keepdims=True)
    log_p = m - np.log(np.exp(m).sum(axis=1, keepdims=True))
    return float(-np.mean(log_p[np.arange(len(y)), y.astype(int)]))


def without_passes(options):
    return {k: v for k, v in options.items() if k not in PASS_OPTIONS}


def fitted(task, options, rounds=40, eval_set=True, **extra):
    x, y = labelled(task, 600, 0)
    xe, ye = labelled(task, 400, 1)
    model = OrvaneModel(task=task, seed=3, learning_rate=0.3, **options, **extra)
    if eval_set:
        model.fit(x, y, rounds, eval_x=xe, eval_y=ye)
    else:
        model.fit(x, y, rounds)
    return model, xe, ye


# (task, options): every pass family on the tasks it serves.
PASSES = [
    (task, options)
    for task in ("regression", "binary", "multiclass")
    for options in (dict(n_refine=1), dict(n_leaf_splits=1), dict(n_leaf_splits=1, n_refine=1),
                    dict(n_refine=1, leaf_linear=True), dict(corrective_block_refit=True),
                    dict(soft_leaf_bandwidth=0.5, soft_predict_bandwidth=0.5),
                    dict(n_refine=1, multi_output_tree=True))
    if task != "multiclass" or set(options) <= {"n_refine", "n_leaf_splits", "multi_output_tree"}
    if task == "multiclass" or "multi_output_tree" not in options
]
IDS = [f"{task}-{','.join(f'{k}={v}' for k, v in sorted(o.items()))}" for task, o in PASSES]


@pytest.mark.parametrize("task, options", PASSES, ids=IDS)
def test_the_last_entry_is_the_served_loss_and_the_others_the_rounds(task, options):
    model, xe, ye = fitted(task, options)
    history = model.val_loss_history()
    assert len(history) == 40
    assert history[-1] == pytest.approx(eval_loss(task, model.predict(xe), ye), rel=1e-9)
    rounds_only = fitted(task, without_passes(options))[0].val_loss_history()
    assert history[:-1] == rounds_only[:-1]


@pytest.mark.parametrize("task, options", PASSES, ids=IDS)
def test_early_stopping_keeps_the_loss_recorded_as_best(task, options):
    model, xe, ye = fitted(task, options, rounds=80, early_stopping_rounds=4)
    history = np.asarray(model.val_loss_history())
    served = eval_loss(task, model.predict(xe), ye)
    assert served == pytest.approx(history.min(), rel=1e-9)
    # The kept round's entry is the served model's; a fit of that many rounds serves it too.
    kept_round = int(np.argmin(history)) + 1
    shorter, _, _ = fitted(task, options, rounds=kept_round)
    assert np.array_equal(shorter.predict(xe), model.predict(xe))
    assert list(shorter.val_loss_history()) == list(history[:kept_round])


# The evaluation rows start where the model serves them: their init_score, or the vertical
# prior's margins; the served loss recorded is the one `predict` gives from there.
@pytest.mark.parametrize("start", ["init_score", "vertical_init"])
@pytest.mark.parametrize("options", [dict(n_leaf_splits=1, n_refine=1),
                                     dict(soft_leaf_bandwidth=0.5, soft_predict_bandwidth=0.5),
                                     dict(corrective_block_refit=True)],
                         ids=lambda o: ",".join(sorted(o)))
def test_the_served_loss_starts_the_evaluation_rows_as_predict_does(options, start):
    x, y = labelled("binary", 600, 0)
    xe, ye = labelled("binary", 400, 1)
    model = OrvaneModel(task="binary", seed=3, learning_rate=0.3, early_stopping_rounds=4,
                        vertical_init=start == "vertical_init", **options)
    if start == "init_score":
        offset, eval_offset = 0.8 * x[:, 0], 0.8 * xe[:, 0]
        model.fit(x, y, 60, init_score=offset, eval_x=xe, eval_y=ye, eval_init_score=eval_offset)
        served = model.predict(xe, init_score=eval_offset)
    else:
        model.fit(x, y, 60, eval_x=xe, eval_y=ye)
        served = model.predict(xe)
    history = np.asarray(model.val_loss_history())
    assert eval_loss("binary", served, ye) == pytest.approx(history.min(), rel=1e-9)


# The refinement and the extra leaf splits do not read the evaluation rows, and without them the
# pass is always kept. With them, the model served is the reworked one where that scores no worse
# on them, else the rounds' own model, bit for bit.
REWORKING = [(task, options) for task, options in PASSES
             if not {"soft_leaf_bandwidth", "corrective_block_refit", "leaf_linear"} & set(options)]


def served_or_undone(task, options, early):
    """Whether the pass was kept ("kept") or undone ("undone"), after checking that the model
    served is the reworked one or the rounds' own as the evaluation loss says."""
    model, xe, ye = fitted(task, options, rounds=60, early_stopping_rounds=early)
    history = np.asarray(model.val_loss_history())
    rounds = int(np.argmin(history)) + 1 if early else 60
    rounds_only = fitted(task, without_passes(options), rounds=60,
                         early_stopping_rounds=early)[0].predict(xe)
    reworked = fitted(task, options, rounds=rounds, eval_set=False)[0].predict(xe)
    served = model.predict(xe)
    if eval_loss(task, reworked, ye) <= eval_loss(task, rounds_only, ye):
        assert np.array_equal(served, reworked)
        return "kept"
    assert np.array_equal(served, rounds_only)
    return "undone"


@pytest.mark.parametrize("early", [0, 4])
@pytest.mark.parametrize("task, options", REWORKING,
                         ids=[f"{t}-{','.join(sorted(o))}" for t, o in REWORKING])
def test_a_pass_that_raises_the_evaluation_loss_is_not_kept(task, options, early):
    served_or_undone(task, options, early)


# Where the pass lowers the evaluation loss it stays; where it raises it (a step of 0.3 on 600
# noisy rows, most passes here) it is undone, on every task, with and without early stopping.
@pytest.mark.parametrize("task, options, early, outcome", [
    ("regression", dict(n_leaf_splits=1), 0, "kept"),
    ("regression", dict(n_refine=1), 4, "undone"),
    ("binary", dict(n_leaf_splits=1), 0, "undone"),
    ("multiclass", dict(n_leaf_splits=1, n_refine=1), 4, "undone"),
], ids=lambda v: ",".join(sorted(v)) if isinstance(v, dict) else str(v))
def test_the_pass_stays_or_is_undone_as_the_evaluation_loss_says(task, options, early, outcome):
    assert served_or_undone(task, options, early) == outcome


THREADS_SCRIPT = """
import json, sys, numpy as np
from orvane import OrvaneModel
task, options = sys.argv[1], json.loads(sys.argv[2])
rng = np.random.default_rng(4)
x = rng.normal(size=(12000, 5))
s = 1.5 * x[:, 1] + np.sin(2 * x[:, 2]) + 0.3 * rng.normal(size=12000)
y = {"regression": s, "binary": (s > 0).astype(float),
     "multiclass": 2.0 * (x[:, 0] > 0) + (s > 0)}[task]
m = OrvaneModel(task=task, seed=2, early_stopping_rounds=3, learning_rate=0.3, **options)
m.fit(x[:6000], y[:6000], 20, eval_x=x[6000:], eval_y=y[6000:])
sys.stdout.write(np.asarray(m.val_loss_history()).tobytes().hex() + m.predict(x).tobytes().hex())
"""


# The judgement of the pass and the served loss recorded are the same on 1, 2 and many
# processors (6,000 evaluation rows: the prediction and the loss run in row blocks).
@pytest.mark.parametrize("task, options", [
    ("regression", dict(n_leaf_splits=1, n_refine=1)),
    ("binary", dict(soft_leaf_bandwidth=0.5, soft_predict_bandwidth=0.5)),
    ("regression", dict(corrective_block_refit=True)),
    ("multiclass", dict(n_refine=1)),
], ids=lambda v: v if isinstance(v, str) else ",".join(sorted(v)))
def test_the_settled_fit_is_identical_on_1_2_and_8_processors(
        same_output_on_one_two_many, task, options):
    same_output_on_one_two_many(THREADS_SCRIPT, task, json.dumps(options))
