"""Dtype texts: what parses, what is refused, and the canonical text printed back."""

import pytest
from binding_fixtures import conv  # noqa: F401 (fixtures)

ACCEPTED = [
    ("bool", "bool"),
    ("i8", "int8"),
    ("int8", "int8"),
    ("i16", "int16"),
    ("int16", "int16"),
    ("i32", "int32"),
    ("I32", "int32"),
    ("INT32", "int32"),
    ("  Int32\n", "int32"),
    ("\u3000int32\u2003", "int32"),
    ("i64", "int64"),
    ("int64", "int64"),
    ("u8", "uint8"),
    ("uint8", "uint8"),
    ("u16", "uint16"),
    ("uint16", "uint16"),
    ("u32", "uint32"),
    ("uint32", "uint32"),
    ("u64", "uint64"),
    ("uint64", "uint64"),
    ("f32", "float32"),
    ("float32", "float32"),
    ("f64", "float64"),
    ("float64", "float64"),
    ("str", "string"),
    ("string", "string"),
    ("bytes", "binary"),
    ("binary", "binary"),
    ("timestamp_ns", "timestamp_nanoseconds"),
    ("datetime64[ns]", "timestamp_nanoseconds"),
    ("timestamp_nanoseconds", "timestamp_nanoseconds"),
    ("list[int8]", "list[int8]"),
    ("LIST[INT8]", "list[int8]"),
    ("List[Datetime64[NS]]", "list[timestamp_nanoseconds]"),
    ("list[datetime64[ns]]", "list[timestamp_nanoseconds]"),
    ("fixed_size_list[int8,4]", "fixed_size_list[int8,4]"),
    ("fixed_size_list[int8, 4]", "fixed_size_list[int8,4]"),
    ("fixed_size_list[ int8 , +4 ]", "fixed_size_list[int8,4]"),
    ("fixed_size_list[ I8 , +04 ]", "fixed_size_list[int8,4]"),
    ("fixed_size_list[int8,0]", "fixed_size_list[int8,0]"),
    ("fixed_size_list[int8,4294967295]", "fixed_size_list[int8,4294967295]"),
    ("list[fixed_size_list[int8,2]]", "list[fixed_size_list[int8,2]]"),
    ("fixed_size_list[fixed_size_list[int8, 2], 3]", "fixed_size_list[fixed_size_list[int8,2],3]"),
    ("fixed_size_list[list[u8],1]", "fixed_size_list[list[uint8],1]"),
]


@pytest.mark.parametrize("text, canonical", ACCEPTED)
def test_accepted_texts_print_canonically(conv, text, canonical):
    assert conv.parse_dtype(text) == canonical
    assert conv.parse_dtype(canonical) == canonical


REFUSED = [
    "",
    "   ",
    "list[ int8 ]",
    "list[]",
    "list[",
    "list[int8]x",
    "fixed_size_list[int8]",
    "fixed_size_list[int8,-1]",
    "fixed_size_list[int8,+]",
    "fixed_size_list[int8,4 4]",
    "fixed_size_list[int8,4294967296]",
    "fixed_size_list[]",
    "fixed_size_list[",
    "fixed_size_list[int8, 2, 3]",
    "fixed_size_list[int8,]",
    "datetime64[ms]",
    "int",
    "float",
    "u128",
    "int8 x",
    'a"b',
    "a\nb",
    "\u0301int8",
]


def quoted(text):
    out = '"'
    for ch in text:
        out += {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}.get(
            ch, ch
        )
    return out + '"'


@pytest.mark.parametrize("text", REFUSED)
def test_refused_texts_quote_the_untrimmed_text(conv, text):
    with pytest.raises(ValueError) as info:
        conv.parse_dtype(text)
    expected = "unknown dtype string: " + quoted(text).replace("\u0301", "\\u{301}")
    assert info.value.args == (expected,)


def test_refusal_escapes_quote_and_line_feed(conv):
    with pytest.raises(ValueError) as info:
        conv.parse_dtype(' a"b\n')
    assert str(info.value) == 'unknown dtype string: " a\\"b\\n"'


def test_deep_nesting_is_accepted_up_to_tens_of_levels(conv):
    text = "list[" * 40 + "int8" + "]" * 40
    assert conv.parse_dtype(text) == text


def test_very_deep_nesting_is_refused_without_crashing(conv):
    text = "list[" * 100_000 + "int8" + "]" * 100_000
    with pytest.raises(ValueError):
        conv.parse_dtype(text)
