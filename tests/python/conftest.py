"""The test kit as fixtures: the data makers, the save-and-load round trip and the runs on one,
two and many processors (kit.py holds them, for the parametrize tables and child scripts too)."""

import os

import pytest

pytest.register_assert_rewrite("kit")

import kit  # noqa: E402  (after the rewrite is registered, so its asserts explain themselves)


# ---------------------------------------------------------------------------------------------
# Data makers: each fixture is the maker itself, called with the rows the test wants.


@pytest.fixture(scope="session")
def synthetic():
    return kit.synthetic


@pytest.fixture(scope="session")
def task_loss():
    return kit.task_loss


@pytest.fixture(scope="session")
def wide():
    return kit.wide


@pytest.fixture(scope="session")
def mixed_data():
    return kit.mixed_data


@pytest.fixture(scope="session")
def many_levels_data():
    return kit.many_levels_data


@pytest.fixture(scope="session")
def quantile_classes():
    return kit.quantile_classes


@pytest.fixture(scope="session")
def categorical_classes():
    return kit.categorical_classes


# ---------------------------------------------------------------------------------------------
# Checks


@pytest.fixture
def round_trip(tmp_path):
    """round_trip(model, *rows, path=None): the model saved (by default at round_trip.json in
    the test's folder) and loaded back, after checking that the loaded model predicts each of
    `rows` bit for bit as the model does."""
    def save_and_load(model, *rows, path=None):
        return kit.round_trip(model, path or tmp_path / "round_trip.json", *rows)
    return save_and_load


@pytest.fixture(scope="session")
def same_output_on_one_two_many():
    """same_output_on_one_two_many(script, *args, processors=kit.ONE_TWO_MANY): the script
    writes something, and the same bytes, on each set of processors."""
    return kit.assert_same_output_on_one_two_many


@pytest.fixture(scope="session")
def same_fit_on_one_two_many():
    """same_fit_on_one_two_many(options, script=kit.MIXED_FIT_SCRIPT): a fit with the options
    (the script's argv[1], as JSON) writes the same model and predictions on one, two and many
    processors."""
    return kit.assert_same_fit_on_one_two_many


# ---------------------------------------------------------------------------------------------
# Sharing the CPUs among pytest-xdist workers
#
# A fit's pool takes every CPU its process may use, so N workers side by side would each start
# a pool as large as the machine. Each worker is bound instead to its own share of the CPUs this
# run may use (worker i of N: the i-th of N slices), which gives its fits about CPUs / N
# threads. Tests that run children on chosen processors (the one-two-many fixtures) keep the
# whole set, so that a child "bound as this process is" still has every CPU of the run. The
# thread count never changes a result, so the share changes only the time a test takes.


def _cpu_share():
    worker = os.environ.get("PYTEST_XDIST_WORKER", "")
    count = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    if not worker.startswith("gw") or count < 2 or not hasattr(os, "sched_getaffinity"):
        return None
    cpus = sorted(os.sched_getaffinity(0))
    i = int(worker[2:]) % count
    if count >= len(cpus):
        return cpus, {cpus[i % len(cpus)]}
    return cpus, set(cpus[i * len(cpus) // count:(i + 1) * len(cpus) // count])


_SHARE = _cpu_share()
_BINDS_ITS_CHILDREN = {"same_output_on_one_two_many", "same_fit_on_one_two_many"}


@pytest.fixture(autouse=True)
def _share_cpus_among_workers(request):
    if _SHARE is None or _BINDS_ITS_CHILDREN & set(request.fixturenames):
        yield
        return
    everything, share = _SHARE
    os.sched_setaffinity(0, share)
    try:
        yield
    finally:
        os.sched_setaffinity(0, everything)
