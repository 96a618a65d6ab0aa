import json

import numpy as np
import pytest

from kit import CATEGORICAL_CLASSES_FIT, FIND_KIT, ONE_TWO_MANY, class_log_loss, saved_trees
from orvane import OrvaneModel

SPLIT_KEYS = ("split_features", "split_bins", "left_children", "right_children",
              "missing_goes_left", "is_cat_split", "cat_left_masks")


def test_each_round_stores_the_clones_of_its_jobs_class_by_class(tmp_path, quantile_classes):
    x, y = quantile_classes(1500, 1)
    model = OrvaneModel(task="multiclass", multi_output_tree=True, n_trees_per_round=2,
                        subsample_rate=0.8, seed=3)
    model.fit(x, y, 3)
    assert model.n_trees() == 18
    trees = saved_trees(model, tmp_path / "trees.json")
    for r in range(3):
        for j in range(2):
            # (class 0, job 0), (class 0, job 1), (class 1, job 0), ...
            clones = [trees[r * 6 + k * 2 + j] for k in range(3)]
            for key in SPLIT_KEYS:
                assert clones[1][key] == clones[0][key] and clones[2][key] == clones[0][key]
            assert len(clones[0]["split_features"]) > 1
            assert clones[0]["values"] != clones[1]["values"] != clones[2]["values"]
        # The two jobs draw their own samples and seeds.
        assert trees[r * 6]["split_bins"] != trees[r * 6 + 1]["split_bins"]


@pytest.mark.parametrize("options", [
    dict(),
    dict(multiclass_coupled_leaves=True),
    dict(honest=True, honest_fraction=0.3, leaf_median=True),
    dict(grow_policy="adaptive", main_effect_interval=2, ncl_lambda=0.5),
])
def test_the_last_validation_loss_is_the_log_loss_of_the_predictions(quantile_classes, options):
    x, y = quantile_classes(1200, 2)
    ex, ey = quantile_classes(400, 3)
    model = OrvaneModel(task="multiclass", multi_output_tree=True, n_trees_per_round=2,
                        keep_all_trees=True, early_stopping_rounds=2, subsample_rate=0.8, seed=5,
                        **options)
    model.fit(x, y, 8, ex, ey)
    losses = model.val_loss_history()
    # Every round's trees are kept, also after a stop.
    assert model.n_trees() == 6 * len(losses)
    margins = model.predict(ex).reshape(-1, 3)
    assert abs(losses[-1] - class_log_loss(margins, ey)) < 1e-12
    assert losses[-1] < losses[0] < np.log(3)


def test_coupled_leaves_train_and_predict(quantile_classes):
    x, y = quantile_classes(1500, 4, k=4)
    ex, ey = quantile_classes(500, 5, k=4)
    plain = OrvaneModel(task="multiclass", multi_output_tree=True, seed=1)
    coupled = OrvaneModel(task="multiclass", multi_output_tree=True, multiclass_coupled_leaves=True,
                          seed=1)
    plain.fit(x, y, 6, ex, ey)
    coupled.fit(x, y, 6, ex, ey)
    margins = coupled.predict(ex).reshape(-1, 4)
    assert coupled.n_classes() == 4 and coupled.n_trees() == 24
    assert np.all(np.isfinite(margins))
    assert np.mean(margins.argmax(axis=1) == ey) > 0.5
    assert coupled.val_loss_history()[-1] < np.log(4)
    assert not np.array_equal(margins, plain.predict(ex).reshape(-1, 4))


def test_fit_save_load_predict_is_bit_identical(tmp_path, quantile_classes, round_trip):
    x, y = quantile_classes(1000, 6)
    ex, _ = quantile_classes(300, 7)
    model = OrvaneModel(task="multiclass", multi_output_tree=True, n_trees_per_round=2,
                        multiclass_coupled_leaves=True, adaptive_leaf_experts=True, seed=8)
    model.fit(x, y, 4)
    path = tmp_path / "m.json"
    loaded = round_trip(model, ex, path=path)
    again = tmp_path / "again.json"
    loaded.save_model(str(again))
    assert again.read_bytes() == path.read_bytes()


# Vector-leaf cases that reach every grower, search and round kind.
TRAINED = [
    (dict(grow_policy="oblivious"), 3),
    (dict(hetero_trees=True, n_trees_per_round=3), 3),
    (dict(hetero_trees=True, n_trees_per_round=2), 3),
    (dict(ordered_boost=True), 3),
    (dict(jit_catpair_enabled=True), 3),
    (dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0), 3),
    (dict(ordered_boost=True, honest=True), 3),
    (dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0), 2),
    (dict(grow_policy="oblivious", multi_output_tree=False), 3),
]


@pytest.mark.parametrize("options, k", TRAINED)
def test_vector_leaf_cases_train(quantile_classes, options, k):
    x, y = quantile_classes(300, 10, k=k)
    model = OrvaneModel(**{**dict(task="multiclass", multi_output_tree=True, seed=2), **options})
    model.fit(x, y, 2)
    # Ordered rounds grow every tree once for each of their 4 buckets of rows.
    buckets = 4 if options.get("ordered_boost") and not options.get("honest") else 1
    assert model.n_trees() == 2 * k * options.get("n_trees_per_round", 1) * buckets


# Vector-leaf options that reach categorical machinery: (options, the saved-tree key that shows
# it was used, and how it shows).
CATEGORICAL_CASES = [
    (dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=16), "cat_pair_feat2",
     lambda v: v != 4294967295),
    (dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=16, grow_policy="oblivious"),
     "cat_pair_feat2", lambda v: v != 4294967295),
    (dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0), "cat_lookups",
     lambda v: v is not None),
    (dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0, multiclass_coupled_leaves=True),
     "cat_lookups", lambda v: v is not None),
]


@pytest.mark.parametrize("options, key, used", CATEGORICAL_CASES)
def test_categorical_vector_leaf_options_train_and_reload_exactly(tmp_path, categorical_classes,
                                                                  round_trip, options, key, used):
    x, y = categorical_classes(2000, 1)
    ex, _ = categorical_classes(500, 2)
    model = OrvaneModel(**CATEGORICAL_CLASSES_FIT, **options)
    model.fit(x, y, 3)
    trees = saved_trees(model, tmp_path / "trees.json")
    assert any(used(v) for t in trees for v in t[key])
    round_trip(model, ex)


def test_a_model_file_asking_for_coupled_lookup_values_refits_them(tmp_path, categorical_classes):
    x, y = categorical_classes(2000, 3)
    options = dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0,
                   multiclass_coupled_leaves=True)

    def fitted(joint_cll):
        model = OrvaneModel(**CATEGORICAL_CLASSES_FIT, **options)
        model.fit(x, y, 1)
        path = tmp_path / "fixed.json"
        model.save_model(str(path))
        document = json.loads(path.read_text())
        document["model"]["multiclass_joint_cll"] = joint_cll
        path.write_text(json.dumps(document))
        model = OrvaneModel.load_model(str(path))
        model.fit(x, y, 2)
        return saved_trees(model, tmp_path / "trees.json")

    plain, joint = fitted(False), fitted(True)
    # The coupled pass installs one table per class in every leaf it fits, so the three clones
    # of a tree carry tables at the same nodes, with their own values.
    for r in range(2):
        clones = joint[3 * r:3 * r + 3]
        nodes = [[t is not None for t in tree["cat_lookups"]] for tree in clones]
        assert any(nodes[0]) and nodes[0] == nodes[1] == nodes[2]
        tables = [tree["cat_lookups"][nodes[0].index(True)] for tree in clones]
        assert tables[0] != tables[1] != tables[2]
    assert plain != joint


CATEGORICAL_DIGEST_SCRIPT = FIND_KIT + """
import hashlib, os, tempfile
import numpy as np
from orvane import OrvaneModel
from kit import CATEGORICAL_CLASSES_FIT, categorical_classes
x, y = categorical_classes(6000, 4)
m = OrvaneModel(**CATEGORICAL_CLASSES_FIT, **eval(sys.argv[1]))
m.fit(x, y, 3, x[:1500], y[:1500])
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "m.json")
    m.save_model(path)
    sys.stdout.write(hashlib.sha256(open(path, "rb").read()).hexdigest())
"""


@pytest.mark.parametrize("options", [
    "dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=16, n_trees_per_round=3,"
    " hetero_trees=True)",
    "dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0, multiclass_coupled_leaves=True)",
])
def test_categorical_vector_leaf_fits_are_the_same_at_any_thread_count(
        same_output_on_one_two_many, options):
    same_output_on_one_two_many(CATEGORICAL_DIGEST_SCRIPT, options,
                                processors=(None, *ONE_TWO_MANY))
