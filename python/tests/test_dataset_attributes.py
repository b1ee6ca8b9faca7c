"""DatasetView: deleting arrays, attributes through the buffer, statistics and fill values."""

import math

import numpy as np
import pytest

from zerlo import _zerlo
from binding_fixtures import objects_under, run_script, store  # noqa: F401 (fixture)

DatasetView = _zerlo.DatasetView


@pytest.fixture
def view(store):
    v = store.create_dataset("ds")
    v.define_array("temp", "f64", ["x"], [4])
    return v


@pytest.mark.parametrize(
    "method, signature, doc",
    [
        (
            "attributes",
            "($self)",
            "Returns a dict of dataset-level (global) attribute name -> Python value.",
        ),
        ("set_attribute", "($self, key, value, dtype=None)", ""),
        ("get_attribute", "($self, key)", ""),
        (
            "set_array_attribute",
            "($self, array, key, value, dtype=None)",
            "Set a per-variable (per-array) attribute, e.g. `units` on `temperature`.",
        ),
        (
            "get_array_attribute",
            "($self, array, key)",
            "Get a per-variable attribute on `array`, or `None` if unset.",
        ),
        (
            "array_attributes",
            "($self, array)",
            "Returns a dict of per-variable attribute name -> Python value for `array`.",
        ),
        (
            "array_stats",
            "($self, array)",
            'Returns `{"row_count", "null_count", "min", "max"}`, or `None` if the\n'
            "array doesn't exist in this dataset or stats haven't been computed yet\n"
            "(call `flush()` first).",
        ),
        (
            "array_fill_value",
            "($self, array)",
            "Returns the fill value for `array`, or `None` if the array doesn't\n"
            "exist in this dataset or was defined without one.",
        ),
        ("delete_array", "($self, name)", ""),
    ],
)
def test_text_signatures_and_docstrings(method, signature, doc):
    function = getattr(DatasetView, method)
    assert function.__text_signature__ == signature
    assert (function.__doc__ or "") == doc


class Text(str):
    pass


ROUND_TRIPS = [
    (True, None, True),
    (False, None, False),
    (1, None, 1),
    (-(2**63), None, -(2**63)),
    (1.5, None, 1.5),
    (np.float64(2.25), None, 2.25),
    ("m/s", None, "m/s"),
    (Text("sub"), None, "sub"),
    (b"\x00\xff", None, b"\x00\xff"),
    (True, "i64", 1),
    (127, "i8", 127),
    (-32768, "INT16", -32768),
    (np.int64(7), "i32", 7),
    (2**64 - 1, "u64", 2**64 - 1),
    (255, "uint8", 255),
    (0.1, "f32", 0.10000000149011612),
    (1e40, "float32", math.inf),
    (3, "f64", 3.0),
    ("x", "string", "x"),
    ([1, 2, 255], "bytes", b"\x01\x02\xff"),
    (bytearray(b"ab"), "binary", b"ab"),
    (0, "timestamp_ns", 0),
    (1_700_000_000_123_456_789, "datetime64[ns]", 1_700_000_000_123_456_789),
    (np.bool_(True), "bool", True),
]


@pytest.mark.parametrize("value, dtype, back", ROUND_TRIPS)
def test_attribute_kinds_round_trip_through_the_buffer(store, view, value, dtype, back):
    view.set_attribute("k", value, dtype)
    view.set_array_attribute("temp", "k", value, dtype=dtype)
    for got in (
        view.get_attribute("k"),
        view.get_array_attribute("temp", "k"),
        view.attributes()["k"],
        view.array_attributes("temp")["k"],
        store.open_dataset("ds").get_attribute("k"),
    ):
        assert got == back and type(got) is type(back)


def test_signed_zero_and_nan(store, view):
    other = store.create_dataset("other")
    view.set_attribute("z", 0.0)
    other.set_attribute("z", -0.0)
    view.set_attribute("n", float("nan"))
    other.set_attribute("n", float("nan"), "f32")
    assert math.copysign(1.0, view.get_attribute("z")) == 1.0
    assert math.copysign(1.0, other.get_attribute("z")) == -1.0
    assert math.isnan(view.get_attribute("n"))
    assert math.isnan(other.get_attribute("n"))


def test_a_date_like_text_stays_a_str(view):
    view.set_attribute("when", "2024-01-02T03:04:05Z")
    assert view.get_attribute("when") == "2024-01-02T03:04:05Z"


def test_listing_order_last_write_and_unchecked_keys(view):
    for key in ["b", "", "a/b", "_x", "a"]:
        view.set_attribute(key, key)
    view.set_attribute("b", 2)
    assert view.attributes() == {"b": 2, "": "", "a/b": "a/b", "_x": "_x", "a": "a"}
    assert list(view.attributes()) == ["b", "", "a/b", "_x", "a"]
    assert view.array_attributes("temp") == {}
    assert view.get_attribute("never") is None


@pytest.mark.parametrize(
    "value, dtype, error, message",
    [
        ([1], None, ValueError, "unsupported attribute type: 'list'"),
        (None, None, ValueError, "unsupported attribute type: 'NoneType'"),
        (1, "i9", ValueError, 'unknown attribute dtype: "i9"'),
        (1, " i8", ValueError, 'unknown attribute dtype: " i8"'),
        (128, "i8", OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_refused_values_buffer_nothing(store, view, value, dtype, error, message):
    with pytest.raises(error) as info:
        view.set_attribute("k", value, dtype)
    assert str(info.value) == message
    with pytest.raises(error):
        view.set_array_attribute("temp", "k", value, dtype)
    assert view.attributes() == {}
    assert view.array_attributes("temp") == {}


def test_argument_errors(view):
    with pytest.raises(TypeError, match=r"^argument 'key': "):
        view.set_attribute(1, "v")
    with pytest.raises(TypeError, match=r"^argument 'dtype': "):
        view.set_attribute("k", "v", 1)
    with pytest.raises(TypeError, match=r"^argument 'array': "):
        view.get_array_attribute(None, "k")
    with pytest.raises(TypeError):
        view.set_attribute("k")
    view.set_array_attribute(array="temp", key="k", value="v", dtype=None)
    assert view.get_array_attribute(key="k", array="temp") == "v"


@pytest.mark.parametrize("array", ["_global", "never", "theirs"])
def test_array_attributes_of_an_undeclared_array(store, view, array):
    store.create_dataset("other").define_array("theirs", "i8", ["x"], [2])
    with pytest.raises(KeyError) as info:
        view.set_array_attribute(array, "k", 1)
    assert info.value.args == (f"array not found: {array}",)
    assert view.get_array_attribute(array, "k") is None
    assert view.array_attributes(array) == {}


def test_delete_array_drops_its_buffered_attributes_only(store, view):
    view.define_array("other", "i8", ["x"], [2])
    view.set_array_attribute("temp", "units", "K")
    view.set_array_attribute("other", "units", "m")
    view.set_attribute("title", "t")
    assert repr(view) == '<DatasetView name="ds" arrays=2>'
    view.delete_array("temp")
    assert view.list_arrays() == ["other"]
    assert view.array_meta("temp") is None
    assert repr(view) == '<DatasetView name="ds" arrays=1>'
    assert view.get_array_attribute("temp", "units") is None
    assert view.array_attributes("temp") == {}
    assert view.get_array_attribute("other", "units") == "m"
    assert view.attributes() == {"title": "t"}
    with pytest.raises(KeyError) as info:
        view.delete_array("temp")
    assert info.value.args == ("array not found: temp",)
    with pytest.raises(KeyError):
        view.set_array_attribute("temp", "units", "K")
    view.define_array("temp", "i32", ["y"], [2])
    assert view.array_attributes("temp") == {}
    assert view.list_arrays() == ["other", "temp"]


@pytest.mark.parametrize("name", ["", "_global", "a/b", "never"])
def test_deleting_an_undeclared_name(tmp_path, view, name):
    before = objects_under(tmp_path)
    with pytest.raises(KeyError) as info:
        view.delete_array(name)
    assert info.value.args == (f"array not found: {name}",)
    assert objects_under(tmp_path) == before


def test_a_deleted_datasets_view(tmp_path, store, view):
    view.set_attribute("k", "v")
    view.set_array_attribute("temp", "k", "v")
    store.delete_dataset("ds")
    before = objects_under(tmp_path)
    with pytest.raises(KeyError) as info:
        view.set_attribute("k", "w")
    assert info.value.args == ("dataset not found: ds",)
    for call in (
        lambda: view.set_array_attribute("temp", "k", "w"),
        lambda: view.delete_array("temp"),
    ):
        with pytest.raises(KeyError) as info:
            call()
        assert info.value.args == ("array not found: temp",)
    assert view.get_attribute("k") is None
    assert view.get_array_attribute("temp", "k") is None
    assert view.attributes() == {}
    assert view.array_attributes("temp") == {}
    assert view.list_arrays() == []
    assert view.array_meta("temp") is None
    assert view.array_stats("temp") is None
    assert view.array_fill_value("temp") is None
    assert objects_under(tmp_path) == before
    # The view addresses the dataset created again under its name.
    fresh = store.create_dataset("ds")
    view.set_attribute("k", "new")
    assert fresh.get_attribute("k") == "new"


@pytest.mark.parametrize(
    "dtype, fill, back",
    [
        ("i32", None, None),
        ("i32", 0, 0),
        ("u8", 255, 255),
        ("f64", 1.5, 1.5),
        ("f32", 3, 3.0),
        ("str", "", ""),
        ("timestamp_ns", -5, -5),
    ],
)
def test_fill_values(view, dtype, fill, back):
    view.define_array("a", dtype, ["x"], [2], fill_value=fill)
    got = view.array_fill_value("a")
    assert got == back and type(got) is type(back)
    assert view.array_fill_value("undeclared") is None


def test_statistics_before_any_flush(view):
    assert view.array_stats("temp") is None
    assert view.array_stats("undeclared") is None


def test_statistics_answer_from_the_last_flush(store, view):
    view.write_array("temp", [0], np.array([1.0, 2.0, 3.0, 4.0]))
    assert view.array_stats("temp") is None
    store.flush()
    flushed = {"row_count": 4, "null_count": 0, "min": 1.0, "max": 4.0}
    assert view.array_stats("temp") == flushed
    view.write_array("temp", [0], np.array([-5.0, 9.0, 0.0, 0.0]))
    assert view.read_array("temp").tolist() == [-5.0, 9.0, 0.0, 0.0]
    assert view.array_stats("temp") == flushed
    store.flush()
    assert view.array_stats("temp") == {"row_count": 4, "null_count": 0, "min": -5.0, "max": 9.0}


def test_readers_of_an_undeclared_name(view):
    assert view.array_meta("undeclared") is None
    assert view.array_fill_value("undeclared") is None
    assert view.array_stats("undeclared") is None
    assert view.get_array_attribute("undeclared", "unit") is None
    assert view.array_attributes("undeclared") == {}
    assert view.read_array("undeclared") is None


@pytest.mark.parametrize("setter", ["set_attribute", "set_array_attribute"])
def test_a_numpy_bool_needs_its_dtype(view, setter):
    args = ("flag",) if setter == "set_attribute" else ("temp", "flag")
    set_value = getattr(view, setter)
    with pytest.raises(ValueError) as info:
        set_value(*args, np.bool_(True))
    name = type(np.bool_(True)).__name__
    assert info.value.args == (f"unsupported attribute type: {name!r}",)
    set_value(*args, np.bool_(True), "bool")
    get = view.get_attribute if setter == "set_attribute" else view.get_array_attribute
    assert get(*args) is True


ALIGN = """
    from zerlo import _zerlo
    z = _zerlo.Zerlo.create({path!r}, on_type_mismatch={policy!r})
    a = z.create_dataset("a")
    b = z.create_dataset("b")
    a.set_attribute("scale", 1.5)
    b.set_attribute("scale", 2, "i32")
    try:
        b.set_attribute("scale", "big")
        print("set", repr(b.get_attribute("scale")))
    except ValueError as e:
        print("ValueError", e)
        print("kept", repr(b.get_attribute("scale")))
"""


@pytest.mark.parametrize(
    "policy, out, logged",
    [
        (
            "error",
            "ValueError type mismatch for scale: existing type Float64 cannot merge with String "
            "(widening is only allowed within numeric types or between string and timestamp)\n"
            "kept 2\n",
            False,
        ),
        ("warn", "set 'big'\n", True),
    ],
)
def test_attribute_alignment(tmp_path, policy, out, logged):
    proc = run_script(ALIGN.format(path=str(tmp_path / "s"), policy=policy), ZERLO_LOG="warn")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == out
    lines = proc.stderr.splitlines()
    if logged:
        assert len(lines) == 1
        assert lines[0].endswith(
            " WARN zerlo::dataset::view: type mismatch: stored under this dataset's own type; "
            'the merged schema holds Float64 kind="attribute" name="scale" '
            "existing=Float64 new=String"
        )
    else:
        assert lines == []


MERGED_AFTER_WARNING = """
    from zerlo import _zerlo
    z = _zerlo.Zerlo.create({path!r}, on_type_mismatch="warn")
    a = z.create_dataset("a")
    b = z.create_dataset("b")
    a.define_array("t", "i8", ["x"], [2])
    b.define_array("t", "i8", ["x"], [2])
    {first}.{setter}
    print("first set", flush=True)
    {second}.{other_setter}
    schema = z.merged_schema()
    print(schema["global_attributes"] or schema["arrays"]["t"]["attributes"])
"""


@pytest.mark.parametrize(
    "first, setter, second, other_setter, kind, merged, existing, new",
    [
        # Set in row order: the first value's type stays.
        ("a", 'set_attribute("flag", 7)', "b", 'set_attribute("flag", True, "bool")',
         "attribute", "int64", "Int64", "Bool"),
        # Against row order: the merged schema still folds a (row 0) first, so a's type holds.
        ("b", 'set_attribute("flag", True, "bool")', "a", 'set_attribute("flag", 7)',
         "attribute", "int64", "Bool", "Int64"),
        ("b", 'set_array_attribute("t", "unit", "m")', "a",
         'set_array_attribute("t", "unit", 1.5)', "array attribute", "float64", "String",
         "Float64"),
    ],
)
def test_the_warning_names_the_type_the_merged_schema_holds(
    tmp_path, first, setter, second, other_setter, kind, merged, existing, new
):
    code = MERGED_AFTER_WARNING.format(
        path=str(tmp_path / "s"), first=first, setter=setter, second=second,
        other_setter=other_setter)
    proc = run_script(code, ZERLO_LOG="warn")
    assert proc.returncode == 0, proc.stderr
    name = "flag" if kind == "attribute" else "unit"
    assert proc.stdout == "first set\n" + repr({name: merged}) + "\n"
    lines = proc.stderr.splitlines()
    assert len(lines) == 1
    shown = {"int64": "Int64", "float64": "Float64"}[merged]
    assert lines[0].endswith(
        " WARN zerlo::dataset::view: type mismatch: stored under this dataset's own type; "
        f'the merged schema holds {shown} kind="{kind}" name="{name}" '
        f"existing={existing} new={new}"
    )


def test_setters_write_nothing(tmp_path, view):
    before = objects_under(tmp_path)
    for i in range(20):
        view.set_attribute(f"k{i}", i)
        view.set_array_attribute("temp", f"k{i}", float(i))
    assert objects_under(tmp_path) == before
