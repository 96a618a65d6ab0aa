"""The refinement after the rounds (n_refine, and the one ending every extra leaf-split pass) fits
each tree's step to what its rows bear when each row is scored with its leaf refitted without it.
Fitted on the in-sample outputs alone, the step took up to twice the rounds' share of leaves
refitted on the rows they are scored on, tree after tree: at a small ridge the margins of
separable rows ran far past the rounds' and the held-out loss rose well above the fit's without
the pass. The refinement still helps where its rows bear the step."""
import math

import numpy as np
import pytest

import kit
from orvane import OrvaneModel

ROWS = 800
ROUNDS = 300


def levels(task):
    x, y, tx, ty, cat = kit.axis_interacting_levels(task, ROWS, 0)
    return x, y, tx, ty, cat


def fitted(task, x, y, cat, **options):
    model = OrvaneModel(task=task, seed=3, cat_features=cat, **options)
    model.fit(x, y, ROUNDS)
    return model


def held_out_loss(task, y, prediction):
    if task == "rank":  # rank orders rows: 1 - AUC
        return kit.training_loss("rank", y, prediction)
    return kit.recorded_loss(task, y, prediction)


def pair_loss(y, f):
    """The mean pairwise logistic loss over every relevant row against every other."""
    pos, neg = f[y > 0.5], f[y <= 0.5]
    return float(np.mean(np.logaddexp(0.0, neg[None, :] - pos[:, None])))


def training_loss(task, y, f):
    return pair_loss(y, f) if task == "rank" else kit.recorded_loss(task, y, f)


# (task, pass options, lambda_reg): the passes on interacting category levels at 300 rounds with
# a small ridge, where the in-sample step drove binary margins from 16 to 29 and the held-out
# log-loss from 1.75 to 3.02 (n_leaf_splits=1, lambda_reg 0), the served rank pair loss to 1.6x
# its lowest, and the Poisson held-out deviance to 1.36x the default's.
CASES = [
    ("binary", dict(n_leaf_splits=1), 0.0),
    ("binary", dict(n_leaf_splits=2), 0.01),
    ("binary", dict(n_refine=1), 0.0),
    ("binary", dict(n_leaf_splits=1, n_refine=1, leaf_linear=True), 0.0),
    ("rank", dict(n_leaf_splits=1), 0.0),
    ("poisson", dict(n_leaf_splits=2), 0.0),
]


@pytest.mark.parametrize("task, options, lam", CASES,
                         ids=[f"{t}-{','.join(o)}-{l}" for t, o, l in CASES])
def test_the_passes_keep_the_held_out_loss_margins_and_served_loss(task, options, lam):
    x, y, tx, ty, cat = levels(task)
    plain = fitted(task, x, y, cat, lambda_reg=lam)
    model = fitted(task, x, y, cat, lambda_reg=lam, **options)
    # Held out no worse than 1.3x the same rounds without the pass.
    held = held_out_loss(task, ty, np.asarray(model.predict(tx)))
    reference = held_out_loss(task, ty, np.asarray(plain.predict(tx)))
    assert held <= 1.3 * reference, (held, reference)
    served = np.asarray(model.predict(x))
    if task == "poisson":
        assert served.max() <= 2 * y.max() + 1
    else:
        # No margin beyond 20 units past the logit of the rarer label's share.
        share = min(np.mean(y > 0.5), np.mean(y <= 0.5))
        assert np.abs(served).max() <= abs(math.log(share / (1 - share))) + 20
    # The served training loss no higher than 1.1x its lowest over the truncated models.
    counts = list(range(10, model.n_trees() + 1, 10))
    walks = np.asarray(model.predict_checkpoints(x, counts)).reshape(len(counts), len(y))
    lowest = min(training_loss(task, y, w) for w in walks)
    assert training_loss(task, y, served) <= 1.1 * lowest


def test_the_refinement_still_helps_where_its_rows_bear_the_step():
    # A smooth regression signal: refitting every tree in turn lowers the held-out error by
    # about a sixth (0.262 to 0.217).
    x, y, tx, ty, _ = kit.axis_balanced("regression", ROWS, 0)
    plain = OrvaneModel(task="regression", seed=3)
    plain.fit(x, y, 100)
    refined = OrvaneModel(task="regression", seed=3, n_refine=1)
    refined.fit(x, y, 100)
    before = np.mean((np.asarray(plain.predict(tx)) - ty) ** 2)
    after = np.mean((np.asarray(refined.predict(tx)) - ty) ** 2)
    assert after < 0.9 * before


# 6,000 rows of few category levels: the refinement's row loops run on the pool, binary rows
# share their groups' state; "rank" reads partners' outputs.
THREADS_SCRIPT = """
import sys
import numpy as np
from orvane import OrvaneModel
task = sys.argv[1]
rng = np.random.default_rng(5)
n = 6000
x = np.column_stack([rng.integers(0, 5, n), rng.integers(0, 4, n), rng.normal(size=n)])
s = np.array([-1.0, 0.0, 0.5, 1.0, 2.0])[x[:, 0].astype(int)] - 0.4 * x[:, 1] + 0.5 * x[:, 2]
y = {"regression": s + 0.5 * rng.normal(size=n),
     "binary": (s + rng.logistic(size=n) > 0.5).astype(float),
     "rank": (s + rng.logistic(size=n) > 1.5).astype(float)}[task]
m = OrvaneModel(task=task, seed=3, lambda_reg=0.0, n_leaf_splits=1, n_refine=2,
                cat_features=[True, True, False])
m.fit(x, y, 30)
sys.stdout.write(np.asarray(m.predict(x)).tobytes().hex())
"""


@pytest.mark.parametrize("task", ["regression", "binary", "rank"])
def test_the_honest_step_is_the_same_on_1_2_and_8_processors(same_output_on_one_two_many, task):
    same_output_on_one_two_many(THREADS_SCRIPT, task)
