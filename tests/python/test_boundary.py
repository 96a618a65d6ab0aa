import orvane
import orvane_testhooks as hooks
import pytest


def test_internal_fault_is_a_base_exception_outside_the_module():
    with pytest.raises(BaseException) as info:
        hooks.internal_fault("index 7 out of range for length 3")
    fault = type(info.value)
    assert not issubclass(fault, Exception)
    assert issubclass(fault, BaseException)
    assert info.value.args == ("index 7 out of range for length 3",)
    assert fault.__name__ not in dir(orvane)


def test_internal_fault_inside_a_pool_task_reaches_the_caller():
    with pytest.raises(BaseException) as info:
        hooks.internal_fault_in_pool("broken in a worker")
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "broken in a worker"


def test_exhausted_allocation_is_a_memory_error():
    with pytest.raises(MemoryError):
        hooks.allocation_failure()


@pytest.mark.parametrize(
    "kind,exception",
    [
        ("value", ValueError),
        ("type", TypeError),
        ("overflow", OverflowError),
        ("runtime", RuntimeError),
        ("io", OSError),
        ("memory", MemoryError),
    ],
)
def test_error_values_become_their_exceptions(kind, exception):
    with pytest.raises(exception) as info:
        hooks.error_status(kind, "the message")
    assert type(info.value) is exception
    # The message is the only argument: for OSError errno and filename stay None.
    assert info.value.args == ("the message",)
    if exception is OSError:
        assert info.value.errno is None and info.value.filename is None
