"""Vector-leaf multiclass clones without a ridge (lambda_reg=0): a clone's leaf that holds less
of its class's hessian than min_child_weight is valued as if it held min_child_weight, as a
per-class tree's leaf never holds less. The vector-leaf growers weigh a child by the hessian of
all classes together (and an oblivious level splits every node), so a class's leaf can be far
lighter; its bare Newton step ran the margins past what the labels justify."""
import numpy as np
import pytest

from kit import FIND_KIT, assert_same_fit_on_one_two_many, class_log_loss, quadrant_classes
from orvane import OrvaneModel

GROWERS = {
    "depthwise": dict(multi_output_tree=True),
    "oblivious": dict(multi_output_tree=True, grow_policy="oblivious"),
    "hetero": dict(multi_output_tree=True, hetero_trees=True, n_trees_per_round=3),
    "ordered": dict(multi_output_tree=True, ordered_boost=True),
}


def softmax(margins):
    e = np.exp(margins - margins.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def rare_class_rows(seed=0):
    """Two large classes split by x0 and a third of four rows among them: the third class's
    hessian p (1 - p) is about 1/150 a row, so most leaves hold far less than 1 of it."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(600, 3))
    y = (x[:, 0] > 0).astype(float)
    y[rng.choice(600, 4, replace=False)] = 2.0
    return x, y


@pytest.mark.parametrize("grower", ["depthwise", "oblivious"])
def test_a_light_class_leaf_takes_the_step_of_min_child_weight(grower):
    x, y = rare_class_rows()
    model = OrvaneModel(task="multiclass", lambda_reg=0.0, learning_rate=1.0, max_depth=2,
                        seed=1, **GROWERS[grower])
    model.fit(x, y, 1)
    start = np.asarray(model.predict_truncated(x, 0)).reshape(-1, 3)
    moved = np.asarray(model.predict(x)).reshape(-1, 3) - start
    p = softmax(start)
    onehot = np.eye(3)[y.astype(int)]
    g, h = p - onehot, np.maximum(p * (1 - p), 1e-16)
    light = 0
    for k in range(3):
        # Rows of one leaf move by its value; the leaves' values differ here.
        for value in np.unique(moved[:, k]):
            rows = moved[:, k] == value
            gs, hs = g[rows, k].sum(), h[rows, k].sum()
            light += hs < 1.0
            expected = np.clip(-gs / max(hs, 1.0), -4.0, 4.0)
            assert value == pytest.approx(expected, rel=1e-9, abs=1e-12), (k, hs)
    assert light >= 2  # the rare class's leaves are the light ones


@pytest.mark.parametrize("grower", sorted(GROWERS))
def test_no_ridge_vector_leaves_generalise_as_per_class_trees_do(grower):
    # Four quadrant classes with a tenth of the labels redrawn, 150 rounds without a ridge: the
    # bare steps of light leaves left the vector-leaf fits 1.2x to 1.3x the per-class fit's
    # held-out log-loss; valued at min_child_weight they end below it.
    x, y = quadrant_classes(800, 0)
    tx, ty, x, y = x[400:], y[400:], x[:400], y[:400]
    losses, widths = {}, {}
    for name, options in (("per class", {}), (grower, GROWERS[grower])):
        model = OrvaneModel(task="multiclass", lambda_reg=0.0, seed=1, **options)
        model.fit(x, y, 150)
        margins = np.asarray(model.predict(x)).reshape(-1, 4)
        widths[name] = np.abs(margins - margins.mean(axis=1, keepdims=True)).max()
        losses[name] = class_log_loss(np.asarray(model.predict(tx)).reshape(-1, 4), ty)
    assert losses[grower] < losses["per class"]
    assert widths[grower] < widths["per class"]


THREADS_SCRIPT = FIND_KIT + """
import json, tempfile, os
from orvane import OrvaneModel
from kit import quadrant_classes
x, y = quadrant_classes(12000, 3)
options = json.loads(sys.argv[1])
m = OrvaneModel(task="multiclass", lambda_reg=0.0, seed=3, subsample_rate=0.8, **options)
m.fit(x, y, 4)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options", [
    GROWERS["hetero"],  # depth-wise, oblivious and randomized jobs in every round
    # the classes' clones side by side, and the passes after the rounds
    dict(multi_output_tree=True, multiclass_coupled_leaves=True, n_leaf_splits=1, n_refine=1),
], ids=["hetero", "passes"])
def test_the_same_fit_on_one_two_many_threads(options):
    assert_same_fit_on_one_two_many(options, script=THREADS_SCRIPT)


@pytest.mark.parametrize("passes", [dict(n_refine=1), dict(n_leaf_splits=1)], ids=str)
@pytest.mark.parametrize("grower", ["per class", "depthwise"])
def test_the_passes_after_the_rounds_keep_the_margins_without_a_ridge(grower, passes):
    # The refit after the rounds estimates a light leaf as the rounds do: with the bare hessian
    # it took each light leaf's full Newton step again, and the vector-leaf margins on noise-free
    # quadrant classes went from 7 to 23 units.
    x, y = quadrant_classes(800, 0, noise=0.0)
    tx, ty, x, y = x[400:], y[400:], x[:400], y[:400]
    options = {} if grower == "per class" else GROWERS[grower]
    fits = {}
    for name, extra in (("rounds", {}), ("passes", passes)):
        model = OrvaneModel(task="multiclass", lambda_reg=0.0, seed=1, **options, **extra)
        model.fit(x, y, 150)
        margins = np.asarray(model.predict(x)).reshape(-1, 4)
        fits[name] = (np.abs(margins - margins.mean(axis=1, keepdims=True)).max(),
                      class_log_loss(np.asarray(model.predict(tx)).reshape(-1, 4), ty))
    assert fits["passes"][0] < fits["rounds"][0] + 1.0
    assert fits["passes"][1] < 1.1 * fits["rounds"][1]
