"""Fit time of the "rank" objective on a 100,000 x 25 set, on 1 CPU and on 8 CPUs.

The set: three numeric columns with 100, 5,000 and 78,000 distinct values, 22 binary flags and
a binary relevance label. 100 rounds of depth 6. Every timing runs in a fresh interpreter pinned
with taskset to the first k CPUs, so the fit's pool sees k processors. The "binary" fit of the
same data is timed beside it as the plain logistic reference.

Several builds can be compared in one run: each --module DIR is a directory holding the built
module (build/rel of one checkout); the builds, tasks and CPU counts take turns within every
repeat and the table shows medians over the repeats.

    python3 bench/rank_fit.py --module build/rel
    python3 bench/rank_fit.py --module ../old/build/rel --module build/rel --repeats 9
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

N_ROWS = 100_000
N_FLAGS = 22
ROUNDS = 100
DEPTH = 6


def rank_set(seed=0):
    rng = np.random.default_rng(seed)
    n = N_ROWS
    few = rng.integers(0, 100, size=n).astype(np.float64)
    some = np.round(rng.normal(size=n) * 800.0) / 100.0  # about 5,000 distinct values
    many_values = rng.normal(size=78_000)
    many = np.concatenate([many_values, rng.choice(many_values, size=n - many_values.size)])
    rng.shuffle(many)
    rates = np.linspace(0.02, 0.6, N_FLAGS)
    flags = (rng.random((n, N_FLAGS)) < rates).astype(np.float64)
    x = np.column_stack([few, some, many, flags])
    signal = (0.02 * (few - 50.0) - 0.4 * np.abs(some) + 0.8 * many
              + flags[:, :6] @ np.array([0.9, -0.7, 0.5, 0.4, -0.3, 0.2]))
    y = (signal + rng.logistic(scale=0.8, size=n) > 0.5).astype(np.float64)
    return x, y


def child(task):
    from orvane import OrvaneModel

    x, y = rank_set()
    model = OrvaneModel(task=task, max_depth=DEPTH, learning_rate=0.3, seed=0)
    start = time.perf_counter()
    model.fit(x, y, ROUNDS)
    print(f"{time.perf_counter() - start:.6f}")


def run_child(module_dir, task, cpus):
    env = dict(os.environ)
    env["PYTHONPATH"] = module_dir + (os.pathsep + env["PYTHONPATH"] if "PYTHONPATH" in env else "")
    cpu_list = f"0-{cpus - 1}" if cpus > 1 else "0"
    out = subprocess.run(["taskset", "-c", cpu_list, sys.executable, __file__, "--child", task],
                         env=env, check=True, capture_output=True, text=True)
    return float(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--module", action="append", help="directory of a built module (repeatable)")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--cpus", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--tasks", nargs="+", default=["rank", "binary"])
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child)
        return
    modules = [os.path.abspath(m) for m in (args.module or ["build/rel"])]
    times = {}
    for _ in range(args.repeats):
        for task in args.tasks:
            for cpus in args.cpus:
                for m in modules:
                    times.setdefault((m, task, cpus), []).append(run_child(m, task, cpus))
    print(f"{'module':<40} {'task':<8} {'cpus':>4} {'median s':>9} {'min s':>7}")
    for (m, task, cpus), ts in times.items():
        print(f"{m[-40:]:<40} {task:<8} {cpus:>4} {statistics.median(ts):9.3f} {min(ts):7.3f}")


if __name__ == "__main__":
    main()
