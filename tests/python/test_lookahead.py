"""The lookahead (lookahead_alpha > 0), which scores each candidate split by the best splits of
its children as well: its fits keep their bytes (the pinned digests below are those of the fits
whose children were searched row scan by row scan), are the same on one, two and many
processors, learn, and load back bit for bit.

The fixtures are the integer-arithmetic ones of the pinned default fits, at 400 rows (every node
scored on one thread) and at 20,000 rows (the root's candidates, partitions and walks on the
pool), with missing values in two columns and a small integer column, categorical in some cases.
"""

import hashlib

import numpy as np
import pytest

import kit
from orvane import OrvaneModel
from test_pinned_models import fixture

CATEGORICAL = [False, False, False, False, True]

# (task, rows, options, digest of the saved model after 20 rounds)
PINNED = [
    ("binary", 400, dict(lookahead_alpha=0.5),
     "41c5fc48dec65c9dd0f1bf5fefea04c9662e39b80e036d5d5198a8d22834e6bf"),
    ("regression", 400, dict(lookahead_alpha=2.0, max_depth=5),
     "94fd773a24da1d5288fae1791dc0d7cfb9509d99f1a8baca5798d05395b7b806"),
    ("binary", 20000, dict(lookahead_alpha=0.5),
     "befe134cdb6d9423e384e72551f45acd70bb4313c5676580b976fa5e7841b10a"),
    # The candidates' own scans score under noise.
    ("binary", 20000, dict(lookahead_alpha=1.0, random_strength=0.5),
     "4f65e7e10323e3b589e853a6b3e4db2fe64d687bcf0e1225f3cf3440768f9c29"),
    ("regression", 20000, dict(lookahead_alpha=2.0, subsample_rate=0.8, colsample_bylevel=0.8),
     "0b0c50a2ad47261824a45885c78a9f56edd49ea0e1c9ad89e090ef2da31321df"),
    ("binary", 20000, dict(lookahead_alpha=0.5, cat_features=CATEGORICAL, interval_splits=True),
     "908b2e23dfb156e4c71f5a329a305b41074009bf4125baa07a56e93524df08cb"),
    # Split pessimism keeps the row searches of the children.
    ("regression", 20000, dict(lookahead_alpha=0.5, split_pessimism=0.5),
     "385188aaff77d2175031bbf5c079b5cb0c6aee8a4d6e59e015acb6c080bd79c1"),
]


def fit(task, rows, options, rounds=20):
    x, y = fixture(task, rows, 11)
    model = OrvaneModel(task=task, seed=3, **options)
    model.fit(x, y, rounds)
    return model, x, y


def saved_digest(model, path):
    model.save_model(str(path))
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.mark.parametrize("task, rows, options, digest", PINNED)
def test_lookahead_fit_keeps_its_pinned_bytes(tmp_path, task, rows, options, digest):
    model, _, _ = fit(task, rows, options)
    assert saved_digest(model, tmp_path / "m.json") == digest


@pytest.mark.parametrize("options", [
    dict(lookahead_alpha=0.5),
    dict(lookahead_alpha=1.0, random_strength=0.5),
    dict(lookahead_alpha=2.0, interval_splits=True),
])
def test_lookahead_fit_is_identical_on_1_2_and_8_threads(same_fit_on_one_two_many, options):
    same_fit_on_one_two_many(options)


@pytest.mark.parametrize("task", ["binary", "regression"])
def test_lookahead_learns_and_loads_back(tmp_path, task):
    model, x, y = fit(task, 20000, dict(lookahead_alpha=0.5), rounds=40)
    losses = [kit.training_loss(task, y, np.asarray(model.predict_truncated(x, r)))
              for r in (0, 5, 10, 20, 40)]
    assert losses[-1] < losses[0]
    assert all(later <= earlier for earlier, later in zip(losses, losses[1:])), losses
    kit.round_trip(model, tmp_path / "m.json", x)
