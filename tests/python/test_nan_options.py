"""Options given as NaN: a NaN whose meaning the options define trains the same model as that
meaning spelled out, and the few options for which NaN has no meaning are refused before the fit
starts. Only what the fit itself writes is checked for NaN afterwards."""

import numpy as np
import pytest

from orvane import OrvaneDataset, OrvaneModel

NAN = float("nan")

# (task, options with a NaN, the same model spelled without one)
SAME_AS = [
    ("regression", dict(huber_delta=NAN), dict(huber_delta=0.0)),
    ("binary", dict(rank_mix_alpha=NAN), dict(rank_mix_alpha=0.0)),
    ("binary", dict(rank_mix_alpha=NAN, rank_mix_start_frac=NAN), dict()),
    ("binary", dict(class_weights=[0.0, NAN]), dict()),
    ("binary", dict(class_weights=[NAN, NAN]), dict(class_weights=[1.0, 1.0])),
    ("regression", dict(grad_momentum=NAN), dict(grad_momentum=0.0)),
    ("poisson", dict(grad_momentum=NAN), dict()),
    ("regression", dict(max_delta_step=NAN), dict(max_delta_step=0.0)),
    ("binary", dict(thermal=NAN), dict(thermal=0.0)),
    ("regression", dict(residual_focus_max_scale=NAN), dict(residual_focus_max_scale=1.0)),
    ("regression", dict(grad_clip=NAN), dict()),
    ("binary", dict(adam_beta2=NAN), dict()),
]


@pytest.mark.parametrize("task,nan_options,plain", SAME_AS,
                         ids=[f"{t}-{','.join(o)}" for t, o, _ in SAME_AS])
def test_a_nan_option_trains_the_model_of_its_meaning(synthetic, task_loss, task, nan_options,
                                                     plain):
    x, y = synthetic(task, n=500, seed=3)
    common = dict(task=task, seed=2, max_depth=4, subsample_rate=0.8)
    model = OrvaneModel(**common, **nan_options)
    model.fit(x, y, 8)
    p = model.predict(x)
    assert np.all(np.isfinite(p))
    reference = OrvaneModel(**common, **plain)
    reference.fit(x, y, 8)
    np.testing.assert_array_equal(p, reference.predict(x))
    start = OrvaneModel(**common, **plain)
    start.fit(x, y, 0)
    assert task_loss(task, y, p) < task_loss(task, y, start.predict(x))


# Options without a meaning for NaN that would train a model of no use (a NaN `lambda_reg` makes
# every leaf NaN; a NaN `gamma` every split gain, so no split would win and every tree would be
# one leaf) are refused before training on a dataset's fit too, as on a matrix's
# (test_fit_predict.py).
@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank"])
@pytest.mark.parametrize("option", ["lambda_reg", "gamma", "subsample_rate"])
def test_an_option_nan_cannot_mean_is_refused_before_a_dataset_fit(synthetic, task, option):
    x, y = synthetic(task, n=300, seed=4)
    model = OrvaneModel(task=task, seed=1, **{option: NAN})
    with pytest.raises(ValueError, match=f"^{option} must be a number to train, not NaN$"):
        model.fit_binned(OrvaneDataset(x, y), 4)
    assert model.n_trees() == 0
    with pytest.raises(RuntimeError, match="Model not trained yet"):
        model.predict(x)


# "rank" keeps the given starting score: a NaN one would make every score and tree NaN, and a
# model file cannot hold it, so it is refused before training, alone or beside NaN options that
# have a meaning.
@pytest.mark.parametrize("options", [
    dict(task="rank", base_score=NAN),
    dict(task="rank", base_score=NAN, huber_delta=NAN),
])
def test_a_nan_starting_score_is_refused_before_training(synthetic, options):
    x, y = synthetic("rank", n=200)
    model = OrvaneModel(**options)
    with pytest.raises(ValueError, match="^base_score must be a finite number to train, not NaN$"):
        model.fit(x, y, 3)
    assert model.n_trees() == 0
    with pytest.raises(RuntimeError, match="Model not trained yet"):
        model.predict(x)


# Finite but huge steps and starts leave every trained field finite and still sum the trees
# into margins that overflow (or whose exp does, for "poisson"): the net checks the training
# margins too and names the option or input that holds the extreme value.
EXTREME = "the options holding infinite or extreme values"
NAN_TREES = "the trained model holds NaN in `trees`"
MARGIN = "the trained model gives training row 0 the margin"
INFINITE = "the trained model predicts infinity for training row"


@pytest.mark.parametrize("task,options,start,message,causes", [
    ("regression", dict(learning_rate=1e300), None, NAN_TREES, f"{EXTREME} (`learning_rate`)"),
    # An option given as NaN is named among the causes, before the extreme ones.
    ("regression", dict(learning_rate=1e300, huber_delta=NAN), None, NAN_TREES,
     f"the options given as NaN (`huber_delta`), {EXTREME} (`learning_rate`)"),
    ("regression", dict(learning_rate=1e100), None, f"{MARGIN} inf", f"{EXTREME} (`learning_rate`)"),
    ("binary", dict(learning_rate=-1e308), None, NAN_TREES, f"{EXTREME} (`learning_rate`)"),
    # "rank" steps carry no common shift: a tree of leaves over many rows is what overflows.
    ("rank", dict(learning_rate=-1e308, max_depth=2), None, NAN_TREES,
     f"{EXTREME} (`learning_rate`)"),
    ("poisson", dict(learning_rate=1e300), None, f"{INFINITE} 4", f"{EXTREME} (`learning_rate`)"),
    ("poisson", dict(learning_rate=-1e308), None, f"{MARGIN} inf", f"{EXTREME} (`learning_rate`)"),
    ("multiclass", dict(learning_rate=-1e308), None, NAN_TREES, f"{EXTREME} (`learning_rate`)"),
    ("regression", dict(bagging_temperature=1e308), None, NAN_TREES,
     f"{EXTREME} (`bagging_temperature`)"),
    ("binary", dict(lambda_schedule=float("inf")), None, NAN_TREES, f"{EXTREME} (`lambda_schedule`)"),
    ("regression", dict(), 1e308, NAN_TREES, "the inputs holding extreme values (`init_score`)"),
    ("poisson", dict(), 1e200, f"{INFINITE} 0", "the inputs holding extreme values (`init_score`)"),
    # Trees with linear leaves: the bound on the margins counts the leaf terms.
    ("poisson", dict(leaf_linear=True, n_refine=1), 1e200, f"{INFINITE} 0",
     "the inputs holding extreme values (`init_score`)"),
])
def test_a_fit_whose_margins_overflow_is_refused_naming_the_cause(synthetic, task, options, start,
                                                                  message, causes):
    x, y = synthetic(task, n=100)
    model = OrvaneModel(task=task, **options)
    init_score = None if start is None else np.full(len(y), start)
    with pytest.raises(ValueError) as raised:
        model.fit(x, y, 5, init_score=init_score)
    text = str(raised.value)
    assert text.startswith(message) and " and is left untrained; " in text
    assert text.endswith(f"likely causes: {causes}")
    assert model.n_trees() == 0 and model.tree_weights() == []
    with pytest.raises(RuntimeError, match="Model not trained yet"):
        model.predict(x)
