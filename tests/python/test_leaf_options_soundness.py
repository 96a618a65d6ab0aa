"""Fits with the robust leaf estimators, self-score splits, Adam scaling and Stein shrinkage on
the logistic, Poisson and squared-error losses: each must learn (training loss well below the
starting score's, and never climbing as rounds are added) with margins its labels justify."""

import json

import numpy as np
import pytest

from kit import FIND_KIT, count_panel, mixed, mixed_binary_data, normal, round_trip, saved_trees
from kit import training_loss as kit_loss

NO_FEATURE = 4294967295
from orvane import OrvaneModel


def poisson_data():
    """Counts of a log-linear rate in two of six normal columns."""
    x, y, _ = normal("poisson", n=20000, seed=1)
    return x, y


def regression_data(n=6000, seed=12):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    return x, x[:, 0] + np.sin(x[:, 1]) + 0.3 * rng.standard_t(3, size=n)


def log_loss(margin, y):
    return float(np.mean(np.logaddexp(0, margin) - y * margin))


def poisson_deviance(mean, y):
    return float(np.mean(mean - y * np.log(mean)))


def training_loss(task, p, y):
    if task == "binary":
        return log_loss(p, y)
    if task == "poisson":
        return poisson_deviance(p, y)
    return float(np.mean((p - y) ** 2))


def starting_loss(task, y):
    if task == "binary":
        return log_loss(np.full_like(y, np.log(y.mean() / (1 - y.mean()))), y)
    if task == "poisson":
        return poisson_deviance(np.full_like(y, y.mean()), y)
    return float(np.var(y))


DATA = {"binary": mixed_binary_data, "poisson": poisson_data, "regression": regression_data}
ROBUST = [
    dict(leaf_median=True),
    dict(leaf_median_blend=0.5),
    dict(leaf_trim_pct=0.1),
    dict(leaf_mad_clip=3.0),
    dict(leaf_adaptive_blend_kappa=1.0),
    dict(honest=True, leaf_median=True),
]
OTHER = [dict(stein_leaves=True), dict(stein_leaves=True, stein_levels=True),
         dict(adam_beta2=0.99), dict(adam_beta2=0.9, n_trees_per_round=3)]
CASES = [(task, o) for task in DATA for o in ROBUST + OTHER]
CASES += [("binary", dict(self_score_splits=True, max_depth=4)),
          ("regression", dict(self_score_splits=True, max_depth=4))]


def fit(task, options, n_rounds):
    x, y = DATA[task]()
    model = OrvaneModel(task=task, seed=3, **options)
    model.fit(x, y, n_rounds)
    return model.predict(x), y


@pytest.mark.parametrize("task,options", CASES,
                         ids=[f"{t}-{','.join(f'{k}={v}' for k, v in o.items())}" for t, o in CASES])
def test_the_fit_learns_with_margins_its_labels_justify(task, options):
    start = starting_loss(task, DATA[task]()[1])
    losses = []
    for n_rounds in (10, 30, 60):
        p, y = fit(task, options, n_rounds)
        assert np.all(np.isfinite(p))
        losses.append(training_loss(task, p, y))
    # Well below the start, and more rounds never raise the training loss.
    assert losses[-1] < {"binary": 0.9, "poisson": 0.85, "regression": 0.75}[task] * start, losses
    assert losses[1] <= losses[0] * 1.001 and losses[2] <= losses[1] * 1.001, losses
    if task == "binary":
        prob = 1 / (1 + np.exp(-p))
        # The rate of the labels, and confident margins only where the labels agree.
        assert abs(prob.mean() - y.mean()) < 0.02
        sure = np.abs(p) > 4
        assert np.mean((p[sure] > 0) == (y[sure] > 0.5)) > 0.95 if sure.any() else True
        assert p.min() < 0 < p.max()
    elif task == "poisson":
        assert abs(p.mean() / y.mean() - 1) < 0.02


THREADS_SCRIPT = FIND_KIT + """
import json
import numpy as np
from orvane import OrvaneModel
from kit import mixed_binary_data
options = json.loads(sys.argv[1])
x, y = mixed_binary_data(40000, seed=5)
m = OrvaneModel(task="binary", seed=3, subsample_rate=0.8, **options)
m.fit(x, y, 6)
sys.stdout.write(m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options", [
    dict(leaf_median=True, n_trees_per_round=3),
    dict(leaf_mad_clip=3.0),
    dict(adam_beta2=0.99),
    dict(adam_beta2=0.99, n_trees_per_round=3),
    dict(self_score_splits=True),
], ids=lambda o: str(o))
def test_robust_leaves_adam_scaling_and_self_scored_splits_are_identical_on_1_2_and_8_threads(
        same_fit_on_one_two_many, options):
    same_fit_on_one_two_many(options, THREADS_SCRIPT)


# ---------------------------------------------------------------------------------------------
# Every leaf kind without a ridge and with a small one, on every single-output task: the leaf
# terms' fits (two ramps, two ramps and their product) were guarded by a determinant or pivot
# of 1e-12 only, so a near-collinear fit gave binary margins of 1e14 and Poisson means of
# infinity.

LEAF_KINDS = [
    dict(),
    dict(leaf_linear=True),
    dict(cat_lookup_smooth=5.0),
    dict(adaptive_leaf_experts=True),
    dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0),
    dict(leaf_median=True),
    dict(leaf_mad_clip=3.0),
    dict(leaf_trim_pct=0.2),
    dict(leaf_median_blend=0.5),
    dict(leaf_adaptive_blend_kappa=1.0),
    dict(grow_policy="oblivious"),
]
RIDGE_CASES = [(task, kind, lam) for task in ("regression", "binary", "poisson", "rank")
               for kind in LEAF_KINDS for lam in (0.0, 0.01)]


def margin_problem(task, y, p):
    """Why the predictions lie outside what the labels justify ("" when they do not)."""
    if not np.all(np.isfinite(p)):
        return "non-finite predictions"
    if task == "poisson":
        return f"mean {p.max():.4g}" if p.max() > 2 * y.max() else ""
    if task == "regression":
        worst = np.abs(p - y.mean()).max()
        return f"prediction {worst:.4g}" if worst > 2 * np.abs(y - y.mean()).max() else ""
    return f"margin {np.abs(p).max():.4g}" if np.abs(p).max() > 30 else ""


@pytest.mark.parametrize("task,kind,lam", RIDGE_CASES, ids=[
    f"{t}-{','.join(f'{k}={v}' for k, v in o.items()) or 'plain'}-lambda={lam}"
    for t, o, lam in RIDGE_CASES])
def test_every_leaf_kind_learns_without_a_ridge_and_with_a_small_one(tmp_path, task, kind, lam):
    x, y, _ = mixed(task)
    model = OrvaneModel(task=task, seed=3, lambda_reg=lam, **kind)
    model.fit(x, y, 60)
    p = model.predict(x)
    assert not margin_problem(task, y, p), margin_problem(task, y, p)
    start = 0.5 if task == "rank" else starting_loss(task, y)  # rank: 1 - AUC
    assert kit_loss(task, y, p) < start
    round_trip(model, tmp_path / "m.json", x)


PANEL_CASES = [(seed, lam) for seed in (1, 2) for lam in (None, 0.01, 0.0)]


@pytest.mark.parametrize("seed,lam", PANEL_CASES, ids=[f"seed={s}-lambda={lam}"
                                                     for s, lam in PANEL_CASES])
def test_leaf_terms_on_a_panel_of_counts_stay_within_the_counts(tmp_path, seed, lam):
    # Near-collinear columns (an entity's constant column, its 0/1 columns, a lagged count) gave
    # ramp fits whose terms sent means to 6e12 where no label passes 68.
    x, y = count_panel(seed)
    options = {} if lam is None else dict(lambda_reg=lam)
    losses = []
    for n_rounds in (20, 60):
        model = OrvaneModel(task="poisson", adaptive_leaf_experts=True, **options)
        model.fit(x, y, n_rounds)
        p = model.predict(x)
        assert not margin_problem("poisson", y, p), margin_problem("poisson", y, p)
        losses.append(kit_loss("poisson", y, p))
    assert losses[0] < starting_loss("poisson", y)
    assert losses[1] <= losses[0] * 1.001, losses
    round_trip(model, tmp_path / "m.json", x)


def test_ramp_terms_stay_within_the_task_step_cap(tmp_path):
    # Poisson caps a leaf's step at 0.7 by default: the ramps of a leaf add at most as much on
    # any row, within the leaf's own rows and beyond them (a code runs from 0 to the column's
    # edge count, where a term adds slope x edges).
    x, y = count_panel(1)
    model = OrvaneModel(task="poisson", adaptive_leaf_experts=True, lambda_reg=0.0)
    model.fit(x, y, 10)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    saved = json.loads(path.read_text())["model"]
    spans = [max(len(e), 1) for e in saved["binned"]["bin_edges"]]
    with_terms = 0
    for tree in saved["trees"]:
        k = tree["ramp_k"]
        for node, split in enumerate(tree["split_features"]):
            features = tree["ramp_features"][node * k:(node + 1) * k] if k else []
            if split != NO_FEATURE or all(f == NO_FEATURE for f in features):
                continue
            with_terms += 1
            a = tree["ramp_slopes"][node * k] * spans[features[0]]
            b, ab = 0.0, 0.0
            if features[1] != NO_FEATURE:
                b = tree["ramp_slopes"][node * k + 1] * spans[features[1]]
                ab = tree["leaf_pair_slopes"][node] * spans[features[0]] * spans[features[1]]
            assert max(abs(a), abs(b), abs(a + b + ab)) <= 0.7 * (1 + 1e-12)
    assert with_terms > 0


# ---------------------------------------------------------------------------------------------
# Robust leaves on squared error, where every row's step is its residual. A tenth of the labels
# far below the rest pull every leaf's mean below 0 while the median stays at 1: the robust
# values were kept between 0 and the Newton step, so every option gave the plain fit.

ROBUST_ON_OUTLIERS = [
    dict(leaf_median=True),
    dict(leaf_mad_clip=3.0),
    dict(leaf_trim_pct=0.2),
    dict(leaf_median_blend=1.0),
    dict(leaf_adaptive_blend_kappa=1.0),
]


@pytest.fixture(scope="module")
def sign_flipping_outliers():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 2))
    y = np.where(rng.random(2000) < 0.9, 1.0, -100.0) + 0.01 * rng.normal(size=2000)
    return x, y


@pytest.mark.parametrize("options", ROBUST_ON_OUTLIERS, ids=lambda o: str(o))
def test_robust_leaves_move_squared_error_toward_the_median(tmp_path, sign_flipping_outliers,
                                                            options):
    x, y = sign_flipping_outliers

    def fit(n_rounds, **extra):
        model = OrvaneModel(task="regression", max_depth=1, **extra)
        model.fit(x, y, n_rounds)
        return model, model.predict(x)

    _, plain = fit(30)
    model, robust = fit(30, **options)
    mae = [float(np.mean(np.abs(p - y))) for p in (plain, robust)]
    assert mae[1] < 0.8 * mae[0], mae
    assert abs(np.median(robust) - 1.0) < 0.1
    # The absolute error the estimators aim at falls from the start and with more rounds.
    _, fewer = fit(10, **options)
    assert np.mean(np.abs(fewer - y)) < np.mean(np.abs(y.mean() - y))
    assert mae[1] <= np.mean(np.abs(fewer - y)) * 1.001
    round_trip(model, tmp_path / "m.json", x)


# ---------------------------------------------------------------------------------------------
# Oblivious leaves with a ridge take the Newton value -G / (H + lambda + lambda / sqrt(n)),
# light or not: the floor at min_child_weight is only for a fit without a ridge, whose
# denominator is the bare hessian sum and vanishes with it.

@pytest.mark.parametrize("lam", [0.1, 0.3])
def test_oblivious_leaves_with_a_ridge_keep_their_newton_values(tmp_path, lam):
    rng = np.random.default_rng(4)
    n = 300
    x = rng.normal(size=(n, 6))
    y = (x[:, 0] + rng.logistic(size=n) > 2.0).astype(float)
    model = OrvaneModel(task="binary", grow_policy="oblivious", max_depth=6, lambda_reg=lam,
                        seed=1)
    model.fit(x, y, 1)
    tree = saved_trees(model, tmp_path / "m.json")[0]
    leaves = np.asarray(model.leaf_indices(x)).reshape(n, -1)[:, 0]
    p = y.mean()
    g, h = p - y, np.full(n, p * (1 - p))
    light = 0
    for leaf in np.unique(leaves):
        rows = leaves == leaf
        ridge = lam + lam / np.sqrt(rows.sum())
        light += h[rows].sum() + ridge < 1.0  # below the default min_child_weight
        want = -g[rows].sum() / (h[rows].sum() + ridge)
        assert tree["values"][leaf] == pytest.approx(want, rel=1e-9, abs=1e-12)
    assert light >= 5


def test_a_nan_min_child_weight_splits_leaves_further_as_the_growers_floor_it():
    # The growers take a NaN min_child_weight as its floor (1e-10); the extra leaf splits kept
    # the NaN, which no hessian sum passes, and split nothing.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 4))
    y = x[:, 0] + np.sin(2 * x[:, 1]) + 0.3 * rng.normal(size=3000)

    def fit(**options):
        model = OrvaneModel(seed=1, max_depth=3, **options)
        model.fit(x, y, 20)
        return model.predict(x)

    nan_weight = fit(min_child_weight=float("nan"), n_leaf_splits=1)
    np.testing.assert_array_equal(nan_weight, fit(min_child_weight=1e-10, n_leaf_splits=1))
    without = fit(min_child_weight=float("nan"))
    assert np.mean((nan_weight - y) ** 2) < np.mean((without - y) ** 2)


PANEL_THREADS_SCRIPT = FIND_KIT + """
import json, os, tempfile
import numpy as np
from orvane import OrvaneModel
from test_leaf_options_soundness import count_panel
x, y = count_panel(1)
m = OrvaneModel(task="poisson", adaptive_leaf_experts=True, subsample_rate=0.8,
                **json.loads(sys.argv[1]))
m.fit(x, y, 8)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""

PREDICTIONS_THREADS_SCRIPT = FIND_KIT + """
import json
from orvane import OrvaneModel
from kit import mixed_data
x, y = mixed_data(n=40000, seed=1)
m = OrvaneModel(seed=3, max_depth=5, subsample_rate=0.8, **json.loads(sys.argv[1]))
m.fit(x, y, 5)
sys.stdout.write(m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options,script", [
    (dict(lambda_reg=0.0), PANEL_THREADS_SCRIPT),
    (dict(lambda_reg=0.01, n_trees_per_round=3), PANEL_THREADS_SCRIPT),
    (dict(task="regression", leaf_median=True), None),
    (dict(task="regression", leaf_trim_pct=0.2, n_trees_per_round=3), None),
    (dict(grow_policy="oblivious", lambda_reg=0.1, min_child_weight=30.0), None),
    # A model file cannot hold a NaN option: the predictions alone.
    (dict(min_child_weight=float("nan"), n_leaf_splits=1), PREDICTIONS_THREADS_SCRIPT),
], ids=lambda o: str(o) if isinstance(o, dict) else "")
def test_expert_robust_oblivious_and_split_leaf_fits_are_identical_on_1_2_and_8_threads(
        same_fit_on_one_two_many, options, script):
    if script is None:
        same_fit_on_one_two_many(options)
    else:
        same_fit_on_one_two_many(options, script)
