"""Zerlo.read_array_across and read_array_across_stacked: one window from many datasets."""

import re
import threading

import numpy as np
import pytest

from zerlo import _zerlo
from binding_fixtures import store  # noqa: F401 (fixture)

Zerlo = _zerlo.Zerlo

NUMERIC = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
           "float32", "float64"]
TYPES = NUMERIC + ["timestamp"]
FORMS = ["list", "stacked"]


def declared(dtype):
    return "timestamp_ns" if dtype == "timestamp" else dtype


def block(dtype, number, shape=(2, 3)):
    """The values dataset `number` holds: distinct per dataset."""
    n = int(np.prod(shape, dtype=np.int64))
    values = number * 10 + np.arange(1, n + 1)
    if dtype == "timestamp":
        return (values.astype(np.int64) * 1_000_000_007).reshape(shape)
    return values.astype(dtype).reshape(shape)


def as_read(dtype, array):
    return array.view("datetime64[ns]") if dtype == "timestamp" else array


def add(store, name, dtype, number, shape=(2, 3)):
    view = store.create_dataset(name)
    view.define_array("x", declared(dtype), [f"d{i}" for i in range(len(shape))], list(shape))
    view.write_array("x", [0] * len(shape), block(dtype, number, shape))
    return view


def read(store, form, *args, **kwargs):
    method = store.read_array_across if form == "list" else store.read_array_across_stacked
    return method(*args, **kwargs)


@pytest.mark.parametrize("dtype", TYPES)
def test_list_in_caller_order_with_gaps(store, dtype):
    add(store, "a", dtype, 1)
    store.create_dataset("lacks")
    add(store, "c", dtype, 2)
    add(store, "gone", dtype, 3)
    store.delete_dataset("gone")
    got = store.read_array_across("x", ["a", "lacks", "unknown", "c", "gone", "a"])
    assert isinstance(got, list) and len(got) == 6
    assert [g is None for g in got] == [False, True, True, False, True, False]
    for entry, number in ((got[0], 1), (got[3], 2), (got[5], 1)):
        assert entry.dtype == as_read(dtype, block(dtype, 0)).dtype
        assert entry.flags.writeable and entry.flags.c_contiguous
        np.testing.assert_array_equal(entry, as_read(dtype, block(dtype, number)))
    assert not np.shares_memory(got[0], got[5])


@pytest.mark.parametrize("dtype", TYPES)
def test_stacked_rows_in_caller_order(store, dtype):
    add(store, "a", dtype, 1)
    add(store, "b", dtype, 2)
    got = store.read_array_across_stacked("x", ("b", "a", "b"), [0, 1], (9, 9))
    assert got.shape == (3, 2, 2)
    assert got.flags.writeable and got.flags.c_contiguous
    expected = np.stack([block(dtype, n)[:, 1:] for n in (2, 1, 2)])
    np.testing.assert_array_equal(got, as_read(dtype, expected))
    if dtype == "timestamp":
        assert got.dtype == np.dtype("datetime64[ns]")
        assert got.base.dtype == np.int64
        np.testing.assert_array_equal(got.view(np.int64), expected)
    got[0, 0, 0] = got[1, 0, 0]  # the caller's own memory


@pytest.mark.parametrize("form", FORMS)
def test_windows_past_the_end_and_rank_zero(store, form):
    add(store, "a", "int16", 1)
    add(store, "b", "int16", 2)
    got = read(store, form, "x", ["a", "b"], start=[5, 1], shape=[1, 1])
    if form == "list":
        assert [g.shape for g in got] == [(0, 1), (0, 1)]
        assert all(g.dtype == np.int16 for g in got)
    else:
        assert got.shape == (2, 0, 1) and got.dtype == np.int16
    s = store.create_dataset("s")
    s.define_array("y", "uint64", [], [])
    s.write_array("y", [], np.array(7, dtype=np.uint64))
    scalars = read(store, form, "y", ["s", "s"])
    if form == "list":
        assert [g.shape for g in scalars] == [(), ()]
        assert [int(g) for g in scalars] == [7, 7]
    else:
        assert scalars.shape == (2,) and scalars.tolist() == [7, 7]


def test_element_type_of_the_first_listed_declaring_dataset(store):
    add(store, "a", "int32", 1)
    add(store, "b", "int64", 2)
    add(store, "c", "int64", 3)
    got = store.read_array_across("x", ["missing", "b", "c"])
    assert got[1].dtype == np.int64
    np.testing.assert_array_equal(got[2], block("int64", 3))
    assert store.read_array_across_stacked("x", ["c", "b"]).dtype == np.int64
    for form in FORMS:
        with pytest.raises(RuntimeError) as e:
            read(store, form, "x", ["b", "a"])
        assert str(e.value) == "tavrin error: dtype mismatch: expected Int64, got Int32"


@pytest.mark.parametrize("form", FORMS)
def test_errors_and_their_order(store, form):
    add(store, "a", "float32", 1)
    add(store, "b", "float32", 2, shape=(3, 2))
    add(store, "t", "float32", 3)
    store.open_dataset("t").define_array("s", "string", ["i"], [2])
    store.create_dataset("other").define_array("y", "int8", ["i"], [2])
    method = f"read_array_across{'' if form == 'list' else '_stacked'}"
    cases = [
        (lambda: read(store, form, "nothing", []), ValueError, "dataset_names is empty"),
        (lambda: read(store, form, "nothing", "a"), TypeError, "argument 'dataset_names': "),
        (lambda: read(store, form, "x", ["a"], start="0"), TypeError, "argument 'start': "),
        (lambda: read(store, form, "x", ["a"], shape=[-1]), OverflowError,
         "can't convert negative int to unsigned"),
        (lambda: read(store, form, 5, ["a"]), TypeError, "argument 'array': "),
        (lambda: read(store, form, "x", ["a", 5]), TypeError, "argument 'dataset_names': "),
        (lambda: read(store, form, "nothing", ["a"]), KeyError, "'array not found: nothing'"),
        (lambda: read(store, form, "s", ["t"]), NotImplementedError,
         f"{method} does not support dtype String"),
        (lambda: read(store, form, "y", ["a", "t"]), KeyError,
         "'array not found: y'" if form == "list" else "'array not found: y (in dataset a)'"),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as e:
            call()
        assert str(e.value).startswith(text), (kind, text, str(e.value))
    # Deleted, unknown and lacking names: gaps in the list, refusals naming them when stacked.
    store.delete_dataset("t")
    if form == "list":
        got = store.read_array_across("x", ["t", "a", "zz", "other"])
        assert [g is None for g in got] == [True, False, True, True]
    else:
        for names, missing in ((["a", "t", "zz"], "t"), (["a", "zz", "t"], "zz"),
                               (["a", "other"], "other")):
            with pytest.raises(KeyError) as e:
                store.read_array_across_stacked("x", names)
            assert str(e.value) == f"'array not found: x (in dataset {missing})'"
        with pytest.raises(RuntimeError) as e:
            store.read_array_across_stacked("x", ["a", "b"])
        assert str(e.value) == ("internal error: per-dataset read of b returned shape [3, 2] "
                                "where the first dataset's is [2, 3]")


@pytest.mark.parametrize("form", FORMS)
def test_index_like_start_and_shape(store, form):
    add(store, "a", "uint8", 1)
    got = read(store, form, "x", ["a"], np.array([1, 0]), (np.int64(1), 2))
    assert got[0].tolist() == [[14, 15]]
    got = read(store, form, "x", ["a"], start=b"\x00\x02", shape=None)
    assert got[0].tolist() == [[13], [16]]


@pytest.mark.parametrize("form", FORMS)
def test_threads_read_at_once(store, form):
    names = [f"d{i}" for i in range(24)]
    for i, name in enumerate(names):
        add(store, name, "float64", i)
    expected = np.stack([block("float64", i) for i in range(24)])
    failures = []

    def run():
        for _ in range(20):
            got = read(store, form, "x", names)
            got = np.stack(got) if form == "list" else got
            if not np.array_equal(got, expected):
                failures.append(got)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_signatures():
    assert Zerlo.read_array_across.__text_signature__ == (
        "($self, array, dataset_names, start=None, shape=None)")
    assert Zerlo.read_array_across_stacked.__text_signature__ == (
        "($self, array, dataset_names, start=None, shape=None)")
    assert "None" in Zerlo.read_array_across.__doc__
    assert "len(dataset_names)" in Zerlo.read_array_across_stacked.__doc__


def test_windows_whose_sum_memory_cannot_hold_are_refused_before_reading(store):
    # Each window alone could be allocated; together they exceed any machine's memory (and,
    # in the second case, what one allocation can address).
    names = []
    for k in range(300):
        store.create_dataset(f"d{k}").define_array("col", "f64", ["i"], [2**32 - 1])
        names.append(f"d{k}")
    with pytest.raises(MemoryError) as e:
        store.read_array_across("col", names)
    assert re.fullmatch(
        r'tavrin error: I/O error: the windows of 300 datasets of array "col" hold '
        r"10307921508000 bytes, "
        r"more than the \d+ bytes of memory",
        str(e.value),
    )
    for k in range(3):
        store.create_dataset(f"w{k}").define_array("wide", "f64", ["i", "j"], [2**32 - 1] * 2)
    with pytest.raises(MemoryError) as e:
        store.read_array_across("wide", ["w0", "w1", "w2"], [0, 0], [2**32 - 1, 2**31])
    assert str(e.value) == (
        'tavrin error: I/O error: the windows of 3 datasets of array "wide" are too large to '
        "allocate"
    )
    # A window that alone cannot be allocated names its dataset.
    with pytest.raises(MemoryError) as e:
        store.read_array_across_stacked("wide", ["w1", "w2"])
    assert str(e.value) == (
        "tavrin error: I/O error: cannot allocate 2^64 bytes or more for a slice of shape "
        '[4294967295, 4294967295] of array "wide" of dataset "w1"'
    )
    # Windows cut small read as usual.
    got = store.read_array_across("col", names[:2], [0], [3])
    assert [a.tolist() for a in got] == [[0.0] * 3, [0.0] * 3]
