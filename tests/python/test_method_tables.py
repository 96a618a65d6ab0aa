import inspect
import weakref

import numpy as np
import pytest

import orvane
from orvane import OrvaneDataset, OrvaneModel

# (method, text signature, whether its docstring has prose after the signature)
MODEL_METHODS = [
    ("fit", "fit($self, x, y, n_rounds, eval_x=None, eval_y=None, init_score=None, "
            "eval_init_score=None, sample_weight=None)", False),
    ("fit_binned", "fit_binned($self, dataset, n_rounds, init_score=None, sample_weight=None)",
     False),
    ("predict", "predict($self, x, init_score=None)", False),
    ("set_soft_predict_bandwidth", "set_soft_predict_bandwidth($self, bw)", True),
    ("predict_pruned", "predict_pruned($self, x, tau)", True),
    ("predict_with_tree_mask", "predict_with_tree_mask($self, x, mask)", True),
    ("tree_info", "tree_info($self)", False),
    ("tree_weights", "tree_weights($self)", True),
    ("set_tree_weights", "set_tree_weights($self, weights)", True),
    ("task_name", "task_name($self)", False),
    ("n_classes", "n_classes($self)", False),
    ("split_op_counts", "split_op_counts($self)", False),
    ("save_model", "save_model($self, path)", False),
    ("load_model", "load_model(path)", False),
    ("lookup_op_counts", "lookup_op_counts($self)", False),
    ("val_loss_history", "val_loss_history($self)", True),
    ("best_tree_count", "best_tree_count($self)", True),
    ("add_leaf_corrections", "add_leaf_corrections($self, tree_idx, node_idx, delta)", True),
    ("leaf_indices", "leaf_indices($self, x)", True),
    ("predict_truncated", "predict_truncated($self, x, n_trees, init_score=None)", True),
    ("n_trees", "n_trees($self)", True),
    ("feature_split_counts", "feature_split_counts($self)", True),
    ("predict_checkpoints", "predict_checkpoints($self, x, checkpoints, init_score=None)", True),
]

X = np.zeros((3, 2))


def test_method_table_order():
    own = [name for name in vars(OrvaneModel) if not name.startswith("__")]
    assert own == [name for name, _, _ in MODEL_METHODS]


@pytest.mark.parametrize("name,text,has_prose", MODEL_METHODS)
def test_method_signatures_and_docstrings(name, text, has_prose):
    method = getattr(OrvaneModel, name)
    assert method.__text_signature__ == text[len(name):]
    assert bool(method.__doc__) == has_prose
    params = text[text.index("(") + 1 : -1].split(", ")
    signature = inspect.signature(method)
    shown = [p.name if p.default is inspect.Parameter.empty else f"{p.name}={p.default}"
             for p in signature.parameters.values()]
    assert shown == [p.replace("$", "") for p in params]
    for p in list(signature.parameters.values())[1 if params[0] == "$self" else 0 :]:
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


def test_classes_are_builtins_without_dict_or_weak_references():
    for cls in (OrvaneModel, OrvaneDataset):
        assert cls.__module__ == "builtins"
        assert repr(cls) == f"<class 'builtins.{cls.__name__}'>"
        assert cls.__bases__ == (object,)
    model = OrvaneModel()
    assert not hasattr(model, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(model)
    with pytest.raises(AttributeError):
        model.learning_rate = 0.1
    with pytest.raises(AttributeError):
        model.fit = None
    with pytest.raises(TypeError):

        class Derived(OrvaneModel):
            pass


def test_dataset_signature_and_properties():
    assert OrvaneDataset.__text_signature__ == (
        "(x, y, cat_features=..., num_bins=256, max_cat_bins=0, eval_x=None, eval_y=None, "
        "split_pessimism=0.0)")
    assert "pre-binned" in OrvaneDataset.__doc__
    properties = [name for name, value in vars(OrvaneDataset).items()
                  if isinstance(value, type(OrvaneDataset.n_rows))]
    assert properties == ["n_rows", "n_features", "n_features_raw", "has_eval"]
    for name in properties:
        assert getattr(OrvaneDataset, name).__doc__ == ""


def test_methods_refuse_a_foreign_self():
    with pytest.raises(TypeError, match="'int' object is not an instance of 'OrvaneModel'|"
                                        "descriptor 'n_trees'"):
        OrvaneModel.n_trees(5)


def test_inspection_of_a_new_model():
    model = OrvaneModel()
    assert model.n_trees() == 0
    assert model.n_classes() == 0
    assert model.task_name() == "regression"
    assert model.best_tree_count() == 0
    assert model.tree_weights() == []
    assert model.val_loss_history() == []
    assert model.tree_info() == []
    assert model.split_op_counts() == (0, 0, 0, 0, 0)
    assert model.lookup_op_counts() == (0, 0, 0, 0, 0)
    assert model.feature_split_counts() == [0.0]


def test_edits_of_a_new_model():
    model = OrvaneModel()
    assert model.set_tree_weights([]) is None
    with pytest.raises(ValueError, match=r"^tree weight length \(1\) must equal number of trees \(0\)$"):
        model.set_tree_weights([1.0])
    assert model.add_leaf_corrections([], [], []) is None
    with pytest.raises(ValueError, match=r"^tree_idx, node_idx and delta must have equal lengths$"):
        model.add_leaf_corrections([0], [0, 1], [0.5])
    with pytest.raises(ValueError, match=r"^tree_idx 0 out of range \(0 trees\)$"):
        model.add_leaf_corrections([0], [0], [0.5])
    with pytest.raises(OverflowError):
        model.add_leaf_corrections([-1], [0], [0.5])
    with pytest.raises(TypeError, match="^argument 'weights': "):
        model.set_tree_weights("1.0")
    assert model.set_soft_predict_bandwidth(12.0) is None
    assert model.set_soft_predict_bandwidth(float("nan")) is None
    with pytest.raises(TypeError, match="^argument 'bw': "):
        model.set_soft_predict_bandwidth("wide")


UNTRAINED = "Model not trained yet. Call fit() first."


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.predict(X),
        lambda m: m.predict(X, None),
        lambda m: m.predict(X, init_score=np.zeros(3)),
        lambda m: m.predict_truncated(X, 5),
        lambda m: m.predict_truncated(X, 5, np.zeros(3)),
        lambda m: m.predict_checkpoints(X, [1, 2]),
        lambda m: m.predict_checkpoints(X, [1], np.zeros(3)),
        lambda m: m.predict_pruned(X, 0.5),
        lambda m: m.predict_with_tree_mask(X, b"\x01\x00"),
        lambda m: m.predict_with_tree_mask(X, bytearray(b"\x07")),
        lambda m: m.predict_with_tree_mask(X, [1, 0, 255]),
        lambda m: m.leaf_indices(np.asfortranarray(X)),
    ],
)
def test_prediction_entry_points_refuse_an_untrained_model(call):
    with pytest.raises(RuntimeError) as info:
        call(OrvaneModel())
    assert str(info.value) == UNTRAINED


# (call on a new model, exception, exact message); the order of the checks shows in which
# error wins when several arguments are bad.
ARGUMENT_ERRORS = [
    (lambda m: m.predict([[1.0]]), TypeError, "'list' object is not an instance of 'ndarray'"),
    (lambda m: m.predict(np.zeros(3)), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    (lambda m: m.predict(X.astype(np.float32)), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    (lambda m: m.predict(X.astype(">f8")), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    (lambda m: m.predict(None), TypeError, "'None' is not an instance of 'ndarray'"),
    (lambda m: m.predict(X, [0.0] * 3), ValueError,
     "predict: init_score must be a 1-D float64 numpy array"),
    (lambda m: m.predict(X, np.zeros(3, np.float32)), ValueError,
     "predict: init_score must be a 1-D float64 numpy array"),
    # The length check comes before the trained check.
    (lambda m: m.predict(X, np.zeros(4)), ValueError,
     "predict: init_score length (4) must equal expected length (3)"),
    (lambda m: m.predict_truncated(X, -1, np.zeros(4)), OverflowError, None),
    (lambda m: m.predict_truncated(X, 2.5), TypeError,
     "argument 'n_trees': 'float' object cannot be interpreted as an integer"),
    (lambda m: m.predict_truncated(X, 1, np.zeros((3, 1))), ValueError,
     "predict_truncated: init_score must be a 1-D float64 numpy array"),
    (lambda m: m.predict_truncated(X, 1, np.zeros(2)), ValueError,
     "predict_truncated: init_score length (2) must equal expected length (3)"),
    (lambda m: m.predict_checkpoints(X, "12"), TypeError,
     "argument 'checkpoints': a str cannot be extracted into a list"),
    (lambda m: m.predict_checkpoints(X, [1], [0.0]), ValueError,
     "predict_checkpoints: init_score must be a 1-D float64 numpy array"),
    (lambda m: m.predict_checkpoints(X, [1], np.zeros(2)), ValueError,
     "predict_checkpoints: init_score length (2) must equal expected length (3)"),
    (lambda m: m.predict_pruned(X, "0.5"), TypeError, "argument 'tau': must be real number, not str"),
    (lambda m: m.predict_pruned([1.0], 0.5), TypeError, "'list' object is not an instance of 'ndarray'"),
    (lambda m: m.predict_with_tree_mask(X, "101"), TypeError,
     "argument 'mask': a str cannot be extracted into a list"),
    (lambda m: m.predict_with_tree_mask(X, [256]), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda m: m.leaf_indices(X.tolist()), TypeError, "'list' object is not an instance of 'ndarray'"),
    (lambda m: m.predict(), TypeError,
     "OrvaneModel.predict() missing 1 required positional argument: 'x'"),
    (lambda m: m.predict(X, None, None), TypeError,
     "OrvaneModel.predict() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda m: m.predict(X, x=X), TypeError,
     "OrvaneModel.predict() got multiple values for argument 'x'"),
    (lambda m: m.predict_pruned(X), TypeError,
     "OrvaneModel.predict_pruned() missing 1 required positional argument: 'tau'"),
    (lambda m: m.predict_pruned(X, 1, 2), TypeError,
     "OrvaneModel.predict_pruned() takes 2 positional arguments but 3 were given"),
    (lambda m: m.add_leaf_corrections(), TypeError,
     "OrvaneModel.add_leaf_corrections() missing 3 required positional arguments: "
     "'tree_idx', 'node_idx', and 'delta'"),
    (lambda m: m.n_trees(1), TypeError, None),
]


@pytest.mark.parametrize("call,exception,message", ARGUMENT_ERRORS)
def test_argument_errors(call, exception, message):
    with pytest.raises(exception) as info:
        call(OrvaneModel())
    assert type(info.value) is exception
    if message is not None:
        assert str(info.value) == message


def test_multiclass_init_score_length_counts_the_classes():
    # A new multiclass model has n_classes 0, which counts as one class.
    model = OrvaneModel(task="multiclass")
    with pytest.raises(RuntimeError, match="^Model not trained yet"):
        model.predict(X, np.zeros(3))
    with pytest.raises(ValueError, match=r"^predict_checkpoints: multiclass not supported \(use predict_truncated\)$"):
        model.predict_checkpoints(X, [])


def test_empty_checkpoints_need_neither_x_nor_a_trained_model():
    assert OrvaneModel().predict_checkpoints("not examined", []) == []


def test_fit_checks_its_arguments_in_order():
    model = OrvaneModel()
    y = np.zeros(3)
    with pytest.raises(OverflowError):
        model.fit([[1.0]], y, -1)
    with pytest.raises(TypeError, match="^argument 'n_rounds': "):
        model.fit(X, y, 2.5)
    with pytest.raises(TypeError, match="^'list' object is not an instance of 'ndarray'$"):
        model.fit([[1.0]], y, 10)
    with pytest.raises(TypeError, match="^'ndarray' object is not an instance of 'ndarray'$"):
        model.fit(X, X, 10)


def test_fit_binned_checks_the_dataset_first():
    model = OrvaneModel()
    with pytest.raises(TypeError) as info:
        model.fit_binned(X, 10)
    assert str(info.value) == "argument 'dataset': 'ndarray' object is not an instance of 'OrvaneDataset'"
    with pytest.raises(TypeError, match="^argument 'dataset': 'None' is not an instance"):
        model.fit_binned(None, 10)


def test_model_files_check_the_path_and_the_model(tmp_path):
    model = OrvaneModel()
    with pytest.raises(TypeError) as info:
        model.save_model(b"model.json")
    assert str(info.value) == "argument 'path': 'bytes' object is not an instance of 'str'"
    with pytest.raises(RuntimeError) as info:
        model.save_model("model.json")
    assert str(info.value) == "Model not trained yet. Call fit() before save_model()."
    # load_model is static: callable on the class and on an instance alike.
    for owner in (OrvaneModel, model):
        with pytest.raises(TypeError, match="^argument 'path': 'int' object is not an instance of 'str'$"):
            owner.load_model(1)
        missing = str(tmp_path / "missing.json")
        with pytest.raises(OSError) as info:
            owner.load_model(path=missing)
        assert str(info.value) == f"read model '{missing}': No such file or directory (os error 2)"
    assert model.task_name() == "regression"


def test_dataset_checks_its_arguments_in_order():
    y = np.zeros(3)
    with pytest.raises(TypeError, match="^argument 'cat_features': a str cannot"):
        OrvaneDataset([[1.0]], y, cat_features="ab")
    with pytest.raises(OverflowError):
        OrvaneDataset(X, y, num_bins=-1)
    with pytest.raises(TypeError, match="^argument 'split_pessimism': "):
        OrvaneDataset(X, y, split_pessimism="high")
    with pytest.raises(TypeError, match="^'ndarray' object is not an instance of 'ndarray'$"):
        OrvaneDataset(np.zeros(3), y)
    with pytest.raises(TypeError, match="^'ndarray' object is not an instance of 'ndarray'$"):
        OrvaneDataset(X, y.astype(np.float32))
    with pytest.raises(ValueError, match=r"^y length \(2\) must equal X rows \(3\)$"):
        OrvaneDataset(X, np.zeros(2))
    with pytest.raises(ValueError, match=r"^cat_features length \(3\) must equal X width \(2\)$"):
        OrvaneDataset(X, y, [True, False, True])
    dataset = OrvaneDataset(X, y, [], 256, 0, None, None, 0.0)
    assert (dataset.n_rows, dataset.n_features, dataset.n_features_raw, dataset.has_eval) == (
        3, 2, 2, False)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'y'"):
        OrvaneDataset(X)
