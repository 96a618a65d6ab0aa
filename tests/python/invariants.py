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
# The reason of the expected held-out violations of the noise-free quadrant classes.
NOISE_FREE_DRAW = (
    "on noise-free quadrant classes the held-out log-loss (about 0.02) is a handful of rows in "
    "the gaps between training values at the two cuts, which no fit can place, times how sure "
    "the fit is elsewhere: in the sweep's draw every mode misclassifies the same 6 of 800 "
    "held-out rows, which carry 84 % to 99 % of the loss, and a fit that learned the training "
    "rows faster is surer. Over 10 draws scored on 40,000 fresh rows (40 rounds), the vector-leaf, "
    "coupled, refined and hetero fits average 0.63x to 0.68x the per-class fit's loss "
    "(0.10x to 1.38x by draw), the pair sequence 1.02x (0.34x to 1.64x), ordered trees 0.99x; "
    "at 300 rounds with lambda_reg 0.01 over 6 draws vector leaves 0.68x (up to 1.87x), the "
    "pair sequence 0.86x (up to 1.76x), ordered trees 1.04x (up to 1.16x), fold-ordered trees "
    "1.05x (up to 1.12x); the sweep's draw is among the worst for all of them")
# The reason of the expected offset violations of multiclass fits on the balanced and levels axes.
MULTICLASS_OFFSET_START = (
    "the offset (half a ridge GLM's one-against-the-rest logits) leaves the trees less of the "
    "training rows to fit: the per-class fit itself ends 1.08x to 1.20x its training loss "
    "without it on the balanced classes (held out 0.96x to 1.01x) and 1.02x to 1.13x on the "
    "levels; label_smooth (1.14x to 1.19x on its own smoothed loss too), ncl_lambda, coupled "
    "leaves and fold-ordered trees end 1.12x to 1.23x with a held-out loss 1.00x to 1.03x, a "
    "hair above, so the exemption for a lower held-out loss misses them")
# The reason of the expected held-out violations of oblivious multiclass trees at 300 rounds.
OBLIVIOUS_KEEPS_FITTING = (
    "an oblivious level's test splits every node, and with lambda_reg > 0 each leaf keeps its "
    "Newton value however few rows it holds, so the trees go on fitting the training rows "
    "after depth-wise trees stop at min_child_weight: on three smooth classes (800 rows, 3 "
    "draws) the held-out log-loss of oblivious trees, per class or vector-leaf, is the "
    "default's at 20 rounds (0.40 against 0.39) and 1.6x to 1.9x it at 300 (0.61 to 0.76 by "
    "lambda_reg). The README advises early stopping")


# DART on "rank" where few rows are relevant.
_RANK_DART_REDRAWS = (
    "DART drops about a tenth of the trees each round, grows the new tree on the pair gradients "
    "at the scores without them (common shift taken out, partners scored without the dropped "
    "trees, as every rank round) and gives it the dropped trees' weight over k + 1: on 12 or "
    "2.5 % relevant rows each drop exposes the few training positives again and each tree "
    "refits them (twelve: 18.6 leaves a tree against the default's 7.3, tree weights down to "
    "0.04), training 1 - AUC 0.0016 from round 10 while held out it stays 0.44 to 0.46, where "
    "the default's falls 0.45 (10 rounds) to 0.33 (300); held-out 1 - AUC at 300 rounds grows "
    "with the drop rate: 0.331, 0.357, 0.384, 0.458 at dart_rate 0, 0.01, 0.03, 0.1 (2.5 %: "
    "0.384 against 0.308 at 0.1); on \"binary\" over the same rows DART is no worse (0.301 "
    "against 0.322, 2.5 %: 0.318 against 0.333)")
# "rank" on 12 relevant rows: options that stop, shrink or vet the late trees.
_RANK_LATE_TREES_HELD = (
    "on 12 relevant rows of 4,000 the default \"rank\" fit orders its training positives by round "
    "10 (training 1 - AUC 0.003 to 0.005) and every one of its 200 trees after round 100 still "
    "splits (10 to 11.5 leaves), moving the held-out scores by a spread of 0.22 to 0.26: its "
    "held-out 1 - AUC keeps falling, 0.38 to 0.39 (10 rounds) to 0.28 to 0.29 (300; means over "
    "five draws of the data, 400 relevant held-out rows). These options are built to keep such "
    "late trees from moving the model: Stein leaves shrink a tree's leaves towards their common "
    "value when they differ by little more than the gradient noise, so the late trees (still 22 "
    "to 33 leaves) become constants that \"rank\" ignores and the scores at 300 rounds are those "
    "at 100 (held out 0.36 to 0.39 from round 40 on); adaptive trees' strict vetting refuses "
    "nearly every split (1.1 leaves a tree in the first 100, none after), so the model is its "
    "first few stumps (training 1 - AUC 0.22 to 0.24) and its held-out value is that of the "
    "draw, 0.20 to 0.55 (mean 0.29 to 0.36, the default 0.28 to 0.29); the median blend and the "
    "ordered trees' out-of-sample leaf values shrink the late trees' steps (held-out spread "
    "0.17 to 0.18 and 0.10 to 0.12) so they fall more slowly (0.40 to 0.34 and 0.38 to 0.41 to "
    "0.35). At round 10 they are the default's (0.87x to 1.06x, means over draws and "
    "lambda_reg); at 300 the mean ratio is 1.31x (Stein), 1.37x (with levels), 1.21x (median), "
    "1.23x (ordered), 1.19x (adaptive), single draws 1.08x to 1.51x and adaptive 0.61x to "
    "2.01x; at 800 rows a half 1.09x to 1.18x (adaptive 0.94x). The README advises early "
    "stopping or fewer rounds for \"rank\" on a few relevant rows")
# The signal gate on "rank" where every row is relevant.
_RANK_GATE_BALANCED = (
    "on the balanced \"rank\" rows the order is learnt in the first rounds and every tree after "
    "round 100 is a single leaf, for the default as for the gate: held-out 1 - AUC at 300 "
    "rounds is within 0.0001 of its value at round 10. The gate (signal_gate 1.0, "
    "split_pessimism 0.3) refuses the weaker splits of those first trees (2.0 leaves a tree "
    "against the default's 2.7 to 3.9 at 2,000 rows a half), so it stops at 0.0053 to 0.0059 "
    "against 0.0047 to 0.0049 (means over five draws, 20,000 held-out rows; mean ratio 1.17x, "
    "1.19x at 800 rows a half, single draws 0.92x to 1.45x; the sweep's draw at lambda_reg 0: "
    "0.0071 against 0.0052)")
# Early stopping on "rank" with eval_metric "auto".
_RANK_STOPS_ON_LOG_LOSS = (
    "eval_metric \"auto\" judges \"rank\" evaluation rows by the log-loss of its margins, "
    "which \"rank\" does not calibrate (its pair gradients have their common shift taken out): "
    "the evaluation log-loss stays near log 2 and follows the margins' spread, not their order. "
    "Without a ridge the first leaves on the few positives take large steps and it climbs from "
    "the first trees (twelve, 2,000 rows: 0.6935 to 0.6992 by round 11) and the fit keeps 1 "
    "tree: held-out 1 - AUC 0.612 where the same fit unstopped reaches 0.306 at 150 rounds, "
    "below the default's 0.361; oblivious trees without a ridge keep 12 (0.473, 0.314 "
    "unstopped); at 800 rows on 2.5 % it keeps 2 (0.435, 0.323 unstopped at 80) and "
    "leaf_trim_pct=0.1 on twelve flattens at 0.683 and keeps 13 (0.463, 0.356 unstopped), "
    "while the default's log-loss falls slowly over all the rounds, which it runs (0.691 to "
    "0.678 at 800 rows). eval_metric=\"auc\" on the 12 evaluation positives is no steadier: "
    "1 to 8 trees kept, held out 0.37 to 0.38 at 800 rows")


# The reason of the expected offset violations on the interacting levels.
_LEVELS_OFFSET = (
    "the levels axis's init_score (half a ridge fit on its one numeric column) takes 1 to 4 % "
    "of the start's loss, while the fit memorises the interacting levels (training MSE 2 to "
    "4 % of the start's, held-out MSE 70 to 100 %; binary held-out log-loss above the "
    "constant model's): two fits from starts that close end 0.81x to 1.16x apart in training "
    "loss over five seeds (mean 0.95x; default options, 800 rows), 0.87x to 1.08x at 2,000 "
    "rows, held out 0.91x to 1.11x; for regression the offset is a label shift, checked bit "
    "for bit. A start of the levels' main effects (10 to 30 % of the loss) gives 0.73x to "
    "1.07x (regression)")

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
    ("self_score_splits&task:binary&axis:sparse&run:rounds300", "I5m",
     "the score bands of the \"rank\" entry above on binary labels the sparse ids cannot "
     "predict: at the default lambda_reg over four draws (2,000 rows, 300 rounds) the largest "
     "margin is 20.6 to 22.3 (the bound 20.1 to 20.3) against the default's 9.1 to 10.5, the "
     "training log-loss 0.002 to 0.013 against 0.033 to 0.040, held out 5.4 to 6.0 against "
     "1.0 to 1.07 (its I5h entry: the option memorises the training rows)"),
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
    # The balanced axis has 5 % missing values in every column, so every split pays the
    # missing-value penalty 0.5 ln(1 + H) (3.3 on 800 rows of squared error): the default's trees
    # stop splitting after about 10 rounds (regression, Poisson; 10 to 50 for binary), when no
    # root gain is left above it, and its held-out loss stays where those rounds left it (the
    # best any of the paths below reaches on its way is within 10 % of it). The entries below
    # are paths that by their meaning keep splitting past that point, or reach it elsewhere.
    ("split_criterion=sign&task:binary", "I5h",
     "the sign of a binary gradient p - y is the label's whatever p is: every round grows the "
     "same partition (round 1's and round 300's put the rows in the same 32 leaves) and the "
     "rounds only refit its leaves, so the model is one tree's: held-out log-loss 0.43 against "
     "0.26 at 40 rounds, 0.54 at 300, 1.71 at 300 with lambda_reg 0"),
    ("split_criterion=sign&task:binary", "I5m",
     "the sign criterion isolates rows of one label in every round; with lambda_reg 0 such a "
     "pure leaf steps about learning_rate each round, so margins grow with the rounds (55 at "
     "300)"),
    ("split_criterion=sign&task:poisson", "I5h",
     "a count of 0 signs +1 whatever its mean: the sign keeps splitting where no gain is left, "
     "and at 300 rounds with lambda_reg 0 held-out deviance is 1.88 against 1.27"),
    ("split_criterion=sign&task:rank&axis:balanced", "I5h",
     "a \"rank\" row's pair gradient has its label's sign whatever the margins (-(1 - p) for a "
     "relevant row in each of its pairs, +(1 - p) for the other), so as for \"binary\" every "
     "round grows round 1's partition (20 to 36 leaves; round 300's are the same at the default "
     "lambda_reg) and the rounds only refit its leaves: the rows of a leaf share one score (31 "
     "distinct scores on the 20,000 judged rows) and the 5 to 7 leaves holding both labels (376 "
     "to 594 of the 800 rows) stay unordered; held-out 1 - AUC 0.031 after round 1 and 0.032 "
     "after 40 or 300 against the default's 0.010, 0.031 to 0.054 against 0.010 to 0.013 over "
     "five draws (2.7x to 4.9x), 0.041 (4.75x) at 300 rounds with lambda_reg 0.01, 0.014 against "
     "0.0073 with an offset; 1.75x to 8.9x with the missing values filled in, so not the "
     "missing-value penalty; at 2,000 rows a half 0.028 against 0.0062 (4.5x)"),
    ("split_criterion=sign&lambda_reg=0.01&task:rank&axis:balanced&run:rounds300", "I5m",
     "as at lambda_reg 0 (above) the sign criterion keeps cutting out leaves of rows already "
     "ranked and their Newton steps stay near a unit; the ridge 0.01 only slows the climb: "
     "largest margins 15.0 to 21.3 (800 rows a half) and 18.0 to 21.6 (2,000) over four draws "
     "after 300 rounds, against the default's 2.9 to 3.7 at the same lambda_reg"),
    ("phase_schedule&task:rank&axis:balanced", "I5h",
     "the schedule's first phase (depth-2 trees for the first 30 % of the rounds) is the whole "
     "fit here: its trees stop splitting after 11 to 13 trees (every gain below the "
     "missing-value penalty), before the full-depth phase starts, so the fit is bit for bit "
     "the max_depth=2 fit's; held-out 1 - AUC 0.0121 against 0.0086 (1.39x to 1.41x) at 300 "
     "rounds with lambda_reg 0 or 0.01 on the sweep's draw, 0.92x to 1.41x (mean 1.19x) over "
     "eight draws; at 2,000 rows a half, again the max_depth=2 fit, 0.0089 against 0.0062 "
     "(1.44x) in 60 rounds and 1.34x to 1.81x (mean 1.38x to 1.47x) over six draws: depth-2 "
     "trees cannot place the diagonal boundary as finely"),
    ("leaf_var_shrink&task:rank&axis:balanced&run:rounds300", "I5h",
     "the leaf correction's larger step (a tree takes about (2 - learning_rate) x learning_rate "
     "of the Newton step) separates the trained pairs sooner: the trees stop splitting after 4 "
     "trees against the default's 7 or 8 (every gain below the missing-value penalty), at "
     "another point; held-out 1 - AUC 0.0114 to 0.0117 against 0.0086 (1.32x to 1.34x) at 300 "
     "rounds with lambda_reg 0 or 0.01 on the sweep's draw, 0.92x to 1.45x (mean 1.20x) over "
     "eight draws, 1.02x to 1.04x on average with the missing values filled in; at 2,000 rows "
     "a half 5 trees against 8 to 10, 1.45x on the sweep's draw, 1.06x to 1.45x (mean 1.21x) "
     "over six"),
    ("adam_beta2&task:rank&axis:balanced", "I5h",
     "the per-row scaling (see the regression entry) moves where the trees stop splitting: 9 "
     "to 12 trees against the default's 7 to 9; held-out 1 - AUC 0.0136 against 0.0103 "
     "(1.32x) at 40 rounds on the sweep's draw, 0.92x to 1.32x (mean 1.08x) over eight draws, "
     "0.91x to 1.25x (mean 1.12x) with the missing values filled in; at 2,000 rows a half "
     "1.52x at 300 rounds with lambda_reg 0 on the sweep's draw, 0.89x to 1.52x (mean 1.13x "
     "to 1.25x) over six"),
    ("colsample_bytree&subsample_rate&task:rank&axis:balanced", "I5h",
     "the labels are a noiseless threshold of the signal 1.5 x0 - x1 + 0.5 [x2 > 0], so row and "
     "column samples have no noise to average out and only cost: a tree sees 3 of the 5 "
     "columns (x0 and x1, which the boundary needs together, in 3 trees of 10) and 70 % of the "
     "rows, and the trees split 13 to 20 times against the default's 7 or 8 before every gain "
     "falls below the missing-value penalty; held-out 1 - AUC 0.0121 to 0.0123 against 0.0086 "
     "(1.39x to 1.43x) at 300 rounds with lambda_reg 0 or 0.01 on the sweep's draw, 0.80x to "
     "1.43x (mean 1.15x to 1.17x) over eight draws, 1.32x to 1.38x on average with the missing "
     "values filled in (the default then keeps splitting); at 2,000 rows a half 1.50x at 60 "
     "rounds on the sweep's draw, 1.19x to 1.84x (mean 1.45x to 1.47x) over six draws"),
    ("grow_policy=oblivious&task:binary", "I5h",
     "the oblivious grower splits a level whenever its summed gain is positive, with no "
     "missing-value penalty and no split vetting: at 300 rounds it keeps splitting where the "
     "default's trees stopped (training log-loss 0.0035), held-out 0.38 to 0.42 against 0.26 "
     "to 0.28"),
    ("grow_policy=oblivious&task:binary", "I5m",
     "the same: 300 rounds of oblivious splits, margins 20.45 past the bound 20.2 at lambda_reg "
     "0.01"),
    ("grow_policy=oblivious&task:poisson", "I5h",
     "the oblivious grower pays no missing-value penalty: at 300 rounds with lambda_reg 0 or "
     "0.01 held-out deviance 1.76 to 1.91 against 1.27"),
    ("goss_top_rate&task:poisson", "I5h",
     "each kept small-gradient row stands for (1 - a) / b = 8 rows, in the gains and in "
     "min_child_weight alike: noise splits gain 8x against a penalty that grows as ln H, and a "
     "leaf can stand on an eighth of the hessian the default needs, where Poisson steps are "
     "large (held-out means of 400 to 2,400 where the largest count is 10, at lambda_reg 0.01 "
     "and 0); at 300 rounds "
     "held-out deviance 1.31x to 1.53x the default's (balanced), 1.5x to 3.25x (levels, where "
     "the default itself ends at 2.2x the constant model's), 1.32x (panel, lambda_reg 0.01)"),
    ("goss_top_rate&task:poisson&axis:levels", "I1",
     "each tree's leaves are fitted on the 30 % of rows the sample keeps: once the fit has "
     "memorised its rows (training deviance near 0.02 at lambda_reg 0, 500 rows) a tree moves "
     "the rows outside its sample about as often up as down, and the training deviance wanders "
     "between 0.019 and 0.031 over the last rounds"),
    ("goss_top_rate&task:regression&axis:levels", "I5h",
     "the rows standing for 8 let leaves of an eighth of the rows through on a set every fit "
     "memorises: held-out MSE 1.7x to 1.8x at 300 rounds with lambda_reg 0 or 0.01"),
    ("colsample_bytree&subsample_rate&task:regression&axis:balanced", "I5h",
     "the fit keeps what its first rounds learned (its trees stop splitting by round 20, as "
     "the default's do); with 3 of the 5 columns a tree, those rounds at learning_rate 0.3 fit "
     "other columns' noise: held-out MSE 0.25 to 0.39 over 8 seeds at lambda_reg 1 and 0.27 "
     "to 0.43 at 0, the default 0.26 and 0.23 whatever the seed"),
    ("use_bootstrap&task:binary", "I5h",
     "a bootstrap sample repeats rows, each adding its gradient and hessian as often as drawn, "
     "which raises the gain of a noise split against the missing-value penalty: 97 trees of "
     "300 split where the default's 12 and a 70 % sample without repeats' 37 do (lambda_reg "
     "0); held-out log-loss 0.29 to 0.36 over 8 seeds against 0.26 to 0.28 (0.27 without "
     "repeats); 1.33x to 1.41x on 12 positives of 500 rows"),
    ("use_bootstrap&task:regression&axis:levels", "I5h",
     "the same repeated rows on a set every fit memorises: held-out MSE 1.43x at lambda_reg 0 "
     "(500 rows)"),
    ("bagging_temperature&task:binary", "I5h",
     "each row weighs its gradient and hessian by a random -t ln u (mean 1, and the weights "
     "multiply up over a round's trees), which raises noise gains as repeated rows do: on 12 "
     "positives of 500 rows the positive leaves follow a few heavy rows, held-out log-loss "
     "0.212 against 0.152 at lambda_reg 0 and 0.01 (1.40x); on the balanced axis at 2,000 "
     "rows 0.34 to 0.36 against 0.26 (1.31x to 1.37x); within 1.3x on 800 rows"),
    ("goss_top_rate&task:binary&axis:levels", "I5m",
     "on the interacting levels every fit memorises its rows (the default's held-out "
     "log-loss ends at 1.7x to 1.9x the constant model's, margins 13 to 18): rows standing "
     "for 8 let leaves of fewer real rows through, margins 20.9 to 25.1 past the bound 20.2 "
     "(2,000 rows, 300 rounds)"),
    ("use_bootstrap&task:binary&axis:levels", "I5m",
     "the same with repeated rows: margins 21.7 past the bound 20.2 at lambda_reg 0.01 "
     "(2,000 rows, 300 rounds; the default's 17.5)"),
    ("jit_catpair_enabled&task:binary&axis:levels&run:rounds300", "I5m",
     "a categorical-pair split cuts on two columns' joint levels at once, which is the "
     "interacting levels' table itself, so the fit memorises its rows sooner: training "
     "log-loss 0.0015 to 0.0029 against the default's 0.0066 to 0.0084 over four draws (2,000 "
     "rows, 300 rounds, lambda_reg 0 and 0.01), and the largest margin climbs as the default's "
     "does, a little faster (6.5, 11.4, 16.8, 21.1, 23.4 at 20, 50, 100, 200, 300 trees "
     "against 5.8, 9.7, 12.7, 16.2, 18.2 at lambda_reg 0): 17.9 to 23.4 against the default's "
     "14.7 to 18.2, past the bound 20.0 to 20.2 on three draws of four at lambda_reg 0 and two "
     "at 0.01; held-out log-loss 1.24 to 1.39 against the default's 1.30 to 1.47, lower on "
     "three draws of four"),
    ("goss_top_rate&lambda_reg=0.0&task:rank&axis:levels&run:rounds300", "I5m",
     "the rows standing for 8 of the binary entry above, on the trained pairs: largest margins "
     "11.2 to 21.4 over four draws (2,000 rows, 300 rounds, lambda_reg 0) against the "
     "default's 9.9 to 12.2, past the bound 20.2 on the sweep's draw only; trained pairs' loss "
     "0.0069 to 0.0076 against 0.0060 to 0.0066, held-out 1 - AUC 0.32 to 0.37 against 0.33 to "
     "0.35"),
    ("subsample_rate&task:multiclass&axis:levels&run:rounds300", "I5m",
     "each class's tree is fitted on its own sample of the rows and moves the rows outside it "
     "by leaves fitted on others; on the interacting levels, where every fit memorises its "
     "rows, that keeps the late trees from settling: at round 300 a round still moves a row's "
     "margins by 0.080 on average against the default's 0.014 (trees of 3 to 6 leaves in "
     "both), and a row's margin for a class it is not, which its loss no longer holds once "
     "that class's probability is negligible, rides those steps outward at about 0.05 a tree, "
     "in and out of the sample alike (the rows outside it escape no bound). Centred margins 30 "
     "against 11 to 12 by default at lambda_reg 0 (800 rows, 300 rounds, seeds 0 and 1; 29 to "
     "31 against 13 to 18 at 2,000 rows), 20 with a 90 % sample and 33 to 34 with 50 %, 22 "
     "against 11 at the default lambda_reg; unchanged with the leave-one-out scores switched "
     "off (27 against 11) or min_child_weight 3 (31), 5.7 at learning_rate 0.03; held-out "
     "log-loss 3.2 against 2.9 (800 rows), 2.3 to 2.6 against 2.3 to 2.4 (2,000)"),
    ("colsample_bytree&subsample_rate&task:binary&axis:twelve", "I5h",
     "12 positives of 500 rows, each tree seeing 3 of 5 columns and 70 % of the rows: held-out "
     "log-loss 0.201 against 0.153 at lambda_reg 0.01 (1.31x)"),
    ("cyclic_features&task:regression&axis:balanced", "I5h",
     "a round grows one tree per column (5), each splitting on its one column and scaled by "
     "1/5 as the trees of a round are: the trees stop splitting by round 45 (the default's by "
     "round 10) with training MSE 0.13 against 0.08, held-out 0.33 against 0.23 at lambda_reg "
     "0 or 0.01 (0.30 against 0.26 at the default lambda_reg)"),
    ("cyclic_features&task:rank&axis:balanced", "I5h",
     "the signal 1.5 x0 - x1 + 0.5 [x2 > 0] is additive, so one column per tree can order it; "
     "what costs is learning each column's shape alone from pair gradients that sit at the "
     "boundary, which crosses every value of x0 and x1: a round grows one tree per column, 13 "
     "to 19 leaves each, cutting its column into fine intervals (x2, one step at 0 in the "
     "signal, 75 cuts in 40 rounds against the default's 11); the trees split until round 40 "
     "to 53 (the default's stop after 7 to 9 trees). Held-out 1 - AUC 0.020 to 0.023 against "
     "0.010 to 0.013 at 40 rounds over five draws (1.7x to 2.2x), 0.024 to 0.030 (2.3x to "
     "2.9x) at 300 rounds with lambda_reg 0 or 0.01; one-column trees of depth 2 give 1.1x to "
     "1.7x and greedy stumps (also additive) 1.0x to 1.75x; with the missing values filled in "
     "the two noise columns also get a tree each round: 1.8x to 6.7x, so not the missing-value "
     "penalty; at 2,000 rows a half 2.5x to 3.3x, 1.5x with an offset"),
    ("cyclic_features&task:regression&axis:levels&run:early_stop", "I5h",
     "one column per tree makes the model a sum of one-column functions, and the levels' "
     "labels are a table of levels that act only jointly: over four draws (2,000 rows, early "
     "stopping) the fit ends with 140 to 175 trees (28 to 35 rounds of 5) at training MSE 0.82 "
     "to 0.91 against the default's 0.16 to 0.22 (19 to 26 trees), held out 0.98 to 1.05 "
     "against 0.72 to 0.78 (1.31x to 1.38x on every draw)"),
    ("grad_clip=0.5&task:regression", "I5h",
     "each row's gradient is capped at 0.5 on labels of standard deviation 1.8, so a split's "
     "gain is bounded by the capped gradients: once a fifth of the rows are capped the best "
     "root gain (2.99 and 3.17 on x0, x1) is below the missing-value penalty (3.34) and the "
     "trees stop with training MSE 0.28 and a trend left on x0 and x1; held-out 0.44 to 0.48 "
     "against 0.23 to 0.26, 0.24 against 0.18 with an informative offset"),
    ("grad_clip=0.5&task:poisson", "I5h",
     "a count above its mean by more than 0.5 pulls as 0.5, so the fit tends to a Huber-like "
     "centre of each leaf's counts, below their mean for skewed counts, and learns large counts "
     "slowly: on the panel held-out deviance 2.66 against 1.74 at 40 rounds (1.97 and 1.97 at "
     "100, 1.90 against 2.24 at 300); on the balanced axis 1.30x to 1.39x (500 rows)"),
    ("grad_clip=0.5&task:poisson&run:init_score", "I5",
     "the same centre: from an informative offset near the counts' means the clipped gradients "
     "move the fit toward it, training deviance 1.37 at the start, 1.33 at round 5, 1.38 at "
     "round 30 (500 rows; 0.76 without the clip)"),
    ("grad_clip=0.5&task:binary&axis:lookalikes", "I1",
     "the 4 positive rows' gradients (below -0.5 while p < 0.5) pull as -0.5: the fit settles "
     "where the clipped gradients balance, not at the log-loss minimum it passes on the way "
     "(0.0164 at 300 trees against 0.0148 at 43, 1.11x)"),
    ("dart_rate&task:regression", "I5h",
     "DART fits each tree to what the dropped trees carried, which keeps the gains above the "
     "missing-value penalty: all 300 trees split where the default's 10 do; held-out MSE 0.33 "
     "to 0.50 over 8 seeds against 0.23 to 0.26"),
    ("leaf_correction&task:poisson&axis:levels", "I5h",
     "the correction's larger step (next entry) on counts every fit memorises: held-out "
     "deviance 1.31x at 40 rounds (500 rows)"),
    ("leaf_correction&task:regression&axis:levels", "I5h",
     "the correction adds to each leaf the Newton step left from the margins that hold the "
     "tree, so a tree takes about (2 - learning_rate) x learning_rate of the Newton step (0.51 "
     "at 0.3): on a set every fit memorises (training MSE near 0 by round 40, the default's "
     "held-out 1.33 against the constant's 1.49) it memorises sooner, 1.33x at lambda_reg 0"),
    ("adam_beta2&task:regression&axis:balanced", "I5h",
     "the per-row scaling divides a row's gradient and hessian by the root of its running mean "
     "square, so rows far from the fit weigh less and the gains fall below the missing-value "
     "penalty sooner: 6 trees split against the default's 9, held-out 0.233 against 0.175 "
     "with an informative offset (0.325 against 0.262 without; 1.33x to 1.64x on 500 rows)"),
    # Starts that inform the fit little on rows the fit memorises: the training losses compared
    # are two noisy ends of the same road.
    ("axis:levels&run:init_score&task:regression", "I3", _LEVELS_OFFSET),
    ("axis:levels&run:init_score&task:binary", "I3", _LEVELS_OFFSET),
    ("axis:levels&run:init_score&task:poisson", "I3", _LEVELS_OFFSET),
    ("axis:levels&run:init_score&task:rank", "I3",
     "the same offset on the interacting levels (a ridge logit on the one numeric column, where "
     "the signal is a three-way table of the levels): held-out 1 - AUC with it 0.92x to 1.14x "
     "the fit's without it over six draws of the data (mean 0.99x; oblivious trees, 40 rounds), "
     "the default's 0.96x to 1.02x; the sweep's draw is the 1.14x"),
    ("refine_every&task:multiclass&axis:levels&run:init_score", "I3",
     "the levels axis's offset (entries above) with the periodic refit: over four draws (2,000 "
     "rows, 60 rounds) training loss 0.88x to 1.11x the fit's without the offset, held out "
     "0.97x to 1.03x, where the default's is 0.92x to 1.05x and 0.98x to 1.01x; the sweep's "
     "draw is the 1.11x"),
    ("phase_schedule&task:poisson&axis:panel&run:init_score", "I3",
     "the panel's start (a straight line in the previous count on the log scale, see the "
     "sampling entry) against the phase schedule's shallow first trees: training deviance 0.95x "
     "to 1.14x, held out 0.95x to 1.11x the fit's without it over six seeds (mean 1.01x; the "
     "default's 0.88x to 1.08x); the sweep's seed is the 1.14x"),
    ("cat_fold_evidence&task:binary&axis:levels&run:rounds300", "I5m",
     "on the interacting levels every binary fit memorises its rows at lambda_reg 0: over four "
     "draws (800 rows a half, 300 rounds) the default's largest margin is 15.3 to 20.1 (the "
     "bound 20.1), the out-of-fold evidence columns' 16.3 to 20.3, with a held-out log-loss "
     "lower than the default's on every draw (1.21 to 1.40 against 1.55 to 1.75)"),
    ("axis:balanced&run:vertical_init&task:regression", "I3",
     "the prior's nearer start leaves smaller gains against the missing-value price of the "
     "balanced axis's columns (5 % missing each), so fewer splits pass: at the test's size (500 "
     "rows, 30 rounds) over five draws the default's training MSE with the prior is 1.02x to "
     "1.19x its fit's without it, held out 0.71x to 1.04x; the out-of-fold evidence columns, "
     "heterogeneous trees, the adaptive blend and orthogonalised gradients alike (1.05x to "
     "1.31x training, 0.71x to 1.13x held out); the sweep's draw is the one where held out is "
     "not lower (1.04x to 1.13x)"),
    ("hetero_trees&task:poisson&axis:balanced&run:rounds300", "I5h",
     "every third tree of a round is an oblivious tree, which pays no missing-value price (see "
     "the oblivious Poisson entry): at the test's size, 300 rounds at lambda_reg 0.01, held-out "
     "deviance 1.70 against 1.30 (1.30x)"),
    ("auto_cat_interactions", "I2",
     "the pair search's auxiliary run has at most min(n_rounds, 15) trees (6 from 5,000 rows), "
     "so a fit of fewer rounds may choose other pair columns"),
    ("axis:levels&run:vertical_init&task:regression", "I3",
     "the vertical prior on the interacting levels (per-column bins of codes that only act "
     "jointly) against a memorising fit: training loss 0.66x to 1.24x the fit's without it over "
     "five seeds (default options, 800 rows), held out 0.95x to 1.03x"),
    ("axis:levels&run:vertical_init&task:binary", "I3",
     "the vertical prior on the interacting levels against a memorising fit: training loss "
     "0.95x to 1.12x the fit's without it over five seeds (default options), held out 0.97x to "
     "1.02x"),
    ("axis:lookalikes&task:binary", "I3",
     "four training rows of the look-alike class and tiny training losses (0.0006 to 0.002): "
     "the 2x of the prior or an offset with grad_momentum, oblivious, adaptive or lambda_schedule "
     "trees is 1.9 to 2.2 nats over 2,000 rows, 1.0 to 1.4 of them one positive row, on one seed "
     "of six (the others 0.88x to 1.09x); held out (3 rows) it is not judged"),
    ("axis:sparse&task:binary", "I3",
     "the fit memorises the sparse ids (training log-loss 0.1 to 0.3, held out 0.71 to 0.85, "
     "above the constant model's 0.69): two such fits end 0.92x to 1.18x apart in training loss "
     "over six seeds (default options), held out 0.98x to 1.02x"),
    ("phase_schedule&axis:balanced&task:binary&run:init_score", "I3",
     "from the nearer start every column with missing values (5 % here) pays its missing-value "
     "price against smaller gains, so fewer splits pass (221 -> 157 for the default): training "
     "loss 1.07x to 1.19x over six seeds, held out 0.92x to 0.98x for the default and 0.92x to "
     "1.02x under the phase schedule's shallow first trees; with the values filled in, 0.71x to "
     "1.15x"),
    ("self_score_splits&task:binary", "I3",
     "the trees split on the row's running margin, which holds the offset: with an offset the "
     "fit grows other trees, not the same trees from another start (its I3o and I5h say the "
     "same)"),
    ("self_score_splits&task:regression", "I3",
     "the trees split on the row's running margin, which holds the offset: with an offset the "
     "fit grows other trees, not the same trees from another start"),
    ("stein_levels&task:poisson&axis:panel&run:init_score", "I3",
     "Stein shrinkage pulls a leaf in by its noise over its signal, and a nearer start leaves "
     "less signal: training deviance 1.05x to 1.19x over six seeds (mean 1.11x), held out 0.91x "
     "to 1.02x (mean 0.99x)"),
    ("honest&task:poisson&axis:panel&run:init_score", "I3",
     "honest leaves are estimated on rows the splits did not use: training deviance 0.99x to "
     "1.11x over six seeds (mean 1.04x), held out 0.97x to 1.07x (mean 1.00x)"),
    ("vertical_init&run:init_score", "I3",
     "the fit without the init_score starts from the vertical prior: I3 compares two starts, "
     "and on 12 positive rows one of them wins"),
    ("binary_focus_gamma&axis:share2.5", "I5h",
     "the focal weight takes weight off the rows the fit gets right onto those it gets wrong, "
     "which among 50 noisy positives are mostly the noise: held-out 1 - AUC 0.83x to 1.34x the "
     "default's over twelve seeds (mean 1.10x) at 2,000 rows, 0.80x to 1.29x at 800 (mean "
     "1.06x); the sweep's seed is the 1.34x"),
    ("colsample_bytree=0.6&subsample_rate=0.7&axis:panel&run:init_score", "I3",
     "the panel's start is a straight line in the previous count on the log scale, a shape the "
     "trees only partly undo: held out, every fit from it bottoms out at a deviance of 1.64 to "
     "1.68 (two seeds, 120 rounds, with or without sampling), while from the constant start the "
     "sampled trees reach 1.51 to 1.61 and the unsampled ones 1.71 to 1.93; so the offset helps "
     "the fit that overfits and costs the one the sampling holds back (1.06x to 1.11x over six "
     "seeds at 800 rows, mean 1.09x; 1.04x at 2,000)"),
    ("fold_ordered=4&axis:share2.5&task:binary&run:init_score", "I3",
     "training loss 0.88x to 1.10x the fit's without the offset over six seeds (mean 1.01x), "
     "held out 0.99x to 1.04x: the sweep's seed sits at the top of that spread"),
    ("binary_focus_gamma&axis:twelve&run:init_score", "I3",
     "1 - AUC over 12 held-out positives (standard error near 0.13): 0.367 with the offset "
     "against 0.301 without"),
    # Multiclass.
    ("multi_output_tree&task:multiclass&axis:quadrants0", "I5h", NOISE_FREE_DRAW),
    ("multiclass_pair_sequence&axis:quadrants0", "I5h", NOISE_FREE_DRAW),
    ("ordered_boost&task:multiclass&axis:quadrants0", "I5h", NOISE_FREE_DRAW),
    ("fold_ordered&task:multiclass&axis:quadrants0", "I5h", NOISE_FREE_DRAW),
    ("grow_policy=oblivious&task:multiclass&run:rounds300", "I5h", OBLIVIOUS_KEEPS_FITTING),
    ("grow_policy=oblivious&task:multiclass&run:rounds300", "I5m", OBLIVIOUS_KEEPS_FITTING
     + "; at 2,000 rows and lambda_reg 0.01 their margins reach 25.5 (per class) and 27.4 "
     "(vector leaves). Without a ridge a leaf lighter than min_child_weight takes the step of "
     "min_child_weight, per class and vector-leaf alike, and the margins stay within 12"),
    ("multi_output_tree&ordered_boost&axis:levels&run:rounds300", "I5m",
     "on the interacting levels (a 40-level column beside three of 4 to 6 levels) every "
     "multiclass path learns the 2,000 training rows by heart over 300 rounds: at lambda_reg "
     "0.01 the per-class fit's margins reach 17 with a held-out log-loss of 2.28 (the "
     "constant's is 1.10), ordered vector-leaf trees' 19.7 to 21.9 by seed, held out 1.89 to "
     "1.97, below the per-class fit's"),
    ("hetero_trees&multi_output_tree&run:rounds300", "I5h",
     "every third tree of a round is an oblivious tree (see the oblivious entry above): on "
     "three smooth classes the held-out log-loss is the default's at 20 rounds and 1.26x it at "
     "300 (1.49x with lambda_reg 0.01)"),
    ("multiclass_pair_sequence&run:init_score", "I3",
     "each round's tree serves the two classes most confused per row of each, so where an "
     "offset errs between classes that never become the most confused, nothing takes the error "
     "back. From the quadrant offset (+6 on the two classes of each half of x0) these are "
     "always the two classes within a half, and the offset's gap between the halves, which the "
     "redrawn labels make wrong for 6 % of the rows, stays (5.6 after 30 rounds against the "
     "per-class trees' 4.7): training log-loss 2.4x to 2.8x the fit's without the offset, held "
     "out 1.3x. On the tiny look-alike classes the large class is never the most confused per "
     "row: with 2,000 rows its training loss is 16.6 nats with the offset against 6.1 without "
     "(1.32x over all classes; at 800 rows the offset helps, 0.59x)"),
    ("stein_leaves&task:multiclass&axis:quadrants&run:init_score", "I3",
     "the quadrant offset's +6 is about 2 units more confident across the halves of x0 than "
     "the redrawn labels allow, and Stein's shrinkage slows the trees that take it back: "
     "training 1.22x at 500 rows and 30 rounds, 1.11x at 800 and 40, 1.05x at 2,000 and 60; "
     "held out 1.02x to 1.05x"),
    ("honest&task:multiclass&run:init_score", "I3",
     "honest leaves are estimated on rows the splits did not use, so two fits from different "
     "starts differ by that noise: on the quadrant classes with the offset, over 4 seeds, "
     "training 1.00x to 1.11x and held out 1.02x to 1.11x the fit's without it"),
    ("label_smooth&task:multiclass&run:init_score", "I3", MULTICLASS_OFFSET_START),
    ("ncl_lambda&task:multiclass&run:init_score", "I3", MULTICLASS_OFFSET_START),
    ("multiclass_coupled_leaves&axis:levels&run:init_score", "I3", MULTICLASS_OFFSET_START),
    ("fold_ordered&task:multiclass&axis:levels&run:init_score", "I3", MULTICLASS_OFFSET_START),
    ("fold_ordered&task:multiclass&axis:lookalikes&run:init_score", "I3",
     "the offset (half a ridge GLM's one-against-the-rest logits) is another start for classes "
     "of 4 rows: the per-class fit's training loss ends 1.08x its fit's without it, the "
     "fold-ordered fit's 1.03x to 1.16x over 8 fold draws (mean 1.085x), while its held-out "
     "loss is lower in 7 of the 8 (mean 0.75x): too few held-out rows of those classes for the "
     "check to weigh"),
    # "rank" with DART on rare relevant rows, and "rank" stopped early on its evaluation log-loss
    ("dart_rate&task:rank&axis:twelve&run:rounds300", "I5h", _RANK_DART_REDRAWS),
    ("dart_rate&task:rank&axis:share2.5&run:rounds300", "I5h", _RANK_DART_REDRAWS),
    ("lambda_reg=0.0&task:rank&axis:share2.5&run:early_stop", "I5h", _RANK_STOPS_ON_LOG_LOSS),
    ("lambda_reg=0.0&task:rank&axis:twelve&run:early_stop", "I5h", _RANK_STOPS_ON_LOG_LOSS),
    ("leaf_trim_pct&task:rank&axis:twelve&run:early_stop", "I5h", _RANK_STOPS_ON_LOG_LOSS),
    # "rank" on 12 relevant rows where the options keep late trees from moving the model
    ("grow_policy=adaptive&task:rank&axis:twelve&run:rounds300", "I5h", _RANK_LATE_TREES_HELD),
    ("stein_leaves&task:rank&axis:twelve&run:rounds300", "I5h", _RANK_LATE_TREES_HELD),
    ("leaf_median_blend&task:rank&axis:twelve&run:rounds300", "I5h", _RANK_LATE_TREES_HELD),
    ("ordered_boost&task:rank&axis:twelve&run:rounds300", "I5h", _RANK_LATE_TREES_HELD),
    ("signal_gate&task:rank&axis:balanced&run:rounds300", "I5h", _RANK_GATE_BALANCED),
]

# (pattern, invariant, note): faults known and being mended elsewhere, to be emptied as the
# mends land.
KNOWN_OPEN = [
]


# (pattern, invariant, note): violations this sweep found beyond the known faults, not yet
# mended or explained; each is a fault to look into (or, once understood, an expected entry).
FOUND_OPEN = [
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
    # 1 - AUC of a start that already orders every training row is 0, a floor no fit can go
    # below: such a fit keeps I5 by staying there.
    at_floor = judged_by_order(case.task, fit.options) and start == 0.0 and loss == 0.0
    found["I5"] = "" if loss < start or at_floor else (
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
