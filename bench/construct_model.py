"""Time to construct an OrvaneModel: hyper-parameter searches build thousands of them, so the
constructor must stay far below the cost of a fit (target: under 20 microseconds with every
option at its default).

Run against a built module, for example:
    PYTHONPATH=build/tests python3 bench/construct_model.py
"""

import timeit

from orvane import OrvaneModel

SEARCH_POINT = dict(
    learning_rate=0.05,
    max_depth=8,
    task="binary",
    seed=17,
    subsample_rate=0.8,
    colsample_bytree=0.7,
    lambda_reg=3.0,
    cat_features=[False] * 20 + [True] * 8,
    monotone_constraints=[0] * 28,
    grad_momentum=1.5,
)


def per_call_microseconds(statement, repeat=5, number=100_000):
    best = min(timeit.repeat(statement, globals=globals(), repeat=repeat, number=number))
    return best / number * 1e6


def main():
    cases = [
        ("all defaults", "OrvaneModel()"),
        ("10 keywords of a search point", "OrvaneModel(**SEARCH_POINT)"),
    ]
    for label, statement in cases:
        print(f"{label:32s} {per_call_microseconds(statement):8.3f} us per model")


if __name__ == "__main__":
    main()
