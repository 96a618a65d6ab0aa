"""Ordered vector-leaf multiclass fits (ordered_boost with multi_output_tree): their validation
losses, model files, thread counts and bucket counts."""
import json

import numpy as np
import pytest

from kit import FIND_KIT, class_log_loss, quantile_classes
from orvane import OrvaneDataset, OrvaneModel

ORDERED = dict(task="multiclass", multi_output_tree=True, ordered_boost=True)


@pytest.mark.parametrize("options", [
    dict(),
    dict(multiclass_coupled_leaves=True, main_effect_interval=2),
    dict(leaf_median=True, cat_lookup_smooth=1.0, colsample_bytree=0.6),
], ids=lambda o: str(o))
def test_the_last_validation_loss_is_the_log_loss_of_the_predictions(options):
    x, y = quantile_classes(1200, 11)
    ex, ey = quantile_classes(400, 12)
    model = OrvaneModel(**ORDERED, n_trees_per_round=2, keep_all_trees=True,
                        early_stopping_rounds=2, subsample_rate=0.8, seed=5, **options)
    model.fit(x, y, 6, ex, ey)
    losses = model.val_loss_history()
    # Four buckets of two trees a class a round, every round's trees kept.
    assert model.n_trees() == 3 * 4 * 2 * len(losses)
    margins = model.predict(ex).reshape(-1, 3)
    assert abs(losses[-1] - class_log_loss(margins, ey)) < 1e-12
    assert losses[-1] < losses[0] < np.log(3)


def test_fit_save_load_predict_is_bit_identical(tmp_path, round_trip):
    x, y = quantile_classes(1000, 13)
    ex, _ = quantile_classes(300, 14)
    model = OrvaneModel(**ORDERED, n_trees_per_round=2, subsample_rate=0.7,
                        multiclass_coupled_leaves=True, n_refine=1, n_leaf_splits=1, seed=8)
    model.fit(x, y, 3)
    path = tmp_path / "m.json"
    loaded = round_trip(model, ex, path=path)
    again = tmp_path / "again.json"
    loaded.save_model(str(again))
    assert again.read_bytes() == path.read_bytes()
    document = json.loads(path.read_text())["model"]
    assert document["multiclass_trees_per_class"] == 8
    assert document["multiclass_tree_lr_scale"] == 0.25


THREADS_SCRIPT = FIND_KIT + f"""
import tempfile, os
from orvane import OrvaneModel
from kit import quantile_classes
ORDERED = {ORDERED!r}
x, y = quantile_classes(9000, 15)
ex, ey = quantile_classes(5000, 16)
m = OrvaneModel(**ORDERED, n_trees_per_round=2, subsample_rate=0.8, colsample_bytree=0.8,
                multiclass_coupled_leaves=True, seed=4)
m.fit(x, y, 3, ex, ey)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path).read() + m.predict(ex).tobytes().hex())
"""


def test_the_fit_is_identical_on_1_2_and_8_threads(same_output_on_one_two_many):
    same_output_on_one_two_many(THREADS_SCRIPT)


def with_buckets(tmp_path, count):
    """A model file of an ordered multi-output model whose bucket count is `count`."""
    x, y = quantile_classes(200, 17)
    model = OrvaneModel(**ORDERED, seed=1)
    model.fit(x, y, 1)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    document = json.loads(path.read_text())
    document["model"]["ordered_n_buckets"] = count
    path.write_text(json.dumps(document, separators=(",", ":")))
    return OrvaneModel.load_model(str(path)), x, y


@pytest.mark.parametrize("count", [0, 17, 2 ** 64 - 1])
def test_a_bucket_count_from_a_file_that_a_fit_cannot_use_is_refused(tmp_path, count):
    model, x, y = with_buckets(tmp_path, count)
    trees = model.n_trees()
    with pytest.raises(ValueError, match="ordered_n_buckets"):
        model.fit(x, y, 2)
    assert model.n_trees() == trees
    with pytest.raises(ValueError, match="ordered_n_buckets"):
        model.fit_binned(OrvaneDataset(x, y, [False] * x.shape[1]), 2)
    assert model.n_trees() == trees


@pytest.mark.parametrize("count", [1, 2, 16])
def test_a_bucket_count_from_a_file_sets_the_trees_of_a_round(tmp_path, count):
    model, x, y = with_buckets(tmp_path, count)
    model.fit(x, y, 2)
    assert model.n_trees() == 2 * 3 * count


def quadrant_classes(n, seed):
    """Four classes by the signs of x0 and x1, 10 % of the labels redrawn; the initial score
    +6 on the two classes of the row's half of x0."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = 2 * (x[:, 0] > 0) + (x[:, 1] > 0)
    redrawn = rng.random(n) < 0.1
    y[redrawn] = rng.integers(0, 4, size=redrawn.sum())
    offset = np.zeros((n, 4))
    upper = x[:, 0] > 0
    offset[upper, 2:] = 6.0
    offset[~upper, :2] = 6.0
    return x, y.astype(float), offset.ravel()


# The bucket margins started at the class base scores whatever the initial score: the trees
# learnt the half of x0 again and the predictions added the initial score on top.
@pytest.mark.parametrize("options", [dict(), dict(subsample_rate=0.8, n_trees_per_round=2)],
                         ids=str)
def test_an_initial_score_is_used_once_in_training_and_prediction(options):
    x, y, offset = quadrant_classes(1500, 21)
    held_x, held_y, held_offset = quadrant_classes(1500, 22)
    losses = {}
    for given in (False, True):
        model = OrvaneModel(**ORDERED, learning_rate=0.1, seed=3, **options)
        model.fit(x, y, 40, init_score=offset if given else None)
        for name, rows, labels, start in [("train", x, y, offset),
                                          ("held", held_x, held_y, held_offset)]:
            margins = model.predict(rows, init_score=start if given else None)
            losses[given, name] = class_log_loss(margins.reshape(-1, 4), labels)
    assert losses[True, "train"] <= 1.1 * losses[False, "train"]
    assert losses[True, "held"] <= 1.1 * losses[False, "held"]
