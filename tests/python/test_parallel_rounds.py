"""Rounds of several trees grown at once: a mixed round grows its kinds in turn, and the rounds
give the same model on any thread count (test_option_fits.py fits them and reloads them)."""
import pytest

from kit import MIXED_CATEGORICAL, saved_trees
from orvane import OrvaneModel

NO_FEATURE = 4294967295


def test_mixed_round_grows_an_oblivious_tree_between_two_depth_wise_ones(tmp_path, mixed_data):
    x, y = mixed_data(n=1500, seed=5)
    model = OrvaneModel(n_trees_per_round=3, hetero_trees=True, grow_policy="leafwise",
                        max_depth=4, seed=2, cat_features=MIXED_CATEGORICAL)
    model.fit(x, y, 4)
    trees = saved_trees(model, tmp_path / "model.json")
    for t in trees[1::3]:
        # One test per level, node by node, at most 3 levels deep (max_depth - 1).
        level, depth = [0], 0
        while any(t["split_features"][n] != NO_FEATURE for n in level):
            assert all(t["split_features"][n] != NO_FEATURE for n in level)
            assert len({(t["split_features"][n], t["split_bins"][n]) for n in level}) == 1
            level = [c for n in level for c in (t["left_children"][n], t["right_children"][n])]
            depth += 1
        assert depth <= 3


@pytest.mark.parametrize("options", [dict(n_trees_per_round=3),
                                     dict(n_trees_per_round=3, hetero_trees=True)],
                         ids=lambda o: str(o))
def test_round_is_identical_on_1_2_and_8_threads(same_fit_on_one_two_many, options):
    same_fit_on_one_two_many(options)
