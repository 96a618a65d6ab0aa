import importlib.util
import inspect
import subprocess
import sys

import pytest

import orvane

EXPORTS = ["OrvaneModel", "OrvaneDataset", "pcf_hash_keys", "pcf_posterior_apply",
           "pcf_posterior_oof_apply"]

PCF_SIGNATURES = {
    "pcf_hash_keys": "(x, cols, hash_bins)",
    "pcf_posterior_apply": "(keys_fit, y_fit, keys_apply, n_classes, alpha, global_prior)",
    "pcf_posterior_oof_apply":
        "(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, global_prior)",
}


def test_exports_in_the_order_they_are_added():
    assert orvane.__all__ == EXPORTS
    assert [name for name in vars(orvane) if not name.startswith("__")] == EXPORTS
    assert orvane.__name__ == "orvane"
    assert orvane.__doc__ == ""


@pytest.mark.parametrize("name,signature", PCF_SIGNATURES.items())
def test_pcf_functions(name, signature):
    function = getattr(orvane, name)
    assert function.__module__ == "orvane"
    assert function.__text_signature__ == signature
    assert function.__doc__ is None  # the docstring is the signature alone
    params = inspect.signature(function).parameters.values()
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    names = [p.name for p in params]
    # Arguments are converted in signature order: the first one fails first.
    with pytest.raises(TypeError, match=f"^argument '{names[0]}': 'None' is not an instance"):
        function(**{n: None for n in names})
    with pytest.raises(TypeError, match=rf"^{name}\(\) missing {len(names)} required positional"):
        function()


def test_module_loads_in_a_fresh_interpreter():
    # Multi-phase initialisation: a second interpreter process must load it just the same.
    out = subprocess.run(
        [sys.executable, "-c", "import orvane; print(orvane.__all__)"],
        capture_output=True,
        text=True,
        check=True,
    )
    assert out.stdout.strip() == str(EXPORTS)


def fresh_module():
    spec = importlib.util.find_spec("orvane")
    return spec, importlib.util.module_from_spec(spec)


def test_each_module_object_is_executed_with_the_same_classes():
    spec, module = fresh_module()
    spec.loader.exec_module(module)
    assert module is not orvane
    assert module.__all__ == EXPORTS
    # Class objects exist once per process.
    assert module.OrvaneModel is orvane.OrvaneModel
    assert module.OrvaneDataset is orvane.OrvaneDataset


def test_an_export_list_that_is_not_a_list_fails_the_execution():
    spec, module = fresh_module()
    module.__all__ = ("something",)
    with pytest.raises(TypeError, match="'tuple' object is not an instance of 'list'"):
        spec.loader.exec_module(module)
