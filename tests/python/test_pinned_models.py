"""Pinned end-to-end results: the saved bytes of small fixed fits.

A speed or structure change must leave every digest below as it is. A change that has to move
one (a new default, a mended numeric fault) records the new value and says why in its commit.

The data is made with integer arithmetic only, so that it is the same on every machine and with
every NumPy version.
"""

import hashlib

import numpy as np
import pytest

from orvane import OrvaneModel

N_ROWS = 400
N_EVAL = 150
N_FEATURES = 5


def lcg_uniforms(count, seed):
    """`count` floats in [0, 1) from a 64-bit linear congruential generator."""
    state = seed
    out = np.empty(count)
    for i in range(count):
        state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        out[i] = (state >> 11) * (1.0 / (1 << 53))
    return out


def fixture(task, n, seed):
    u = lcg_uniforms(n * (N_FEATURES + 1), seed).reshape(n, N_FEATURES + 1)
    x = u[:, :N_FEATURES] * 4.0 - 2.0
    x[:, 4] = np.floor(u[:, 4] * 6.0)  # a small integer column, categorical in the second fit
    noise = u[:, N_FEATURES] - 0.5
    x[::37, 1] = np.nan
    x[5::23, 3] = np.nan
    signal = np.nan_to_num(x[:, 0]) - 0.5 * np.nan_to_num(x[:, 1]) * x[:, 2] + 0.25 * (x[:, 4] > 2)
    if task == "regression":
        y = signal + noise
    elif task == "binary":
        y = (signal + 2.0 * noise > 0).astype(np.float64)
    elif task == "poisson":
        y = np.floor((signal + 3.0) * (noise + 0.6))
        y[y < 0] = 0.0
    else:  # rank: relevant (1) or not (0)
        y = np.clip(np.floor(signal + noise + 1.0), 0.0, 1.0)
    return x, y


def fit_default(task):
    x, y = fixture(task, N_ROWS, 11)
    model = OrvaneModel(task=task)
    model.fit(x, y, 25)
    return model


def fit_sampled_with_eval(task):
    x, y = fixture(task, N_ROWS, 11)
    eval_x, eval_y = fixture(task, N_EVAL, 29)
    model = OrvaneModel(task=task, max_depth=4, learning_rate=0.2, subsample_rate=0.7,
                        colsample_bytree=0.6, cat_features=[False, False, False, False, True],
                        early_stopping_rounds=10, seed=5)
    model.fit(x, y, 40, eval_x=eval_x, eval_y=eval_y)
    return model


def fit_many_rows_few_levels(task):
    """20,000 rows over two 0/1 columns and a 12-level one, no missing values: enough rows for
    the chunked paths over all rows (a root's histogram, partitions on the pool, the leave-one-out
    update and the gradients it computes for the next round)."""
    n = 20_000
    u = lcg_uniforms(n * 4, 17).reshape(n, 4)
    x = np.empty((n, 3))
    x[:, 0] = u[:, 0] < 0.3
    x[:, 1] = u[:, 1] < 0.6
    x[:, 2] = np.floor(u[:, 2] * 12.0)
    signal = 0.9 * x[:, 0] - 0.6 * x[:, 1] + 0.15 * x[:, 2] - 0.8
    y = (signal + 2.0 * (u[:, 3] - 0.5) > 0).astype(np.float64)
    model = OrvaneModel(task=task, max_depth=5)
    model.fit(x, y, 20)
    return model


PINNED = [
    ("regression", fit_default, "42816dd66cdddd7208fbcc77237c9103"),
    ("binary", fit_default, "a51c44bb6f2db67203b65424c590c98f"),
    ("poisson", fit_default, "b184cac3a17aec5909b476d1757ad0eb"),
    ("rank", fit_default, "661f021db8f4196ab8f4010642e7e135"),
    ("regression", fit_sampled_with_eval, "280e084b44b03d1f08823c79583903d3"),
    ("binary", fit_sampled_with_eval, "2c825c83523de9e73018d04e2d94d677"),
    ("poisson", fit_sampled_with_eval, "d1b2274bdff6b77735dc12708287c650"),
    ("rank", fit_sampled_with_eval, "5b9b733618cfd4d319622afa4185db68"),
    ("binary", fit_many_rows_few_levels, "006feb8a3e2983135fb3e7e486552dcb"),
]


@pytest.mark.parametrize("task, fit, digest", PINNED,
                         ids=[f"{t}-{f.__name__}" for t, f, _ in PINNED])
def test_saved_model_bytes_are_pinned(tmp_path, task, fit, digest):
    model = fit(task)
    path = tmp_path / "model.json"
    model.save_model(str(path))
    assert hashlib.sha256(path.read_bytes()).hexdigest()[:32] == digest
