"""Latency of one predict call: the fixed costs around the tree walks.

Trains a 100-tree depth-6 binary model on 28 numeric features and times predict on 1, 100,
10,000 and 1,000,000 rows, each call timed alone; prints the median microseconds per call and a
hash of the predictions (so two builds can be checked for identical results).

    PYTHONPATH=build/rel python3 bench/predict_latency.py

With --compare, each given build directory runs in child processes that take turns, several
rounds each, so that both builds see the same noise of a shared machine; the figures are the
medians over the rounds:

    python3 bench/predict_latency.py --compare ../base/build/rel build/rel --rounds 7
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

ROWS = (1, 100, 10_000, 1_000_000)
FEATURES = 28
TRAIN_ROWS = 20_000
TREES = 100
DEPTH = 6
# Calls per size: enough for a stable median, bounded so a run takes a few seconds.
CALLS = {1: 3000, 100: 2000, 10_000: 300, 1_000_000: 9}


def make_data(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, FEATURES))
    signal = 1.5 * x[:, 0] - x[:, 1] + 0.8 * x[:, 2] * x[:, 3] + np.sin(2 * x[:, 4])
    y = (signal + rng.logistic(scale=0.7, size=n) > 0).astype(np.float64)
    return x, y


def measure():
    from orvane import OrvaneModel

    x, y = make_data(TRAIN_ROWS, 0)
    model = OrvaneModel(task="binary", max_depth=DEPTH, learning_rate=0.1, seed=1)
    model.fit(x, y, TREES)
    xs = {n: make_data(n, 100 + i)[0] for i, n in enumerate(ROWS)}
    digest = hashlib.sha256()
    medians = {}
    for n in ROWS:
        xn = xs[n]
        digest.update(model.predict(xn).tobytes())
        for _ in range(max(3, CALLS[n] // 20)):  # warm-up: pool threads, caches
            model.predict(xn)
        times = []
        for _ in range(CALLS[n]):
            t0 = time.perf_counter_ns()
            model.predict(xn)
            times.append(time.perf_counter_ns() - t0)
        medians[n] = statistics.median(times) / 1e3
    return medians, digest.hexdigest()[:16]


def compare(builds, rounds):
    results = {b: [] for b in builds}
    digests = {b: set() for b in builds}
    for _ in range(rounds):
        for b in builds:
            env = dict(os.environ, PYTHONPATH=os.path.abspath(b))
            out = subprocess.run([sys.executable, __file__, "--json"], env=env, check=True,
                                 capture_output=True, text=True).stdout
            r = json.loads(out)
            results[b].append({int(k): v for k, v in r["medians"].items()})
            digests[b].add(r["digest"])
    print(f"medians over {rounds} interleaved rounds, microseconds per call")
    print(f"{'rows':>10s} " + " ".join(f"{b[-28:]:>28s}" for b in builds))
    for n in ROWS:
        cells = [statistics.median(r[n] for r in results[b]) for b in builds]
        print(f"{n:>10d} " + " ".join(f"{c:>28.1f}" for c in cells))
    for b in builds:
        print(f"predictions {b}: {' '.join(sorted(digests[b]))}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", action="store_true", help="print one JSON line (for --compare)")
    parser.add_argument("--compare", nargs="+", metavar="BUILD_DIR")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if args.compare:
        compare(args.compare, args.rounds)
        return
    medians, digest = measure()
    if args.json:
        print(json.dumps({"medians": medians, "digest": digest}))
        return
    for n in ROWS:
        print(f"{n:>10d} rows {medians[n]:12.1f} us per call")
    print(f"predictions sha256 {digest}")


if __name__ == "__main__":
    main()
