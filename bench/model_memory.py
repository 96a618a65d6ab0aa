"""Memory that a fitted model holds, against the same model read back from its file.

A model after fit and the same model after save_model + load_model hold the same trees, so they
should take about the same memory; whatever a fit leaves in the model beyond that (spare room of
the lists the trees grew in, training-only buffers) shows up as the ratio of the two.

Each reading runs in a fresh interpreter. The child makes the data, first fits, saves and loads
a one-round model and drops it (so that the code of both paths is paged in and the one-off costs
of a first call are paid before the baseline), returns the memory the allocator keeps for reuse
to the system (malloc_trim), reads its resident memory (/proc/self/statm), fits the model (or
loads it from the file the fit child saved), trims and reads again. The figure is the difference
of the two readings.

The small-data shapes are where the trees are most of what a model holds. The last shape of the
full run is dominated by the binned training matrix and fits on several threads. glibc gives
each thread its own arena, and what those arenas keep of the buffers the fit's workers freed
(anywhere from nothing to several MiB from one run to the next) is process memory, not the
model's; so the children run with one arena (MALLOC_ARENA_MAX=1) unless the caller's
environment sets MALLOC_ARENA_MAX itself.

    PYTHONPATH=build/rel python3 bench/model_memory.py            # every shape (~15 s)
    PYTHONPATH=build/rel python3 bench/model_memory.py --quick    # the 2,000-round shape only
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

# (name, rows, columns, rounds, options)
SHAPES = [
    ("2,000 rounds, 500 x 8", 500, 8, 2000,
     dict(max_depth=6, min_child_weight=100.0, learning_rate=0.05, seed=0)),
    ("20,000 rounds, 200 x 4", 200, 4, 20000,
     dict(max_depth=6, min_child_weight=20.0, learning_rate=0.01, seed=0)),
    ("100 rounds, 100,000 x 28", 100_000, 28, 100, dict(max_depth=6, seed=0)),
]

CHILD = r"""
import ctypes, json, os, sys
import numpy as np
from orvane import OrvaneModel

libc = ctypes.CDLL("libc.so.6")

def resident_mib(trim=True):
    if trim:
        libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

mode, path, warm_path = sys.argv[1:4]
n, p, rounds = map(int, sys.argv[4:7])
options = json.loads(sys.argv[7])
rng = np.random.default_rng(0)
x = rng.normal(size=(n, p))
y = x[:, 0] - 0.5 * x[:, 1] + np.sin(2 * x[:, 2 % p]) + rng.normal(scale=0.3, size=n)

warm = OrvaneModel(**options)
warm.fit(x, y, 1)
warm.save_model(warm_path)
warm = OrvaneModel.load_model(warm_path)
del warm

before = resident_mib()
if mode == "fit":
    model = OrvaneModel(**options)
    model.fit(x, y, rounds)
else:
    model = OrvaneModel.load_model(path)
untrimmed = resident_mib(trim=False)
held = resident_mib()
if mode == "fit":
    model.save_model(path)
print(json.dumps({"held": held - before, "untrimmed": untrimmed - before}))
"""


def measure(mode, folder, n, p, rounds, options):
    out = subprocess.run(
        [sys.executable, "-c", CHILD, mode, os.path.join(folder, "model.json"),
         os.path.join(folder, f"warm-{mode}.json"), str(n), str(p), str(rounds),
         json.dumps(options)],
        check=True, capture_output=True, text=True,
        env={"MALLOC_ARENA_MAX": "1", **os.environ})
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(
        description="Resident memory of a fitted model and of the same model loaded from its file.")
    parser.add_argument("--quick", action="store_true", help="the 2,000-round shape only")
    args = parser.parse_args()
    shapes = SHAPES[:1] if args.quick else SHAPES
    print(f"{'model':26} {'fit MiB':>8} {'loaded MiB':>10} {'fit/loaded':>10} {'file MiB':>9} "
          f"{'fit untrimmed':>13}")
    with tempfile.TemporaryDirectory() as folder:
        for name, n, p, rounds, options in shapes:
            fit = measure("fit", folder, n, p, rounds, options)
            loaded = measure("load", folder, n, p, rounds, options)
            size = os.path.getsize(os.path.join(folder, "model.json")) / 2**20
            print(f"{name:26} {fit['held']:8.1f} {loaded['held']:10.1f} "
                  f"{fit['held'] / loaded['held']:10.2f} {size:9.1f} {fit['untrimmed']:13.1f}",
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
