"""Fit time against the number of CPUs the process may run on.

Each fit runs in a fresh interpreter whose CPU affinity is set before orvane is imported (the
fit's pool size follows the affinity), so every figure is one cold process. The runs of all
(data set, CPU count, build) combinations take turns within each repeat, and the table shows
the medians. Two or more --build directories (each holding an orvane module) are compared
side by side, interleaved, on the same data.

    PYTHONPATH=build/rel python3 bench/thread_scaling.py
    python3 bench/thread_scaling.py --build ../old/build/rel --build build/rel --repeats 9
    python3 bench/thread_scaling.py --sets medium --cpus 1,8

Data sets:
  medium  44,000 x 12, binary, 5 % missing: one column with 44,000 distinct values, two with
          about 8,000, the others small integer codes with 2 to 90 levels
  wide    100,000 x 25 normal features (bench/compare.py's synthetic, binary)
  large   1,000,000 x 28 normal features (bench/compare.py's synthetic, binary)
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

ROUNDS = 100
DEPTH = 6

CHILD = r"""
import json, os, sys, time
cpus, set_name, build = json.loads(sys.argv[1])
os.sched_setaffinity(0, cpus)
if build:
    sys.path.insert(0, build)
sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[2])))
import numpy as np
import thread_scaling
from orvane import OrvaneModel
x, y = thread_scaling.make_set(set_name)
model = OrvaneModel(task="binary", max_depth=%d, learning_rate=0.3, num_bins=256,
                    lambda_reg=1.0, min_child_weight=1.0, seed=0)
start = time.perf_counter()
model.fit(x, y, %d)
seconds = time.perf_counter() - start
print(json.dumps(seconds))
""" % (DEPTH, ROUNDS)


def medium_set(n=44_000, seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)
    cols = [rng.permutation(n).astype(np.float64)]  # every value distinct
    cols += [rng.integers(0, 8_000, size=n).astype(np.float64) for _ in range(2)]
    for levels in (2, 3, 5, 7, 12, 20, 40, 64, 90):
        cols.append(rng.integers(0, levels, size=n).astype(np.float64))
    x = np.column_stack(cols)
    signal = (x[:, 0] / n - 0.5) * 2.0 + (x[:, 1] > 4_000) - 0.7 * (x[:, 3] == 1) \
        + 0.05 * x[:, 6] - 0.02 * x[:, 10] + np.sin(x[:, 2] / 900.0)
    y = (signal + rng.logistic(scale=0.8, size=n) > 0.3).astype(np.float64)
    x[rng.random(size=x.shape) < 0.05] = np.nan
    return np.ascontiguousarray(x), y


def synthetic_set(n, p, seed=0):
    # The training part of bench/compare.py's synthetic("binary", n, p).
    import numpy as np

    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    signal = (1.5 * x[:, 0] - x[:, 1] + 0.8 * x[:, 2] * x[:, 3] + np.sin(2 * x[:, 4])
              + 0.5 * (x[:, 5] > 0.3))
    y = (signal + rng.logistic(scale=0.7, size=n) > 0).astype(np.float64)
    cut = int(n * 0.8)
    return x[:cut], y[:cut]


def make_set(name):
    if name == "medium":
        return medium_set()
    if name == "wide":
        return synthetic_set(100_000, 25)
    if name == "large":
        return synthetic_set(1_000_000, 28)
    raise ValueError(name)


def run_once(cpus, set_name, build):
    arg = json.dumps([cpus, set_name, build])
    # NumPy's BLAS threads would otherwise spin beside the fit's pool.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", CHILD, arg, os.path.abspath(__file__)],
                         check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", default="medium,wide,large")
    parser.add_argument("--cpus", default="1,2,4,8", help="CPU counts (CPUs 0..n-1 are used)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--build", action="append", default=[],
                        help="directory holding an orvane module (default: PYTHONPATH)")
    args = parser.parse_args()
    sets = args.sets.split(",")
    counts = [int(c) for c in args.cpus.split(",")]
    builds = args.build or [""]
    available = sorted(os.sched_getaffinity(0))
    times = {}
    for _ in range(args.repeats):
        for s in sets:
            for c in counts:
                for b in builds:
                    seconds = run_once(available[:c], s, b)
                    times.setdefault((s, c, b), []).append(seconds)
    for b in builds:
        print(f"build: {b or '(PYTHONPATH)'}")
        print(f"  {'set':8}" + "".join(f"{c:>4} cpu" for c in counts) + "   8/1")
        for s in sets:
            med = [statistics.median(times[(s, c, b)]) for c in counts]
            ratio = med[-1] / med[0] if med[0] > 0 else float("nan")
            print(f"  {s:8}" + "".join(f"{m:8.3f}" for m in med) + f"  {ratio:5.2f}")


if __name__ == "__main__":
    main()
