"""A seeded fuzz of the prediction walks: random option sets that reach every kind of node and
leaf term (categorical bin sets and categorical pairs, lookup-table leaves, interval and oblique
splits, virtual features, linear and expert leaf terms) on small data with missing, infinite and
categorical values, fitted for four tasks. Every fit that succeeds must
- walk its raw rows (`predict_with_tree_mask(x, [])`, `predict_pruned(x, 0.0)`) to `predict`'s
  margins bit for bit, on the training rows and on new rows holding unseen levels, values near
  a level, infinities and missing values;
- predict at a soft bandwidth of 1e-9 what it predicts hard, within 1e-9;
- save and load back bit for bit, and the loaded model predict finitely.
A fit may refuse its options with a documented ValueError; most must succeed.

A second part damages a saved file in a few ways: the loader refuses it, or what it loads
predicts finitely.

The raw walks add no tree weights, no categorical offsets and no exp, so the table leaves out the
options that set them (DART, the corrective block refit, binary categorical offsets), and a
"poisson" raw margin is compared through exp with the mean `predict` serves. Combinations still
known to part are kept apart (KEPT_APART). Everything is seeded: the same cases run every time."""

import json
import math

import numpy as np
import pytest

from orvane import OrvaneModel

import kit

TASKS = ("regression", "binary", "poisson", "multiclass")
CASES_PER_TASK = 15
CATEGORICAL = [False, False, False, True, True, False]
LEVELS = (6, 8)  # levels of the two categorical columns (codes 0..5 and 0..7)


def columns(rng, n):
    """Six columns: normal, normal with infinities, small integers (training rows sit on the
    edges), two categorical codes and a uniform one; 6 % missing everywhere."""
    x = np.column_stack([
        rng.normal(size=n),
        rng.normal(size=n),
        rng.integers(0, 12, n),
        rng.integers(0, LEVELS[0], n),
        rng.integers(0, LEVELS[1], n),
        rng.uniform(-2, 2, n),
    ]).astype(np.float64)
    x[rng.random(n) < 0.05, 1] = np.inf
    x[rng.random(n) < 0.05, 1] = -np.inf
    x[rng.random(x.shape) < 0.06] = np.nan
    return x


def labels(rng, x, task):
    z = np.nan_to_num(x, nan=0.0, posinf=3.0, neginf=-3.0)
    a, b = z[:, 3].astype(int), z[:, 4].astype(int)
    level = np.array([1.0, -2.0, 3.0, 0.0, -1.0, 2.0])[a] + 0.8 * ((a + b) % 3 == 0)
    signal = (level + 0.7 * z[:, 0] - 0.4 * np.abs(z[:, 1]) + 0.2 * (z[:, 2] % 4)
              + np.where(np.abs(z[:, 5]) < 0.7, 1.0, 0.0))
    n = len(x)
    if task == "regression":
        return signal + rng.normal(scale=0.3, size=n)
    if task == "binary":
        return (signal + rng.logistic(size=n) * 0.5 > 0.5).astype(np.float64)
    if task == "poisson":
        return rng.poisson(np.exp(0.35 * np.clip(signal, -4, 4))).astype(np.float64)
    cuts = np.quantile(signal, [1 / 3, 2 / 3])
    return np.digitize(signal + 0.3 * rng.normal(size=n), cuts).astype(np.float64)


def new_rows(rng, n):
    """Rows the fit never saw: fresh draws, then categorical codes that are unseen levels or
    lie near a level (within 0.5, as a walk that rounds would take them), and infinities in
    every numeric column."""
    x = columns(rng, n)
    for col, k in zip((3, 4), LEVELS):
        near = rng.integers(0, k, n) + rng.choice([-0.5, -0.2, 0.2, 0.4999, 0.5], n)
        unseen = rng.choice([k, k + 3.0, -1.0, 1e9], n)
        pick = rng.random(n)
        x[:, col] = np.where(pick < 0.3, near, np.where(pick < 0.5, unseen, x[:, col]))
    for col in (0, 2, 5):
        x[rng.random(n) < 0.04, col] = np.inf
        x[rng.random(n) < 0.04, col] = -np.inf
    return x


# Option families: each case takes every family's entry with probability `share`, one of its
# value sets drawn at random. Left out on purpose: DART, `corrective_block_refit` and
# `cat_offset_*` (the raw walks do not apply tree weights or offsets).
FAMILIES = [
    ("categorical", 0.75, [dict(cat_features=CATEGORICAL)]),
    ("lookup", 0.4, [dict(cat_lookup_smooth=1.0), dict(cat_lookup_smooth=5.0)]),
    ("interval", 0.4, [dict(interval_splits=True)]),
    ("virtual", 0.4, [dict(jit_ltso_enabled=True)]),
    ("linear", 0.3, [dict(leaf_linear=True)]),
    ("experts", 0.3, [dict(adaptive_leaf_experts=True),
                      dict(adaptive_leaf_experts=True, adaptive_cat_lookup_smooth=True)]),
    ("oblique", 0.35, [dict(sparse_oblique_splits=True)]),
    ("pairs", 0.35, [dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=16)]),
    ("depth", 0.8, [dict(max_depth=d) for d in (1, 2, 3, 4, 6)]),
    ("lambda", 0.5, [dict(lambda_reg=v) for v in (0.0, 0.1, 10.0)]),
    ("rate", 0.6, [dict(learning_rate=v) for v in (0.05, 0.3, 1.0)]),
    ("per_round", 0.3, [dict(n_trees_per_round=k) for k in (2, 3)]),
]

# Families not drawn together with those listed (the earlier family of FAMILIES wins), for a
# combination found to take a walk elsewhere than `predict` while its mend is open. None at
# present: oblique splits and expert leaf terms over virtual features, once kept apart, are
# covered by the focused cases of test_prediction_variants.py too.
KEPT_APART: dict[str, set[str]] = {}


def draw_case(task, case):
    seed = 1000 * TASKS.index(task) + case
    rng = np.random.default_rng(seed)
    options = dict(task=task, seed=seed)
    drawn = set()
    for family, share, choices in FAMILIES:
        if rng.random() < share and not drawn & KEPT_APART.get(family, set()):
            options.update(choices[rng.integers(len(choices))])
            drawn.add(family)
    n = int(rng.integers(150, 401))
    x = columns(rng, n)
    y = labels(rng, x, task)
    return seed, options, int(rng.integers(4, 13)), x, y, new_rows(rng, 120)


def first_difference(got, expected):
    got, expected = np.ravel(got), np.ravel(expected)
    if got.shape != expected.shape:
        return f"shape {got.shape} against {expected.shape}"
    differ = np.flatnonzero(got.view(np.uint64) != expected.view(np.uint64))
    if not len(differ):
        return None
    i = differ[0]
    return (f"{len(differ)} values differ, first at flat index {i}: {got[i]!r} against "
            f"{expected[i]!r}")


def raw_problems(model, task, rows):
    problems = []
    for name, x in rows:
        served = model.predict(x)
        if not np.all(np.isfinite(served)):
            problems.append(f"{name}: predict is not finite")
        for walk, raw in (("predict_with_tree_mask(x, [])", model.predict_with_tree_mask(x, [])),
                          ("predict_pruned(x, 0.0)", model.predict_pruned(x, 0.0))):
            raw = np.asarray(raw, dtype=np.float64)
            if task == "poisson":
                raw = np.array([math.exp(v) for v in raw])
            diff = first_difference(raw, served)
            if diff:
                problems.append(f"{name}: {walk} against predict: {diff}")
    return problems


def soft_problems(model, rows):
    problems = []
    hard = [model.predict(x) for _, x in rows]
    model.set_soft_predict_bandwidth(1e-9)
    try:
        for (name, x), expected in zip(rows, hard):
            soft = model.predict(x)
            gap = np.abs(soft - expected) / np.maximum(1.0, np.abs(expected))
            bad = np.flatnonzero(~(gap <= 1e-9))
            if len(bad):
                i = bad[0]
                problems.append(f"{name}: soft walk at 1e-9: {len(bad)} values off, first at flat "
                                f"index {i}: {soft[i]!r} against {expected[i]!r}")
    finally:
        model.set_soft_predict_bandwidth(0.0)
    return problems


@pytest.mark.parametrize("task", TASKS)
def test_walks_soft_walk_and_files_follow_predict(task, tmp_path):
    failures, refused, fitted = [], [], 0
    split_ops, lookup_ops, virtual = np.zeros(5), np.zeros(5), 0
    for case in range(CASES_PER_TASK):
        seed, options, rounds, x, y, x_new = draw_case(task, case)
        model = OrvaneModel(**options)
        try:
            model.fit(x, y, rounds)
        except ValueError as e:
            refused.append(f"seed {seed} {options}: {e}")
            continue
        fitted += 1
        split_ops += model.split_op_counts()
        lookup_ops += model.lookup_op_counts()
        virtual += len(model.feature_split_counts()) > x.shape[1]
        rows = (("training rows", x), ("new rows", x_new))
        problems = raw_problems(model, task, rows) + soft_problems(model, rows)
        try:
            loaded = kit.round_trip(model, tmp_path / f"{seed}.json", x, x_new)
            if not all(np.all(np.isfinite(loaded.predict(r))) for _, r in rows):
                problems.append("the loaded model predicts non-finite values")
        except Exception as e:  # noqa: BLE001 (any failure to save or load back is reported)
            problems.append(f"save and load: {type(e).__name__}: {e}")
        failures += [f"seed {seed}, {rounds} rounds, {options}: {p}" for p in problems]
    assert not failures, "\n".join(failures)
    assert fitted >= 0.75 * CASES_PER_TASK, "too many fits refused:\n" + "\n".join(refused)
    # The cases reached every kind of split (threshold, categorical bin set, interval, oblique,
    # categorical pair), lookup-table leaves, and virtual features where the task has them.
    assert np.all(split_ops > 0), split_ops
    assert lookup_ops[0] > 0, lookup_ops
    assert virtual > 0 or task not in ("regression", "binary")


# ---------------------------------------------------------------------------------------------
# Damaged files


def _first_tree(doc):
    return doc["model"]["trees"][0]


def _leaf(tree):
    return tree["left_children"].index(0) if 0 in tree["left_children"] else 0


def huge_leaf(doc):
    tree = _first_tree(doc)
    tree["values"][_leaf(tree)] = "1e400"


def max_leaf(doc):
    tree = _first_tree(doc)
    tree["values"][_leaf(tree)] = 1.7976931348623157e308


def huge_tree_weights(doc):
    doc["model"]["dart_tree_weights"] = [1e308] * len(doc["model"]["trees"])


def no_binned(doc):
    del doc["model"]["binned"]


def every_leaf_max(doc):
    """Each leaf finite, their sum over the trees not."""
    for tree in doc["model"]["trees"]:
        tree["values"] = [1.7976931348623157e308] * len(tree["values"])


def _tables(doc):
    return [t for tree in doc["model"]["trees"] for t in tree["cat_lookups"] if t]


def huge_lookup_cell(doc):
    _tables(doc)[0]["bin_values"][0] = "1e400"


def every_lookup_cell_max(doc):
    for table in _tables(doc):
        table["bin_values"] = [1.7976931348623157e308] * len(table["bin_values"])
        table["default_value"] = 1.7976931348623157e308


CASES = [pytest.param(task, damage, id=f"{task}-{damage.__name__}")
         for task in ("regression", "poisson")
         for damage in (huge_leaf, max_leaf, every_leaf_max, huge_tree_weights, no_binned,
                       huge_lookup_cell, every_lookup_cell_max)]


@pytest.mark.parametrize("task, damage", CASES)
def test_a_damaged_file_is_refused_or_predicts_finitely(task, damage, tmp_path):
    _, _, _, x, y, x_new = draw_case(task, 0)
    model = OrvaneModel(task=task, seed=4, max_depth=3, cat_features=CATEGORICAL,
                        cat_lookup_smooth=5.0)
    model.fit(x, y, 6)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    doc = json.loads(path.read_text())
    damage(doc)
    # "1e400" written bare: JSON has no infinity, but a number that overflows reads as one.
    path.write_text(json.dumps(doc).replace('"1e400"', "1e400"))
    try:
        loaded = OrvaneModel.load_model(str(path))
    except Exception:  # noqa: BLE001 (a refusal of any documented kind is the good outcome)
        return
    for rows in (x, x_new):
        got = loaded.predict(rows)
        assert np.all(np.isfinite(got)), f"{damage.__name__}: the loaded model predicts {got[:5]}"
