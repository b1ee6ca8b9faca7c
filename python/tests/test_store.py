"""The class Zerlo: module surface, sources, options, errors and catalogue methods."""

import copy
import inspect
import os
import pathlib
import pickle
import subprocess
import sys
import threading
import time
import weakref

import pytest

from zerlo import _zerlo
from binding_fixtures import META_FILES, conv, store  # noqa: F401 (fixtures)

Zerlo = _zerlo.Zerlo
DatasetView = _zerlo.DatasetView


def meta_files(root):
    return sorted(p.name for p in pathlib.Path(root).iterdir() if p.name in META_FILES)


# --- Module surface -------------------------------------------------------------------------


def test_module_names_and_version():
    assert _zerlo.__all__ == ["Zerlo", "DatasetView", "init_tracing", "log_chunk_event",
                              "__version__"]
    assert _zerlo.__version__ == "0.13.1"


@pytest.mark.parametrize("cls, name", [(Zerlo, "Zerlo"), (DatasetView, "DatasetView")])
def test_classes_are_final_and_not_instantiable(cls, name):
    assert cls.__module__ == "zerlo._zerlo"
    assert cls.__qualname__ == name
    assert cls.__doc__ == ""
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_have_no_dict_and_no_weak_references(store):
    view = store.create_dataset("a")
    for obj in (store, view):
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)


SIGNATURES = [
    ("create", '(source, codec="zstd", meta_format="json", meta_compression="none", '
     'on_type_mismatch="warn")'),
    ("open", '(source, on_type_mismatch="warn")'),
    ("create_dataset", "($self, name)"),
    ("open_dataset", "($self, name)"),
    ("delete_dataset", "($self, name)"),
    ("list_datasets", "($self)"),
    ("list_arrays", "($self)"),
    ("dataset_exists", "($self, name)"),
    ("dataset_row", "($self, name)"),
    ("row_slots", "($self)"),
    ("merged_schema", "($self)"),
    ("pruning_index", "($self, arrays=None, global_attrs=None, array_attrs=None)"),
    ("column_summaries", "($self)"),
    ("__enter__", "($self)"),
]


@pytest.mark.parametrize("name, signature", SIGNATURES)
def test_text_signatures(name, signature):
    assert getattr(Zerlo, name).__text_signature__ == signature


@pytest.mark.parametrize(
    "name, body",
    [
        ("create_dataset", ""),
        ("list_datasets", ""),
        ("dataset_row", "This dataset's fixed row ordinal in the pruning index, or `None`."),
        ("row_slots", "Total row slots including tombstoned ones \u2014 the pruning index's height."),
    ],
)
def test_docstring_bodies(name, body):
    assert (getattr(Zerlo, name).__doc__ or "") == body


def test_merged_schema_docstring_has_three_lines():
    assert len(Zerlo.merged_schema.__doc__.splitlines()) == 3


def test_signatures_are_readable_by_inspect():
    params = inspect.signature(Zerlo.create).parameters
    assert list(params) == ["source", "codec", "meta_format", "meta_compression",
                            "on_type_mismatch"]
    assert params["codec"].default == "zstd"


# --- Sources --------------------------------------------------------------------------------


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("make", [str, pathlib.Path, lambda p: FsPath(str(p))])
def test_path_like_sources(tmp_path, make):
    root = tmp_path / "a" / "b"
    store = Zerlo.create(make(root))
    assert meta_files(root) == ["zerlo.json"]
    assert Zerlo.open(make(root)).list_datasets() == []
    assert store.list_datasets() == []


def test_url_looking_text_is_a_local_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Zerlo.create("s3://bucket/x")
    assert meta_files(tmp_path / "s3:" / "bucket" / "x") == ["zerlo.json"]


def test_path_is_encoded_with_the_filesystem_encoding(tmp_path):
    name = os.fsdecode(b"caf\xe9")  # not UTF-8: crosses as a surrogate escape
    Zerlo.create(tmp_path / name)
    assert b"caf\xe9" in os.listdir(os.fsencode(tmp_path))


@pytest.mark.parametrize("source", ["a\0b", FsPath("x\0y")])
def test_path_with_nul_is_refused(tmp_path, source, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for call in (Zerlo.create, Zerlo.open):
        with pytest.raises(ValueError) as info:
            call(source)
        assert info.value.args == ("embedded null byte",)
    assert os.listdir(tmp_path) == []


SOURCE_HEAD = (
    "argument 'source': failed to extract enum ZerloSource ('ObjectStore | Path')\n"
    "- variant ObjectStore (ObjectStore): "
)


@pytest.mark.parametrize("source", [b"/tmp/x", 1, None, FsPath(b"/tmp/x"), 1.5, ["a"]])
def test_sources_of_other_kinds_are_refused(source):
    for call in (Zerlo.create, Zerlo.open):
        with pytest.raises(TypeError) as info:
            call(source, "not a codec") if call is Zerlo.create else call(source, "nope")
        text = str(info.value)
        assert text.startswith(SOURCE_HEAD)
        lines = text.split("\n")
        assert len(lines) == 3
        assert lines[2].startswith("- variant Path (Path): ")


class Raising:
    """A path-like object whose __fspath__ raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __fspath__(self):
        raise self.exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), ValueError("no path")])
def test_an_exception_of_fspath_other_than_type_error_propagates_unchanged(tmp_path, exc):
    for call in (Zerlo.create, Zerlo.open):
        with pytest.raises(type(exc)) as info:
            call(Raising(exc))
        assert info.value is exc


def test_a_type_error_of_fspath_is_the_refusal_of_the_path_variant():
    with pytest.raises(TypeError) as info:
        Zerlo.open(Raising(TypeError("not today")))
    text = str(info.value)
    assert text.startswith(SOURCE_HEAD)
    assert text.split("\n")[2] == "- variant Path (Path): TypeError: not today"


# --- Options --------------------------------------------------------------------------------

CODEC_HINT = " (expected 'zstd', 'lz4', or 'none')"
FORMAT_HINT = " (expected 'json' or 'msgpack')"
POLICY_HINT = " (expected 'warn' or 'error')"


@pytest.mark.parametrize(
    "options, files, codec",
    [
        ({}, ["zerlo.json"], "Zstd"),
        ({"codec": "ZSTD"}, ["zerlo.json"], "Zstd"),
        ({"codec": "Lz4"}, ["zerlo.json"], "Lz4"),
        ({"codec": "none"}, ["zerlo.json"], "Uncompressed"),
        ({"codec": "UNCOMPRESSED"}, ["zerlo.json"], "Uncompressed"),
        ({"meta_format": "MP"}, ["zerlo.msgpack"], None),
        ({"meta_format": "MsgPack", "meta_compression": "zstd"}, ["zerlo.msgpack.zst"], None),
        ({"meta_format": "JSON", "meta_compression": "LZ4"}, ["zerlo.json.lz4"], None),
        ({"meta_compression": "Uncompressed"}, ["zerlo.json"], "Zstd"),
        ({"on_type_mismatch": "WARNING"}, ["zerlo.json"], "Zstd"),
        ({"on_type_mismatch": "Raise"}, ["zerlo.json"], "Zstd"),
    ],
)
def test_create_options(tmp_path, options, files, codec):
    root = tmp_path / "s"
    Zerlo.create(root, **options)
    assert meta_files(root) == files
    if codec is not None:
        assert f'"codec": "{codec}"' in (root / "zerlo.json").read_text()
    assert Zerlo.open(root).list_datasets() == []


def test_create_options_by_position(tmp_path):
    Zerlo.create(tmp_path / "s", "lz4", "msgpack", "lz4", "error")
    assert meta_files(tmp_path / "s") == ["zerlo.msgpack.lz4"]


@pytest.mark.parametrize(
    "options, message",
    [
        ({"codec": " zstd"}, 'unknown codec: " zstd"' + CODEC_HINT),
        ({"codec": "ZSTD "}, 'unknown codec: "zstd "' + CODEC_HINT),
        ({"codec": "gzip"}, 'unknown codec: "gzip"' + CODEC_HINT),
        ({"codec": ""}, 'unknown codec: ""' + CODEC_HINT),
        ({"codec": 'Z"\t\\'}, 'unknown codec: "z\\"\\t\\\\"' + CODEC_HINT),
        ({"codec": "\x1b"}, 'unknown codec: "\\u{1b}"' + CODEC_HINT),
        ({"codec": "É'"}, "unknown codec: \"É'\"" + CODEC_HINT),
        ({"meta_format": "YAML"}, 'unknown meta_format: "yaml"' + FORMAT_HINT),
        ({"meta_compression": "snappy"}, 'unknown codec: "snappy"' + CODEC_HINT),
        ({"on_type_mismatch": "Ignore"}, 'unknown on_type_mismatch: "ignore"' + POLICY_HINT),
        ({"codec": "x", "meta_format": "y"}, 'unknown codec: "x"' + CODEC_HINT),
        ({"meta_format": "y", "meta_compression": "x"}, 'unknown meta_format: "y"' + FORMAT_HINT),
        ({"meta_compression": "x", "on_type_mismatch": "y"}, 'unknown codec: "x"' + CODEC_HINT),
    ],
)
def test_create_refuses_unknown_option_texts(tmp_path, options, message):
    with pytest.raises(ValueError) as info:
        Zerlo.create(tmp_path / "s", **options)
    assert info.value.args == (message,)
    assert not (tmp_path / "s").exists()


@pytest.mark.parametrize(
    "options, name",
    [
        ({"codec": None}, "codec"),
        ({"meta_format": 1}, "meta_format"),
        ({"meta_compression": b"zstd"}, "meta_compression"),
        ({"on_type_mismatch": None}, "on_type_mismatch"),
        ({"codec": "bad", "on_type_mismatch": 1}, "on_type_mismatch"),
        ({"codec": 1, "meta_format": 2}, "codec"),
    ],
)
def test_create_refuses_non_text_options_before_parsing(tmp_path, options, name):
    with pytest.raises(TypeError) as info:
        Zerlo.create(tmp_path / "s", **options)
    assert str(info.value).startswith(f"argument '{name}': ")


def test_source_is_checked_before_the_options(tmp_path):
    with pytest.raises(TypeError) as info:
        Zerlo.create(1, codec=None)
    assert str(info.value).startswith(SOURCE_HEAD)


@pytest.mark.parametrize("policy", ["warn", "WARNING", "error", "Raise", "STRICT"])
def test_open_accepts_policies(tmp_path, policy):
    Zerlo.create(tmp_path)
    assert Zerlo.open(tmp_path, on_type_mismatch=policy).list_datasets() == []


@pytest.mark.parametrize("policy", ["", "warn ", "errors", "none"])
def test_open_refuses_other_policies(tmp_path, policy):
    Zerlo.create(tmp_path)
    with pytest.raises(ValueError) as info:
        Zerlo.open(tmp_path, policy)
    assert str(info.value).startswith("unknown on_type_mismatch: ")
    assert str(info.value).endswith(POLICY_HINT)


def test_open_refuses_non_text_policy(tmp_path):
    with pytest.raises(TypeError) as info:
        Zerlo.open(tmp_path, on_type_mismatch=None)
    assert str(info.value).startswith("argument 'on_type_mismatch': ")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Zerlo.create(), "missing 1 required positional argument: 'source'"),
        (lambda: Zerlo.open(), "missing 1 required positional argument: 'source'"),
        (lambda: Zerlo.open(".", "warn", "x"), "takes from 1 to 2 positional arguments but 3"),
        (lambda: Zerlo.create(".", colour="red"), "unexpected keyword argument 'colour'"),
        (lambda: Zerlo.create(".", "zstd", codec="zstd"), "multiple values for argument 'codec'"),
    ],
)
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# --- Locations ------------------------------------------------------------------------------


def test_create_refuses_a_location_that_holds_a_store(tmp_path):
    Zerlo.create(tmp_path, meta_format="msgpack")
    before = (tmp_path / "zerlo.msgpack").read_bytes()
    with pytest.raises(FileExistsError) as info:
        Zerlo.create(tmp_path, meta_format="json")
    assert info.value.args == ("metadata file already exists: zerlo.msgpack",)
    assert meta_files(tmp_path) == ["zerlo.msgpack"]
    assert (tmp_path / "zerlo.msgpack").read_bytes() == before


def test_of_threads_creating_one_location_exactly_one_wins(tmp_path):
    for round_ in range(10):
        root = tmp_path / str(round_)
        barrier = threading.Barrier(16)
        outcomes = []

        def create():
            barrier.wait()
            try:
                Zerlo.create(root)
                outcomes.append("created")
            except FileExistsError as e:
                outcomes.append(e.args)

        threads = [threading.Thread(target=create) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(outcomes, key=str) == sorted(
            ["created"] + [("metadata file already exists: zerlo.json",)] * 15, key=str
        )
        assert meta_files(root) == ["zerlo.json"]


CREATE_WHEN_TOLD = """
import sys, time
from zerlo import _zerlo
start = float(sys.argv[2])
time.sleep(max(0.0, start - time.time()))
try:
    _zerlo.Zerlo.create(sys.argv[1])
    print("created")
except FileExistsError as e:
    print(e.args[0])
"""


def test_of_processes_creating_one_location_exactly_one_wins(tmp_path):
    for round_ in range(3):
        root = tmp_path / str(round_)
        start = time.time() + 1.0
        procs = [
            subprocess.Popen([sys.executable, "-c", CREATE_WHEN_TOLD, str(root), str(start)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(8)
        ]
        results = [p.communicate(timeout=120) + (p.returncode,) for p in procs]
        assert all(code == 0 and err == "" for _, err, code in results), results
        assert sorted(out for out, _, _ in results) == (
            ["created\n"] + ["metadata file already exists: zerlo.json\n"] * 7
        )


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not apply to root")
def test_open_of_a_store_whose_entries_cannot_be_examined_fails(tmp_path):
    root = tmp_path / "store"
    Zerlo.create(root)
    root.chmod(0o400)  # readable, not searchable
    try:
        with pytest.raises(RuntimeError) as info:
            Zerlo.open(root)
    finally:
        root.chmod(0o700)
    assert info.value.args == (
        f"object store error: cannot list entry {root / 'zerlo.json'}: Permission denied",
    )


def test_create_on_a_dangling_symbolic_link_says_what_is_wrong(tmp_path):
    link = tmp_path / "store"
    link.symlink_to(tmp_path / "missing")
    with pytest.raises(OSError) as info:
        Zerlo.create(link)
    assert type(info.value) is OSError
    assert info.value.args == (
        f"cannot create directory {link}: {link} is a symbolic link to {tmp_path / 'missing'}, "
        "whose target does not exist",
    )
    assert not (tmp_path / "missing").exists()


def test_open_on_an_empty_directory_gives_an_empty_store(tmp_path):
    store = Zerlo.open(tmp_path)
    assert (store.list_datasets(), store.row_slots(), repr(store)) == ([], 0, "<Zerlo datasets=0>")
    assert os.listdir(tmp_path) == []


def test_open_on_a_missing_directory(tmp_path):
    with pytest.raises(RuntimeError) as info:
        Zerlo.open(tmp_path / "missing")
    assert str(info.value).startswith("object store error: ")
    assert not (tmp_path / "missing").exists()


def test_create_under_a_regular_file_is_an_os_error(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError) as info:
        Zerlo.create(tmp_path / "file" / "store")
    assert type(info.value) is OSError
    assert info.value.errno is None
    assert len(info.value.args) == 1
    assert not info.value.args[0].startswith("I/O error")


@pytest.mark.parametrize(
    "name, body, exc, prefix",
    [
        ("zerlo.json", b'{"version": 99}', ValueError, "unsupported store format version 99"),
        ("zerlo.json", b"{not json", RuntimeError, "metadata error: "),
        ("zerlo.msgpack", b"\xc1", RuntimeError, "metadata decode error: "),
        ("zerlo.json.lz4", b"\x00", RuntimeError, "metadata lz4 decompress error: "),
    ],
)
def test_open_refuses_bad_metadata(tmp_path, name, body, exc, prefix):
    (tmp_path / name).write_bytes(body)
    with pytest.raises(exc) as info:
        Zerlo.open(tmp_path)
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)


def zstd_cut(body):
    return body[: len(body) // 2]


def trailing_junk(body):
    return body + b"junk"


def lz4_length_only(body):
    return body[:4]


@pytest.mark.parametrize("meta_format", ["json", "msgpack"])
@pytest.mark.parametrize(
    "compression, damage, exc, text",
    [
        # A zstd framing fault is the decoder's I/O error: OSError with its text alone.
        ("zstd", lambda body: b"", OSError, "incomplete frame"),
        ("zstd", zstd_cut, OSError, "incomplete frame"),
        ("zstd", trailing_junk, OSError, "Unknown frame descriptor"),
        ("lz4", lambda body: b"", RuntimeError,
         "metadata lz4 decompress error: expected another byte, found none"),
        ("lz4", lz4_length_only, RuntimeError,
         "metadata lz4 decompress error: expected another byte, found none"),
    ],
)
def test_a_damaged_metadata_framing(tmp_path, meta_format, compression, damage, exc, text):
    root = tmp_path / "store"
    with Zerlo.create(root, meta_format=meta_format, meta_compression=compression) as store:
        store.create_dataset("a").set_attribute("k", "v" * 100)
    [name] = meta_files(root)
    good = (root / name).read_bytes()
    (root / name).write_bytes(damage(good))
    with pytest.raises(exc) as info:
        Zerlo.open(root)
    assert type(info.value) is exc
    assert info.value.args == (text,)
    if exc is OSError:
        assert info.value.errno is None and info.value.filename is None
    # The remedy: a good copy of the file put back.
    (root / name).write_bytes(good)
    assert Zerlo.open(root).open_dataset("a").get_attribute("k") == "v" * 100


# --- Error mapping --------------------------------------------------------------------------

ERRORS = [
    (0, KeyError, "dataset not found: ds"),
    (1, FileExistsError, "dataset already exists: ds"),
    (2, KeyError, "array not found: x"),
    (3, FileExistsError, "array already exists: x"),
    (4, ValueError, "invalid name: _x"),
    (5, ValueError, "type mismatch for x: existing type Int8 cannot merge with String (widening "
     "is only allowed within numeric types or between string and timestamp)"),
    (6, RuntimeError, "corrupt store metadata: detail"),
    (7, RuntimeError, "corrupt or stale pruning index: detail"),
    (8, RuntimeError, "internal error: detail"),
    (9, RuntimeError, "tavrin error: "),
    (10, OSError, "detail"),
    (11, ValueError, "unsupported store format version 9; this zerlo reads version 3 (store "
     "written by an older zerlo \u2014 re-export it to upgrade)"),
    (12, RuntimeError, "metadata error: detail"),
    (13, RuntimeError, "metadata encode error: detail"),
    (14, RuntimeError, "metadata decode error: detail"),
    (15, RuntimeError, "metadata lz4 decompress error: detail"),
    (16, RuntimeError, "object store error: detail"),
]


@pytest.mark.parametrize("number, exc, text", ERRORS)
def test_each_core_error_becomes_its_exception(conv, number, exc, text):
    with pytest.raises(BaseException) as info:
        conv.raise_core_error(number)
    assert type(info.value) is exc
    assert len(info.value.args) == 1
    if number == 9:
        assert info.value.args[0].startswith(text) and info.value.args[0].endswith("detail")
    else:
        assert info.value.args == (text,)
    assert info.value.__cause__ is None


def test_io_errors_carry_no_errno(conv):
    with pytest.raises(OSError) as info:
        conv.raise_core_error(10)
    assert (type(info.value), info.value.errno, info.value.strerror, info.value.filename) == (
        OSError, None, None, None)


def test_io_error_of_the_already_exists_kind(conv):
    with pytest.raises(FileExistsError) as info:
        conv.raise_core_error(10, already_exists=True)
    assert info.value.args == ("detail",)


# --- Catalogue methods ----------------------------------------------------------------------


def test_create_open_delete_and_queries(store):
    for name in ["b", "a", "c"]:
        store.create_dataset(name)
    assert store.list_datasets() == ["b", "a", "c"]
    assert [store.dataset_row(n) for n in "bac"] == [0, 1, 2]
    store.delete_dataset("a")
    assert store.list_datasets() == ["b", "c"]
    assert (store.dataset_exists("a"), store.dataset_row("a"), store.row_slots()) == (
        False, None, 3)
    assert repr(store) == "<Zerlo datasets=2>"
    assert store.create_dataset("a").name == "a"
    assert store.dataset_row("a") == 1
    assert store.list_datasets() == ["b", "a", "c"]
    assert store.open_dataset("c").name == "c"
    assert store.list_arrays() == []
    assert store.merged_schema() == {"arrays": {}, "global_attributes": {}}


def test_create_dataset_twice(store):
    store.create_dataset("x")
    with pytest.raises(FileExistsError) as info:
        store.create_dataset("x")
    assert info.value.args == ("dataset already exists: x",)


@pytest.mark.parametrize("name", ["_x", "_global", "a/b", ".", "..", ""])
def test_invalid_dataset_names(store, name):
    with pytest.raises(ValueError) as info:
        store.create_dataset(name)
    assert info.value.args == ("invalid name: " + name,)
    assert store.row_slots() == 0


@pytest.mark.parametrize("method", ["open_dataset", "delete_dataset"])
@pytest.mark.parametrize("name", ["", "never", "gone"])
def test_names_that_are_not_live(store, method, name):
    store.create_dataset("gone")
    store.delete_dataset("gone")
    with pytest.raises(KeyError) as info:
        getattr(store, method)(name)
    assert info.value.args == ("dataset not found: " + name,)
    assert store.row_slots() == 1


@pytest.mark.parametrize(
    "method", ["create_dataset", "open_dataset", "delete_dataset", "dataset_exists", "dataset_row"]
)
@pytest.mark.parametrize("value", [1, None, b"x"])
def test_name_must_be_text(store, method, value):
    with pytest.raises(TypeError) as info:
        getattr(store, method)(value)
    assert str(info.value).startswith("argument 'name': ")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'name'"):
        getattr(store, method)()
    with pytest.raises(TypeError, match="unexpected keyword argument 'nam'"):
        getattr(store, method)(nam="x")


@pytest.mark.parametrize("method", ["list_datasets", "list_arrays", "row_slots", "merged_schema",
                                    "column_summaries"])
def test_queries_take_no_arguments(store, method):
    with pytest.raises(TypeError):
        getattr(store, method)(1)
    assert getattr(store, method)(**{}) is not None


def test_names_by_keyword(store):
    assert store.create_dataset(name="k").name == "k"
    assert store.dataset_exists(name="k") is True
    assert store.dataset_row(name="k") == 0
    store.delete_dataset(name="k")
    assert store.dataset_exists("k") is False


def test_store_objects_are_independent(tmp_path):
    first = Zerlo.create(tmp_path)
    second = Zerlo.open(tmp_path)
    first.create_dataset("a")
    assert (first.list_datasets(), second.list_datasets()) == (["a"], [])


def test_enter_returns_the_same_object(store):
    assert store.__enter__() is store


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_store_and_dataset_view_refuse_pickling(store, protocol):
    view = store.create_dataset("a")
    for obj, name in ((store, "Zerlo"), (view, "DatasetView")):
        with pytest.raises(TypeError) as info:
            pickle.dumps(obj, protocol=protocol)
        assert info.value.args == (f"cannot pickle 'zerlo._zerlo.{name}' object",)


def test_store_and_dataset_view_refuse_copying(store):
    view = store.create_dataset("a")
    for obj in (store, view):
        for copier in (copy.copy, copy.deepcopy):
            with pytest.raises(TypeError):
                copier(obj)


def test_dataset_view_outlives_its_store_object(tmp_path):
    store = Zerlo.create(tmp_path)
    view = store.create_dataset("v")
    del store
    assert view.name == "v"
    assert DatasetView.name.__doc__ == ""


# --- Pruning index --------------------------------------------------------------------------


def test_pruning_index_without_stored_index(store):
    store.create_dataset("a")
    for args in [(), ([], [], []), (None, None, None), (["x"], ["y"], [("x", "y")])]:
        result = store.pruning_index(*args)
        assert list(result) == ["rows", "datasets", "live", "columns"]
        assert (result["rows"], result["datasets"], result["columns"]) == (0, [], {})
        assert result["live"].dtype == bool and result["live"].shape == (0,)
    assert store.column_summaries() == {}


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"arrays": "x"}, "arrays"),
        ({"global_attrs": "x"}, "global_attrs"),
        ({"array_attrs": "x"}, "array_attrs"),
        ({"arrays": 3}, "arrays"),
        ({"arrays": [1]}, "arrays"),
        ({"array_attrs": [["a", "k"]]}, "array_attrs"),
        ({"array_attrs": [("a", "k", "z")]}, "array_attrs"),
        ({"array_attrs": [("a", 1)]}, "array_attrs"),
        ({"arrays": ["ok"], "global_attrs": "x", "array_attrs": 5}, "global_attrs"),
    ],
)
def test_pruning_index_argument_errors(store, kwargs, name):
    with pytest.raises(TypeError) as info:
        store.pruning_index(**kwargs)
    assert str(info.value).startswith(f"argument '{name}': ")


class Huge:
    """A sequence that claims more items than memory can hold."""

    def __len__(self):
        return 2**58

    def __getitem__(self, i):
        return "x"


@pytest.mark.parametrize("name", ["arrays", "global_attrs", "array_attrs"])
def test_a_sequence_too_long_for_memory_is_memory_error(store, name):
    with pytest.raises(MemoryError) as e:
        store.pruning_index(**{name: Huge()})
    assert str(e.value) == f"out of memory converting argument '{name}' of {2**58} items"
    assert store.pruning_index()["rows"] == 0


def test_pruning_index_accepts_tuples(store):
    assert store.pruning_index(arrays=("x",), array_attrs=(("a", "k"),))["columns"] == {}


def test_a_damaged_stored_index(store, tmp_path):
    (tmp_path / "store" / "pruning.idx").write_bytes(b"garbage")
    with pytest.raises(RuntimeError) as info:
        store.pruning_index(arrays=["x"])
    assert str(info.value).startswith("corrupt or stale pruning index: ")
    with pytest.raises(RuntimeError) as info:
        store.column_summaries()
    assert str(info.value).startswith("corrupt or stale pruning index: ")


def test_the_panic_exception_is_reachable_by_name(conv):
    import zerlo

    assert zerlo.PanicException is _zerlo.PanicException
    assert "PanicException" not in _zerlo.__all__ and "PanicException" not in zerlo.__all__
    assert zerlo.PanicException.__bases__ == (BaseException,)
    assert not issubclass(zerlo.PanicException, Exception)
    with pytest.raises(zerlo.PanicException) as info:
        conv.fault("a consistency check failed")
    assert info.value.args == ("a consistency check failed",)
