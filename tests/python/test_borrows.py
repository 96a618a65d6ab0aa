import threading

import numpy as np
import pytest

from orvane import OrvaneModel

X = np.zeros((2, 2))


class Reentrant:
    """An argument whose conversion calls back into the model while the outer method holds
    its borrow, and records what the inner call did."""

    def __init__(self, inner):
        self.inner = inner
        self.outcome = None

    def _run(self):
        try:
            self.outcome = ("returned", self.inner())
        except RuntimeError as error:
            self.outcome = ("raised", type(error), str(error))

    def __float__(self):
        self._run()
        return 1.0

    def __index__(self):
        self._run()
        return 1


# (outer call holding a borrow, inner call, outcome of the inner call)
CASES = [
    # Exclusive (set_tree_weights) against shared and exclusive.
    (lambda m, p: m.set_tree_weights([p]), lambda m: m.n_trees(),
     ("raised", RuntimeError, "Already mutably borrowed")),
    (lambda m, p: m.set_tree_weights([p]), lambda m: m.set_soft_predict_bandwidth(1.0),
     ("raised", RuntimeError, "Already borrowed")),
    (lambda m, p: m.set_soft_predict_bandwidth(p), lambda m: m.save_model("unused.json"),
     ("raised", RuntimeError, "Already mutably borrowed")),
    # Shared (predict_truncated) against exclusive and shared.
    (lambda m, p: m.predict_truncated(X, p), lambda m: m.set_tree_weights([]),
     ("raised", RuntimeError, "Already borrowed")),
    (lambda m, p: m.predict_truncated(X, p), lambda m: m.add_leaf_corrections([], [], []),
     ("raised", RuntimeError, "Already borrowed")),
    (lambda m, p: m.predict_truncated(X, p), lambda m: m.n_trees(), ("returned", 0)),
    (lambda m, p: m.predict_pruned(X, p), lambda m: m.task_name(), ("returned", "regression")),
]


@pytest.mark.parametrize("outer,inner,outcome", CASES)
def test_conflicting_borrows_fail_at_once_and_are_released(outer, inner, outcome):
    model = OrvaneModel()
    probe = Reentrant(lambda: inner(model))
    try:
        outer(model, probe)
    except (ValueError, RuntimeError):
        pass  # most outer calls then fail on a new model (no trees, not trained)
    assert probe.outcome == outcome
    # Every borrow was released, on the error paths too.
    assert model.set_tree_weights([]) is None
    assert model.n_trees() == 0


def test_borrow_is_released_after_a_conversion_error():
    model = OrvaneModel()
    for _ in range(3):
        with pytest.raises(TypeError):
            model.set_tree_weights(["x"])
        with pytest.raises(OverflowError):
            model.predict_truncated(X, -1)
    assert model.set_tree_weights([]) is None


class Blocker:
    """Blocks inside a conversion, so its thread holds the borrow while the test runs another
    call from the main thread."""

    def __init__(self):
        self.inside = threading.Event()
        self.release = threading.Event()

    def _block(self):
        self.inside.set()
        assert self.release.wait(10)

    def __float__(self):
        self._block()
        return 1.0

    def __index__(self):
        self._block()
        return 1


def run_blocked(call):
    blocker = Blocker()
    errors = []

    def target():
        try:
            call(blocker)
        except (ValueError, RuntimeError) as error:
            errors.append(error)

    thread = threading.Thread(target=target)
    thread.start()
    assert blocker.inside.wait(10)
    return blocker, thread, errors


def test_a_second_thread_meets_an_exclusive_borrow_without_waiting():
    model = OrvaneModel()
    blocker, thread, errors = run_blocked(lambda b: model.set_tree_weights([b]))
    try:
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            model.n_trees()
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            model.set_soft_predict_bandwidth(0.5)
    finally:
        blocker.release.set()
        thread.join(10)
    assert [str(e) for e in errors] == ["tree weight length (1) must equal number of trees (0)"]
    assert model.n_trees() == 0


def test_a_second_thread_meets_a_shared_borrow_without_waiting():
    model = OrvaneModel()
    blocker, thread, errors = run_blocked(lambda b: model.predict_truncated(X, b))
    try:
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            model.set_tree_weights([])
        # Shared borrows coexist.
        assert model.n_trees() == 0
    finally:
        blocker.release.set()
        thread.join(10)
    assert [str(e) for e in errors] == ["Model not trained yet. Call fit() first."]
    assert model.set_tree_weights([]) is None
