"""Split vetting (split_pessimism with the signal gate) on columns of a few levels: the relaxed
checks' sums formed in one pass over a node's rows, the permutation test's histograms of every
feature filled in one pass over the row-major codes (with the per-feature passes where a column
has missing values), the audits' register passes and the threshold rule's one comparison a
row. The models are pinned: these passes must give the bits of the passes they stand in for, on
any number of threads."""
import hashlib
import json
import os

import numpy as np
import pytest

from kit import FIND_KIT
from orvane import OrvaneModel

VETTING = dict(split_pessimism=0.5, signal_gate=1.0)


def few_levels(n, seed=4, missing=False):
    """Binary labels over 0/1 columns, a 15-level and a 53-level integer column (the shape whose
    permutation test is mostly two-bin slots); with `missing`, a tenth of one 0/1 column and of
    the 15-level column is missing."""
    rng = np.random.default_rng(seed)
    x = np.empty((n, 7))
    for c, rate in zip((0, 1, 3, 4, 5), (0.3, 0.62, 0.08, 0.45, 0.83)):
        x[:, c] = rng.random(size=n) < rate
    for c, k in ((2, 15), (6, 53)):
        weights = 1.0 / np.sqrt(np.arange(1, k + 1))
        x[:, c] = rng.choice(k, size=n, p=weights / weights.sum())
    signal = (0.9 * x[:, 0] - 0.7 * x[:, 3] + 0.5 * x[:, 1] * x[:, 4]
              + rng.normal(scale=0.5, size=15)[x[:, 2].astype(np.int64)]
              + rng.normal(scale=0.6, size=53)[x[:, 6].astype(np.int64)])
    y = (signal + rng.logistic(scale=0.9, size=n) > 0.6).astype(np.float64)
    if missing:
        x[rng.random(size=n) < 0.1, 1] = np.nan
        x[rng.random(size=n) < 0.1, 2] = np.nan
    return x, y


# (case, options beside VETTING, rows, rounds, missing values, digest of the saved model and the
# predictions as the passes over the rows one at a time gave them). 40,000 rows put the root at
# or above the size whose checks a pool of several threads forms side by side.
CASES = [
    ("depthwise", {}, 40000, 8, False, "6b423bff9105c9cc"),
    ("depthwise, missing values", {}, 40000, 8, True, "56e4ca7c99930de3"),
    ("categorical columns", dict(cat_features=[False, False, True, False, False, False, True]),
     40000, 8, False, "d02f3633f7f7923a"),
    ("leafwise", dict(grow_policy="leafwise", max_leaves=24), 40000, 8, False,
     "7578763f84cfb990"),
    ("gate only", dict(split_pessimism=0.0), 12000, 8, False, "1f772ef29a5e8a92"),
    # Rows with missing codes routed by the threshold rule's one comparison in the audits, the
    # checks and the partition, whichever way their splits send them; at 70,000 rows the root's
    # checks run side by side on a pool of several threads and its shuffle runs through ranges
    # above 65,536 (a draw a step) and below (a draw split between steps).
    ("70,000 rows, missing values", {}, 70000, 4, True, "bcf1ed1d72c3ee68"),
    ("depth 3, missing values", dict(max_depth=3), 40000, 8, True, "4ffa1c4c9ae600d9"),
    ("leafwise, missing values", dict(grow_policy="leafwise", max_leaves=16), 30000, 6, True,
     "3ba09162813c7805"),
    # Vetting beside the steps that may replace the searched split or skip the search's audit:
    # the lookahead, interval splits, pessimism without the gate, a randomized search.
    ("lookahead", dict(lookahead_alpha=0.5), 20000, 4, False, "63aebb9bb17a4f38"),
    ("interval splits", dict(interval_splits=True), 20000, 4, False, "b826683dcb4d4c6e"),
    ("checks without the gate", dict(signal_gate=0.0), 40000, 6, False, "5f7b593fef5fd602"),
    ("extra trees", dict(extra_trees=True), 20000, 4, False, "a6f8af1d411fa330"),
]


def fit_digest(options, rows, rounds, missing):
    x, y = few_levels(rows, missing=missing)
    model = OrvaneModel(task="binary", seed=3, **{**VETTING, **options})
    model.fit(x, y, rounds)
    return model, x, y


def saved_digest(model, x, folder):
    path = os.path.join(folder, "m.json")
    model.save_model(path)
    with open(path, "rb") as f:
        data = f.read()
    return hashlib.sha256(data + model.predict(x).tobytes()).hexdigest()[:16]


@pytest.mark.parametrize("case, options, rows, rounds, missing, digest", CASES,
                         ids=[c[0] for c in CASES])
def test_vetted_few_level_fit_keeps_its_bits(tmp_path, case, options, rows, rounds, missing,
                                             digest):
    model, x, _ = fit_digest(options, rows, rounds, missing)
    assert saved_digest(model, x, str(tmp_path)) == digest


FIT_SCRIPT = FIND_KIT + """
import json, tempfile
from test_split_vetting_speed import fit_digest, saved_digest
options, rows, rounds, missing = json.loads(sys.argv[1])
model, x, _ = fit_digest(options, rows, rounds, missing)
sys.stdout.write(saved_digest(model, x, tempfile.mkdtemp()))
"""


@pytest.mark.parametrize("case, options, rows, rounds, missing, digest", CASES,
                         ids=[c[0] for c in CASES])
def test_vetted_few_level_fit_is_identical_on_1_2_and_8_threads(same_output_on_one_two_many,
                                                                case, options, rows, rounds,
                                                                missing, digest):
    same_output_on_one_two_many(FIT_SCRIPT, json.dumps([options, rows, rounds, missing]))


def log_loss(margin, y):
    return float(np.mean(np.logaddexp(0, margin) - y * margin))


@pytest.mark.parametrize("missing", [False, True], ids=["complete", "missing values"])
def test_vetted_few_level_fit_learns_and_round_trips(round_trip, missing):
    x, y = few_levels(20000, seed=9, missing=missing)
    prior = np.log(y.mean() / (1 - y.mean()))
    losses = []
    for rounds in (3, 6, 12):
        model = OrvaneModel(task="binary", seed=3, **VETTING)
        model.fit(x, y, rounds)
        losses.append(log_loss(model.predict(x), y))
    assert losses[0] < log_loss(np.full_like(y, prior), y)
    assert losses[1] <= losses[0] and losses[2] <= losses[1]
    round_trip(model, x)
