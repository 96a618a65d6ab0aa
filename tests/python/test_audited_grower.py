"""Fits whose depth-wise trees are audited: on data with many categorical levels every tree of
the default policy holds out a share of its sample to re-score its splits. Such fits give the
same model on any thread count, also in rounds of several trees (test_option_fits.py fits them
and reloads them)."""
import pytest

from kit import FIND_KIT, MANY_LEVELS_CATEGORICAL, saved_trees
from orvane import OrvaneModel


@pytest.mark.parametrize("options", [dict(n_trees_per_round=3),
                                     dict(n_trees_per_round=3, hetero_trees=True)],
                         ids=lambda o: str(o))
def test_trees_of_a_parallel_round_are_audited_too(tmp_path, many_levels_data, round_trip,
                                                   options):
    x, y = many_levels_data(1000, seed=5)
    model = OrvaneModel(max_depth=4, learning_rate=0.2, seed=7,
                        cat_features=MANY_LEVELS_CATEGORICAL, **options)
    model.fit(x, y, 4)
    trees = saved_trees(model, tmp_path / "model.json")
    assert len(trees) == 12
    # Depth-wise trees (every one, or the first of each three kinds) are grown on 700 of the
    # 1,000 rows; the other kinds are not audited.
    depthwise = trees if "hetero_trees" not in options else trees[0::3]
    split_roots = [t["node_count"][0] for t in depthwise if len(t["split_features"]) > 1]
    assert split_roots and all(count == 700 for count in split_roots)
    if "hetero_trees" in options:
        assert all(t["node_count"][0] == 1000 for t in trees[1::3] if len(t["split_features"]) > 1)
    round_trip(model, x)


THREADS_SCRIPT = FIND_KIT + """
import json, tempfile, os
from orvane import OrvaneModel
from kit import MANY_LEVELS_CATEGORICAL, many_levels_data
x, y = many_levels_data(40000, seed=2)
m = OrvaneModel(seed=3, max_depth=5, cat_features=MANY_LEVELS_CATEGORICAL,
                **json.loads(sys.argv[1]))
m.fit(x, y, 10)
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
trees = json.load(open(path))["model"]["trees"]
assert any(t["node_count"][0] < 40000 for t in trees), "the trees were not audited"
sys.stdout.write(open(path).read() + m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("options", [dict(), dict(colsample_bylevel=0.6, random_strength=0.1,
                                                  subsample_rate=0.8),
                                     dict(n_trees_per_round=3, hetero_trees=True),
                                     dict(n_trees_per_round=2, subsample_rate=0.8)],
                         ids=lambda o: str(o))
def test_audited_fit_is_identical_on_1_2_and_8_threads(same_fit_on_one_two_many, options):
    same_fit_on_one_two_many(options, THREADS_SCRIPT)
