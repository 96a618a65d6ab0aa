"""Fits with the round's schedules, gradient shaping, DART, residual focus, split criterion and
periodic refit (test_option_fits.py fits each option and reloads it)."""

import json

import numpy as np
import pytest

from orvane import OrvaneModel


def test_dart_weights_are_saved_with_the_trees(tmp_path, synthetic, round_trip):
    x, y = synthetic("regression", n=400, seed=4)
    model = OrvaneModel(dart_rate=0.5, seed=2)
    model.fit(x, y, 6)
    path = tmp_path / "model.json"
    round_trip(model, x, path=path)
    assert "dart_tree_weights" in path.read_text()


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
def test_shaping_gives_identical_fits_on_1_2_and_8_processors(same_output_on_one_two_many, task,
                                                              options):
    same_output_on_one_two_many(THREADS_SCRIPT, task, json.dumps(options))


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
