"""The invariant sweep: every option family beside one data axis and one way of running the fit,
checked for what a user relies on whatever the options (tests/python/test_invariant_sweep.py runs
a fixed selection of it, bench/invariant_sweep.py the whole product).

For every fit that succeeds:

    I1 rounds   the served model's training loss at its last round is at most 1.1x its lowest
                over the rounds (the truncated models of predict_checkpoints / predict_truncated).
    I2 served   with an evaluation set, val_loss_history()[R - 1] is the evaluation loss of the
    validation  model a fit of R rounds serves (relative 1e-9), the history of that fit is the
                first R entries of the longer one;
    I2k         and the model early stopping keeps has the loss recorded as best.
    I2p         For an option whose pass reworks the model once after the last round (the
                refinement, extra leaf splits, soft bandwidth, corrective refit), I2 holds at
                the round the fit serves, and the R-round fit's own last entry is its served
                model's; I2p reports the longer fit's other entries, its trees before the pass.
    I3 offset   with an informative init_score (or the vertical prior) the held-out loss is at
                most 1.1x the same options' without it, and so is the training loss unless the
                held-out loss is lower with it (a nearer start leaves less noise to fit);
    I3o         and `predict` adds a given init_score once: predict(x, s) - predict(x, 0) is s.
    I4 walks    predict_with_tree_mask with no tree masked and predict_pruned(x, 0) give
                `predict`'s values bit for bit (exp of them for "poisson"), on training rows
                and on rows of unseen, near-level and missing category values and numeric
                values far outside the training range;
    I4s         and a soft bandwidth of 1e-9 gives the hard walk's within 1e-9 (relative).
    I5 learns   the training loss ends below the starting score's (the init_score's when one
                is given);
    I5h         the held-out loss is at most 1.3x the default fit's (the same data and run);
                held-out losses are judged on the held-out half, or on an axis of rare
                positives on a larger draw of its distribution (judging_data);
    I5m         no margin lies more than a few units past the logit of the rarest class's share
                (past the init_score's largest size, when one is given).
    I6 saves    the model saves and loads back bit for bit.

A violation that an option means by design is listed by name in EXPECTED (with its reason); a
fault known and still open is listed in KNOWN_OPEN. Everything else is unexpected.

Losses are the ones the fit records (kit.recorded_loss): squared error, Poisson deviance,
log-loss, softmax log-loss. "rank", whose margins order rows rather than estimate probabilities,
is judged on its training rows by the pair loss it trains on (each row against its one partner
of the other class, the pairs its gradients are formed from) and held out by 1 - AUC; the focal
weight's binary fits by 1 - AUC. I2 compares the recorded evaluation loss itself.
"""

import math
import os
import tempfile
from dataclasses import dataclass, field

import numpy as np

import kit

TASKS = ("regression", "binary", "poisson", "rank", "multiclass")

# name: (maker, tasks it serves)
DATA_AXES = {
    "balanced": (kit.axis_balanced, TASKS),
    "share2.5": (kit.axis_positive_share, ("binary", "rank")),
    "twelve": (kit.axis_twelve_positives, ("binary", "rank")),
    "lookalikes": (kit.axis_lookalikes, ("binary", "multiclass")),
    "panel": (kit.axis_count_panel, ("poisson",)),
    "sparse": (kit.axis_sparse_ids, ("binary", "rank")),
    "levels": (kit.axis_interacting_levels, TASKS),
    "quadrants": (kit.axis_quadrants, ("multiclass",)),
    "quadrants0": (kit.axis_clean_quadrants, ("multiclass",)),
}

# The second axis: how the fit is run. "rounds300" runs three fits: lambda_reg 0, 0.01 and the
# options' own (the default unless the family sets it).
RUNS = ("plain", "init_score", "vertical_init", "early_stop", "rounds300")
# The prior of vertical_init is built for these tasks only.
VERTICAL_TASKS = ("regression", "binary")


@dataclass(frozen=True)
class Sizes:
    rows: int  # rows of each half (training, held out)
    rounds: int  # rounds of "plain", "init_score" and "vertical_init"
    early_rounds: int  # the most rounds of "early_stop"
    patience: int  # its early_stopping_rounds
    long_rounds: int = 300


FULL = Sizes(rows=2000, rounds=60, early_rounds=150, patience=10)
QUICK = Sizes(rows=800, rounds=40, early_rounds=80, patience=5)
CI = Sizes(rows=500, rounds=30, early_rounds=50, patience=5)

LOSS_RATIO = 1.1  # I1 and I3
HELD_OUT_RATIO = 1.3  # I5
MARGIN_UNITS = 20.0  # I5m: how far past the logit of the rarest share a margin may go
RELATIVE = 1e-9  # I2 and the soft walk
ORDER_SLACK = 0.002  # I1 and I3 for fits judged by 1 - AUC


# ---------------------------------------------------------------------------------------------
# The families


@dataclass(frozen=True)
class Family:
    group: str
    options: tuple  # sorted (name, value) pairs
    tasks: tuple

    @property
    def opts(self):
        return dict(self.options)

    @property
    def name(self):
        if not self.options:
            return "default"
        return ",".join(f"{k}={v}" for k, v in self.options)


def _freeze(options):
    return tuple(sorted((k, tuple(v) if isinstance(v, list) else v) for k, v in options.items()))


def families():
    """kit's families (single-output, multiclass, the multiclass modes and the end passes), each
    option set once per task."""
    found, seen = [], set()

    def add(group, options, tasks):
        key = _freeze(options)
        tasks = tuple(t for t in tasks if (key, t) not in seen)
        if not tasks:
            return
        seen.update((key, t) for t in tasks)
        found.append(Family(group, key, tasks))

    add("default", {}, TASKS)
    for group, options in kit.MULTICLASS_MODES:
        add(group, options, ("multiclass",))
    for group, options, tasks, _, _ in kit.FAMILIES:
        add(group, options, tasks)
    for group, options, _, _ in kit.MULTICLASS:
        add(group, options, ("multiclass",))
    for options, _, tasks in kit.PASSES:
        add("end passes", options, tasks)
    for group, options in kit.RARE:
        add(group, options, ("multiclass",))
    return found


def runs_for(task):
    return tuple(r for r in RUNS if r != "vertical_init" or task in VERTICAL_TASKS)


def axes_for(task):
    return tuple(name for name, (_, tasks) in DATA_AXES.items() if task in tasks)


@dataclass(frozen=True)
class Case:
    family: Family
    task: str
    axis: str
    run: str

    @property
    def label(self):
        return f"{self.family.name}|{self.task}|{self.axis}|{self.run}"


def all_cases(family_filter="", axis_filter=(), run_filter=(), task_filter=()):
    cases = []
    for family in families():
        if family_filter and family_filter not in family.name and family_filter != family.group:
            continue
        for task in family.tasks:
            if task_filter and task not in task_filter:
                continue
            for axis in axes_for(task):
                if axis_filter and axis not in axis_filter:
                    continue
                for run in runs_for(task):
                    if run_filter and run not in run_filter:
                        continue
                    cases.append(Case(family, task, axis, run))
    return cases


def ci_cases():
    """Every family once per task it serves, each on a data axis and a run chosen by rotation
    (fixed: the case's position in the list), so that every run and every axis comes round."""
    cases, i = [], 0
    for family in families():
        for task in family.tasks:
            axes, runs = axes_for(task), runs_for(task)
            cases.append(Case(family, task, axes[(i * 3 + i // 5) % len(axes)], runs[i % len(runs)]))
            i += 1
    return cases


# ---------------------------------------------------------------------------------------------
# Which violations are expected, which are known and open


def _matches(pattern, case, variant):
    """A pattern of `&`-joined terms: * (anything), an option name (set in the family or the
    run's variant), name=value, family:NAME (the whole option set), task:NAME, axis:NAME or
    run:NAME."""
    options = {**case.family.opts, **variant}
    for term in pattern.split("&"):
        term = term.strip()
        if term == "*":
            ok = True
        elif term.startswith("task:"):
            ok = case.task == term[5:]
        elif term.startswith("family:"):
            ok = case.family.name == term[7:]
        elif term.startswith("axis:"):
            ok = case.axis == term[5:]
        elif term.startswith("run:"):
            ok = case.run == term[4:]
        elif "=" in term:
            k, v = term.split("=", 1)
            ok = k in options and str(options[k]) == v
        elif term == "default":
            ok = not case.family.options
        else:
            ok = term in options
        if not ok:
            return False
    return True


# "rank" with an offset where its trained pairs are mostly noise.
_RANK_NOISE_PAIRS = (
    "the sparse ids and 2.5 % relevant rows leave little to order (held-out 1 - AUC 0.33 to "
    "0.46): the trained pairs' loss at the last round (still falling, 0.1 to 0.25 at round 40) "
    "measures how many noise pairs the fit has memorised, and an offset moves that path either "
    "way; over five draws of the data the default's ratio with and without the offset is 0.92x "
    "to 1.15x, option sets' 0.84x to 1.50x (auto_interactions, leaf_eb with refine_every, stein "
    "levels, adaptive leaf experts, lambda_reg 0), while their held-out ratio stays 0.83x to "
    "1.08x")

# The signal gate on 12 relevant rows of 4,000.
_RANK_SIGNAL_GATE = (
    "the gate takes a split only when it beats the best split of the node's gradients shuffled; "
    "with 12 relevant rows among 4,000 the shuffled gradients' best split gathers a few of the "
    "12 large gradients by chance and is about as strong as the real one, so few trees split (4 "
    "of 40 in a plain fit, held-out 1 - AUC 0.26 against the default's 0.39); with early "
    "stopping (patience 10) no round's split passes before it stops and the model stays at its "
    "start (held-out 1.38x), and with an offset held out 1.30x; at 800 rows a half it passes")

# The passes that rework the model once after its last round.
_ONE_PASS = ("the pass runs once, after the last round, on the trees the fit serves: the losses "
             "of the rounds before the served one are of their trees without the pass (a fit "
             "of that many rounds runs it on them); the served round's entry is the served "
             "model's, and the pass is kept only where it does not raise that loss")

# (pattern, invariant, reason): what an option means, so its violation is not a fault.
EXPECTED = [
    ("dart_rate", "I4",
     "DART keeps each tree's dropout scale as a tree weight; the raw walks leave tree weights "
     "out by design"),
    ("dart_rate", "I1",
     "DART rescales earlier trees when it adds one, so a truncated model is not a model the fit "
     "served"),
    ("corrective_block_refit", "I4",
     "the corrective block refit writes tree weights, which the raw walks leave out by design"),
    ("label_smooth", "I1", "trains on labels moved toward uniform: measured on the hard labels "
     "its loss is not the one it lowers"),
    ("label_smooth", "I5h", "its held-out loss on the hard labels ends above the default's by "
     "design"),
    ("self_score_splits", "I5h",
     "splitting on the fit's own scores can memorise the training rows; the option's own "
     "description warns of a held-out loss far above the default's"),
    ("max_delta_step=0.1", "I5h", "a step cap this small slows the fit by design"),
    ("ordered_boost&run:early_stop", "I2",
     "ordered boosting's weight rises over the rounds asked for, (1 - cos(pi r / n_rounds)) / "
     "2, so a fit of R rounds runs another schedule"),
    ("soft_leaf_bandwidth", "I1",
     "the served model walks softly at its bandwidth while the truncated predictions walk hard: "
     "a soft walk smooths the leaves, so its training loss sits above the hard walk's lowest by "
     "design (held out it is no worse)"),
    ("honest", "I1",
     "honest leaves are estimated on rows the splits did not use: once the signal is learned a "
     "tree raises the training loss about as often as it lowers it"),
    ("honest", "I5",
     "honest leaves keep the training loss near the held-out loss; on rare positives it can "
     "end a hair above the start"),
    ("honest", "I5h",
     "with a small lambda_reg and many rounds the leaves, estimated on few rows, grow noisy: "
     "the README advises early stopping"),
    ("self_score_splits", "I3o",
     "the trees split on the row's running margin, which holds the offset: an offset moves the "
     "walk as well as the start"),
    ("lambda_schedule", "I2",
     "the schedule runs over the rounds asked for, so a fit of R rounds runs another one"),
    ("phase_schedule", "I2",
     "the schedule runs over the rounds asked for, so a fit of R rounds runs another one"),
    ("n_refine&run:early_stop", "I2p", _ONE_PASS),
    ("n_leaf_splits&run:early_stop", "I2p", _ONE_PASS),
    ("soft_leaf_bandwidth&run:early_stop", "I2p", _ONE_PASS),
    ("corrective_block_refit&run:early_stop", "I2p", _ONE_PASS),
    ("auto_interactions", "I2",
     "the pair search's auxiliary run has at most n_rounds trees, so a fit of fewer rounds may "
     "choose other product columns"),
    ("split_criterion=sign&lambda_reg=0.0&task:rank&run:rounds300", "I5m",
     "the sign criterion weighs every row alike, so it keeps cutting out leaves of rows already "
     "ranked; without a ridge such a leaf's Newton step -G/H stays near 1 (g = p - 1, "
     "h = p (1 - p)) however far apart its pairs are, and the margins climb by about the "
     "learning rate a round until the hessians reach their floor: 30 to 47 at 300 rounds (800 "
     "rows a half), 9 to 16 with lambda_reg 0.01"),
    ("self_score_splits&task:rank&run:rounds300", "I5m",
     "splitting on the running score gathers the pairs the data cannot order (sparse ids: "
     "held-out 1 - AUC 0.44) into score bands of their own, where a mis-ordered pair's hessian "
     "p (1 - p) is small while its gradient stays near 1: the bands' Newton steps are large and "
     "they move apart about the learning rate a round, margins 37.5 at lambda_reg 0.01 (800 "
     "rows a half) and 47 at the default at 2,000; the trained pairs' loss keeps falling (1.00x "
     "its lowest) and the held-out 1 - AUC is no worse than the default's (0.44 to 0.45 against "
     "0.46 to 0.47 at 800 rows a half)"),
    ("n_leaf_splits=2&lambda_reg=0.0&task:rank&axis:levels&run:rounds300", "I5m",
     "two passes of extra leaf splits give every leaf of 300 trees two more Newton splits on "
     "the trained pairs, without a ridge: margins 21.3 to 21.7 against the bound 20.1 (9.8 "
     "without the passes), the trained pairs' loss 0.00009 against 0.006, held-out 1 - AUC 0.40 "
     "against 0.39"),
    ("leaf_eb&task:rank&axis:twelve&run:rounds300", "I5h",
     "from the 11th tree on, leaf_eb scales every new tree by v / (v + 1), v the variance of the "
     "node values already in the ensemble: the small node values of \"rank\" on 12 relevant "
     "rows scale the trees to about 5 % (a margin's mean change per tree falls from 0.013 to "
     "0.0006 at tree 11), so the fit keeps the held-out 1 - AUC it had near round 10 (0.44) "
     "while the default's keeps falling (0.33 at 300 rounds): 1.33x, 1.22x to 1.33x on average "
     "over five draws of the data"),
    ("signal_gate&task:rank&axis:twelve", "I5", _RANK_SIGNAL_GATE),
    ("signal_gate&task:rank&axis:twelve", "I5h", _RANK_SIGNAL_GATE),
    ("signal_gate&task:rank&axis:twelve&run:init_score", "I3", _RANK_SIGNAL_GATE),
    ("task:rank&axis:sparse&run:init_score", "I3", _RANK_NOISE_PAIRS),
    ("task:rank&axis:share2.5&run:init_score", "I3", _RANK_NOISE_PAIRS),
    ("task:rank&axis:balanced&run:init_score", "I3",
     "the labels are a threshold of the signal and the offset already orders most pairs (start "
     "0.125 against log 2): the trained pairs separate within a few trees, their hessians "
     "p (1 - p) shrink, and the trees stop splitting (every gain below the missing-value "
     "penalty 0.5 ln(1 + H) of the columns with 5 % missing; the loss is 10x lower on the same "
     "rows without missing values) after 4 or 5 trees with the offset and 8 without; each fit "
     "then keeps what its start left: trained pair loss 0.035 against 0.031 (1.13x, 800 rows a "
     "half), 0.019 against 0.017 (1.14x, 2,000), 1.3x with sparse_oblique_splits; held-out "
     "1 - AUC 0.0047 against 0.0042, and 0.0058 both at 2,000 rows"),
]

# (pattern, invariant, note): faults known and being mended elsewhere, to be emptied as the
# mends land.
KNOWN_OPEN = [
]


# (pattern, invariant, note): violations this sweep found beyond the known faults, not yet
# mended or explained; each is a fault to look into (or, once understood, an expected entry).
FOUND_OPEN = [
    # seen by the quick sweep after the thirteen mends landed
    ("fold_ordered=1&task:multiclass&axis:lookalikes&run:init_score", "I3", "multiclass on the "
     "tiny look-alike classes with an offset: training 1.15x a tiny 0.0057 (held-out lower, on "
     "too few rows of the rarest class to count)"),
    ("axis:levels&run:init_score", "I3", "interacting levels with a linear offset: training "
     "loss 1.1x to 1.2x, held-out within 1.02x to 1.11x; the offset is a label shift for "
     "regression (checked bit for bit), so this is what another start costs"),
    ("axis:levels&run:vertical_init", "I3", "interacting levels with the prior: 1.11x"),
    ("leaf_eb&refine_every&run:vertical_init", "I3", "the periodic refit over leaf_eb's leaves "
     "on the tiny look-alike class with the prior: 2.15x a tiny training loss"),
    ("binary_focus_gamma&axis:share2.5", "I5h", "the focal weight on 50 positives of 2,000 "
     "rows: held-out 1 - AUC 0.434 against 0.323"),
    ("multi_output_tree&ordered_boost&run:rounds300", "I5m", "ordered vector-leaf trees at 300 "
     "rounds: margins 21 to 22 past the bound of 20.7"),
    ("multi_output_tree&task:multiclass&axis:quadrants0", "I5h", "vector-leaf, coupled, "
     "refined and fold-ordered vector-leaf fits on noise-free quadrants: held-out 1.5x to 2.3x "
     "the per-class fit's tiny log-loss (0.02)"),
    ("multiclass_pair_sequence&axis:quadrants0", "I5h", "pair sequence on noise-free "
     "quadrants: held-out 1.7x to 2.2x the per-class fit's tiny log-loss"),
    ("ordered_boost&task:multiclass&axis:quadrants0", "I5h", "ordered per-class trees on "
     "noise-free quadrants at lambda_reg 0.01: 1.31x"),
    ("grow_policy=oblivious&multi_output_tree&run:rounds300", "I5h", "oblivious vector-leaf "
     "trees at 300 rounds: held-out 1.75x to 1.92x the per-class fit's"),
    ("grow_policy=oblivious&multi_output_tree&run:rounds300", "I5m", "oblivious vector-leaf "
     "trees at 300 rounds with lambda_reg 0: margins 26 to 28"),
    ("hetero_trees&multi_output_tree", "I5h", "heterogeneous vector-leaf trees at 300 rounds "
     "with a small ridge: held-out 1.5x to 1.6x"),
    ("hetero_trees&multi_output_tree", "I5m", "heterogeneous vector-leaf trees with lambda_reg "
     "0: margins 24"),
    ("binary_focus_gamma&run:init_score", "I5", "the focal weight with an offset on data with "
     "missing values: every gain below the missing-value penalty, no tree splits"),
    ("binary_focus_gamma&run:vertical_init", "I5h", "the focal weight after the vertical prior: "
     "held-out 1.73x, few trees split"),
    ("cat_fold_evidence&axis:levels&run:rounds300", "I5m", "margin 20.3 past the bound 20.1 at "
     "lambda_reg 0"),
    # "rank" judged on its trained pairs, held out on 400 relevant rows (12 and 2.5 % relevant)
    # or 20,000 rows (balanced)
    ("dart_rate&task:rank&run:rounds300", "I5h", "DART on 12 and 2.5 % relevant rows at 300 "
     "rounds: held-out 1 - AUC 1.30x to 1.38x the default's (twelve: 0.41 to 0.46 against 0.31 "
     "to 0.33), 1.30x to 1.33x on average over five draws of the data (1.19x on 2.5 %): the "
     "served model's held-out 1 - AUC is 0.45 at 10, 40, 100, 300 and 600 rounds (training "
     "1 - AUC 0.0015 from round 10), while the default's keeps falling (0.38 at 40, 0.33 at "
     "300, 0.30 at 1,000 rounds); its trees' raw steps are a fifth of the default's, as on "
     "\"binary\""),
    ("leaf_trim_pct&task:rank&axis:twelve&run:early_stop", "I5h", "trimmed leaves on 12 "
     "relevant rows stopped early: held-out 1 - AUC 0.463 against 0.349 (1.33x)"),
    ("family:lambda_reg=0.0&task:rank&run:early_stop", "I5h", "no ridge on rare relevant rows "
     "stopped early (on the log-loss of margins \"rank\" does not calibrate): held-out 1 - AUC "
     "0.435 against 0.322 (1.35x) on 2.5 %; 0.61 against 0.36 (1.69x) on 12 of 4,000 rows"),
    ("phase_schedule&task:rank&axis:balanced", "I5h", "the phase schedule on rank: held-out "
     "1 - AUC 0.0121 against 0.0086 (1.39x to 1.41x) at 300 rounds with lambda_reg 0 or 0.01 "
     "on 20,000 judged rows; 0.0089 against 0.0062 (1.44x) in 60 rounds at 2,000 rows a half"),
    ("leaf_var_shrink&task:rank&axis:balanced&run:rounds300", "I5h", "leaf corrections with "
     "variance shrinkage on rank, 300 rounds at lambda_reg 0 or 0.01: held-out 1 - AUC 0.0114 "
     "to 0.0117 against 0.0086 (1.32x to 1.34x)"),
    ("leaf_eb&refine_every&task:rank&axis:levels&run:init_score", "I3", "the periodic refit "
     "over leaf_eb's leaves on rank with an offset: trained pair loss 1.11x, held out within "
     "0.007 (0.92x to 1.14x over five draws of the data, the default's 0.92x to 1.07x)"),
    # (from a --quick run of bench/invariant_sweep.py: the fits, tasks, axes and runs it saw)
    # seen only at the sweep's full size (2,000 rows a half, 60 rounds)
    ("family:auto_cat_interactions=True", "I2", "2 fits at 2,000 rows: binary/rank on levels, early_stop"),
    ("family:default", "I3", "1 fits at 2,000 rows: regression on levels, init_score"),
    ("family:fold_ordered=1", "I1", "2 fits at 2,000 rows: multiclass on levels/lookalikes, rounds300"),
    ("family:fold_ordered=1", "I5", "2 fits at 2,000 rows: multiclass on levels/lookalikes, rounds300"),
    ("family:fold_ordered=1", "I5h", "1 fits at 2,000 rows: multiclass on levels, rounds300"),
    ("family:fold_ordered=1", "I5m", "2 fits at 2,000 rows: multiclass on levels/lookalikes, rounds300"),
    ("family:goss_other_rate=0.1,goss_top_rate=0.2", "I3", "2 fits at 2,000 rows: regression on levels, init_score/vertical_init"),
    ("family:grad_momentum=0.5", "I3", "3 fits at 2,000 rows: binary/regression on levels/lookalikes, init_score/vertical_init"),
    ("family:grow_policy=adaptive", "I3", "1 fits at 2,000 rows: binary on lookalikes, vertical_init"),
    ("family:grow_policy=leafwise", "I3", "1 fits at 2,000 rows: regression on levels, init_score"),
    ("family:grow_policy=oblivious", "I3", "2 fits at 2,000 rows: binary/regression on levels/lookalikes, vertical_init"),
    ("family:grow_policy=trunk1_balanced", "I3", "1 fits at 2,000 rows: regression on levels, init_score"),
    ("family:hetero_trees=True,multi_output_tree=True,n_trees_per_round=3", "I3", "1 fits at 2,000 rows: multiclass on levels, init_score"),
    ("family:interval_splits=True", "I3", "2 fits at 2,000 rows: regression on levels, init_score/vertical_init"),
    ("family:jit_catpair_enabled=True", "I3", "1 fits at 2,000 rows: regression on levels, vertical_init"),
    ("family:jit_ltso_enabled=True", "I3", "3 fits at 2,000 rows: binary/regression on levels/lookalikes, init_score/vertical_init"),
    ("family:lambda_schedule=1.0", "I3", "1 fits at 2,000 rows: binary on lookalikes, vertical_init"),
    ("family:leaf_eb=True", "I3", "1 fits at 2,000 rows: regression on levels, init_score"),
    ("family:leaf_linear=True,n_leaf_splits=2,n_refine=1", "I3", "1 fits at 2,000 rows: binary on sparse, init_score"),
    ("family:leaf_linear=True,n_refine=1", "I3", "1 fits at 2,000 rows: regression on levels, init_score"),
    ("family:main_effect_interval=3", "I3", "1 fits at 2,000 rows: binary on lookalikes, vertical_init"),
    ("family:max_cat_bins=16", "I3", "2 fits at 2,000 rows: regression on levels, init_score/vertical_init"),
    ("family:multi_output_tree=True,multiclass_coupled_leaves=True", "I3", "1 fits at 2,000 rows: multiclass on levels, init_score"),
    ("family:multi_output_tree=True,n_refine=1", "I3", "1 fits at 2,000 rows: multiclass on quadrants, init_score"),
    ("family:n_leaf_splits=1", "I3", "1 fits at 2,000 rows: binary on sparse, init_score"),
    ("family:n_leaf_splits=1,n_refine=1", "I3", "1 fits at 2,000 rows: binary on sparse, init_score"),
    ("family:n_leaf_splits=2", "I3", "1 fits at 2,000 rows: binary on sparse, init_score"),
    ("family:n_refine=1", "I3", "1 fits at 2,000 rows: regression on levels, init_score"),
    ("family:n_refine=2", "I3", "1 fits at 2,000 rows: regression on levels, init_score"),
    ("family:sparse_oblique_splits=True", "I3", "1 fits at 2,000 rows: regression on levels, init_score"),
    # seen at the test's size (500 rows, 30 rounds): the vertical prior or an init_score ends
    # above the same options' fit without it, training and held out
    ("family:cat_fold_evidence=True&run:vertical_init", "I3", "regression, 1.19x train"),
    ("family:grow_policy=adaptive&run:init_score", "I3", "regression on levels, 1.16x train"),
    ("family:hetero_trees=True,n_trees_per_round=3&run:vertical_init", "I3",
     "regression, 1.18x train"),
    ("family:leaf_adaptive_blend_kappa=1.0&run:vertical_init", "I3", "regression, 1.17x train"),
    ("family:ortho_alpha=0.5&run:vertical_init", "I3", "regression, 1.13x train"),
    ("family:adam_beta2=0.99", "I5h", "2 fits: rank/regression on balanced/twelve, init_score/rounds300"),
    ("family:auto_cat_interactions=True", "I3", "1 fits: binary on levels, init_score"),
    ("family:auto_interactions=True", "I3", "1 fits: binary on sparse, vertical_init"),
    ("family:binary_focus_gamma=2.0", "I3", "1 fits: binary on balanced, vertical_init"),
    ("family:colsample_bytree=0.6,subsample_rate=0.7", "I3", "1 fits: poisson on panel, init_score"),
    ("family:colsample_bytree=0.6,subsample_rate=0.7", "I5h", "5 fits: rank/regression on balanced/twelve, rounds300"),
    ("family:colsample_bytree=0.6,subsample_rate=0.7", "I5m", "5 fits: multiclass on levels/sparse, rounds300"),
    ("family:corrective_block_refit=True", "I3", "1 fits: binary on levels, vertical_init"),
    ("family:corrective_block_refit=True", "I5m", "2 fits: binary on levels, rounds300"),
    ("family:cyclic_features=True", "I5h", "8 fits: rank/regression on balanced/share2.5, early_stop/plain/rounds300"),
    ("family:dart_rate=0.1", "I5h", "4 fits: rank/regression on balanced/twelve, rounds300"),
    ("family:expert_leaf_admission=True", "I3", "1 fits: regression on levels, init_score"),
    ("family:fold_ordered=4", "I3", "1 fits: regression on levels, init_score"),
    ("family:goss_other_rate=0.1,goss_top_rate=0.2", "I5h", "13 fits: poisson/regression on balanced/levels/panel/share2.5/twelve, init_score/rounds300"),
    ("family:hetero_trees=True,n_trees_per_round=3", "I5h", "poisson on balanced data, 300 "
     "rounds at lambda_reg 0.01: held-out deviance 1.70 against 1.30 (1.30x) at the test's size"),
    ("family:grad_clip=0.5", "I1", "1 fits: binary on lookalikes, rounds300"),
    ("family:grad_clip=0.5", "I3", "1 fits: regression on levels, init_score"),
    ("family:grad_clip=0.5", "I5h", "8 fits: poisson/regression on balanced/panel/twelve, early_stop/init_score/plain/rounds300"),
    ("family:grow_policy=oblivious", "I5h", "10 fits: binary/multiclass/poisson on balanced/twelve, rounds300"),
    ("family:grow_policy=oblivious", "I5m", "2 fits: binary on balanced/sparse, rounds300"),
    ("family:grow_policy=oblivious,lambda_reg=0.0", "I3", "1 fits: binary on share2.5, init_score"),
    ("family:grow_policy=oblivious,lambda_reg=0.0", "I5h", "4 fits: binary/poisson on balanced/share2.5/twelve, init_score/rounds300"),
    ("family:honest=True", "I3", "2 fits: multiclass/poisson on panel/quadrants, init_score"),
    ("family:label_smooth=0.05", "I3", "1 fits: multiclass on balanced, init_score"),
    ("family:lambda_reg=0.0", "I3", "2 fits: regression on levels, init_score/vertical_init"),
    ("family:leaf_correction=1", "I5h", "1 fits: regression on levels, rounds300"),
    ("family:leaf_linear=True,n_leaf_splits=2,n_refine=1", "I5h", "10 fits: binary/poisson on levels/share2.5/sparse/twelve, rounds300"),
    ("family:leaf_linear=True,n_leaf_splits=2,n_refine=1", "I5m", "11 fits: binary on levels/share2.5/sparse/twelve, rounds300"),
    ("family:leaf_linear=True,n_refine=1", "I5h", "2 fits: binary on share2.5/sparse, rounds300"),
    ("family:leaf_linear=True,n_refine=1", "I5m", "6 fits: binary on levels/sparse, rounds300"),
    ("family:leaf_median_blend=0.5", "I3", "1 fits: binary on sparse, init_score"),
    ("family:leaf_trim_pct=0.1", "I3", "1 fits: binary on sparse, vertical_init"),
    ("family:lookahead_alpha=0.5", "I3", "1 fits: regression on levels, init_score"),
    ("family:max_delta_step=0.5", "I3", "2 fits: binary/regression on levels/sparse, init_score"),
    ("family:multiclass_pair_sequence=True", "I3", "1 fits: multiclass on quadrants, init_score"),
    ("family:n_leaf_splits=1", "I5h", "11 fits: binary/poisson on balanced/levels/share2.5/sparse/twelve, init_score/rounds300"),
    ("family:n_leaf_splits=1", "I5m", "11 fits: binary on levels/share2.5/sparse/twelve, rounds300"),
    ("family:n_leaf_splits=1,n_refine=1", "I5h", "11 fits: binary/poisson on balanced/levels/share2.5/sparse/twelve, init_score/rounds300"),
    ("family:n_leaf_splits=1,n_refine=1", "I5m", "10 fits: binary on levels/share2.5/sparse/twelve, rounds300"),
    ("family:n_leaf_splits=2", "I5h", "11 fits: binary/poisson on balanced/levels/share2.5/sparse/twelve, init_score/rounds300"),
    ("family:n_leaf_splits=2", "I5m", "11 fits: binary on levels/share2.5/sparse/twelve, rounds300"),
    ("family:n_refine=1", "I5h", "3 fits: binary on balanced/share2.5/sparse, init_score/rounds300"),
    ("family:n_refine=1", "I5m", "6 fits: binary on levels/sparse, rounds300"),
    ("family:n_refine=2", "I5h", "3 fits: binary on share2.5/sparse/twelve, rounds300"),
    ("family:n_refine=2", "I5m", "1 fits: binary on levels, rounds300"),
    ("family:n_trees_per_round=3", "I3", "1 fits: binary on levels, vertical_init"),
    ("family:n_trees_per_round=3,ncl_lambda=0.5", "I3", "1 fits: multiclass on balanced, init_score"),
    ("family:phase_schedule=0.3:2,0.7:full", "I3", "3 fits: binary/poisson/regression on balanced/levels/panel, init_score/vertical_init"),
    ("family:self_score_splits=True", "I3", "4 fits: binary on balanced/share2.5/sparse, init_score/vertical_init"),
    ("family:soft_leaf_bandwidth=0.5", "I5m", "6 fits: binary on levels/share2.5/twelve, rounds300"),
    ("family:split_criterion=sign", "I5h", "20 fits: binary/poisson/rank on balanced/levels/share2.5/sparse/twelve, early_stop/init_score/plain/rounds300/vertical_init"),
    ("family:split_criterion=sign", "I5m", "11 fits: binary on balanced/levels/lookalikes/share2.5/sparse/twelve, rounds300"),
    ("family:stein_leaves=True", "I3", "1 fits: multiclass on quadrants, init_score"),
    ("family:stein_leaves=True,stein_levels=True", "I3", "1 fits: poisson on panel, init_score"),
    ("family:subsample_rate=0.7,use_bootstrap=True", "I5h", "2 fits: binary on balanced/twelve, init_score/rounds300"),
    ("family:vertical_init=True", "I3", "1 fits: binary on twelve, init_score"),
]


def classify(case, variant, invariant):
    """("expected", reason), ("known", note), ("found", note) or ("unexpected", "")."""
    for pattern, inv, reason in EXPECTED:
        if inv == invariant and _matches(pattern, case, variant):
            return "expected", reason
    for pattern, inv, note in KNOWN_OPEN:
        if inv == invariant and _matches(pattern, case, variant):
            return "known", note
    for pattern, inv, note in FOUND_OPEN:
        if inv == invariant and _matches(pattern, case, variant):
            return "found", note
    return "unexpected", ""


# ---------------------------------------------------------------------------------------------
# Data and the informative initial score

_DATA = {}


def data(axis, task, rows, seed=0):
    key = (axis, task, rows, seed)
    if key not in _DATA:
        _DATA[key] = DATA_AXES[axis][0](task, rows, seed)
    return _DATA[key]


# The held-out comparisons of I3 and I5h judge a fit on this many rows of the rarest class where
# the axis can draw them. Binary and "rank" fits on rare positives are judged by 1 - AUC or a
# log-loss that rests on the positive rows: with m of them, 1 - AUC moves by about
# sqrt(A (1 - A) / m) (A the AUC), 0.13 at m = 12 and AUC 0.7, as much as the 1.3x the checks
# allow on 1 - AUC near 0.3 (on 12 held-out positives the same "rank" fits measured 0.77x to
# 1.52x the default's where 600 positives of a fresh draw gave 0.89x to 1.34x); at m = 400 it is
# 0.023. The rows come from the distribution of the training half, drawn with another seed.
JUDGED_RARE_ROWS = 400


def _twelve_like(rows, share, seed):
    """`rows` rows of axis_twelve_positives' distribution: a share `share` of them positive,
    moved by 1.5 on x0."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 5))
    y = np.zeros(rows)
    y[rng.choice(rows, int(round(share * rows)), replace=False)] = 1.0
    x[y == 1, 0] += 1.5
    return np.ascontiguousarray(x), y


# "rank" on the balanced axis orders rows whose labels are a threshold of the signal: held out,
# 1 - AUC near 0.008 counts the few rows near the threshold that the order gets wrong, a handful
# among 800, and moves by multiples with them (option sets measured 1.30x to 1.48x the
# default's on the held-out half where 40,000 rows of a fresh draw gave 1.01x to 1.16x). It is
# judged on this many rows of the axis's distribution.
JUDGED_ORDER_ROWS = 20000

# Axes whose held-out half holds few rows of the rarest class, and how to draw more of them:
# (rows, training rows per half, seed) -> (x, y).
_MORE_ROWS = {
    "share2.5": lambda rows, n, seed: kit.axis_positive_share("binary", rows, seed)[:2],
    "twelve": lambda rows, n, seed: _twelve_like(rows, 24 / (2 * n), seed),
}
_MORE_ROWS_SHARE = {"share2.5": 0.025, "twelve": None}


def judging_data(axis, task, rows, seed=0):
    """(x, y) of the rows the held-out comparisons judge on: the held-out half, or, on an axis
    of rare positives, a larger draw from the same distribution (another seed) that holds
    JUDGED_RARE_ROWS positive rows; for "rank" on the balanced axis JUDGED_ORDER_ROWS rows."""
    key = ("judging", axis, task, rows, seed)
    if key not in _DATA:
        x, y, tx, ty, cat = data(axis, task, rows, seed)
        if axis in _MORE_ROWS:
            share = _MORE_ROWS_SHARE[axis] or 24 / (2 * rows)
            count = max(len(ty), int(math.ceil(JUDGED_RARE_ROWS / share)))
            _DATA[key] = _MORE_ROWS[axis](count, rows, seed + 104729)
        elif axis == "balanced" and task == "rank":
            jx, jy = kit.synthetic("rank", n=max(len(ty), JUDGED_ORDER_ROWS), seed=seed + 104729)
            _DATA[key] = (np.ascontiguousarray(jx), jy)
        else:
            _DATA[key] = (tx, ty)
    return _DATA[key]


def _design(x, cat):
    flags = list(cat) + [False] * (x.shape[1] - len(cat))
    numeric = [j for j in range(x.shape[1]) if not flags[j]]
    z = np.nan_to_num(x[:, numeric], nan=0.0, posinf=0.0, neginf=0.0)
    return np.column_stack([np.ones(len(x)), z])


def _glm(a, target, link, ridge=1.0, steps=12):
    """Coefficients of a ridge GLM by Newton steps: "identity", "logit" or "log" link."""
    coef = np.zeros(a.shape[1])
    penalty = ridge * np.eye(a.shape[1])
    penalty[0, 0] = 0.0
    for _ in range(steps if link != "identity" else 1):
        eta = np.clip(a @ coef, -30, 30)
        if link == "logit":
            mu = 1 / (1 + np.exp(-eta))
            w = mu * (1 - mu)
        elif link == "log":
            mu = np.exp(eta)
            w = mu
        else:
            mu, w = eta, np.ones(len(eta))
        hessian = (a * w[:, None]).T @ a + penalty
        coef = coef - np.linalg.solve(hessian, a.T @ (mu - target) + penalty @ coef)
    return coef


# The share of the link-scale linear fit an informative init_score takes: enough to inform the
# start, well short of a score the trees would have to undo.
INIT_SHARE = 0.5


def init_maker(axis, task, x, y, cat):
    """A function of rows giving an informative initial score on the margin scale: the known
    first cut of the quadrant classes, else INIT_SHARE of a ridge GLM of the labels on the
    numeric columns (one-against-the-rest logits, centred, for "multiclass") on top of the
    constant start."""
    if task == "multiclass" and axis.startswith("quadrants"):
        return kit.quadrant_init_score
    design = _design(x, cat)
    scale = np.abs(design).max(axis=0)
    scale[scale == 0] = 1.0
    a = design / scale
    if task == "multiclass":
        k = kit.class_count(y)
        coefs = np.column_stack([_glm(a, (y == c).astype(float), "logit") for c in range(k)])
        coefs[1:] *= INIT_SHARE
        start = kit.starting_margins(task, y)[:k]

        def score(rows):
            logits = (_design(rows, cat) / scale) @ coefs
            logits = logits - logits.mean(axis=1, keepdims=True) + (start - start.mean())
            return logits.ravel()
        return score
    if task == "poisson":  # least squares on log counts, recentred on the constant start
        coef = _glm(a, np.log(y + 0.5), "identity")
        centre = float(np.mean(a @ coef))
        start = float(kit.starting_margins(task, y)[0])
        return lambda rows: start + INIT_SHARE * ((_design(rows, cat) / scale) @ coef - centre)
    link = "identity" if task == "regression" else "logit"
    target = (y > 0.5).astype(float) if link == "logit" else y
    coef = _glm(a, target, link)
    coef[1:] *= INIT_SHARE
    return lambda rows: (_design(rows, cat) / scale) @ coef


TRAINING_PROBES = 300


def probe_rows(x, cat, count=200):
    """Rows the walks must agree on beyond the training rows: each categorical column given
    unseen levels, values between and next to levels, and missing values in turn; some numeric
    values far outside the training range."""
    rows = np.array(x[:count], copy=True)
    odd = [-1.0, np.nan, 1e6, 0.5, 2.4999999, 3.0000001, 1e-9, float(np.nanmax(x) + 7)]
    for j, is_cat in enumerate(cat):
        if is_cat:
            levels = np.unique(x[:, j][np.isfinite(x[:, j])])
            top = float(levels.max()) if len(levels) else 0.0
            values = odd + [top + 1, top + 0.5, top - 1e-9]
            rows[:, j] = np.resize(values, count)
    numeric = [j for j in range(x.shape[1]) if j >= len(cat) or not cat[j]]
    for i, j in enumerate(numeric):
        rows[i::len(numeric) + 3, j] = (1e6, -1e6, np.nan)[i % 3]
    return np.ascontiguousarray(np.vstack([x[:TRAINING_PROBES], rows]))


# ---------------------------------------------------------------------------------------------
# Fits


@dataclass
class Fit:
    model: object
    train: np.ndarray  # served predictions, training rows
    test: np.ndarray  # served predictions, held-out rows
    init: object  # the training rows' init_score, or None
    test_init: object
    rounds: int
    options: dict
    judged: np.ndarray = None  # served predictions, the rows held-out comparisons judge on


def judged_by_order(task, options):
    """Binary fits whose option trades calibration for order (the focal weight)."""
    return task == "binary" and bool(kit.JUDGED_BY_ORDER & options.keys())


# The stride of the "rank" gradients' partner walk (the golden-ratio multiplier of Knuth's
# hashing): row i's counter is i times it, modulo 2^64.
PARTNER_STRIDE = 2654435761

_PAIRS = {}


def trained_pairs(y):
    """(relevant row, other row) of every row's own pair, as the "rank" gradients pair them: row
    i against the row of the other class at position (i x PARTNER_STRIDE mod 2^64) mod (that
    class's size) of its list in row order, the same partner every round."""
    relevant = np.flatnonzero(y > 0.5)
    other = np.flatnonzero(~(y > 0.5))
    key = (len(y), relevant.tobytes())
    if key not in _PAIRS:
        counter = np.arange(len(y), dtype=np.uint64) * np.uint64(PARTNER_STRIDE)
        positive = y > 0.5
        mine = np.arange(len(y))
        partner = np.where(positive, other[(counter % np.uint64(len(other))).astype(np.int64)],
                           relevant[(counter % np.uint64(len(relevant))).astype(np.int64)])
        _PAIRS[key] = (np.where(positive, mine, partner), np.where(positive, partner, mine))
    return _PAIRS[key]


def pair_loss(y, prediction):
    """The pairwise logistic loss "rank" trains: the mean over its n pairs, each row with its
    one partner of the other class (trained_pairs), of log(1 + exp(-(f_relevant - f_other))).
    A fit lowers these pairs' loss, not the loss of every (relevant, other) pair: on a small
    training set the all-pairs loss of the training rows behaves like a held-out loss (it can
    climb while the trained pairs' loss falls), and the held-out rows' 1 - AUC judges that."""
    if not np.any(y > 0.5) or np.all(y > 0.5):  # one class: the gradients are logistic
        return float(np.mean(np.logaddexp(0.0, prediction) - (y > 0.5) * prediction))
    relevant, other = trained_pairs(y)
    return float(np.mean(np.logaddexp(0.0, prediction[other] - prediction[relevant])))


def every_pair_loss(y, prediction, most=20000):
    """The same loss over every (relevant, other) pair, or a fixed sample of `most` of them."""
    relevant = np.flatnonzero(y > 0.5)
    other = np.flatnonzero(~(y > 0.5))
    if len(relevant) * len(other) <= most:
        i, j = np.meshgrid(relevant, other, indexing="ij")
        i, j = i.ravel(), j.ravel()
    else:
        rng = np.random.default_rng(0)
        i, j = rng.choice(relevant, most), rng.choice(other, most)
    return float(np.mean(np.logaddexp(0.0, prediction[j] - prediction[i])))


def fit_loss(task, options, y, prediction, held_out=False):
    """The loss of I1, I3 and I5: the recorded metric on the training or held-out rows; for
    "rank" the pair loss it trains on the training rows and 1 - AUC on the held-out ones; for
    the focal weight 1 - AUC."""
    if task == "rank":
        return kit.training_loss("rank", y, prediction) if held_out else pair_loss(y, prediction)
    if judged_by_order(task, options):
        return kit.training_loss("rank", y, prediction)
    return kit.recorded_loss(task, y, prediction)


def make_fit(model_class, case, variant, sizes, early=None, rounds=None, with_init=None,
             vertical=None):
    """One fit of the case's family and run (with the run's `variant` options). `early`: the
    patience (None: the run's), `rounds`: the rounds (None: the run's)."""
    x, y, tx, ty, cat = data(case.axis, case.task, sizes.rows)
    options = {**case.family.opts, **variant}
    if cat and "cat_features" not in options:
        options["cat_features"] = cat
    run = case.run
    if vertical if vertical is not None else run == "vertical_init":
        options["vertical_init"] = True
    kwargs = {}
    if run == "early_stop":
        kwargs.update(eval_x=tx, eval_y=ty)
        options["early_stopping_rounds"] = sizes.patience if early is None else early
    jx, _ = judging_data(case.axis, case.task, sizes.rows)
    init = test_init = judged_init = None
    if with_init if with_init is not None else run == "init_score":
        make = init_maker(case.axis, case.task, x, y, cat)
        init, test_init, judged_init = make(x), make(tx), make(jx)
        kwargs["init_score"] = init
        if run == "early_stop":
            kwargs["eval_init_score"] = test_init
    if rounds is None:
        rounds = {"early_stop": sizes.early_rounds, "rounds300": sizes.long_rounds}.get(
            run, sizes.rounds)
    model = model_class(task=case.task, seed=3, **options)
    model.fit(x, y, rounds, **kwargs)
    served = (model.predict(x, init_score=init) if init is not None else model.predict(x))
    served_test = (model.predict(tx, init_score=test_init) if test_init is not None
                   else model.predict(tx))
    served_judged = served_test if jx is tx else (
        model.predict(jx, init_score=judged_init) if judged_init is not None
        else model.predict(jx))
    return Fit(model, np.asarray(served), np.asarray(served_test), init, test_init, rounds,
               options, np.asarray(served_judged))


# ---------------------------------------------------------------------------------------------
# The invariants. Each returns (checked, violation detail or "").


def _rel(a, b):
    return abs(a - b) / max(abs(a), abs(b), 1e-300)


def trees_per_round(fit):
    model = fit.model
    trees = model.n_trees()
    if "early_stopping_rounds" in fit.options:
        history = model.val_loss_history()
        best = int(np.argmin(history)) + 1 if history else 0
        kept = model.best_tree_count() or trees
        return kept // best if best and kept % best == 0 else None, trees
    return (trees // fit.rounds if trees % fit.rounds == 0 else None), trees


def check_rounds(case, fit, y, x):
    """I1: the served training loss against its lowest over the rounds."""
    model, task = fit.model, case.task
    per_round, trees = trees_per_round(fit)
    step = per_round or 1
    counts = list(range(step, trees + 1, step)) or [0]
    if task == "multiclass":
        if len(counts) > 60:
            counts = counts[::math.ceil(len(counts) / 60)] + [counts[-1]]
        kw = {} if fit.init is None else dict(init_score=fit.init)
        walks = [np.asarray(model.predict_truncated(x, c, **kw)) for c in counts]
    else:
        kw = {} if fit.init is None else dict(init_score=fit.init)
        flat = np.asarray(model.predict_checkpoints(x, counts, **kw))
        walks = flat.reshape(len(counts), len(y))
    losses = [fit_loss(task, fit.options, y, w) for w in walks]
    served = fit_loss(task, fit.options, y, fit.train)
    lowest = min(losses + [served])
    at = int(np.argmin(losses))
    # 1 - AUC near a perfect order moves by a few swapped pairs: a fixed slack of ORDER_SLACK.
    slack = ORDER_SLACK if judged_by_order(task, fit.options) else 1e-12
    if not np.isfinite(served) or served > LOSS_RATIO * lowest + slack:
        return True, (f"last {served:.5g} is {served / lowest if lowest else float('inf'):.2f}x "
                      f"the lowest {lowest:.5g} (at {counts[at]} of {trees} trees)")
    return True, ""


# Options whose pass reworks the model once, after its last round: the refinement, the extra
# leaf splits, the soft bandwidth and the corrective block refit. A fit of R rounds runs it on R
# rounds' trees, so a longer fit's entry for round R (its trees before any pass) is not what the
# R-round fit serves. The fit judges the pass on the evaluation rows and records the served
# model's loss at the round it serves (the kept round with early stopping, else the last): I2
# checks those entries and every earlier one exactly; I2p reports the other rounds' entries.
ONE_PASS_AFTER_ROUNDS = ("n_refine", "n_leaf_splits", "soft_leaf_bandwidth",
                         "corrective_block_refit")


def reworked_after_rounds(options):
    return any(options.get(name) for name in ONE_PASS_AFTER_ROUNDS)


def kept_round(history):
    """The round early stopping keeps: the first whose loss is strictly below every earlier one
    and the lowest (the first round when no loss is finite)."""
    best, at = np.finfo(float).max, 0
    for i, loss in enumerate(history):
        if loss < best:
            best, at = loss, i
    return at + 1


def check_validation(model_class, case, variant, sizes, fit, ty):
    """I2: the recorded evaluation losses are the served models'; I2k: early stopping keeps the
    model of the best recorded loss; I2p (options of ONE_PASS_AFTER_ROUNDS): the rounds other
    than the served one record their trees before the pass."""
    model = fit.model
    history = list(model.val_loss_history())
    if not history:
        return {"I2": "no validation history with an evaluation set"}
    metric = fit.options.get("eval_metric", "auto")
    passes = reworked_after_rounds(fit.options)
    problems, before_pass = [], []
    kept = kit.recorded_loss(case.task, ty, fit.test, metric)
    best = min(history)
    kept_problem = "" if _rel(kept, best) <= RELATIVE else (
        f"kept model's evaluation loss {kept:.6g}, best recorded {best:.6g} "
        f"(round {int(np.argmin(history)) + 1} of {len(history)})")
    served_round = kept_round(history)
    rounds = {1, (len(history) + 1) // 2, len(history)} | ({served_round} if passes else set())
    for r in sorted(rounds):
        again = make_fit(model_class, case, variant, sizes, early=0, rounds=r)
        served = kit.recorded_loss(case.task, ty, again.test, metric)
        prefix = list(again.model.val_loss_history())
        found = problems if not passes or r == served_round else before_pass
        if _rel(served, history[r - 1]) > RELATIVE:
            found.append(f"round {r}: recorded {history[r - 1]:.6g}, served {served:.6g} "
                         f"(relative {_rel(served, history[r - 1]):.2g})")
        if prefix != history[:r]:
            found.append(f"round {r}: the {r}-round fit's history differs from the longer one's")
        if passes:
            # The R-round fit's own last entry is its served model's; every other entry is the
            # longer fit's, but for the longer fit's served round, which records its model.
            if len(prefix) != r or _rel(served, prefix[-1]) > RELATIVE:
                problems.append(f"round {r}: the {r}-round fit records {prefix[-1]:.6g} last, "
                                f"serves {served:.6g}")
            rounds_alike = [i for i in range(r - 1) if i != served_round - 1]
            if [prefix[i] for i in rounds_alike] != [history[i] for i in rounds_alike]:
                problems.append(f"round {r}: the {r}-round fit's history differs from the "
                                f"longer one's before its last round")
    found = {"I2": "; ".join(problems), "I2k": kept_problem}
    if passes:
        found["I2p"] = "; ".join(before_pass)
    return found


def check_offset(model_class, case, variant, sizes, fit, y, x, judged_y):
    """I3: the offset helps as much as it should; I3o: `predict` adds it once."""
    problems = []
    without = make_fit(model_class, case, variant, sizes, with_init=False, vertical=False)
    with_loss = fit_loss(case.task, fit.options, y, fit.train)
    without_loss = fit_loss(case.task, fit.options, y, without.train)
    held = fit_loss(case.task, fit.options, judged_y, fit.judged, held_out=True)
    held_without = fit_loss(case.task, fit.options, judged_y, without.judged, held_out=True)
    slack = ORDER_SLACK if judged_by_order(case.task, fit.options) else 1e-12
    ratio = with_loss / without_loss if without_loss else float("inf")
    # A start nearer the labels leaves the trees less to fit, and so less noise: a training
    # loss above the fit's without the offset counts only where the held-out loss is no lower.
    judged = enough_held_out(case.task, judged_y)
    if not np.isfinite(with_loss) or (with_loss > LOSS_RATIO * without_loss + slack
                                      and not (judged and held < held_without)):
        problems.append(f"training loss {with_loss:.5g} with the offset, {without_loss:.5g} "
                        f"({ratio:.2f}x) without; held out {held:.5g} against {held_without:.5g}")
    elif judged and not held <= LOSS_RATIO * held_without + slack:
        problems.append(f"held-out loss {held:.5g} with the offset, {held_without:.5g} "
                        f"({held / held_without if held_without else float('inf'):.2f}x) "
                        f"without")
    found = {"I3": "; ".join(problems)}
    if fit.init is not None:
        problems = []
        zero = np.asarray(fit.model.predict(x, init_score=np.zeros_like(fit.init)))
        given = fit.train
        if case.task == "poisson":
            added = np.log(given) - np.log(zero)
        else:
            added = given - zero
        worst = np.max(np.abs(added - fit.init) / np.maximum(1.0, np.abs(fit.init)))
        found["I3o"] = "" if worst <= 1e-9 else (
            f"predict adds init_score with an error of {worst:.3g}")
    return found


def margin_problem(task, y, prediction, init):
    """Margins beyond what the labels justify (I5); empty when there are none."""
    if not np.all(np.isfinite(prediction)):
        return "non-finite predictions"
    offset = 0.0 if init is None else float(np.max(np.abs(init)))
    if task == "regression":
        spread = np.abs(y - y.mean()).max() + offset
        worst = np.abs(prediction - y.mean()).max()
        return f"prediction {worst:.4g} from the mean label" if worst > 2 * spread + 1e-9 else ""
    if task == "poisson":
        top = prediction.max()
        return (f"predicted mean {top:.4g} (largest count {y.max():.4g})"
                if top > (2 * y.max() + 1) * math.exp(min(offset, 50)) else "")
    if task == "multiclass":
        k = kit.class_count(y)
        shares = np.bincount(y.astype(int), minlength=k) / len(y)
        rarest = max(shares[shares > 0].min(), 0.5 / len(y))
        m = prediction.reshape(-1, k)
        worst = np.abs(m - m.mean(1, keepdims=True)).max()
    else:
        rate = float(np.mean(y > 0.5))
        rarest = max(min(rate, 1 - rate), 0.5 / len(y))
        worst = np.abs(prediction).max()
    bound = abs(math.log(rarest / (1 - rarest))) + MARGIN_UNITS + offset
    return f"margin {worst:.4g} past the bound {bound:.3g}" if worst > bound else ""


def start_loss(case, fit, y):
    task = case.task
    if fit.init is not None:
        start = fit.init
    elif task == "rank":
        start = np.zeros(len(y))
    else:
        start = kit.starting_margins(task, y)
    if task == "poisson":
        start = np.exp(start)
    return fit_loss(task, fit.options, y, start)


# The held-out comparisons need this many held-out rows of the rarest class: the loss of a
# handful of rows moves by multiples with one of them.
HELD_OUT_RARE_ROWS = 10


def enough_held_out(task, ty):
    if task == "regression":
        return True
    if task == "poisson":
        return int(np.sum(ty > 0)) >= HELD_OUT_RARE_ROWS
    if task == "multiclass":
        counts = np.bincount(ty.astype(int))
        return int(counts[counts > 0].min()) >= HELD_OUT_RARE_ROWS
    positive = int(np.sum(ty > 0.5))
    return min(positive, len(ty) - positive) >= HELD_OUT_RARE_ROWS


def check_learns(case, fit, default_fit, y, judged_y):
    """I5: below the start, near the default held out, margins the labels justify."""
    found = {}
    loss = fit_loss(case.task, fit.options, y, fit.train)
    start = start_loss(case, fit, y)
    found["I5"] = "" if loss < start else (
        f"training loss {loss:.5g} not below the start's {start:.5g}")
    if default_fit is not None and enough_held_out(case.task, judged_y):
        held = fit_loss(case.task, fit.options, judged_y, fit.judged, held_out=True)
        reference = fit_loss(case.task, fit.options, judged_y, default_fit.judged, held_out=True)
        ratio = held / reference if reference else float("inf")
        found["I5h"] = "" if held <= HELD_OUT_RATIO * reference + 1e-12 else (
            f"held-out {held:.5g} is {ratio:.2f}x the default's {reference:.5g}")
    found["I5m"] = margin_problem(case.task, y, fit.train, fit.init)
    return found


def _where(bad, n_rows):
    rows = np.flatnonzero(bad.reshape(n_rows, -1).any(axis=1))
    return (f"on {int((rows < TRAINING_PROBES).sum())} training rows and "
            f"{int((rows >= TRAINING_PROBES).sum())} probe rows")


def check_walks(case, fit, probe):
    """I4: the raw walks give `predict`'s values; I4s: so does a vanishing soft bandwidth."""
    model = fit.model
    problems = []
    model.set_soft_predict_bandwidth(0.0)
    hard = np.asarray(model.predict(probe))
    trees = model.n_trees()
    walks = {"predict_with_tree_mask": model.predict_with_tree_mask(probe, b"\x01" * trees),
             "predict_pruned(0)": model.predict_pruned(probe, 0.0)}
    for name, values in walks.items():
        values = np.asarray(values)
        if case.task == "poisson":
            values = np.exp(values)
            bad = np.abs(values - hard) > 1e-12 * np.maximum(np.abs(hard), 1e-300)
        else:
            bad = values != hard
        bad &= ~(np.isnan(values) & np.isnan(hard))
        if bad.any():
            i = int(np.flatnonzero(bad)[0])
            problems.append(f"{name} differs {_where(bad, len(probe))} (first {values[i]:.6g} "
                            f"against {hard[i]:.6g})")
    model.set_soft_predict_bandwidth(1e-9)
    soft = np.asarray(model.predict(probe))
    err = np.abs(soft - hard) / np.maximum(1.0, np.abs(hard))
    bad = ~(err <= RELATIVE) & ~(np.isnan(soft) & np.isnan(hard))
    soft_problem = ""
    if bad.any():
        soft_problem = (f"soft bandwidth 1e-9 differs by up to {np.nanmax(err[bad]):.3g} "
                        f"{_where(bad, len(probe))}")
    return {"I4": "; ".join(problems), "I4s": soft_problem}


def check_saves(fit, folder, *rows):
    """I6: the model saves and loads back bit for bit."""
    try:
        kit.round_trip(fit.model, os.path.join(folder, "model.json"), *rows)
    except AssertionError as error:
        return True, f"round trip: {str(error).splitlines()[0][:160]}"
    return True, ""


# ---------------------------------------------------------------------------------------------
# One case


@dataclass
class Result:
    case: Case
    variant: dict
    checked: dict = field(default_factory=dict)  # invariant -> True
    violations: dict = field(default_factory=dict)  # invariant -> detail
    refused: str = ""

    @property
    def label(self):
        extra = ",".join(f"{k}={v}" for k, v in self.variant.items())
        return self.case.label + (f"|{extra}" if extra else "")


def variants(case):
    if case.run != "rounds300":
        return [{}]
    found = [{}]
    if "lambda_reg" not in case.family.opts:
        found += [dict(lambda_reg=0.0), dict(lambda_reg=0.01)]
    return found


_DEFAULTS = {}


def default_fit(model_class, case, variant, sizes):
    key = (case.task, case.axis, case.run, _freeze(variant), sizes)
    if key not in _DEFAULTS:
        reference = Case(Family("default", (), TASKS), case.task, case.axis, case.run)
        try:
            _DEFAULTS[key] = make_fit(model_class, reference, variant, sizes)
        except Exception:  # noqa: BLE001  (a refused default leaves nothing to compare with)
            _DEFAULTS[key] = None
    return _DEFAULTS[key]


def run_case(model_class, case, sizes):
    """The results of one case (one per variant of its run)."""
    x, y, tx, ty, cat = data(case.axis, case.task, sizes.rows)
    _, jy = judging_data(case.axis, case.task, sizes.rows)
    probe = probe_rows(x, cat)
    results = []
    for variant in variants(case):
        result = Result(case, variant)
        results.append(result)
        try:
            fit = make_fit(model_class, case, variant, sizes)
        except (ValueError, RuntimeError, TypeError, OverflowError) as error:
            result.refused = f"{type(error).__name__}: {str(error)[:120]}"
            continue
        reference = None if not case.family.options else default_fit(
            model_class, case, variant, sizes)
        checks = {"I1": lambda: check_rounds(case, fit, y, x)}
        if case.run == "early_stop":
            checks["I2"] = lambda: check_validation(model_class, case, variant, sizes, fit, ty)
        if case.run in ("init_score", "vertical_init"):
            checks["I3"] = lambda: check_offset(model_class, case, variant, sizes, fit, y, x, jy)
        checks["I5"] = lambda: check_learns(case, fit, reference, y, jy)
        with tempfile.TemporaryDirectory() as folder:
            checks["I6"] = lambda: check_saves(fit, folder, x, probe)
            checks["I4"] = lambda: check_walks(case, fit, probe)  # last: it sets the bandwidth
            for invariant, check in checks.items():
                try:
                    found = check()
                except (ValueError, RuntimeError, TypeError) as error:
                    found = {invariant: f"raised {type(error).__name__}: {str(error)[:120]}"}
                if isinstance(found, tuple):
                    found = {invariant: found[1]}
                for name, detail in found.items():
                    result.checked[name] = True
                    if detail:
                        result.violations[name] = detail
    return results


# I2k is early stopping's part of I2, I2p its rounds before a pass after the rounds, I3o the
# prediction's part of I3, I4s the soft walk of I4, I5h and I5m the held-out and
# margin parts of I5.
INVARIANTS = ("I1", "I2", "I2k", "I2p", "I3", "I3o", "I4", "I4s", "I5", "I5h", "I5m", "I6")
