"""Zerlo.pruning_index and Zerlo.column_summaries over stored index files."""

import math

import numpy as np
import pytest
from binding_fixtures import conv, store  # noqa: F401 (fixtures)

INT, UINT, FLOAT, BYTES, TS = range(5)
ARRAY, GLOBAL, ARRAY_ATTR = range(3)


@pytest.fixture
def three(store, tmp_path, conv):
    """A store with datasets a, b, c and a function writing its "pruning.idx"."""
    for name in "abc":
        store.create_dataset(name)

    def write(rows, columns, epoch=0):
        data = conv.encode_pruning_index(rows, epoch, columns)
        (tmp_path / "store" / "pruning.idx").write_bytes(data)

    return store, write


def stats(lo, hi, rows=1, nulls=0):
    return (lo, hi, rows, nulls)


def test_column_arrays(three):
    store, write = three
    write(3, [(ARRAY, "x", "", {0: stats((INT, 5), (INT, 9), 10, 1),
                                1: stats((INT, -3), (INT, 4), 5, 0)})])
    result = store.pruning_index(arrays=["x"])
    assert result["rows"] == 3
    assert result["datasets"] == ["a", "b", "c"]
    assert result["live"].tolist() == [True, True, True]
    column = result["columns"]["x"]
    assert list(column) == ["present", "stats_valid", "row_count", "null_count", "min", "max"]
    expected = {
        "present": ([True, True, False], np.bool_),
        "stats_valid": ([True, True, False], np.bool_),
        "row_count": ([10, 5, 0], np.uint64),
        "null_count": ([1, 0, 0], np.uint64),
        "min": ([5, -3, 0], np.int64),
        "max": ([9, 4, 0], np.int64),
    }
    for key, (values, dtype) in expected.items():
        array = column[key]
        assert array.dtype == dtype and array.ndim == 1
        assert array.tolist() == values
        assert array.flags.owndata and array.flags.writeable


@pytest.mark.parametrize(
    "rows_stats, kind, values",
    [
        ({0: stats((UINT, 7), (UINT, 8)), 1: stats((INT, -3), (INT, -1)),
          2: stats((INT, 4), (INT, 6))}, np.uint64, [7, 0, 4]),
        ({0: stats((UINT, 7), (UINT, 8)), 1: stats((TS, 5), (TS, 6))}, np.uint64, [7, 0, 0]),
        ({0: stats((FLOAT, 1.5), (FLOAT, 2.5)), 1: stats((INT, -2), (INT, 3)),
          2: stats((UINT, 2**64 - 1), (UINT, 2**64 - 1))}, np.float64, [1.5, -2.0, 2.0**64]),
        ({0: stats((FLOAT, 1.5), (FLOAT, 2.5))}, np.float64, [1.5, math.nan, math.nan]),
        ({0: stats((TS, 10**18), (TS, 10**18 + 1))}, np.int64, [10**18, 0, 0]),
        ({}, np.int64, [0, 0, 0]),
        ({1: (None, None, 3, 3)}, np.int64, [0, 0, 0]),
    ],
)
def test_statistics_conversion(three, rows_stats, kind, values):
    store, write = three
    write(3, [(ARRAY, "x", "", rows_stats)])
    minimum = store.pruning_index(["x"])["columns"]["x"]["min"]
    assert minimum.dtype == kind
    np.testing.assert_array_equal(minimum, np.array(values, dtype=kind))


def test_byte_statistics_give_lists(three):
    store, write = three
    write(3, [(ARRAY, "s", "", {0: stats((BYTES, b"a"), (BYTES, b"z")),
                                1: stats((INT, 1), (INT, 2))})])
    column = store.pruning_index(["s"])["columns"]["s"]
    assert column["min"] == [b"a", None, None]
    assert column["max"] == [b"z", None, None]


def test_present_without_statistics(three):
    store, write = three
    write(3, [(ARRAY, "p", "", {1: (None, None, 3, 2)})])
    column = store.pruning_index(["p"])["columns"]["p"]
    assert column["present"].tolist() == [False, True, False]
    assert column["stats_valid"].tolist() == [False, False, False]
    assert column["row_count"].tolist() == [0, 3, 0]
    assert column["null_count"].tolist() == [0, 2, 0]


def test_labels_and_request_order(three):
    store, write = three
    write(3, [
        (ARRAY, "x", "", {0: stats((INT, 1), (INT, 1))}),
        (GLOBAL, "x", "", {1: stats((INT, 2), (INT, 2))}),
        (ARRAY_ATTR, "a", "k", {2: stats((INT, 3), (INT, 3))}),
        (ARRAY, "a:k", "", {0: stats((INT, 4), (INT, 4))}),
        (ARRAY, "y", "", {0: stats((INT, 5), (INT, 5))}),
    ])
    result = store.pruning_index(arrays=["y", "x", "missing", "x"], global_attrs=["x"])
    assert list(result["columns"]) == ["y", "x"]
    assert result["columns"]["x"]["min"].tolist() == [0, 2, 0]
    result = store.pruning_index(arrays=["a:k"], array_attrs=[("a", "k")])
    assert list(result["columns"]) == ["a:k"]
    assert result["columns"]["a:k"]["min"].tolist() == [0, 0, 3]
    assert list(store.pruning_index(array_attrs=[("a", "k")])["columns"]) == ["a:k"]


def test_rows_datasets_and_live_follow_the_catalogue(three):
    store, write = three
    write(2, [])
    store.delete_dataset("b")
    result = store.pruning_index()
    assert result["rows"] == 2
    assert result["datasets"] == ["a", None]
    assert result["live"].tolist() == [True, False, True]


def test_stale_index(three):
    store, write = three
    write(3, [(ARRAY, "x", "", {})], epoch=5)
    message = ("object store error: pruning index is newer than this store object's catalogue: "
               "epoch 5 but metadata is at 0; open the store again once another store object's "
               "flush is done, or, if none is under way, flush or compact the store to rebuild it")
    with pytest.raises(RuntimeError) as info:
        store.pruning_index(["x"])
    assert info.value.args == (message,)
    with pytest.raises(RuntimeError) as info:
        store.column_summaries()
    assert info.value.args == (message,)


def test_column_summaries(three):
    store, write = three
    write(3, [
        (ARRAY, "x", "", {0: stats((INT, -5), (INT, 9)), 1: stats((INT, 2), (INT, 20))}),
        (GLOBAL, "x", "", {1: stats((FLOAT, 0.5), (FLOAT, 1.5))}),
        (ARRAY_ATTR, "a", "k", {2: stats((BYTES, b"b"), (BYTES, b"c"))}),
        (ARRAY, "t", "", {0: stats((TS, 7), (TS, 8))}),
        (ARRAY, "u", "", {0: stats((UINT, 2**64 - 1), (UINT, 2**64 - 1))}),
        (ARRAY, "e", "", {1: (None, None, 3, 0)}),
    ])
    summaries = store.column_summaries()
    assert list(summaries) == ["x", "a:k", "t", "u", "e"]
    assert summaries["x"] == {"present_count": 1, "min": 0.5, "max": 1.5}
    assert summaries["a:k"] == {"present_count": 1, "min": b"b", "max": b"c"}
    assert summaries["t"] == {"present_count": 1, "min": 7, "max": 8}
    assert summaries["u"] == {"present_count": 1, "min": 2**64 - 1, "max": 2**64 - 1}
    assert summaries["e"] == {"present_count": 1, "min": None, "max": None}
    assert list(summaries["x"]) == ["present_count", "min", "max"]
