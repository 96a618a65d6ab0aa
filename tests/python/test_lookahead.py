"""The lookahead (lookahead_alpha > 0), which scores each candidate split by the best splits of
its children as well: its fits keep their bytes (the pinned digests below are those of the fits
whose children were searched row scan by row scan), are the same on one, two and many
processors, learn, and load back bit for bit.

The fixtures are the integer-arithmetic ones of the pinned default fits, at 400 rows (every node
scored on one thread) and at 20,000 rows (the root's candidates, partitions and walks on the
pool), with missing values in two columns and a small integer column, categorical in some cases;
the same with four more columns of many bins (the children's sums then too many slots for the
walks to take a slot's index from a two-byte code); and a few-levels set of 0/1 and small integer
columns, some with missing values (a candidate's right child then often holds a single bin of
the candidate's feature, its left child's sums of that feature are the node's, and a child's
node sums come from its parent's walks).
"""

import hashlib

import numpy as np
import pytest

import kit
from orvane import OrvaneModel
from test_pinned_models import fixture, lcg_uniforms

CATEGORICAL = [False, False, False, False, True]


def few_levels(task, rows):
    """0/1 columns (one with missing values), a 3-level and a 9-level integer column (missing
    values in the latter)."""
    u = lcg_uniforms(rows * 6, 23).reshape(rows, 6)
    x = np.empty((rows, 5))
    x[:, 0] = u[:, 0] < 0.3
    x[:, 1] = u[:, 1] < 0.6
    x[::29, 1] = np.nan
    x[:, 2] = np.floor(u[:, 2] * 3.0)
    x[:, 3] = u[:, 3] < 0.85
    x[:, 4] = np.floor(u[:, 4] * 9.0)
    x[3::41, 4] = np.nan
    signal = (0.9 * x[:, 0] - 0.6 * np.nan_to_num(x[:, 1]) * x[:, 3] + 0.4 * (x[:, 2] == 1)
              + 0.1 * np.nan_to_num(x[:, 4], nan=4.0) - 0.8)
    y = (signal + 2.0 * (u[:, 5] - 0.5) > 0).astype(np.float64)
    return x, (y + 0.5 * x[:, 0] if task == "regression" else y)


def wide_bins(task, rows):
    """The mixed fixture and four columns of uniforms: with num_bins=20000, over 32,768 bins."""
    x, y = fixture(task, rows, 11)
    return np.column_stack([x, lcg_uniforms(rows * 4, 31).reshape(rows, 4)]), y


DATA = {"mixed": lambda task, rows: fixture(task, rows, 11), "few levels": few_levels,
        "wide bins": wide_bins}

# (task, data, rows, options, digest of the saved model after 20 rounds)
PINNED = [
    ("binary", "mixed", 400, dict(lookahead_alpha=0.5),
     "41c5fc48dec65c9dd0f1bf5fefea04c9662e39b80e036d5d5198a8d22834e6bf"),
    ("regression", "mixed", 400, dict(lookahead_alpha=2.0, max_depth=5),
     "94fd773a24da1d5288fae1791dc0d7cfb9509d99f1a8baca5798d05395b7b806"),
    ("binary", "mixed", 20000, dict(lookahead_alpha=0.5),
     "befe134cdb6d9423e384e72551f45acd70bb4313c5676580b976fa5e7841b10a"),
    # The candidates' own scans score under noise.
    ("binary", "mixed", 20000, dict(lookahead_alpha=1.0, random_strength=0.5),
     "4f65e7e10323e3b589e853a6b3e4db2fe64d687bcf0e1225f3cf3440768f9c29"),
    ("regression", "mixed", 20000,
     dict(lookahead_alpha=2.0, subsample_rate=0.8, colsample_bylevel=0.8),
     "0b0c50a2ad47261824a45885c78a9f56edd49ea0e1c9ad89e090ef2da31321df"),
    ("binary", "mixed", 20000,
     dict(lookahead_alpha=0.5, cat_features=CATEGORICAL, interval_splits=True),
     "908b2e23dfb156e4c71f5a329a305b41074009bf4125baa07a56e93524df08cb"),
    # Split pessimism keeps the row searches of the children.
    ("regression", "mixed", 20000, dict(lookahead_alpha=0.5, split_pessimism=0.5),
     "385188aaff77d2175031bbf5c079b5cb0c6aee8a4d6e59e015acb6c080bd79c1"),
    # An oblique split standing: its side is not one feature's code.
    ("binary", "mixed", 20000, dict(lookahead_alpha=0.5, sparse_oblique_splits=True),
     "c02a0d68f7e6c37011306527f760437c265069e0cc14e4e10eb735fe9e5c288a"),
    ("binary", "wide bins", 20000, dict(lookahead_alpha=0.5, num_bins=20000),
     "344402f7a33d1e364ceddb8f2f354889e4fe711a1e060b9146f347eaa4e1c9d1"),
    ("binary", "few levels", 400, dict(lookahead_alpha=0.5),
     "970a55b9f8dd982fc9c9a84f845b63a317d00ab79150484ed7e1aa4e85e2c5d4"),
    ("binary", "few levels", 20000, dict(lookahead_alpha=0.5),
     "d95beda39e2758d5e9bc5efc72a2418549a2a6eccbccec208402e9f73ca6f00d"),
    ("binary", "few levels", 20000,
     dict(lookahead_alpha=0.5, cat_features=[False, False, True, False, False]),
     "1e5a2e2286091653c53383aeb60651674a89d065f5b8284342e1ad4a06d68451"),
    # Each level's own features: a child's sums from its parent's walks over other features
    # are not its node sums.
    ("regression", "few levels", 20000, dict(lookahead_alpha=1.0, colsample_bylevel=0.7),
     "9dcd4200642f02ed5a5f0ba8eb098bd439f3ed96e5fa266ea193fa0cf833b7e3"),
]


def fit(task, rows, options, rounds=20, data="mixed"):
    x, y = DATA[data](task, rows)
    model = OrvaneModel(task=task, seed=3, **options)
    model.fit(x, y, rounds)
    return model, x, y


def saved_digest(model, path):
    model.save_model(str(path))
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.mark.parametrize("task, data, rows, options, digest", PINNED)
def test_lookahead_fit_keeps_its_pinned_bytes(tmp_path, task, data, rows, options, digest):
    model, _, _ = fit(task, rows, options, data=data)
    assert saved_digest(model, tmp_path / "m.json") == digest


@pytest.mark.parametrize("options", [
    dict(lookahead_alpha=0.5),
    dict(lookahead_alpha=1.0, random_strength=0.5),
    dict(lookahead_alpha=2.0, interval_splits=True),
    dict(lookahead_alpha=0.5, num_bins=30000),  # over 32,768 bins
    # Each level its own features: carries kept for one level's features fit no node of the next.
    dict(lookahead_alpha=0.5, colsample_bylevel=0.7),
    # The children's row scans, and nodes that read their indices.
    dict(lookahead_alpha=0.5, split_pessimism=0.5),
])
def test_lookahead_fit_is_identical_on_1_2_and_8_threads(same_fit_on_one_two_many, options):
    same_fit_on_one_two_many(options)


@pytest.mark.parametrize("task, data", [("binary", "mixed"), ("regression", "mixed"),
                                        ("binary", "few levels")])
def test_lookahead_learns_and_loads_back(tmp_path, task, data):
    model, x, y = fit(task, 20000, dict(lookahead_alpha=0.5), rounds=40, data=data)
    losses = [kit.training_loss(task, y, np.asarray(model.predict_truncated(x, r)))
              for r in (0, 5, 10, 20, 40)]
    assert losses[-1] < losses[0]
    assert all(later <= earlier for earlier, later in zip(losses, losses[1:])), losses
    kit.round_trip(model, tmp_path / "m.json", x)
