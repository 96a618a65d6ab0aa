import hashlib
import os
import subprocess
import sys

import numpy as np
import pytest

from kit import ONE_TWO_MANY
from orvane import OrvaneModel


def three_classes(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    x[rng.random((n, 5)) < 0.03] = np.nan
    signal = np.nan_to_num(x[:, 0]) - 0.8 * np.nan_to_num(x[:, 1]) + 0.3 * rng.normal(size=n)
    return x, np.digitize(signal, [-0.6, 0.6]).astype(float)


def softmax(margins):
    e = np.exp(margins - margins.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def log_loss(margins, y):
    p = softmax(margins)
    return -np.mean(np.log(p[np.arange(len(y)), y.astype(int)]))


def test_fit_on_three_classes_predicts_three_margins_a_row():
    x, y = three_classes(600, 1)
    ex, ey = three_classes(200, 2)
    model = OrvaneModel(task="multiclass")
    model.fit(x, y, 4, ex, ey)
    assert model.n_classes() == 3
    assert model.n_trees() == 12
    margins = model.predict(ex)
    assert margins.shape == (200 * 3,)
    # Row r's margins at r x 3 + c; their softmax is the class probability.
    probs = softmax(margins.reshape(200, 3))
    assert np.allclose(probs.sum(axis=1), 1.0)
    assert np.mean(probs.argmax(axis=1) == ey) > 0.6
    assert log_loss(margins.reshape(200, 3), ey) < np.log(3)


def test_the_last_validation_loss_is_the_log_loss_of_the_predictions():
    x, y = three_classes(800, 3)
    ex, ey = three_classes(300, 4)
    model = OrvaneModel(task="multiclass", keep_all_trees=True, early_stopping_rounds=3,
                        n_trees_per_round=2, subsample_rate=0.8, seed=7)
    model.fit(x, y, 10, ex, ey)
    losses = model.val_loss_history()
    assert len(losses) == 10
    assert abs(losses[-1] - log_loss(model.predict(ex).reshape(-1, 3), ey)) < 1e-12


def test_early_stopping_keeps_the_trees_of_the_best_round():
    x, y = three_classes(400, 5)
    ex, ey = three_classes(200, 6)
    model = OrvaneModel(task="multiclass", learning_rate=1.0, max_depth=6, early_stopping_rounds=2)
    model.fit(x, y, 60, ex, ey)
    losses = model.val_loss_history()
    best = int(np.argmin(losses)) + 1
    assert len(losses) < 60
    assert model.best_tree_count() == 3 * best == model.n_trees()


def test_initial_scores_take_n_rows_times_k_values():
    x, y = three_classes(300, 7)
    ex, ey = three_classes(100, 8)
    start = np.tile([2.0, 0.0, -2.0], 300)
    model = OrvaneModel(task="multiclass")
    model.fit(x, y, 3, ex, ey, init_score=start, eval_init_score=np.tile([2.0, 0.0, -2.0], 100))
    shifted = model.predict(ex, init_score=np.tile([2.0, 0.0, -2.0], 100))
    assert abs(model.val_loss_history()[-1] - log_loss(shifted.reshape(-1, 3), ey)) < 1e-12
    with pytest.raises(ValueError, match=r"^init_score length \(300\) must equal expected length \(900\)$"):
        model.fit(x, y, 3, init_score=np.zeros(300))


@pytest.mark.parametrize("label", [1e12, np.inf])
def test_a_huge_label_is_refused(label):
    x, y = three_classes(100, 9)
    y[5] = label
    model = OrvaneModel(task="multiclass")
    with pytest.raises(ValueError):
        model.fit(x, y, 2)
    with pytest.raises(RuntimeError, match="not trained"):
        model.predict(x)


def test_an_evaluation_label_of_k_is_refused():
    x, y = three_classes(100, 10)
    ex, ey = three_classes(50, 11)
    ey[7] = 3.0
    model = OrvaneModel(task="multiclass")
    model.fit(x, y, 2)
    before = model.predict(x)
    with pytest.raises(ValueError, match=r"^eval_y holds the label 3, but the training labels give 3 classes \(0 to 2\)$"):
        model.fit(x, y, 2, ex, ey)
    # The refused fit changed nothing.
    np.testing.assert_array_equal(model.predict(x), before)


def test_fit_save_load_predict_is_bit_identical(tmp_path, round_trip):
    x, y = three_classes(500, 12)
    model = OrvaneModel(task="multiclass", n_trees_per_round=2, subsample_rate=0.7, seed=3)
    model.fit(x, y, 5)
    path = tmp_path / "m.json"
    loaded = round_trip(model, x, path=path)
    second = tmp_path / "again.json"
    loaded.save_model(str(second))
    assert second.read_bytes() == path.read_bytes()


DIGEST_SCRIPT = """
import hashlib, os, sys, tempfile
import numpy as np
from orvane import OrvaneModel
rng = np.random.default_rng(5)
x = rng.normal(size=(30000, 6))
y = np.digitize(x[:, 0] - x[:, 1] + rng.normal(size=30000), [-1.0, 0.0, 1.0]).astype(float)
m = OrvaneModel(task="multiclass", seed=11, subsample_rate=0.7, colsample_bytree=0.8,
                n_trees_per_round=2, label_smooth=0.05)
m.fit(x, y, 6, x[:5000], y[:5000])
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "m.json")
    m.save_model(path)
    sys.stdout.write(hashlib.sha256(open(path, "rb").read()).hexdigest())
"""


def test_one_seed_gives_the_same_model_file_at_any_thread_count_and_in_any_process(
        same_output_on_one_two_many):
    same_output_on_one_two_many(DIGEST_SCRIPT, processors=(None, None, *ONE_TWO_MANY))


def test_without_rounds_every_row_predicts_the_centred_log_priors():
    x = np.arange(6.0).reshape(3, 2)
    model = OrvaneModel(task="multiclass")
    model.fit(x, np.array([0.0, 0.0, 2.0]), 0)
    # Add-one counts (3, 1, 2) over 3 rows + 3 classes.
    s = np.log(np.array([3.0, 1.0, 2.0]) / 6.0)
    np.testing.assert_allclose(model.predict(x).reshape(3, 3), np.tile(s - s.mean(), (3, 1)),
                               rtol=0, atol=1e-15)
    assert model.n_trees() == 0 and model.n_classes() == 3


def test_supervised_bins_merge_on_the_class_indicators():
    x, y = three_classes(2000, 13)
    ex, ey = three_classes(500, 14)
    model = OrvaneModel(task="multiclass", supervised_bins=True, num_bins=16, seed=2)
    model.fit(x, y, 8, ex, ey)
    losses = model.val_loss_history()
    assert losses[-1] < losses[0] < np.log(3)


MEMORY_SCRIPT = """
import resource
import numpy as np
from orvane import OrvaneModel

rng = np.random.default_rng(0)
x = rng.normal(size=(5000, 3))
y = np.zeros(5000)
y[7] = 65535.0  # 65,536 classes: the margins alone take 5000 x 65536 doubles
model = OrvaneModel(task="multiclass")
with open("/proc/self/statm") as f:
    pages = int(f.read().split()[0])
limit = pages * resource.getpagesize() + 400 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    model.fit(x, y, 2)
    raise SystemExit("the fit ran to its end")
except MemoryError:
    pass
print(model.n_trees(), model.n_classes())
"""


def test_a_class_count_too_large_for_memory_raises_memory_error():
    env = {**os.environ, "MALLOC_ARENA_MAX": "1"}
    result = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], capture_output=True,
                            text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "0 0\n"


def test_several_trees_a_class_store_k_times_t_trees_a_round():
    x, y = three_classes(600, 15)
    ex, ey = three_classes(200, 16)
    model = OrvaneModel(task="multiclass", n_trees_per_round=3)
    model.fit(x, y, 4, ex, ey)
    assert model.n_classes() == 3
    assert model.n_trees() == 36
    assert model.predict(ex).shape == (600,)


# Every option of the per-class and pair-sequence paths, and the passes after the rounds.
PATH_OPTIONS = [
    dict(grow_policy="leafwise", max_leaves=12),
    dict(grow_policy="trunk1_balanced", max_leaves=12),
    dict(grow_policy="oblivious"),
    dict(grow_policy="adaptive"),
    dict(honest=True),
    dict(honest=True, honest_fraction=0.0, subsample_rate=0.6, n_refine=1),
    dict(honest=True, leaf_trim_pct=0.1, leaf_median_blend=0.3),
    dict(main_effect_interval=2, main_effect_depth=1),
    dict(stein_leaves=True),
    dict(leaf_eb=True, leaf_eb_min_trees=3),
    dict(adaptive_leaf_experts=True),
    dict(refine_every=2, refine_alpha=0.5),
    dict(n_leaf_splits=2),
    dict(n_refine=2, leaf_linear=True),
    dict(multiclass_pair_sequence=True),
    dict(fold_ordered=5),
    dict(fold_ordered=4, n_trees_per_round=2, ncl_lambda=0.3),
    dict(fold_ordered=4, multiclass_pair_sequence=True),
    dict(use_bootstrap=True, subsample_rate=0.8, n_trees_per_round=2),
    dict(cat_lookup_smooth=4.0, grow_policy="oblivious"),
]


@pytest.mark.parametrize("options", PATH_OPTIONS, ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()))
def test_every_path_option_trains_saves_and_predicts_the_same(options, round_trip):
    x, y = three_classes(1500, 17)
    ex, ey = three_classes(400, 18)
    model = OrvaneModel(task="multiclass", seed=5, keep_all_trees=True, **options)
    model.fit(x, y, 6, ex, ey)
    per_round = 3 * options.get("n_trees_per_round", 1)
    assert model.n_trees() == 6 * per_round
    margins = model.predict(ex)
    assert np.all(np.isfinite(margins))
    assert log_loss(margins.reshape(-1, 3), ey) < np.log(3)
    assert round_trip(model, ex).predict(ex).tobytes() == margins.tobytes()
    if not any(options.get(k) for k in ("n_refine", "n_leaf_splits", "refine_every")):
        # The periodic refit and the passes after the rounds rework the trees without touching
        # the evaluation margins; without them the last loss is that of the predictions.
        assert abs(model.val_loss_history()[-1] - log_loss(margins.reshape(-1, 3), ey)) < 1e-12


def test_pair_sequence_stores_the_tree_a_zero_tree_and_its_negation():
    x, y = three_classes(800, 19)
    model = OrvaneModel(task="multiclass", multiclass_pair_sequence=True)
    model.fit(x, y, 3)
    assert model.n_trees() == 9
    # Each round's tree is added to class a and taken from class b (the third class's tree is
    # zero), so every row's margins still sum to what the starting margins sum to.
    start = OrvaneModel(task="multiclass")
    start.fit(x, y, 0)
    margins = model.predict(x).reshape(-1, 3)
    assert np.ptp(margins, axis=0).max() > 0.1
    np.testing.assert_allclose(margins.sum(axis=1), np.full(800, start.predict(x[:1]).sum()),
                               rtol=0, atol=1e-12)


def test_fold_ordered_training_loss_keeps_falling_over_hundreds_of_rounds():
    rng = np.random.default_rng(20)
    x = rng.normal(size=(1500, 6))
    y = np.digitize(x[:, 0] - 0.8 * x[:, 1] + 0.8 * rng.normal(size=1500),
                    [-0.8, 0.0, 0.8]).astype(float)
    model = OrvaneModel(task="multiclass", fold_ordered=5, max_depth=6, seed=2)
    model.fit(x, y, 250, x, y)
    losses = model.val_loss_history()
    assert losses[-1] < 0.2 * losses[0]
    assert losses[-1] <= min(losses) + 1e-2


def test_the_fold_ordered_debug_lines_go_to_standard_error():
    script = """
import numpy as np
from orvane import OrvaneModel
rng = np.random.default_rng(1)
x = rng.normal(size=(40, 3))
y = (np.arange(40) % 3).astype(float)
OrvaneModel(task="multiclass", fold_ordered=5, n_trees_per_round=3).fit(x, y, 4)
"""
    env = {**os.environ, "ORV_DEBUG_FOB": ""}
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            check=True, env=env)
    lines = result.stderr.splitlines()
    assert lines[0] == ("[fob-debug] fold_ordered=5 multi_output=false ordered_multi=false "
                        "n_rows=40 -> use_fob=true fob_f=5")
    rounds = [line.split()[1] for line in lines[1:]]
    assert rounds == ["round=0"] * 3 + ["round=1"] * 3 + ["round=2"] * 3
    assert all(" k=0 track-divergence=" in line for line in lines[1:])
    quiet = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           check=True, env={k: v for k, v in os.environ.items()
                                            if k != "ORV_DEBUG_FOB"})
    assert quiet.stderr == ""


PATH_DIGEST_SCRIPT = """
import hashlib, os, sys, tempfile
import numpy as np
from orvane import OrvaneModel
rng = np.random.default_rng(8)
x = rng.normal(size=(9000, 5))
y = np.digitize(x[:, 0] - x[:, 1] + rng.normal(size=9000), [-1.0, 0.0, 1.0]).astype(float)
m = OrvaneModel(task="multiclass", seed=4, **eval(sys.argv[1]))
m.fit(x, y, 4, x[:3000], y[:3000])
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "m.json")
    m.save_model(path)
    sys.stdout.write(hashlib.sha256(open(path, "rb").read()).hexdigest())
"""


@pytest.mark.parametrize("options", [
    "dict(grow_policy='leafwise', max_leaves=8, honest=True, leaf_eb=True, n_refine=1)",
    "dict(fold_ordered=4, n_trees_per_round=2, subsample_rate=0.7, n_leaf_splits=1,"
    " main_effect_interval=2)",
    "dict(multiclass_pair_sequence=True, fold_ordered=3, refine_every=2, stein_leaves=True)",
    "dict(multi_output_tree=True, n_trees_per_round=2, subsample_rate=0.8, colsample_bylevel=0.6,"
    " main_effect_interval=2, ncl_lambda=0.2)",
    "dict(multi_output_tree=True, multiclass_coupled_leaves=True, honest=True, n_refine=1,"
    " adaptive_leaf_experts=True)",
    "dict(multi_output_tree=True, grow_policy='oblivious', multiclass_coupled_leaves=True)",
    "dict(multi_output_tree=True, hetero_trees=True, n_trees_per_round=3, max_depth=3)",
])
def test_path_options_give_the_same_model_file_at_any_thread_count(same_output_on_one_two_many,
                                                                   options):
    same_output_on_one_two_many(PATH_DIGEST_SCRIPT, options, processors=(None, *ONE_TWO_MANY))
