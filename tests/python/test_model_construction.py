import inspect
import math

import numpy as np
import pytest

import orvane
from orvane import OrvaneModel

# The constructor's parameters in order with the defaults its text signature shows ("..." for a
# default that the signature does not spell out: strings and lists).
OPTIONS = [
    ("learning_rate", 0.3), ("max_depth", 6), ("subsample_rate", 1.0), ("base_score", 0.0),
    ("vertical_init", False), ("vertical_init_cycles", 2), ("lambda_reg", 1.0), ("gamma", 0.0),
    ("min_child_weight", 1.0), ("colsample_bytree", 1.0), ("task", ...), ("num_bins", 256),
    ("seed", None), ("grow_policy", ...), ("max_leaves", 0), ("n_refine", 0), ("n_leaf_splits", 0),
    ("refine_every", 0), ("early_stopping_rounds", 0), ("eval_metric", ...), ("verbose", 0),
    ("l1_reg", 0.0), ("refine_alpha", 1.0), ("honest", False), ("honest_fraction", 0.5),
    ("honest_arbitration", False), ("feature_gain_prior", ...), ("thermal", 0.0),
    ("stein_leaves", False), ("stein_levels", False), ("thermal_n_exp", 0.5),
    ("thermal_depth_gamma", 1.0), ("colsample_bylevel", 1.0), ("n_trees_per_round", 1),
    ("cat_features", ...), ("grad_clip", 0.0), ("random_strength", 0.0),
    ("bagging_temperature", 0.0), ("huber_delta", 0.0), ("cat_smooth", 0.0),
    ("cat_lookup_smooth", 0.0), ("monotone_constraints", ...), ("max_cat_bins", 0),
    ("leaf_linear", False), ("leaf_quadratic", False), ("leaf_correction", 0),
    ("grad_momentum", 0.0), ("gain_penalty", 0.0), ("split_pessimism", 0.0),
    ("cat_audit_strength", 0.0), ("split_contrast_penalty", 0.0), ("signal_gate", 0.0),
    ("supervised_bins", False), ("fold_ordered", 0), ("cat_fold_evidence", False),
    ("cfe_max_pairs", 12), ("cfe_max_triples", 8), ("cfe_max_quads", 6), ("cfe_smooth", 20.0),
    ("cfe_demote_raw", True), ("cfe_demote_min_card", 64), ("self_score_splits", False),
    ("hetero_trees", False), ("dart_rate", 0.0), ("max_delta_step", 0.0),
    ("main_effect_interval", 0), ("main_effect_depth", 1), ("cyclic_features", False),
    ("cyclic_max_features_per_round", 0), ("auto_interactions", False),
    ("auto_cat_interactions", False), ("max_interaction_features", 20), ("lambda_schedule", 0.0),
    ("use_bootstrap", False), ("extra_trees", False), ("label_smooth", 0.0),
    ("multi_output_tree", False), ("multiclass_pair_sequence", False),
    ("complement_debias_mode", 0), ("phase_schedule", ...), ("ncl_lambda", 0.0),
    ("adaptive_cyclic_order", False), ("cyclic_partner_features", False),
    ("cyclic_partner_min_pressure_ratio", 0.0), ("cyclic_partner_bins", 8),
    ("cyclic_feature_reuse", False), ("cyclic_revisit_trees", 0), ("adaptive_root_anchor", False),
    ("sparse_oblique_splits", False), ("interval_splits", False), ("adam_beta2", 0.0),
    ("adam_eps", 1e-8), ("ortho_alpha", 0.0), ("split_criterion", ...), ("rank_mix_alpha", 0.0),
    ("rank_mix_start_frac", 0.0), ("rank_pair_temperature", 1.0), ("binary_focus_gamma", 0.0),
    ("binary_focus_end_frac", 0.0), ("residual_focus_alpha", 0.0),
    ("residual_focus_max_scale", 2.0), ("residual_focus_mode", ...),
    ("residual_focus_hessian_mode", ...), ("residual_focus_redescend_tau", 0.0),
    ("feature_view_groups", ...), ("leaf_trim_pct", 0.0), ("leaf_median", False),
    ("leaf_median_blend", 0.0), ("leaf_mad_clip", 0.0), ("leaf_adaptive_blend_kappa", 0.0),
    ("ordered_boost", False), ("goss_top_rate", 0.0), ("goss_other_rate", 0.0),
    ("keep_all_trees", False), ("corrective_block_refit", False), ("corrective_blocks", 16),
    ("corrective_lambda", 1.0), ("corrective_blend", 1.0), ("corrective_audit_fraction", 0.0),
    ("leaf_eb", False), ("leaf_eb_min_trees", 10), ("leaf_eb_scale", 1.0),
    ("leaf_sibling_smooth", 0.0), ("hierarchical_shrinkage", 0.0),
    ("multiclass_coupled_leaves", False), ("class_weights", ...), ("adaptive_leaf_experts", False),
    ("adaptive_cat_lookup_smooth", False), ("cat_offset_smooth", 0.0), ("cat_offset_passes", 0),
    ("expert_leaf_admission", False), ("expert_min_leaf", 64), ("newton_decrement_cap", 0.0),
    ("lookahead_alpha", 0.0), ("sign_confidence_gamma", 0.0), ("soft_predict_bandwidth", 0.0),
    ("soft_leaf_bandwidth", 0.0), ("soft_leaf_passes", 1), ("leaf_var_shrink", 0.0),
    ("jensen_train_temp", 1.0), ("jit_catpair_enabled", False), ("jit_catpair_top_k", 4),
    ("jit_catpair_k_buckets", 8), ("jit_catpair_min_node_rows", 512),
    ("jit_catpair_max_node_depth", 2), ("jit_catpair_gain_margin", 1.05),
    ("jit_ltso_enabled", False),
]


def test_signature_lists_every_option_in_order_with_its_default():
    params = list(inspect.signature(OrvaneModel).parameters.values())
    assert [(p.name, p.default) for p in params] == OPTIONS
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)


def test_class_docstring_is_the_bare_text_signature():
    sig = OrvaneModel.__text_signature__
    assert sig.startswith("(learning_rate=0.3, max_depth=6, ")
    assert sig.endswith(", jit_ltso_enabled=False)")
    assert OrvaneModel.__doc__ == ""


def test_construction_with_defaults_and_with_every_option_given():
    OrvaneModel()
    # Every option given at its default, by keyword and by position.
    values = {name: default for name, default in OPTIONS if default is not ...}
    OrvaneModel(**values)
    OrvaneModel(*[0.1, 4])
    OrvaneModel(
        task="Binary",  # stored unchanged, compared only where used
        seed=None,
        feature_gain_prior=[0.5, 2.0],
        cat_features=(True, np.bool_(False)),
        monotone_constraints=[-1, 0, 1],
        feature_view_groups=[0, 1, 4294967295],
        class_weights=np.array([1.0, 2.0]),
        complement_debias_mode=255,
        jit_catpair_k_buckets=0,
    )


@pytest.mark.parametrize(
    "options",
    [
        # Out-of-range numbers are clamped silently, never refused.
        {"grad_momentum": 1.5, "label_smooth": -0.1, "dart_rate": 2.0, "adam_eps": 0.0},
        {"cfe_smooth": 0.0, "jit_catpair_gain_margin": 0.5, "soft_leaf_bandwidth": -3.0},
        {"soft_predict_bandwidth": 7.0, "fold_ordered": 1, "main_effect_depth": 9},
        {"corrective_blocks": 1000, "cyclic_partner_bins": 1, "complement_debias_mode": 9},
        {"thermal": math.nan, "grad_momentum": math.nan, "residual_focus_max_scale": math.nan},
        {"learning_rate": -math.inf, "max_depth": 2**64 - 1, "seed": 2**64 - 1},
    ],
)
def test_out_of_range_values_are_accepted(options):
    assert OrvaneModel(**options).task_name() == "regression"


class Indexable:
    def __index__(self):
        return 7


class Floatable:
    def __float__(self):
        return 0.25


@pytest.mark.parametrize(
    "options",
    [
        {"max_depth": True},  # a bool is an int
        {"max_depth": np.int64(3), "num_bins": Indexable()},
        {"learning_rate": 1, "gamma": np.float32(0.5), "lambda_reg": Floatable()},
        {"honest": np.bool_(True), "extra_trees": np.True_},
        {"cat_features": np.array([True, False])},
        {"monotone_constraints": (-128, 127), "feature_view_groups": range(3)},
    ],
)
def test_accepted_conversions(options):
    OrvaneModel(**options)


# (options, exception, exact message or None when only the type is fixed)
CONVERSION_ERRORS = [
    ({"honest": 1}, TypeError, "argument 'honest': 'int' object is not an instance of 'bool'"),
    ({"honest": "True"}, TypeError, "argument 'honest': 'str' object is not an instance of 'bool'"),
    ({"cat_features": [1, 0]}, TypeError,
     "argument 'cat_features': 'int' object is not an instance of 'bool'"),
    ({"cat_features": "ab"}, TypeError, "argument 'cat_features': a str cannot be extracted into a list"),
    ({"cat_features": {True}}, TypeError,
     "argument 'cat_features': 'set' object is not an instance of 'Sequence'"),
    ({"max_depth": 2.0}, TypeError, "argument 'max_depth': 'float' object cannot be interpreted as an integer"),
    ({"seed": 1.0}, TypeError, "argument 'seed': 'float' object cannot be interpreted as an integer"),
    ({"learning_rate": "0.1"}, TypeError, "argument 'learning_rate': must be real number, not str"),
    ({"learning_rate": None}, TypeError, "argument 'learning_rate': must be real number, not NoneType"),
    ({"task": 3}, TypeError, "argument 'task': 'int' object is not an instance of 'str'"),
    ({"feature_gain_prior": ["x"]}, TypeError, "argument 'feature_gain_prior': must be real number, not str"),
    ({"max_depth": -1}, OverflowError, None),
    ({"seed": -1}, OverflowError, None),
    ({"num_bins": 2**64}, OverflowError, None),
    ({"complement_debias_mode": 256}, OverflowError, "out of range integral type conversion attempted"),
    ({"jit_catpair_k_buckets": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"monotone_constraints": [128]}, OverflowError, "out of range integral type conversion attempted"),
    ({"feature_view_groups": [2**32]}, OverflowError, "out of range integral type conversion attempted"),
    ({"feature_view_groups": [-1]}, OverflowError, "out of range integral type conversion attempted"),
    ({"not_an_option": 1}, TypeError, "OrvaneModel.__new__() got an unexpected keyword argument 'not_an_option'"),
]


@pytest.mark.parametrize("options,exception,message", CONVERSION_ERRORS)
def test_conversion_errors(options, exception, message):
    with pytest.raises(exception) as info:
        OrvaneModel(**options)
    assert type(info.value) is exception
    if message is not None:
        assert str(info.value) == message
    if exception is OverflowError:
        # The interpreter's message stays; a note names the option.
        assert "argument" not in str(info.value)
        assert info.value.__notes__ == [f"argument '{next(iter(options))}' is out of range"]


def test_the_first_failing_option_in_parameter_order_is_reported():
    # max_depth (option 2) comes before honest (option 24), whatever the keyword order.
    with pytest.raises(OverflowError):
        OrvaneModel(honest=1, max_depth=-1)


def test_renamed_type_error_keeps_the_original_cause():
    class Bad:
        def __float__(self):
            try:
                raise KeyError("inner")
            except KeyError as error:
                raise TypeError("no float here") from error

    with pytest.raises(TypeError) as info:
        OrvaneModel(learning_rate=Bad())
    assert str(info.value) == "argument 'learning_rate': no float here"
    assert isinstance(info.value.__cause__, KeyError)


def test_errors_raised_by_user_conversions_pass_through_unchanged():
    class Broken:
        def __index__(self):
            raise ZeroDivisionError("broken index")

    with pytest.raises(ZeroDivisionError, match="broken index"):
        OrvaneModel(max_depth=Broken())


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: OrvaneModel(*range(148)),
         "OrvaneModel.__new__() takes from 0 to 147 positional arguments but 148 were given"),
        (lambda: OrvaneModel(0.1, learning_rate=0.2),
         "OrvaneModel.__new__() got multiple values for argument 'learning_rate'"),
        (lambda: OrvaneModel.__new__(OrvaneModel, bogus=1),
         "OrvaneModel.__new__() got an unexpected keyword argument 'bogus'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_new_can_be_called_directly():
    model = OrvaneModel.__new__(OrvaneModel, 0.1, max_depth=3, task="poisson")
    assert type(model) is OrvaneModel
    assert model.task_name() == "poisson"


def test_string_options_are_stored_unchanged():
    assert OrvaneModel(task="Binary").task_name() == "Binary"
    assert OrvaneModel(task="").task_name() == ""
    assert OrvaneModel(task="r\u00e9gression").task_name() == "r\u00e9gression"


def test_a_string_that_is_not_utf8_encodable_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        OrvaneModel(task="\ud800")


class ReportedLength:
    """A sequence of `items` whose len() reports `length` instead of the number it holds."""

    def __init__(self, items, length):
        self.items = list(items)
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]  # IndexError past the real items ends iteration


# Reported lengths far beyond anything allocatable, beyond an index, and near the truth both ways.
REPORTED_LENGTHS = [2**62, 2**40, 2**63 - 1, 2**64, "more", "fewer", 0]


def reporting(items, length):
    if length == "more":
        length = len(items) + 3
    elif length == "fewer":
        length = len(items) - 2
    return ReportedLength(items, length)


def expect_ordinary_outcome(call):
    """Runs call; an error it raises must be an ordinary one, never the internal fault (which is
    not an Exception) nor a MemoryError from an allocation sized by the reported length."""
    try:
        return call()
    except BaseException as error:
        assert isinstance(error, Exception) and not isinstance(error, MemoryError), repr(error)
        raise


@pytest.mark.parametrize("length", REPORTED_LENGTHS)
@pytest.mark.parametrize(
    "option,items",
    [
        ("feature_gain_prior", [1.0, 2.0, 0.5]),
        ("class_weights", [1.0, 2.0, 3.0]),
        ("monotone_constraints", [1, -1, 0]),
        ("cat_features", [True, False, True]),
        ("feature_view_groups", [0, 1, 1]),
    ],
)
def test_list_options_read_the_items_whatever_the_reported_length(option, items, length):
    model = expect_ordinary_outcome(lambda: OrvaneModel(**{option: reporting(items, length)}))
    assert type(model) is OrvaneModel


@pytest.fixture(scope="module")
def three_trees():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(200, 3))
    model = OrvaneModel(max_depth=2, seed=1)
    model.fit(x, x[:, 0], 3)
    return model


@pytest.mark.parametrize("length", REPORTED_LENGTHS)
def test_tree_weights_are_counted_as_read_not_as_reported(three_trees, length):
    weights = [0.5, 0.25, 2.0]
    expect_ordinary_outcome(lambda: three_trees.set_tree_weights(reporting(weights, length)))
    assert three_trees.tree_weights() == weights
    # Two weights are two, whatever len() claims.
    with pytest.raises(ValueError) as info:
        expect_ordinary_outcome(lambda: three_trees.set_tree_weights(reporting(weights[:2], length)))
    assert str(info.value) == "tree weight length (2) must equal number of trees (3)"
    three_trees.set_tree_weights([1.0, 1.0, 1.0])
