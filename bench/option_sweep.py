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
    python3 bench/option_sweep.py --few-levels --only catpair --repeat 5   # one path, medians
    python3 bench/option_sweep.py --multiples      # option paths over the default, compare.py's fit

`--few-levels` fits, instead of the families, the option paths whose work once grew with the rows
beside the default fit on compare.py's few-levels binary shape at 250,000 training rows (seven
columns of 2 to 53 distinct values): there a fit's time goes to the passes over rows, so a path
that walks every row where a node's histogram or its own rows would do stands out. `--only`
keeps the paths whose options contain a word; `--repeat` fits each path and its default fit
several times, alternating, and shows the medians.

`--multiples` times the option paths that cost the most per node (the lookahead, the leaf splits,
refinement and linear leaves alone and together, the categorical pairs) against the default fit on compare.py's
"mixed 44k x 12" and "few levels 255k x 7" sets, at compare.py's settings (100 rounds, depth 6,
learning rate 0.3, 256 bins), default and path fits alternating `--pairs` times in one process;
it prints the median seconds of each and the ratio of the medians (the path's multiple of the
default fit). `--path` times one option set instead (Python keyword syntax, e.g.
`--path "lookahead_alpha=0.5"`); `--shape` keeps one of the two sets.

The module must be importable (`pip install .`, or PYTHONPATH pointing at a build).
"""

import argparse
import ast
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


def few_levels_rows(rows, repeat=1, only=""):
    """Each path's fit beside the default fit on the same columns. With repeat > 1 every path
    and its default are fitted repeat times, alternating, and the medians are shown, so that a
    load that comes and goes weighs on both alike. The paths over categorical columns also show
    their multiple of the default fit without them (`x-plain`), the fit compare.py times."""
    x, y, tx, ty = compare.few_levels(n_train=rows, n_test=rows // 5)
    data = {False: ((x, y), (tx, ty), None), True: ((x, y), (tx, ty), FEW_LEVELS_CATEGORICAL)}
    defaults = {key: default_run("binary", data[key]) for key in data}
    plain_seconds = []
    for options in [{}] + FEW_LEVELS_PATHS:
        if only not in str(options):
            continue
        key = "jit_catpair_enabled" in options
        seconds, base_seconds = [], []
        for _ in range(repeat):
            prediction, fitted, fit_seconds = run("binary", options, data[key])
            seconds.append(fit_seconds)
            if repeat > 1:
                base_seconds.append(run("binary", {}, data[key])[2])
                if key:
                    plain_seconds.append(run("binary", {}, data[False])[2])
        base = float(np.median(base_seconds)) if base_seconds else defaults[key][2]
        value = score("binary", options, ty, prediction)
        base_value = score("binary", options, ty, defaults[key][0])
        median = float(np.median(seconds))
        plain = float(np.median(plain_seconds)) if plain_seconds else defaults[False][2]
        print(f"{'few levels':<16} {'binary':<11} {'cat' if key else 'plain':<10} "
              f"{str(options)[:58]:<58} {value:>10.5g} {value / base_value:>9.2f} "
              f"{score('binary', options, y, fitted):>10.5g} {median:>8.3f} "
              f"{median / base:>9.2f}" + (f"   x-plain {median / plain:.2f}" if key else ""),
              flush=True)


# The per-node option paths timed by --multiples, each on the sets where it is slow: (options,
# shapes, whether the few-levels set's code columns are categorical).
MULTIPLE_PATHS = [
    (dict(lookahead_alpha=0.5), ("mixed", "few_levels"), False),
    (dict(n_leaf_splits=2), ("mixed",), False),
    (dict(n_refine=1), ("mixed",), False),
    (dict(leaf_linear=True), ("mixed",), False),
    (dict(n_leaf_splits=2, n_refine=1, leaf_linear=True), ("mixed",), False),
    (dict(jit_catpair_enabled=True), ("few_levels",), True),
]
MULTIPLE_SHAPE_NAMES = {"mixed": "mixed 44k x 12", "few_levels": "few levels 255k x 7"}


def compare_fit_seconds(x, y, options, categorical):
    """Seconds of one fit at compare.py's settings (orvane_model) with `options` on top."""
    extra = {"cat_features": categorical} if categorical else {}
    model = OrvaneModel(task="binary", max_depth=compare.DEPTH, learning_rate=compare.LEARNING_RATE,
                        num_bins=compare.BINS, lambda_reg=1.0, min_child_weight=1.0, seed=0,
                        **extra, **options)
    start = time.perf_counter()
    model.fit(x, y, compare.ROUNDS)
    return time.perf_counter() - start


def multiples_rows(paths, shapes, pairs):
    print(f"{'set':<22} {'options':<58} {'default s':>9} {'path s':>9} {'x-default':>9}")
    for shape in shapes:
        x, y, _, _ = getattr(compare, shape)()
        for options, path_shapes, cat in paths:
            if shape not in path_shapes:
                continue
            categorical = list(FEW_LEVELS_CATEGORICAL) if cat and shape == "few_levels" else None
            compare_fit_seconds(x, y, {}, categorical)  # the first fit of a set runs slower
            base, path = [], []
            for _ in range(pairs):
                base.append(compare_fit_seconds(x, y, {}, categorical))
                path.append(compare_fit_seconds(x, y, options, categorical))
            b, p = float(np.median(base)), float(np.median(path))
            print(f"{MULTIPLE_SHAPE_NAMES[shape]:<22} {str(options)[:58]:<58} {b:>9.3f} "
                  f"{p:>9.3f} {p / b:>9.2f}", flush=True)


def path_options(text):
    """Options from `--path`'s "name=value, name=value" (values as Python literals)."""
    options = {}
    for item in filter(None, (part.strip() for part in text.split(","))):
        name, _, value = item.partition("=")
        options[name.strip()] = ast.literal_eval(value.strip())
    return options


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=40000, help="training rows per set")
    parser.add_argument("--only", default="", help="families whose name contains this word")
    parser.add_argument("--tasks", default="", help="comma-separated tasks (default: all)")
    parser.add_argument("--few-levels", action="store_true",
                        help="time the row-heavy option paths on the few-levels shape")
    parser.add_argument("--repeat", type=int, default=1,
                        help="with --few-levels: fits per path, alternating with the default "
                             "fit, medians shown")
    parser.add_argument("--multiples", action="store_true",
                        help="time the per-node option paths against the default fit at "
                             "compare.py's settings")
    parser.add_argument("--path", default="",
                        help="with --multiples: one option set to time, e.g. 'lookahead_alpha=0.5'")
    parser.add_argument("--shape", choices=("mixed", "few_levels"),
                        help="with --multiples: only this set")
    parser.add_argument("--pairs", type=int, default=5,
                        help="with --multiples: alternating default and path fits per path")
    args = parser.parse_args()
    tasks = set(args.tasks.split(",")) if args.tasks else None
    if args.multiples:
        paths = MULTIPLE_PATHS
        if args.path:
            options = path_options(args.path)
            paths = [(options, ("mixed", "few_levels"),
                      "jit_catpair_enabled" in options)]
        shapes = [args.shape] if args.shape else ["mixed", "few_levels"]
        multiples_rows(paths, shapes, args.pairs)
        return

    data, defaults = {}, {}
    print(f"{'family':<16} {'task':<11} {'data':<10} {'options':<58} {'metric':>10} "
          f"{'x-default':>9} {'train':>10} {'fit s':>8} {'x-default':>9}")
    if args.few_levels:
        few_levels_rows(250_000 if args.rows == 40000 else args.rows, args.repeat, args.only)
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
