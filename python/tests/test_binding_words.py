"""The binding's words: each refusal with its exact class and text, the column labels of the
pruning index, the dimension names of a definition and the kind of a statistics column."""

import datetime
import struct

import numpy as np
import pytest

from zerlo import _zerlo

NEGATIVE = "can't convert negative int to unsigned"
TOO_LARGE = "int too big to convert"
INDEX = "corrupt or stale pruning index: "


@pytest.fixture
def store(tmp_path):
    """A store with dataset "d" declaring the int32 array "a" of 4 elements, its string array
    "s" of 2 and its timestamp array "t" of 2, all written and flushed."""
    store = _zerlo.Zerlo.create(tmp_path / "s")
    view = store.create_dataset("d")
    view.define_array("a", "i32", ["x"], [4])
    view.write_array("a", [0], np.arange(4, dtype=np.int32))
    view.define_array("s", "str", ["x"], [2])
    view.write_array("s", [0], np.array(["p", "q"]))
    view.define_array("t", "timestamp_ns", ["x"], [2])
    view.write_array("t", [0], np.array([1, 2], dtype=np.int64))
    store.flush()
    return store


def unchanged(store):
    view = store.open_dataset("d")
    return (view.list_arrays(), view.read_array("a").tolist(), view.read_array("s").tolist(),
            view.read_array("t").view(np.int64).tolist())


REFUSALS = [
    # fill_value of the wrong kind: the method's own conversion, no argument prefix.
    (lambda s, v: v.define_array("b", "i32", ["x"], [4], None, 1.0), TypeError,
     "fill_value for int32 array must be an int, got float"),
    (lambda s, v: v.define_array("b", "i8", ["x"], [4], None, True), TypeError,
     "fill_value for int8 array must be an int, got bool"),
    (lambda s, v: v.define_array("b", "u8", ["x"], [4], None, "1"), TypeError,
     "fill_value for uint8 array must be a non-negative int, got str"),
    (lambda s, v: v.define_array("b", "i64", ["x"], [4], None, np.int64(1)), TypeError,
     "fill_value for int64 array must be an int, got int64"),
    (lambda s, v: v.define_array("b", "f64", ["x"], [4], None, True), TypeError,
     "fill_value for float64 array must be a float or int, got bool"),
    (lambda s, v: v.define_array("b", "str", ["x"], [4], None, 1), TypeError,
     "fill_value for string array must be a str, got int"),
    (lambda s, v: v.define_array("b", "timestamp_ns", ["x"], [4], None,
                                 datetime.datetime(2020, 1, 1)), TypeError,
     "fill_value for timestamp_nanoseconds array must be an int, got datetime"),
    (lambda s, v: v.define_array("b", "bool", ["x"], [4], None, 1), TypeError,
     "fill_value for bool array must be a bool, got int"),
    # Negative or too large positions and sizes: the interpreter's OverflowError, unchanged.
    (lambda s, v: v.write_array("a", [-1], np.zeros(1, np.int32)), OverflowError, NEGATIVE),
    (lambda s, v: v.write_array("a", [2**64], np.zeros(1, np.int32)), OverflowError, TOO_LARGE),
    (lambda s, v: v.read_array("a", [-1]), OverflowError, NEGATIVE),
    (lambda s, v: v.read_array("a", None, [2**64]), OverflowError, TOO_LARGE),
    (lambda s, v: v.read_arrays(["a"], [0], [-1]), OverflowError, NEGATIVE),
    (lambda s, v: v.define_array("b", "i8", ["x"], [-1]), OverflowError, NEGATIVE),
    (lambda s, v: v.define_array("b", "i8", ["x"], [4], [2**64]), OverflowError, TOO_LARGE),
    (lambda s, v: s.read_array_across("a", ["d"], [-1]), OverflowError, NEGATIVE),
    (lambda s, v: s.read_array_across_stacked("a", ["d"], None, [-1]), OverflowError,
     NEGATIVE),
    # A block of another rank, or a region beyond the extent: the array file's error.
    (lambda s, v: v.write_array("a", [0, 0], np.zeros(1, np.int32)), RuntimeError,
     "tavrin error: invalid footer: 'd' has 1 dimensions but offset has 2 and data has 1"),
    (lambda s, v: v.write_array("a", [0], np.zeros((1, 1), np.int32)), RuntimeError,
     "tavrin error: invalid footer: 'd' has 1 dimensions but offset has 1 and data has 2"),
    (lambda s, v: v.write_array("a", [3], np.zeros(2, np.int32)), RuntimeError,
     "tavrin error: invalid footer: write region [3, 5) exceeds array size 4 on axis 0"),
    (lambda s, v: v.write_array("s", [1], np.array(["x", "y"])), RuntimeError,
     "tavrin error: invalid footer: write region [1, 3) exceeds array size 2 on axis 0"),
    # A geometry the array file cannot hold: the core's refusal, as the array file's error.
    (lambda s, v: v.define_array("b", "i8", ["x", "y"], [2, 3], [2]), RuntimeError,
     'tavrin error: serialization error: chunk shape of array "b" has 1 axes, its shape 2'),
    (lambda s, v: v.define_array("b", "i8", ["x"], [2], [0]), RuntimeError,
     'tavrin error: serialization error: chunk extent 0 on axis 0 of array "b", whose extent '
     "is 2"),
    # Data of another element type, a big-endian block included: nothing appended.
    (lambda s, v: v.write_array("a", [0], np.zeros(1, ">i4")), TypeError,
     'expected numpy ndarray with dtype int32 for array "a"'),
    (lambda s, v: v.write_array("a", [0], np.zeros(1, np.int64)), TypeError,
     'expected numpy ndarray with dtype int32 for array "a"'),
    (lambda s, v: v.write_array("t", [0], np.zeros(1, ">i8")), TypeError,
     "expected numpy ndarray with dtype int64 (use arr.view(np.int64) for datetime64[ns]) for "
     'array "t"'),
    # A str holding a lone surrogate is refused as a str.
    (lambda s, v: v.write_array("s", [0], np.array(["ok", "\ud800"], dtype=object)), TypeError,
     "string array element must be str or bytes, got 'str'"),
    (lambda s, v: v.write_array("s", [0], np.array([None], dtype=object)), TypeError,
     "string array element must be str or bytes, got 'NoneType'"),
    # Attribute values without a dtype: the repr of the type's __name__.
    (lambda s, v: v.set_attribute("k", np.bool_(True)), ValueError,
     f"unsupported attribute type: {type(np.bool_(True)).__name__!r}"),
    (lambda s, v: v.set_array_attribute("a", "k", [1]), ValueError,
     "unsupported attribute type: 'list'"),
    (lambda s, v: v.set_attribute("k", np.int64(1)), ValueError,
     "unsupported attribute type: 'int64'"),
]


@pytest.mark.parametrize("call, kind, text", REFUSALS)
def test_refusals_have_their_exact_class_and_text(store, call, kind, text):
    before = unchanged(store)
    view = store.open_dataset("d")
    with pytest.raises(kind) as info:
        call(store, view)
    assert type(info.value) is kind
    assert info.value.args == (text,)
    assert unchanged(store) == before
    assert view.get_attribute("k") is None


@pytest.mark.parametrize("dims, shape", [([], [4]), (["t", "u"], [4]), (["t"], [2, 2]),
                                         (["t"], [])])
def test_dimension_names_are_not_compared_with_the_rank(tmp_path, dims, shape):
    store = _zerlo.Zerlo.create(tmp_path / "s")
    view = store.create_dataset("d")
    view.define_array("y", "f32", dims, shape)
    assert view.array_meta("y") == {"dtype": "float32", "shape": shape, "chunk_shape": shape,
                                    "dimension_names": dims}
    data = np.full(shape, 1.5, dtype=np.float32)
    view.write_array("y", [0] * len(shape), data)
    store.flush()
    again = _zerlo.Zerlo.open(tmp_path / "s")
    assert again.merged_schema()["arrays"]["y"]["dimension_names"] == dims
    np.testing.assert_array_equal(again.open_dataset("d").read_array("y"), data)


# --- The stored index: stale, damaged, missing ----------------------------------------------


def replace_index(store_dir, make):
    """Replaces "pruning.idx" with make(its bytes)."""
    path = store_dir / "pruning.idx"
    path.write_bytes(make(path.read_bytes()))


def other_version(data):
    """The index with its footer's version 1 made 2."""
    assert data.count(b"\xa7version\x01") == 1
    return data.replace(b"\xa7version\x01", b"\xa7version\x02")


DAMAGED = [
    (lambda data: b"not an index!", "pruning index magic mismatch"),
    (lambda data: b"ZPRN", "pruning index suffix shorter than its trailer"),
    (lambda data: struct.pack("<Q", 1000) + b"ZPRN", "pruning index footer length exceeds file"),
    (other_version, "unsupported pruning index version 2 (expected 1)"),
]


@pytest.mark.parametrize("make, text", DAMAGED)
def test_a_damaged_index_names_its_fault_alone_and_a_flush_rebuilds_it(tmp_path, store, make,
                                                                       text):
    expected = store.column_summaries()
    replace_index(tmp_path / "s", make)
    reader = _zerlo.Zerlo.open(tmp_path / "s")
    for query in (reader.column_summaries, lambda: reader.pruning_index(["a"])):
        with pytest.raises(RuntimeError) as info:
            query()
        assert info.value.args == (INDEX + text,)
    reader.flush()  # with nothing to write
    assert reader.column_summaries() == expected
    assert _zerlo.Zerlo.open(tmp_path / "s").column_summaries() == expected


def test_a_stale_index_says_a_flush_rebuilds_it(tmp_path, store):
    old = (tmp_path / "s" / "pruning.idx").read_bytes()
    store.open_dataset("d").write_array("a", [0], np.array([-9], dtype=np.int32))
    store.flush()
    expected = store.column_summaries()
    replace_index(tmp_path / "s", lambda data: old)
    reader = _zerlo.Zerlo.open(tmp_path / "s")
    for query in (reader.column_summaries, lambda: reader.pruning_index(["a"])):
        with pytest.raises(RuntimeError) as info:
            query()
        assert info.value.args == (
            INDEX + "pruning index is stale: epoch 1 but metadata is at 2; flush to rebuild it",)
    reader.flush()
    assert reader.column_summaries() == expected


def test_a_missing_index_beside_flushed_rows_keeps_its_own_refusal(tmp_path, store):
    (tmp_path / "s" / "pruning.idx").unlink()
    reader = _zerlo.Zerlo.open(tmp_path / "s")
    with pytest.raises(RuntimeError) as info:
        reader.column_summaries()
    assert info.value.args == (
        INDEX + "pruning index is missing though the catalogue has flushed rows; flush or "
        "compact the store to rebuild it",)
    reader.flush()
    assert reader.column_summaries()["a"]["present_count"] == 1


# --- Labels ------------------------------------------------------------------------------------


def declare(store, dataset, arrays=(), dataset_attrs=(), array_attrs=()):
    view = store.create_dataset(dataset)
    for array in arrays:
        view.define_array(array, "f64", ["i"], [1])
        view.write_array(array, [0], np.array([1.0]))
    for key in dataset_attrs:
        view.set_attribute(key, 1)
    for array, key in array_attrs:
        if array not in arrays:
            view.define_array(array, "f64", ["i"], [1])
        view.set_array_attribute(array, key, 1)


# Each clash: what dataset "p" and dataset "q" declare, the two requests of one label (as
# pruning_index's arguments) and the label. Each column is present in its own dataset alone.
CLASHES = [
    ("an array and a dataset attribute of one name",
     dict(arrays=["x"]), dict(dataset_attrs=["x"]),
     dict(arrays=["x"]), dict(global_attrs=["x"]), "x"),
    ('an array "a:b" beside the attribute b of the array a',
     dict(arrays=["a:b"]), dict(array_attrs=[("a", "b")]),
     dict(arrays=["a:b"]), dict(array_attrs=[("a", "b")]), "a:b"),
    ('a dataset attribute "a:b" beside the attribute b of the array a',
     dict(dataset_attrs=["a:b"]), dict(array_attrs=[("a", "b")]),
     dict(global_attrs=["a:b"]), dict(array_attrs=[("a", "b")]), "a:b"),
    ('the attribute "b" of the array "x:a" beside the attribute "a:b" of x',
     dict(array_attrs=[("x:a", "b")]), dict(array_attrs=[("x", "a:b")]),
     dict(array_attrs=[("x:a", "b")]), dict(array_attrs=[("x", "a:b")]), "x:a:b"),
]


def merged(first, second):
    request = {}
    for part in (first, second):
        for name, items in part.items():
            request[name] = request.get(name, []) + items
    return request


@pytest.mark.parametrize("what, p, q, ask_p, ask_q, label", CLASHES,
                         ids=[c[0] for c in CLASHES])
def test_labels_clash_and_the_later_column_wins(store, what, p, q, ask_p, ask_q, label):
    declare(store, "p", **p)
    declare(store, "q", **q)
    store.flush()
    rows = store.pruning_index()["datasets"]
    in_p = [name == "p" for name in rows]
    in_q = [name == "q" for name in rows]
    # pruning_index: one entry under the label, the later in request order (arrays, then
    # global_attrs, then array_attrs).
    both = store.pruning_index(**merged(ask_p, ask_q))["columns"]
    assert list(both) == [label]
    assert both[label]["present"].tolist() == in_q
    if "array_attrs" in ask_p and "array_attrs" in ask_q:
        swapped = store.pruning_index(array_attrs=ask_q["array_attrs"] + ask_p["array_attrs"])
        assert swapped["columns"][label]["present"].tolist() == in_p
    # The remedy: each in a call of its own.
    assert store.pruning_index(**ask_p)["columns"][label]["present"].tolist() == in_p
    assert store.pruning_index(**ask_q)["columns"][label]["present"].tolist() == in_q
    # column_summaries: one entry under the label.
    assert label in store.column_summaries()


def test_an_array_attribute_is_labelled_with_array_colon_key_and_nothing_added(store):
    declare(store, "p", dataset_attrs=["g:k"], array_attrs=[("x:y", "z/w"), ("a", "b")])
    store.flush()
    columns = store.pruning_index(arrays=["a"], global_attrs=["g:k"],
                                  array_attrs=[("x:y", "z/w"), ("a", "b")])["columns"]
    assert list(columns) == ["a", "g:k", "x:y:z/w", "a:b"]
    assert {"g:k", "x:y:z/w", "a:b", "a", "x:y"} <= set(store.column_summaries())


# --- The kind of a statistics column -----------------------------------------------------------


@pytest.mark.parametrize(
    "rows, kind, low, high",
    [
        # Unsigned rows beside signed rows all >= 0: uint64, exact.
        ([("u64", [3, 2**64 - 1]), ("i64", [0, 2**63 - 1])], np.uint64,
         [3, 0], [2**64 - 1, 2**63 - 1]),
        ([("u8", [1, 2]), ("i8", [5, 7])], np.uint64, [1, 5], [2, 7]),
        # A negative signed row: int64, exact, so that no row reads a bound its values break.
        ([("u64", [0, 5]), ("i64", [-7, 3])], np.int64, [0, -7], [5, 3]),
        # Signed rows alone: int64.
        ([("i64", [-7, 3]), ("i8", [1, 2])], np.int64, [-7, 1], [3, 2]),
    ],
)
def test_a_statistics_column_takes_one_kind(tmp_path, rows, kind, low, high):
    store = _zerlo.Zerlo.create(tmp_path / "s", on_type_mismatch="error")
    for i, (dtype, values) in enumerate(rows):
        view = store.create_dataset(f"d{i}")
        view.define_array("x", dtype, ["i"], [2])
        numpy_type = {"u64": np.uint64, "i64": np.int64, "u8": np.uint8, "i8": np.int8}[dtype]
        view.write_array("x", [0], np.array(values, dtype=numpy_type))
    store.flush()
    column = store.pruning_index(arrays=["x"])["columns"]["x"]
    assert column["min"].dtype == kind and column["max"].dtype == kind
    assert column["min"].tolist() == low
    assert column["max"].tolist() == high
    summary = store.column_summaries()["x"]
    assert (summary["min"], summary["max"]) == (min(low), max(high))
