"""The invariant sweep's fixed selection: every option family once per task it serves, on a data
axis and a way of running the fit chosen by rotation (tests/python/invariants.py holds the
families, axes, checks and the tables of expected and known violations; bench/invariant_sweep.py
runs the whole product).

A violation an option means by design (invariants.EXPECTED) passes; one of the known open faults
(invariants.KNOWN_OPEN, and FOUND_OPEN: those the sweep found and nobody has mended yet) is an
expected failure, which passes again once mended; any other fails.
"""

import pytest

import invariants
from orvane import OrvaneModel

CASES = invariants.ci_cases()


@pytest.mark.parametrize("case", CASES, ids=[case.label for case in CASES])
def test_every_fit_keeps_the_invariants(case):
    results = invariants.run_case(OrvaneModel, case, invariants.CI)
    unexpected, known = [], []
    for result in results:
        assert result.checked or result.refused, f"{result.label}: nothing was checked"
        for invariant, detail in result.violations.items():
            kind, note = invariants.classify(case, result.variant, invariant)
            line = f"{invariant} {result.label}: {detail}"
            if kind == "unexpected":
                unexpected.append(line)
            elif kind in ("known", "found"):
                known.append(f"{line} [{note}]")
    assert not unexpected, "\n".join(unexpected + known)
    if known:
        pytest.xfail("\n".join(known))


def test_the_selection_reaches_every_family_axis_and_run():
    families = {(family.name, task) for family in invariants.families() for task in family.tasks}
    assert {(case.family.name, case.task) for case in CASES} == families
    assert {case.axis for case in CASES} == set(invariants.DATA_AXES)
    assert {case.run for case in CASES} == set(invariants.RUNS)
    assert any(case.run == "rounds300" for case in CASES)
