import json
import threading

import numpy as np
import pytest

from orvane import OrvaneDataset, OrvaneModel

TASKS = ["regression", "binary", "poisson", "rank", "multiclass"]


def data(task="regression", n=600, p=4, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    x[rng.random((n, p)) < 0.05] = np.nan
    signal = np.nan_to_num(x[:, 0]) * 1.5 - np.nan_to_num(x[:, 1])
    if task == "binary":
        y = (signal + rng.logistic(size=n) * 0.3 > 0).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.4 * signal)).astype(float)
    elif task == "rank":
        y = np.clip(np.round(signal), 0, 1)
    elif task == "multiclass":
        y = np.digitize(signal, [-1.0, 1.0]).astype(float)
    else:
        y = signal + rng.normal(scale=0.3, size=n)
    return x, y


def saved(model, tmp_path, name="m.json"):
    path = tmp_path / name
    model.save_model(str(path))
    return json.loads(path.read_text())["model"]


@pytest.mark.parametrize("task", TASKS)
def test_fit_binned_trains_the_model_fit_trains(task, tmp_path):
    x, y = data(task)
    ex, ey = data(task, n=200, seed=1)
    for eval_set in (False, True):
        a = OrvaneModel(task=task, seed=4, max_depth=4)
        b = OrvaneModel(task=task, seed=4, max_depth=4)
        if eval_set:
            a.fit(x, y, 25, ex, ey)
            b.fit_binned(OrvaneDataset(x, y, eval_x=ex, eval_y=ey), 25)
            assert a.val_loss_history() and a.val_loss_history() == b.val_loss_history()
            assert a.best_tree_count() == b.best_tree_count()
        else:
            a.fit(x, y, 25)
            b.fit_binned(OrvaneDataset(x, y), 25)
        np.testing.assert_array_equal(a.predict(x), b.predict(x))
        np.testing.assert_array_equal(a.predict(ex), b.predict(ex))
        fa, fb = saved(a, tmp_path, "a.json"), saved(b, tmp_path, "b.json")
        assert fb["cat_features"] == [False] * 4 and fa["cat_features"] == []
        fa["cat_features"] = fb["cat_features"]
        assert fa == fb


def test_fit_binned_with_init_score_and_weights_matches_fit():
    x, y = data("binary")
    init = np.linspace(-1, 1, len(y))
    w = np.abs(np.sin(np.arange(len(y)))) + 0.1
    a = OrvaneModel(task="binary", seed=2, class_weights=[1.0, 3.0])
    b = OrvaneModel(task="binary", seed=2, class_weights=[1.0, 3.0])
    a.fit(x, y, 10, init_score=init, sample_weight=w)
    b.fit_binned(OrvaneDataset(x, y), 10, init, w)
    np.testing.assert_array_equal(a.predict(x, init), b.predict(x, init))


def test_one_dataset_feeds_several_models_at_once():
    x, y = data(n=3000)
    dataset = OrvaneDataset(x, y, eval_x=x[:500], eval_y=y[:500])
    configs = [dict(seed=s, max_depth=d, learning_rate=lr)
               for s, d, lr in [(1, 3, 0.1), (2, 5, 0.3), (3, 4, 0.2), (4, 6, 0.05)]]
    alone = []
    for config in configs:
        model = OrvaneModel(**config)
        model.fit_binned(dataset, 30)
        alone.append(model.predict(x))
    together = [OrvaneModel(**config) for config in configs]
    errors = []

    def train(model):
        try:
            model.fit_binned(dataset, 30)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=train, args=(m,)) for m in together]
    for t in threads:
        t.start()
    # The properties take a shared borrow: they read the dataset while the fits run.
    assert dataset.n_rows == 3000 and dataset.has_eval
    for t in threads:
        t.join()
    assert not errors
    for model, expected in zip(together, alone):
        np.testing.assert_array_equal(model.predict(x), expected)


THREADS_SCRIPT = """
import numpy as np, sys
from orvane import OrvaneDataset, OrvaneModel
rng = np.random.default_rng(5)
x = rng.normal(size=(40000, 6)); y = x[:, 0] - 2 * x[:, 1] + rng.normal(size=40000)
d = OrvaneDataset(x, y, eval_x=x[:2000], eval_y=y[:2000])
m = OrvaneModel(seed=11, subsample_rate=0.7, colsample_bytree=0.8)
m.fit_binned(d, 15)
rows = x[:9000]
parts = [m.predict(rows), m.predict_truncated(rows, 7), m.predict_checkpoints(rows, [3, 15, 0]),
         m.predict_with_tree_mask(rows, [1, 0] * 4), m.predict_pruned(rows, 0.5),
         m.leaf_indices(rows), m.val_loss_history()]
sys.stdout.write("".join(np.asarray(p, dtype=np.float64).tobytes().hex() for p in parts))
"""


def test_one_two_and_eight_threads_give_identical_models_and_predictions(
        same_output_on_one_two_many):
    # The fit's pool and the process-wide prediction pool both take every CPU the process may
    # use; taskset limits them.
    same_output_on_one_two_many(THREADS_SCRIPT)


def test_construction_bins_and_properties(tmp_path):
    x, y = data(n=100, p=3)
    small = OrvaneDataset(x, y)
    assert (small.n_rows, small.n_features, small.n_features_raw, small.has_eval) == (
        100, 3, 3, False)
    model = OrvaneModel()
    model.fit_binned(small, 2)
    edges = saved(model, tmp_path)["binned"]["bin_edges"]
    assert 20 < max(len(e) for e in edges) <= 32  # min(max(100 / 4, 32), 256)

    x, y = data(n=2000, p=2)
    for num_bins, most in ((256, 256), (16, 16)):
        model = OrvaneModel(num_bins=num_bins)
        model.fit_binned(OrvaneDataset(x, y, num_bins=num_bins), 2)
        edges = saved(model, tmp_path)["binned"]["bin_edges"]
        assert most // 2 < max(len(e) for e in edges) <= most

    # Any memory layout of x gives the same bins, and so the same model.
    models = []
    for layout in (np.ascontiguousarray(x), np.asfortranarray(x), np.asfortranarray(x.T).T):
        model = OrvaneModel(seed=1)
        model.fit_binned(OrvaneDataset(layout, y, eval_x=np.asfortranarray(x[:50]),
                                       eval_y=y[:50]), 4)
        models.append(saved(model, tmp_path))
    assert models[0] == models[1] == models[2]

    with_eval = OrvaneDataset(x, y, [True, False], eval_x=x[:10], eval_y=y[:10],
                              split_pessimism=-1.0)
    assert with_eval.has_eval and with_eval.n_features == 2


def test_construction_failures_in_order():
    x, y = data(n=20, p=2)
    cases = [
        (dict(x=x.astype(np.float32)), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        (dict(x=x[:, 0]), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        (dict(y=y.astype(np.float32)), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        (dict(y=y[:5]), ValueError, "y length (5) must equal X rows (20)"),
        (dict(cat_features=[True]), ValueError, "cat_features length (1) must equal X width (2)"),
        (dict(eval_y=y), ValueError, "eval_x and eval_y must be provided together"),
        (dict(eval_x=x), ValueError, "eval_x and eval_y must be provided together"),
        (dict(eval_x=[[1.0, 2.0]], eval_y=y), TypeError, "'list' object is not an instance of 'ndarray'"),
        (dict(eval_x=x, eval_y=[1.0]), TypeError, "'list' object is not an instance of 'ndarray'"),
        (dict(eval_x=np.zeros((3, 5)), eval_y=np.zeros(4)), ValueError,
         "eval_x width (5) must equal X width (2)"),
        (dict(eval_x=np.zeros((3, 2)), eval_y=np.zeros(4)), ValueError,
         "eval_y length (4) must equal eval_x rows (3)"),
        (dict(num_bins=1.5), TypeError, None),
    ]
    for change, error, message in cases:
        with pytest.raises(error) as info:
            OrvaneDataset(**{"x": x, "y": y, **change})
        assert type(info.value) is error
        if message is not None:
            assert str(info.value) == message
    assert not OrvaneDataset(x, y, eval_x=None, eval_y=None).has_eval


def test_an_empty_cat_features_adopts_the_datasets_flags(tmp_path):
    x, y = data(n=300, p=2)
    x[:, 0] = np.floor(np.abs(np.nan_to_num(x[:, 0])) * 3)
    model = OrvaneModel()
    model.fit_binned(OrvaneDataset(x, y, [True, False]), 3)
    assert saved(model, tmp_path)["cat_features"] == [True, False]
    # Now the flags must match: another dataset's are refused.
    with pytest.raises(ValueError, match="^model cat_features must match OrvaneDataset cat_features$"):
        model.fit_binned(OrvaneDataset(x, y), 3)


def ordered_ctr_model(tmp_path):
    x, y = data(n=100, p=2)
    model = OrvaneModel()
    model.fit(x, y, 2)
    path = tmp_path / "ctr.json"
    model.save_model(str(path))
    document = json.loads(path.read_text())
    document["model"]["ordered_ctr"] = True
    path.write_text(json.dumps(document))
    return OrvaneModel.load_model(str(path))


FIT_BINNED_FAILURES = [
    # (model options, dataset change, call arguments, exception, message) in the order checked
    (dict(), None, dict(dataset=np.zeros((3, 2))), TypeError,
     "argument 'dataset': 'ndarray' object is not an instance of 'OrvaneDataset'"),
    (dict(), dict(num_bins=128), dict(n_rounds=-1), OverflowError, None),
    (dict(auto_interactions=True), dict(num_bins=128), dict(), ValueError,
     "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, "
     "ordered_ctr, or jit_ltso_enabled are active; use normal fit() for those configs"),
    (dict(supervised_bins=True), dict(num_bins=128), dict(), ValueError,
     "fit_binned cannot reuse cached bins when supervised_bins or cat_fold_evidence are "
     "active; use normal fit() for those configs"),
    (dict(cat_fold_evidence=True), dict(max_cat_bins=3), dict(), ValueError,
     "fit_binned cannot reuse cached bins when supervised_bins or cat_fold_evidence are "
     "active; use normal fit() for those configs"),
    (dict(num_bins=128), dict(), dict(), ValueError,
     "model num_bins (128) must match OrvaneDataset num_bins (256)"),
    (dict(max_cat_bins=8), dict(), dict(), ValueError,
     "model max_cat_bins (8) must match OrvaneDataset max_cat_bins (0)"),
    (dict(), dict(max_cat_bins=8), dict(init_score=[0.0]), ValueError,
     "model max_cat_bins (0) must match OrvaneDataset max_cat_bins (8)"),
    (dict(cat_features=[False, True]), dict(), dict(), ValueError,
     "model cat_features must match OrvaneDataset cat_features"),
    (dict(), dict(), dict(init_score=[0.0] * 50), ValueError,
     "init_score must be a 1-D float64 numpy array"),
    (dict(), dict(), dict(init_score=np.zeros(49), sample_weight=[1.0]), ValueError,
     "init_score length (49) must equal expected length (50)"),
    (dict(), dict(), dict(sample_weight=np.zeros((50, 1))), ValueError,
     "sample_weight must be a 1-D float64 numpy array"),
    (dict(), dict(), dict(sample_weight=np.zeros(51)), ValueError,
     "sample_weight length (51) must equal n_rows (50)"),
    (dict(), dict(rows=0), dict(), ValueError, "x has no rows"),
    (dict(), dict(empty_eval=True), dict(), ValueError, "eval_x has no rows"),
    (dict(), dict(bad_label=True), dict(), ValueError, "y holds a non-finite value at row 7"),
    (dict(), dict(), dict(sample_weight=np.full(50, np.inf)), ValueError,
     "sample_weight holds a non-finite value at row 0"),
    (dict(task="multiclass"), dict(huge_label=True), dict(), ValueError,
     "multiclass labels must be class indices: the label 1000000000000 gives 1000000000001 "
     "classes, more than the 65536 a fit accepts"),
]


def make_dataset(change):
    x, y = data(n=50, p=2)
    change = dict(change or {})
    rows = change.pop("rows", 50)
    if change.pop("cat", False):
        x = x.copy()
        x[:, 0] = np.floor(np.abs(x[:, 0]) * 2)
        y = (y > 0).astype(float)
        change["cat_features"] = [True, False]
    if change.pop("huge_label", False):
        y = np.abs(np.round(y))
        y[3] = 1e12
    if change.pop("empty_eval", False):
        change["eval_x"], change["eval_y"] = x[:0], y[:0]
    if change.pop("bad_label", False):
        y = y.copy()
        y[7] = np.nan
    return OrvaneDataset(x[:rows], y[:rows], **change)


@pytest.mark.parametrize("options, change, call, error, message", FIT_BINNED_FAILURES)
def test_fit_binned_failures_leave_the_model_as_it_was(options, change, call, error, message,
                                                       tmp_path):
    model = OrvaneModel(**options)
    x, y = data(n=50, p=2)
    # A trained model stays as it was.
    before = tmp_path / "before.json"
    model.fit(x, y, 3)
    model.save_model(str(before))
    arguments = {"dataset": make_dataset(change), "n_rounds": 3, **call}
    with pytest.raises(error) as info:
        model.fit_binned(**arguments)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    model.save_model(str(tmp_path / "after.json"))
    assert (tmp_path / "after.json").read_bytes() == before.read_bytes()


def mixed_data(task, n=600, seed=0):
    # Numeric columns (one with missing values), a 12-level and a 70-level categorical column.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    x[:, 3] = rng.integers(0, 12, n)
    x[:, 4] = rng.integers(0, 70, n)
    x[rng.random(n) < 0.05, 1] = np.nan
    signal = np.nan_to_num(x[:, 0] - x[:, 1]) + 0.3 * (x[:, 3] % 3) + 0.02 * x[:, 4]
    if task == "binary":
        y = (signal + rng.normal(size=n) > 0).astype(float)
    else:
        y = signal + rng.normal(size=n)
    return x, y


MIXED_CATS = [False, False, False, True, True]

# Options whose steps need the raw columns or bin them anew: fit_binned refuses them rather
# than train another model than fit would.
REBINNING_OPTIONS = [dict(supervised_bins=True), dict(cat_fold_evidence=True),
                     dict(cat_fold_evidence=True, cfe_demote_raw=False)]


@pytest.mark.parametrize("task", ["regression", "binary", "multiclass"])
@pytest.mark.parametrize("options", REBINNING_OPTIONS)
def test_fit_binned_refuses_options_that_re_bin_or_read_raw_levels(task, options):
    x, y = mixed_data("binary" if task == "multiclass" else task)
    dataset = OrvaneDataset(x, y, MIXED_CATS)
    model = OrvaneModel(task=task, cat_features=MIXED_CATS, **options)
    with pytest.raises(ValueError, match="^fit_binned cannot reuse cached bins when "
                                         "supervised_bins or cat_fold_evidence are active"):
        model.fit_binned(dataset, 3)
    # fit builds those steps, and they shape its model.
    plain = OrvaneModel(task=task, seed=3, max_depth=4, cat_features=MIXED_CATS)
    model = OrvaneModel(task=task, seed=3, max_depth=4, cat_features=MIXED_CATS, **options)
    plain.fit(x, y, 8)
    model.fit(x, y, 8)
    assert not np.array_equal(plain.predict(x), model.predict(x))


# Every option fit_binned accepts: the same model as fit, bit for bit, on mixed columns.
SAME_MODEL_OPTIONS = [
    dict(), dict(vertical_init=True), dict(corrective_block_refit=True),
    dict(cat_lookup_smooth=2.0), dict(self_score_splits=True),
    dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=50), dict(adaptive_leaf_experts=True),
    dict(expert_leaf_admission=True), dict(leaf_linear=True, n_refine=1), dict(n_leaf_splits=1),
    dict(cat_offset_smooth=1.0, cat_offset_passes=1), dict(honest=True),
    dict(grow_policy="oblivious"), dict(grow_policy="adaptive"), dict(sparse_oblique_splits=True),
    dict(interval_splits=True), dict(fold_ordered=3), dict(cat_smooth=1.0),
    dict(soft_leaf_bandwidth=0.5), dict(hetero_trees=True, n_trees_per_round=3),
    dict(extra_trees=True), dict(subsample_rate=0.7), dict(cat_audit_strength=1.0),
    dict(split_pessimism=1.0), dict(leaf_correction=1),
]


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("options", SAME_MODEL_OPTIONS)
def test_fit_binned_gives_fits_model_for_every_accepted_option(task, options):
    x, y = mixed_data(task)
    ex, ey = mixed_data(task, n=200, seed=1)
    a = OrvaneModel(task=task, seed=3, max_depth=4, cat_features=MIXED_CATS, **options)
    b = OrvaneModel(task=task, seed=3, max_depth=4, cat_features=MIXED_CATS, **options)
    a.fit(x, y, 12, ex, ey)
    b.fit_binned(OrvaneDataset(x, y, MIXED_CATS, eval_x=ex, eval_y=ey), 12)
    np.testing.assert_array_equal(a.predict(ex), b.predict(ex))
    assert a.val_loss_history() == b.val_loss_history()
    # The model learnt: its training loss ends below the starting score's.
    p = b.predict(x)
    if task == "binary":
        p = 1 / (1 + np.exp(-p))  # predict gives margins
        start = np.full_like(y, y.mean())
        loss = lambda q: -np.mean(y * np.log(q) + (1 - y) * np.log(1 - q))
        assert loss(p) < 0.9 * loss(start)
    else:
        assert np.mean((p - y) ** 2) < 0.9 * np.mean((y - y.mean()) ** 2)


def test_a_loaded_model_with_ordered_ctr_is_refused_before_the_dataset_checks(tmp_path):
    model = ordered_ctr_model(tmp_path)
    x, y = data(n=50, p=2)
    with pytest.raises(ValueError, match="^fit_binned cannot reuse cached bins"):
        model.fit_binned(OrvaneDataset(x, y, num_bins=64, max_cat_bins=3), 2)


def test_a_refused_fit_binned_keeps_cat_features(tmp_path):
    # The dataset's flags become the model's only when the fit runs.
    x, y = data(n=50, p=2)
    model = OrvaneModel()
    with pytest.raises(ValueError, match="^sample_weight length"):
        model.fit_binned(OrvaneDataset(x, y, [True, False]), 2, sample_weight=np.ones(3))
    model.fit(x, y, 2)  # still takes every column as numeric
    assert saved(model, tmp_path)["cat_features"] == []


def test_a_second_fit_binned_replaces_the_first():
    x, y = data(n=400)
    model = OrvaneModel(seed=3)
    model.fit_binned(OrvaneDataset(x[:200], y[:200]), 5)
    model.fit_binned(OrvaneDataset(x, y), 7)
    fresh = OrvaneModel(seed=3)
    fresh.fit_binned(OrvaneDataset(x, y), 7)
    assert model.n_trees() == 7
    np.testing.assert_array_equal(model.predict(x), fresh.predict(x))
