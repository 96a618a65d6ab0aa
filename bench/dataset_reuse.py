"""What binning once saves a hyper-parameter search.

A search of 20 configurations (learning rate x depth x L2) trains one model per configuration
on the same data, once with `fit` each time (every fit bins the matrix again) and once with one
`OrvaneDataset` built up front and `fit_binned` for every configuration. The dataset road's
total includes building the dataset. Both roads give the same models (checked on the first
configuration). The roads take turns within each repeat and the table shows the medians.

    PYTHONPATH=build/rel python3 bench/dataset_reuse.py
    PYTHONPATH=build/rel python3 bench/dataset_reuse.py --sets small --repeats 7

Data sets (binary label, bench/compare.py's synthetic signal, no missing values):
  large   1,000,000 x 28, 20 rounds a fit
  small   10,000 x 20, 20 rounds a fit
"""

import argparse
import itertools
import statistics
import time

import numpy as np

from orvane import OrvaneDataset, OrvaneModel

SETS = {"large": (1_000_000, 28, 20), "small": (10_000, 20, 20)}

# 2 learning rates x 2 depths x 5 L2 strengths = 20 configurations.
CONFIGS = [dict(learning_rate=lr, max_depth=depth, lambda_reg=l2)
           for lr, depth, l2 in itertools.product((0.1, 0.3), (4, 6), (0.5, 1.0, 2.0, 5.0, 10.0))]


def make_set(n, p, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    signal = (1.5 * x[:, 0] - x[:, 1] + 0.8 * x[:, 2] * x[:, 3] + np.sin(2 * x[:, 4])
              + 0.5 * (x[:, 5] > 0.3))
    y = (signal + rng.logistic(scale=0.7, size=n) > 0).astype(np.float64)
    return x, y


def fit_road(x, y, n_rounds):
    start = time.perf_counter()
    for config in CONFIGS:
        OrvaneModel(task="binary", seed=0, **config).fit(x, y, n_rounds)
    return time.perf_counter() - start


def dataset_road(x, y, n_rounds):
    start = time.perf_counter()
    dataset = OrvaneDataset(x, y)
    built = time.perf_counter() - start
    for config in CONFIGS:
        OrvaneModel(task="binary", seed=0, **config).fit_binned(dataset, n_rounds)
    return time.perf_counter() - start, built


def check_same_models(x, y, n_rounds):
    a = OrvaneModel(task="binary", seed=0, **CONFIGS[0])
    a.fit(x, y, n_rounds)
    b = OrvaneModel(task="binary", seed=0, **CONFIGS[0])
    b.fit_binned(OrvaneDataset(x, y), n_rounds)
    rows = x[:10_000]
    assert np.array_equal(a.predict(rows), b.predict(rows)), "the roads train different models"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", default="large,small")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    print(f"{'data set':>20} {'fit road s':>11} {'dataset road s':>15} {'of it: dataset':>15}"
          f" {'saving / fit s':>15} {'saving':>7}")
    for name in args.sets.split(","):
        n, p, n_rounds = SETS[name]
        x, y = make_set(n, p)
        check_same_models(x, y, n_rounds)
        fits, datasets, builds = [], [], []
        for _ in range(args.repeats):
            fits.append(fit_road(x, y, n_rounds))
            total, built = dataset_road(x, y, n_rounds)
            datasets.append(total)
            builds.append(built)
        fit_s, data_s = statistics.median(fits), statistics.median(datasets)
        saving = (fit_s - data_s) / len(CONFIGS)
        label = f"{name} {n:,} x {p}"
        print(f"{label:>20} {fit_s:>11.2f} {data_s:>15.2f} {statistics.median(builds):>15.2f}"
              f" {saving:>15.3f} {100 * (fit_s - data_s) / fit_s:>6.1f}%")


if __name__ == "__main__":
    main()
