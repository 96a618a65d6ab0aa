import math
import os

import numpy as np
import pytest

import orvane
from orvane import pcf_hash_keys, pcf_posterior_apply, pcf_posterior_oof_apply

NAN = float("nan")
INF = float("inf")
CONTIGUITY = "^The given array is not contiguous or is misaligned\\.$"


def keys(*values):
    return np.array(values, dtype=np.int64)


def check_fresh_result(result, dtype, shape):
    assert type(result) is np.ndarray
    assert result.dtype == dtype
    assert result.shape == shape
    assert result.flags.c_contiguous
    assert result.flags.writeable


# ---------------------------------------------------------------------------------------------
# pcf_hash_keys


@pytest.mark.parametrize(
    "row,hash_bins,key",
    [
        ((1.0, 2.0), 0, 7491564471195523743),
        ((1.0, 2.0), 10, 6),
        ((1.0, 2.0), 1000, 406),
        ((2.0, 1.0), 0, 2389160480218895816),
        ((2.0, 1.0), 10, 1),
        ((1.9, -2.7), 0, 6322858088714459743),
        ((1.0, -2.0), 0, 6322858088714459743),
        ((1.9, -2.7), 10, 4),
        ((NAN, 2.0), 0, 1098921290028989757),
        ((0.0, 2.0), 0, 1098921290028989757),
        ((NAN, 2.0), 1000, 50),
        ((0.0, 0.0), 0, 5469346124769434224),
        ((0.0, 0.0), 10, 0),
    ],
)
def test_hash_keys_of_known_rows(row, hash_bins, key):
    result = pcf_hash_keys(np.array([row]), [0, 1], hash_bins)
    check_fresh_result(result, np.int64, (1,))
    assert result.tolist() == [key]


@pytest.mark.parametrize("hash_bins", [0, 1, 10, 1000])
def test_one_column_is_its_truncated_value(hash_bins):
    x = np.array([[3.7], [-1.0], [NAN]])
    assert pcf_hash_keys(x, [0], hash_bins).tolist() == [3, -1, 0]


def test_hash_bins_one_puts_every_row_in_bucket_zero():
    x = np.arange(40.0).reshape(10, 4) * 1.37 - 20
    assert pcf_hash_keys(x, [0, 3, 1], 1).tolist() == [0] * 10


@pytest.mark.parametrize("hash_bins", [0, 10])
def test_saturated_values_share_a_key(hash_bins):
    x = np.array([[INF, 1.0], [9.3e18, 1.0], [-INF, 1.0], [-1e300, 1.0]])
    result = pcf_hash_keys(x, [0, 1], hash_bins).tolist()
    assert result[0] == result[1]
    assert result[2] == result[3]


def test_repeated_columns_are_a_tuple_of_their_own():
    x = np.array([[4.0, 9.0]])
    assert pcf_hash_keys(x, [0], 0).tolist() == [4]
    assert pcf_hash_keys(x, [0, 0], 0).tolist() != [4]


def test_views_give_the_keys_of_the_rows_they_show():
    base = np.array([[1.0, 2.0, 3.0], [4.0, -5.5, 6.0], [7.0, 8.0, NAN], [1e19, 0.5, -2.0]])
    for hash_bins in (0, 10):
        expected = pcf_hash_keys(base, [2, 0], hash_bins).tolist()
        views = [
            (base[::2], expected[::2]),
            (base[::-1], expected[::-1]),
            (np.asfortranarray(base), expected),
            # The transpose of a column-major copy shows the rows of the original.
            (np.ascontiguousarray(base.T).T, expected),
        ]
        for view, rows in views:
            assert pcf_hash_keys(view, [2, 0], hash_bins).tolist() == rows
    # A transposed view keys the columns of the original as its rows.
    transposed = base.T
    assert not transposed.flags.c_contiguous
    expected = [pcf_hash_keys(np.array([base[:, c]]), [3, 1], 0)[0] for c in range(3)]
    assert pcf_hash_keys(transposed, [3, 1], 0).tolist() == expected


def test_read_only_broadcast_and_unaligned_inputs():
    row = np.array([[1.0, 2.0]])
    expected = pcf_hash_keys(row, [0, 1], 0)[0]
    broadcast = np.broadcast_to(row, (5, 2))
    assert not broadcast.flags.writeable
    assert pcf_hash_keys(broadcast, [0, 1], 0).tolist() == [expected] * 5
    raw = np.zeros(2 * 8 + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float64).reshape(1, 2)
    unaligned[:] = row
    assert not unaligned.flags.aligned
    assert pcf_hash_keys(unaligned, [0, 1], 0).tolist() == [expected]


def test_the_result_is_a_new_array():
    x = np.array([[1.0], [2.0]])
    result = pcf_hash_keys(x, [0], 0)
    assert not np.shares_memory(result, x)
    result[0] = 99  # writable, and it leaves x alone
    assert x[0, 0] == 1.0


def test_no_rows_give_an_empty_key_array():
    result = pcf_hash_keys(np.zeros((0, 3)), [2, 0], 0)
    check_fresh_result(result, np.int64, (0,))


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "cols,hash_bins",
    [
        ((0, 1), 0),
        (range(2), 0),
        (np.array([0, 1], dtype=np.uint8), np.int64(0)),
        ([np.int32(0), Index(1)], Index(0)),
        ([0, True], False),
    ],
)
def test_integer_arguments_of_every_kind(cols, hash_bins):
    x = np.array([[1.0, 2.0]])
    assert pcf_hash_keys(x, cols, hash_bins).tolist() == [7491564471195523743]
    assert pcf_hash_keys(hash_bins=hash_bins, cols=cols, x=x).tolist() == [7491564471195523743]


@pytest.mark.parametrize(
    "x,cols,hash_bins,exception,message",
    [
        (np.zeros((1, 2)), [], -1, ValueError, "^cols must not be empty$"),
        (
            np.zeros((1, 2)),
            [5],
            -1,
            ValueError,
            "^hash_bins must be non-negative; use 0 for full tuple keys$",
        ),
        (np.zeros((1, 2)), [0, 2, 9], 0, ValueError, "^column 2 outside n_features=2$"),
        (np.zeros((3, 0)), [0], 0, ValueError, "^column 0 outside n_features=0$"),
        (np.zeros((0, 2)), [2], 0, ValueError, "^column 2 outside n_features=2$"),
        (
            np.zeros((1, 2), dtype=np.float32),
            [0],
            0,
            TypeError,
            "^argument 'x': 'ndarray' object is not an instance of 'ndarray'$",
        ),
        (
            np.zeros(2),
            [0],
            0,
            TypeError,
            "^argument 'x': 'ndarray' object is not an instance of 'ndarray'$",
        ),
        (
            [[1.0, 2.0]],
            [0],
            0,
            TypeError,
            "^argument 'x': 'list' object is not an instance of 'ndarray'$",
        ),
        (
            np.zeros((1, 2), dtype=">f8"),
            [0],
            0,
            TypeError,
            "^argument 'x': 'ndarray' object is not an instance of 'ndarray'$",
        ),
        # The first argument that fails decides.
        (None, "01", -1, TypeError, "^argument 'x': "),
        (np.zeros((1, 2)), "01", 0, TypeError, "^argument 'cols': a str cannot be extracted"),
        (
            np.zeros((1, 2)),
            5,
            0,
            TypeError,
            "^argument 'cols': 'int' object is not an instance of 'Sequence'$",
        ),
        (np.zeros((1, 2)), [0.0], 0, TypeError, "^argument 'cols': "),
        (np.zeros((1, 2)), [0], 1.0, TypeError, "^argument 'hash_bins': "),
        (np.zeros((1, 2)), [0], "0", TypeError, "^argument 'hash_bins': "),
        # Integers out of range are OverflowErrors of their own, not renamed.
        (np.zeros((1, 2)), [0, -1], 0, OverflowError, "^(?!argument)"),
        (np.zeros((1, 2)), [2**64], 0, OverflowError, "^(?!argument)"),
        (np.zeros((1, 2)), [0], 2**63, OverflowError, "^(?!argument)"),
        (np.zeros((1, 2)), [0], -(2**63) - 1, OverflowError, "^(?!argument)"),
    ],
)
def test_hash_keys_refusals(x, cols, hash_bins, exception, message):
    with pytest.raises(exception, match=message) as info:
        pcf_hash_keys(x, cols, hash_bins)
    assert type(info.value) is exception


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((np.zeros((1, 1)), [0]), {}, r"^pcf_hash_keys\(\) missing 1 required positional argument"),
        ((np.zeros((1, 1)), [0], 0, 1), {}, r"^pcf_hash_keys\(\) takes 3 positional arguments"),
        ((np.zeros((1, 1)), [0], 0), {"x": 1}, r"^pcf_hash_keys\(\) got multiple values"),
        ((np.zeros((1, 1)), [0]), {"bins": 0}, r"^pcf_hash_keys\(\) got an unexpected keyword"),
    ],
)
def test_hash_keys_binding_errors_come_before_conversion(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        pcf_hash_keys(*args, **kwargs)


def test_a_conversion_that_resizes_the_matrix_is_read_after_it():
    # The items of cols run Python code; the matrix must be looked at only afterwards.
    x = np.ones((1000, 2))

    class Shrinking:
        def __index__(self):
            x.resize((1, 2), refcheck=False)
            return 0

    assert pcf_hash_keys(x, [Shrinking()], 0).tolist() == [1]


def test_a_conversion_that_changes_a_dtype_is_refused():
    x = np.ones((4, 2))

    class Retyping:
        def __index__(self):
            x.dtype = np.float32  # now (4, 4) float32 over the same bytes
            return 0

    with pytest.raises(TypeError, match="^argument 'x': 'ndarray' object is not an instance"):
        pcf_hash_keys(x, [Retyping()], 0)

    k = keys(1, 2, 3)

    class RetypingFloat:
        def __float__(self):
            k.dtype = np.int32
            return 1.0

    with pytest.raises(TypeError, match="^argument 'keys_apply': 'ndarray' object is not an"):
        pcf_posterior_apply(keys(1), keys(0), k, 2, RetypingFloat(), [0.5, 0.5])


@pytest.mark.parametrize("n_rows", [2**45, 2**59])
def test_a_result_too_large_for_memory_is_a_memory_error(n_rows):
    x = np.broadcast_to(np.ones((1, 1)), (n_rows, 1))
    with pytest.raises(MemoryError):
        pcf_hash_keys(x, [0], 0)


def beyond_memory_rows(n_cols):
    """A row count whose float64 result of n_cols columns is half again the machine's memory."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    return memory * 3 // 2 // (8 * n_cols) + 1


# A result larger than the machine's memory may well be granted by a system that overcommits,
# which would then end the process while the result is filled: it is refused before allocating.
@pytest.mark.parametrize("which", ["apply", "oof apply rows", "oof fit rows"])
def test_a_posterior_beyond_physical_memory_is_a_memory_error(which):
    k = 3000
    n = beyond_memory_rows(k + 3)
    prior = np.full(k, 1.0 / k)
    small = np.zeros(4, dtype=np.int64)
    big = np.zeros(n, dtype=np.int64)
    with pytest.raises(MemoryError, match=r"^cannot allocate a result of \d+ x 3003 values \("):
        if which == "apply":
            pcf_posterior_apply(small, small, big, k, 1.0, prior)
        elif which == "oof apply rows":
            pcf_posterior_oof_apply(small, small, small, big, k, 1.0, prior)
        else:
            pcf_posterior_oof_apply(big, big, big, small, k, 1.0, prior)


def test_a_posterior_within_physical_but_beyond_free_memory_is_a_memory_error():
    # Every byte of physical memory: some of it is always in use (this very process holds
    # some), so such a result could never be filled, though it does not exceed the machine.
    k = 3000
    n = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // (8 * (k + 3))
    prior = np.full(k, 1.0 / k)
    small = np.zeros(4, dtype=np.int64)
    with pytest.raises(MemoryError, match=r"bytes of memory this machine has free\)$"):
        pcf_posterior_apply(small, small, np.zeros(n, dtype=np.int64), k, 1.0, prior)


# ---------------------------------------------------------------------------------------------
# pcf_posterior_apply


def rows_equal(actual, expected):
    assert actual.tolist() == [list(map(float, row)) for row in expected]


PRIOR_ROW = (0.5, 0.5, 0.0, 0.0, 0.0)
KEY7 = (0.625, 0.375, 1.3862943611198906, 0.75, 0.03158394240196316)


@pytest.mark.parametrize(
    "keys_fit,y_fit,keys_apply,n_classes,alpha,prior,expected",
    [
        ((7, 7, 7), (0, 0, 1), (7, 5), 2, 1.0, (0.5, 0.5), [KEY7, PRIOR_ROW]),
        ((3, 3), (0, 0), (3,), 2, 0, (0.5, 0.5),
         [(1.0, 0.0, 1.0986122886681096, 1.0, 0.6931471805599108)]),
        ((1,), (0,), (1,), 3, 2, [0.2, 0.3, 0.5],
         [(0.4666666666666666, 0.19999999999999998, 0.3333333333333333, 0.6931471805599453,
           0.3333333333333333, -0.014104022266834715)]),
        ((), (), (1, 2), 2, 1.0, np.array([0.5, 0.5]), [PRIOR_ROW, PRIOR_ROW]),
    ],
)
def test_posterior_rows_of_known_sets(keys_fit, y_fit, keys_apply, n_classes, alpha, prior,
                                      expected):
    result = pcf_posterior_apply(keys(*keys_fit), keys(*y_fit), keys(*keys_apply), n_classes,
                                 alpha, prior)
    check_fresh_result(result, np.float64, (len(keys_apply), n_classes + 3))
    rows_equal(result, expected)


def test_no_apply_keys_give_an_empty_matrix():
    result = pcf_posterior_apply(keys(1), keys(0), keys(), 4, 1.0, [0.25] * 4)
    check_fresh_result(result, np.float64, (0, 7))


def test_argument_kinds_by_keyword_and_other_integer_types():
    fit = np.array([7, 7, 7], dtype=np.longlong)
    result = pcf_posterior_apply(
        global_prior=(0.5, 0.5), alpha=np.float32(1.0), n_classes=np.uint8(2), keys_apply=fit[:1],
        y_fit=keys(0, 0, 1), keys_fit=fit)
    rows_equal(result, [KEY7])


def test_one_array_may_be_passed_twice():
    k = keys(7, 7, 7)
    rows_equal(pcf_posterior_apply(k, keys(0, 0, 1), k, 2, 1.0, [0.5, 0.5]), [KEY7] * 3)


def test_empty_views_of_any_stride_pass():
    empty = np.zeros(8, dtype=np.int64)[::2][:0]
    result = pcf_posterior_apply(empty, empty, empty, 2, 1.0, [0.5, 0.5])
    assert result.shape == (0, 5)


def test_nan_alpha_and_prior_are_used_as_given():
    result = pcf_posterior_apply(keys(1), keys(0), keys(1, 2), 2, NAN, [NAN, 0.5])
    assert all(math.isnan(v) for v in result[0, :2])
    assert result[0, 2] == math.log1p(1.0)
    assert result[0, 3] == 0.0  # no confidence where alpha + N is NaN
    assert math.isnan(result[0, 4])
    assert math.isnan(result[1, 0]) and result[1, 1] == 0.5
    assert result[1, 2:4].tolist() == [0.0, 0.0] and math.isnan(result[1, 4])


def strided(*values):
    """A view of every second element: not one block of memory."""
    return np.repeat(keys(*values), 2)[::2]


def misaligned(*values):
    raw = np.zeros(8 * len(values) + 1, dtype=np.uint8)
    view = raw[1:].view(np.int64)
    view[:] = values
    return view


@pytest.mark.parametrize(
    "args,exception,message",
    [
        ((keys(0, 3), keys(0, 3), keys(1), 3, 1.0, [0.2, 0.3, 0.5]), ValueError,
         r"^label 3 outside \[0, 3\)$"),
        ((keys(0, 1), keys(0, -1), keys(1), 3, 1.0, [0.2, 0.3, 0.5]), ValueError,
         r"^label -1 outside \[0, 3\)$"),
        # n_classes 0 fails before the lengths are compared.
        ((keys(1, 2, 3), keys(0, 1), keys(1), 0, 1.0, []), ValueError,
         "^n_classes must be positive$"),
        ((keys(1), keys(0), keys(1), 2, 1.0, [1.0]), ValueError,
         "^global_prior length must equal n_classes$"),
        ((keys(1, 2, 3), keys(0, 1), keys(1), 2, 1.0, [0.5, 0.5]), ValueError,
         "^keys_fit and y_fit must have the same length$"),
        ((strided(1, 2), keys(0), keys(1), 2, 1.0, [0.5, 0.5]), TypeError, CONTIGUITY),
        ((keys(1), misaligned(0), keys(1), 2, 1.0, [0.5, 0.5]), TypeError, CONTIGUITY),
        ((keys(1), keys(0), strided(1, 2), 2, 1.0, [0.5, 0.5]), TypeError, CONTIGUITY),
        ((keys(1), keys(0), keys(1, 2)[::-1], 2, 1.0, [0.5, 0.5]), TypeError, CONTIGUITY),
        ((keys(1), np.array([0.0]), keys(1), 2, 1.0, [0.5, 0.5]), TypeError,
         "^argument 'y_fit': 'ndarray' object is not an instance of 'ndarray'$"),
        ((np.array([1], dtype=np.int32), keys(0), keys(1), 2, 1.0, [0.5, 0.5]), TypeError,
         "^argument 'keys_fit': 'ndarray' object is not an instance of 'ndarray'$"),
        ((np.array([1], dtype=np.uint64), keys(0), keys(1), 2, 1.0, [0.5, 0.5]), TypeError,
         "^argument 'keys_fit': "),
        ((keys(1).astype(">i8"), keys(0), keys(1), 2, 1.0, [0.5, 0.5]), TypeError,
         "^argument 'keys_fit': "),
        ((keys(1), keys(0), keys(1, 2).reshape(1, 2), 2, 1.0, [0.5, 0.5]), TypeError,
         "^argument 'keys_apply': "),
        ((keys(1), keys(0), [1], 2, 1.0, [0.5, 0.5]), TypeError,
         "^argument 'keys_apply': 'list' object is not an instance of 'ndarray'$"),
        ((keys(1), keys(0), keys(1), -1, 1.0, [0.5, 0.5]), OverflowError, "^(?!argument)"),
        ((keys(1), keys(0), keys(1), 2.0, 1.0, [0.5, 0.5]), TypeError, "^argument 'n_classes': "),
        ((keys(1), keys(0), keys(1), 2, "1", [0.5, 0.5]), TypeError, "^argument 'alpha': "),
        ((keys(1), keys(0), keys(1), 2, 1.0, "ab"), TypeError,
         "^argument 'global_prior': a str cannot be extracted"),
        ((keys(1), keys(0), keys(1), 2, 1.0, 0.5), TypeError,
         "^argument 'global_prior': 'float' object is not an instance of 'Sequence'$"),
        ((keys(1), keys(0), keys(1), 2, 1.0, [0.5, None]), TypeError,
         "^argument 'global_prior': "),
    ],
)
def test_posterior_refusals(args, exception, message):
    with pytest.raises(exception, match=message) as info:
        pcf_posterior_apply(*args)
    assert type(info.value) is exception


def test_posterior_binding_errors_name_the_function():
    with pytest.raises(TypeError, match=r"^pcf_posterior_apply\(\) missing 6 required"):
        pcf_posterior_apply()
    with pytest.raises(TypeError, match=r"^pcf_posterior_oof_apply\(\) missing 1 required"):
        pcf_posterior_oof_apply(keys(), keys(), keys(), keys(), 2, 1.0)


# ---------------------------------------------------------------------------------------------
# pcf_posterior_oof_apply

ZEROS = (0.0,) * 5
KEY7_OUTSIDE = (0.16666666666666666, 0.8333333333333334, 1.0986122886681096, 0.6666666666666666,
                0.24258597169364066)
FIT = (keys(7, 7, 7, 7, 9), keys(0, 0, 1, 1, 0))


def test_out_of_fold_rows_of_a_known_set():
    result = pcf_posterior_oof_apply(*FIT, keys(0, 0, 1, -1, 1), keys(7, 5), 2, 1.0, [0.5, 0.5])
    assert type(result) is tuple and len(result) == 2
    out_of_fold, apply = result
    check_fresh_result(out_of_fold, np.float64, (5, 5))
    check_fresh_result(apply, np.float64, (2, 5))
    rows_equal(out_of_fold, [KEY7_OUTSIDE, KEY7_OUTSIDE, KEY7, ZEROS, PRIOR_ROW])
    rows_equal(apply, [(0.5, 0.5, 1.6094379124341003, 0.8, 0.0), PRIOR_ROW])


def test_fold_ids_are_only_labels():
    k, y, apply = keys(7, 7, 7), keys(0, 0, 1), keys(7)
    sparse = pcf_posterior_oof_apply(k, y, keys(5, 1000000, 5), apply, 2, 1.0, [0.5, 0.5])
    dense = pcf_posterior_oof_apply(k, y, keys(0, 1, 0), apply, 2, 1.0, [0.5, 0.5])
    assert sparse[0].tolist() == dense[0].tolist()
    assert sparse[1].tolist() == dense[1].tolist()


def test_rows_outside_every_fold_get_zeros_and_still_count():
    folds = keys(-1, -1, -5, -1, -2)
    out_of_fold, apply = pcf_posterior_oof_apply(*FIT, folds, keys(7, 5, 9), 2, 1.0, [0.5, 0.5])
    assert out_of_fold.tolist() == [list(ZEROS)] * 5
    assert apply.tolist() == pcf_posterior_apply(*FIT, keys(7, 5, 9), 2, 1.0, [0.5, 0.5]).tolist()


def test_one_fold_for_all_gives_prior_rows():
    out_of_fold, _ = pcf_posterior_oof_apply(*FIT, keys(3, 3, 3, 3, 3), keys(), 2, 1.0, [0.5, 0.5])
    rows_equal(out_of_fold, [PRIOR_ROW] * 5)


def test_empty_fit_set():
    out_of_fold, apply = pcf_posterior_oof_apply(keys(), keys(), keys(), keys(4), 2, 1.0,
                                                 [0.5, 0.5])
    check_fresh_result(out_of_fold, np.float64, (0, 5))
    rows_equal(apply, [PRIOR_ROW])


@pytest.mark.parametrize(
    "args,exception,message",
    [
        ((*FIT, keys(0, 0, 1, 1), keys(7), 2, 1.0, [0.5, 0.5]), ValueError,
         "^keys_fit, y_fit, and fold_ids must have the same length$"),
        ((FIT[0], keys(0, 0, 1), keys(0, 0, 1, 1, 0), keys(7), 2, 1.0, [0.5, 0.5]), ValueError,
         "^keys_fit, y_fit, and fold_ids must have the same length$"),
        # The layout of every array is checked before the lengths.
        ((*FIT, keys(0, 0), strided(7, 5), 2, 1.0, [0.5, 0.5]), TypeError, CONTIGUITY),
        ((*FIT, strided(0, 0, 1), keys(7), 2, 1.0, [0.5, 0.5]), TypeError, CONTIGUITY),
        ((FIT[0], keys(0, 0, 1, 1, 2), keys(0, 0, 1, -1, 1), keys(7), 2, 1.0, [0.5, 0.5]),
         ValueError, r"^label 2 outside \[0, 2\)$"),
        ((FIT[0], keys(0, 0, 1, 2, 0), keys(0, 0, 1, -1, 1), keys(7), 2, 1.0, [0.5, 0.5]),
         ValueError, r"^label 2 outside \[0, 2\)$"),
        ((*FIT, keys(0, 0), strided(7, 5), 0, 1.0, [0.5, 0.5]), ValueError,
         "^n_classes must be positive$"),
        ((*FIT, keys(0, 0, 1, -1, 1), keys(7), 2, 1.0, [0.5, 0.5, 0.0]), ValueError,
         "^global_prior length must equal n_classes$"),
        ((*FIT, np.zeros(5), keys(7), 2, 1.0, [0.5, 0.5]), TypeError, "^argument 'fold_ids': "),
        ((*FIT, keys(0, 0, 1, -1, 1), keys(7), -2, 1.0, [0.5, 0.5]), OverflowError,
         "^(?!argument)"),
    ],
)
def test_out_of_fold_refusals(args, exception, message):
    with pytest.raises(exception, match=message) as info:
        pcf_posterior_oof_apply(*args)
    assert type(info.value) is exception

