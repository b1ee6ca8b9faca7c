"""Attribute values: kinds inferred from Python types, dtype texts, ranges, and the way back."""

import datetime
import math

import numpy as np
import pytest
from binding_fixtures import conv  # noqa: F401 (fixtures)

BOOL, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, STR, BIN, TS = range(14)

INFERRED = [
    (True, BOOL, True),
    (False, BOOL, False),
    (1, I64, 1),
    (-(2**63), I64, -(2**63)),
    (1.5, F64, 1.5),
    ("text", STR, "text"),
    ("", STR, ""),
    (b"\x00\xff", BIN, b"\x00\xff"),
    (np.float64(2.5), F64, 2.5),
]


@pytest.mark.parametrize("value, kind, back", INFERRED)
def test_kind_follows_the_python_type(conv, value, kind, back):
    got_kind, got = conv.attr_roundtrip(value)
    assert (got_kind, got, type(got)) == (kind, back, type(back))


@pytest.mark.parametrize(
    "value, shown",
    [
        (bytearray(b"x"), "'bytearray'"),
        (None, "'NoneType'"),
        ([1], "'list'"),
        ((1,), "'tuple'"),
        ({}, "'dict'"),
        (np.int64(3), "'int64'"),
        (datetime.datetime(2020, 1, 1), "'datetime'"),
    ],
)
def test_unsupported_types_without_dtype(conv, value, shown):
    with pytest.raises(ValueError) as info:
        conv.attr_roundtrip(value)
    assert info.value.args == ("unsupported attribute type: " + shown,)


@pytest.mark.parametrize("value", [np.bool_(True), np.bool_(False)])
def test_a_numpy_bool_without_dtype_is_named_by_its_type_name(conv, value):
    with pytest.raises(ValueError) as info:
        conv.attr_roundtrip(value)
    name = type(value).__name__  # "bool" since NumPy 2, "bool_" before
    assert info.value.args == (f"unsupported attribute type: {name!r}",)
    assert conv.attr_roundtrip(value, "bool") == (BOOL, bool(value))


def test_int_beyond_64_bits_without_dtype_is_the_interpreters_overflow(conv):
    with pytest.raises(OverflowError) as info:
        conv.attr_roundtrip(2**63)
    assert "out of range integral" not in str(info.value)


WITH_DTYPE = [
    (True, "bool", BOOL, True),
    (np.bool_(True), "bool", BOOL, True),
    (np.bool_(False), "BOOL", BOOL, False),
    (True, "i64", I64, 1),
    (127, "i8", I8, 127),
    (-128, "I8", I8, -128),
    (127, "INT8", I8, 127),
    (-32768, "i16", I16, -32768),
    (32767, "int16", I16, 32767),
    (-(2**31), "i32", I32, -(2**31)),
    (2**31 - 1, "int32", I32, 2**31 - 1),
    (2**63 - 1, "int64", I64, 2**63 - 1),
    (np.int64(-5), "i64", I64, -5),
    (np.uint8(200), "u8", U8, 200),
    (255, "uint8", U8, 255),
    (65535, "u16", U16, 65535),
    (2**32 - 1, "u32", U32, 2**32 - 1),
    (2**63, "u64", U64, 2**63),
    (2**64 - 1, "uint64", U64, 2**64 - 1),
    (0.1, "f32", F32, 0.10000000149011612),
    (1e40, "f32", F32, math.inf),
    (-1e40, "float32", F32, -math.inf),
    (3, "f32", F32, 3.0),
    (0.1, "f64", F64, 0.1),
    (7, "float64", F64, 7.0),
    ("x", "str", STR, "x"),
    ("y", "string", STR, "y"),
    (b"ab", "bytes", BIN, b"ab"),
    (bytearray(b"cd"), "binary", BIN, b"cd"),
    ([1, 2, 255], "bytes", BIN, b"\x01\x02\xff"),
    ((0,), "bytes", BIN, b"\x00"),
    (0, "timestamp_ns", TS, 0),
    (-1, "datetime64[ns]", TS, -1),
    (2**63 - 1, "timestamp_nanoseconds", TS, 2**63 - 1),
]


@pytest.mark.parametrize("value, dtype, kind, back", WITH_DTYPE)
def test_dtype_selects_the_kind(conv, value, dtype, kind, back):
    got_kind, got = conv.attr_roundtrip(value, dtype)
    assert got_kind == kind
    assert got == back and type(got) is type(back)


def test_float32_keeps_nan(conv):
    kind, got = conv.attr_roundtrip(math.nan, "f32")
    assert kind == F32 and math.isnan(got)


def test_float32_rounds_just_past_the_largest_float_down(conv):
    largest = float(np.finfo(np.float32).max)
    assert conv.attr_roundtrip(largest * (1 + 2**-26), "f32") == (F32, largest)


OUT_OF_RANGE = "out of range integral type conversion attempted"

RANGE_ERRORS = [
    (128, "i8"),
    (-129, "i8"),
    (32768, "i16"),
    (-(2**31) - 1, "i32"),
    (-1, "u8"),
    (256, "u8"),
    (65536, "u16"),
    (2**32, "u32"),
    (-1, "u32"),
    ([256], "bytes"),
    ([-1], "bytes"),
]


@pytest.mark.parametrize("value, dtype", RANGE_ERRORS)
def test_narrow_kinds_refuse_values_out_of_range(conv, value, dtype):
    with pytest.raises(OverflowError) as info:
        conv.attr_roundtrip(value, dtype)
    assert info.value.args == (OUT_OF_RANGE,)


@pytest.mark.parametrize(
    "value, dtype",
    [(2**64, "i8"), (2**63, "i64"), (2**63, "timestamp_ns"), (-1, "u64"), (2**64, "u64"),
     (10**400, "f64")],
)
def test_interpreter_overflow_passes_unchanged(conv, value, dtype):
    with pytest.raises(OverflowError) as info:
        conv.attr_roundtrip(value, dtype)
    assert info.value.args != (OUT_OF_RANGE,)


TYPE_ERRORS = [
    (1.0, "i8"),
    ("1", "i64"),
    (1.5, "u64"),
    ("x", "f32"),
    (None, "f64"),
    (1, "bool"),
    (np.int64(1), "bool"),
    (1, "str"),
    (b"x", "string"),
    ("abc", "bytes"),
    (3, "bytes"),
    (["a"], "bytes"),
    ([1.0], "bytes"),
    (datetime.datetime(2020, 1, 1), "timestamp_ns"),
]


@pytest.mark.parametrize("value, dtype", TYPE_ERRORS)
def test_values_of_the_wrong_type_raise_type_error(conv, value, dtype):
    with pytest.raises(TypeError):
        conv.attr_roundtrip(value, dtype)


def test_lone_surrogate_text_raises_unicode_encode_error(conv):
    with pytest.raises(UnicodeEncodeError):
        conv.attr_roundtrip("\ud800", "str")
    with pytest.raises(UnicodeEncodeError):
        conv.attr_roundtrip("\ud800")


@pytest.mark.parametrize(
    "dtype, shown",
    [
        (" i8", '" i8"'),
        ("i8 ", '"i8 "'),
        ("", '""'),
        ("LIST[INT8]", '"list[int8]"'),
        ("fixed_size_list[i8,2]", '"fixed_size_list[i8,2]"'),
        ("int", '"int"'),
        ('Q"\n', '"q\\"\\n"'),
    ],
)
def test_unknown_dtype_names_quote_the_lowered_text(conv, dtype, shown):
    with pytest.raises(ValueError) as info:
        conv.attr_roundtrip(object(), dtype)
    assert info.value.args == ("unknown attribute dtype: " + shown,)


@pytest.mark.parametrize(
    "dtype, items, back",
    [
        ("int8", [], []),
        ("uint64", [2**64 - 1, 0], [2**64 - 1, 0]),
        ("int64", [-1, 2], [-1, 2]),
        ("float32", [0.1], [0.10000000149011612]),
        ("bool", [True, False], [True, False]),
        ("string", ["a", ""], ["a", ""]),
        ("binary", [b"a", b""], [b"a", b""]),
    ],
)
def test_stored_lists_convert_item_by_item(conv, dtype, items, back):
    got = conv.attr_list(dtype, items)
    assert got == back and [type(x) for x in got] == [type(x) for x in back]
