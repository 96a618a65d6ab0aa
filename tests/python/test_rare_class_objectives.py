"""The pairwise and focal objectives where one class is rare: the fits learn (their training loss
never climbs from its lowest, they rank held-out rows as well as the plain fit does), their
margins stay bounded, and the "rank" trees keep splitting instead of shifting every margin."""

import json
import math

import numpy as np
import pytest

import invariants
import kit
from orvane import OrvaneModel


def auc(y, score):
    """Area under the ROC curve, ties counted half."""
    _, inverse, counts = np.unique(score, return_inverse=True, return_counts=True)
    ranks = (np.cumsum(counts) - (counts - 1) / 2.0)[inverse]
    n_pos = y.sum()
    n_neg = len(y) - n_pos
    return (ranks[y > 0.5].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg)


def log_loss(y, margin):
    p = np.clip(1.0 / (1.0 + np.exp(-margin)), 1e-300, 1.0 - 1e-16)
    return -np.mean(y * np.log(p) + (1 - y) * np.log1p(-p))


def focal_loss(y, margin, gamma):
    """The mean of the loss whose slope in the margin is the focal gradient (p - y) (2 q)^gamma,
    q the wrong class's probability, for a whole gamma: -2^gamma times the integral of
    (1 - r)^gamma / r over r, the right class's probability (up to a constant)."""
    p = np.clip(1.0 / (1.0 + np.exp(-margin)), 1e-300, 1.0 - 1e-16)
    r = np.where(y > 0.5, p, 1.0 - p)
    integral = np.log(r)
    for k in range(1, gamma + 1):
        integral += math.comb(gamma, k) * (-1) ** k * r ** k / k
    return np.mean(-(2.0 ** gamma) * integral)


def shifted_positives(n, k, seed):
    """Five normal columns; k random rows are positive, their first column moved up by 1.5."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    y = np.zeros(n)
    rows = rng.choice(n, k, replace=False)
    y[rows] = 1.0
    x[rows, 0] += 1.5
    return x, y


def top_share(n, share, seed):
    """Positives are the top `share` of x0 + 0.5 x1 plus logistic noise."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    z = x[:, 0] + 0.5 * x[:, 1] + rng.logistic(size=n)
    return x, (z > np.quantile(z, 1.0 - share)).astype(float)


def few_relevant(n, k, seed):
    """Five normal columns; the k rows of largest 1.5 x0 + x1 are relevant."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    y = np.zeros(n)
    y[np.argsort(-(1.5 * x[:, 0] + x[:, 1]))[:k]] = 1.0
    return x, y


DATA = {
    "12 of 2,000": lambda: shifted_positives(2000, 12, 1),
    "200 of 12,000": lambda: shifted_positives(12000, 200, 1),  # 2.35 million pairs: histogram
    "2.5 %": lambda: top_share(4000, 0.025, 2),
}

# name, options, data, rounds, the loss whose slope the gradients are: "log" (the pair term
# keeps the log-loss's optimum, so the fit ends below the constant model's log-loss), a focal
# exponent (the focal weight moves that optimum: its log-loss may rise, its own loss may not), or
# None (a focal weight on the pair term too: no loss has those gradients for its slope)
RARE_BINARY = [
    ("pair term", dict(rank_mix_alpha=0.5), "12 of 2,000", 60, "log"),
    ("pair term alone", dict(rank_mix_alpha=1.0), "12 of 2,000", 60, "log"),
    ("pair term on the histogram", dict(rank_mix_alpha=0.5), "200 of 12,000", 40, "log"),
    ("pair term, 2.5 %", dict(rank_mix_alpha=0.5), "2.5 %", 60, "log"),
    ("focal", dict(binary_focus_gamma=2.0), "2.5 %", 40, 2),
    ("focal 4", dict(binary_focus_gamma=4.0), "2.5 %", 60, 4),
    ("focal, 12 of 2,000", dict(binary_focus_gamma=2.0), "12 of 2,000", 60, 2),
    ("focal, 12 of 2,000, no ridge", dict(binary_focus_gamma=2.0, lambda_reg=0.0), "12 of 2,000",
     60, 2),
    ("focal and pair term", dict(binary_focus_gamma=2.0, rank_mix_alpha=0.5), "2.5 %", 60, None),
]


@pytest.mark.parametrize("options, data, rounds, loss",
                         [case[1:] for case in RARE_BINARY], ids=[case[0] for case in RARE_BINARY])
def test_binary_options_on_rare_positives_learn(options, data, rounds, loss):
    x, y = DATA[data]()
    half = len(y) // 2
    train_x, train_y, test_x, test_y = x[:half], y[:half], x[half:], y[half:]
    plain = OrvaneModel(task="binary")
    plain.fit(train_x, train_y, rounds)
    model = OrvaneModel(task="binary", **options)
    model.fit(train_x, train_y, rounds)

    served = np.asarray(model.predict_checkpoints(train_x, list(range(1, rounds + 1))))
    served = served.reshape(rounds, half)
    if loss == "log":
        losses = [log_loss(train_y, margins) for margins in served]
        share = train_y.mean()
        constant = log_loss(train_y, np.full(half, np.log(share / (1.0 - share))))
        assert losses[-1] < constant
    elif loss is not None:
        losses = [focal_loss(train_y, margins, loss) for margins in served]
    if loss is not None:
        assert losses[-1] <= 1.1 * min(losses)
    # No margin past what the plain fit reaches (pushes of every margin one way, or Newton
    # steps on a curvature a fraction of the loss's, went to hundreds and thousands).
    largest = np.abs(served[-1]).max()
    assert largest < 50.0
    assert largest <= 1.5 * np.abs(plain.predict(train_x)).max()
    assert auc(test_y, model.predict(test_x)) >= auc(test_y, plain.predict(test_x)) - 0.03


# seed of the rows, informative start, min_child_weight
RANK_CASES = [
    (0, False, 1.0),
    (0, True, 1.0),
    (0, False, 0.0),
    (3, False, 1.0),
    (3, True, 1.0),
]


@pytest.mark.parametrize("seed, informative_start, min_child_weight", RANK_CASES)
def test_rank_with_few_relevant_rows_keeps_splitting(round_trip, seed, informative_start,
                                                     min_child_weight):
    x, y = few_relevant(4000, 12, seed)
    start = dict(init_score=0.5 * x[:, 0]) if informative_start else {}
    rank = OrvaneModel(task="rank", min_child_weight=min_child_weight)
    rank.fit(x, y, 40, **start)
    binary = OrvaneModel(task="binary", min_child_weight=min_child_weight)
    binary.fit(x, y, 40, **start)
    margins = rank.predict(x, **start)
    # Every tree splits: a one-leaf tree only moves every margin by one amount, which a ranking
    # loss does not see.
    assert all(splits > 0 for _, splits in rank.tree_info())
    assert auc(y, margins) >= auc(y, binary.predict(x, **start)) - 0.02
    assert np.abs(margins).max() < 50.0
    round_trip(rank, x)


def auc_near_ties(y, score):
    """The evaluation's AUC: scores within 1e-12 of a tie group's first score share its average
    rank (unregularised leaves on rare rows give margins that differ in the last bits)."""
    order = np.argsort(score, kind="stable")
    s, positive = score[order], y[order] > 0.5
    rank_sum, a = 0.0, 0
    while a < len(s):
        b = a + 1
        while b < len(s) and s[b] - s[a] <= 1e-12:
            b += 1
        rank_sum += (a + 1 + b) / 2.0 * positive[a:b].sum()
        a = b
    n_pos = positive.sum()
    return (rank_sum - n_pos * (n_pos + 1) / 2) / (n_pos * (len(s) - n_pos))


# What early stopping reads on "rank": the log-loss of the served margins by default, which a
# ranking loss leaves uncalibrated (on few relevant rows it follows the margins' spread and can
# stop a fit whose order still improves), or 1 - AUC when asked for.
@pytest.mark.parametrize("options, metric", [
    (dict(), lambda y, m: log_loss(y, m)),
    (dict(eval_metric="auto"), lambda y, m: log_loss(y, m)),
    (dict(lambda_reg=0.0), lambda y, m: log_loss(y, m)),
    (dict(eval_metric="AUC"), lambda y, m: 1.0 - auc_near_ties(y, m)),
    (dict(eval_metric="roc_auc", lambda_reg=0.0), lambda y, m: 1.0 - auc_near_ties(y, m)),
])
def test_rank_records_its_evaluation_metric_on_the_served_margins(options, metric):
    x, y = few_relevant(1200, 12, 1)
    ex, ey = few_relevant(1200, 12, 2)
    model = OrvaneModel(task="rank", seed=3, **options)
    model.fit(x, y, 12, eval_x=ex, eval_y=ey)
    history = model.val_loss_history()
    assert len(history) == 12 == model.n_trees()
    for rounds in (1, 5, 12):
        served = np.asarray(model.predict_truncated(ex, rounds))
        assert history[rounds - 1] == pytest.approx(metric(ey, served), rel=1e-9, abs=1e-12)


THREADS_SCRIPT = """
import json, sys
import numpy as np
from orvane import OrvaneModel
rng = np.random.default_rng(4)
n = 20000
x = rng.normal(size=(n, 5))
z = x[:, 0] + 0.5 * x[:, 1] + rng.logistic(size=n)
y = (z > np.quantile(z, 1.0 - float(sys.argv[2]))).astype(float)
m = OrvaneModel(seed=3, subsample_rate=0.8, **json.loads(sys.argv[1]))
m.fit(x, y, 6, sample_weight=0.5 + (np.arange(n) % 3).astype(float))
sys.stdout.write(m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options, share", [
    (dict(task="rank"), 0.0015),
    (dict(task="binary", rank_mix_alpha=0.5), 0.0006),  # exact pair sums
    (dict(task="binary", rank_mix_alpha=0.5), 0.01),  # histogram
    (dict(task="binary", binary_focus_gamma=2.0), 0.025),
], ids=["rank", "pair term exact", "pair term histogram", "focal"])
def test_rare_class_objectives_give_identical_fits_on_1_2_and_8_processors(
        same_output_on_one_two_many, options, share):
    same_output_on_one_two_many(THREADS_SCRIPT, json.dumps(options), str(share))


# The focal weight shrinks the gradients of the rows a confident start already gets right, and
# every gain with them; the price of a column's missing values (its free direction) shrinks
# alike, or it stands above every gain and no tree splits: on the sweep's balanced rows (5 % of
# the values missing) from its informative start, all 30 trees were single leaves.
def test_focal_weight_from_a_confident_start_keeps_splitting_columns_with_missing_values():
    x, y, test_x, test_y, cat = kit.axis_balanced("binary", 400, 0)
    make = invariants.init_maker("balanced", "binary", x, y, cat)
    start, test_start = make(x), make(test_x)
    model = OrvaneModel(task="binary", binary_focus_gamma=2.0)
    model.fit(x, y, 30, init_score=start)
    assert sum(splits > 0 for _, splits in model.tree_info()) >= 3
    assert auc(y, model.predict(x, init_score=start)) > auc(y, start) + 0.01
    # Held out it ranks about as well as its start, which is near the best there is here.
    test = model.predict(test_x, init_score=test_start)
    assert auc(test_y, test) >= auc(test_y, test_start) - 0.005


FOCAL_START_SCRIPT = """
import sys
import numpy as np
from orvane import OrvaneModel
rng = np.random.default_rng(6)
n = 20000
x = rng.normal(size=(n, 5))
y = (x[:, 0] + 0.5 * x[:, 1] + rng.logistic(size=n) > 0).astype(float)
start = 1.5 * x[:, 0]
x[rng.random(size=x.shape) < 0.05] = np.nan
m = OrvaneModel(task="binary", seed=3, binary_focus_gamma=2.0, subsample_rate=0.8)
m.fit(x, y, 6, init_score=start)
sys.stdout.write(m.predict(x, init_score=start).tobytes().hex())
"""


def test_focal_fit_from_a_start_on_missing_values_is_identical_on_1_2_and_8_processors(
        same_output_on_one_two_many):
    same_output_on_one_two_many(FOCAL_START_SCRIPT)
