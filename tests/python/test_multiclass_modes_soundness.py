"""The multiclass modes that keep margins of their own beside the training margins (fold-ordered
and ordered vector-leaf boosting) or refresh the gradients between the trees of a round
(negative-correlation learning) must learn as soundly as the plain fit: finite margins in the
range the labels justify, a training loss close to the plain fit's, and the same model file on
one, two and many processors."""
import numpy as np
import pytest

from kit import ONE_TWO_MANY
from orvane import OrvaneModel


def log_loss(margins, y):
    m = margins - margins.max(axis=1, keepdims=True)
    return float(np.mean(np.log(np.exp(m).sum(axis=1)) - m[np.arange(len(y)), y.astype(int)]))


def gumbel_classes(n, seed):
    """Five classes from argmax(x W + Gumbel noise) over six normal columns."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    w = rng.normal(size=(6, 5))
    return x, np.argmax(x @ w + rng.gumbel(size=(n, 5)), axis=1).astype(float)


def skewed_classes(n, seed):
    """Five classes of priors 0.78 / 0.15 / 0.01 / 0.05 / 0.01 moved by a linear score over four
    normal and three small integer columns, 3 % of the values missing."""
    rng = np.random.default_rng(seed)
    x = np.hstack([rng.normal(size=(n, 4)), rng.integers(0, 6, size=(n, 3))]).astype(float)
    priors = np.array([0.78, 0.15, 0.01, 0.05, 0.01])
    w = rng.normal(size=(7, 5)) * 0.5
    y = np.argmax(np.log(priors) + 0.5 * x @ w + rng.gumbel(size=(n, 5)), axis=1).astype(float)
    x[rng.random(x.shape) < 0.03] = np.nan
    return x, y


DATA = {"gumbel": gumbel_classes, "skewed": skewed_classes}

# (data, options of the mode, options of the plain fit it is measured against). Each of these
# fits ran away on the old rules: margins from 50 to 5e6 and training losses up to 3e6.
CASES = [
    ("skewed", dict(fold_ordered=1), dict()),
    ("skewed", dict(fold_ordered=2, n_trees_per_round=2, subsample_rate=0.8),
     dict(n_trees_per_round=2, subsample_rate=0.8)),
    ("gumbel", dict(multi_output_tree=True, ordered_boost=True), dict(multi_output_tree=True)),
    ("skewed", dict(multi_output_tree=True, ordered_boost=True, subsample_rate=0.8),
     dict(multi_output_tree=True, subsample_rate=0.8)),
    ("gumbel", dict(n_trees_per_round=3, ncl_lambda=0.5), dict(n_trees_per_round=3)),
    ("skewed", dict(n_trees_per_round=2, ncl_lambda=0.1), dict(n_trees_per_round=2)),
    ("skewed", dict(multi_output_tree=True, n_trees_per_round=3, ncl_lambda=0.5),
     dict(multi_output_tree=True, n_trees_per_round=3)),
]


def case_id(case):
    data, options, _ = case
    return data + ":" + ",".join(f"{k}={v}" for k, v in options.items())


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_the_mode_learns_like_the_plain_fit(case):
    data, options, plain_options = case
    x, y = DATA[data](3000, 2)
    ex, ey = DATA[data](2000, 3)
    n_classes = 5

    def fit(rounds, **o):
        model = OrvaneModel(task="multiclass", seed=3, **o)
        model.fit(x, y, rounds)
        return model.predict(x).reshape(-1, n_classes), model.predict(ex).reshape(-1, n_classes)

    start, _ = fit(0)
    plain, plain_test = fit(60, **plain_options)
    mode, mode_test = fit(60, **options)
    assert np.all(np.isfinite(mode)) and np.all(np.isfinite(mode_test))
    # The margins stay within what the plain fit of the same labels reaches.
    assert np.abs(mode).max() <= 2.0 * np.abs(plain).max() + 2.0
    assert np.abs(mode_test).max() <= 2.0 * np.abs(plain_test).max() + 2.0
    # It learns: well below the starting loss, within twice the plain fit's training loss, and
    # no worse on new rows than the plain fit by more than half.
    train_loss = log_loss(mode, y)
    assert train_loss < 0.8 * log_loss(start, y)
    assert train_loss <= 2.0 * log_loss(plain, y)
    assert log_loss(mode_test, ey) <= 1.5 * log_loss(plain_test, ey)


# The vector-leaf trees never run fold-ordered boosting, so fold_ordered leaves their fit as it is.
def test_fold_ordered_leaves_a_vector_leaf_fit_alone():
    x, y = skewed_classes(1500, 4)
    margins = []
    for options in (dict(), dict(fold_ordered=1)):
        model = OrvaneModel(task="multiclass", multi_output_tree=True, seed=2, **options)
        model.fit(x, y, 8)
        margins.append(model.predict(x))
    assert margins[0].tobytes() == margins[1].tobytes()


DIGEST_SCRIPT = """
import hashlib, os, sys, tempfile
import numpy as np
from orvane import OrvaneModel
rng = np.random.default_rng(8)
x = rng.normal(size=(9000, 5))
x[rng.random(x.shape) < 0.03] = np.nan
score = np.nan_to_num(x[:, 0]) - np.nan_to_num(x[:, 1]) + rng.normal(size=9000)
y = np.digitize(score, [-1.5, 0.0, 1.0, 2.5]).astype(float)
m = OrvaneModel(task="multiclass", seed=4, **eval(sys.argv[1]))
m.fit(x, y, 4, x[:3000], y[:3000])
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "m.json")
    m.save_model(path)
    sys.stdout.write(hashlib.sha256(open(path, "rb").read()).hexdigest())
"""


@pytest.mark.parametrize("options", [
    "dict(fold_ordered=1)",
    "dict(fold_ordered=3, n_trees_per_round=2, ncl_lambda=0.5, subsample_rate=0.8)",
    "dict(multi_output_tree=True, ordered_boost=True, subsample_rate=0.8)",
    "dict(n_trees_per_round=3, ncl_lambda=0.5)",
    "dict(multi_output_tree=True, n_trees_per_round=3, ncl_lambda=0.5, label_smooth=0.1)",
])
def test_the_modes_give_the_same_model_file_at_any_thread_count(same_output_on_one_two_many,
                                                                options):
    same_output_on_one_two_many(DIGEST_SCRIPT, options, processors=(None, *ONE_TWO_MANY))
