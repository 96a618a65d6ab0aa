"""The invariant sweep: every option family x every data axis x every way of running the fit.

Each case fits one option set of the test suite's families (tests/python/kit.py: FAMILIES,
MULTICLASS, MULTICLASS_MODES, PASSES, RARE) on one data axis (balanced, 2.5 % and 12 positives,
the rare look-alike class, the count panel, sparse ids, interacting category levels, noisy and
noise-free quadrant classes) run one way (plain, an informative init_score, the vertical prior,
an evaluation set with early stopping, 300 rounds at lambda_reg 0, 0.01 and the default), and
checks the invariants of tests/python/invariants.py on it (I1 rounds, I2 served validation,
I3 offset, I4/I4s walks, I5/I5h/I5m learns, I6 saves).

It prints a table (one row per family group, one column per invariant: fits checked /
violations, and how many of these an option means by design, "e", and how many are known or
found faults still open, "k": invariants.EXPECTED, KNOWN_OPEN and FOUND_OPEN), then every
violation with its numbers, unexpected ones first. An unexpected violation is a new fault (or a
new case of one): mend it, or name it in one of the tables.

    python3 bench/invariant_sweep.py                      # everything, 2,000 rows a half
    python3 bench/invariant_sweep.py --quick              # 800 rows, fewer rounds
    python3 bench/invariant_sweep.py --ci                 # the test suite's selection
    python3 bench/invariant_sweep.py --family dart --axes balanced,levels --runs early_stop
    python3 bench/invariant_sweep.py --tasks multiclass --jobs 4

Each worker process is bound to one processor (the fits' pool then runs one thread), so the
numbers do not depend on the load; --jobs sets how many (default: every processor).
The module must be importable (`pip install .`, or PYTHONPATH pointing at a build).
"""

import argparse
import collections
import multiprocessing
import os
import sys
import time

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
import invariants  # noqa: E402  (the families, data axes and checks of the test suite)

_MODEL = None


def _bind(processors):
    """Bind this worker to one processor before the module (and its pool) is loaded."""
    global _MODEL
    cpu = processors.get()
    os.sched_setaffinity(0, {cpu})
    from orvane import OrvaneModel
    _MODEL = OrvaneModel


def _work(job):
    cases, sizes = job
    out = []
    for case in cases:
        start = time.process_time()
        try:
            results = invariants.run_case(_MODEL, case, sizes)
        except Exception as error:  # noqa: BLE001  (a crash of the checks is a finding too)
            result = invariants.Result(case, {})
            result.refused = f"sweep error {type(error).__name__}: {str(error)[:160]}"
            results = [result]
        out.append((results, time.process_time() - start))
    return out


def jobs_of(cases, sizes, per_job=6):
    """Cases grouped by task and data axis (which share their data and default fits), a few a
    job; the longest runs first."""
    groups = collections.defaultdict(list)
    for case in cases:
        groups[(case.task, case.axis, case.run)].append(case)
    jobs = []
    for key, members in groups.items():
        for i in range(0, len(members), per_job):
            jobs.append((members[i:i + per_job], sizes))
    jobs.sort(key=lambda job: job[0][0].run != "rounds300")
    return jobs


def table(results, out=sys.stdout):
    """Rows: family groups; columns: invariants; cells: fits checked / violations, of which
    expected by name (e) and known or found and open (k)."""
    invs = invariants.INVARIANTS
    rows = collections.OrderedDict()
    refused = collections.Counter()
    for result in results:
        group = result.case.family.group
        row = rows.setdefault(group, {inv: [0, 0, 0, 0] for inv in invs})
        if result.refused:
            refused[group] += 1
        for inv in result.checked:
            row[inv][0] += 1
        for inv in result.violations:
            kind, _ = invariants.classify(result.case, result.variant, inv)
            row[inv][1] += 1
            row[inv][2] += kind == "expected"
            row[inv][3] += kind in ("known", "found")
    width = 17
    print(f"{'family':<18}{'fits':>6}{'refused':>8} "
          + "".join(f"{inv:>{width}}" for inv in invs), file=out)
    print(f"{'':<18}{'':>6}{'':>8} " + "".join(f"{'chk/viol e k':>{width}}" for _ in invs),
          file=out)
    totals = {inv: [0, 0, 0, 0] for inv in invs}
    fits = collections.Counter(r.case.family.group for r in results)
    for group, row in rows.items():
        cells = []
        for inv in invs:
            c, v, e, k = row[inv]
            for i, value in enumerate(row[inv]):
                totals[inv][i] += value
            cells.append(f"{c}/{v} {e} {k}" if c else "-")
        print(f"{group:<18}{fits[group]:>6}{refused[group]:>8} "
              + "".join(f"{cell:>{width}}" for cell in cells), file=out)
    print(f"{'total':<18}{len(results):>6}{sum(refused.values()):>8} "
          + "".join(f"{'%d/%d %d %d' % tuple(totals[inv]):>{width}}" for inv in invs), file=out)


def listing(results, out=sys.stdout):
    kinds = {"unexpected": [], "found": [], "known": [], "expected": []}
    for result in results:
        for inv, detail in result.violations.items():
            kind, why = invariants.classify(result.case, result.variant, inv)
            kinds[kind].append((result.label, inv, detail, why))
    for kind in ("unexpected", "found", "known", "expected"):
        print(f"\n{kind.upper()} violations: {len(kinds[kind])}", file=out)
        for label, inv, detail, why in sorted(kinds[kind]):
            print(f"  {inv:<4} {label}: {detail}"
                  + (f"  [{why}]" if why and kind in ("known", "found") else ""), file=out)
    refused = [r for r in results if r.refused]
    if refused:
        print(f"\nREFUSED or failed fits: {len(refused)}", file=out)
        for result in refused:
            print(f"  {result.label}: {result.refused}", file=out)
    return kinds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="800 rows a half, fewer rounds")
    parser.add_argument("--ci", action="store_true", help="the test suite's fixed selection")
    parser.add_argument("--family", default="", help="families whose name contains this, or a "
                        "family group")
    parser.add_argument("--axes", default="", help="comma-separated data axes: "
                        + ",".join(invariants.DATA_AXES))
    parser.add_argument("--runs", default="", help="comma-separated runs: "
                        + ",".join(invariants.RUNS))
    parser.add_argument("--tasks", default="", help="comma-separated tasks")
    parser.add_argument("--rows", type=int, default=0, help="rows of each half")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    args = parser.parse_args()

    split = lambda text: tuple(t for t in text.split(",") if t)  # noqa: E731
    if args.ci:
        cases, sizes = invariants.ci_cases(), invariants.CI
    else:
        cases = invariants.all_cases(args.family, split(args.axes), split(args.runs),
                                     split(args.tasks))
        sizes = invariants.QUICK if args.quick else invariants.FULL
    if args.rows:
        sizes = invariants.Sizes(args.rows, sizes.rounds, sizes.early_rounds, sizes.patience,
                                 sizes.long_rounds)
    print(f"{len(cases)} cases, {sizes}, {args.jobs} processes", flush=True)
    processors = multiprocessing.Manager().Queue()
    available = sorted(os.sched_getaffinity(0))
    for i in range(args.jobs):
        processors.put(available[i % len(available)])
    start = time.time()
    results, cpu = [], 0.0
    jobs = jobs_of(cases, sizes)
    with multiprocessing.Pool(args.jobs, initializer=_bind, initargs=(processors,)) as pool:
        for count, done in enumerate(pool.imap_unordered(_work, jobs), 1):
            for case_results, seconds in done:
                results.extend(case_results)
                cpu += seconds
            if count % max(len(jobs) // 20, 1) == 0:
                print(f"{count} of {len(jobs)} jobs, {time.time() - start:.0f} s", file=sys.stderr,
                      flush=True)
    results.sort(key=lambda r: (r.case.family.group, r.label))
    print(f"{len(results)} fits in {time.time() - start:.0f} s ({cpu:.0f} s of processor time)\n")
    table(results)
    listing(results)


if __name__ == "__main__":
    main()
