"""Rounds of several trees (n_trees_per_round, hetero_trees, cyclic_features, and with bagging or
row sampling) must learn as soundly as rounds of one tree: each tree of a round carries 1/T of
the round's step, in the model and in the training scores the next round's gradients come from.
A "binary" fit scores its own rows leave-one-out, so its training scores are re-estimated from
the gradients rather than read from the tree; those estimates must take the tree's scaling too,
or every tree of a round adds a full step to its rows while the model keeps 1/T of it."""
import numpy as np
import pytest

from kit import FIND_KIT, mixed_binary_data
from orvane import OrvaneModel


def cell_data(scale=5, seed=0):
    """Two 0/1 features whose four cells have very different positive rates (1.4 % to 79 %)."""
    rng = np.random.default_rng(seed)
    cells = [((0, 0), 14000, 0.014), ((1, 0), 17000, 0.015), ((0, 1), 2600, 0.28),
             ((1, 1), 1650, 0.79)]
    xs, ys = [], []
    for (a, b), n, p in cells:
        n //= scale
        xs.append(np.tile([a, b], (n, 1)).astype(float))
        ys.append((rng.random(n) < p).astype(float))
    return np.vstack(xs), np.concatenate(ys)


def log_loss(margin, y):
    return float(np.mean(np.logaddexp(0.0, margin) - y * margin))


def starting_log_loss(y):
    p = y.mean()
    return float(-(p * np.log(p) + (1 - p) * np.log(1 - p)))


def fit(x, y, rounds, **options):
    model = OrvaneModel(task="binary", seed=4, **options)
    model.fit(x, y, rounds)
    return model.predict(x)


# (options of a fit with several trees a round, options of its one-tree counterpart, how far
# above the counterpart's training loss it may end). A cyclic tree splits on one feature only,
# so its rounds fit an additive model, a little behind the counterpart by design.
SEVERAL_TREES = [
    (dict(n_trees_per_round=3), dict(), 1.02),
    (dict(n_trees_per_round=4), dict(), 1.02),
    (dict(n_trees_per_round=3, hetero_trees=True), dict(), 1.02),
    (dict(cyclic_features=True), dict(), 1.15),
    (dict(n_trees_per_round=3, subsample_rate=0.6), dict(subsample_rate=0.6), 1.02),
    (dict(n_trees_per_round=3, bagging_temperature=0.5), dict(bagging_temperature=0.5), 1.02),
]

DATA = {"cells": (cell_data, 20), "mixed": (mixed_binary_data, 60)}


@pytest.mark.parametrize("data", sorted(DATA))
@pytest.mark.parametrize("options, single, loss_ratio", SEVERAL_TREES, ids=lambda o: str(o))
def test_binary_rounds_of_several_trees_learn_like_rounds_of_one(data, options, single,
                                                                 loss_ratio):
    make, rounds = DATA[data]
    x, y = make()
    margin = fit(x, y, rounds, **options)
    one_tree = fit(x, y, rounds, **single)
    assert np.all(np.isfinite(margin))
    loss, one_tree_loss = log_loss(margin, y), log_loss(one_tree, y)
    assert loss < starting_log_loss(y)
    assert loss < loss_ratio * one_tree_loss
    if data == "mixed":
        assert np.abs(margin).max() < 1.5 * np.abs(one_tree).max()
        return
    # No margin beyond the cells' own log-odds (-4.3 to 1.3) by more than a little; every cell
    # that the trees can tell apart gets its own positive rate.
    assert -5.0 < margin.min() and margin.max() < 2.0
    if not options.get("cyclic_features"):
        cell = 2 * x[:, 0] + x[:, 1]
        probability = 1.0 / (1.0 + np.exp(-margin))
        for k in range(4):
            assert abs(probability[cell == k].mean() - y[cell == k].mean()) < 0.02


@pytest.mark.parametrize("task", ["binary", "regression", "poisson", "rank"])
def test_three_identical_trees_a_round_give_the_one_tree_margins(task):
    # Without row or feature sampling the trees of a round are all the one tree the round would
    # grow alone, each at a third of its outputs: the fit is that of one tree a round.
    # The step cap applies to each tree after the round's average, so the Poisson fit's default
    # cap would bind on the one tree and not on its thirds: a cap that never binds keeps the
    # comparison exact.
    x, y = cell_data(scale=10)
    cap = dict(max_delta_step=1e9) if task == "poisson" else {}
    one = OrvaneModel(task=task, seed=4, **cap)
    one.fit(x, y, 8)
    three = OrvaneModel(task=task, seed=4, n_trees_per_round=3, **cap)
    three.fit(x, y, 8)
    assert three.n_trees() == 3 * one.n_trees()
    np.testing.assert_allclose(three.predict(x), one.predict(x), rtol=1e-9, atol=1e-9)


THREADS_SCRIPT = FIND_KIT + """
import json, tempfile, os
from orvane import OrvaneModel
from kit import mixed_binary_data
x, y = mixed_binary_data(n=24000, seed=3)
m = OrvaneModel(task="binary", seed=3, max_depth=5, **json.loads(sys.argv[1]))
m.fit(x, y, 4)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options", [dict(n_trees_per_round=3), dict(cyclic_features=True),
                                     dict(n_trees_per_round=3, subsample_rate=0.6),
                                     dict(n_trees_per_round=2, bagging_temperature=0.5)],
                         ids=lambda o: str(o))
def test_binary_rounds_of_several_trees_are_identical_on_1_2_and_8_threads(
        same_fit_on_one_two_many, options):
    same_fit_on_one_two_many(options, THREADS_SCRIPT)
