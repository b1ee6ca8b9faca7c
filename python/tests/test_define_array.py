"""DatasetView.define_array: dtype texts, fill values, check order and alignment."""

import os

import numpy as np
import pytest

from zerlo import _zerlo
from binding_fixtures import META_FILES, objects_under, run_script, store  # noqa: F401

DatasetView = _zerlo.DatasetView

BOOL_REFUSED = "Bool arrays are not supported by the underlying array-file package"
BINARY_REFUSED = "Binary arrays are not yet exposed in the Python bindings"
LIST_REFUSED = "List / FixedSizeList arrays are not yet exposed in the Python bindings"


@pytest.fixture
def view(store):
    return store.create_dataset("ds")


def test_text_signature():
    assert DatasetView.define_array.__text_signature__ == (
        "($self, name, dtype, dims, shape, chunk_shape=None, fill_value=None)"
    )
    assert DatasetView.define_array.__doc__ in ("", None)


@pytest.mark.parametrize(
    "text, canonical",
    [
        ("i8", "int8"),
        ("int16", "int16"),
        ("I32", "int32"),
        ("i64", "int64"),
        ("u8", "uint8"),
        ("uint16", "uint16"),
        ("u32", "uint32"),
        ("UINT64", "uint64"),
        ("f32", "float32"),
        ("float64", "float64"),
        ("str", "string"),
        ("string", "string"),
        ("timestamp_ns", "timestamp_nanoseconds"),
        ("datetime64[ns]", "timestamp_nanoseconds"),
        (" timestamp_nanoseconds ", "timestamp_nanoseconds"),
    ],
)
def test_dtype_texts_define_their_element_type(view, text, canonical):
    view.define_array("a", text, ["x"], [4])
    assert view.array_meta("a") == {
        "dtype": canonical,
        "shape": [4],
        "chunk_shape": [4],
        "dimension_names": ["x"],
    }


@pytest.mark.parametrize(
    "dtype, fill, message",
    [
        ("bool", None, BOOL_REFUSED),
        ("bool", True, BOOL_REFUSED),
        ("binary", None, BINARY_REFUSED),
        ("bytes", b"x", "fill_value for binary arrays is not yet supported"),
        ("list[int8]", None, LIST_REFUSED),
        ("fixed_size_list[int8,2]", None, LIST_REFUSED),
        ("list[i8]", 1, "fill_value for list / fixed_size_list arrays is not supported"),
        (
            "fixed_size_list[f32,3]",
            "x",
            "fill_value for list / fixed_size_list arrays is not supported",
        ),
    ],
)
def test_element_types_without_a_data_path(store, view, dtype, fill, message):
    with pytest.raises(NotImplementedError) as info:
        view.define_array("a", dtype, ["x"], [4], None, fill)
    assert str(info.value) == message
    assert view.list_arrays() == []


@pytest.mark.parametrize(
    "dtype, fill, back",
    [
        ("i8", 127, 127),
        ("i8", -128, -128),
        ("i16", -32768, -32768),
        ("i32", 2147483647, 2147483647),
        ("i64", -(2**63), -(2**63)),
        ("timestamp_nanoseconds", 0, 0),
        ("datetime64[ns]", 2**63 - 1, 2**63 - 1),
        ("u8", 255, 255),
        ("u16", 0, 0),
        ("u32", 4294967295, 4294967295),
        ("u64", 18446744073709551615, 18446744073709551615),
        ("f32", 3, 3.0),
        ("f32", 1e300, 1e300),
        ("f64", 1.5, 1.5),
        ("f64", np.float64(2.5), 2.5),
        ("f64", float("inf"), float("inf")),
        ("str", "", ""),
    ],
)
def test_fill_values_accepted(view, dtype, fill, back):
    view.define_array("a", dtype, ["x"], [4], fill_value=fill)
    got = view.array_fill_value("a")
    assert got == back and type(got) is type(back)


@pytest.mark.parametrize(
    "dtype, fill, error, message",
    [
        ("i32", 1.0, TypeError, "fill_value for int32 array must be an int, got float"),
        ("i32", True, TypeError, "fill_value for int32 array must be an int, got bool"),
        (
            "i64",
            np.int64(1),
            TypeError,
            "fill_value for int64 array must be an int, got int64",
        ),
        (
            "u16",
            "1",
            TypeError,
            "fill_value for uint16 array must be a non-negative int, got str",
        ),
        (
            "timestamp_ns",
            np.datetime64(0, "ns"),
            TypeError,
            "fill_value for timestamp_nanoseconds array must be an int, got datetime64",
        ),
        (
            "f32",
            True,
            TypeError,
            "fill_value for float32 array must be a float or int, got bool",
        ),
        (
            "f32",
            "1.5",
            TypeError,
            "fill_value for float32 array must be a float or int, got str",
        ),
        ("str", 1, TypeError, "fill_value for string array must be a str, got int"),
        ("bool", 1, TypeError, "fill_value for bool array must be a bool, got int"),
        ("i8", 128, OverflowError, "fill_value 128 is out of range for int8"),
        ("i8", -129, OverflowError, "fill_value -129 is out of range for int8"),
        ("i16", 32768, OverflowError, "fill_value 32768 is out of range for int16"),
        ("i32", -2147483649, OverflowError, "fill_value -2147483649 is out of range for int32"),
        ("u8", -1, OverflowError, "fill_value -1 is negative; uint8 is unsigned"),
        ("u8", 256, OverflowError, "fill_value 256 is out of range for uint8"),
        ("u32", 4294967296, OverflowError, "fill_value 4294967296 is out of range for uint32"),
        (
            "u64",
            18446744073709551616,
            OverflowError,
            "fill_value 18446744073709551616 is out of range for uint64",
        ),
        (
            "u64",
            -(2**100),
            OverflowError,
            f"fill_value {-(2**100)} is negative; uint64 is unsigned",
        ),
    ],
)
def test_fill_values_refused(store, view, dtype, fill, error, message):
    with pytest.raises(error) as info:
        view.define_array("a", dtype, ["x"], [4], fill_value=fill)
    assert str(info.value) == message
    assert view.list_arrays() == []


@pytest.mark.parametrize(
    "dtype, fill",
    [
        ("i64", 2**63),
        ("i64", -(2**63) - 1),
        ("timestamp_ns", 2**63),
        ("u64", 2**127),
        ("u64", -(2**127) - 1),
        ("f64", 2**1024),
    ],
)
def test_fills_beyond_the_conversion_raise_the_interpreters_error(view, dtype, fill):
    with pytest.raises(OverflowError) as info:
        view.define_array("a", dtype, ["x"], [4], fill_value=fill)
    assert not str(info.value).startswith("fill_value")
    assert view.list_arrays() == []


def test_the_dtype_is_parsed_before_the_fill_value(view):
    with pytest.raises(ValueError, match=r'^unknown dtype string: "i9"$'):
        view.define_array("a", "i9", ["x"], [4], fill_value="wrong")


def test_argument_conversions(view):
    with pytest.raises(TypeError, match=r"^argument 'dims': "):
        view.define_array("a", "i32", "x", [4])
    with pytest.raises(TypeError, match=r"^argument 'chunk_shape': "):
        view.define_array("a", "i32", ["x"], [4], "4")
    with pytest.raises(TypeError, match=r"^argument 'shape': "):
        view.define_array("a", "i32", ["x"], [4.0])
    with pytest.raises(TypeError, match=r"^argument 'name': "):
        view.define_array(1, "i32", ["x"], [4])
    with pytest.raises(OverflowError) as info:
        view.define_array("a", "i32", ["x"], [-1])
    assert str(info.value) == "can't convert negative int to unsigned"
    with pytest.raises(TypeError):
        view.define_array("a", "i32", ["x"])
    view.define_array(
        name="a", dtype="i32", dims=("x", "y"), shape=(np.int64(2), 3), chunk_shape=None
    )
    assert view.array_meta("a")["shape"] == [2, 3]
    assert view.array_meta("a")["chunk_shape"] == [2, 3]


def test_define_delete_redefine_order_and_texts(view):
    for name in ["a", "b", "c"]:
        view.define_array(name, "i32", ["x"], [3])
    with pytest.raises(FileExistsError, match=r"^array already exists: a$"):
        view.define_array("a", "f64", ["y"], [9], [3], 1.0)
    with pytest.raises(ValueError, match=r"^invalid name: _x$"):
        view.define_array("_x", "i32", ["x"], [3])
    view.delete_array("b")
    with pytest.raises(KeyError) as info:
        view.delete_array("b")
    assert info.value.args == ("array not found: b",)
    view.define_array("b", "datetime64[ns]", ["t"], [4], [2])
    assert view.list_arrays() == ["a", "c", "b"]
    assert view.array_meta("b")["dtype"] == "timestamp_nanoseconds"


@pytest.mark.parametrize("name", ["", "_global", "a/b", ".", ".."])
def test_invalid_names(tmp_path, view, name):
    before = objects_under(tmp_path)
    with pytest.raises(ValueError) as info:
        view.define_array(name, "i32", ["x"], [3])
    assert str(info.value) == f"invalid name: {name}"
    assert objects_under(tmp_path) == before


ROOT_OBJECTS = sorted(META_FILES) + ["pruning.idx"]


@pytest.mark.parametrize("meta_format", ["json", "msgpack"])
@pytest.mark.parametrize(
    "name", ROOT_OBJECTS + ["a\0b", "line\nbreak", "x" * 256, ".tavrin-tmp-0123456789abcdef"]
)
def test_array_names_that_cannot_be_objects_are_refused_before_writing(tmp_path, meta_format, name):
    store = _zerlo.Zerlo.create(tmp_path / "store", meta_format=meta_format)
    view = store.create_dataset("ds")
    store.flush()
    before = objects_under(tmp_path)
    with pytest.raises(ValueError) as info:
        view.define_array(name, "i32", ["x"], [3])
    assert info.value.args == (f"invalid name: {name}",)
    assert objects_under(tmp_path) == before
    assert view.list_arrays() == []
    # The store goes on working: the next definitions and flushes succeed.
    view.define_array("x" * 255, "i32", ["x"], [3])
    store.flush()
    store.flush()
    assert _zerlo.Zerlo.open(tmp_path / "store").open_dataset("ds").list_arrays() == ["x" * 255]


@pytest.mark.parametrize(
    "dims, shape",
    [(["t", "u"], [10]), (["t"], [2, 3]), ([], [4]), (["t"], [])],
)
def test_dimension_names_of_another_count_are_kept(tmp_path, store, view, dims, shape):
    view.define_array("m1", "f32", dims, shape, None)
    assert view.array_meta("m1")["dimension_names"] == dims
    assert view.array_meta("m1")["shape"] == shape
    assert store.merged_schema()["arrays"]["m1"]["dimension_names"] == dims
    data = np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape)
    view.write_array("m1", [0] * len(shape), data)
    np.testing.assert_array_equal(view.read_array("m1"), data)
    store.flush()
    again = _zerlo.Zerlo.open(tmp_path / "store")
    assert again.open_dataset("ds").array_meta("m1")["dimension_names"] == dims


def test_string_fill_value_other_than_empty_is_refused(tmp_path, view):
    before = objects_under(tmp_path)
    with pytest.raises(ValueError) as info:
        view.define_array("s", "str", ["x"], [3], None, "n/a")
    assert info.value.args == (
        'fill_value for string array must be "" (its unwritten elements read as empty '
        'strings), got "n/a"',
    )
    assert objects_under(tmp_path) == before
    view.define_array("s", "str", ["x"], [3], None, "")
    assert view.array_fill_value("s") == ""
    assert view.read_array("s").tolist() == ["", "", ""]


@pytest.mark.parametrize(
    "shape, chunk_shape, message",
    [
        ([4294967296], None, 'extent 4294967296 on axis 0 of array "a" does not fit in u32'),
        ([2, 3], [2], 'chunk shape of array "a" has 1 axes, its shape 2'),
        ([2], [2, 1], 'chunk shape of array "a" has 2 axes, its shape 1'),
        ([4], [4294967296], 'chunk extent 4294967296 on axis 0 of array "a" does not fit in u32'),
        ([2, 3], [2, 0], 'chunk extent 0 on axis 1 of array "a", whose extent is 3'),
    ],
)
def test_geometry_refusals_write_nothing(tmp_path, view, shape, chunk_shape, message):
    before = objects_under(tmp_path)
    with pytest.raises(RuntimeError) as info:
        view.define_array("a", "i32", [f"d{i}" for i in range(len(shape))], shape, chunk_shape)
    assert info.value.args == ("tavrin error: serialization error: " + message,)
    assert objects_under(tmp_path) == before
    assert view.list_arrays() == []


def test_geometry_is_judged_after_the_name_and_the_existing_arrays(store, view):
    view.define_array("a", "i32", ["x"], [3])
    with pytest.raises(ValueError, match=r"^invalid name: _x$"):
        view.define_array("_x", "i32", ["x"], [2], [0])
    with pytest.raises(FileExistsError, match=r"^array already exists: a$"):
        view.define_array("a", "i32", ["x"], [2], [0])
    store.delete_dataset("ds")
    with pytest.raises(KeyError, match=r"dataset not found: ds"):
        view.define_array("b", "i32", ["x"], [2], [0])


@pytest.mark.parametrize(
    "shape, chunk_shape, recorded",
    [([], None, []), ([0], None, [0]), ([0, 3], [0, 3], [0, 3]), ([4294967295], [7], [7])],
)
def test_zero_extents_and_the_largest_extent_are_accepted(view, shape, chunk_shape, recorded):
    view.define_array("a", "u8", [f"d{i}" for i in range(len(shape))], shape, chunk_shape)
    assert view.array_meta("a")["shape"] == shape
    assert view.array_meta("a")["chunk_shape"] == recorded


def test_a_deleted_datasets_view_refuses_definitions(tmp_path, store):
    view = store.create_dataset("ds")
    store.delete_dataset("ds")
    before = objects_under(tmp_path)
    with pytest.raises(KeyError, match=r"dataset not found: ds"):
        view.define_array("a", "i32", ["x"], [3])
    assert objects_under(tmp_path) == before
    store.create_dataset("ds")
    view.define_array("a", "i32", ["x"], [3])
    assert store.open_dataset("ds").list_arrays() == ["a"]


def test_only_the_empty_base_is_written(tmp_path, view):
    before = objects_under(tmp_path)
    view.define_array("temp", "f64", ["x"], [4], [2], 0.5)
    assert objects_under(tmp_path) == sorted(before + [os.path.join("store", "temp", "data.tv")])


ALIGN = """
    from zerlo import _zerlo
    z = _zerlo.Zerlo.create({path!r}, on_type_mismatch={policy!r})
    a = z.create_dataset("a")
    b = z.create_dataset("b")
    a.define_array("temp", "i32", ["x"], [3])
    b.define_array("wide", "i64", ["x"], [3])
    a.define_array("wide", "i32", ["x"], [3])
    try:
        b.define_array("temp", "str", ["x"], [3])
        print("defined", b.array_meta("temp")["dtype"])
    except ValueError as e:
        print("ValueError", e)
    print(b.list_arrays())
"""


def test_alignment_under_the_error_policy(tmp_path):
    proc = run_script(ALIGN.format(path=str(tmp_path / "s"), policy="error"), ZERLO_LOG="warn")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        "ValueError type mismatch for temp: existing type Int32 cannot merge with String "
        "(widening is only allowed within numeric types or between string and timestamp)\n"
        "['wide']\n"
    )
    assert proc.stderr == ""


def test_alignment_under_the_warn_policy(tmp_path):
    proc = run_script(ALIGN.format(path=str(tmp_path / "s"), policy="warn"), ZERLO_LOG="warn")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "defined string\n['wide', 'temp']\n"
    lines = proc.stderr.splitlines()
    assert len(lines) == 1
    assert lines[0].endswith(
        " WARN zerlo::dataset::view: type mismatch: stored under this dataset's own type; "
        'the merged schema holds Int32 kind="array" name="temp" existing=Int32 '
        "new=String"
    )
