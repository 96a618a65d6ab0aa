import functools
import json
import os
import random
import signal
import tempfile
import time

import numpy as np
import orvane_testhooks as hooks
import pytest
from orvane import OrvaneModel

PREFIX = '{"format_version":1,"model":{'


def model_text(seed=1, task="regression"):
    return hooks.example_model_text(seed, task)


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def read(path):
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank", "multiclass"])
def test_load_then_save_gives_the_same_bytes(tmp_path, task):
    text = model_text(3, task)
    assert text.startswith(PREFIX) and text.endswith("}}") and "\n" not in text
    source = tmp_path / "source.json"
    write(source, text)
    model = OrvaneModel.load_model(str(source))
    assert type(model) is OrvaneModel
    assert model.task_name() == task
    assert model.n_trees() == (12 if task == "multiclass" else 4)
    assert model.n_classes() == (3 if task == "multiclass" else 0)
    target = tmp_path / "target.json"
    assert model.save_model(path=str(target)) is None
    assert read(target) == text
    # A second save replaces the file whole and leaves nothing else in the folder.
    write(target, "x" * 200000)
    model.save_model(str(target))
    assert read(target) == text
    assert sorted(os.listdir(tmp_path)) == ["source.json", "target.json"]


def test_the_file_is_json_with_every_field_in_order(tmp_path):
    text = model_text(4, "binary")
    document = json.loads(text)  # infinities are strings, so any JSON reader takes the file
    assert list(document) == ["format_version", "model"]
    keys = list(document["model"])
    assert len(keys) == 230 and keys[0] == "max_depth" and keys[-1] == "sumdiff_edges"
    assert keys.index("binned") == 218
    assert document["model"]["seed"] == 18446744073709551615
    edges = document["model"]["binned"]["bin_edges"][0]
    assert "inf" in edges or "-inf" in edges
    offsets = document["model"]["cat_offset_maps"][1]
    assert [int(k) for k in offsets] == sorted(int(k) for k in offsets)


def test_load_model_is_static_and_leaves_the_instance_alone(tmp_path):
    path = tmp_path / "m.json"
    write(path, model_text(5))
    owner = OrvaneModel(task="binary")
    loaded = owner.load_model(str(path))
    assert loaded is not owner
    assert owner.task_name() == "binary" and owner.n_trees() == 0
    assert loaded.task_name() == "regression"
    assert OrvaneModel.load_model(path=str(path)).n_trees() == loaded.n_trees()


def test_other_forms_of_the_envelope_load(tmp_path):
    text = model_text(6)
    model = text[len('{"format_version":1,"model":') : -1]
    path = tmp_path / "m.json"
    for variant in (
        text + "\n  \r\n",
        '{"model":' + model + ',"format_version":1}',
        "[1," + model + "]",
        '{"extra":[1,{"a":null}],"format_version":1,"model":' + model + "}",
    ):
        write(path, variant)
        assert OrvaneModel.load_model(str(path)).n_trees() == 4


def deserialize_error(tmp_path, text):
    path = tmp_path / "bad.json"
    write(path, text)
    with pytest.raises(RuntimeError) as info:
        OrvaneModel.load_model(str(path))
    assert type(info.value) is RuntimeError
    assert info.value.args == (str(info.value),)
    return str(info.value).replace(str(path), "<path>")


def test_load_model_decoding_errors(tmp_path):
    text = model_text(7)
    model = text[len('{"format_version":1,"model":') : -1]
    d = "deserialize model '<path>': "
    cases = [
        ("", d + "EOF while parsing a value at line 1 column 0"),
        ("   \n", d + "EOF while parsing a value at line 1 column 4"),
        ("{}", d + "missing field `format_version` at line 1 column 2"),
        ('{"format_version":1}', d + "missing field `model` at line 1 column 20"),
        ("[1]", d + "invalid length 1, expected struct ModelSnapshot with 2 elements at line 1 column 3"),
        ('{"format_version":-1,"model":{}}', d + "invalid value: integer `-1`, expected u32 at line 1 column 20"),
        (
            '{"format_version":1.0,"model":{}}',
            d + "invalid type: floating point `1.0`, expected u32 at line 1 column 21",
        ),
        ('{"format_version":1,"format_version":1}', d + "duplicate field `format_version` at line 1 column 36"),
        ('{"format_version":1,"model":{}}', d + "missing field `max_depth` at line 1 column 30"),
        (text + "x", d + f"trailing characters at line 1 column {len(text) + 1}"),
        ('{"format_version":2,"model":' + model + "}", "unsupported model format version 2 (expected 1)"),
        # The version is looked at only once the whole text has decoded.
        ('{"format_version":2,"model":{}}', d + "missing field `max_depth` at line 1 column 30"),
        (text.replace('"seed":18446744073709551615', '"seed":null'), None),
    ]
    for given, expected in cases:
        message = deserialize_error(tmp_path, given)
        if expected is None:
            assert message.startswith(d + "invalid type: null, expected u64 at line 1 column ")
        else:
            assert message == expected


def test_inconsistent_files_are_refused_before_use(tmp_path):
    text = model_text(8)
    document = json.loads(text)
    tree = document["model"]["trees"][0]
    tree["left_children"][0] = 0
    message = deserialize_error(tmp_path, json.dumps(document, separators=(",", ":")))
    assert message.startswith(
        "deserialize model '<path>': inconsistent model: trees[0].left_children[0] is 0, but the "
        "child of an inner node must come after it"
    )
    document = json.loads(text)
    document["model"]["binned"]["bin_indices"].pop()
    message = deserialize_error(tmp_path, json.dumps(document))
    assert message.startswith("deserialize model '<path>': inconsistent model: binned.bin_indices has ")


# What the setters and the fit refuse, a file may not bring in either.
def tree_weights(document, value):
    document["model"]["dart_tree_weights"] = [1.0] * len(document["model"]["trees"])
    document["model"]["dart_tree_weights"][1] = value


REFUSED_FIELDS = [
    (lambda d: tree_weights(d, "inf"), "dart_tree_weights[1] is inf, not a finite weight"),
    (lambda d: tree_weights(d, "nan"), "`dart_tree_weights` holds NaN"),
    (lambda d: d["model"]["trees"][0]["values"].__setitem__(-1, "nan"), "`trees` holds NaN"),
    (lambda d: d["model"].__setitem__("expert_shadow_trials", 2**40),
     "expert_shadow_trials is 1099511627776, more than 1024"),
]


@pytest.mark.parametrize("change, reason", REFUSED_FIELDS)
def test_fields_the_setters_refuse_are_refused_in_a_file(tmp_path, change, reason):
    document = json.loads(model_text(8))
    change(document)
    message = deserialize_error(tmp_path, json.dumps(document))
    assert message == f"deserialize model '<path>': inconsistent model: {reason}"


def test_an_interaction_column_at_the_raw_width_is_refused(tmp_path):
    # The self-score column sits among the matrix's raw columns but is no input column: an
    # interaction naming its index would read past a row to predict.
    rng = np.random.default_rng(2)
    x = rng.normal(size=(400, 5))
    y = x[:, 0] * x[:, 1] + x[:, 2] + 0.1 * rng.normal(size=400)
    model = OrvaneModel(auto_interactions=True, self_score_splits=True, seed=1)
    model.fit(x, y, 10)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    document = json.loads(path.read_text())
    assert document["model"]["numeric_interaction_pairs"]
    document["model"]["numeric_interaction_pairs"][0][1] = 5
    message = deserialize_error(tmp_path, json.dumps(document, separators=(",", ":")))
    assert message == ("deserialize model '<path>': inconsistent model: "
                       "numeric_interaction_pairs[0] names column 5, but an input row has 5 columns")


# Damaged files of small real fits. A file the loader takes must predict rows of the width the
# model was trained on; whatever would keep it from that (a value the fit and the setters never
# leave, options that no longer give the matrix's derived columns) is refused at load, naming
# the field.
@functools.cache
def damage_fixture(kind):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(300, 6))
    y = x[:, 0] + 0.5 * x[:, 1] + 0.1 * rng.normal(size=300)
    options = {"seed": 1, "max_depth": 3}
    if kind == "multiclass":
        options["task"] = "multiclass"
        y = np.digitize(y, [-0.5, 0.5]).astype(float)
    elif kind == "cat offsets":
        x[:, 5] = rng.integers(0, 4, 300)
        y = (y > 0).astype(float)
        options.update(task="binary", cat_features=[False] * 5 + [True], cat_offset_smooth=1.0,
                       cat_offset_passes=2)
    elif kind == "self score":
        options["self_score_splits"] = True
    elif kind == "poisson":
        options["task"] = "poisson"
        y = rng.poisson(np.exp(0.5 * y)).astype(float)
    elif kind == "interactions":
        y = x[:, 0] * x[:, 1] + x[:, 2]
        options["auto_interactions"] = True
    elif kind == "lookup":
        x[:, 5] = rng.integers(0, 4, 300) * 3.0
        y = y + np.array([1.0, -2.0, 3.0, 0.0])[(x[:, 5] / 3).astype(int)]
        options.update(cat_features=[False] * 5 + [True], cat_lookup_smooth=5.0, max_depth=1)
    elif kind == "fold evidence":
        x[:, :3] = rng.integers(0, 5, (300, 3))
        options.update(cat_features=[True] * 3 + [False] * 3, cat_fold_evidence=True)
    model = OrvaneModel(**options)
    model.fit(x, y, 6)
    return saved_document(model), x


def saved_document(model):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "m.json")
        model.save_model(path)
        return read(path)


def set_field(name, value):
    return lambda m: m.__setitem__(name, value)


def set_entry(name, index, value):
    return lambda m: m[name].__setitem__(index, value)


def first_cat_offset(value):
    def change(m):
        offsets = m["cat_offset_maps"][5]
        offsets[next(iter(offsets))] = value
    return change


def weights(count, value=0.5):
    return lambda m: m.__setitem__("dart_tree_weights", [value] * count)


def first_leaf(tree):
    return tree["split_features"].index(4294967295)


def leaf_value(value):
    def change(m):
        tree = m["trees"][2]
        tree["values"][first_leaf(tree)] = value
    return change


def lookup_entry(field, value):
    def change(m):
        n, table = next((n, t) for tree in m["trees"] for n, t in enumerate(tree["cat_lookups"])
                        if t is not None)
        if field == "default_value":
            table[field] = value
        else:
            table[field][0] = value
    return change


NO_SELF_SCORE = "decides on the training scores, but {} leaves the model no self-score column"

DAMAGED_FILES = [
    # The plain fit has 6 trees.
    ("plain", weights(5), "dart_tree_weights has 5 entries, fewer than the 6 trees"),
    ("plain", weights(7), "dart_tree_weights has 7 entries, more than the 6 trees, but no early "
                          "stopping can have cut the trees (early_stopping_rounds is 0, "
                          "keep_all_trees false)"),
    ("plain", weights(0), None),
    ("plain", weights(6), None),
    ("plain", set_field("learning_rate", "inf"), "learning_rate is inf, not a finite number"),
    ("plain", set_field("learning_rate", "-inf"), "learning_rate is -inf, not a finite number"),
    ("plain", set_field("base_score", "-inf"), "base_score is -inf, not a finite number"),
    ("multiclass", set_field("multiclass_tree_lr_scale", "inf"),
     "multiclass_tree_lr_scale is inf, not a finite number"),
    ("multiclass", set_entry("class_base_scores", 1, "inf"),
     "class_base_scores[1] is inf, not a finite number"),
    ("cat offsets", first_cat_offset("-inf"), "cat_offset_maps[5] maps category "),
    ("cat offsets", first_cat_offset(3.5), None),
    ("self score", set_field("cat_lookup_smooth", 1.0), NO_SELF_SCORE.format("cat_lookup_smooth")),
    ("self score", set_field("dart_rate", 0.1), NO_SELF_SCORE.format("dart_rate")),
    ("self score", set_field("n_refine", 2), NO_SELF_SCORE.format("n_refine")),
    ("self score", set_field("grow_policy", "lossguide"), NO_SELF_SCORE.format("grow_policy")),
    ("self score", set_field("huber_delta", 2.0), None),
    ("interactions", lambda m: m["numeric_interaction_pairs"].append(
        m["numeric_interaction_pairs"][0]), "numeric_interaction_edges has "),
    ("interactions", lambda m: m["numeric_interaction_pairs"].pop(),
     "numeric_interaction_edges has "),
    # What would serve infinite predictions, and a trained model without its matrix.
    ("plain", leaf_value("inf"), "trees[2].values["),
    ("plain", leaf_value(1e300), None),
    ("lookup", lookup_entry("bin_values", "-inf"), ".bin_values[0] is -inf, not a finite leaf"),
    ("lookup", lookup_entry("default_value", "inf"), ".default_value is inf, not a finite leaf"),
    ("lookup", lookup_entry("bin_values", 7.5), None),
    ("plain", weights(6, 1e308), "too large: with learning_rate 0.3 the trees up to tree "),
    ("plain", weights(6, 1e300), None),
    # "poisson" serves exp of the margin, infinite from about 709.78: the worst-case bound of
    # the margins beyond that refuses only where a training row's margin is beyond it too (a
    # huge negative leaf serves exp of it, 0).
    ("poisson", weights(6, 1e308), f"dart_tree_weights[0] is {int(1e308)}, too large: with "
                                   "learning_rate 0.3 the trees up to tree 0 take predictions "
                                   "beyond what exp takes (a training row predicts infinity)"),
    ("poisson", weights(6, 1e4), "beyond what exp takes"),
    ("poisson", leaf_value(1e4), "trees[2] with learning_rate 0.3 takes predictions beyond what "
                                 "exp takes"),
    ("poisson", leaf_value(-1e4), None),
    ("poisson", weights(6, 2.0), None),
    ("plain", lambda m: m.pop("binned"), "binned is missing, but the model holds 6 trees"),
    ("plain", set_field("binned", None), "binned is missing, but the model holds 6 trees"),
    ("fold evidence", set_field("cfe_tables", []), "cfe_tables has 0 entries, expected "),
    ("fold evidence", set_field("cfe_resid_tables", []), None),
]


@pytest.mark.parametrize("kind, change, reason", DAMAGED_FILES)
def test_a_damaged_file_is_refused_naming_the_field_or_predicts(tmp_path, kind, change, reason):
    text, x = damage_fixture(kind)
    document = json.loads(text)
    change(document["model"])
    damaged = json.dumps(document, separators=(",", ":"))
    if reason is not None:
        message = deserialize_error(tmp_path, damaged)
        assert message.startswith("deserialize model '<path>': inconsistent model: ")
        assert reason in message
        return
    path = tmp_path / "damaged.json"
    write(path, damaged)
    prediction = OrvaneModel.load_model(str(path)).predict(x)
    assert prediction.shape[0] == x.shape[0] and np.isfinite(prediction).all()


def test_weights_beyond_early_stopped_trees_load_as_before(tmp_path):
    # Early stopping cut the trees to the best count and, in files written before, left the
    # weights of the trees it cut: such a file loads and predicts as the list cut to the trees.
    rng = np.random.default_rng(4)
    x = rng.normal(size=(600, 4))
    y = x[:, 0] + rng.normal(size=600)
    model = OrvaneModel(early_stopping_rounds=3, learning_rate=0.5, max_depth=3, seed=1)
    model.fit(x[:400], y[:400], 60, eval_x=x[400:], eval_y=y[400:])
    n_trees = model.n_trees()
    assert n_trees < 60
    document = json.loads(saved_document(model))
    kept = document["model"]["dart_tree_weights"][:n_trees]
    document["model"]["dart_tree_weights"] = kept + [0.25] * 5
    path = tmp_path / "old.json"
    write(path, json.dumps(document, separators=(",", ":")))
    loaded = OrvaneModel.load_model(str(path))
    assert loaded.predict(x).tobytes() == model.predict(x).tobytes()


def test_file_errors_are_os_errors(tmp_path):
    missing = str(tmp_path / "missing.json")
    with pytest.raises(OSError) as info:
        OrvaneModel.load_model(missing)
    assert info.value.args == (f"read model '{missing}': No such file or directory (os error 2)",)
    assert info.value.errno is None and info.value.filename is None

    with pytest.raises(IOError) as info:
        OrvaneModel.load_model(str(tmp_path))
    assert str(info.value) == f"read model '{tmp_path}': Is a directory (os error 21)"

    with pytest.raises(OSError) as info:
        OrvaneModel.load_model("a\0b")
    assert str(info.value) == "read model 'a\0b': file name contained an unexpected NUL byte"

    source = tmp_path / "m.json"
    write(source, model_text(9))
    model = OrvaneModel.load_model(str(source))
    target = str(tmp_path / "no" / "such" / "m.json")
    with pytest.raises(OSError) as info:
        model.save_model(target)
    assert str(info.value) == f"write model '{target}': No such file or directory (os error 2)"
    assert sorted(os.listdir(tmp_path)) == ["m.json"]


def special_file(tmp_path, kind):
    """A FIFO, a socket or (as root) a character device node in tmp_path; None where the system
    does not let this process make one."""
    import socket
    import stat

    path = tmp_path / kind
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(str(path))
        listener.close()
    else:  # a node of the null device, made in tmp_path, never the system's own
        try:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            return None
    return path


@pytest.mark.parametrize("kind, name", [("fifo", "a FIFO"), ("socket", "a socket"),
                                        ("device", "a character device")])
def test_only_regular_files_are_replaced_or_read(tmp_path, kind, name):
    path = special_file(tmp_path, kind)
    if path is None:
        pytest.skip("making a device node needs root")
    before = os.lstat(path)
    model = OrvaneModel.load_model(str(write_model(tmp_path)))
    with pytest.raises(OSError) as info:
        model.save_model(str(path))
    assert str(info.value) == f"write model '{path}': the path names {name}, not a regular file"
    after = os.lstat(path)
    assert (after.st_mode, after.st_ino, after.st_rdev) == (before.st_mode, before.st_ino,
                                                            before.st_rdev)
    assert sorted(os.listdir(tmp_path)) == sorted([kind, "m.json"])
    with pytest.raises(OSError) as info:  # opening a FIFO must not wait for a writer
        OrvaneModel.load_model(str(path))
    # A socket cannot even be opened; the system says so.
    reason = ("No such device or address (os error 6)" if kind == "socket"
              else f"the path names {name}, not a regular file")
    assert str(info.value) == f"read model '{path}': {reason}"


def test_an_endless_device_is_refused_unread():
    with pytest.raises(OSError) as info:
        OrvaneModel.load_model("/dev/zero")
    assert str(info.value) == "read model '/dev/zero': the path names a character device, not a regular file"


def test_a_replaced_file_keeps_its_permission_bits(tmp_path):
    source = write_model(tmp_path)
    model = OrvaneModel.load_model(str(source))
    for mode in (0o666, 0o600, 0o640):
        target = tmp_path / "target.json"
        target.write_text("old")
        os.chmod(target, mode)
        model.save_model(str(target))
        assert os.stat(target).st_mode & 0o777 == mode
        assert read(target) == read(source)


def write_model(tmp_path):
    path = tmp_path / "m.json"
    write(path, model_text(9))
    return path


def test_untrained_models_are_not_saved(tmp_path):
    path = tmp_path / "m.json"
    with pytest.raises(RuntimeError) as info:
        OrvaneModel().save_model(str(path))
    assert str(info.value) == "Model not trained yet. Call fit() before save_model()."
    assert not path.exists()
    # A file without binned data loads as an untrained model, which is not saved either; trees
    # without it could not be served, and are refused.
    document = json.loads(model_text(10))
    document["model"]["binned"] = None
    assert deserialize_error(tmp_path, json.dumps(document)).endswith(
        "inconsistent model: binned is missing, but the model holds 4 trees (a trained model "
        "keeps its training matrix)")
    document["model"]["trees"] = []
    document["model"]["dart_tree_weights"] = []
    write(path, json.dumps(document))
    untrained = OrvaneModel.load_model(str(path))
    with pytest.raises(RuntimeError, match=r"^Model not trained yet\. Call fit\(\) first\.$"):
        untrained.predict(np.zeros((1, 5)))
    with pytest.raises(RuntimeError, match=r"^Model not trained yet\. Call fit\(\) before save_model\(\)\.$"):
        untrained.save_model(str(tmp_path / "other.json"))


def fitted(task, x, y):
    model = OrvaneModel(task=task, max_depth=3, learning_rate=0.2, seed=7)
    model.fit(x, y, 15)
    return model


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank", "multiclass"])
def test_fit_save_load_predict_is_bit_identical(tmp_path, task):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(400, 4))
    x[::17, 0] = np.inf
    x[::23, 1] = -np.inf
    x[::29, 2] = np.nan
    signal = x[:, 3] + np.where(np.isfinite(x[:, 0]), x[:, 0], 3.0)
    y = {
        "regression": signal,
        "binary": (signal > 0).astype(float),
        "poisson": np.floor(np.exp(np.clip(signal, -2, 2))),
        "rank": np.clip(np.round(signal), 0, 1),
        "multiclass": np.digitize(signal, [-1.0, 1.0]).astype(float),
    }[task]
    model = fitted(task, x, y)
    first = tmp_path / "first.json"
    model.save_model(str(first))
    loaded = OrvaneModel.load_model(str(first))
    second = tmp_path / "second.json"
    loaded.save_model(str(second))
    assert read(second) == read(first)
    before = model.predict(x)
    after = loaded.predict(x)
    assert before.tobytes() == after.tobytes()


def unnamed_files_can_be_linked(folder):
    """Whether the folder offers unnamed files that can be given a name later, the way a save
    writes where the system allows it (elsewhere a save falls back on a named temporary file,
    which a killed process leaves behind)."""
    if not hasattr(os, "O_TMPFILE"):
        return False
    try:
        fd = os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600)
    except OSError:
        return False
    probe = os.path.join(folder, "probe")
    folder_fd = os.open(folder, os.O_RDONLY)
    try:
        # A directory descriptor makes os.link call linkat, which follows the /proc entry.
        os.link(f"/proc/self/fd/{fd}", probe, src_dir_fd=folder_fd, follow_symlinks=True)
    except OSError:
        return False
    finally:
        os.close(folder_fd)
        os.close(fd)
    os.unlink(probe)
    return True


def test_a_save_killed_at_any_moment_leaves_only_the_target(tmp_path):
    folder = tmp_path / "models"
    folder.mkdir()
    if not unnamed_files_can_be_linked(str(folder)):
        pytest.skip("the file system offers no unnamed temporary files")
    rng = np.random.default_rng(11)
    x = rng.normal(size=(50000, 8))
    model = OrvaneModel(max_depth=4, seed=3)
    model.fit(x, x[:, 0] + rng.normal(size=50000), 5)
    target = folder / "model.json"
    # Time one save, so that the kills fall before, within and after the saves of the children.
    start = time.monotonic()
    model.save_model(str(target))
    save_seconds = time.monotonic() - start
    expected = read(target)
    target.unlink()
    delays = random.Random(5)
    saved = 0
    named_only_to_be_renamed = []
    for attempt in range(20):
        pid = os.fork()
        if pid == 0:
            try:
                while True:
                    model.save_model(str(target))
            finally:
                os._exit(1)
        time.sleep(delays.uniform(0.0, 3.0 * save_seconds))
        if attempt == 19:
            # On a loaded machine a child may take far longer than the timed save to get going,
            # so that every kill came before a first save: the last child is given the time to
            # finish one, and the test always sees saves among its kills.
            deadline = time.monotonic() + 60.0
            while not target.exists() and time.monotonic() < deadline:
                time.sleep(0.001)
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
        if target.exists():
            assert read(target) == expected
            saved += 1
        # A temporary file gets its name only once written and flushed, just before the rename;
        # a kill in the few microseconds between the two (about one in thousands here) leaves it,
        # complete. A kill while writing leaves nothing.
        for name in set(os.listdir(folder)) - {"model.json"}:
            assert name.startswith(".orvane-save-") and read(folder / name) == expected
            named_only_to_be_renamed.append(name)
            (folder / name).unlink()
    assert len(named_only_to_be_renamed) <= 1, named_only_to_be_renamed
    assert saved > 0  # the children did get to save: the kills did not all come first
    assert OrvaneModel.load_model(str(target)).n_trees() == model.n_trees()


def binary_signal(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    z = x[:, 0] + 0.5 * np.sin(2 * x[:, 1]) + 0.5 * rng.normal(size=n) + rng.logistic(size=n)
    return x, (z > 0).astype(np.float64)


def early_stopped(x, y):
    model = OrvaneModel(task="binary", early_stopping_rounds=3, learning_rate=0.5, seed=1)
    model.fit(x[:200], y[:200], 30, eval_x=x[200:], eval_y=y[200:])
    return model


def with_negative_weights(x, y):
    model = OrvaneModel(task="binary", max_depth=3, learning_rate=0.1, seed=1)
    model.fit(x, y, 6)
    model.set_tree_weights([1.0, -0.5, -4.75, 0.0, -0.0, 2.0])
    return model


# Fits (and edits) that succeed, each of which must save, load back bit for bit and take its
# own tree weights back.
SAVED_FITS = [
    # The corrective refit's multipliers may lie below zero (down to -5 before the blend).
    ("corrective refit, negative weights", lambda x, y: OrvaneModel(
        task="binary", corrective_block_refit=True, corrective_blend=3.0,
        corrective_lambda=1e-6, learning_rate=0.1, max_depth=3, seed=1), 30, True),
    ("corrective refit", lambda x, y: OrvaneModel(
        task="binary", corrective_block_refit=True, learning_rate=0.1, max_depth=3, seed=1), 30,
     False),
    # An option given as NaN has its own meaning and is stored as "nan".
    ("huber_delta NaN", lambda x, y: OrvaneModel(huber_delta=float("nan"), seed=1), 8, False),
    ("grad_clip NaN", lambda x, y: OrvaneModel(task="binary", grad_clip=float("nan"), seed=1), 8,
     False),
]


@pytest.mark.parametrize("name, make, rounds, negative", SAVED_FITS, ids=[c[0] for c in SAVED_FITS])
def test_every_fit_that_succeeds_saves_and_takes_its_weights_back(tmp_path, name, make, rounds,
                                                                   negative):
    x, y = binary_signal(600, 1)
    if "huber" in name:
        y = x[:, 0] + np.sin(x[:, 1])
    model = make(x, y)
    model.fit(x, y, rounds)
    weights = model.tree_weights()
    assert not weights or len(weights) == model.n_trees()
    assert (min(weights) < 0.0) == negative
    path = tmp_path / "m.json"
    model.save_model(str(path))
    loaded = OrvaneModel.load_model(str(path))
    assert loaded.predict(x).tobytes() == model.predict(x).tobytes()
    assert loaded.tree_weights() == weights
    again = tmp_path / "again.json"
    loaded.save_model(str(again))
    assert read(again) == read(path)
    before = model.predict(x)
    model.set_tree_weights(model.tree_weights())
    assert model.predict(x).tobytes() == before.tobytes()


@pytest.mark.parametrize("make", [early_stopped, with_negative_weights])
def test_edited_and_early_stopped_models_save_and_take_their_weights_back(tmp_path, make):
    x, y = binary_signal(300, 2)
    model = make(x, y)
    # Only the kept trees' weights are the model's.
    assert len(model.tree_weights()) == model.n_trees()
    path = tmp_path / "m.json"
    model.save_model(str(path))
    loaded = OrvaneModel.load_model(str(path))
    assert loaded.predict(x).tobytes() == model.predict(x).tobytes()
    assert loaded.tree_weights() == model.tree_weights()
    loaded.set_tree_weights(loaded.tree_weights())
    assert loaded.predict(x).tobytes() == model.predict(x).tobytes()


def test_an_early_stopped_file_keeps_the_weights_of_every_round(tmp_path):
    # The file keeps one weight per round trained, as files always have; the model's weights
    # are those of its kept trees.
    x, y = binary_signal(300, 2)
    model = early_stopped(x, y)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    document = json.loads(read(path))
    kept = document["model"]["best_round"]
    assert kept == model.n_trees() and len(document["model"]["val_losses"]) > kept
    assert len(document["model"]["dart_tree_weights"]) == len(document["model"]["val_losses"])
    loaded = OrvaneModel.load_model(str(path))
    assert loaded.predict(x).tobytes() == model.predict(x).tobytes()
    assert loaded.tree_weights() == model.tree_weights()
    loaded.set_tree_weights(loaded.tree_weights())
    assert loaded.predict(x).tobytes() == model.predict(x).tobytes()


def test_a_nan_option_is_written_as_nan_and_read_back(tmp_path):
    x, y = binary_signal(200, 3)
    model = OrvaneModel(huber_delta=float("nan"), seed=1)
    model.fit(x, x[:, 0], 5)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    assert json.loads(read(path))["model"]["huber_delta"] == "nan"


@pytest.mark.parametrize("target_is", ["relative", "absolute", "chained"])
def test_a_save_through_a_dangling_link_writes_its_target(tmp_path, target_is):
    model = OrvaneModel.load_model(str(write_model(tmp_path)))
    (tmp_path / "store").mkdir()
    target = tmp_path / "store" / "model.json"
    link = tmp_path / "link.json"
    if target_is == "relative":
        os.symlink("store/model.json", link)
    elif target_is == "absolute":
        os.symlink(str(target), link)
    else:  # a link to a dangling link in another folder
        os.symlink("model.json", tmp_path / "store" / "inner.json")
        os.symlink("store/inner.json", link)
    model.save_model(str(link))
    assert os.path.islink(link) and target.is_file()
    assert read(target) == read(tmp_path / "m.json")
    assert sorted(os.listdir(tmp_path / "store")) == (
        ["inner.json", "model.json"] if target_is == "chained" else ["model.json"])
    assert OrvaneModel.load_model(str(link)).n_trees() == model.n_trees()


def test_a_save_through_a_link_loop_is_refused(tmp_path):
    model = OrvaneModel.load_model(str(write_model(tmp_path)))
    os.symlink("b.json", tmp_path / "a.json")
    os.symlink("a.json", tmp_path / "b.json")
    with pytest.raises(OSError, match=r"Too many levels of symbolic links \(os error 40\)$"):
        model.save_model(str(tmp_path / "a.json"))
    assert os.path.islink(tmp_path / "a.json") and os.path.islink(tmp_path / "b.json")
