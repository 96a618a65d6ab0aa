"""Every pass that refits leaves on the training gradients (the joint refinement, the extra leaf
splits, the periodic refit, the leaf corrections, the corrective block refit and the soft refit)
ends with a training loss no higher than the one the ensemble had before it, on every
single-output task, and with finite margins of a size the labels justify."""
import json

import numpy as np
import pytest

from kit import saved_fields, script_outputs
from orvane import OrvaneModel

TASKS = ["regression", "binary", "poisson", "rank"]
RANK_PARTNER_STRIDE = np.uint64(2654435761)


def generated(task, n=3000, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    s = 1.2 * x[:, 0] - x[:, 1] + 0.5 * np.sin(2 * x[:, 2])
    if task == "regression":
        y = s + 0.3 * rng.normal(size=n)
    elif task == "binary":
        y = (s + 0.5 * rng.logistic(size=n) > 0).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * s)).astype(float)
    else:
        y = (s + 0.5 * rng.logistic(size=n) > 0.5).astype(float)
    return x, y


def heavy_counts(n=6000, seed=1):
    """Overdispersed counts (a gamma-mixed Poisson), on which full Newton steps of a Poisson leaf
    from margins far below its rows' counts overshoot."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    mu = np.exp(0.5 * x[:, 0] - 0.3 * x[:, 1])
    return x, rng.poisson(rng.gamma(0.5, mu / 0.5)).astype(float)


def margins(model, x, task):
    p = model.predict(x)
    return np.log(p) if task == "poisson" else p


def rank_pair_loss(y, f):
    """The pair loss of the rank gradients: each row against its partner of the other class."""
    positive = y > 0.5
    pos, neg = f[positive], f[~positive]
    counter = np.arange(len(y), dtype=np.uint64) * RANK_PARTNER_STRIDE
    partner = np.where(positive, neg[(counter % np.uint64(len(neg))).astype(np.int64)],
                       pos[(counter % np.uint64(len(pos))).astype(np.int64)])
    d = f - partner
    return np.mean(np.where(positive, np.logaddexp(0, -d), np.logaddexp(0, d)))


def training_loss(task, y, f):
    if task == "binary":
        return np.mean(np.logaddexp(0, f) - y * f)
    if task == "poisson":
        return np.mean(np.exp(f) - y * f)
    if task == "rank":
        return rank_pair_loss(y, f)
    return np.mean((f - y) ** 2)


def start_loss(task, y):
    """The training loss of the best constant margin."""
    if task == "regression":
        return training_loss(task, y, np.full_like(y, y.mean()))
    if task == "poisson":
        return training_loss(task, y, np.full_like(y, np.log(y.mean())))
    p = y.mean()
    return training_loss(task, y, np.full_like(y, np.log(p / (1 - p))))


def margins_fit_the_labels(task, y, f):
    """Predictions within what labels of this size can ask for: a regression within twice the
    labels' range, a Poisson mean at most twice the largest count, and class margins short of
    probabilities that round to 0 or 1."""
    if task == "regression":
        return np.abs(f).max() <= 2 * np.abs(y).max()
    if task == "poisson":
        return np.exp(f).max() <= 2 * y.max()
    return np.abs(f).max() <= 30


def fit(task, x, y, rounds, **options):
    model = OrvaneModel(task=task, seed=1, **options)
    model.fit(x, y, rounds)
    return model


# Each pass with the options it is added to, and the rounds: the passes of the loop run on the
# last round only (refine_every = the round count) or on a single round (leaf corrections), so
# the fit without them is the ensemble just before them.
PASSES = [
    ("n_refine", dict(n_refine=1), {}, 30),
    ("n_refine_three", dict(n_refine=3), {}, 30),
    ("n_refine_leaf_linear", dict(n_refine=1), dict(leaf_linear=True), 30),
    ("n_leaf_splits", dict(n_leaf_splits=2), {}, 30),
    ("n_leaf_splits_refine_linear", dict(n_leaf_splits=2, n_refine=1), dict(leaf_linear=True), 30),
    ("refine_every", dict(refine_every=30), {}, 30),
    ("refine_every_leaf_eb", dict(refine_every=30), dict(leaf_eb=True), 30),
    ("leaf_correction", dict(leaf_correction=1), {}, 1),
    ("leaf_correction_two", dict(leaf_correction=2), dict(subsample_rate=0.8), 1),
    ("corrective_block_refit", dict(corrective_block_refit=True), {}, 30),
    # The multipliers of trees that prediction walks softly, fitted on the soft outputs.
    ("corrective_block_refit_soft", dict(corrective_block_refit=True),
     dict(soft_predict_bandwidth=0.5), 30),
    # The soft refit against the same trees walked softly at its bandwidth.
    ("soft_leaf_bandwidth", dict(soft_leaf_bandwidth=0.7), dict(soft_predict_bandwidth=0.7), 30),
]


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("name, added, common, rounds", PASSES, ids=[p[0] for p in PASSES])
def test_a_refitting_pass_never_raises_the_training_loss(task, name, added, common, rounds):
    x, y = generated(task)
    before = margins(fit(task, x, y, rounds, **common), x, task)
    after = margins(fit(task, x, y, rounds, **common, **added), x, task)
    assert np.all(np.isfinite(after))
    loss_before = training_loss(task, y, before)
    loss_after = training_loss(task, y, after)
    assert loss_after <= loss_before * (1 + 1e-12)
    assert loss_after < start_loss(task, y)
    assert margins_fit_the_labels(task, y, after)


# The passes over many rounds: the refits run repeatedly and the fit is compared with the fit
# without them (no longer the same ensemble before the last pass, so only within a factor).
@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("added", [dict(refine_every=10), dict(refine_every=10, leaf_eb=True),
                                   dict(leaf_correction=2), dict(n_refine=2, n_leaf_splits=1)],
                         ids=lambda o: ",".join(sorted(o)))
def test_repeated_refits_keep_finite_margins_and_a_learned_fit(task, added):
    x, y = generated(task, seed=2)
    plain = training_loss(task, y, margins(fit(task, x, y, 40), x, task))
    f = margins(fit(task, x, y, 40, **added), x, task)
    assert np.all(np.isfinite(f)) and margins_fit_the_labels(task, y, f)
    assert training_loss(task, y, f) <= 2 * plain
    assert training_loss(task, y, f) < start_loss(task, y)


@pytest.mark.parametrize("added", [dict(refine_every=10), dict(refine_every=10, leaf_eb=True),
                                   dict(n_refine=1), dict(n_leaf_splits=2),
                                   dict(leaf_correction=2)],
                         ids=lambda o: ",".join(sorted(o)))
def test_poisson_refits_on_overdispersed_counts_stay_near_the_counts(added):
    x, y = heavy_counts()
    # The periodic refit keeps the leaf rule its trees joined with: leaf_eb's shrunk fit is the
    # one its refits are held to.
    plain = fit("poisson", x, y, 60, **{k: v for k, v in added.items() if k == "leaf_eb"})
    model = fit("poisson", x, y, 60, **added)
    p = model.predict(x)
    assert np.all(np.isfinite(p)) and np.all(p > 0)
    assert p.max() <= 2 * y.max()
    f, f0 = np.log(p), np.log(plain.predict(x))
    assert training_loss("poisson", y, f) <= 2 * training_loss("poisson", y, f0)


def test_the_last_periodic_refit_on_overdispersed_counts_does_not_raise_the_loss():
    x, y = heavy_counts()
    before = np.log(fit("poisson", x, y, 20).predict(x))
    after = np.log(fit("poisson", x, y, 20, refine_every=20).predict(x))
    assert training_loss("poisson", y, after) <= training_loss("poisson", y, before)


def test_corrective_multipliers_do_not_shrink_a_fitted_regression():
    rng = np.random.default_rng(12)
    x = rng.normal(size=(4000, 6))
    y = x[:, 0] + np.sin(x[:, 1]) + 0.3 * rng.normal(size=4000)
    plain = fit("regression", x, y, 60)
    refit = fit("regression", x, y, 60, corrective_block_refit=True)
    assert np.mean((refit.predict(x) - y) ** 2) <= np.mean((plain.predict(x) - y) ** 2)
    # Multipliers are pulled toward the ensemble as trained, not toward zero.
    assert np.all(np.asarray(refit.tree_weights()) > 0.5)


def node_values(model, tmp_path):
    path = tmp_path / "model.json"
    model.save_model(str(path))
    return [np.array(t["values"], dtype=float) for t in json.loads(path.read_text())["model"]["trees"]]


# The periodic refit keeps the leaf rule its trees joined with: a tree leaf_eb shrank gets its
# Newton step times the same factor, not the whole step (which came out 1.6x to 4.4x larger
# than the shrunk trees' values, undoing the option at the first refit).
@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
def test_a_periodic_refit_keeps_the_shrinkage_of_leaf_eb(tmp_path, task):
    x, y = generated(task)
    shrunk = node_values(fit(task, x, y, 30, leaf_eb=True), tmp_path)
    refit = node_values(fit(task, x, y, 30, leaf_eb=True, refine_every=30), tmp_path)

    def size(trees):  # the mean leaf size of the trees leaf_eb shrank (its default min_trees)
        return np.mean([np.abs(v[np.isfinite(v)]).mean() for v in trees[10:]])

    assert size(refit) <= 1.25 * size(shrunk)


# Trees are shrunk from the min_trees-th on, so the running statistics hold trees from before the
# refit after round refine_every; the tree of the round after it must see the refitted values.
@pytest.mark.parametrize("min_trees, every", [(5, 8), (6, 10)])
def test_leaf_eb_after_a_periodic_refit_reads_the_refitted_trees(tmp_path, min_trees, every):
    x, y = generated("regression", seed=4)
    # No L2 penalty: a squared-error leaf is then the mean residual of its rows.
    model = fit("regression", x, y, every + 1, leaf_eb=True, leaf_eb_min_trees=min_trees,
                refine_every=every, lambda_reg=0.0)
    values = node_values(model, tmp_path)
    earlier = np.concatenate(values[:every])
    earlier = earlier[np.isfinite(earlier)]
    v = earlier.var()
    expected = v / (v + 1)
    residual = y - model.predict_truncated(x, every)
    leaf = np.asarray(model.leaf_indices(x)).reshape(len(x), -1)[:, every]
    for node in np.unique(leaf):
        mean = residual[leaf == node].mean()
        if abs(mean) > 1e-6:
            assert values[every][node] / mean == pytest.approx(expected, rel=1e-9)


THREADS_SCRIPT = """
import numpy as np, sys
from orvane import OrvaneModel
rng = np.random.default_rng(7)
n = 9000
x = rng.normal(size=(n, 6)); s = x[:, 0] - x[:, 1] + 0.5 * np.sin(2 * x[:, 2])
task = sys.argv[1]
y = {"regression": s + 0.3 * rng.normal(size=n),
     "binary": (s + rng.logistic(size=n) > 0).astype(float),
     "poisson": rng.poisson(np.exp(0.5 * s)).astype(float),
     "rank": (s + rng.logistic(size=n) > 0.5).astype(float)}[task]
opts = dict(task=task, seed=3, subsample_rate=0.8, refine_every=5, leaf_eb=True,
            leaf_correction=2, n_leaf_splits=1, n_refine=2)
fit_args = {}
if task in ("regression", "binary"):
    opts.update(corrective_block_refit=True, soft_leaf_bandwidth=0.7)
    if sys.argv[2] == "eval":
        # The soft refit and the corrective refit's check read the evaluation rows, which start
        # from their initial scores.
        fit_args = dict(eval_x=x[:3000] + 0.1, eval_y=y[:3000], eval_init_score=0.2 * x[:3000, 0],
                        init_score=0.2 * x[:, 0])
m = OrvaneModel(**opts)
m.fit(x, y, 16, sample_weight=0.5 + (np.arange(n) % 3).astype(float), **fit_args)
p = m.predict(x) if "init_score" not in fit_args else m.predict(x, init_score=0.2 * x[:, 0])
sys.stdout.write(p.tobytes().hex())
"""


@pytest.mark.parametrize("task, evaluated", [(task, "none") for task in TASKS]
                         + [("regression", "eval"), ("binary", "eval")])
def test_guarded_refits_give_identical_fits_on_1_2_and_8_processors(same_output_on_one_two_many,
                                                                     task, evaluated):
    same_output_on_one_two_many(THREADS_SCRIPT, task, evaluated)


# The periodic refit on enough rows (70,000, from 65,536 on) that a pool of several threads
# groups the leaf sums by leaf, over columns of few levels (so trees repeat routings) and deep
# enough trees for two-byte recorded leaves; every refit after the first reads the leaves it
# recorded. One processor sums in one pass: the fits must agree to the bit.
MANY_ROWS_REFIT_SCRIPT = """
import numpy as np, sys, os, tempfile
from orvane import OrvaneModel
rng = np.random.default_rng(11)
n = 70000
x = rng.integers(0, 6, size=(n, 5)).astype(float)
x[:, 4] = rng.normal(size=n)
s = x[:, 0] - 0.5 * x[:, 1] + 0.3 * x[:, 2] * x[:, 3] / 5 + 0.5 * np.sin(2 * x[:, 4])
task = sys.argv[1]
y = {"regression": s + 0.3 * rng.normal(size=n),
     "binary": (s - 1.5 + rng.logistic(size=n) > 0).astype(float),
     "poisson": rng.poisson(np.exp(0.3 * s - 0.5)).astype(float)}[task]
m = OrvaneModel(task=task, seed=3, refine_every=2, max_depth=int(sys.argv[2]), leaf_eb=True,
                leaf_eb_min_trees=5)
m.fit(x, y, 8, sample_weight=0.5 + (np.arange(n) % 3).astype(float))
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("task,depth", [("regression", 6), ("binary", 9), ("poisson", 6)])
def test_periodic_refits_on_many_rows_are_identical_on_1_2_and_8_processors(
        same_output_on_one_two_many, task, depth):
    same_output_on_one_two_many(MANY_ROWS_REFIT_SCRIPT, task, str(depth))


def noisy_binary(seed, n=3000):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    s = x[:, 0] + 0.5 * np.sin(2 * x[:, 1]) + 0.5 * rng.normal(size=n)
    return x, (s + rng.logistic(size=n) > 0).astype(float)


def test_binary_corrective_refit_holds_its_multipliers_near_one(tmp_path, round_trip):
    # The logistic fit's ridge was about 1/n of the curvature it was to hold: block multipliers
    # swung between -5 and 5 on the noise the trees had fit, and the held-out log-loss ended
    # 3 to 5 % above the fit without the refit. The multipliers are fitted on the rows the
    # trees were grown on, so a refit can still gain on them what held-out rows lose; the
    # training loss beside the held-out one shows by how much.
    ratios = []
    for seed in range(4):
        x, y = noisy_binary(seed)
        xt, yt, xv, yv = x[:1500], y[:1500], x[1500:], y[1500:]
        options = dict(learning_rate=0.1, max_depth=3, seed=seed)
        plain = OrvaneModel(task="binary", **options)
        plain.fit(xt, yt, 30)
        refit = OrvaneModel(task="binary", corrective_block_refit=True, **options)
        refit.fit(xt, yt, 30)
        weights = np.asarray(refit.tree_weights())
        assert np.any(weights != 1.0)
        # No block of trees turned around or scaled past what the curvature admits.
        assert weights.min() > 0.0 and weights.max() < 4.0, weights
        assert (training_loss("binary", yt, refit.predict(xt))
                <= training_loss("binary", yt, plain.predict(xt)))
        ratios.append(training_loss("binary", yv, refit.predict(xv))
                      / training_loss("binary", yv, plain.predict(xv)))
        if seed == 0:
            round_trip(refit, xt, xv)
    assert np.mean(ratios) < 1.025, ratios


def test_binary_corrective_refit_with_an_evaluation_set_never_raises_its_loss():
    # With an evaluation set the multipliers must lower its loss by more than their count's
    # penalty, else the model stays as trained.
    for seed in range(4):
        x, y = noisy_binary(seed)
        options = dict(task="binary", learning_rate=0.1, max_depth=3, seed=seed)
        plain, refit = OrvaneModel(**options), OrvaneModel(corrective_block_refit=True, **options)
        for model in (plain, refit):
            model.fit(x[:1500], y[:1500], 30, eval_x=x[1500:2250], eval_y=y[1500:2250])
        ev = x[1500:2250], y[1500:2250]
        assert (training_loss("binary", ev[1], refit.predict(ev[0]))
                <= training_loss("binary", ev[1], plain.predict(ev[0])) + 1e-12)


# Many rounds on few noisy rows: the trees fit the training rows' noise, so multipliers fitted on
# those rows scaled every block up (1.5 to 2.6) and lost 12 to 16 % of the held-out loss. The
# refit must not lose more than a rounding of it, on either task.
MANY_ROUND_CASES = [("binary", seed) for seed in (3, 4, 5)] + [("regression", 4)]


@pytest.mark.parametrize("task, seed", MANY_ROUND_CASES)
def test_corrective_refit_of_many_rounds_keeps_the_held_out_loss(task, seed):
    x, y = noisy_binary(seed, n=4500)
    if task == "regression":
        y = x[:, 0] + 0.5 * np.sin(2 * x[:, 1]) + np.random.default_rng(seed).normal(size=len(y))
    xt, yt, xv, yv = x[:1500], y[:1500], x[1500:], y[1500:]
    options = dict(task=task, learning_rate=0.1, max_depth=3, seed=seed)
    plain = OrvaneModel(**options)
    plain.fit(xt, yt, 300)
    refit = OrvaneModel(corrective_block_refit=True, **options)
    refit.fit(xt, yt, 300)
    assert (training_loss(task, yt, refit.predict(xt))
            <= training_loss(task, yt, plain.predict(xt)) * (1 + 1e-12))
    assert (training_loss(task, yv, refit.predict(xv))
            <= 1.03 * training_loss(task, yv, plain.predict(xv)))


# The evaluation rows' check scores them as the model serves them: from their initial scores (or
# the vertical prior's margins). With the training rows themselves as evaluation rows, the refit
# takes what the same fit without them takes; it did refuse it, the rows started at base_score.
@pytest.mark.parametrize("offset", ["init_score", "vertical_init"])
def test_corrective_refit_checks_evaluation_rows_as_served(offset):
    x, y = noisy_binary(0, n=1500)
    # A small learning rate: the blocks gain far more than their count's penalty by scaling up.
    options = dict(task="binary", learning_rate=0.03, max_depth=3, seed=0,
                   corrective_block_refit=True, corrective_blocks=4)
    fit_args, eval_args = {}, {}
    if offset == "init_score":
        init = 1.5 * x[:, 0]
        fit_args, eval_args = dict(init_score=init), dict(eval_init_score=init)
    else:
        options.update(vertical_init=True)
    alone = OrvaneModel(**options)
    alone.fit(x, y, 30, **fit_args)
    checked = OrvaneModel(**options)
    checked.fit(x, y, 30, eval_x=x, eval_y=y, **fit_args, **eval_args)
    weights = np.asarray(alone.tree_weights())
    assert len(weights) == 30 and np.any(weights != 1.0)
    assert checked.tree_weights() == alone.tree_weights()


# ---------------------------------------------------------------------------------------------
# The passes after training on the margins the model serves: a fit that starts from initial
# scores or the vertical prior, or whose trees carry DART weights, serves margins the trees alone
# do not form. A pass that refits on the trees alone takes the missing offset for a residual and
# pulls the trees toward absorbing it, so the served model gets worse while the pass's own check
# sees it improve.

def served_start(task, x, k=None):
    """Initial scores that carry a real part of the signal (so that leaving them out is wrong),
    one per row, or one per row and class."""
    if k is not None:
        return np.column_stack([0.8 * x[:, 0], -0.5 * x[:, 0], 0.3 * x[:, 1]]).ravel()
    return 0.8 * x[:, 0] + (0.5 if task == "poisson" else 0.0)


def served_margins(model, x, task, init):
    p = model.predict(x) if init is None else model.predict(x, init_score=init)
    return np.log(p) if task == "poisson" else p


# Each offset of the served margins: its options and whether the fit takes initial scores. The
# vertical prior is fitted for "regression" and "binary" only.
OFFSETS = [("init_score", {}, True), ("vertical_init", dict(vertical_init=True), False),
           ("dart", dict(dart_rate=0.3), False)]
OFFSET_TASKS = {"init_score": TASKS, "vertical_init": ["regression", "binary"],
                "dart": TASKS}

# How much worse than the fit without the pass the held-out loss may end. Every pass refits the
# training rows the trees were grown on, so it fits them a little closer than the rounds did
# (up to 1.06x on these shapes); refitting toward a left-out offset or taking whole Newton moves
# costs far more (from 1.4x to over 100x). The soft refit is judged against the same trees walked
# softly at its bandwidth.
HELD_OUT_MARGIN = 1.1

# Every pass after training that refits leaves or adds offsets, with the options it is added to,
# the tasks it runs for and the held-out margin it is held to.
SERVED_PASSES = [
    ("n_refine", dict(n_refine=1), {}, TASKS, HELD_OUT_MARGIN),
    ("n_refine_three", dict(n_refine=3), {}, TASKS, HELD_OUT_MARGIN),
    ("n_leaf_splits", dict(n_leaf_splits=1), {}, TASKS, HELD_OUT_MARGIN),
    ("n_refine_leaf_linear", dict(n_refine=1), dict(leaf_linear=True), TASKS, HELD_OUT_MARGIN),
    ("n_leaf_splits_refine_linear", dict(n_leaf_splits=1, n_refine=1), dict(leaf_linear=True),
     TASKS, HELD_OUT_MARGIN),
    ("soft_leaf_bandwidth", dict(soft_leaf_bandwidth=0.7), dict(soft_predict_bandwidth=0.7),
     ["regression", "binary"], HELD_OUT_MARGIN),
    ("cat_offsets", dict(cat_offset_smooth=1.0, cat_offset_passes=4), {}, ["binary"],
     HELD_OUT_MARGIN),
    # The corrective refit after the categorical offsets, which its margins hold as served.
    ("corrective_block_refit", dict(corrective_block_refit=True),
     dict(cat_offset_smooth=1.0, cat_offset_passes=4), ["regression", "binary"], HELD_OUT_MARGIN),
]

SERVED_CASES = [
    pytest.param(task, offset, added_offset, with_init, added, common, margin,
                 id=f"{task}-{offset}-{name}")
    for offset, added_offset, with_init in OFFSETS
    for name, added, common, tasks, margin in SERVED_PASSES
    for task in tasks if task in OFFSET_TASKS[offset]
]

# The fit the passes are judged on: trees of a moderate size at a moderate rate, so that the
# held-out loss of the fit without the passes is a fair yardstick.
SERVED_COMMON = dict(seed=1, max_depth=4, learning_rate=0.1,
                     cat_features=[False] * 5 + [True])


def with_category(task, seed):
    x, y = generated(task, n=3000, seed=seed)
    x[:, 5] = np.floor(np.abs(x[:, 5]) * 3)  # a categorical column of a few levels
    if task == "binary":
        y = ((y > 0.5) ^ (np.random.default_rng(seed).random(len(y)) < 0.1 * x[:, 5])).astype(float)
    return x, y


@pytest.mark.parametrize("task, offset, added_offset, with_init, added, common, margin",
                         SERVED_CASES)
def test_a_pass_never_raises_the_loss_of_the_model_as_served(task, offset, added_offset,
                                                            with_init, added, common, margin):
    x, y = with_category(task, 0)
    ex, ey = with_category(task, 9)
    init = served_start(task, x) if with_init else None
    eval_init = served_start(task, ex) if with_init else None
    losses = []
    for options in (dict(common), dict(common, **added)):
        model = OrvaneModel(task=task, **SERVED_COMMON, **added_offset, **options)
        model.fit(x, y, 40, **({} if init is None else dict(init_score=init)))
        f = served_margins(model, x, task, init)
        assert np.all(np.isfinite(f))
        losses.append((training_loss(task, y, f),
                       training_loss(task, ey, served_margins(model, ex, task, eval_init))))
    (train_without, held_without), (train_with, held_with) = losses
    assert train_with <= train_without * (1 + 1e-12)
    assert train_with < start_loss(task, y)
    assert held_with <= margin * held_without


# The soft refit with an evaluation set, against the same trees walked softly at the same
# bandwidth: it is kept only where it does not raise the evaluation rows' loss, and where it is
# kept on a smooth, nearly noise-free signal (which soft routing blurs and the refit sharpens) it
# lowers the held-out loss too. Its leaves move by the learning rate's share of their Newton step:
# whole moves, kept on the training loss alone, ended up to 9 % above the trees walked softly.
SOFT_REFIT_CASES = [
    # task, noise, bandwidth, whether the refit must be kept
    ("regression", 1.0, 0.5, False),
    ("regression", 0.05, 1.2, True),
    ("binary", 1.5, 0.5, False),
    ("binary", 0.2, 1.2, False),
]


def smooth_signal(task, noise, seed, n=6000):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    s = np.sin(2 * x[:, 0]) + x[:, 1] + 0.5 * x[:, 2] * x[:, 3]
    if task == "regression":
        return x, s + noise * rng.normal(size=n)
    return x, (s + noise * rng.logistic(size=n) > 0).astype(float)


@pytest.mark.parametrize("task, noise, bandwidth, kept", SOFT_REFIT_CASES)
def test_the_soft_refit_never_loses_to_the_same_trees_walked_softly(tmp_path, task, noise,
                                                                   bandwidth, kept):
    x, y = smooth_signal(task, noise, 0)
    train, ev, held = slice(0, 3000), slice(3000, 4500), slice(4500, None)
    fits = []
    for options in (dict(soft_predict_bandwidth=bandwidth),
                    dict(soft_predict_bandwidth=bandwidth, soft_leaf_bandwidth=bandwidth)):
        model = OrvaneModel(task=task, seed=0, **options)
        model.fit(x[train], y[train], 60, eval_x=x[ev], eval_y=y[ev])
        fits.append(model)
    walked, refit = fits
    if refit.predict(x[ev]).tobytes() == walked.predict(x[ev]).tobytes():
        assert not kept
        return
    # Predictions that differ come from a kept refit, or from hard routing where the evaluation
    # rows found it better than the soft walk: either way their loss is no higher.
    assert training_loss(task, y[ev], margins(refit, x[ev], task)) <= training_loss(
        task, y[ev], margins(walked, x[ev], task))
    if kept:
        assert saved_fields(refit, tmp_path, "soft_predict_bandwidth") == [bandwidth]
        assert training_loss(task, y[held], margins(refit, x[held], task)) < training_loss(
            task, y[held], margins(walked, x[held], task))


def class_data(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    s = np.column_stack([x[:, 0], x[:, 1] - x[:, 0], 0.5 * np.sin(2 * x[:, 2])])
    return x, (s + rng.gumbel(size=(n, 3))).argmax(1).astype(float)


def class_loss(margins, y):
    z = np.asarray(margins).reshape(len(y), -1)
    z = z - z.max(axis=1, keepdims=True)
    return np.mean(np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)])


CLASS_PASSES = [dict(n_refine=1), dict(n_refine=3), dict(n_leaf_splits=1),
                dict(n_leaf_splits=1, n_refine=1, leaf_linear=True)]


@pytest.mark.parametrize("with_init", [False, True], ids=["base_scores", "init_score"])
@pytest.mark.parametrize("added", CLASS_PASSES,
                         ids=lambda o: ",".join(f"{k}={v}" for k, v in sorted(o.items())))
def test_multiclass_passes_never_raise_the_served_loss_and_keep_the_held_out_one(with_init,
                                                                               added):
    x, y = class_data(3000, 0)
    ex, ey = class_data(3000, 9)
    init = served_start("multiclass", x, k=3) if with_init else None
    eval_init = served_start("multiclass", ex, k=3) if with_init else None
    common = {k: v for k, v in added.items() if k == "leaf_linear"}
    losses = []
    for options in (common, added):
        model = OrvaneModel(task="multiclass", seed=1, max_depth=4, learning_rate=0.1, **options)
        model.fit(x, y, 40, **({} if init is None else dict(init_score=init)))
        losses.append((class_loss(served_margins(model, x, "multiclass", init), y),
                       class_loss(served_margins(model, ex, "multiclass", eval_init), ey)))
    (train_without, held_without), (train_with, held_with) = losses
    assert train_with <= train_without * (1 + 1e-12)
    assert held_with <= HELD_OUT_MARGIN * held_without


def quadrant_classes(n, seed):
    """Classes by the quadrant of (x0, x1) with a tenth of the labels drawn at random, and a
    fifth class in a small corner of (x2, x3): a nearly separable fit whose trees, taken out one
    at a time, see rows their other trees already fit."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    c = (x[:, 0] > 0).astype(int) + 2 * (x[:, 1] > 0).astype(int)
    noisy = rng.random(n) < 0.1
    c[noisy] = rng.integers(0, 4, noisy.sum())
    c[(x[:, 2] > 2.3) & (x[:, 3] > 1)] = 4
    return x, c.astype(float)


def test_multiclass_passes_take_the_learning_rates_share_of_a_leaf_step():
    x, y = quadrant_classes(16000, 0)
    train, held = slice(0, 10000), slice(10000, None)
    losses = []
    for added in ({}, dict(n_leaf_splits=1, n_refine=1)):
        model = OrvaneModel(task="multiclass", seed=1, **added)
        model.fit(x[train], y[train], 60)
        losses.append(class_loss(model.predict(x[held]), y[held]))
    assert losses[1] <= HELD_OUT_MARGIN * losses[0]


SERVED_THREADS_SCRIPT = """
import numpy as np, sys
from orvane import OrvaneModel
rng = np.random.default_rng(8)
n = 9000
x = rng.normal(size=(n, 6)); x[:, 5] = np.floor(np.abs(x[:, 5]) * 3)
s = x[:, 0] - x[:, 1] + 0.5 * np.sin(2 * x[:, 2])
task, offset = sys.argv[1], sys.argv[2]
opts = dict(task=task, seed=3, subsample_rate=0.8, n_leaf_splits=1, n_refine=2, leaf_linear=True)
fit_args, init = {}, None
if task == "multiclass":
    y = (np.column_stack([s, -s, x[:, 3]]) + rng.gumbel(size=(n, 3))).argmax(1).astype(float)
    init = np.column_stack([0.5 * x[:, 0], -0.5 * x[:, 0], 0.2 * x[:, 1]]).ravel()
else:
    y = {"regression": s + 0.3 * rng.normal(size=n),
         "binary": (s + rng.logistic(size=n) > 0).astype(float)}[task]
    opts.update(soft_leaf_bandwidth=0.7, cat_features=[False] * 5 + [True],
                cat_offset_smooth=1.0, cat_offset_passes=2)
    if offset == "init_score":
        init = 0.8 * x[:, 0]
if offset == "vertical_init":
    opts.update(vertical_init=True)
if offset == "dart":
    opts.update(dart_rate=0.3)
if init is not None:
    fit_args = dict(init_score=init)
m = OrvaneModel(**opts)
m.fit(x, y, 12, **fit_args)
p = m.predict(x) if init is None else m.predict(x, init_score=init)
sys.stdout.write(np.asarray(p).tobytes().hex())
"""


@pytest.mark.parametrize("task, offset", [("regression", "init_score"), ("binary", "vertical_init"),
                                          ("regression", "dart"), ("binary", "dart"),
                                          ("multiclass", "init_score")])
def test_passes_on_served_margins_give_identical_fits_on_1_2_and_8_processors(
        same_output_on_one_two_many, task, offset):
    same_output_on_one_two_many(SERVED_THREADS_SCRIPT, task, offset)


# The periodic refit of a binary fit without weights over columns of few levels: rows of equal
# codes and scores share their margins, gradients and loss terms through a whole periodic pass,
# and the pass takes each group's once. The saved bytes (their digest's first 16 hex digits) are
# those the refit gave when every row formed its own, on 1, 2 and 8 processors, with the lookup
# layer of a categorical column and with class weights, and the saved model loads back.
FEW_LEVELS_REFIT_SCRIPT = """
import numpy as np, sys, os, tempfile, hashlib, json
from orvane import OrvaneModel
rng = np.random.default_rng(12)
n = 70000
x = np.empty((n, 6))
for c, rate in enumerate((0.3, 0.6, 0.1, 0.45)):
    x[:, c] = rng.random(size=n) < rate
x[:, 4] = rng.integers(0, 9, size=n)
x[:, 5] = rng.integers(0, 23, size=n)
s = 0.9 * x[:, 0] - 0.7 * x[:, 2] + 0.5 * x[:, 1] * x[:, 3] + 0.1 * x[:, 4] - 0.04 * x[:, 5]
y = (s + rng.logistic(scale=0.9, size=n) > 0.4).astype(float)
m = OrvaneModel(task="binary", seed=3, **json.loads(sys.argv[1]))
m.fit(x, y, 20)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
loaded = OrvaneModel.load_model(path)
same = np.array_equal(loaded.predict(x), m.predict(x))
sys.stdout.write(hashlib.sha256(open(path, "rb").read()).hexdigest()[:16] + " " + str(same))
"""

FEW_LEVELS_REFITS = [
    (dict(refine_every=5, leaf_eb=True), "ab9980904ff45048"),
    (dict(refine_every=4), "20db0a3aa99b154b"),
    (dict(refine_every=5, cat_features=[False] * 5 + [True]), "defb32a3253b6a13"),
    (dict(refine_every=5, class_weights=[1.0, 3.0]), "402f9090b5d03f8a"),
    # Trees of more than 256 nodes (their rows' leaves in a list of their own), and trees that
    # stand in the scores with their DART weights and keep a cache of their outputs.
    (dict(refine_every=5, max_depth=10), "5d0153bf03715bbd"),
    (dict(refine_every=5, dart_rate=0.2), "02e90ef81acbce86"),
]


@pytest.mark.parametrize("options, digest", FEW_LEVELS_REFITS,
                         ids=["leaf_eb", "plain", "categorical", "class_weights", "deep", "dart"])
def test_periodic_refits_over_rows_of_few_levels_keep_their_bytes_on_1_2_and_8_processors(
        options, digest):
    runs = script_outputs(FEW_LEVELS_REFIT_SCRIPT, json.dumps(options))
    assert runs == [f"{digest} True"] * len(runs)


def few_level_rows(n=20000, seed=5):
    """Binary rows over 0/1 and small integer columns: many rows a distinct row, so the periodic
    refit takes its groups of rows of equal codes and scores."""
    rng = np.random.default_rng(seed)
    x = np.empty((n, 5))
    for c, rate in enumerate((0.35, 0.55, 0.2)):
        x[:, c] = rng.random(size=n) < rate
    x[:, 3] = rng.integers(0, 7, size=n)
    x[:, 4] = rng.integers(0, 17, size=n)
    s = 0.8 * x[:, 0] - 0.6 * x[:, 2] + 0.4 * x[:, 1] * x[:, 0] + 0.15 * x[:, 3] - 0.05 * x[:, 4]
    return x, (s + rng.logistic(scale=0.8, size=n) > 0.3).astype(float)


FEW_LEVEL_OPTIONS = [dict(), dict(leaf_eb=True), dict(class_weights=[1.0, 2.5]),
                     dict(max_depth=10), dict(dart_rate=0.2)]


def weighted_binary_loss(y, f, class_weights=None):
    """The log-loss a binary fit minimises: each row weighted by its class's weight."""
    w = np.ones_like(y) if class_weights is None else np.where(y > 0, class_weights[1],
                                                                 class_weights[0])
    return float(np.sum(w * (np.logaddexp(0, f) - y * f)) / np.sum(w))


# The periodic refit over rows of few levels (each group of equal rows refit as one): its last
# pass, on the last round, leaves a training loss no higher than the ensemble had just before it,
# below the best constant's (both in the loss the fit minimises, class weights included), and
# refits every 8 rounds never let the loss climb from one pass to the next as the rounds grow;
# a DART fit's own loss climbs with its rounds (its dropped trees shrink), so there each refit
# fit is held against the same rounds without the refits.
@pytest.mark.parametrize("options", FEW_LEVEL_OPTIONS,
                         ids=["plain", "leaf_eb", "class_weights", "deep", "dart"])
def test_periodic_refits_over_rows_of_few_levels_lower_the_training_loss(options):
    x, y = few_level_rows()
    cw = options.get("class_weights")

    def loss(model):
        return weighted_binary_loss(y, margins(model, x, "binary"), cw)

    before = loss(fit("binary", x, y, 16, **options))
    after = loss(fit("binary", x, y, 16, refine_every=16, **options))
    assert after <= before * (1 + 1e-12)
    w = np.ones_like(y) if cw is None else np.where(y > 0, cw[1], cw[0])
    share = np.sum(w * y) / np.sum(w)
    assert after < weighted_binary_loss(y, np.full_like(y, np.log(share / (1 - share))), cw)
    rounds = (8, 16, 24)
    losses = [loss(fit("binary", x, y, r, refine_every=8, **options)) for r in rounds]
    if "dart_rate" in options:
        plain = [loss(fit("binary", x, y, r, **options)) for r in rounds]
        assert all(a <= b * (1 + 1e-12) for a, b in zip(losses, plain))
    else:
        assert losses[1] <= losses[0] and losses[2] <= losses[1]
