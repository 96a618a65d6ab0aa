"""Fit time of the "rank" objective on a 100,000-row set, beside a "binary" fit of the same rows.

Two sets (--set):
- own: three numeric columns with 100, 5,000 and 78,000 distinct values, 22 binary flags and a
  binary relevance label; 100 rounds of depth 6 at learning rate 0.3, other options default.
- compare: bench/compare.py's "rank 100k x 25" training rows fitted with compare.py's orvane
  options (100 rounds, depth 6, learning rate 0.3, 256 bins, lambda_reg 1, min_child_weight 1).
  With this set the tasks "synthetic-binary" and "synthetic-regression" fit compare.py's
  "binary 100k x 28" and "regression 100k x 28" training rows with the same options, to check
  the default road beside the "rank" one.

Every timing runs in a fresh interpreter pinned with taskset, so the fit's pool sees those
processors: --cpus takes a count k (the first k CPUs) or a taskset list such as 2,3. Several
builds can be compared in one run: each --module DIR is a directory holding the built module (a
copy of build/dev or build/rel of one checkout); the builds, tasks and CPU sets take turns within
every repeat, and the table shows medians over the repeats with each build's ratio to the first.
--digest adds, per build and task, a hash of the saved model file and one of the training-row
predictions, so builds that must fit the same model can be checked for it bit for bit.

    python3 bench/rank_fit.py --module build/rel
    python3 bench/rank_fit.py --set compare --cpus 0,1 --module ../old/build/dev \
        --module build/dev --repeats 7 --digest
"""

import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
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


def compare_rows(task):
    """compare.py's training rows for `task` and its orvane options."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import compare

    if task == "synthetic-binary":
        x, y = compare.synthetic("binary", 100_000, 28)[:2]
    elif task == "synthetic-regression":
        x, y = compare.synthetic("regression", 100_000, 28)[:2]
    else:
        x, y = compare.ranking()[:2]
    options = dict(task=task.removeprefix("synthetic-"), max_depth=compare.DEPTH,
                   learning_rate=compare.LEARNING_RATE, num_bins=compare.BINS, lambda_reg=1.0,
                   min_child_weight=1.0, seed=0)
    return x, y, options, compare.ROUNDS


def child(task, data_set, digest):
    from orvane import OrvaneModel

    if data_set == "compare":
        x, y, options, rounds = compare_rows(task)
    else:
        x, y = rank_set()
        options = dict(task=task, max_depth=DEPTH, learning_rate=0.3, seed=0)
        rounds = ROUNDS
    model = OrvaneModel(**options)
    start = time.perf_counter()
    model.fit(x, y, rounds)
    seconds = time.perf_counter() - start
    line = f"{seconds:.6f}"
    if digest:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model")
            model.save_model(path)
            with open(path, "rb") as f:
                saved = hashlib.sha256(f.read()).hexdigest()[:16]
        predicted = hashlib.sha256(np.ascontiguousarray(model.predict(x)).tobytes()).hexdigest()
        line += f" {saved} {predicted[:16]}"
    print(line)


def cpu_list(cpus):
    if "," in cpus or "-" in cpus:
        return cpus
    k = int(cpus)
    return f"0-{k - 1}" if k > 1 else "0"


def run_child(module_dir, task, cpus, data_set, digest):
    env = dict(os.environ)
    env["PYTHONPATH"] = module_dir + (os.pathsep + env["PYTHONPATH"] if "PYTHONPATH" in env else "")
    command = ["taskset", "-c", cpu_list(cpus), sys.executable, __file__, "--child", task,
               "--set", data_set] + (["--digest"] if digest else [])
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True)
    fields = out.stdout.strip().splitlines()[-1].split()
    return float(fields[0]), " ".join(fields[1:])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--module", action="append", help="directory of a built module (repeatable)")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--cpus", nargs="+", default=["1", "8"],
                    help="CPU sets: a count k (the first k CPUs) or a taskset list")
    ap.add_argument("--tasks", nargs="+", default=["rank", "binary"])
    ap.add_argument("--set", choices=("own", "compare"), default="own")
    ap.add_argument("--digest", action="store_true", help="print hashes of the models too")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.set, args.digest)
        return
    modules = [os.path.abspath(m) for m in (args.module or ["build/rel"])]
    times = {}
    digests = {}
    for _ in range(args.repeats):
        for task in args.tasks:
            for cpus in args.cpus:
                for m in modules:
                    seconds, digest = run_child(m, task, cpus, args.set, args.digest)
                    times.setdefault((m, task, cpus), []).append(seconds)
                    digests.setdefault((m, task, cpus), set()).add(digest)
    print(f"{'module':<40} {'task':<20} {'cpus':>5} {'median s':>9} {'min s':>7} {'/first':>7}"
          + ("  model and prediction digests" if args.digest else ""))
    for (m, task, cpus), ts in times.items():
        first = statistics.median(times[(modules[0], task, cpus)])
        median = statistics.median(ts)
        line = (f"{m[-40:]:<40} {task:<20} {cpus:>5} {median:9.3f} {min(ts):7.3f} "
                f"{median / first:7.3f}")
        if args.digest:
            line += "  " + " | ".join(sorted(digests[(m, task, cpus)]))
        print(line)


if __name__ == "__main__":
    main()
