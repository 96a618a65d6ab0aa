"""Fits with leaf experts: per-leaf linear terms admitted on rows held back from each tree
(test_option_fits.py fits each option through fit and fit_binned and reloads it)."""
import numpy as np
import pytest

from kit import slopes_in_file
from orvane import OrvaneModel


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_a_linear_target_admits_experts_that_lower_the_loss(tmp_path, task_loss, task):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(4000, 3))
    signal = 2.0 * x[:, 0] + 0.1 * rng.normal(size=4000)
    y = (signal > 0).astype(float) if task == "binary" else signal
    common = dict(task=task, max_depth=2, seed=1, learning_rate=0.3)
    experts = OrvaneModel(**common, expert_leaf_admission=True)
    experts.fit(x, y, 6)
    assert slopes_in_file(experts, tmp_path, "ramp_slopes") > 0
    plain = OrvaneModel(**common)
    plain.fit(x, y, 6)
    assert task_loss(task, y, experts.predict(x)) < task_loss(task, y, plain.predict(x))


def test_options_that_rule_experts_out_train_without_them(synthetic):
    # Poisson and all-categorical data are not served by experts: the fit is the plain one.
    x, y = synthetic("poisson", n=600, seed=2)
    with_flag = OrvaneModel(task="poisson", seed=1, expert_leaf_admission=True)
    with_flag.fit(x, y, 4)
    plain = OrvaneModel(task="poisson", seed=1)
    plain.fit(x, y, 4)
    np.testing.assert_array_equal(with_flag.predict(x), plain.predict(x))
    codes = np.floor(np.abs(np.nan_to_num(x[:, :2])) * 3)
    cats = OrvaneModel(seed=1, expert_leaf_admission=True, cat_features=[True, True])
    cats.fit(codes, y, 4)
    plain_cats = OrvaneModel(seed=1, cat_features=[True, True])
    plain_cats.fit(codes, y, 4)
    np.testing.assert_array_equal(cats.predict(codes), plain_cats.predict(codes))


THREADS_SCRIPT = """
import numpy as np, sys, tempfile, os
from orvane import OrvaneModel
rng = np.random.default_rng(6)
x = rng.normal(size=(30000, 6))
s = 2 * x[:, 0] - x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + rng.normal(size=30000)
task = sys.argv[1]
y = (s > 0).astype(float) if task == "binary" else s
m = OrvaneModel(task=task, seed=3, max_depth=5, subsample_rate=0.8, expert_leaf_admission=True)
m.fit(x, y, 12)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(open(path, "rb").read().hex())
"""


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_expert_fits_give_identical_model_bytes_on_1_2_and_8_processors(
        same_output_on_one_two_many, task):
    same_output_on_one_two_many(THREADS_SCRIPT, task)
