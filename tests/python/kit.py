"""What the Python tests share: the generated data sets, the save-and-load round trip, the runs
of one fit on one, two and many processors, and the option families of the soundness sweep
(which bench/option_sweep.py runs again at scale).

This is a plain module, without pytest: the tests take its pieces as fixtures (conftest.py) or,
where a parametrize table needs them while the tests are collected, import them. A script run
in a child process finds it through FIND_KIT."""

import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

# The first line of a child script that imports from this module.
FIND_KIT = f"import sys; sys.path.insert(0, {HERE!r})\n"


# ---------------------------------------------------------------------------------------------
# One script on one, two and many processors

# Processors 0, 0-1 and 0 up to the eighth (or every one there is, when fewer).
MOST = min(os.cpu_count() or 1, 8)
ONE_TWO_MANY = ("0", "0,1", f"0-{MOST - 1}")


def script_outputs(script, *args, processors=ONE_TWO_MANY):
    """What `python -c script args` writes, once per entry of `processors`: a taskset list, or
    None for a child bound as this process is. The fit's pool takes every processor its process
    may use, so the same fit on one, two and many processors must write the same bytes."""
    outputs = []
    for cpus in processors:
        command = [sys.executable, "-c", script, *args]
        if cpus is not None:
            command = ["taskset", "-c", cpus] + command
        outputs.append(subprocess.run(command, capture_output=True, text=True, check=True).stdout)
    return outputs


def assert_same_output_on_one_two_many(script, *args, processors=ONE_TWO_MANY):
    """The script writes something, and the same bytes, on every entry of `processors`."""
    runs = script_outputs(script, *args, processors=processors)
    assert runs[0], "the script wrote nothing"
    assert all(run == runs[0] for run in runs), "the runs differ"


# Fits 40,000 rows of mixed_data with the options of argv[1] (JSON) and writes the saved model
# and the predictions.
MIXED_FIT_SCRIPT = FIND_KIT + """
import json, tempfile, os
import numpy as np
from orvane import OrvaneModel
from kit import mixed_data
x, y = mixed_data(n=40000, seed=1)
options = json.loads(sys.argv[1])
m = OrvaneModel(seed=3, max_depth=5, cat_features=[False] * 4 + [True, True], subsample_rate=0.8,
                **options)
m.fit(x, y, 5)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""


def assert_same_fit_on_one_two_many(options, script=MIXED_FIT_SCRIPT):
    """A script that fits with the options of its argv[1] (JSON; by default MIXED_FIT_SCRIPT)
    writes the same model and predictions on one, two and many processors."""
    assert_same_output_on_one_two_many(script, json.dumps(options))


# ---------------------------------------------------------------------------------------------
# Save and load


def round_trip(model, path, *rows):
    """The model saved at `path` and loaded back, after checking that the loaded model, and the
    model itself after saving, predict each of `rows` bit for bit as the model did before."""
    before = [model.predict(x) for x in rows]
    model.save_model(str(path))
    loaded = type(model).load_model(str(path))
    for x, expected in zip(rows, before):
        for got in (loaded.predict(x), model.predict(x)):
            np.testing.assert_array_equal(got, expected)
            assert got.tobytes() == expected.tobytes()
    return loaded


def saved_trees(model, path):
    """The trees of the model's file, saved at `path`."""
    model.save_model(str(path))
    with open(path) as f:
        return json.load(f)["model"]["trees"]


def saved_fields(model, folder, key):
    """Every value stored under `key` anywhere in the model's file (saved in `folder`)."""
    path = folder / "fields.json"
    model.save_model(str(path))
    found = []

    def walk(node):
        if isinstance(node, dict):
            for k, v in node.items():
                if k == key:
                    found.append(v)
                else:
                    walk(v)
        elif isinstance(node, list):
            for v in node:
                walk(v)

    walk(json.loads(path.read_text()))
    return found


def slopes_in_file(model, folder, key):
    """The sum of the sizes of the leaf slopes under `key` ("ramp_slopes", "quad_slopes")."""
    slopes = [s for lst in saved_fields(model, folder, key) for s in lst if s is not None]
    return np.abs(np.array(slopes, dtype=float)).sum()


# ---------------------------------------------------------------------------------------------
# Data: each maker gives the same rows for the same arguments.


def synthetic(task, n=600, p=5, seed=0):
    """p normal columns, 5 % missing; a signal of the first three for each single-output task
    ("rank": relevant (1) or not (0))."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    x[rng.random((n, p)) < 0.05] = np.nan
    signal = (np.nan_to_num(x[:, 0]) * 1.5 - np.nan_to_num(x[:, 1])
              + 0.5 * (np.nan_to_num(x[:, 2]) > 0))
    if task == "regression":
        y = signal + rng.normal(scale=0.3, size=n)
    elif task == "binary":
        y = (signal + rng.logistic(size=n) * 0.3 > 0).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.4 * signal)).astype(float)
    else:  # rank: relevant (1) or not (0)
        y = np.clip(np.round(signal), 0, 1)
    return x, y


def task_loss(task, y, margin):
    """The mean loss of a single-output prediction: log-loss of binary margins, Poisson deviance
    (up to a term of the labels) of predicted means, squared error otherwise."""
    if task == "binary":
        p = 1 / (1 + np.exp(-margin))
        return -np.mean(y * np.log(p) + (1 - y) * np.log(1 - p))
    if task == "poisson":
        return np.mean(margin - y * np.log(margin))  # margin holds the predicted mean here
    return np.mean((y - margin) ** 2)


def wide(task, n, seed):
    """Twelve features with equal shares of the signal: rounds under negative correlation keep
    floor(sqrt(12 / 2)) = 2 of their trees. (On data led by one feature they keep one.)"""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, 12))
    signal = x.sum(axis=1)
    if task == "binary":
        return x, (signal + rng.logistic(size=n) * 0.3 > 0).astype(float)
    return x, signal + rng.normal(scale=0.3, size=n)


# The categorical columns of mixed_data.
MIXED_CATEGORICAL = [False] * 4 + [True, True]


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


# The categorical columns of many_levels_data.
MANY_LEVELS_CATEGORICAL = [True, True] + [False] * 6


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


# The categorical columns of level_pairs_data.
LEVEL_PAIRS_CATEGORICAL = [True, True, False, False]


def level_pairs_data(task, n=800, seed=0):
    """Two categorical columns (6 and 9 levels) whose levels and level pairs carry signal, and
    two numeric columns, one of them a ramp."""
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 6, n).astype(float)
    b = rng.integers(0, 9, n).astype(float)
    u = rng.normal(size=n)
    v = rng.normal(size=n)
    signal = np.where(a % 2 == 0, 1.0, -1.0) + 0.8 * ((a + b) % 3 == 0) + 0.7 * u - 0.3 * v * u
    x = np.column_stack([a, b, u, v])
    x[rng.random(x.shape) < 0.03] = np.nan
    if task == "binary":
        y = (signal + rng.logistic(size=n) * 0.5 > 0).astype(float)
    else:
        y = signal + rng.normal(scale=0.3, size=n)
    return x, y


def quantile_classes(n, seed, k=3):
    """k classes cut at the quantiles of a noisy signal of five normal columns, 3 % missing."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    x[rng.random((n, 5)) < 0.03] = np.nan
    signal = np.nan_to_num(x[:, 0]) - 0.8 * np.nan_to_num(x[:, 1]) + 0.3 * rng.normal(size=n)
    cuts = np.quantile(signal, np.arange(1, k) / k)
    return x, np.digitize(signal, cuts).astype(float)


def class_log_loss(margins, y):
    """Mean log-loss of margins given as one row of class margins per label."""
    m = margins - margins.max(axis=1, keepdims=True)
    p = np.exp(m) / np.exp(m).sum(axis=1, keepdims=True)
    return -np.mean(np.log(p[np.arange(len(y)), y.astype(int)]))


# A vector-leaf multiclass fit of categorical_classes.
CATEGORICAL_CLASSES_FIT = dict(task="multiclass", multi_output_tree=True,
                               cat_features=[True, True, False], seed=6, max_depth=3)


def categorical_classes(n, seed, k=3):
    """Two categorical columns whose combination decides the class, and a numeric one."""
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 6, n).astype(float)
    b = rng.integers(0, 5, n).astype(float)
    c = rng.normal(size=n)
    a[rng.random(n) < 0.03] = np.nan
    signal = np.where((np.nan_to_num(a) % 2 == 0) == (b % 3 == 0), 1.0, -1.0) + 0.5 * c
    signal += 0.3 * rng.normal(size=n)
    cuts = np.quantile(signal, np.arange(1, k) / k)
    return np.column_stack([a, b, c]), np.digitize(signal, cuts).astype(float)


# Rows of each class in rare_classes: one common class, two mid-sized ones and four rare ones,
# the rarest with 6 rows among 46,400.
RARE_COUNTS = (36485, 39, 139, 7133, 2587, 6, 11)


def rare_classes(seed):
    """Well-separated classes of very different sizes over 9 integer columns (class centres in
    -40..40, noise sd 6, rounded), rows sorted by class."""
    rng = np.random.default_rng(seed)
    centres = rng.integers(-40, 41, size=(len(RARE_COUNTS), 9))
    y = np.repeat(np.arange(len(RARE_COUNTS)), RARE_COUNTS)
    x = np.round(centres[y] + rng.normal(0, 6, size=(len(y), 9))).astype(float)
    return x, y.astype(float)


# Rows of each class in rare_lookalikes: class 6 (7 rows) takes class 2's prototypes and differs
# from it only far out on column 1, where 30 rows of class 0 lie too.
LOOKALIKE_COUNTS = (36480, 38, 131, 7124, 2612, 8, 7)


def rare_lookalikes(seed):
    """Classes as mixes of 3 prototype rows (integers 20..110) plus integer noise -2..2 over 9
    columns; column 1 is -5..5 for most rows, -120..100 for class 2, -4,500..-1,200 for class 6
    and -3,200..-100 for 30 rows of class 0. The trees cannot tell every row of the tiny class
    from its look-alikes, which is where leave-one-out training margins used to drift away from
    what the model serves."""
    rng = np.random.default_rng(seed)
    d = 9
    protos = {k: rng.integers(20, 110, size=(3, d)).astype(float) for k in range(7)}
    protos[6] = protos[2].copy()
    rows, labels = [], []
    for k, c in enumerate(LOOKALIKE_COUNTS):
        xk = protos[k][rng.integers(0, 3, c)] + rng.integers(-2, 3, size=(c, d))
        xk[:, 1] = rng.integers(-5, 6, c)
        if k == 2:
            xk[:, 1] = rng.integers(-120, 100, c)
        if k == 6:
            xk[:, 1] = -rng.integers(1200, 4500, c)
        rows.append(xk)
        labels.append(np.full(c, k))
    x = np.concatenate(rows)
    y = np.concatenate(labels).astype(float)
    far = rng.choice(LOOKALIKE_COUNTS[0], 30, replace=False)
    x[far, 1] = -rng.integers(100, 3200, 30)
    order = rng.permutation(len(y))
    return np.ascontiguousarray(x[order]), y[order]


def count_panel(seed):
    """1,000 entities of 23 rows: a Gamma rate per entity, a constant column and two 0/1 columns
    per entity, a per-row count column, counts of the rate, and the previous row's count."""
    rng = np.random.default_rng(seed)
    n_ent, t = 1000, 23
    ent = np.repeat(np.arange(n_ent), t)
    n = len(ent)
    rate = rng.gamma(1.0, 5.0, n_ent)
    const = np.round(rng.gamma(2.0, 0.4, n_ent), 3)[ent]
    a = rng.integers(0, 2, n_ent)[ent].astype(float)
    b = (1 - a) * rng.integers(0, 2, n_ent)[ent]
    d = np.minimum(rng.poisson(2 + 0.5 * rate[ent] ** 0.5), 16).astype(float)
    y = rng.poisson(rate[ent] * np.exp(0.05 * d)).astype(float)
    lag = np.concatenate([[0], y[:-1]])
    lag[np.arange(0, n, t)] = np.round(rate)
    return np.column_stack([d, lag, b, a, const]), y


# Sparse, high-cardinality columns: a user id (670 values), a heavy-tailed film id (9,000), a
# timestamp and 22 sparse flags, labels from the ids' effects through a logistic draw. A row's
# binary or pair gradient keeps the size its label gives it however good the fit, so a shaping
# step that weighs rows by their own gradients' history reads their labels.
def sparse_ids(n=20000, seed=0):
    rng = np.random.default_rng(seed)
    users = rng.integers(0, 670, n)
    films = (rng.pareto(1.2, n) * 300).astype(int) % 9000
    ue, fe = rng.normal(scale=0.8, size=670), rng.normal(scale=0.8, size=9000)
    flags = (rng.random((n, 22)) < 0.15).astype(float)
    ge = rng.normal(scale=0.3, size=22)
    ts = np.sort(rng.integers(8e8, 1.5e9, n)).astype(float)
    y = (ue[users] + fe[films] + flags @ ge - 0.2 + rng.logistic(size=n) * 0.8 > 0).astype(float)
    x = np.column_stack([users.astype(float), films.astype(float), ts, flags])
    return np.ascontiguousarray(x), y


# The shapes of the soundness sweep: shape(task, n, seed) gives x, y and the categorical columns
# (an empty list for none).


def mixed(task, n=3000, seed=0):
    """6 normal columns, one of 40 integer levels and one of 6, 3 % missing everywhere."""
    rng = np.random.default_rng(seed)
    x = np.hstack([rng.normal(size=(n, 6)), rng.integers(0, 40, (n, 1)),
                   rng.integers(0, 6, (n, 1))]).astype(np.float64)
    signal = x[:, 0] + 0.5 * np.sin(x[:, 1]) + 0.3 * ((x[:, 6] % 7) == 0)
    if task == "regression":
        y = signal + 0.3 * rng.normal(size=n)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * x[:, 0] - 0.3 * x[:, 1])).astype(np.float64)
    else:
        y = (signal + rng.logistic(size=n) > 1.0).astype(np.float64)
    x[rng.random(x.shape) < 0.03] = np.nan
    return x, y, []


def cells(task, n=7050, seed=1):
    """Two 0/1 columns whose four cells have very different positive rates, most rows rare."""
    rng = np.random.default_rng(seed)
    layout = [((0, 0), 0.397, 0.014), ((1, 0), 0.482, 0.015), ((0, 1), 0.074, 0.28),
              ((1, 1), 0.047, 0.79)]
    layout = [(cell, int(share * n), p) for cell, share, p in layout]
    x = np.vstack([np.tile(cell, (n, 1)) for cell, n, _ in layout]).astype(np.float64)
    y = np.concatenate([(rng.random(n) < p) for _, n, p in layout]).astype(np.float64)
    if task == "regression":
        y = y + 0.1 * rng.normal(size=len(y))
    return x, y, []


def normal(task, n=5000, seed=5):
    """6 normal columns without missing values and a smooth signal."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    signal = x[:, 0] + np.sin(x[:, 1])
    if task == "regression":
        y = signal + 0.3 * rng.normal(size=n)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * x[:, 0] - 0.3 * x[:, 1])).astype(np.float64)
    else:
        y = (signal + rng.logistic(size=n) > 0.5).astype(np.float64)
    return x, y, []


def catlevels(task, n=3000, seed=2):
    """A categorical column of 120 levels beside three numeric ones and a small categorical one."""
    rng = np.random.default_rng(seed)
    level = rng.integers(0, 120, n)
    effect = rng.normal(size=120)
    x = np.column_stack([level, rng.normal(size=(n, 3)), rng.integers(0, 5, n)]).astype(np.float64)
    signal = effect[level] + 0.7 * x[:, 1] + 0.3 * (x[:, 4] == 2)
    if task == "regression":
        y = signal + 0.3 * rng.normal(size=n)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * signal)).astype(np.float64)
    else:
        y = (signal + rng.logistic(size=n) > 0.5).astype(np.float64)
    x[rng.random(n) < 0.03, 1] = np.nan
    return x, y, [True, False, False, False, True]


def classes(task, n=3000, k=10, seed=3):
    """k classes around integer centres on 16 columns of 0..15, noise of sd 2."""
    rng = np.random.default_rng(seed)
    centres = rng.integers(0, 16, size=(k, 16))
    y = rng.integers(0, k, n)
    x = np.clip(np.round(centres[y] + rng.normal(0, 2, size=(n, 16))), 0, 15)
    return x.astype(np.float64), y.astype(np.float64), []


def priors(task, n=6000, seed=4):
    """7 classes with priors from 78 % down to 0.2 % shifted by a linear score; 3 % missing."""
    rng = np.random.default_rng(seed)
    x = np.hstack([rng.normal(size=(n, 5)), rng.integers(0, 6, size=(n, 4))]).astype(np.float64)
    prior = np.array([0.78, 0.15, 0.003, 0.002, 0.05, 0.013, 0.002])
    score = np.log(prior) + 0.25 * x @ rng.normal(size=(9, 7)) + rng.gumbel(size=(n, 7))
    y = np.argmax(score, 1).astype(np.float64)
    x[rng.random(x.shape) < 0.03] = np.nan
    return x, y, []


def rare(task, n=46400, seed=31):
    """Well separated classes of 36,485 down to 6 rows: the rare ones start at tiny hessians."""
    rng = np.random.default_rng(seed)
    counts = [max(round(c * n / 46400), 2) for c in [36485, 39, 139, 7133, 2587, 6, 11]]
    centres = rng.uniform(-40, 40, size=(7, 9))
    y = np.repeat(np.arange(7), counts)
    y = y[rng.permutation(len(y))]
    x = np.round(centres[y] + rng.normal(0, 6, size=(len(y), 9)))
    return x.astype(np.float64), y.astype(np.float64), []


def panel(task, n=23000, seed=1):
    """count_panel as a sweep shape: "poisson" counts (n is fixed by the panel)."""
    x, y = count_panel(seed)
    return x, y, []


def sparse(task, n=20000, seed=0):
    """sparse_ids as a sweep shape ("binary" and "rank")."""
    x, y = sparse_ids(n, seed)
    return x, y, []


def mixed_binary_data(n=6000, seed=10):
    """The binary labels of `mixed` without its list of categorical columns."""
    x, y, _ = mixed("binary", n, seed)
    return x, y


def many_classes(n=6000, k=26, seed=5):
    """The rows of `classes` (k classes around centres on 16 integer columns)."""
    x, y, _ = classes("multiclass", n, k, seed)
    return x, y


# ---------------------------------------------------------------------------------------------
# The soundness sweep: its loss and option families


def class_count(y):
    return int(y.max()) + 1


def training_loss(task, y, prediction):
    if task == "regression":
        return float(np.mean((prediction - y) ** 2))
    if task == "poisson":  # deviance up to a term of the labels alone; prediction is the mean
        return float(np.mean(prediction - y * np.log(prediction)))
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, prediction) - y * prediction))
    if task == "rank":  # the pairwise objective orders rows: 1 - AUC
        order = np.argsort(prediction, kind="stable")
        ranks = np.empty(len(y))
        ranks[order] = np.arange(1, len(y) + 1)
        for value in np.unique(prediction):  # ties share their mean rank
            tied = prediction == value
            ranks[tied] = ranks[tied].mean()
        pos = y > 0.5
        n_pos, n_neg = pos.sum(), (~pos).sum()
        auc = (ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg)
        return float(1.0 - auc)
    k = class_count(y)
    m = prediction.reshape(-1, k)
    m = m - m.max(1, keepdims=True)
    return float(np.mean(np.log(np.exp(m).sum(1)) - m[np.arange(len(y)), y.astype(int)]))


# ---------------------------------------------------------------------------------------------
# The option families, grouped as the README groups them. `slack` is how much of the way from the
# default fit's training loss back to the starting loss a family may give up: small for options
# that are not meant to regularise, larger for those that shrink, drop or hold out by design.

LEARNS = 0.15
REGULARISES = 0.6
# Out-of-fold encodings and smoothed tables: the default fit overfits these sets, so only a
# training loss well below the start is asked of them.
SHRINKS = 0.9

SINGLE = ("regression", "binary", "poisson", "rank")
LOGISTIC = ("binary", "rank")
SQUARED_OR_LOGISTIC = ("regression", "binary")

# (family, options, tasks, shapes, slack)
FAMILIES = [
    # growers
    ("growers", dict(grow_policy="leafwise"), SINGLE, (mixed,), LEARNS),
    ("growers", dict(grow_policy="trunk1_balanced"), SINGLE, (mixed,), LEARNS),
    ("growers", dict(grow_policy="oblivious"), SINGLE, (mixed, cells), REGULARISES),
    ("growers", dict(grow_policy="oblivious", lambda_reg=0.0), SINGLE, (mixed, cells), REGULARISES),
    ("growers", dict(grow_policy="adaptive"), SINGLE, (mixed, catlevels), REGULARISES),
    ("growers", dict(lambda_reg=0.0), SINGLE, (mixed, cells), LEARNS),
    # A step cap slows a fit by design, but the training scores must follow the capped trees.
    ("growers", dict(max_delta_step=0.1), ("binary",), (mixed, cells), REGULARISES),
    ("growers", dict(max_delta_step=0.5), SINGLE, (mixed,), REGULARISES),
    # split kinds
    ("split kinds", dict(extra_trees=True), SINGLE, (mixed,), REGULARISES),
    ("split kinds", dict(jit_catpair_enabled=True), SINGLE, (catlevels,), LEARNS),
    ("split kinds", dict(sparse_oblique_splits=True), SINGLE, (mixed,), LEARNS),
    ("split kinds", dict(interval_splits=True), SINGLE, (mixed,), LEARNS),
    ("split kinds", dict(lookahead_alpha=0.5), SINGLE, (mixed,), LEARNS),
    ("split kinds", dict(split_pessimism=0.3, signal_gate=1.0), SINGLE, (mixed,), REGULARISES),
    # leaf kinds
    ("leaf kinds", dict(cat_lookup_smooth=5.0), SINGLE, (catlevels,), REGULARISES),
    ("leaf kinds", dict(adaptive_leaf_experts=True), SINGLE, (mixed,), LEARNS),
    ("leaf kinds", dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0), SINGLE, (catlevels,),
     SHRINKS),
    ("leaf kinds", dict(expert_leaf_admission=True), SQUARED_OR_LOGISTIC, (mixed,), LEARNS),
    # leaf shrinkage and refits
    ("leaf shrinkage", dict(stein_leaves=True), SINGLE, (mixed,), REGULARISES),
    ("leaf shrinkage", dict(stein_leaves=True, stein_levels=True), SINGLE, (mixed,), REGULARISES),
    ("leaf shrinkage", dict(leaf_mad_clip=3.0), SINGLE, (mixed, cells), REGULARISES),
    ("leaf shrinkage", dict(leaf_median=True), SINGLE, (mixed, cells), REGULARISES),
    ("leaf shrinkage", dict(leaf_median_blend=0.5), SINGLE, (mixed,), REGULARISES),
    ("leaf shrinkage", dict(leaf_adaptive_blend_kappa=1.0), SINGLE, (mixed,), REGULARISES),
    ("leaf shrinkage", dict(leaf_trim_pct=0.1), SINGLE, (mixed,), REGULARISES),
    ("leaf shrinkage", dict(leaf_correction=1), SINGLE, (mixed,), LEARNS),
    ("leaf shrinkage", dict(leaf_correction=1, leaf_var_shrink=0.5), SINGLE, (mixed,), REGULARISES),
    ("leaf shrinkage", dict(leaf_eb=True), SINGLE, (mixed,), REGULARISES),
    # sampling and rounds of several trees
    ("sampling", dict(subsample_rate=0.7, colsample_bytree=0.6), SINGLE, (mixed,), REGULARISES),
    ("sampling", dict(subsample_rate=0.7, use_bootstrap=True), SINGLE, (mixed,), REGULARISES),
    ("sampling", dict(goss_top_rate=0.2, goss_other_rate=0.1), SINGLE, (mixed,), REGULARISES),
    ("several trees", dict(n_trees_per_round=3), SINGLE, (mixed, cells), LEARNS),
    ("several trees", dict(n_trees_per_round=4, subsample_rate=0.8), SINGLE, (cells,), LEARNS),
    ("several trees", dict(n_trees_per_round=3, hetero_trees=True), SINGLE, (mixed, cells), LEARNS),
    ("several trees", dict(n_trees_per_round=3, bagging_temperature=1.0), SINGLE, (mixed,),
     REGULARISES),
    ("several trees", dict(n_trees_per_round=3, ncl_lambda=0.5), SINGLE, (mixed,), LEARNS),
    ("several trees", dict(cyclic_features=True), SINGLE, (mixed, cells), REGULARISES),
    ("several trees", dict(main_effect_interval=3), SINGLE, (mixed,), LEARNS),
    ("several trees", dict(honest=True), SINGLE, (mixed,), REGULARISES),
    # schedules and gradient shaping
    ("schedules", dict(phase_schedule="0.3:2,0.7:full"), SINGLE, (mixed,), REGULARISES),
    ("schedules", dict(lambda_schedule=1.0), SINGLE, (mixed,), LEARNS),
    ("shaping", dict(grad_momentum=0.5), SINGLE, (mixed,), LEARNS),
    ("shaping", dict(adam_beta2=0.99), SINGLE, (mixed,), REGULARISES),
    ("shaping", dict(ortho_alpha=0.5), SINGLE, (mixed,), REGULARISES),
    ("shaping", dict(grad_clip=0.5), SINGLE, (mixed,), REGULARISES),
    ("shaping", dict(residual_focus_alpha=0.5), SQUARED_OR_LOGISTIC, (mixed,), REGULARISES),
    ("shaping", dict(split_criterion="sign"), SINGLE, (mixed,), REGULARISES),
    ("shaping", dict(self_score_splits=True), SINGLE, (mixed,), LEARNS),
    ("shaping", dict(binary_focus_gamma=2.0), ("binary",), (mixed, cells), REGULARISES),
    ("shaping", dict(rank_mix_alpha=0.3), ("binary",), (mixed,), REGULARISES),
    # DART
    ("dart", dict(dart_rate=0.1), SINGLE, (mixed,), REGULARISES),
    # ordered and fold-ordered boosting, periodic refit
    ("ordered", dict(ordered_boost=True, subsample_rate=0.8), SINGLE, (mixed,), REGULARISES),
    ("ordered", dict(fold_ordered=4), SINGLE, (mixed, cells), REGULARISES),
    ("refit", dict(refine_every=10), SINGLE, (mixed,), LEARNS),
    ("refit", dict(leaf_eb=True, refine_every=10), SINGLE, (mixed,), REGULARISES),
    # categorical encodings and derived columns
    ("encodings", dict(cat_fold_evidence=True), SQUARED_OR_LOGISTIC, (catlevels,), SHRINKS),
    ("encodings", dict(max_cat_bins=16), SINGLE, (catlevels,), REGULARISES),
    ("derived", dict(auto_interactions=True), SINGLE, (mixed,), LEARNS),
    # The hashed pair columns add many categorical levels, which turns the split audit on:
    # each tree then holds back part of its rows to check its splits.
    ("derived", dict(auto_cat_interactions=True), LOGISTIC, (catlevels,), SHRINKS),
    ("derived", dict(vertical_init=True), SQUARED_OR_LOGISTIC, (mixed,), LEARNS),
    ("derived", dict(jit_ltso_enabled=True), SQUARED_OR_LOGISTIC, (mixed,), LEARNS),
]

MULTICLASS = [
    ("multiclass", dict(), (classes, priors), LEARNS),
    ("growers", dict(grow_policy="leafwise"), (classes, priors), LEARNS),
    ("growers", dict(grow_policy="oblivious"), (classes,), REGULARISES),
    ("several trees", dict(n_trees_per_round=3), (priors,), LEARNS),
    ("several trees", dict(n_trees_per_round=3, ncl_lambda=0.5), (priors,), LEARNS),
    ("several trees", dict(subsample_rate=0.7, colsample_bytree=0.6), (priors,), REGULARISES),
    ("several trees", dict(honest=True), (priors,), REGULARISES),
    ("several trees", dict(multiclass_pair_sequence=True), (classes,), REGULARISES),
    ("leaf shrinkage", dict(stein_leaves=True), (priors,), REGULARISES),
    ("leaf shrinkage", dict(leaf_eb=True), (priors,), REGULARISES),
    ("leaf shrinkage", dict(label_smooth=0.05), (priors,), REGULARISES),
    ("ordered", dict(fold_ordered=4), (priors, classes), REGULARISES),
    ("ordered", dict(fold_ordered=1), (priors,), LEARNS),
    ("refit", dict(refine_every=10), (priors, classes), LEARNS),
    ("vector leaves", dict(multi_output_tree=True), (classes, priors), LEARNS),
    ("vector leaves", dict(multi_output_tree=True, grow_policy="oblivious"), (classes,),
     REGULARISES),
    ("vector leaves", dict(multi_output_tree=True, multiclass_coupled_leaves=True),
     (classes, priors), LEARNS),
    ("vector leaves", dict(multi_output_tree=True, ordered_boost=True), (classes, priors),
     REGULARISES),
    ("vector leaves", dict(multi_output_tree=True, n_trees_per_round=3, hetero_trees=True),
     (classes,), LEARNS),
    ("vector leaves", dict(multi_output_tree=True, fold_ordered=4), (priors,), REGULARISES),
]

# The multiclass modes every multiclass path runs through: per class, vector leaves (grown
# level by level or obliviously), the pair sequence and ordered boosting, per class and with
# vector leaves. (family, options)
MULTICLASS_MODES = [
    ("multiclass modes", dict()),
    ("multiclass modes", dict(multi_output_tree=True)),
    ("multiclass modes", dict(multi_output_tree=True, grow_policy="oblivious")),
    ("multiclass modes", dict(multiclass_pair_sequence=True)),
    ("multiclass modes", dict(ordered_boost=True)),
    ("multiclass modes", dict(multi_output_tree=True, ordered_boost=True)),
]

RARE = [
    ("rare classes", dict()),
    ("rare classes", dict(multi_output_tree=True)),
]

# The focal weight trades the calibration of easy rows for the order of hard ones: its binary
# fits are judged by how they order the rows (1 - AUC), not by their log-loss.
JUDGED_BY_ORDER = {"binary_focus_gamma"}

# Passes that refit leaves on the training gradients, each with the options of the model before
# the pass: the same rounds without it (for the soft refit, the hard-fitted leaves walked softly).
PASSES = [
    (dict(n_refine=1), dict(), SINGLE + ("multiclass",)),
    (dict(n_refine=2), dict(), ("regression", "binary")),
    (dict(n_leaf_splits=1), dict(), SINGLE + ("multiclass",)),
    (dict(n_leaf_splits=2), dict(), SINGLE),
    (dict(n_leaf_splits=1, n_refine=1), dict(), SINGLE + ("multiclass",)),
    (dict(n_leaf_splits=2, n_refine=1, leaf_linear=True), dict(), SINGLE),
    (dict(n_refine=1, leaf_linear=True), dict(), SINGLE),
    (dict(corrective_block_refit=True), dict(), SQUARED_OR_LOGISTIC),
    (dict(soft_leaf_bandwidth=0.5), dict(soft_predict_bandwidth=0.5), SQUARED_OR_LOGISTIC),
    (dict(multi_output_tree=True, n_refine=1), dict(multi_output_tree=True), ("multiclass",)),
    (dict(multi_output_tree=True, n_leaf_splits=1), dict(multi_output_tree=True),
     ("multiclass",)),
]


# ---------------------------------------------------------------------------------------------
# The data axes of the invariant sweep (tests/python/invariants.py, bench/invariant_sweep.py).
# Each maker gives a training half and a held-out half of n rows each from one draw, so that the
# held-out rows follow the same random effects, and the categorical flags (empty for none).


def _halves(x, y, n, seed, strata=None):
    """Rows 0 .. n - 1 and n .. 2n - 1 of a shuffled draw; with `strata` (labels), every stratum
    is dealt to both halves in turn, so a class of a few rows lands on both sides."""
    rng = np.random.default_rng(seed + 7919)
    if strata is None:
        order = rng.permutation(len(y))
        train, test = order[:n], order[n:2 * n]
    else:
        train, test = [], []
        for value in np.unique(strata):
            rows = rng.permutation(np.flatnonzero(strata == value))
            train.extend(rows[0::2])
            test.extend(rows[1::2])
        train, test = rng.permutation(train), rng.permutation(test)
    return (np.ascontiguousarray(x[train]), y[train], np.ascontiguousarray(x[test]), y[test])


def axis_balanced(task, n, seed):
    """synthetic(): a smooth signal of three normal columns, 5 % missing, about half positive."""
    x, y = synthetic(task, n=2 * n, seed=seed)
    if task == "multiclass":
        x, y = quantile_classes(2 * n, seed, k=3)
    return _halves(x, y, n, seed) + ([],)


def axis_positive_share(task, n, seed, share=0.025):
    """Positives the top `share` of s + logistic noise, s = x0 + 0.5 x1 (binary and rank)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(2 * n, 5))
    s = x[:, 0] + 0.5 * x[:, 1] + rng.logistic(size=2 * n)
    y = (s >= np.quantile(s, 1 - share)).astype(float)
    return _halves(x, y, n, seed, strata=y) + ([],)


def axis_twelve_positives(task, n, seed):
    """12 positive rows in each half, moved by 1.5 on x0 (12 of 4,000 at the sweep's size)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(2 * n, 5))
    y = np.zeros(2 * n)
    y[rng.choice(2 * n, 24, replace=False)] = 1.0
    x[y == 1, 0] += 1.5
    return _halves(x, y, n, seed, strata=y) + ([],)


def axis_lookalikes(task, n, seed):
    """rare_lookalikes() thinned to 2n rows: every row of the small classes and the 30 far rows
    of class 0 kept, the large classes sampled. "binary": the 7-row class against the rest."""
    x, y = rare_lookalikes(seed)
    rng = np.random.default_rng(seed)
    keep = (y == 1) | (y == 2) | (y == 5) | (y == 6) | (x[:, 1] < -50)
    rest = rng.permutation(np.flatnonzero(~keep))[:max(2 * n - int(keep.sum()), 0)]
    rows = np.sort(np.concatenate([np.flatnonzero(keep), rest]))
    x, y = x[rows], y[rows]
    if task == "binary":
        y = (y == 6).astype(float)
    return _halves(x, y, len(y) // 2, seed, strata=y) + ([],)


def axis_count_panel(task, n, seed):
    """The first 2n rows of count_panel() (whole entities of 23 rows, "poisson")."""
    x, y = count_panel(seed)
    rows = min(2 * n, len(y))
    return _halves(x[:rows], y[:rows], rows // 2, seed) + ([],)


def axis_sparse_ids(task, n, seed):
    """sparse_ids(): a user id of 670 values, a heavy-tailed film id, a timestamp and flags."""
    x, y = sparse_ids(2 * n, seed)
    return _halves(x, y, n, seed) + ([],)


# The categorical columns of axis_interacting_levels.
INTERACTING_LEVELS_CATEGORICAL = [True, True, True, True, False]


def axis_interacting_levels(task, n, seed):
    """Three categorical columns of 6, 5 and 4 levels whose joint table sets the signal, a fourth
    of 40 levels with its own effect, and a numeric column. "multiclass": three classes cut at
    the signal's terciles."""
    rng = np.random.default_rng(seed)
    m = 2 * n
    a, b, c = rng.integers(0, 6, m), rng.integers(0, 5, m), rng.integers(0, 4, m)
    d = rng.integers(0, 40, m)
    table = rng.normal(size=(6, 5, 4))
    effect = rng.normal(scale=0.5, size=40)
    u = rng.normal(size=m)
    signal = table[a, b, c] + effect[d] + 0.3 * u
    x = np.column_stack([a, b, c, d, u]).astype(float)
    x[rng.random(m) < 0.03, 0] = np.nan
    if task == "regression":
        y = signal + 0.3 * rng.normal(size=m)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * signal)).astype(float)
    elif task == "multiclass":
        noisy = signal + 0.3 * rng.normal(size=m)
        y = np.digitize(noisy, np.quantile(noisy, [1 / 3, 2 / 3])).astype(float)
    else:
        y = (signal + 0.5 * rng.logistic(size=m) > 0).astype(float)
    return _halves(x, y, n, seed) + (INTERACTING_LEVELS_CATEGORICAL,)


def quadrant_classes(n, seed, noise=0.1):
    """Four classes by the signs of x0 and x1 (y = 2 [x0 > 0] + [x1 > 0]) over four normal
    columns, a share `noise` of the labels redrawn at random."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = 2.0 * (x[:, 0] > 0) + (x[:, 1] > 0)
    redrawn = rng.random(n) < noise
    y[redrawn] = rng.integers(0, 4, redrawn.sum())
    return x, y


def axis_quadrants(task, n, seed):
    x, y = quadrant_classes(2 * n, seed)
    return _halves(x, y, n, seed, strata=y) + ([],)


def axis_clean_quadrants(task, n, seed):
    x, y = quadrant_classes(2 * n, seed, noise=0.0)
    return _halves(x, y, n, seed, strata=y) + ([],)


def quadrant_init_score(x):
    """+6 on the two classes of each half of x0: the first of the quadrant classes' two cuts."""
    upper = (np.nan_to_num(x[:, 0]) > 0)[:, None]
    return np.where(upper, [0.0, 0.0, 6.0, 6.0], [6.0, 6.0, 0.0, 0.0]).ravel()


# ---------------------------------------------------------------------------------------------
# Losses as a fit records them


def recorded_loss(task, y, prediction, metric="auto"):
    """The loss a fit records for its evaluation rows (val_loss_history), from `predict`'s values:
    mean squared error, the mean Poisson deviance of the predicted means, the log-loss of binary
    margins (of relevance, above 0.5, for "rank"), 1 - AUC with an AUC metric, the softmax
    log-loss of "multiclass"."""
    if task in ("binary", "rank") and metric.lower() in ("auc", "1-auc", "roc_auc"):
        return training_loss("rank", y, prediction)
    if task == "poisson":
        mu = np.fmax(prediction, 1e-15)
        with np.errstate(divide="ignore", invalid="ignore"):
            terms = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu) - (y - mu), mu)
        return float(2.0 * np.mean(terms))
    if task in ("binary", "rank"):
        with np.errstate(over="ignore"):  # a runaway margin gives p = 0 or 1, then clipped
            p = np.clip(1.0 / (1.0 + np.exp(-prediction)), 1e-15, 0.999999999999999)
        positive = y > 0.5 if task == "rank" else None
        if task == "rank":
            return float(-np.mean(np.where(positive, np.log(p), np.log(1.0 - p))))
        return float(-np.mean(y * np.log(p) + (1.0 - y) * np.log(1.0 - p)))
    return training_loss(task, y, prediction)


def starting_margins(task, y):
    """The margin every row starts from without an initial score, as a fit computes it from the
    labels (n x K for "multiclass", row-major)."""
    if task == "regression":
        return np.full(len(y), y.mean())
    if task == "poisson":
        return np.full(len(y), np.log(max(y.mean(), 1e-6)))
    if task == "binary":
        rate = min(max(y.mean(), 1e-6), 0.999999)
        return np.full(len(y), np.log(rate / (1 - rate)))
    if task == "rank":
        return np.zeros(len(y))
    k = class_count(y)
    logs = np.log((np.bincount(y.astype(int), minlength=k) + 1.0) / (len(y) + k))
    return np.tile(logs - logs.mean(), len(y))
