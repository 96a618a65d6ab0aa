"""Every option path learns: a sweep of the tasks against the option families.

Exactness tests prove that a fit is repeatable; they cannot tell a sound model from one whose
margins ran away. Each case here fits small generated data that reaches the path the options
name (imbalanced binary cells, Poisson counts, many classes, rare classes, a many-level
categorical column, missing values) with one option family turned on, and checks what a user
would: every prediction is finite, the training loss ends below the starting score's, the
margins stay in a range the labels justify, the fit learns nearly as well as the default fit
where the options are not meant to regularise, and a pass that refits leaves on the training
gradients does not end above the training loss it started from.
"""

import math

import numpy as np
import pytest

from orvane import OrvaneModel

ROUNDS = 40
# Margins a logistic or softmax fit may reach on these sets: far beyond any probability the
# training rows can justify, far below what a runaway leaf produces.
LOGIT_BOUND = 40.0


# ---------------------------------------------------------------------------------------------
# Data shapes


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


# ---------------------------------------------------------------------------------------------
# Losses


def class_count(y):
    return int(y.max()) + 1


def starting_margins(task, y):
    """The margin every row starts from, as the fit computes it from the labels."""
    if task == "regression":
        return np.full(len(y), y.mean())
    if task == "poisson":
        return np.full(len(y), math.log(max(y.mean(), 1e-6)))
    if task == "binary":
        rate = min(max(y.mean(), 1e-6), 0.999999)
        return np.full(len(y), math.log(rate / (1 - rate)))
    if task == "rank":
        return np.zeros(len(y))
    k = class_count(y)
    logs = np.log((np.bincount(y.astype(int), minlength=k) + 1.0) / (len(y) + k))
    return np.tile(logs - logs.mean(), len(y))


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


def start_prediction(task, y):
    m = starting_margins(task, y)
    return np.exp(m) if task == "poisson" else m


def margin_problems(task, y, prediction):
    """Why the predictions are out of the range the labels justify (empty when they are not)."""
    if not np.all(np.isfinite(prediction)):
        return "non-finite predictions"
    if task == "regression":
        spread = np.abs(y - y.mean()).max()
        worst = np.abs(prediction - y.mean()).max()
        return f"prediction {worst:.4g} from the mean label" if worst > 2 * spread + 1e-9 else ""
    if task == "poisson":
        top = prediction.max()
        return f"predicted mean {top:.4g}" if top > 2 * y.max() + 1 else ""
    if task == "multiclass":
        m = prediction.reshape(-1, class_count(y))
        m = m - m.mean(1, keepdims=True)
        worst = np.abs(m).max()
        return f"centred margin {worst:.4g}" if worst > 60.0 else ""
    worst = np.abs(prediction).max()
    return f"margin {worst:.4g}" if worst > LOGIT_BOUND else ""


def fit_and_score(task, shape, options, rounds=ROUNDS):
    x, y, cat = shape(task)
    extra = {"cat_features": cat} if cat else {}
    model = OrvaneModel(task=task, seed=3, **extra, **options)
    model.fit(x, y, rounds)
    prediction = model.predict(x)
    return y, prediction, training_loss(task, y, prediction)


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

RARE = [
    ("rare classes", dict()),
    ("rare classes", dict(multi_output_tree=True)),
]

CASES = [
    pytest.param(task, shape, options, slack, id=f"{family}-{task}-{shape.__name__}-{options}")
    for family, options, tasks, shapes, slack in FAMILIES for task in tasks for shape in shapes
] + [
    pytest.param("multiclass", shape, options, slack, id=f"{family}-{shape.__name__}-{options}")
    for family, options, shapes, slack in MULTICLASS for shape in shapes
]


def default_loss(task, shape, cache={}):
    key = (task, shape.__name__)
    if key not in cache:
        cache[key] = fit_and_score(task, shape, {})[2]
    return cache[key]


# The focal weight trades the calibration of easy rows for the order of hard ones: its binary
# fits are judged by how they order the rows (1 - AUC), not by their log-loss.
JUDGED_BY_ORDER = {"binary_focus_gamma"}


@pytest.mark.parametrize("task, shape, options, slack", CASES)
def test_option_path_learns(task, shape, options, slack):
    y, prediction, loss = fit_and_score(task, shape, options)
    if task == "binary" and JUDGED_BY_ORDER & options.keys():
        task, loss = "rank", training_loss("rank", y, prediction)
    start = training_loss(task, y, start_prediction(task, y))
    assert not margin_problems(task, y, prediction), margin_problems(task, y, prediction)
    assert loss < start, f"training loss {loss:.6g} not below the starting {start:.6g}"
    default = default_loss(task, shape) if task == "rank" or not JUDGED_BY_ORDER & options.keys() \
        else training_loss("rank", *fit_and_score("binary", shape, {})[:2])
    allowed = default + slack * max(start - default, 0.0)
    assert loss <= allowed, (f"training loss {loss:.6g} against the default's {default:.6g} "
                             f"(start {start:.6g})")


@pytest.mark.parametrize("options", [options for _, options in RARE],
                         ids=[str(options) for _, options in RARE])
def test_rare_classes_keep_sound_margins(options):
    y, prediction, loss = fit_and_score("multiclass", rare, options, rounds=100)
    assert not margin_problems("multiclass", y, prediction), margin_problems(
        "multiclass", y, prediction)
    # Classes this far apart are learnt almost perfectly: a runaway leaf leaves rows of the
    # common classes confidently wrong.
    assert loss < 0.002, loss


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

PASS_CASES = [
    pytest.param(task, shape, options, before, id=f"{task}-{shape.__name__}-{options}")
    for options, before, tasks in PASSES for task in tasks
    for shape in ((classes,) if task == "multiclass" else (mixed, normal))
]


@pytest.mark.parametrize("task, shape, options, before", PASS_CASES)
def test_a_refitting_pass_does_not_raise_the_training_loss(task, shape, options, before):
    y, _, loss_before = fit_and_score(task, shape, before)
    _, after, loss_after = fit_and_score(task, shape, options)
    assert not margin_problems(task, y, after), margin_problems(task, y, after)
    # A pass may merge leaves that barely differ, which gives up a sliver of training loss.
    assert loss_after <= loss_before * 1.02 + 1e-6, (
        f"training loss {loss_before:.6g} before the pass, {loss_after:.6g} after")


# Options whose NaN has a defined meaning train like any other value; the degenerate fits below
# (no rows in a tree's sample, empty children without an L2 penalty) give leaves of value 0.
EDGE_FITS = [
    ("regression", dict(huber_delta=float("nan"))),
    ("binary", dict(rank_mix_alpha=float("nan"))),
    ("binary", dict(class_weights=[0.0, float("nan")])),
    ("regression", dict(grad_momentum=float("nan"))),
    ("regression", dict(grow_policy="oblivious", lambda_reg=0.0, max_depth=3)),
    ("regression", dict(subsample_rate=1e-9, lambda_reg=0.0)),
    ("binary", dict(subsample_rate=1e-9, lambda_reg=0.0)),
]


@pytest.mark.parametrize("task, options", EDGE_FITS, ids=[f"{t}-{o}" for t, o in EDGE_FITS])
def test_edge_values_train_finite_models(task, options):
    x = np.arange(10.0).reshape(-1, 1)
    y = x[:, 0] ** 2 if task == "regression" else (x[:, 0] > 4).astype(np.float64)
    model = OrvaneModel(task=task, **options)
    model.fit(x, y, 10)
    assert np.all(np.isfinite(model.predict(x)))


def test_light_oblivious_cells_keep_sound_values_on_new_rows():
    # A level's test splits every node, so an oblivious child can hold one row whose hessian has
    # saturated to its floor (1e-16); without a ridge its Newton step reached 1e16, and the new
    # rows of that cell got margins of 3e15. Such a node now counts as min_child_weight.
    x, y, _ = mixed("binary", n=80000)
    order = np.random.default_rng(99).permutation(len(y))
    train, new = order[:40000], order[40000:]
    model = OrvaneModel(task="binary", grow_policy="oblivious", lambda_reg=0.0, seed=3)
    model.fit(x[train], y[train], 100)
    margins = model.predict(x[new])
    assert not margin_problems("binary", y[new], margins), margin_problems("binary", y[new], margins)
    assert training_loss("binary", y[new], margins) < training_loss(
        "binary", y[new], start_prediction("binary", y[train])[:len(new)])
