import json
import math

import numpy as np
import pytest

from kit import saved_fields
from orvane import OrvaneModel

SCALAR_SPLIT = 4294967294  # split feature of a node that tests the running margin


def data(n=400, p=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    x[rng.random((n, p)) < 0.05] = np.nan
    y = np.nan_to_num(x[:, 0]) * 1.5 - np.nan_to_num(x[:, 1]) + rng.normal(scale=0.3, size=n)
    return x, y


def trained(task="regression", n_rounds=6, **options):
    x, y = data()
    if task in ("binary", "rank"):
        y = (y > 0).astype(float)
    elif task == "poisson":
        y = np.round(np.abs(y))
    model = OrvaneModel(task=task, max_depth=3, seed=2, **options)
    model.fit(x, y, n_rounds)
    return model, x


def edited(model, tmp_path, edit):
    """The model saved, its record changed by edit(record) and loaded back."""
    path = tmp_path / "model.json"
    model.save_model(str(path))
    document = json.loads(path.read_text())
    edit(document["model"])
    path.write_text(json.dumps(document))
    return OrvaneModel.load_model(str(path))


def as_multiclass(k, trees_per_class=1, prob_avg=False, base_scores=None):
    def edit(record):
        record["task"] = "multiclass"
        record["n_classes"] = k
        record["multiclass_trees_per_class"] = trees_per_class
        record["prob_avg"] = prob_avg
        record["class_base_scores"] = base_scores or []
    return edit


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank"])
def test_truncated_with_every_tree_is_predict(task):
    model, x = trained(task)
    n = model.n_trees()
    full = model.predict(x).tolist()
    assert model.predict_truncated(x, n) == full
    assert model.predict_truncated(x, n + 100) == full
    assert model.predict_truncated(x, 2**64 - 1) == full
    # Every prefix is a checkpoint of one walk.
    counts = list(range(n + 1))
    flat = model.predict_checkpoints(x, counts)
    for i, count in enumerate(counts):
        assert flat[i * len(x):(i + 1) * len(x)] == model.predict_truncated(x, count)


@pytest.mark.parametrize("task, start", [
    ("regression", lambda base: base), ("poisson", math.exp), ("binary", lambda base: base)])
def test_no_trees_give_the_start_through_f(task, start, tmp_path):
    model, x = trained(task)
    base = json.loads(_saved_text(model, tmp_path))["model"]["base_score"]
    assert model.predict_truncated(x[:4], 0) == [start(base)] * 4


def _saved_text(model, tmp_path):
    path = tmp_path / "saved.json"
    model.save_model(str(path))
    return path.read_text()


def test_checkpoints_keep_order_and_repeats():
    model, x = trained(n_rounds=7)
    rows = x[:3]
    got = model.predict_checkpoints(rows, [5, 0, 5])
    after5 = model.predict_truncated(rows, 5)
    start = model.predict_truncated(rows, 0)
    assert len(got) == 9
    assert got[0:3] == after5 and got[6:9] == after5
    assert got[3:6] == start
    # A checkpoint beyond the tree count is the whole ensemble.
    assert model.predict_checkpoints(rows, [1000]) == model.predict(rows).tolist()
    init = np.array([1.0, -2.0, 0.5])
    assert model.predict_checkpoints(rows, [0, 3], init) == (
        init.tolist() + model.predict_truncated(rows, 3, init))


def test_truncated_applies_weights_and_no_offsets_or_soft_walks(tmp_path):
    model, x = trained("binary")
    n = model.n_trees()

    def offsets(record):
        record["cat_offset_maps"] = [{}, {"0": 0.75, "-1": -0.5}]

    with_offsets = edited(model, tmp_path, offsets)
    truncated = np.array(with_offsets.predict_truncated(x, n))
    np.testing.assert_array_equal(truncated, model.predict(x))
    key = np.where(np.isfinite(x[:, 1]), np.trunc(np.nan_to_num(x[:, 1])), np.nan)
    expected_offset = np.where(key == 0, 0.75, np.where(key == -1, -0.5, 0.0))
    assert np.any(expected_offset != 0)
    np.testing.assert_array_equal(with_offsets.predict(x), truncated + expected_offset)

    weights = [0.5 + 0.1 * t for t in range(n)]
    model.set_tree_weights(weights)
    weighted = model.predict(x).tolist()
    assert model.predict_truncated(x, n) == weighted
    model.set_soft_predict_bandwidth(0.5)
    assert model.predict_truncated(x, n) == weighted
    assert model.predict(x).tolist() != weighted


def test_raw_walks_ignore_weights_offsets_and_exp():
    model, x = trained("poisson")
    n = model.n_trees()
    everything = model.predict_with_tree_mask(x, [])
    assert everything == model.predict_with_tree_mask(x, [1] * n)
    assert everything == model.predict_with_tree_mask(x, bytes([7] * n))  # any non-zero byte
    assert everything == model.predict_with_tree_mask(x, bytearray([1, 2]))  # the rest are used
    assert everything == model.predict_pruned(x, 0.0)
    # No exp: the margin itself, which predict sends through exp.
    np.testing.assert_allclose(np.exp(everything), model.predict(x), rtol=1e-12)
    start = model.predict_with_tree_mask(x, [0] * n)
    assert len(set(start)) == 1
    assert start[0] == pytest.approx(math.log(model.predict_truncated(x[:1], 0)[0]))
    model.set_tree_weights([0.25] * n)
    assert model.predict_with_tree_mask(x, []) == everything
    assert model.predict_pruned(x, -1.0) == everything  # no shrinkage unless tau > 0


def test_masked_trees_are_left_out():
    model, x = trained(n_rounds=4)
    rows = x[:20]
    indices = np.array(model.leaf_indices(rows)).reshape(len(rows), model.n_trees())
    # Without trees 1 and 3, a tree's contribution is what the full sum loses.
    full = np.array(model.predict_with_tree_mask(rows, []))
    part = np.array(model.predict_with_tree_mask(rows, [1, 0, 1, 0]))
    first = np.array(model.predict_with_tree_mask(rows, [1, 0, 0, 0]))
    third = np.array(model.predict_with_tree_mask(rows, [0, 0, 1, 0]))
    start = np.array(model.predict_with_tree_mask(rows, [0, 0, 0, 0]))
    np.testing.assert_allclose(part - start, (first - start) + (third - start), atol=1e-12)
    assert not np.allclose(full, part)
    assert indices.shape == (20, 4)


def test_pruning_shrinks_toward_inner_values():
    model, x = trained(n_rounds=5)
    plain = np.array(model.predict_pruned(x, 0.0))
    light = np.array(model.predict_pruned(x, 1e-9))
    heavy = np.array(model.predict_pruned(x, 1e9))
    np.testing.assert_allclose(light, plain, atol=1e-9)
    assert not np.allclose(heavy, plain)


def test_leaf_indices_are_row_major_leaves(tmp_path):
    model, x = trained(n_rounds=3)
    got = model.leaf_indices(x[:2])
    assert len(got) == 6 and all(type(i) is int for i in got)
    assert got[:3] == model.leaf_indices(x[:1]) and got[3:] == model.leaf_indices(x[1:2])
    trees = json.loads(_saved_text(model, tmp_path))["model"]["trees"]
    for r in range(2):
        for t, tree in enumerate(trees):
            assert tree["split_features"][got[r * 3 + t]] == 4294967295  # a leaf
    assert model.leaf_indices(x[:0]) == []


def test_multiclass_modes(tmp_path):
    model, x = trained(n_rounds=6)  # 6 trees
    rows = x[:30]
    k = 3
    base = [0.5, -0.25, 0.125]
    mc = edited(model, tmp_path, as_multiclass(k, 2, False, base))
    raw = np.array(model.predict_with_tree_mask(rows, []))  # regression: base + step x outputs
    per_tree = [np.array(model.predict_with_tree_mask(rows, [int(u == t) for u in range(6)]))
                for t in range(6)]
    start = np.array(model.predict_with_tree_mask(rows, [0] * 6))
    contrib = [p - start for p in per_tree]  # step x output of each tree
    got = np.array(mc.predict_with_tree_mask(rows, [])).reshape(-1, k)
    for c in range(k):
        np.testing.assert_allclose(got[:, c], base[c] + contrib[2 * c] + contrib[2 * c + 1],
                                   atol=1e-12)
    assert mc.predict_pruned(rows, 0.0) == mc.predict_with_tree_mask(rows, [])
    np.testing.assert_array_equal(np.array(mc.predict_truncated(rows, 6)), mc.predict(rows))
    assert len(mc.predict_truncated(rows, 2)) == 3 * len(rows)

    # Probability averaging: outputs made positive so that the class sums are. The masked form
    # divides a class's sum by the trees of it that were used, the pruned one by tpc; a class
    # whose trees are all masked contributes 0.
    def positive(record):
        as_multiclass(k, 2, True)(record)
        for tree in record["trees"]:
            tree["values"] = [abs(v) + 0.1 for v in tree["values"]]

    pa = edited(model, tmp_path, positive)
    masked = np.array(pa.predict_with_tree_mask(rows, [1, 0, 1, 1, 0, 0])).reshape(-1, k)
    assert np.all(np.isfinite(masked))
    pruned = np.array(pa.predict_pruned(rows, 0.0)).reshape(-1, k)
    full_mask = np.array(pa.predict_with_tree_mask(rows, [])).reshape(-1, k)
    # With every tree used each class has tpc trees: both averages agree.
    np.testing.assert_allclose(pruned, full_mask, atol=1e-12)
    # Class 2 (trees 4 and 5) fully masked: its probability is the floor.
    assert np.all(masked[:, 2] == math.log(1e-15))

    # A multiclass model file with n_classes 0 counts one class.
    zero = edited(model, tmp_path, as_multiclass(0))
    for result in (zero.predict_with_tree_mask(rows, []), zero.predict_pruned(rows, 0.5),
                   zero.predict_truncated(rows, 3), zero.predict(rows).tolist()):
        assert len(result) == len(rows) and all(math.isfinite(v) for v in result)
    zero_pa = edited(model, tmp_path, as_multiclass(0, 2, True))
    assert zero_pa.predict_with_tree_mask(rows, [0] * 6) == [0.0] * len(rows)  # -ln 1


def test_multiclass_masked_average_divides_by_the_used_trees(tmp_path):
    model, x = trained(n_rounds=4)
    rows = x[:10]

    def two_classes_two_trees(record):
        as_multiclass(2, 2, True)(record)
        for tree in record["trees"]:
            tree["values"] = [abs(v) + 0.1 for v in tree["values"]]

    pa = edited(model, tmp_path, two_classes_two_trees)
    # Raw outputs of each tree, read from a single-tree mask of the same values as regression.
    def positive_regression(record):
        for tree in record["trees"]:
            tree["values"] = [abs(v) + 0.1 for v in tree["values"]]
        record["base_score"] = 0.0
        record["learning_rate"] = 1.0
        record["vertical_prior"] = {"mean": 0.0, "edges": [], "effects": []}

    reg = edited(model, tmp_path, positive_regression)
    o = [np.array(reg.predict_with_tree_mask(rows, [int(u == t) for u in range(4)]))
         for t in range(4)]
    got = np.array(pa.predict_with_tree_mask(rows, [1, 1, 0, 1])).reshape(-1, 2)
    acc0 = (o[0] + o[1]) / 2  # both trees of class 0 used
    acc1 = o[3] / 1  # one of class 1's trees used
    s = acc0 + acc1
    np.testing.assert_allclose(got[:, 0], np.log(acc0 / s), rtol=1e-12)
    np.testing.assert_allclose(got[:, 1], np.log(acc1 / s), rtol=1e-12)


WIDTH_CALLS = [
    ("predict", lambda m, x: m.predict(x)),
    ("predict_truncated", lambda m, x: m.predict_truncated(x, 2)),
    ("predict_checkpoints", lambda m, x: m.predict_checkpoints(x, [1])),
    ("predict_with_tree_mask", lambda m, x: m.predict_with_tree_mask(x, [])),
    ("predict_pruned", lambda m, x: m.predict_pruned(x, 0.5)),
    ("leaf_indices", lambda m, x: m.leaf_indices(x)),
]


@pytest.mark.parametrize("name, call", WIDTH_CALLS, ids=[name for name, _ in WIDTH_CALLS])
def test_every_prediction_method_checks_the_width_of_x(name, call):
    model, x = trained()
    for width in (2, 4):
        with pytest.raises(ValueError) as info:
            call(model, np.zeros((5, width)))
        assert str(info.value) == f"{name}: x has {width} columns but the model was trained on 3"
    # The trained check comes first.
    with pytest.raises(RuntimeError, match="^Model not trained yet"):
        call(OrvaneModel(), np.zeros((5, 2)))


@pytest.mark.parametrize("name, call", WIDTH_CALLS, ids=[name for name, _ in WIDTH_CALLS])
def test_row_counts_and_layouts_give_the_rows_of_the_whole_batch(name, call):
    # Calls of a few rows run on the calling thread, larger ones spread over the pool: a row's
    # value must not depend on either, nor on the layout of x.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(5000, 3))
    y = x[:, 0] - x[:, 1] ** 2
    model = OrvaneModel(max_depth=6, seed=1)
    model.fit(x, y, 30)
    whole = list(call(model, x))
    per_row = len(whole) // len(x)
    for n in (1, 2, 17, 255, 257, 4095, 4096):
        assert list(call(model, x[:n])) == whole[:n * per_row]
    assert list(call(model, np.asfortranarray(x))) == whole


def test_leaf_corrections_move_the_rows_of_their_leaf(tmp_path):
    model, x = trained(n_rounds=3)
    lr = json.loads(_saved_text(model, tmp_path))["model"]["learning_rate"]
    before = model.predict(x)  # also keeps the walk plan, which the edit must drop
    leaves = np.array(model.leaf_indices(x)).reshape(len(x), 3)
    leaf = int(leaves[0, 1])
    with pytest.raises(ValueError, match=r"^node 0 of tree 1 is not a leaf$"):
        model.add_leaf_corrections([1], [0], [0.5])
    with pytest.raises(ValueError, match=r"^tree_idx 7 out of range \(3 trees\)$"):
        model.add_leaf_corrections([1, 7], [leaf, leaf], [0.25, 0.1])
    with pytest.raises(ValueError, match=r"^node_idx 999 out of range for tree 0$"):
        model.add_leaf_corrections([0], [999], [0.1])
    # The first entry of the failed call stays applied; a second correction adds up.
    model.add_leaf_corrections([1], [leaf], [0.75])
    moved = leaves[:, 1] == leaf
    np.testing.assert_allclose(model.predict(x)[moved], before[moved] + lr * 1.0, rtol=1e-12)
    np.testing.assert_array_equal(model.predict(x)[~moved], before[~moved])


def unseen_category_data(n=800, seed=0):
    # A numeric column, a 20-level and a 6-level categorical column, both shaping the label.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    x[:, 1] = rng.integers(0, 20, n)
    x[:, 2] = rng.integers(0, 6, n)
    y = x[:, 0] + np.where(x[:, 1] % 4 < 2, 1.5, -1.5) + 0.5 * (x[:, 2] == 3)
    return x, y + rng.normal(scale=0.3, size=n)


UNSEEN_CATEGORY_CASES = [
    dict(grow_policy="depthwise"),
    dict(grow_policy="adaptive"),
    dict(grow_policy="oblivious"),
    dict(grow_policy="leafwise", max_leaves=8),
    dict(grow_policy="trunk1_balanced", max_leaves=8),
    dict(extra_trees=True),
    dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=50),
    dict(max_cat_bins=8),  # the 20-level column gets an other bin, the 6-level one keeps all
    dict(hetero_trees=True, n_trees_per_round=3),
]


@pytest.mark.parametrize("options", UNSEEN_CATEGORY_CASES)
def test_unseen_categories_reach_the_leaf_predict_adds(options, tmp_path):
    x, y = unseen_category_data()
    model = OrvaneModel(seed=1, max_depth=4, learning_rate=0.5, cat_features=[False, True, True],
                        **options)
    model.fit(x, y, 6)
    assert np.mean((model.predict(x) - y) ** 2) < 0.5 * np.var(y)
    rows = x[:60].copy()
    rows[::2, 1] = 37.0  # levels no training row has
    rows[1::4, 2] = 9.0
    rows[3::8, 2] = -4.0
    record = json.loads(_saved_text(model, tmp_path))["model"]
    trees = record["trees"]
    leaves = np.array(model.leaf_indices(rows)).reshape(len(rows), len(trees))
    margins = model.predict(rows)
    for r in range(len(rows)):
        margin = record["base_score"]
        for t, tree in enumerate(trees):
            assert tree["split_features"][leaves[r, t]] == 4294967295
            margin += record["learning_rate"] * tree["values"][leaves[r, t]]
        assert margin == pytest.approx(margins[r], rel=1e-12, abs=1e-12)
    # The raw-value predictions walk the same way.
    np.testing.assert_array_equal(model.predict_with_tree_mask(rows, []), margins)
    np.testing.assert_array_equal(model.predict_pruned(rows, 0.0), margins)
    # Without an other bin an unseen category is routed as a missing value.
    missing = rows.copy()
    missing[1::4, 2] = np.nan
    missing[3::8, 2] = np.nan
    if not options.get("max_cat_bins"):
        missing[::2, 1] = np.nan
    assert model.leaf_indices(missing) == model.leaf_indices(rows)
    np.testing.assert_array_equal(model.predict(missing), margins)
    np.testing.assert_array_equal(model.predict_pruned(missing, 0.7),
                                  model.predict_pruned(rows, 0.7))


def near_level_model(task):
    rng = np.random.default_rng(0)
    levels = np.array([2.0, 5.0, 9.0])
    c = levels[rng.integers(0, 3, 300)]
    v = rng.normal(size=300)
    y = (c == 5) * 3.0 - (c == 9) * 2.0 + v
    if task == "binary":
        y = (y > 0.5) * 1.0
    model = OrvaneModel(task=task, cat_features=[True, False], max_depth=2)
    model.fit(np.column_stack([c, v]), y, 1)
    return model


# Binning codes a category by equality with a level, so a value near a level (1.8 beside 2) is
# an unseen category, routed as missing; every raw walk tests the same code.
@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("category", [1.8, 4.6, 8.7, -0.2, 1e9, np.nan])
def test_categories_near_a_level_walk_every_raw_walk_as_predict_codes_them(task, category):
    model = near_level_model(task)
    rows = np.column_stack([np.full(5, category), np.linspace(-2.0, 2.0, 5)])
    missing = rows.copy()
    missing[:, 0] = np.nan
    assert model.leaf_indices(rows) == model.leaf_indices(missing)
    np.testing.assert_array_equal(model.predict(rows), model.predict(missing))
    for walk in [lambda r: model.predict_with_tree_mask(r, []),
                 lambda r: model.predict_pruned(r, 0.0), lambda r: model.predict_pruned(r, 0.7)]:
        np.testing.assert_array_equal(walk(rows), walk(missing))
    if task == "regression":  # one round, no weights or offsets: the raw sums are predict's
        np.testing.assert_array_equal(model.predict_with_tree_mask(rows, []), model.predict(rows))
        np.testing.assert_array_equal(model.predict_pruned(rows, 0.0), model.predict(rows))


def lookup_leaf_model(max_depth):
    # Levels 2, 5 and 9 shaping the label through a smoothed lookup table at the leaves.
    rng = np.random.default_rng(0)
    pick = rng.integers(0, 3, 400)
    z = rng.normal(size=400)
    x = np.column_stack([np.array([2.0, 5.0, 9.0])[pick], z])
    y = np.array([1.0, -2.0, 3.0])[pick] + 0.5 * z
    model = OrvaneModel(cat_features=[True, False], cat_lookup_smooth=5.0, max_depth=max_depth)
    model.fit(x, y, 3)
    return model, x


# A lookup table codes a category as binning does, by equality with a level: 1.8 beside level 2
# is an unseen category and reads the table's default on every walk, as `predict` reads it.
@pytest.mark.parametrize("max_depth", [0, 1])
def test_lookup_leaves_code_categories_near_a_level_as_predict(max_depth, tmp_path):
    model, x = lookup_leaf_model(max_depth)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    trees = json.loads(path.read_text())["model"]["trees"]
    assert any(cell is not None for tree in trees for cell in tree["cat_lookups"])
    near = np.column_stack([[1.8, 4.6, 8.7, -0.2, 1e9, np.nan], np.zeros(6)])
    for rows in [x, near, np.vstack([x[:5], near])]:
        margins = model.predict(rows)
        np.testing.assert_array_equal(model.predict_with_tree_mask(rows, []), margins)
        np.testing.assert_array_equal(model.predict_pruned(rows, 0.0), margins)
    margins = model.predict(near)
    assert len(set(margins.tolist())) == 1  # every unseen category reads the default
    assert margins[0] != model.predict(np.array([[2.0, 0.0]]))[0]


# A virtual feature whose value is not finite (an infinite operand of a ratio) is binned as
# missing by `predict`; the raw walks take the missing direction too.
def test_non_finite_virtual_values_walk_as_missing_on_every_raw_walk(tmp_path):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(1500, 5))
    x[rng.random(1500) < 0.03, 2] = np.nan
    y = x[:, 0] / (np.abs(x[:, 1]) + 1) + rng.normal(scale=0.05, size=1500)
    model = OrvaneModel(jit_ltso_enabled=True, seed=5, max_depth=4)
    model.fit(x, y, 20)
    model.save_model(str(tmp_path / "m.json"))
    assert json.loads((tmp_path / "m.json").read_text())["model"]["binned"]["virtual_defs"]
    rows = rng.normal(size=(40, 5))
    for i in range(40):
        rows[i, i % 5] = [np.inf, -np.inf, 1e308, -1e308, 0.0][(i // 5) % 5]
        if i % 3 == 0:
            rows[i, (i + 1) % 5] = [np.inf, -1e308, 1e308][i % 3]
    for part in [rows, x[:200]]:
        margins = model.predict(part)
        np.testing.assert_array_equal(model.predict_with_tree_mask(part, []), margins)
        np.testing.assert_array_equal(model.predict_pruned(part, 0.0), margins)


@pytest.mark.parametrize("task, options", [
    ("binary", dict()),
    ("poisson", dict(grow_policy="oblivious")),
    ("multiclass", dict()),
    ("multiclass", dict(multi_output_tree=True)),
    ("multiclass", dict(n_trees_per_round=2, grow_policy="leafwise", max_leaves=8)),
])
def test_unseen_categories_walk_as_missing_values_in_every_raw_value_method(task, options):
    x, y = unseen_category_data()
    if task == "binary":
        y = (y > np.median(y)).astype(float)
    elif task == "poisson":
        y = np.round(np.exp(0.3 * np.clip(y, -3, 3)))
    else:
        y = np.digitize(y, np.quantile(y, [0.33, 0.66])).astype(float)
    model = OrvaneModel(task=task, seed=1, max_depth=4, cat_features=[False, True, True],
                        **options)
    model.fit(x, y, 5)
    rows = x[:40].copy()
    rows[::2, 1] = 37.0
    rows[1::3, 2] = 9.0
    missing = rows.copy()
    missing[::2, 1] = np.nan
    missing[1::3, 2] = np.nan
    np.testing.assert_array_equal(model.predict(rows), model.predict(missing))
    assert model.leaf_indices(rows) == model.leaf_indices(missing)
    assert model.predict_with_tree_mask(rows, []) == model.predict_with_tree_mask(missing, [])
    assert model.predict_pruned(rows, 0.5) == model.predict_pruned(missing, 0.5)


@pytest.mark.parametrize("delta, reason", [
    ([float("nan")], r"delta 0 is NaN"),
    ([0.5, float("inf")], r"delta 1 is inf"),
    ([0.5, -float("inf")], r"delta 1 is -inf"),
    ([0.5, 1.7e308], r"delta 1 takes leaf \d+ of tree 0 beyond the largest float"),
])
def test_non_finite_leaf_corrections_are_refused(tmp_path, delta, reason):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(60, 3))
    y = (x[:, 0] > 0).astype(np.float64)
    model = OrvaneModel(task="binary", seed=1)
    model.fit(x, y, 5)
    leaf = int(model.leaf_indices(x[:1])[0])
    model.add_leaf_corrections([0], [leaf], [1.7e308])  # a huge but finite leaf is taken
    before = model.predict(x)
    tree_idx, node_idx = [0] * len(delta), [leaf] * len(delta)
    with pytest.raises(ValueError, match=rf"^leaf corrections must be finite: {reason}$"):
        model.add_leaf_corrections(tree_idx, node_idx, delta)
    after = model.predict(x)
    assert np.all(np.isfinite(after))
    if not np.isfinite(delta[-1]):
        # Refused before any entry is applied.
        assert after.tobytes() == before.tobytes()
    path = tmp_path / "m.json"
    model.save_model(str(path))
    assert OrvaneModel.load_model(str(path)).predict(x).tobytes() == after.tobytes()


@pytest.mark.parametrize("bandwidth", [float("nan"), 0.0, -1.0])
def test_a_bandwidth_that_is_not_above_zero_is_kept_and_walks_hard(tmp_path, round_trip,
                                                                   bandwidth):
    # A NaN bandwidth is stored as given, as the constructor stores it; like 0 (and a negative
    # value, stored as 0) it walks every split hard, and the model saves and loads it back.
    model, x = trained("regression")
    hard = model.predict(x)
    model.set_soft_predict_bandwidth(0.5)
    assert model.predict(x).tolist() != hard.tolist()
    assert model.set_soft_predict_bandwidth(bandwidth) is None
    assert model.predict(x).tobytes() == hard.tobytes()
    stored = saved_fields(model, tmp_path, "soft_predict_bandwidth")
    assert stored == (["nan"] if math.isnan(bandwidth) else [0.0])
    loaded = round_trip(model, x)
    assert saved_fields(loaded, tmp_path, "soft_predict_bandwidth") == stored


NO_FEATURE = 4294967295


def virtual_term_model(options):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 4))
    y = x[:, 0] * x[:, 1] + (x[:, 2] > 0.3) + x[:, 3] + 0.1 * rng.normal(size=300)
    model = OrvaneModel(seed=3, max_depth=3, jit_ltso_enabled=True, **options)
    model.fit(x, y, 5)
    return model, x, rng


# Oblique tests and expert leaf terms read a feature's code as a number; on a virtual feature
# (computed from the row, its index past the raw columns) the raw walks evaluate it and place it
# among its edges as `predict` bins it, rather than taking it as missing.
@pytest.mark.parametrize("options, reads", [
    (dict(sparse_oblique_splits=True), "oblique_features"),
    (dict(adaptive_leaf_experts=True), "ramp_features"),
    (dict(sparse_oblique_splits=True, adaptive_leaf_experts=True), "ramp_features"),
])
def test_oblique_tests_and_leaf_terms_over_virtual_features_walk_as_predict(options, reads,
                                                                            tmp_path):
    model, x, rng = virtual_term_model(options)
    model.save_model(str(tmp_path / "m.json"))
    record = json.loads((tmp_path / "m.json").read_text())["model"]
    first = record["binned"]["virtual_first_id"]
    assert first == x.shape[1] and record["binned"]["virtual_defs"]
    assert any(first <= f != NO_FEATURE for tree in record["trees"] for f in tree[reads])
    new = rng.normal(size=(60, 4))
    new[::4, 0] = np.nan
    new[1::5, 1] = np.inf  # a product or ratio over it is not finite: missing, as binned
    new[2::6, 3] = -1e308
    for rows in (x, new):
        margins = model.predict(rows)
        np.testing.assert_array_equal(model.predict_with_tree_mask(rows, []), margins)
        np.testing.assert_array_equal(model.predict_pruned(rows, 0.0), margins)
        model.set_soft_predict_bandwidth(1e-9)
        soft = model.predict(rows)
        model.set_soft_predict_bandwidth(0.0)
        np.testing.assert_allclose(soft, margins, rtol=1e-9, atol=1e-9)
