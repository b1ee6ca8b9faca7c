"""The class DatasetView: its name, representation and catalogue queries."""

import pytest

from zerlo import _zerlo
from binding_fixtures import store  # noqa: F401 (fixture)

DatasetView = _zerlo.DatasetView

needs_define = pytest.mark.skipif(
    not hasattr(DatasetView, "delete_array"), reason="not built yet: delete_array"
)


def test_a_dataset_without_arrays(store):
    view = store.create_dataset("ds")
    assert view.name == "ds"
    assert view.list_arrays() == []
    assert view.array_meta("x") is None
    assert repr(view) == '<DatasetView name="ds" arrays=0>'


@pytest.mark.parametrize(
    "name, shown",
    [
        ('a"b', r'"a\"b"'),
        ("back\\slash", r'"back\\slash"'),
        ("tab\tname", r'"tab\tname"'),
        ("caf\u00e9", '"caf\u00e9"'),
    ],
)
def test_repr_shows_the_quoted_name(store, name, shown):
    assert repr(store.create_dataset(name)) == f"<DatasetView name={shown} arrays=0>"


@pytest.mark.parametrize("array", ["", "_global", "_x", "a/b", "never"])
def test_array_meta_of_an_undeclared_name_is_none(store, array):
    assert store.create_dataset("ds").array_meta(array) is None


def test_text_signatures_and_docstrings():
    assert DatasetView.list_arrays.__text_signature__ == "($self)"
    assert DatasetView.list_arrays.__doc__ in ("", None)
    assert DatasetView.array_meta.__text_signature__ == "($self, array)"
    assert DatasetView.array_meta.__doc__ == (
        'Returns `{"dtype", "shape", "chunk_shape", "dimension_names"}` for\n'
        "`array`, or `None` if the array doesn't exist in this dataset."
    )


def test_argument_errors(store):
    view = store.create_dataset("ds")
    with pytest.raises(TypeError) as info:
        view.array_meta(1)
    assert str(info.value).startswith("argument 'array': ")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'array'"):
        view.array_meta()
    with pytest.raises(TypeError):
        view.list_arrays(1)
    assert view.array_meta(array="x") is None


def test_a_view_of_a_deleted_dataset_declares_nothing(store):
    view = store.create_dataset("ds")
    store.delete_dataset("ds")
    assert view.name == "ds"
    assert view.list_arrays() == []
    assert view.array_meta("x") is None
    assert repr(view) == '<DatasetView name="ds" arrays=0>'


@needs_define
def test_arrays_after_delete_and_redefine(store):
    view = store.create_dataset("ds")
    for name in ["a", "b", "c"]:
        view.define_array(name, "i32", ["x"], [3])
    view.delete_array("b")
    view.define_array("b", "datetime64[ns]", ["t"], [4], [2])
    assert view.list_arrays() == ["a", "c", "b"]
    assert repr(view) == '<DatasetView name="ds" arrays=3>'
    assert view.array_meta("a") == {
        "dtype": "int32",
        "shape": [3],
        "chunk_shape": [3],
        "dimension_names": ["x"],
    }
    assert list(view.array_meta("b")) == ["dtype", "shape", "chunk_shape", "dimension_names"]
    assert view.array_meta("b")["dtype"] == "timestamp_nanoseconds"
    assert view.array_meta("b")["chunk_shape"] == [2]
    assert store.open_dataset("ds").list_arrays() == ["a", "c", "b"]
