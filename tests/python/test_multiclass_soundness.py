"""Multiclass fits on data where a plain Newton leaf step goes wrong: rare classes that start at
their log prior, the coupled vector-leaf solve, and the passes that refit or split the leaves of
the stored trees after training (or every few rounds)."""
import numpy as np
import pytest

from kit import FIND_KIT, many_classes, rare_classes
from orvane import OrvaneModel

def skewed_classes(n=6000, seed=3):
    """Seven overlapping classes with shares from 78% down to 0.2% (a noisy set)."""
    rng = np.random.default_rng(seed)
    x = np.hstack([rng.normal(size=(n, 5)), rng.integers(0, 6, size=(n, 4))]).astype(float)
    prior = np.array([0.78, 0.15, 0.003, 0.002, 0.05, 0.013, 0.002])
    w = rng.normal(size=(9, 7)) * 0.5
    y = np.argmax(np.log(prior) + x @ w * 0.5 + rng.gumbel(size=(n, 7)), axis=1)
    return x, y.astype(float)


def log_loss(margins, y, k):
    m = margins.reshape(-1, k)
    m = m - m.max(axis=1, keepdims=True)
    return float(np.mean(np.log(np.exp(m).sum(axis=1)) - m[np.arange(len(y)), y.astype(int)]))


def starting_loss(y, k):
    """The training loss at the class base scores (the log priors)."""
    share = np.bincount(y.astype(int), minlength=k) / len(y)
    return float(-np.sum(share[share > 0] * np.log(share[share > 0])))


def fitted(x, y, rounds, **options):
    model = OrvaneModel(task="multiclass", **options)
    model.fit(x, y, rounds)
    margins = model.predict(x)
    assert np.all(np.isfinite(margins))
    return margins


@pytest.mark.parametrize("options", [{}, dict(max_delta_step=1.0), dict(n_trees_per_round=2)],
                         ids=lambda o: str(o))
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_rare_well_separated_classes_are_learned_without_runaway_margins(seed, options):
    # A rare class's rows have tiny hessians at its log prior, so a leaf reaching
    # min_child_weight holds many rows of other classes; an unbounded Newton step there made
    # them confidently wrong and the steps after it grew to thousands. A set max_delta_step
    # clamped the stored leaves but not the leave-one-out values the training margins took, so
    # the training margins and the model parted ways.
    x, y = rare_classes(seed)
    margins = fitted(x, y, 30, **options)
    assert np.abs(margins).max() < 60
    assert log_loss(margins, y, 7) < 0.003 * starting_loss(y, 7)


def test_rare_classes_train_as_a_strong_fit_does():
    x, y = rare_classes(2)
    margins = fitted(x, y, 100)
    assert np.abs(margins).max() < 60
    assert log_loss(margins, y, 7) < 0.0016


@pytest.mark.parametrize("k, n", [(26, 2500), (8, 6000)])
def test_coupled_vector_leaves_train_as_uncoupled_ones_do(k, n):
    # The coupled solve bounded a whole node's Newton decrement by 1, so nodes of many rows
    # hardly moved from the base scores.
    x, y = many_classes(n=n, k=k)
    plain = log_loss(fitted(x, y, 60, multi_output_tree=True), y, k)
    coupled = fitted(x, y, 60, multi_output_tree=True, multiclass_coupled_leaves=True)
    assert np.abs(coupled).max() < 60
    assert log_loss(coupled, y, k) <= 2.0 * plain
    assert log_loss(coupled, y, k) < starting_loss(y, k)


PASSES = [dict(n_refine=1), dict(n_leaf_splits=1), dict(n_leaf_splits=1, n_refine=1),
          dict(n_refine=2, refine_alpha=0.5)]


@pytest.mark.parametrize("passes", PASSES, ids=lambda o: str(o))
@pytest.mark.parametrize("data, k, rounds", [(many_classes, 26, 40), (skewed_classes, 7, 20)],
                         ids=["many_classes", "skewed_classes"])
@pytest.mark.parametrize("trees", [{}, dict(multi_output_tree=True)],
                         ids=["per_class", "vector_leaves"])
def test_passes_after_training_never_raise_the_training_loss(passes, data, k, rounds, trees):
    # The rounds are the same with and without the passes, so the fit without them is the
    # model before them. A refitted leaf took its Newton move of the margins as its value, which
    # the tree adds times the learning rate: every refitted tree kept a fraction of its part.
    x, y = data()
    before = log_loss(fitted(x, y, rounds, **trees), y, k)
    margins = fitted(x, y, rounds, **trees, **passes)
    assert np.abs(margins).max() < 60
    assert log_loss(margins, y, k) <= before


@pytest.mark.parametrize("options", [dict(refine_every=5), dict(refine_every=5, n_refine=1),
                                     dict(refine_every=5, multi_output_tree=True)],
                         ids=lambda o: str(o))
def test_the_periodic_refit_keeps_the_fit_as_good(options):
    # Against the same trees without the refit: each refit tree moves the margins by the step's
    # share of its Newton move, as it did when it joined, so the training loss stays near the
    # plain fit's (it no longer falls far below it, which was the refit fitting the noise).
    x, y = many_classes()
    plain_options = {k: v for k, v in options.items() if k != "refine_every"}
    plain = log_loss(fitted(x, y, 20, **plain_options), y, 26)
    margins = fitted(x, y, 20, **options)
    assert np.abs(margins).max() < 60
    assert log_loss(margins, y, 26) <= 1.1 * plain


THREADS_SCRIPT = FIND_KIT + """
import json, os, tempfile
from orvane import OrvaneModel
from kit import many_classes, rare_classes
options = json.loads(sys.argv[1])
x, y = rare_classes(2) if options.pop("rare", False) else many_classes(3000)
m = OrvaneModel(task="multiclass", seed=4, **options)
m.fit(x, y, 6)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options", [
    dict(rare=True), dict(rare=True, multi_output_tree=True, subsample_rate=0.8),
    dict(rare=True, multiclass_pair_sequence=True, max_delta_step=2.0),
    dict(multi_output_tree=True, multiclass_coupled_leaves=True),
    dict(n_leaf_splits=1, n_refine=1, refine_every=2, subsample_rate=0.8),
    dict(n_leaf_splits=1, n_refine=1, multi_output_tree=True, leaf_linear=True),
], ids=lambda o: str(o))
def test_rare_class_starts_vector_leaves_and_leaf_passes_are_identical_on_1_2_and_8_threads(
        same_fit_on_one_two_many, options):
    same_fit_on_one_two_many(options, THREADS_SCRIPT)
