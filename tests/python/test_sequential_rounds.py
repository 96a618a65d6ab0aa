"""Fits whose rounds grow their trees one after another: negative-correlation learning, bagging,
gradient-based one-side sampling, cyclic features, main-effect trees and honest trees
(test_option_fits.py fits each option and reloads it)."""
import hashlib
import json

import numpy as np
import pytest

import kit
from kit import FIND_KIT
from orvane import OrvaneModel


@pytest.mark.parametrize("options", [
    dict(n_trees_per_round=2, bagging_temperature=1.0, honest=True, honest_fraction=0.3),
    dict(goss_top_rate=0.2, goss_other_rate=0.1, main_effect_interval=2),
    dict(cyclic_features=True, adaptive_cyclic_order=True, cyclic_feature_reuse=True,
         cyclic_partner_features=True, ncl_lambda=0.5),
    dict(n_trees_per_round=3, ncl_lambda=0.5, adaptive_root_anchor=True, honest=True,
         honest_fraction=0.0, cat_lookup_smooth=1.0),
], ids=lambda o: str(o))
def test_sequential_rounds_are_identical_on_1_2_and_8_threads(same_fit_on_one_two_many, options):
    same_fit_on_one_two_many(options)


def test_bagged_rounds_grow_every_tree_and_average_them(synthetic):
    x, y = synthetic("regression", n=400, seed=7)
    model = OrvaneModel(n_trees_per_round=3, bagging_temperature=1.0, seed=2)
    model.fit(x, y, 4)
    assert model.n_trees() == 12


def test_negative_correlation_keeps_as_many_trees_as_the_features_allow(synthetic, wide):
    for (x, y), trees in ((wide("regression", 400, 9), 2), (synthetic("regression", 400, seed=9), 1)):
        model = OrvaneModel(n_trees_per_round=3, ncl_lambda=0.5, seed=2)
        model.fit(x, y, 4)
        assert model.n_trees() == 4 * trees


def test_out_of_bag_honest_trees_keep_their_samples(tmp_path, synthetic):
    x, y = synthetic("regression", n=300, seed=8)
    model = OrvaneModel(honest=True, honest_fraction=0.0, subsample_rate=0.8, n_refine=1, seed=4)
    model.fit(x, y, 5)
    path = tmp_path / "model.json"
    model.save_model(str(path))
    kept = json.loads(path.read_text())["model"]["tree_in_sample"]
    assert len(kept) == 5
    for bits in kept:
        assert len(bits) == (300 + 63) // 64
        assert sum(bin(w).count("1") for w in bits) == 240


@pytest.mark.parametrize("options", [
    dict(n_trees_per_round=2),
    dict(n_trees_per_round=2, cyclic_features=True),
    dict(cyclic_features=True, main_effect_interval=2),
    dict(n_trees_per_round=3, main_effect_interval=2),
    dict(honest=True, complement_debias_mode=2),
    dict(honest=True, complement_debias_mode=1, honest_fraction=0.4, grow_policy="leafwise",
         main_effect_interval=2),
    dict(n_trees_per_round=3, honest=True, honest_fraction=0.3),
    dict(n_trees_per_round=3, honest=True, subsample_rate=0.7, n_refine=1),
], ids=lambda o: str(o))
def test_rounds_grown_together_and_audited_honest_trees_train(synthetic, round_trip, options):
    x, y = synthetic("regression", n=400)
    model = OrvaneModel(seed=2, **options)
    model.fit(x, y, 4)
    assert model.n_trees() >= 4
    round_trip(model, x)


# Few-level rows for the gradient-based sample: integer columns of few levels (every code fits a
# byte, and rows repeat each other's codes, so the score updates walk one row per group of equal
# rows) and a 0/1 target, from a hash of the row index: integer arithmetic only, the same data on
# every machine.
FEW_LEVEL_SCRIPT = FIND_KIT + """
import hashlib, json, tempfile, os
from orvane import OrvaneModel
from test_sequential_rounds import few_level_rows
x, y = few_level_rows(int(sys.argv[1]), 11)
m = OrvaneModel(task="binary", seed=3, max_depth=5, goss_top_rate=0.2, goss_other_rate=0.1)
m.fit(x, y, int(sys.argv[2]))
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
sys.stdout.write(hashlib.sha256(open(path, "rb").read()).hexdigest() + " "
                 + hashlib.sha256(m.predict(x).tobytes()).hexdigest())
"""

FEW_LEVELS = (2, 12, 2, 20, 3)


def few_level_rows(n, seed):
    def mix(z):  # arrays of unsigned 64-bit integers wrap around, as the hash wants
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))

    start = np.uint64(seed * 0x9E3779B97F4A7C15 % (1 << 64))
    rows = np.arange(n, dtype=np.uint64) * np.uint64(len(FEW_LEVELS) + 1) + start
    draws = [mix(rows + np.uint64(j)) for j in range(len(FEW_LEVELS) + 1)]
    x = np.stack([(d % np.uint64(k)).astype(np.int64) for d, k in zip(draws, FEW_LEVELS)],
                 axis=1).astype(float)
    noise = (draws[-1] % np.uint64(9)).astype(float)
    y = (2 * x[:, 0] + x[:, 1] + x[:, 3] // 4 - 3 * x[:, 2] * (x[:, 4] == 1) + noise > 13)
    return x, y.astype(float)


def test_gradient_sampled_few_level_fit_keeps_its_pinned_bytes():
    # The sample's score order, its gathered histograms and the score updates that walk one row
    # per group of equal rows: a speed or structure change of them leaves the model as it is.
    got = kit.script_outputs(FEW_LEVEL_SCRIPT, "20000", "12", processors=(None,))[0]
    assert got.split()[0][:16] == "6806cc9a0d9306d2"


# The sample's tree grows on a copy of its rows (in list order, numbered from 0) only where no
# step keys a hash by the row numbers: under split vetting (its hashed halves and groupings, the
# search's and the permutation test's audits) and the "adaptive" policy the tree grows on the
# listed rows themselves, and these fits keep the bytes they had before the copy.
@pytest.mark.parametrize("options, digest", [
    (dict(split_pessimism=0.5, signal_gate=1.0), "62dd9506087221a6"),
    (dict(split_pessimism=0.5), "bdef545ff3e76cdd"),
    (dict(signal_gate=1.0), "40181bb8c1098e91"),
    (dict(grow_policy="adaptive"), "fe7cbd17a66c2aa7"),
], ids=lambda o: str(o))
def test_vetted_gradient_sampled_fits_keep_their_pinned_bytes(tmp_path, options, digest):
    x, y = few_level_rows(20000, 11)
    model = OrvaneModel(task="binary", seed=3, max_depth=5, goss_top_rate=0.2,
                        goss_other_rate=0.1, **options)
    model.fit(x, y, 8)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    assert hashlib.sha256(path.read_bytes()).hexdigest()[:16] == digest


def test_gradient_sampled_few_level_fit_is_identical_on_1_2_and_8_threads(
        same_output_on_one_two_many):
    # Rows enough for the pool's paths: the score order's parallel passes and a sample long
    # enough for the leaf sums grouped by leaf.
    same_output_on_one_two_many(FEW_LEVEL_SCRIPT, "70000", "6")


def test_gradient_sampled_few_level_fit_learns_and_reloads(round_trip):
    x, y = few_level_rows(20000, 5)
    rate = y.mean()
    losses = [-(rate * np.log(rate) + (1 - rate) * np.log(1 - rate))]
    for rounds in (5, 20, 60):
        model = OrvaneModel(task="binary", seed=3, max_depth=5, goss_top_rate=0.2,
                            goss_other_rate=0.1)
        model.fit(x, y, rounds)
        margin = model.predict(x)
        losses.append(float(np.mean(np.logaddexp(0.0, margin) - y * margin)))
    assert all(later < earlier for earlier, later in zip(losses, losses[1:])), losses
    round_trip(model, x)
