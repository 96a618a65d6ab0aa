"""Fits with the round's schedules, gradient shaping, DART, residual focus, split criterion and
periodic refit."""

import numpy as np
import pytest

from orvane import OrvaneModel
from processor_runs import script_outputs

from test_fit_predict import synthetic

SHAPING_OPTIONS = [
    dict(phase_schedule="0.3:2, 0.7:full"),
    dict(lambda_schedule=1.0),
    dict(rank_mix_alpha=0.3, rank_mix_start_frac=0.5),
    dict(binary_focus_gamma=2.0, binary_focus_end_frac=0.5),
    dict(grad_momentum=0.5),
    dict(adam_beta2=0.9),
    dict(grad_clip=0.2),
    dict(dart_rate=0.3),
    dict(residual_focus_alpha=1.0),
    dict(residual_focus_alpha=1.0, residual_focus_mode="structure",
         residual_focus_hessian_mode="curvature", residual_focus_redescend_tau=1.0),
    dict(split_criterion="rank"),
    dict(split_criterion="auc"),
    dict(refine_every=3),
    dict(refine_every=2, dart_rate=0.5, refine_alpha=0.5),
    dict(ordered_boost=True),
    dict(ortho_alpha=0.5),
    dict(ortho_alpha=0.5, self_score_splits=True),
    dict(fold_ordered=4),
]

# Options that act only for "binary" leave the fits of the other tasks as they are.
BINARY_ONLY = {"rank_mix_start_frac", "binary_focus_end_frac"}


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("options", SHAPING_OPTIONS, ids=lambda o: ",".join(sorted(o)))
def test_shaping_options_fit_and_survive_save_and_load(tmp_path, task, options):
    x, y = synthetic(task, n=500, seed=3)
    common = dict(task=task, max_depth=4, learning_rate=0.2, seed=5, subsample_rate=0.8)
    model = OrvaneModel(**common, **options)
    model.fit(x, y, 8)
    assert np.all(np.isfinite(model.predict(x)))
    plain = OrvaneModel(**common)
    plain.fit(x, y, 8)
    changes = task == "binary" or not BINARY_ONLY & set(options)
    assert changes != np.array_equal(model.predict(x), plain.predict(x))
    path = tmp_path / "model.json"
    model.save_model(str(path))
    loaded = OrvaneModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))


def test_dart_weights_are_saved_with_the_trees(tmp_path):
    x, y = synthetic("regression", n=400, seed=4)
    model = OrvaneModel(dart_rate=0.5, seed=2)
    model.fit(x, y, 6)
    path = tmp_path / "model.json"
    model.save_model(str(path))
    text = path.read_text()
    assert "dart_tree_weights" in text
    np.testing.assert_array_equal(OrvaneModel.load_model(str(path)).predict(x), model.predict(x))


THREADS_SCRIPT = """
import json, numpy as np, sys
from orvane import OrvaneModel
rng = np.random.default_rng(6)
x = rng.normal(size=(20000, 6)); s = x[:, 0] - 2 * x[:, 1] + rng.normal(size=20000)
task = sys.argv[1]
options = json.loads(sys.argv[2])
y = (s > 0).astype(float) if task == "binary" else s
m = OrvaneModel(task=task, seed=3, subsample_rate=0.8, **options)
m.fit(x, y, 6, sample_weight=0.5 + (np.arange(20000) % 3).astype(float))
sys.stdout.write(m.predict(x).tobytes().hex())
"""

THREAD_OPTIONS = [
    dict(phase_schedule="0.5:2", lambda_schedule=1.0, grad_momentum=0.3, adam_beta2=0.9,
         grad_clip=0.5),
    dict(dart_rate=0.3, refine_every=3),
    dict(residual_focus_alpha=1.0, rank_mix_alpha=0.2, rank_mix_start_frac=0.4),
    dict(residual_focus_alpha=1.0, residual_focus_mode="split", split_criterion="rank"),
    dict(ordered_boost=True, fold_ordered=3),
    dict(fold_ordered=3),
    dict(ortho_alpha=0.3),
]


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("options", THREAD_OPTIONS, ids=lambda o: ",".join(sorted(o)))
def test_shaping_gives_identical_fits_on_1_2_and_8_processors(task, options):
    import json
    runs = script_outputs(THREADS_SCRIPT, task, json.dumps(options))
    assert runs[0] and runs[0] == runs[1] == runs[2]


@pytest.mark.parametrize("task", ["regression", "poisson"])
@pytest.mark.parametrize("alpha", [0.5, 1.0, 1.5, 2.0])
def test_every_orthogonalisation_share_the_clamp_admits_learns(task, alpha):
    # A share above 1 would point every earlier leaf's mean gradient the other way; at 2 the
    # margins grew geometrically. Shares above 1 take the whole mean, as 1 does.
    rng = np.random.default_rng(7)
    x = rng.normal(size=(3000, 4))
    if task == "poisson":
        y = rng.poisson(np.exp(0.5 * x[:, 0] - 0.3 * x[:, 1])).astype(np.float64)
    else:
        y = x[:, 0] + np.sin(x[:, 1]) + 0.3 * rng.normal(size=3000)
    model = OrvaneModel(task=task, ortho_alpha=alpha, seed=2)
    model.fit(x, y, 40)
    p = model.predict(x)
    if task == "poisson":
        loss, start = np.mean(p - y * np.log(p)), y.mean() - y.mean() * np.log(y.mean())
        assert p.max() < 2 * y.max()
    else:
        loss, start = np.mean((p - y) ** 2), y.var()
        assert np.abs(p - y.mean()).max() < 2 * np.abs(y - y.mean()).max()
    assert loss < 0.8 * start
    if alpha > 1.0:
        at_one = OrvaneModel(task=task, ortho_alpha=1.0, seed=2)
        at_one.fit(x, y, 40)
        np.testing.assert_array_equal(p, at_one.predict(x))
