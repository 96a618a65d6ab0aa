"""Lookup-table leaves beside trees that must combine categorical columns: a table on one column
ends a node, so it goes only where the node would not split anyway, and the trees still learn
the columns' interactions."""
import numpy as np
import pytest

from kit import assert_same_fit_on_one_two_many
from orvane import OrvaneModel

# Three categorical columns of 6, 5 and 4 levels whose joint table sets the label: hardly any of
# it lies in one column's levels alone.
TABLE = np.random.default_rng(0).normal(size=(6, 5, 4))


def joint_table_rows(n, seed):
    rng = np.random.default_rng(seed)
    a, b, c = rng.integers(0, 6, n), rng.integers(0, 5, n), rng.integers(0, 4, n)
    return np.column_stack([a, b, c]).astype(float), TABLE[a, b, c] + 0.3 * rng.normal(size=n)


# (grow options, lookup options): the growers that weigh a table against a split.
CASES = [
    (dict(), dict(cat_lookup_smooth=2.0)),
    (dict(), dict(cat_lookup_smooth=2.0, adaptive_leaf_experts=True)),
    (dict(grow_policy="leafwise", max_leaves=24), dict(cat_lookup_smooth=2.0)),
    (dict(grow_policy="adaptive"), dict(cat_lookup_smooth=2.0)),
    (dict(max_depth=3, learning_rate=0.2), dict(cat_lookup_smooth=0.5)),
]


@pytest.mark.parametrize("grow,lookup", CASES, ids=[f"{g}-{l}" for g, l in CASES])
def test_lookup_leaves_leave_the_trees_their_interactions(grow, lookup):
    x, y = joint_table_rows(3000, 1)
    hx, hy = joint_table_rows(3000, 2)
    plain = OrvaneModel(cat_features=[True] * 3, seed=1, **grow)
    plain.fit(x, y, 30)
    model = OrvaneModel(cat_features=[True] * 3, seed=1, **grow, **lookup)
    model.fit(x, y, 30)
    held_out = np.mean((model.predict(hx) - hy) ** 2)
    assert held_out <= 1.3 * np.mean((plain.predict(hx) - hy) ** 2)
    assert held_out < 0.5 * np.var(hy)
    # The trees still split, and the tables sit at their leaves.
    splits = sum(s for _, s in model.tree_info())
    assert splits >= 0.5 * sum(s for _, s in plain.tree_info())
    assert model.lookup_op_counts()[0] > 0
    # The served training loss does not climb from its lowest as trees are added.
    losses = [np.mean((np.asarray(p) - y) ** 2)
              for p in np.reshape(model.predict_checkpoints(x, list(range(1, 31))), (30, -1))]
    assert losses[-1] <= 1.1 * min(losses)


@pytest.mark.parametrize("options", [
    dict(cat_lookup_smooth=2.0),
    dict(cat_lookup_smooth=2.0, grow_policy="leafwise", max_leaves=24),
])
def test_lookup_leaf_fits_are_identical_on_1_2_and_8_processors(options):
    assert_same_fit_on_one_two_many(options)
