"""Fits with the end-of-training passes: extra leaf splits and the joint refinement of the
finished ensemble, through fit and fit_binned (test_option_fits.py fits each pass and reloads
it)."""
import hashlib

import numpy as np
import pytest

from kit import saved_fields, slopes_in_file
from orvane import OrvaneDataset, OrvaneModel


def expect_binned_fit_and_reload_agree(model, options, dataset, rounds, x, round_trip):
    """fit_binned on the same data predicts as the fit, and so does the fit saved and loaded."""
    binned = OrvaneModel(**options)
    binned.fit_binned(dataset, rounds)
    np.testing.assert_array_equal(binned.predict(x), model.predict(x))
    round_trip(model, x)


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_refinement_does_not_raise_the_training_loss(synthetic, task_loss, task):
    x, y = synthetic(task, n=800, seed=4)
    common = dict(task=task, max_depth=3, learning_rate=0.3, seed=1)
    plain = OrvaneModel(**common)
    plain.fit(x, y, 10)
    refined = OrvaneModel(**common, n_refine=1)
    refined.fit(x, y, 10)
    # binary predictions are margins: the log-loss must take them through the sigmoid
    assert task_loss(task, y, refined.predict(x)) <= task_loss(task, y, plain.predict(x))


def test_extra_leaf_splits_add_leaves(synthetic, task_loss):
    x, y = synthetic("regression", n=600, seed=5)
    common = dict(max_depth=2, learning_rate=0.3, seed=1)
    plain = OrvaneModel(**common)
    plain.fit(x, y, 5)
    split = OrvaneModel(**common, n_leaf_splits=1)
    split.fit(x, y, 5)
    assert task_loss("regression", y, split.predict(x)) < task_loss("regression", y,
                                                                   plain.predict(x))


THREADS_SCRIPT = """
import numpy as np, sys, tempfile, os
from orvane import OrvaneModel
rng = np.random.default_rng(6)
x = rng.normal(size=(12000, 6)); x[:, 0] = np.floor(np.abs(x[:, 0]) * 4)
s = x[:, 0] % 2 - 2 * x[:, 1] + rng.normal(size=12000)
task = sys.argv[1]
y = (s > 0).astype(float) if task == "binary" else s
m = OrvaneModel(task=task, seed=3, max_depth=4, subsample_rate=0.8, n_leaf_splits=1, n_refine=2,
                soft_leaf_bandwidth=-1.0, cat_features=[True], cat_offset_smooth=1.0,
                cat_offset_passes=2, corrective_block_refit=True,
                leaf_linear=True)
m.fit(x[:10000], y[:10000], 16, eval_x=x[10000:], eval_y=y[10000:])
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path, "rb").read().hex())
"""


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_end_passes_give_identical_model_bytes_on_1_2_and_8_processors(
        same_output_on_one_two_many, task):
    same_output_on_one_two_many(THREADS_SCRIPT, task)


# Linear leaf terms over many numeric columns with missing values: each row's ramp terms
# (twelve, more than one group of four codes) are read from the row-major codes a part of the
# rows at once, and a leaf's slope table (two tiles wide) is cut into tasks on eight processors
# but not on one or two.
WIDE_LINEAR_SCRIPT = """
import numpy as np, sys, tempfile, os
from orvane import OrvaneModel
rng = np.random.default_rng(8)
x = rng.normal(size=(12000, 13)); x[:, 5:] = np.floor(x[:, 5:] * 3)
s = np.sin(x[:, 0]) + 0.5 * x[:, 1] * (x[:, 5] > 0) + rng.normal(size=12000)
x[rng.random(size=x.shape) < 0.05] = np.nan
m = OrvaneModel(task=sys.argv[1], seed=3, max_depth=3, n_leaf_splits=2, n_refine=1,
                leaf_linear=True, cat_features=[False] * 12 + [True])
y = (s > 0).astype(float) if sys.argv[1] == "binary" else s
m.fit(x[:10000], y[:10000], 12)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path, "rb").read().hex())
"""


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_wide_linear_end_passes_give_identical_model_bytes_on_1_2_and_8_processors(
        same_output_on_one_two_many, task):
    same_output_on_one_two_many(WIDE_LINEAR_SCRIPT, task)


# Few levels: every row repeats another one in every column, so the passes find their leaf
# outputs, exponentials and logarithms once per group of equal rows. With 7 columns, seven
# slopes a leaf and trees of depth 2, whose leaves hold 2,048 rows and an eighth of all: a large
# leaf's slope table (nine live rows) is added up in two passes of five and four rows. With 24
# rounds (argv[3]) the fit's pool takes four threads or more on the many processors: there the
# large leaves' rows are packed and their tables added up in passes of three rows, which must
# give the bytes of the one and two threads' passes.
FEW_LEVELS_SCRIPT = """
import numpy as np, sys, tempfile, os
from orvane import OrvaneModel
rng = np.random.default_rng(8)
n = 12000
x = np.column_stack([rng.integers(0, 2, n), rng.integers(0, 15, n), rng.integers(0, 2, n),
                     rng.integers(0, 9, n)]).astype(float)
s = x[:, 0] - 0.2 * x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + rng.normal(size=n)
if sys.argv[2] == "7":
    x = np.column_stack([x, rng.integers(0, 5, size=(n, 3))]).astype(float)
    s = s + 0.3 * x[:, 4] - 0.2 * x[:, 5] * x[:, 6] / 4
task = sys.argv[1]
y = (s > 0).astype(float) if task == "binary" else np.exp(s / 4) if task == "poisson" else s
depth = {"max_depth": 2} if sys.argv[2] == "7" else {}
m = OrvaneModel(task=task, seed=3, n_leaf_splits=2, n_refine=1, leaf_linear=True, **depth)
m.fit(x, y, int(sys.argv[3]))
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path, "rb").read().hex())
"""


@pytest.mark.parametrize("task,columns,rounds", [
    ("regression", "4", "12"), ("binary", "4", "12"), ("poisson", "4", "12"),
    ("regression", "7", "12"), ("binary", "7", "12"), ("poisson", "7", "12"),
    ("regression", "7", "24"), ("binary", "7", "24")])
def test_end_passes_on_repeated_rows_give_identical_model_bytes_on_1_2_and_8_processors(
        same_output_on_one_two_many, task, columns, rounds):
    same_output_on_one_two_many(FEW_LEVELS_SCRIPT, task, columns, rounds)


def few_levels(n, seed, columns=4):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.integers(0, 2, n), rng.integers(0, 15, n), rng.integers(0, 2, n),
                         rng.integers(0, 9, n)]).astype(float)
    s = x[:, 0] - 0.2 * x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + rng.normal(size=n)
    if columns == 7:
        x = np.column_stack([x, rng.integers(0, 5, size=(n, 3))]).astype(float)
        s = s + 0.3 * x[:, 4] - 0.2 * x[:, 5] * x[:, 6] / 4
    return x, s


# 12,000 rows and 7 columns in trees of depth 2: the refits' large leaves (from 2,048 rows and
# an eighth of all) add up their slope tables in passes of their own.
@pytest.mark.parametrize("task,n,columns", [("regression", 6000, 4), ("binary", 6000, 4),
                                            ("regression", 12000, 7), ("binary", 12000, 7)])
def test_end_passes_on_repeated_rows_lower_the_loss_and_reload(round_trip, task_loss, task, n,
                                                               columns):
    x, s = few_levels(n, 9, columns)
    y = (s > 0).astype(float) if task == "binary" else s
    depth = {"max_depth": 2} if columns == 7 else {}
    common = dict(task=task, seed=2, leaf_linear=True, **depth)
    plain = OrvaneModel(**common)
    plain.fit(x, y, 15)
    passes = OrvaneModel(**common, n_leaf_splits=2, n_refine=1)
    passes.fit(x, y, 15)
    mean = y.mean()
    start = np.full(len(y), np.log(mean / (1 - mean)) if task == "binary" else mean)
    assert task_loss(task, y, plain.predict(x)) < task_loss(task, y, start)
    # The passes keep only changes that do not raise the training loss of the served model.
    assert task_loss(task, y, passes.predict(x)) <= task_loss(task, y, plain.predict(x))
    round_trip(passes, x)


def integer_few_levels(n, task, levels=(2, 15, 2, 9, 5, 5, 5)):
    """Seven columns of 2 to 15 levels and a target from 64-bit integer steps, additions and
    products only, the same on every machine and with every NumPy version (NumPy's `exp` is not:
    its vector code on some processors rounds some values apart from the C library's). With
    `levels` of four columns, the columns past them hold a single level."""
    levels = tuple(levels) + (1,) * (7 - len(levels))
    h = np.arange(n, dtype=np.uint64)
    columns = []
    for j, levels in enumerate(levels):
        h = h * np.uint64(6364136223846793005) + np.uint64(1442695040888963407 + 2 * j)
        columns.append(((h >> np.uint64(33)) % np.uint64(levels)).astype(float))
    x = np.column_stack(columns)
    noise = (h >> np.uint64(11)).astype(float) * 2.0**-53 - 0.5
    s = x[:, 0] - 0.2 * x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + 0.3 * x[:, 4] - 0.05 * x[:, 5] * x[:, 6]
    s = s + 2.0 * noise
    if task == "binary":
        return x, (s > 0).astype(float)
    return x, np.square(s + 5.0) / 16.0 if task == "poisson" else s


# Seven columns in trees of depth 2 ("seven"): the refits' large leaves (from 2,048 rows and an
# eighth of all) with seven slopes add up their slope tables in passes of table rows of their
# own; the model bytes are those that one pass per group of four table rows gave, each entry the
# same serial sum over the leaf's rows. Four columns of 2, 15, 2 and 9 levels ("grouped"): 12,000
# rows in at most 540 groups of equal rows, which the passes keep once a group where every row
# of a group starts alike (the binary loss) and find row by row otherwise; the bytes are those of
# the passes that formed every row's margins and gradients on its own.
SHAPES = {"seven": ((2, 15, 2, 9, 5, 5, 5), 2), "grouped": ((2, 15, 2, 9), 3)}


@pytest.mark.parametrize("shape, task, digest", [
    ("seven", "regression", "8b18aca19f10932bbfd87b952dd2118c8bab0ceb492b304fcbd308255d6f26db"),
    ("seven", "binary", "4c3b88b45cb084f1cedc13e465bdc6b6996b91d49f340171b7998d0b98bba74f"),
    ("seven", "poisson", "d535df1c38f013451ede95d4cb28eb59ff490b9b67ba927c07b359d53f83c76a"),
    ("grouped", "regression", "6dc285e1ba4b40ee8cd58c64fb3ee32778200ba2799ac55f31be4e6d7ca3d373"),
    ("grouped", "binary", "d66c16af18550f2b1a2746ae66f11954a8d11434ae3d535d599ba0483e911a88"),
    ("grouped", "poisson", "d884d0f9e1de8084131d51a1d102eae309248294462c28c885202d7446e10c49"),
])
def test_end_passes_on_few_levels_keep_the_model_bytes(tmp_path, shape, task, digest):
    levels, depth = SHAPES[shape]
    x, y = integer_few_levels(12000, task, levels=levels)
    model = OrvaneModel(task=task, seed=2, leaf_linear=True, max_depth=depth, n_leaf_splits=2,
                        n_refine=1)
    model.fit(x, y, 15)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    assert hashlib.sha256(path.read_bytes()).hexdigest() == digest


def integer_continuous(n, seed):
    """Six columns of distinct values in [-2, 2) (no two rows alike, so no row groups) and a
    binary label from 64-bit integer steps, additions and products only: the same data on every
    machine and with every NumPy version."""
    h = np.arange(n, dtype=np.uint64) * np.uint64(2654435761) + np.uint64(seed)
    columns = []
    for j in range(7):
        h = h * np.uint64(6364136223846793005) + np.uint64(1442695040888963407 + 2 * j)
        columns.append((h >> np.uint64(11)).astype(float) * 2.0**-53 * 4.0 - 2.0)
    x = np.column_stack(columns[:6])
    s = x[:, 0] - 0.5 * x[:, 1] * x[:, 2] + 0.25 * x[:, 3] + columns[6]
    return x, (s > 0).astype(float)


# Binary refits of rows without groups, whose line searches settle most steps from bounds: the
# fitted step at 2 from the rows' gradients before any sigmoid on its line, an honest step
# reaching 2 from its first sums' bound, the rest by Newton steps summed exactly. The bytes are
# those of the passes that summed every step exactly; a bound that settled a step its sums would
# not have moves them.
@pytest.mark.parametrize("options, digest", [
    (dict(learning_rate=0.3),
     "c5fe064bf43c3091831e466738bd612671511e7e14d29654254239651ad14f1f"),
    (dict(learning_rate=0.8, subsample_rate=0.7, max_depth=3),
     "c1d3bc49cee04f7bad7ccabe6ff094289b238e67f06c606493695f7f385826b2"),
])
def test_bounded_line_steps_keep_the_model_bytes(tmp_path, options, digest):
    x, y = integer_continuous(8000, 5)
    model = OrvaneModel(task="binary", seed=2, leaf_linear=True, n_leaf_splits=1, n_refine=1,
                        **{"max_depth": 4, **options})
    model.fit(x, y, 12)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    assert hashlib.sha256(path.read_bytes()).hexdigest() == digest


# Per-row starting scores that differ within groups of equal rows: a third of every group's rows
# start apart from the rest, so the passes give some rows of a group the gradients, sigmoids and
# outputs found at its first row and the others their own: a row given its group's values where
# its own differ moves the pinned bytes.
@pytest.mark.parametrize("task, digest", [
    ("binary", "59043fe5e49b3789b4eb3aaeadeb1a4fe17872db3dfacd43574220e95992a991"),
    ("poisson", "2d99f28aee7abfa7f81abb5119dd37f0e315cddd5a702ed17d66c242ed6ccb0b"),
])
def test_leaf_splits_with_starts_that_split_row_groups_keep_the_model_bytes(tmp_path, task,
                                                                             digest):
    x, y = integer_few_levels(12000, task)
    init = np.where(np.arange(12000) % 3 == 0, 0.25, -0.125)
    model = OrvaneModel(task=task, seed=2, leaf_linear=True, max_depth=2, n_leaf_splits=2,
                        n_refine=1)
    model.fit(x, y, 15, init_score=init)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    assert hashlib.sha256(path.read_bytes()).hexdigest() == digest


# A target linear in x0 inside every leaf, where the ramps clearly help, and a step in x0 with
# noise, where on this draw they do not.
@pytest.mark.parametrize("kind, data_seed, ramps_stay", [("linear", 0, True), ("step", 5, False)])
def test_leaf_linear_terms_are_kept_only_when_they_help_on_the_evaluation_set(
        tmp_path, round_trip, kind, data_seed, ramps_stay):
    rng = np.random.default_rng(data_seed)

    def data(n):
        x = rng.normal(size=(n, 3))
        if kind == "linear":
            return x, 3 * x[:, 0] + 0.1 * rng.normal(size=n)
        return x, (x[:, 0] > 0) + 0.5 * rng.normal(size=n)

    x, y = data(600)
    ex, ey = data(300)
    options = dict(max_depth=2, seed=1, leaf_linear=True, leaf_quadratic=True, n_refine=2)
    unchecked = OrvaneModel(**options)
    unchecked.fit(x, y, 5)
    assert slopes_in_file(unchecked, tmp_path, "ramp_slopes") > 0
    assert slopes_in_file(unchecked, tmp_path, "quad_slopes") > 0
    checked = OrvaneModel(**options)
    checked.fit(x, y, 5, eval_x=ex, eval_y=ey)
    assert (slopes_in_file(checked, tmp_path, "ramp_slopes") > 0) == ramps_stay
    assert slopes_in_file(checked, tmp_path, "quad_slopes") == 0
    dataset = OrvaneDataset(x, y, eval_x=ex, eval_y=ey)
    expect_binned_fit_and_reload_agree(checked, options, dataset, 5, x, round_trip)


def saved_field(model, tmp_path, key):
    return saved_fields(model, tmp_path, key)[0]


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("bandwidth, with_eval", [(-1.0, True), (0.7, False), (0.7, True)])
def test_soft_bandwidth_search_fits_and_survives_save_and_load(tmp_path, synthetic, round_trip,
                                                               task, bandwidth, with_eval):
    x, y = synthetic(task, n=400, seed=6)
    ex, ey = synthetic(task, n=200, seed=7)
    evals = dict(eval_x=ex, eval_y=ey) if with_eval else {}
    options = dict(task=task, max_depth=3, seed=2, soft_leaf_bandwidth=bandwidth)
    model = OrvaneModel(**options)
    model.fit(x, y, 5, **evals)
    chosen = saved_field(model, tmp_path, "soft_predict_bandwidth")
    if with_eval:
        assert chosen in ([0.0, 0.3, 0.5, 0.8, 1.2] if bandwidth < 0 else [0.0, 0.7])
    else:
        assert chosen == 0.7
    plain = OrvaneModel(task=task, max_depth=3, seed=2)
    plain.fit(x, y, 5, **evals)
    if chosen > 0:
        assert not np.array_equal(model.predict(x), plain.predict(x))
    else:
        np.testing.assert_array_equal(model.predict(x), plain.predict(x))
    dataset = OrvaneDataset(x, y, **evals)
    expect_binned_fit_and_reload_agree(model, options, dataset, 5, x, round_trip)


def test_categorical_offsets_fit_and_survive_save_and_load(tmp_path, round_trip):
    rng = np.random.default_rng(8)
    x = rng.normal(size=(500, 3))
    x[:, 0] = np.floor(np.abs(x[:, 0]) * 3)
    x[rng.random(500) < 0.05, 0] = np.nan
    y = ((np.nan_to_num(x[:, 0]) % 2 == 1) ^ (x[:, 1] > 1.0)).astype(float)
    options = dict(task="binary", max_depth=2, seed=3, cat_features=[True, False, False],
                   cat_offset_smooth=1.0, cat_offset_passes=2)
    model = OrvaneModel(**options)
    model.fit(x, y, 3)
    maps = saved_field(model, tmp_path, "cat_offset_maps")
    assert len(maps) == 3 and maps[0] and not maps[1] and not maps[2]
    plain = OrvaneModel(**{k: v for k, v in options.items() if k != "cat_offset_smooth"})
    plain.fit(x, y, 3)
    assert not np.array_equal(model.predict(x), plain.predict(x))
    dataset = OrvaneDataset(x, y, cat_features=[True, False, False])
    expect_binned_fit_and_reload_agree(model, options, dataset, 3, x, round_trip)


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("audit, with_eval", [(0.0, False), (0.2, False), (0.0, True)])
def test_corrective_block_refit_fits_and_survives_save_and_load(synthetic, round_trip, task, audit,
                                                                with_eval):
    x, y = synthetic(task, n=600, seed=9)
    ex, ey = synthetic(task, n=300, seed=10)
    evals = dict(eval_x=ex, eval_y=ey) if with_eval else {}
    options = dict(task=task, max_depth=3, seed=4, learning_rate=0.05, corrective_block_refit=True,
                   corrective_blocks=4, corrective_audit_fraction=audit)
    model = OrvaneModel(**options)
    model.fit(x, y, 20, **evals)
    weights = np.asarray(model.tree_weights())
    assert len(weights) == 20
    if not with_eval and audit == 0.0:
        assert not np.all(weights == 1.0)  # too small a learning rate: the blocks scale up
    dataset = OrvaneDataset(x, y, **evals)
    expect_binned_fit_and_reload_agree(model, options, dataset, 20, x, round_trip)


def soft_training_loss(model, x, y, bandwidth):
    model.set_soft_predict_bandwidth(bandwidth)
    return np.mean((model.predict(x) - y) ** 2)


# A single bandwidth without an evaluation set is always taken, however its soft training loss
# compares with the hard ensemble's (softening smooths what the hard splits fit, so it is usually
# higher), with the trees as they are: no rows the trees were not fitted on could judge a refit,
# and one kept on the training rows' loss fitted their noise.
@pytest.mark.parametrize("bandwidth", [0.3, 0.7, 1.2])
def test_a_single_soft_bandwidth_without_an_evaluation_set_walks_the_trees_as_trained(
        tmp_path, round_trip, bandwidth):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 3))
    y = x[:, 0] + 0.5 * np.sin(x[:, 1]) + 0.3 * rng.normal(size=2000)
    model = OrvaneModel(soft_leaf_bandwidth=bandwidth, seed=1)
    model.fit(x, y, 50)
    assert saved_field(model, tmp_path, "soft_predict_bandwidth") == bandwidth
    plain = OrvaneModel(seed=1)
    plain.fit(x, y, 50)
    plain.set_soft_predict_bandwidth(bandwidth)
    assert model.predict(x).tobytes() == plain.predict(x).tobytes()
    assert soft_training_loss(model, x, y, bandwidth) < np.var(y)
    round_trip(model, x)
