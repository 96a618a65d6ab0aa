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

    python3 bench/option_sweep.py                  # every family, 40,000 rows a set
    python3 bench/option_sweep.py --rows 10000     # smaller sets
    python3 bench/option_sweep.py --only refit     # families whose name contains a word
    python3 bench/option_sweep.py --tasks poisson,multiclass

The module must be importable (`pip install .`, or PYTHONPATH pointing at a build).
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
import kit  # noqa: E402  (the families and data shapes of the test suite)

from orvane import OrvaneModel  # noqa: E402

ROUNDS = 100


def split_shape(shape, task, rows):
    """Training and test halves of one generated set of 2 x rows rows."""
    x, y, cat = shape(task, n=2 * rows) if shape is not kit.rare else shape(task)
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


def run(task, options, data):
    """Test predictions and fit seconds of one option set."""
    (x, y), (tx, _), cat = data
    extra = {"cat_features": cat} if cat else {}
    model = OrvaneModel(task=task, seed=3, **extra, **options)
    start = time.perf_counter()
    model.fit(x, y, ROUNDS)
    seconds = time.perf_counter() - start
    return model.predict(tx), seconds


def score(task, options, data, prediction):
    if not np.all(np.isfinite(prediction)):
        return float("inf")
    return metric(task, options, data[1][1], prediction)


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=40000, help="training rows per set")
    parser.add_argument("--only", default="", help="families whose name contains this word")
    parser.add_argument("--tasks", default="", help="comma-separated tasks (default: all)")
    args = parser.parse_args()
    tasks = set(args.tasks.split(",")) if args.tasks else None

    data, defaults = {}, {}
    print(f"{'family':<16} {'task':<11} {'data':<10} {'options':<58} {'metric':>10} "
          f"{'x-default':>9} {'fit s':>8} {'x-default':>9}")
    for family, task, shape, options in cases():
        if (tasks and task not in tasks) or args.only not in family:
            continue
        key = (task, shape.__name__)
        if key not in data:
            data[key] = split_shape(shape, task, args.rows)
            defaults[key] = run(task, {}, data[key])
        prediction, seconds = run(task, options, data[key])
        value = score(task, options, data[key], prediction)
        base_value = score(task, options, data[key], defaults[key][0])
        base_seconds = defaults[key][1]
        print(f"{family:<16} {task:<11} {shape.__name__:<10} {str(options)[:58]:<58} "
              f"{value:>10.5g} {value / base_value if base_value else float('nan'):>9.2f} "
              f"{seconds:>8.3f} {seconds / base_seconds:>9.2f}", flush=True)


if __name__ == "__main__":
    main()
