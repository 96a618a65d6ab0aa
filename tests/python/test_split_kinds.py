"""Fits with the optional split kinds give the same model on any thread count, and their raw
walk agrees with the binned one (test_option_fits.py fits each kind and reloads it)."""
import hashlib
import json

import numpy as np
import pytest

from kit import FIND_KIT, MIXED_CATEGORICAL
from orvane import OrvaneModel


@pytest.mark.parametrize("options", [dict(extra_trees=True), dict(interval_splits=True),
                                     dict(jit_catpair_enabled=True), dict(sparse_oblique_splits=True),
                                     dict(sparse_oblique_splits=True, jit_catpair_enabled=True)],
                         ids=lambda o: str(o))
def test_split_kind_is_identical_on_1_2_and_8_threads(same_fit_on_one_two_many, options):
    same_fit_on_one_two_many(options)


@pytest.mark.parametrize("options", [dict(sparse_oblique_splits=True, jit_catpair_enabled=True,
                                          interval_splits=True), dict(extra_trees=True)],
                         ids=lambda o: str(o))
def test_raw_walk_of_predict_agrees_with_the_binned_walk_on_training_rows(mixed_data, options):
    # The evaluation set is walked on its binned codes, predict on the raw values: with the
    # training rows as the evaluation set both give the same squared error.
    x, y = mixed_data(n=1500, seed=6)
    model = OrvaneModel(max_depth=4, learning_rate=0.2, seed=2, cat_features=MIXED_CATEGORICAL,
                        **options)
    model.fit(x, y, 8, eval_x=x, eval_y=y)
    binned = model.val_loss_history()
    assert len(binned) == 8
    np.testing.assert_allclose(binned[-1], np.mean((y - model.predict(x)) ** 2), rtol=1e-12)


def few_levels_data(n, seed):
    """Integer columns of 2 to 40 levels without missing values (every code fits a byte, so the
    fit keeps a one-byte row-major copy, and the oblique pairs have few code combinations) and a
    binary target on a diagonal of two of them."""
    rng = np.random.default_rng(seed)
    x = np.stack([rng.integers(0, k, n) for k in (2, 15, 2, 40, 3)], axis=1).astype(float)
    y = ((x[:, 1] / 15 + x[:, 3] / 40 + 0.3 * x[:, 0] + rng.normal(0, 0.3, n)) > 1.0)
    return x, y.astype(float)


# Fits few_levels_data (30,000 rows, or the options' "rows") with the options of argv[1] (JSON)
# and writes the saved model and the predictions.
FEW_LEVELS_FIT_SCRIPT = FIND_KIT + """
import json, os, tempfile
from orvane import OrvaneModel
from test_split_kinds import few_levels_data
options = json.loads(sys.argv[1])
x, y = few_levels_data(options.pop("rows", 30000), 1)
m = OrvaneModel(task="binary", seed=3, max_depth=6, **options)
m.fit(x, y, 6)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options", [dict(sparse_oblique_splits=True),
                                     dict(sparse_oblique_splits=True, subsample_rate=0.7),
                                     dict(sparse_oblique_splits=True, rows=80000)],
                         ids=lambda o: str(o))
def test_oblique_fit_on_few_levels_is_identical_on_1_2_and_8_threads(same_fit_on_one_two_many,
                                                                      options):
    # One thread gathers a node's rows from the row-major bytes while it fills every pair's cells;
    # with more threads the largest nodes (80,000 rows) scan each pair as a task of the pool.
    same_fit_on_one_two_many(options, script=FEW_LEVELS_FIT_SCRIPT)


def fit_learns_and_reloads(model, x, y, tmp_path):
    """Fits 12 rounds of (x, y), checks that the training loss falls and never climbs, that the
    saved model loads back with the same predictions and saves the same bytes again, and returns
    the saved trees."""
    model.fit(x, y, 12, eval_x=x, eval_y=y)
    losses = np.asarray(model.val_loss_history())
    assert losses[-1] < losses[0]
    assert np.all(np.diff(losses) <= 0.0), "a round raised the training loss"
    path = tmp_path / "m.json"
    model.save_model(str(path))
    loaded = OrvaneModel.load_model(str(path))
    assert loaded.predict(x).tobytes() == model.predict(x).tobytes()
    saved_again = tmp_path / "again.json"
    loaded.save_model(str(saved_again))
    assert saved_again.read_bytes() == path.read_bytes()
    return json.loads(path.read_text())["model"]["trees"]


def test_oblique_fit_on_few_levels_learns_and_reloads(tmp_path):
    x, y = few_levels_data(8000, 4)
    model = OrvaneModel(task="binary", seed=3, max_depth=5, sparse_oblique_splits=True)
    trees = fit_learns_and_reloads(model, x, y, tmp_path)
    assert any(any(tree["is_oblique_split"]) for tree in trees)


def test_oblique_fit_reads_the_same_codes_with_and_without_the_one_byte_copy():
    # A column that is missing on every row has the missing code, which does not fit a byte: the
    # fit then keeps the two-byte row-major copy and the oblique search reads the screened codes
    # from the columns. The column cannot be split on, so the predictions stay the same bits.
    x, y = few_levels_data(12000, 5)
    with_missing = np.column_stack([x, np.full(len(x), np.nan)])
    predictions = []
    for data in (x, with_missing):
        model = OrvaneModel(task="binary", seed=3, max_depth=6, sparse_oblique_splits=True)
        model.fit(data, y, 8)
        predictions.append(model.predict(data))
    np.testing.assert_array_equal(predictions[0], predictions[1])


def lcg_levels(n, levels, seed):
    """n rows of integer columns of the given level counts and a 0/1 target from a 64-bit linear
    congruential generator (integer arithmetic only: the same data on every machine)."""
    state = seed
    draws = np.empty((n, len(levels) + 1), dtype=np.int64)
    for i in range(n):
        for j in range(len(levels) + 1):
            state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
            draws[i, j] = state >> 40
    x = np.stack([draws[:, j] % k for j, k in enumerate(levels)], axis=1).astype(float)
    noise = draws[:, -1] % 7
    y = (3 * draws[:, 0] % 2 + x[:, 1] + x[:, 3] // 3 + noise > 14).astype(float)
    return x, y


def lcg_pair_levels(n, seed):
    """lcg_levels of the pair fits' five columns, with every 13th row's 15-level column missing:
    the pair's rows missing a code go to one side as a group."""
    x, y = lcg_levels(n, (2, 15, 2, 40, 3), seed)
    x[3::13, 1] = np.nan
    return x, y


PAIR_CATEGORICAL = [False, True, False, True, False]

# The saved bytes of few-level fits with the pair options, pinned as in test_pinned_models.py: a
# speed or structure change of these searches leaves them as they are. Each fit: its options,
# its data (rows, seed, and the first row and step of column 1's missing values, which leave the
# row-major copy two bytes a code), and its digest. 30,000 rows give the pair search nodes that
# it gathers and looks up in several chunks on the pool.
PINNED_FEW_LEVEL_FITS = {
    "oblique": (dict(sparse_oblique_splits=True), (3000, 7, None), "99842bac33234e3a"),
    "oblique_20000_rows": (dict(sparse_oblique_splits=True), (20000, 7, None), "668f2c7b0a9ff373"),
    "oblique_missing_categorical": (
        dict(sparse_oblique_splits=True, cat_features=[False, False, False, False, True]),
        (12000, 7, (0, 7)), "47781a2106c2b1b4"),
    "catpair": (dict(jit_catpair_enabled=True, cat_features=PAIR_CATEGORICAL), (3000, 7, None),
                "c0236d32d39007f5"),
    "catpair, missing codes, 30,000 rows": (
        dict(jit_catpair_enabled=True, cat_features=PAIR_CATEGORICAL),
        (30000, 8, (3, 13)), "64beaab0588f7b85"),
    "catpair, missing codes, depth 3": (
        dict(jit_catpair_enabled=True, cat_features=PAIR_CATEGORICAL, max_depth=3),
        (30000, 8, (3, 13)), "1355216f5f993579"),
}


@pytest.mark.parametrize("name", sorted(PINNED_FEW_LEVEL_FITS))
def test_few_level_pair_fits_keep_their_pinned_bytes(tmp_path, name):
    options, (rows, seed, missing), digest = PINNED_FEW_LEVEL_FITS[name]
    x, y = lcg_levels(rows, (2, 15, 2, 40, 3), seed)
    if missing is not None:
        x[missing[0]::missing[1], 1] = np.nan
    model = OrvaneModel(task="binary", seed=3, **{"max_depth": 5, **options})
    model.fit(x, y, 10)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    assert hashlib.sha256(path.read_bytes()).hexdigest()[:16] == digest


# Fits 30,000 rows of lcg_pair_levels with the pair search and the options of argv[1] (JSON) and
# writes the saved model and the predictions.
PAIR_FIT_SCRIPT = FIND_KIT + """
import json, os, tempfile
from orvane import OrvaneModel
from test_split_kinds import PAIR_CATEGORICAL, lcg_pair_levels
x, y = lcg_pair_levels(30000, 8)
m = OrvaneModel(task="binary", seed=3, max_depth=5, jit_catpair_enabled=True,
                cat_features=PAIR_CATEGORICAL, **json.loads(sys.argv[1]))
m.fit(x, y, 6)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options", [dict(), dict(subsample_rate=0.7),
                                     dict(grow_policy="leafwise", max_leaves=12)],
                         ids=lambda o: str(o))
def test_pair_fit_with_missing_codes_is_identical_on_1_2_and_8_threads(same_fit_on_one_two_many,
                                                                        options):
    # From 8,192 node rows the pair search gathers the rows and works out their cells and audit
    # halves in chunks on the pool, and from 16,384 it sums the features' categories side by
    # side; the partition routes the rows of large nodes on the pool.
    same_fit_on_one_two_many(options, script=PAIR_FIT_SCRIPT)


@pytest.mark.parametrize("options", [dict(), dict(max_depth=3), dict(grow_policy="leafwise")],
                         ids=lambda o: str(o))
def test_pair_fit_with_missing_codes_learns_and_reloads(tmp_path, options):
    x, y = lcg_pair_levels(20000, 9)
    model = OrvaneModel(task="binary", seed=3, jit_catpair_enabled=True,
                        cat_features=PAIR_CATEGORICAL, **options)
    trees = fit_learns_and_reloads(model, x, y, tmp_path)
    assert any(f != 4294967295 for tree in trees for f in tree["cat_pair_feat2"])
