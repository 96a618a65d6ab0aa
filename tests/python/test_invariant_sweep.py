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


# Sweep cases whose violation was a fault, since mended, at the size that showed it: each keeps
# the invariant named (and any other violation is judged as in the selection above).
MENDED = [
    # The focal weight from a confident start on columns with missing values: the missing-value
    # penalty, priced in the plain loss's units, stood above every focal gain.
    (dict(binary_focus_gamma=2.0), "binary", "balanced", "init_score", invariants.QUICK, "I5"),
    (dict(binary_focus_gamma=2.0), "binary", "balanced", "vertical_init", invariants.QUICK,
     "I5h"),
    # The periodic refit gave leaf_eb's shrunk trees plain Newton leaves.
    (dict(leaf_eb=True, refine_every=10), "binary", "lookalikes", "vertical_init",
     invariants.FULL, "I3"),
    (dict(leaf_eb=True, refine_every=10), "rank", "share2.5", "plain", invariants.CI, "I5h"),
]


@pytest.mark.parametrize("options, task, axis, run, sizes, kept", MENDED,
                         ids=[f"{','.join(o)}|{t}|{a}|{r}|{k}" for o, t, a, r, _, k in MENDED])
def test_mended_sweep_cases_keep_their_invariant(options, task, axis, run, sizes, kept):
    family = invariants.Family("mended", invariants._freeze(options), (task,))
    case = invariants.Case(family, task, axis, run)
    for result in invariants.run_case(OrvaneModel, case, sizes):
        assert kept in result.checked
        assert kept not in result.violations, f"{result.label}: {result.violations[kept]}"
