"""Every option family beside the default fit, on larger generated sets.

For each task and each option set of the test suite's soundness sweep (the families and data
shapes of tests/python/kit.py that tests/python/test_soundness.py runs, here at tens of
thousands of rows with a held-out test set of the same size), prints the test metric and the
fit time next to the default fit's on the same data, so a weak or slow option path shows at a
glance:

    metric    regression: mean squared error; binary: log-loss (1 - AUC for the focal weight);
              poisson: mean deviance up to a term of the labels; rank: 1 - AUC;
              multiclass: log-loss. Lower is better everywhere.
    x-default the option set's test metric and fit time over the default fit's.
    train     the same metric on the training half, beside the held-out one (a pass that refits
              leaves must not buy its training loss with the held-out one).

After the families come the second dimensions that single options at ordinary values hide: every
end pass and offset pass on top of an initial score (`init_score`, then given to `predict` too),
the vertical prior and DART; every leaf kind at `lambda_reg` 0 and 0.01; a panel of counts;
sparse high-cardinality id columns; and a tiny class that looks like a larger one, fitted for
300 rounds, whose rows give the training loss at 300 rounds over its lowest at 20, 50, 100 and
200 rounds (at most 1.1 when the fit keeps learning).

    python3 bench/option_sweep.py                  # every family, 40,000 rows a set
    python3 bench/option_sweep.py --rows 10000     # smaller sets
    python3 bench/option_sweep.py --only refit     # families whose name contains a word
    python3 bench/option_sweep.py --tasks poisson,multiclass
    python3 bench/option_sweep.py --few-levels     # the slow paths on 250,000 rows of few levels
    python3 bench/option_sweep.py --mixed --repeat 5   # the per-node paths on "mixed 44k x 12"

`--few-levels` fits, instead of the families, the option paths whose work once grew with the rows
beside the default fit on compare.py's few-levels binary shape at 250,000 training rows (seven
columns of 2 to 53 distinct values): there a fit's time goes to the passes over rows, so a path
that walks every row where a node's histogram or its own rows would do stands out.

`--mixed` times, instead of the families, the option paths whose per-node or per-leaf work grows
with the columns beside the default fit on compare.py's "mixed 44k x 12" binary shape, at
compare.py's settings (100 rounds, depth 6, learning rate 0.3, 256 bins): the lookahead, the end
passes of extra leaf splits, refinement and linear leaf terms each alone and together. With
`--repeat R` every path (the default fit included) is fitted R times in turn, one fit of each
path a round, and the medians are printed, so that a load on the machine falls on all of them
alike.

The module must be importable (`pip install .`, or PYTHONPATH pointing at a build).
"""

import argparse
import os
import sys
import time

# NumPy's BLAS threads would otherwise spin beside the fits' pool after the data are made.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402  (after the thread settings, which NumPy reads once)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
import kit  # noqa: E402  (the families and data shapes of the test suite)
import compare  # noqa: E402  (the real-data look-alike shapes)

from orvane import OrvaneModel  # noqa: E402

ROUNDS = 100


def split_shape(shape, task, rows):
    """Training and test halves of one generated set of 2 x rows rows."""
    fixed = shape in (kit.rare, kit.panel)  # shapes whose size the shape fixes
    x, y, cat = shape(task) if fixed else shape(task, n=2 * rows)
    half = len(y) // 2
    order = np.random.default_rng(99).permutation(len(y))
    train, test = order[:half], order[half:]
    return (x[train], y[train]), (x[test], y[test]), cat


def metric(task, options, y, prediction):
    if task == "binary" and kit.JUDGED_BY_ORDER & options.keys():
        return kit.training_loss("rank", y, prediction)
    if task == "multiclass":
        k = kit.class_count(y)
        if prediction.size != len(y) * k:  # a class absent from the test half
            return float("nan")
    return kit.training_loss(task, y, prediction)


# An initial score a caller might pass: a known part of the signal of the `mixed` shape.
INIT = "init_score"


def initial_scores(task, x):
    return np.clip(np.nan_to_num(x[:, 0]), -2.0, 2.0) * (0.5 if task != "regression" else 1.0)


def run(task, options, data):
    """Test predictions, training predictions and fit seconds of one option set."""
    (x, y), (tx, _), cat = data
    extra = {"cat_features": cat} if cat else {}
    options = dict(options)
    given = options.pop(INIT, False)
    model = OrvaneModel(task=task, seed=3, **extra, **options)
    start = time.perf_counter()
    if given:
        model.fit(x, y, ROUNDS, init_score=initial_scores(task, x))
    else:
        model.fit(x, y, ROUNDS)
    seconds = time.perf_counter() - start
    if given:
        return (model.predict(tx, init_score=initial_scores(task, tx)),
                model.predict(x, init_score=initial_scores(task, x)), seconds)
    return model.predict(tx), model.predict(x), seconds


def default_run(task, data):
    """The default fit that the multiples divide by, timed on its second run: the first fit after
    a set is made runs slower (fresh memory, threads the data's generation left busy), which
    would flatter every option path measured against it."""
    run(task, {}, data)
    return run(task, {}, data)


def score(task, options, labels, prediction):
    if not np.all(np.isfinite(prediction)):
        return float("inf")
    return metric(task, options, labels, prediction)


def cases():
    for family, options, family_tasks, shapes, _ in kit.FAMILIES:
        for task in family_tasks:
            for shape in shapes:
                yield family, task, shape, options
    for family, options, shapes, _ in kit.MULTICLASS:
        for shape in shapes:
            yield family, "multiclass", shape, options
    for options, _, pass_tasks in kit.PASSES:
        for task in pass_tasks:
            yield "end passes", task, kit.classes if task == "multiclass" else kit.mixed, options
    for family, options in kit.RARE:
        yield family, "multiclass", kit.rare, options
    yield from second_dimensions()


# The end passes and offset passes, each on top of what the model serves besides its trees.
SERVED_PASSES = [dict(n_refine=1), dict(n_leaf_splits=1), dict(n_leaf_splits=1, n_refine=1)]
SERVED_BY = [{INIT: True}, dict(vertical_init=True), dict(dart_rate=0.3)]
LEAF_KINDS = [dict(), dict(leaf_linear=True), dict(adaptive_leaf_experts=True),
              dict(leaf_median=True), dict(grow_policy="oblivious")]


def second_dimensions():
    for served in SERVED_BY:
        for task in ("regression", "binary"):
            yield "served base", task, kit.mixed, served
            for passes in SERVED_PASSES:
                yield "served passes", task, kit.mixed, {**served, **passes}
        yield ("served offsets", "binary", kit.catlevels,
               {**served, "cat_offset_smooth": 1.0, "cat_offset_passes": 4})
    for kind in LEAF_KINDS:
        for lam in (0.0, 0.01):
            for task in kit.SINGLE:
                yield "leaf ridge", task, kit.mixed, {**kind, "lambda_reg": lam}
    for options in (dict(adaptive_leaf_experts=True),
                    dict(adaptive_leaf_experts=True, lambda_reg=0.0)):
        yield "count panel", "poisson", kit.panel, options
    for task in ("binary", "rank"):
        for options in (dict(adam_beta2=0.99), dict(grad_momentum=0.5)):
            yield "sparse ids", task, kit.sparse, options


def rare_lookalike_rows(tasks):
    """The tiny look-alike class over 300 rounds: training loss at 300 rounds over its lowest."""
    checkpoints = (20, 50, 100, 200, 300)
    for task in ("binary", "multiclass"):
        if tasks and task not in tasks:
            continue
        for seed in (0, 2):
            x, y = kit.rare_lookalikes(seed)
            if task == "binary":
                y = (y == 6).astype(float)
            k = int(y.max()) + 1 if task == "multiclass" else 1
            model = OrvaneModel(task=task)
            start = time.perf_counter()
            model.fit(x, y, checkpoints[-1])
            seconds = time.perf_counter() - start
            losses = [kit.training_loss(task, y, np.asarray(model.predict_truncated(x, r * k)))
                      for r in checkpoints]
            print(f"{'rare lookalike':<16} {task:<11} {'seed ' + str(seed):<10} "
                  f"{'300 rounds: train loss / lowest':<58} {losses[-1]:>10.4g} "
                  f"{losses[-1] / min(losses):>9.2f} {'':>10} {seconds:>8.3f}", flush=True)


# The paths timed on the few-levels shape; its columns 2 and 6 (15 and 53 levels) are categorical
# for the paths that search over categories.
FEW_LEVELS_PATHS = [
    dict(lookahead_alpha=0.5),
    dict(n_leaf_splits=2, n_refine=1, leaf_linear=True),
    dict(jit_catpair_enabled=True),
    dict(leaf_eb=True, refine_every=10),
    dict(sparse_oblique_splits=True),
    dict(split_pessimism=0.5, signal_gate=1),
    dict(goss_top_rate=0.2, goss_other_rate=0.1),
]
FEW_LEVELS_CATEGORICAL = [False, False, True, False, False, False, True]


def few_levels_rows(rows):
    x, y, tx, ty = compare.few_levels(n_train=rows, n_test=rows // 5)
    data = {False: ((x, y), (tx, ty), None), True: ((x, y), (tx, ty), FEW_LEVELS_CATEGORICAL)}
    defaults = {key: default_run("binary", data[key]) for key in data}
    for options in [{}] + FEW_LEVELS_PATHS:
        key = "jit_catpair_enabled" in options
        prediction, fitted, seconds = run("binary", options, data[key])
        value = score("binary", options, ty, prediction)
        base_value = score("binary", options, ty, defaults[key][0])
        print(f"{'few levels':<16} {'binary':<11} {'cat' if key else 'plain':<10} "
              f"{str(options)[:58]:<58} {value:>10.5g} {value / base_value:>9.2f} "
              f"{score('binary', options, y, fitted):>10.5g} {seconds:>8.3f} "
              f"{seconds / defaults[key][2]:>9.2f}", flush=True)


# The paths timed on compare.py's "mixed 44k x 12" shape.
MIXED_PATHS = [
    dict(lookahead_alpha=0.5),
    dict(n_leaf_splits=2),
    dict(n_refine=1),
    dict(leaf_linear=True),
    dict(n_leaf_splits=2, n_refine=1, leaf_linear=True),
]


def mixed_rows(repeat):
    """Each path's test log-loss and median fit time beside the default fit's, at compare.py's
    settings; the paths are fitted in turn, `repeat` rounds of one fit each."""
    x, y, tx, ty = compare.mixed()
    settings = dict(max_depth=compare.DEPTH, learning_rate=compare.LEARNING_RATE,
                    num_bins=compare.BINS, lambda_reg=1.0, min_child_weight=1.0, seed=0)
    paths = [{}] + MIXED_PATHS
    seconds = [[] for _ in paths]
    predictions = [None] * len(paths)

    def run_once(options):
        return OrvaneModel(task="binary", **settings, **options)

    run_once({}).fit(x, y, compare.ROUNDS)  # the first fit after the data are made runs slower
    for _ in range(max(repeat, 1)):
        for k, options in enumerate(paths):
            model = run_once(options)
            start = time.perf_counter()
            model.fit(x, y, compare.ROUNDS)
            seconds[k].append(time.perf_counter() - start)
            predictions[k] = model.predict(tx)
    base_value = score("binary", {}, ty, predictions[0])
    base_seconds = float(np.median(seconds[0]))
    for k, options in enumerate(paths):
        value = score("binary", options, ty, predictions[k])
        median = float(np.median(seconds[k]))
        print(f"{'mixed 44k x 12':<16} {'binary':<11} {'plain':<10} {str(options)[:58]:<58} "
              f"{value:>10.5g} {value / base_value:>9.2f} {'':>10} {median:>8.3f} "
              f"{median / base_seconds:>9.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=40000, help="training rows per set")
    parser.add_argument("--only", default="", help="families whose name contains this word")
    parser.add_argument("--tasks", default="", help="comma-separated tasks (default: all)")
    parser.add_argument("--few-levels", action="store_true",
                        help="time the row-heavy option paths on the few-levels shape")
    parser.add_argument("--mixed", action="store_true",
                        help='time the per-node option paths on the "mixed 44k x 12" shape')
    parser.add_argument("--repeat", type=int, default=1,
                        help="fits of each path with --mixed (medians printed)")
    args = parser.parse_args()
    tasks = set(args.tasks.split(",")) if args.tasks else None

    data, defaults = {}, {}
    print(f"{'family':<16} {'task':<11} {'data':<10} {'options':<58} {'metric':>10} "
          f"{'x-default':>9} {'train':>10} {'fit s':>8} {'x-default':>9}")
    if args.few_levels:
        few_levels_rows(250_000 if args.rows == 40000 else args.rows)
        return
    if args.mixed:
        mixed_rows(args.repeat)
        return
    for family, task, shape, options in cases():
        if (tasks and task not in tasks) or args.only not in family:
            continue
        key = (task, shape.__name__)
        if key not in data:
            data[key] = split_shape(shape, task, args.rows)
            defaults[key] = default_run(task, data[key])
        prediction, fitted, seconds = run(task, options, data[key])
        (_, y), (_, ty), _ = data[key]
        value = score(task, options, ty, prediction)
        base_value = score(task, options, ty, defaults[key][0])
        base_seconds = defaults[key][2]
        print(f"{family:<16} {task:<11} {shape.__name__:<10} {str(options)[:58]:<58} "
              f"{value:>10.5g} {value / base_value if base_value else float('nan'):>9.2f} "
              f"{score(task, options, y, fitted):>10.5g} "
              f"{seconds:>8.3f} {seconds / base_seconds:>9.2f}", flush=True)
    if args.only in "rare lookalike":
        rare_lookalike_rows(tasks)


if __name__ == "__main__":
    main()
