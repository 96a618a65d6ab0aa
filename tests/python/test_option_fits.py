"""Each option path fits: it trains, predicts finite values, moves the predictions away from the
fit without it (or, where it cannot act, leaves them alone), survives save and load, and where
the table asks, fits again to the same model and agrees with fit_binned. One row of CASES per
option set and task, grouped by where the options act."""

import functools
import json
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
import pytest

from kit import (LEVEL_PAIRS_CATEGORICAL, MANY_LEVELS_CATEGORICAL, MIXED_CATEGORICAL,
                 level_pairs_data, many_levels_data, mixed_data, saved_trees, synthetic,
                 task_loss, wide)
from orvane import OrvaneDataset, OrvaneModel

NO_FEATURE = 4294967295


@dataclass
class Case:
    """One fit of the table and what is asked of it."""

    section: str
    task: str
    options: dict
    data: Callable  # task -> (x, y, eval_x/eval_y keywords or {}, new rows the reload predicts)
    settings: dict  # the fit's other settings (the options win where both name one)
    rounds: int
    # The options of the fit the case is compared with (None: no comparison), and whether the
    # case's options change its predictions (False: they must leave them as they are).
    plain: Optional[dict] = None
    changes: bool = True
    again: str = ""  # "bytes" or "predictions": a second fit gives the same file or predictions
    binned: bool = False  # fit_binned on the same rows predicts as the fit
    checks: tuple = ()  # check(Fitted) for what the section's options leave in the trees
    label: str = ""
    skip: str = ""


@dataclass
class Fitted:
    """What a check reads: the case, its fitted model and settings, the model's saved trees and
    the evaluation keywords of the fit."""

    case: Case
    settings: dict
    model: OrvaneModel
    trees: list
    evals: dict


def case_id(case):
    words = [case.section, case.task, case.label] if case.label else [case.section, case.task]
    return "-".join(words + [",".join(f"{k}={v}" for k, v in case.options.items())])


def fit(settings, x, y, rounds, evals):
    model = OrvaneModel(**settings)
    model.fit(x, y, rounds, **evals)
    return model


# ---------------------------------------------------------------------------------------------
# Data of the cases: data(task) gives x, y, the evaluation keywords and the new rows.


def labelled(y, task):
    if task == "binary":
        return (y > np.median(y)).astype(float)
    if task == "multiclass":
        return np.digitize(y, np.quantile(y, [0.33, 0.66])).astype(float)
    return y


def mixed_rows(task):
    x, y = mixed_data(n=1500, seed=4)
    return x, labelled(y, task), {}, ()


def many_levels_rows(task):
    x, y = many_levels_data(1000, seed=5)
    return x, labelled(y, task), {}, ()


def generated(make, n, seed, task):
    x, y = make(task, n=n, seed=seed)
    return x, y, {}, ()


def with_new_rows(make, n, seed, new_n, new_seed, evaluate, task):
    """Rows to train on and new rows of the same kind: the evaluation set when `evaluate`."""
    x, y = make(task, n=n, seed=seed)
    ex, ey = make(task, n=new_n, seed=new_seed)
    return x, y, (dict(eval_x=ex, eval_y=ey) if evaluate else {}), (ex,)


# ---------------------------------------------------------------------------------------------
# What the options leave in the trees


def split_kind_nodes(fitted):
    """The kind's own nodes are in the trees: pair nodes, or masks on numeric columns."""
    options, trees = fitted.case.options, fitted.trees
    if "jit_catpair_enabled" in options:
        assert any(f != NO_FEATURE for t in trees for f in t["cat_pair_feat2"])
    if "sparse_oblique_splits" in options and "monotone_constraints" not in options:
        assert any(any(t["is_oblique_split"]) for t in trees)
    if "interval_splits" in options:
        assert any(f < 4 and mask for t in trees
                   for f, mask in zip(t["split_features"], t["cat_left_masks"]))


def some_tree_splits(fitted):
    assert any(len(t["split_features"]) > 1 for t in fitted.trees)


def tree_levels(tree):
    """The node lists of the tree's levels, left before right."""
    levels = [[0]]
    while True:
        nxt = [c for n in levels[-1] if tree["split_features"][n] != NO_FEATURE
               for c in (tree["left_children"][n], tree["right_children"][n])]
        if not nxt:
            return levels
        levels.append(nxt)


def one_test_a_level(fitted):
    """Every level but the last is split by one test, node by node."""
    for t in fitted.trees:
        levels = tree_levels(t)
        for level in levels[:-1]:
            tests = {(t["split_features"][n], t["split_bins"][n], t["missing_goes_left"][n],
                      tuple(t["cat_left_masks"][n])) for n in level}
            assert len(tests) == 1
        assert all(t["split_features"][n] == NO_FEATURE for n in levels[-1])
        assert len(levels) - 1 <= fitted.settings["max_depth"]


def leaves_within_budget(fitted):
    budget = fitted.settings.get("max_leaves") or 2 ** fitted.settings["max_depth"]
    assert all(sum(f == NO_FEATURE for f in t["split_features"]) <= budget for t in fitted.trees)


def trees_of_every_round(fitted):
    assert fitted.model.n_trees() == fitted.case.rounds * fitted.case.options["n_trees_per_round"]


def grown_on(root_rows, fitted):
    """A split root keeps the count of the rows the tree was grown on (a root left a leaf is
    refit on the whole sample)."""
    assert len(fitted.trees) == fitted.case.rounds
    split_roots = [t["node_count"][0] for t in fitted.trees if len(t["split_features"]) > 1]
    assert split_roots and all(count == root_rows for count in split_roots)


def last_validation_loss_is_the_new_rows_loss(fitted):
    last = fitted.model.val_loss_history()[-1]
    new_loss = task_loss(fitted.case.task, fitted.evals["eval_y"],
                         fitted.model.predict(fitted.evals["eval_x"]))
    assert abs(last - new_loss) <= 1e-12 * abs(last)


# ---------------------------------------------------------------------------------------------
# The cases

# Split kinds, (options, task): every row is one split kind that a fit turns on.
SPLIT_KINDS = [
    (dict(extra_trees=True), "regression"),
    (dict(extra_trees=True, monotone_constraints=[1, 0, 0, 0, 0, 0]), "binary"),
    (dict(interval_splits=True), "regression"),
    (dict(interval_splits=True), "binary"),
    (dict(jit_catpair_enabled=True), "regression"),
    (dict(jit_catpair_enabled=True, jit_catpair_k_buckets=4, jit_catpair_max_node_depth=0),
     "binary"),
    (dict(sparse_oblique_splits=True), "regression"),
    (dict(sparse_oblique_splits=True, monotone_constraints=[0, 0, 1, 0, 0, 0]), "binary"),
    (dict(sparse_oblique_splits=True, jit_catpair_enabled=True, interval_splits=True),
     "regression"),
]
MIXED_FIT = dict(max_depth=4, learning_rate=0.2, seed=9, cat_features=MIXED_CATEGORICAL)
CASES = [Case("split_kinds", task, options, mixed_rows, MIXED_FIT, 8, plain={}, again="bytes",
              checks=(split_kind_nodes,)) for options, task in SPLIT_KINDS]

# Growth policies, (options, task): one row per policy, and the oblivious grower with the
# settings it reads.
POLICIES = [
    (dict(grow_policy="depthwise"), "regression"),
    (dict(grow_policy="adaptive"), "regression"),
    (dict(grow_policy="oblivious"), "regression"),
    (dict(grow_policy="oblivious"), "binary"),
    (dict(grow_policy="oblivious"), "multiclass"),
    (dict(grow_policy="oblivious", extra_trees=True), "regression"),
    (dict(grow_policy="oblivious", l1_reg=0.5, gamma=0.1, min_child_weight=5.0), "regression"),
    (dict(grow_policy="oblivious", leaf_var_shrink=0.5, split_pessimism=0.5), "binary"),
    (dict(grow_policy="oblivious", cat_lookup_smooth=2.0), "regression"),
    (dict(grow_policy="oblivious", subsample_rate=0.7, colsample_bytree=0.8), "regression"),
    (dict(grow_policy="oblivious", max_depth=40), "regression"),
    (dict(grow_policy="leafwise", max_leaves=12), "regression"),
    (dict(grow_policy="leafwise", max_leaves=12), "binary"),
    (dict(grow_policy="leafwise", max_leaves=12), "multiclass"),
    (dict(grow_policy="leafwise", max_leaves=0), "regression"),
    (dict(grow_policy="leafwise", extra_trees=True, colsample_bylevel=0.5), "regression"),
    (dict(grow_policy="leafwise", max_leaves=20, max_depth=10 ** 6, colsample_bylevel=0.5),
     "regression"),
    (dict(grow_policy="leafwise", cat_lookup_smooth=2.0, interval_splits=True,
          sparse_oblique_splits=True, jit_catpair_enabled=True), "regression"),
    (dict(grow_policy="trunk1_balanced", max_leaves=12), "regression"),
    (dict(grow_policy="trunk1_balanced", max_leaves=12, subsample_rate=0.7), "binary"),
]
POLICY_CHECKS = {"oblivious": (one_test_a_level,), "leafwise": (leaves_within_budget,),
                 "trunk1_balanced": (leaves_within_budget,)}
CASES += [Case("policies", task, options, mixed_rows, MIXED_FIT, 8, again="bytes",
               checks=(some_tree_splits, *POLICY_CHECKS.get(options["grow_policy"], ())))
          for options, task in POLICIES]

# Rounds of several trees grown at once, (options, task).
PARALLEL_ROUNDS = [
    (dict(n_trees_per_round=3), "regression"),
    (dict(n_trees_per_round=3, hetero_trees=True), "regression"),
    (dict(n_trees_per_round=3, hetero_trees=True), "binary"),
    (dict(n_trees_per_round=3, hetero_trees=True, grow_policy="leafwise", max_leaves=12),
     "regression"),
    (dict(n_trees_per_round=4, grow_policy="leafwise", max_leaves=12, subsample_rate=0.7),
     "binary"),
    (dict(n_trees_per_round=3, subsample_rate=0.7, ordered_boost=True, stein_leaves=True),
     "regression"),
]
CASES += [Case("parallel_rounds", task, options, mixed_rows, MIXED_FIT, 6, again="bytes",
               checks=(trees_of_every_round,)) for options, task in PARALLEL_ROUNDS]

# Audited depth-wise trees on data with many categorical levels, (options, task, rows each
# tree is grown on out of 1,000): the automatic audit holds out 30 % of a depth-wise tree's
# sample; other policies and extra trees are not audited.
AUDITED = [
    (dict(), "regression", 700),
    (dict(), "binary", 700),
    (dict(colsample_bylevel=0.5, random_strength=0.2, cat_smooth=5.0), "regression", 700),
    (dict(cat_lookup_smooth=2.0), "regression", 700),
    (dict(subsample_rate=0.8), "regression", 560),
    (dict(grow_policy="adaptive"), "regression", 1000),
    (dict(extra_trees=True), "regression", 1000),
]
MANY_LEVELS_FIT = dict(max_depth=4, learning_rate=0.2, seed=7, cat_features=MANY_LEVELS_CATEGORICAL)
CASES += [Case("audited", task, options, many_levels_rows, MANY_LEVELS_FIT, 6, again="bytes",
               checks=(functools.partial(grown_on, root_rows),), label=f"{root_rows}-rows")
          for options, task, root_rows in AUDITED]

# The leaf steps of the single-output loop: Stein shrinkage, the robust leaf refits and the
# leaf-correction passes.
LEAF_STEPS = [
    dict(stein_leaves=True),
    dict(stein_leaves=True, stein_levels=True),
    dict(leaf_trim_pct=0.2),
    dict(leaf_median=True),
    dict(leaf_median_blend=0.5),
    dict(leaf_mad_clip=2.0),
    dict(leaf_adaptive_blend_kappa=1.0),
    dict(leaf_adaptive_blend_kappa=-1.0, stein_leaves=True),
    dict(leaf_correction=1),
    dict(leaf_correction=2, leaf_var_shrink=0.5, l1_reg=0.1),
]
SAMPLED_FIT = dict(max_depth=4, learning_rate=0.2, seed=5, subsample_rate=0.8)
CASES += [Case("leaf_steps", task, options, functools.partial(generated, synthetic, 500, 2),
               SAMPLED_FIT, 8, plain={})
          for options in LEAF_STEPS for task in ("regression", "binary", "poisson")]

# The round's schedules, gradient shaping, DART, residual focus, split criterion and periodic
# refit.
SHAPING = [
    dict(phase_schedule="0.3:2, 0.7:full"),
    dict(lambda_schedule=1.0),
    dict(rank_mix_alpha=0.3, rank_mix_start_frac=0.5),
    dict(binary_focus_gamma=2.0, binary_focus_end_frac=0.5),
    dict(grad_momentum=0.5),
    dict(adam_beta2=0.9),
    dict(grad_clip=0.2),
    dict(dart_rate=0.3),
    dict(residual_focus_alpha=1.0),
    dict(residual_focus_alpha=1.0, residual_focus_mode="structure",
         residual_focus_hessian_mode="curvature", residual_focus_redescend_tau=1.0),
    dict(split_criterion="rank"),
    dict(split_criterion="auc"),
    dict(refine_every=3),
    dict(refine_every=2, dart_rate=0.5, refine_alpha=0.5),
    dict(ordered_boost=True),
    dict(ortho_alpha=0.5),
    dict(ortho_alpha=0.5, self_score_splits=True),
    dict(fold_ordered=4),
]
# Options that act only for "binary" leave the fits of the other tasks as they are.
BINARY_ONLY = {"rank_mix_start_frac", "binary_focus_end_frac"}
CASES += [Case("shaping", task, options, functools.partial(generated, synthetic, 500, 3),
               SAMPLED_FIT, 8, plain={}, changes=task == "binary" or not BINARY_ONLY & set(options))
          for options in SHAPING for task in ("regression", "binary")]

# Rounds that grow their trees one after another: negative-correlation learning, bagging,
# gradient-based one-side sampling, cyclic features, main-effect trees and honest trees.
SEQUENTIAL = [
    dict(n_trees_per_round=3, ncl_lambda=0.5),
    dict(n_trees_per_round=4, ncl_lambda=0.3, adaptive_root_anchor=True),
    dict(n_trees_per_round=2, bagging_temperature=1.0),
    dict(n_trees_per_round=2, bagging_temperature=0.5, use_bootstrap=True),
    dict(goss_top_rate=0.2, goss_other_rate=0.1),
    dict(cyclic_features=True, bagging_temperature=0.5),
    dict(cyclic_features=True, ncl_lambda=0.5, adaptive_cyclic_order=True,
         cyclic_feature_reuse=True, cyclic_partner_features=True),
    dict(cyclic_features=True, n_trees_per_round=1, bagging_temperature=1.0,
         adaptive_cyclic_order=True),
    dict(main_effect_interval=2),
    dict(main_effect_interval=2, grow_policy="leafwise"),
    dict(honest=True),
    dict(honest=True, honest_fraction=0.0),
    dict(honest=True, honest_arbitration=True, bagging_temperature=1.0, n_trees_per_round=2),
    dict(honest=True, grow_policy="oblivious"),
]
CASES += [Case("sequential_rounds", task, options,
               functools.partial(generated, wide if "ncl_lambda" in options else synthetic, 500, 3),
               SAMPLED_FIT, 6, plain={}, again="predictions")
          for options in SEQUENTIAL for task in ("regression", "binary")]

# The end-of-training passes: extra leaf splits and the joint refinement of the finished
# ensemble, through fit and fit_binned. The fit compared keeps every option but the passes.
END_PASSES = [
    dict(n_leaf_splits=1),
    dict(n_leaf_splits=2, n_refine=3),
    dict(n_refine=2),
    dict(n_refine=1, l1_reg=0.5, gamma=0.5),
    dict(n_refine=3, leaf_linear=True),
    dict(n_refine=2, leaf_linear=True, leaf_quadratic=True),
    dict(n_leaf_splits=1, huber_delta=1.5),
    # Trees that carry leaf terms before their leaves are split again.
    dict(n_leaf_splits=2, adaptive_leaf_experts=True),
    dict(n_leaf_splits=1, n_refine=1, adaptive_leaf_experts=True, cat_lookup_smooth=1.0),
]
CASES += [Case("end_passes", task, options, functools.partial(generated, synthetic, 500, 3),
               dict(max_depth=3, learning_rate=0.3, seed=7, subsample_rate=0.8), 6,
               plain={k: v for k, v in options.items() if k not in ("n_leaf_splits", "n_refine")},
               binned=True,
               skip="Huber applies to regression only"
               if "huber_delta" in options and task != "regression" else "")
          for options in END_PASSES for task in ("regression", "binary", "poisson", "rank")]

# Lookup-table leaves, the adaptive leaf terms, the lookahead with leaf extras and the leaf
# empirical Bayes, on data with categorical columns; with and without an evaluation set.
LOOKUP_LEAVES = [
    dict(cat_lookup_smooth=2.0),
    dict(adaptive_leaf_experts=True),
    dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0),
    dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0, adaptive_cat_lookup_smooth=True),
    dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0, leaf_correction=1),
    dict(lookahead_alpha=0.5, cat_lookup_smooth=1.0),
    dict(lookahead_alpha=0.5, adaptive_leaf_experts=True),
    dict(leaf_eb=True, leaf_eb_min_trees=3),
]
CASES += [Case("lookup_leaves", task, options,
               functools.partial(with_new_rows, level_pairs_data, 800, 1, 300, 2, with_eval),
               dict(max_depth=3, learning_rate=0.3, seed=4, cat_features=LEVEL_PAIRS_CATEGORICAL),
               8, plain={}, label="eval" if with_eval else "no-eval",
               checks=(last_validation_loss_is_the_new_rows_loss,) if with_eval else ())
          for options in LOOKUP_LEAVES for with_eval in (False, True)
          for task in ("regression", "binary")]

# Leaf experts: per-leaf linear terms admitted on rows held back from each tree, through fit
# and fit_binned.
EXPERTS = [
    dict(expert_leaf_admission=True),
    dict(expert_leaf_admission=True, expert_min_leaf=32, subsample_rate=0.8),
    dict(expert_leaf_admission=True, grow_policy="leafwise", max_leaves=6),
    dict(expert_leaf_admission=True, n_refine=1, n_leaf_splits=1),
    dict(expert_leaf_admission=True, adaptive_leaf_experts=True),
]
CASES += [Case("experts", task, options,
               functools.partial(with_new_rows, synthetic, 1500, 11, 300, 12, True),
               dict(max_depth=3, seed=5), 8, binned=True)
          for options in EXPERTS for task in ("regression", "binary")]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_option_fits_predicts_and_round_trips(tmp_path, round_trip, case):
    if case.skip:
        pytest.skip(case.skip)
    x, y, evals, new_rows = case.data(case.task)
    settings = {"task": case.task, **case.settings, **case.options}
    model = fit(settings, x, y, case.rounds, evals)
    prediction = model.predict(x)
    assert np.all(np.isfinite(prediction))
    if case.plain is not None:
        plain = fit({"task": case.task, **case.settings, **case.plain}, x, y, case.rounds, evals)
        assert case.changes != np.array_equal(prediction, plain.predict(x))
    path = tmp_path / "model.json"
    round_trip(model, x, *new_rows, path=path)
    trees = json.loads(path.read_text())["model"]["trees"]
    for check in case.checks:
        check(Fitted(case, settings, model, trees, evals))
    if case.again:
        again = fit(settings, x, y, case.rounds, evals)
        if case.again == "bytes":
            assert saved_trees(again, tmp_path / "again.json") == trees
            assert (tmp_path / "again.json").read_bytes() == path.read_bytes()
        else:
            np.testing.assert_array_equal(again.predict(x), prediction)
    if case.binned:
        binned = OrvaneModel(**settings)
        binned.fit_binned(OrvaneDataset(x, y, **evals), case.rounds)
        np.testing.assert_array_equal(binned.predict(x), prediction)
