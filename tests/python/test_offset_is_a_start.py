"""An initial score is the start of the fit and nothing else: a regression fit with init_score s
on labels y is the fit with a zero start on y - s, whatever the options; and a given start equal
to the one the fit computes from the labels is the fit without it, for every task.

Paths whose splits turn on differences at the rounding level (Adam's scaling, the Huber
gradient, "rank"'s pairs) are left out of the first check: a start moved by 1e-12 already
changes which of two equal splits they take."""
import numpy as np
import pytest

from orvane import OrvaneModel

ROWS = 300
ROUNDS = 20


def smooth(n=ROWS, seed=0):
    """Five normal columns (no missing values, no repeated values: no two splits of a node can
    tie) and a signal with a step and an interaction; a linear offset with a mean far from 0."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    signal = 1.5 * x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * (x[:, 3] > 0)
    offset = 1.5 + 0.8 * x[:, 0]
    return x, signal, offset, rng


def training_margins(model, x, start):
    return np.asarray(model.predict(x, init_score=start)) - start


# Each path that moves or reads the training scores: the offset enters them once, as the start,
# so the trees see y - s either way. Ordered boosting measured the stability of its out-of-bag
# estimates against their distance from base_score, a margin the fit with an offset never starts
# from (and that a shift of the labels moves): the two fits parted at the third tree.
@pytest.mark.parametrize("options", [
    {},
    # Row samples leave nodes whose sampled rows two features split alike; the trees are kept
    # shallow there, or which of the equal splits is taken turns on the rounding of the sums.
    dict(ordered_boost=True, subsample_rate=0.7, max_depth=3, min_child_weight=10.0),
    dict(ordered_boost=True, subsample_rate=0.8, max_depth=4, min_child_weight=10.0,
         lambda_reg=0.0),
    dict(subsample_rate=0.7, max_depth=3, min_child_weight=10.0),
    dict(fold_ordered=4),
    dict(dart_rate=0.1),
    dict(refine_every=5),
    dict(n_trees_per_round=3),
    dict(corrective_block_refit=True),
    dict(leaf_linear=True, n_refine=1),
    dict(max_delta_step=0.5, grad_clip=0.5),
], ids=str)
def test_a_regression_offset_is_a_shift_of_the_labels(options):
    x, signal, offset, rng = smooth()
    y = signal + 0.3 * rng.normal(size=ROWS)
    with_offset = OrvaneModel(task="regression", seed=3, **options)
    with_offset.fit(x, y, ROUNDS, init_score=offset)
    shifted = OrvaneModel(task="regression", seed=3, **options)
    shifted.fit(x, y - offset, ROUNDS, init_score=np.zeros(ROWS))
    assert with_offset.n_trees() == shifted.n_trees()
    np.testing.assert_allclose(training_margins(with_offset, x, offset),
                               training_margins(shifted, x, np.zeros(ROWS)), rtol=0, atol=1e-9)


def labels(task, signal, rng):
    if task == "regression":
        return signal + 0.3 * rng.normal(size=len(signal))
    if task == "poisson":
        return rng.poisson(np.exp(0.4 * signal)).astype(float)
    if task == "multiclass":
        return np.digitize(signal + rng.logistic(size=len(signal)) * 0.5, [-1.0, 1.0]).astype(float)
    return (signal + rng.logistic(size=len(signal)) > 0.5).astype(float)


def own_start(task, model, x):
    """The start a fit computed from its labels, as a given init_score (margins: "poisson"'s
    truncated prediction is a mean)."""
    start = np.asarray(model.predict_truncated(x, 0))
    return np.log(start) if task == "poisson" else start


# No base score is computed on top of a given start, and no path falls back to base_score where
# a start was given: the fit from its own start, given, is the fit without one, bit for bit.
@pytest.mark.parametrize("task, options", [
    ("regression", {}),
    ("regression", dict(ordered_boost=True, subsample_rate=0.7)),
    ("binary", {}),
    ("binary", dict(ordered_boost=True, subsample_rate=0.7)),
    ("binary", dict(corrective_block_refit=True)),
    ("binary", dict(n_trees_per_round=3)),
    ("poisson", {}),
    ("rank", {}),
    ("multiclass", {}),
    ("multiclass", dict(multi_output_tree=True)),
    ("multiclass", dict(multiclass_pair_sequence=True)),
], ids=str)
def test_the_fits_own_start_given_is_the_fit_without_one(task, options):
    x, signal, _, rng = smooth()
    y = labels(task, signal, rng)
    without = OrvaneModel(task=task, seed=3, **options)
    without.fit(x, y, ROUNDS)
    start = own_start(task, without, x)
    given = OrvaneModel(task=task, seed=3, **options)
    given.fit(x, y, ROUNDS, init_score=start.copy())
    np.testing.assert_array_equal(np.asarray(given.predict(x, init_score=start)),
                                  np.asarray(without.predict(x)))

