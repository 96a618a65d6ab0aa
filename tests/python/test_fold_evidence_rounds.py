"""Cat fold evidence over many rounds: the trees are grown on the evidence the model serves, so
the served training loss does not climb from its lowest as trees are added, and held-out rows
fare as well as without the encoding."""
import numpy as np
import pytest

from kit import assert_same_fit_on_one_two_many, sparse_ids, training_loss
from orvane import OrvaneModel

LEVEL_EFFECTS = np.random.default_rng(100).normal(scale=0.7, size=6)


def few_levels(task, n, seed):
    """A categorical column of 6 levels beside three numeric columns of 3 values each: a few
    hundred rows leave every level dozens of rows, and the plain trees settle on the cells."""
    rng = np.random.default_rng(seed)
    level = rng.integers(0, 6, n)
    x = np.column_stack([level, rng.integers(0, 3, size=(n, 3))]).astype(float)
    signal = LEVEL_EFFECTS[level] + 0.3 * x[:, 1]
    if task == "poisson":
        y = rng.poisson(np.exp(signal - 1.0)).astype(float)
    elif task == "binary":
        y = (signal - 0.5 + rng.logistic(size=n) > 0).astype(float)
    else:
        y = signal + rng.normal(size=n)
    return x, y, [True, False, False, False]


def rare_ids(task, n, seed):
    """sparse_ids' user and film ids (most films and pairs seen a few times at most) and four of
    its flags."""
    x, y = sparse_ids(n=n, seed=seed)
    return x[:, [0, 1, 3, 4, 5, 6]], y, [True, True, False, False, False, False]


# (task, data, training rows, rounds); as many held-out rows as training rows.
CASES = [
    ("poisson", few_levels, 501, 300),
    ("regression", few_levels, 501, 300),
    ("binary", few_levels, 501, 300),
    ("binary", rare_ids, 2000, 150),
]


@pytest.mark.parametrize("task,data,n,rounds", CASES,
                         ids=[f"{t}-{d.__name__}" for t, d, _, _ in CASES])
def test_the_served_training_loss_never_climbs_and_held_out_rows_hold(task, data, n, rounds):
    x, y, cats = data(task, 2 * n, 1)
    x, hx, y, hy = x[:n], x[n:], y[:n], y[n:]
    model = OrvaneModel(task=task, cat_features=cats, cat_fold_evidence=True, seed=1)
    model.fit(x, y, rounds)
    served = np.reshape(model.predict_checkpoints(x, list(range(1, rounds + 1))), (rounds, -1))
    losses = [training_loss(task, y, p) for p in served]
    start = training_loss(task, y, np.asarray(model.predict_truncated(x, 0)))
    assert max(losses) <= start and losses[-1] <= 1.1 * min(losses)
    plain = OrvaneModel(task=task, cat_features=cats, seed=1)
    plain.fit(x, y, rounds)
    held_out = training_loss(task, hy, model.predict(hx))
    assert held_out <= 1.1 * training_loss(task, hy, plain.predict(hx))


def test_fold_evidence_fits_are_identical_on_1_2_and_8_processors():
    assert_same_fit_on_one_two_many({"cat_fold_evidence": True})
