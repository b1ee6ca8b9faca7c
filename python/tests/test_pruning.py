"""Zerlo.pruning_index and Zerlo.column_summaries over stored index files."""

import math
import os
import re

import numpy as np
import pytest
from binding_fixtures import conv, store  # noqa: F401 (fixtures)

from zerlo import _zerlo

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
          2: stats((INT, 4), (INT, 6))}, np.int64, [7, -3, 4]),
        ({0: stats((UINT, 7), (UINT, 8)), 1: stats((TS, 5), (TS, 6))}, np.int64, [7, 5, 0]),
        ({0: stats((UINT, 2**64 - 1), (UINT, 2**64 - 1)), 1: stats((INT, 0), (INT, 1))},
         np.uint64, [2**64 - 1, 0, 0]),
        ({0: stats((FLOAT, 1.5), (FLOAT, 2.5)), 1: stats((INT, -2), (INT, 3)),
          2: stats((UINT, 2**64 - 1), (UINT, 2**64 - 1))}, np.float64,
         [1.5, -2.0, np.nextafter(2.0**64, 0)]),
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
    # The number row has no bound among bytes: its statistics are not valid.
    assert column["present"].tolist() == [True, True, False]
    assert column["stats_valid"].tolist() == [True, False, False]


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


# --- Columns whose rows hold statistics of several kinds --------------------------------------

# One array of each statistic kind: its dtype and values. The integers reach the ends of their
# 64-bit ranges, where a float64 cannot hold them.
SAMPLES = {
    "i8": ("i8", np.array([-100, -3], dtype=np.int8)),
    "i64": ("i64", np.array([-7, 2**63 - 1], dtype=np.int64)),
    "u64 small": ("u64", np.array([0, 5], dtype=np.uint64)),
    "u64": ("u64", np.array([3, 2**64 - 1], dtype=np.uint64)),
    "f64": ("f64", np.array([0.5, 2.5], dtype=np.float64)),
    "str": ("str", np.array(["abc", "xyz"], dtype=object)),
    "timestamp": ("timestamp_ns", np.array([-5, 10**18 + 1], dtype=np.int64)),
}
NUMERIC = {"i8", "i64", "u64 small", "u64", "f64"}
PAIRS = [(a, b) for i, a in enumerate(SAMPLES) for b in list(SAMPLES)[i:]]


def widens(a, b):
    """Whether the "error" policy accepts the two dtypes for one array."""
    return SAMPLES[a][0] == SAMPLES[b][0] or {a, b} <= NUMERIC or {a, b} == {"str", "timestamp"}


def holds_no_bound(sample, pair):
    """A row's statistics are not valid only where it holds numbers beside bytes."""
    return sample != "str" and "str" in pair


def check_bound(got, exact, side):
    """`got` is the row's bound: its dataset's own statistic, or the nearest float64 outside it
    where float64 cannot hold the statistic."""
    if isinstance(got, float) and not isinstance(exact, float):
        if side == "min":
            assert got <= exact and float(np.nextafter(got, math.inf)) > exact, (got, exact)
        else:
            assert got >= exact and float(np.nextafter(got, -math.inf)) < exact, (got, exact)
    else:
        assert got == exact and type(got) is type(exact), (got, exact)


def as_python(value):
    return value.item() if isinstance(value, np.generic) else value


@pytest.mark.parametrize("policy", ["error", "warn"])
@pytest.mark.parametrize("pair", PAIRS, ids=[f"{a}+{b}" for a, b in PAIRS])
def test_every_row_bound_holds_its_rows_values(tmp_path, policy, pair):
    store = _zerlo.Zerlo.create(tmp_path / "s", on_type_mismatch=policy)
    views = []
    for name, sample in zip("ab", pair):
        view = store.create_dataset(name)
        dtype, values = SAMPLES[sample]
        if policy == "error" and name == "b" and not widens(*pair):
            with pytest.raises(ValueError, match="^type mismatch for x: "):
                view.define_array("x", dtype, ["i"], [2])
            return
        view.define_array("x", dtype, ["i"], [2])
        view.write_array("x", [0], values)
        views.append(view)
    store.flush()

    column = store.pruning_index(arrays=["x"])["columns"]["x"]
    assert column["present"].tolist() == [True, True]
    row_bounds = []
    for row, (view, sample) in enumerate(zip(views, pair)):
        own = view.array_stats("x")
        assert own["row_count"] == 2
        if holds_no_bound(sample, pair):
            assert not column["stats_valid"][row]
            assert column["min"][row] is None and column["max"][row] is None
            continue
        assert column["stats_valid"][row]
        low, high = as_python(column["min"][row]), as_python(column["max"][row])
        check_bound(low, own["min"], "min")
        check_bound(high, own["max"], "max")
        row_bounds.append((low, high))

    summary = store.column_summaries()["x"]
    assert summary["present_count"] == 2
    if len(row_bounds) < 2:
        # A row without a bound leaves the column without one.
        assert (summary["min"], summary["max"]) == (None, None)
    else:
        assert summary["min"] == min(low for low, _ in row_bounds)
        assert summary["max"] == max(high for _, high in row_bounds)
        assert type(summary["min"]) is type(row_bounds[0][0])


def test_negative_bounds_beside_unsigned_ones_stay_negative(store):
    # The case of a filter "min < -5": the datasets holding -7 and -100 must not read 0.
    for name, dtype, values in [("u", "u64", np.array([0, 5], dtype=np.uint64)),
                                ("s", "i64", np.array([-7, 3], dtype=np.int64)),
                                ("n", "i8", np.array([-100, -3], dtype=np.int8))]:
        view = store.create_dataset(name)
        view.define_array("x", dtype, ["i"], [2])
        view.write_array("x", [0], values)
    store.flush()
    index = store.pruning_index(arrays=["x"])
    column = index["columns"]["x"]
    assert column["min"].dtype == np.int64 and column["max"].dtype == np.int64
    assert column["min"].tolist() == [0, -7, -100]
    assert column["max"].tolist() == [5, 3, -3]
    assert [index["datasets"][i] for i in np.flatnonzero(column["min"] < -5)] == ["s", "n"]
    assert store.column_summaries()["x"] == {"present_count": 3, "min": -100, "max": 5}


# --- What docs/pruning-index.md shows --------------------------------------------------------

PRUNING_DOC = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "pruning-index.md")


def doc_example(marker):
    """The code of docs/pruning-index.md's python block that follows the line
    "<!-- {marker} -->"."""
    with open(PRUNING_DOC, encoding="utf-8") as f:
        text = f.read()
    found = re.search(
        r"^<!-- " + re.escape(marker) + r" -->\n```python\n(.*?)^```$", text, re.M | re.S
    )
    assert found, f"no python block after the marker {marker!r} in docs/pruning-index.md"
    return found.group(1)


def run_doc_example(marker, directory, monkeypatch):
    """Runs the example as written, in `directory` (it makes its store at "mystore" there);
    returns its names."""
    monkeypatch.chdir(directory)
    scope = {"__name__": "__main__"}
    exec(doc_example(marker), scope)
    return scope


def add_temperature(store, name, values):
    view = store.create_dataset(name)
    view.define_array("temperature", "f64", ["time"], [len(values)])
    view.write_array("temperature", [0], np.array(values, dtype=np.float64))
    return view


def test_the_docs_pruning_example_finds_hot_datasets_beside_nan(tmp_path, monkeypatch):
    scope = run_doc_example("docs-example: pruning", tmp_path, monkeypatch)
    store = scope["store"]
    summary = store.column_summaries()["temperature"]
    # The trap the docs name: a NaN maximum fails every comparison.
    assert math.isnan(summary["max"]) and not summary["max"] > 30
    assert summary["min"] != summary["min"]  # the NaN with the sign bit set is the least
    column = store.pruning_index(arrays=["temperature"])["columns"]["temperature"]
    assert [bool(math.isnan(v)) for v in column["max"]] == [True, False, False, True, False, True]
    # "calm" holds a NaN with the sign bit set, as x86 arithmetic makes it (np.inf - np.inf).
    calm = store.open_dataset("calm").read_array("temperature")
    assert calm.view(np.uint64)[0] == 0xFFF8000000000000
    # 50 and 40 are found; "west" is kept for its NaN maximum alone; "calm" (maximum 2) and
    # "empty" (nothing written) are ruled out.
    assert scope["hot"] == ["north", "south", "west"]


@pytest.mark.parametrize("deleted_before_flush", [False, True])
def test_a_reused_row_shows_the_deleted_dataset_until_the_next_flush(store, deleted_before_flush):
    add_temperature(store, "a", [10.0, 50.0])
    add_temperature(store, "b", [40.0, 20.0])
    store.flush()
    store.delete_dataset("b")
    if deleted_before_flush:
        store.flush()
    store.create_dataset("b")  # nothing declared, nothing written
    assert store.dataset_row("b") == 1

    index = store.pruning_index(arrays=["temperature"])
    assert index["rows"] == 2 and index["datasets"] == ["a", "b"]
    assert index["live"].tolist() == [True, True]
    column = index["columns"]["temperature"]
    assert column["present"].tolist() == [True, True]
    assert column["stats_valid"].tolist() == [True, True]
    assert column["row_count"].tolist() == [2, 2]
    assert column["min"].tolist() == [10.0, 20.0]
    assert column["max"].tolist() == [50.0, 40.0]
    # Counted as the last flush stored it: live then, or deleted then.
    expected = {"present_count": 1, "min": 10.0, "max": 50.0} if deleted_before_flush else {
        "present_count": 2, "min": 10.0, "max": 50.0}
    assert store.column_summaries()["temperature"] == expected

    store.flush()
    index = store.pruning_index(arrays=["temperature"])
    assert index["datasets"] == ["a", "b"]
    column = index["columns"]["temperature"]
    assert column["present"].tolist() == [True, False]
    assert column["stats_valid"].tolist() == [True, False]
    assert column["row_count"].tolist() == [2, 0]
    assert math.isnan(column["max"][1])
    assert store.column_summaries()["temperature"] == {
        "present_count": 1, "min": 10.0, "max": 50.0}


def test_columns_nothing_holds_stay_until_compaction(store):
    a = add_temperature(store, "a", [1.0, 2.0])
    a.define_array("u", "i32", ["i"], [2])
    a.write_array("u", [0], np.array([3, 4], dtype=np.int32))
    a.set_array_attribute("u", "unit", "K")
    c = store.create_dataset("c")
    c.define_array("u", "i32", ["i"], [2])
    c.write_array("u", [0], np.array([5, 6], dtype=np.int32))
    store.flush()
    a.delete_array("u")
    store.delete_dataset("c")
    store.flush()
    assert store.list_arrays() == ["temperature"]
    assert list(store.merged_schema()["arrays"]) == ["temperature"]

    summaries = store.column_summaries()
    assert sorted(summaries) == ["temperature", "u", "u:unit"]
    assert summaries["u"] == {"present_count": 0, "min": None, "max": None}
    assert summaries["u:unit"] == {"present_count": 0, "min": None, "max": None}
    index = store.pruning_index(arrays=["u"], array_attrs=[("u", "unit")])
    assert index["datasets"] == ["a", None]
    assert index["live"].tolist() == [True, False]
    # The live row is recomputed; the deleted dataset's row keeps what it held.
    assert index["columns"]["u"]["present"].tolist() == [False, True]
    assert index["columns"]["u"]["max"].tolist() == [0, 6]
    assert index["columns"]["u:unit"]["present"].tolist() == [False, False]

    store.compact()
    assert list(store.column_summaries()) == ["temperature"]
    assert store.pruning_index(arrays=["u"])["columns"] == {}


# --- Labels: the array name, the key, or "array:key" -------------------------------------------


def test_a_dataset_attribute_with_a_colon_shares_the_label_of_an_array_attribute(store):
    for name in "abc":
        view = store.create_dataset(name)
        view.define_array("x", "f64", ["i"], [1])
        view.set_array_attribute("x", "unit", "K")
    d = store.create_dataset("d")
    d.set_attribute("x:unit", "K")
    d.set_attribute("plain", 1)
    store.flush()

    summaries = store.column_summaries()
    assert {"x:unit", "plain"} <= set(summaries)
    assert summaries["plain"]["present_count"] == 1
    # The request's later column holds the label, in the place of the first.
    index = store.pruning_index(global_attrs=["x:unit", "plain"], array_attrs=[("x", "unit")])
    columns = index["columns"]
    assert list(columns) == ["x:unit", "plain"]
    assert columns["x:unit"]["present"].tolist() == [True, True, True, False]
    assert columns["plain"]["present"].tolist() == [False, False, False, True]
    # Asked for in a call of its own, each comes back.
    alone = store.pruning_index(global_attrs=["x:unit"])["columns"]
    assert alone["x:unit"]["present"].tolist() == [False, False, False, True]


def test_attributes_of_arrays_with_colons_share_a_label_and_the_later_wins(store):
    for name in "abc":
        store.create_dataset(name).define_array("x", "f64", ["i"], [1])
        store.open_dataset(name).set_array_attribute("x", "a:b", 1)
    d = store.create_dataset("d")
    d.define_array("x:a", "f64", ["i"], [1])
    d.set_array_attribute("x:a", "b", 2)
    store.flush()

    assert "x:a:b" in store.column_summaries()
    columns = store.pruning_index(array_attrs=[("x", "a:b"), ("x:a", "b")])["columns"]
    assert list(columns) == ["x:a:b"]
    assert columns["x:a:b"]["present"].tolist() == [False, False, False, True]
    columns = store.pruning_index(array_attrs=[("x:a", "b"), ("x", "a:b")])["columns"]
    assert columns["x:a:b"]["present"].tolist() == [True, True, True, False]


def test_an_array_and_a_dataset_attribute_of_one_name_keep_one_column(store):
    # An array and a dataset attribute of one name; an array named "x:unit" beside the
    # attribute "unit" of the array "x".
    a = store.create_dataset("a")
    a.define_array("x", "f64", ["i"], [1])
    a.set_array_attribute("x", "unit", "K")
    b = store.create_dataset("b")
    b.set_attribute("x", 1)
    b.define_array("x:unit", "f64", ["i"], [1])
    b.write_array("x:unit", [0], np.array([1.5]))
    store.flush()
    index = store.pruning_index(arrays=["x", "x:unit"], global_attrs=["x"],
                                array_attrs=[("x", "unit")])
    # The one asked for last holds each label.
    assert list(index["columns"]) == ["x", "x:unit"]
    assert index["columns"]["x"]["present"].tolist() == [False, True]
    assert index["columns"]["x:unit"]["present"].tolist() == [True, False]
    assert set(store.column_summaries()) == {"x", "x:unit"}


def test_labels_follow_the_documented_rule(store):
    view = store.create_dataset("d")
    pairs = []
    for array in ["x", "x:a", "x:a:b", "y"]:
        view.define_array(array, "f64", ["i"], [1])
        for key in ["a", "b", "a:b", "a/b", "b/c:d", ":"]:
            view.set_array_attribute(array, key, 1)
            pairs.append((array, key))
    store.flush()
    columns = store.pruning_index(array_attrs=pairs)["columns"]
    # One entry per label, in the order of each label's first request.
    assert list(columns) == list(dict.fromkeys(f"{array}:{key}" for array, key in pairs))


# --- Nulls: what the statistics count --------------------------------------------------------


@pytest.mark.parametrize(
    "dtype, fill, values, stats",
    [
        ("f64", -5.0, [-5.0, 3.0], (2, 1, 3.0, 3.0)),
        ("i32", 0, [0, 3], (2, 1, 3, 3)),
        ("i32", None, [0, 3], (2, 0, 0, 3)),
        ("str", "", ["", "b"], (2, 1, b"b", b"b")),
        ("str", None, ["", "b"], (2, 0, b"", b"b")),
        ("f64", 1.0, [1.0, 1.0], (2, 2, None, None)),
        ("f64", 0.0, [-0.0, 2.0], (2, 1, 2.0, 2.0)),
    ],
)
def test_elements_equal_to_the_fill_value_are_nulls(store, dtype, fill, values, stats):
    view = store.create_dataset("d")
    view.define_array("v", dtype, ["i"], [len(values)], fill_value=fill)
    kind = object if dtype == "str" else {"f64": np.float64, "i32": np.int32}[dtype]
    view.write_array("v", [0], np.array(values, dtype=kind))
    store.flush()
    assert view.read_array("v").tolist() == values
    got = view.array_stats("v")
    assert (got["row_count"], got["null_count"], got["min"], got["max"]) == stats
    column = store.pruning_index(arrays=["v"])["columns"]["v"]
    assert column["null_count"].tolist() == [stats[1]]
    assert column["stats_valid"].tolist() == [stats[2] is not None]


def test_a_nan_fill_makes_every_nan_a_null(store):
    negative_nan = np.array([0xFFF8000000000000], dtype=np.uint64).view(np.float64)[0]
    for name, fill in [("filled", float("nan")), ("plain", None)]:
        view = store.create_dataset(name)
        view.define_array("v", "f64", ["i"], [4], fill_value=fill)
        view.write_array("v", [0], np.array([np.nan, negative_nan, 1.0, 2.0]))
    store.flush()
    filled = store.open_dataset("filled").array_stats("v")
    assert (filled["null_count"], filled["min"], filled["max"]) == (2, 1.0, 2.0)
    plain = store.open_dataset("plain").array_stats("v")
    assert plain["null_count"] == 0 and math.isnan(plain["min"]) and math.isnan(plain["max"])


@pytest.mark.parametrize(
    "fill, chunk, nulls, low",
    [
        # A chunk never written: its elements are nulls, with or without a fill value.
        (None, 2, 2, 0),
        (7, 2, 2, 1),
        # Unwritten elements of a written chunk read as the fill: nulls only where one is set.
        (None, 4, 0, 0),
        (7, 4, 2, 1),
    ],
)
def test_unwritten_elements(store, fill, chunk, nulls, low):
    view = store.create_dataset("d")
    view.define_array("v", "i32", ["i"], [4], chunk_shape=[chunk], fill_value=fill)
    view.write_array("v", [0], np.array([1 if fill else 0, 3], dtype=np.int32))
    store.flush()
    stats = view.array_stats("v")
    assert (stats["row_count"], stats["null_count"], stats["min"], stats["max"]) == (
        4, nulls, low, 3)


def test_the_docs_nulls_example_keeps_a_dataset_holding_the_fill_value(tmp_path, monkeypatch):
    scope = run_doc_example("docs-example: nulls", tmp_path, monkeypatch)
    assert scope["stats"] == {"row_count": 4, "null_count": 1, "min": 3.0, "max": 8.0}
    assert scope["fill"] == -5.0
    assert scope["negative"] == ["probe", "deep"]
    # The filter on "min" alone drops "probe", which holds -5.0.
    column = scope["column"]
    assert [bool(v < 0) for v in column["min"]] == [False, True, False]
