"""Zerlo.create and Zerlo.open on obstore store handles, and borrows held across a call into
the store handle."""

from collections import Counter

import numpy as np
import pytest

obstore = pytest.importorskip("obstore")

from obstore.store import LocalStore, MemoryStore  # noqa: E402

from conftest import through_obstore  # noqa: E402
from zerlo import _zerlo  # noqa: E402

Zerlo = _zerlo.Zerlo


@pytest.fixture(params=["memory", "local", "s3"])
def handle(request, tmp_path):
    """An obstore store handle on an empty location: memory, a local directory, a bucket of
    the S3 server of the session (moto on 127.0.0.1)."""
    if request.param == "memory":
        return MemoryStore()
    if request.param == "local":
        return LocalStore(tmp_path)
    from conftest import s3_store

    endpoint = request.getfixturevalue("moto_endpoint")
    return s3_store(endpoint, request.getfixturevalue("s3_bucket"))


def names(handle):
    return sorted(item["path"] for batch in obstore.list(handle) for item in batch)


def test_create_and_open_on_each_backend(handle):
    store = Zerlo.create(handle, meta_format="MP", meta_compression="zstd")
    assert names(handle) == ["zerlo.msgpack.zst"]
    store.create_dataset("a")
    assert store.list_datasets() == ["a"]
    assert Zerlo.open(handle, on_type_mismatch="error").list_datasets() == []
    with pytest.raises(FileExistsError) as info:
        Zerlo.create(handle)
    assert info.value.args == ("metadata file already exists: zerlo.msgpack.zst",)
    assert names(handle) == ["zerlo.msgpack.zst"]


def test_open_on_an_empty_store_handle():
    handle = MemoryStore()
    assert repr(Zerlo.open(handle)) == "<Zerlo datasets=0>"
    assert names(handle) == []


def test_local_store_handle_writes_into_its_directory(tmp_path):
    Zerlo.create(LocalStore(tmp_path))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["zerlo.json"]
    assert Zerlo.open(tmp_path).list_datasets() == []


def test_options_are_checked_for_store_handles_too():
    handle = MemoryStore()
    with pytest.raises(ValueError, match="^unknown codec: "):
        Zerlo.create(handle, codec="brotli")
    with pytest.raises(TypeError, match="^argument 'on_type_mismatch': "):
        Zerlo.open(handle, on_type_mismatch=0)
    assert names(handle) == []


GATED = ["get", "get_range", "get_ranges", "head", "list", "list_with_delimiter", "put"]


@pytest.fixture
def gate(monkeypatch):
    """Runs `gate.action()` inside the calls the store makes into obstore (on the calling thread,
    while the method's borrow is held), but not inside the calls the action itself causes.
    Patch before the store is made: the adaptor looks obstore's functions up when it is
    built."""

    class Gate:
        action = None
        seen = []

    def wrap(name, original):
        def call(handle, path=None, *args, **kwargs):
            action, Gate.action = Gate.action, None
            if action is not None:
                try:
                    Gate.seen.append((name, path, action()))
                finally:
                    Gate.action = action
            return original(handle, path, *args, **kwargs) if path is not None else original(
                handle, *args, **kwargs)

        return call

    for name in GATED:
        monkeypatch.setattr(obstore, name, wrap(name, getattr(obstore, name)))
    Gate.seen = []
    return Gate


def outcomes(store, other):
    def attempt(call):
        try:
            return call()
        except RuntimeError as e:
            return e.args

    return {
        "list_datasets": attempt(store.list_datasets),
        "repr": attempt(lambda: repr(store)),
        "pruning_index": attempt(lambda: store.pruning_index()["rows"]),
        "open_dataset": attempt(lambda: store.open_dataset("a").name),
        "create_dataset": attempt(lambda: store.create_dataset("z")),
        "delete_dataset": attempt(lambda: store.delete_dataset("a")),
        "enter": store.__enter__() is store,
        "other object": attempt(other.list_datasets),
    }


def test_calls_during_an_exclusive_borrow(gate):
    handle = MemoryStore()
    store = Zerlo.create(handle)
    other = Zerlo.open(handle)
    gate.action = lambda: outcomes(store, other)
    # The first dataset of a store object loads the pruning index: one read, made while the
    # exclusive borrow is held.
    store.create_dataset("a")
    gate.action = None
    assert [(name, path) for name, path, _ in gate.seen] == [("get", "pruning.idx")]
    assert gate.seen[0][2] == {
        "list_datasets": ("Already mutably borrowed",),
        "repr": ("Already mutably borrowed",),
        "pruning_index": ("Already mutably borrowed",),
        "open_dataset": ("Already mutably borrowed",),
        "create_dataset": ("Already borrowed",),
        "delete_dataset": ("Already borrowed",),
        "enter": True,
        "other object": [],
    }
    assert store.list_datasets() == ["a"]


def test_calls_during_a_shared_borrow(gate):
    handle = MemoryStore()
    store = Zerlo.create(handle)
    other = Zerlo.open(handle)
    store.create_dataset("a")
    gate.action = lambda: outcomes(store, other)
    result = store.pruning_index(arrays=["x"])
    gate.action = None
    assert result["rows"] == 0
    assert gate.seen
    assert gate.seen[0][2] == {
        "list_datasets": ["a"],
        "repr": "<Zerlo datasets=1>",
        "pruning_index": 0,
        "open_dataset": "a",
        "create_dataset": ("Already borrowed",),
        "delete_dataset": ("Already borrowed",),
        "enter": True,
        "other object": [],
    }


def test_a_read_only_store_over_plain_http_opens_and_reads(static_server):
    import numpy as np
    from conftest import http_store

    url, site, requests = static_server
    with Zerlo.create(site / "store", meta_compression="zstd") as local:
        for name in ["north", "south"]:
            view = local.create_dataset(name)
            view.define_array("temperature", "f32", ["time"], [6], [3])
            view.write_array("temperature", [0], np.arange(6, dtype=np.float32))
            view.set_attribute("site", name)
    with Zerlo.open(site / "store") as local:
        # A second flush: the array file gets a second sidecar.
        local.open_dataset("south").write_array(
            "temperature", [3], np.array([7, 8, 9], dtype=np.float32))

    store = Zerlo.open(http_store(f"{url}/store"))
    assert store.list_datasets() == ["north", "south"]
    south = store.open_dataset("south")
    assert south.read_array("temperature").tolist() == [0, 1, 2, 7, 8, 9]
    assert south.get_attribute("site") == "south"
    got = store.read_array_across("temperature", ["north", "south"], [2], [2])
    assert [a.tolist() for a in got] == [[2, 3], [2, 7]]
    assert store.column_summaries()  # the pruning index is read whole, without ranges
    # Only the root was asked for a listing (and the request retried): once refused, no
    # listing is asked for again. The metadata files were probed in order, the sidecars up
    # to the first absent one.
    propfinds = [r for r in requests if r.startswith("PROPFIND")]
    assert propfinds and set(propfinds) == {"PROPFIND /store"}
    gets = [r for r in requests if r.startswith("GET /store/zerlo")]
    assert gets == [
        "GET /store/zerlo.json",
        "GET /store/zerlo.json.zst",
        "GET /store/zerlo.json.lz4",
        "GET /store/zerlo.msgpack",
        "GET /store/zerlo.msgpack.zst",
        "GET /store/zerlo.msgpack.lz4",
    ]
    assert "HEAD /store/temperature/data.3.tv" in requests
    assert not [r for r in requests if "data.4.tv" in r]


def test_a_creation_whose_memory_runs_out_inside_obstore_after_the_put(tmp_path, monkeypatch):
    """obstore raising MemoryError from the put that stored the metadata file (while it makes
    its answer) leaves the file: the retry finds it, and it opens as an empty store."""
    put = obstore.put

    def put_then_short(handle, path, *args, **kwargs):
        put(handle, path, *args, **kwargs)
        raise MemoryError

    monkeypatch.setattr(obstore, "put", put_then_short)
    handle = through_obstore(tmp_path)
    with pytest.raises(MemoryError, match=r"^out of memory creating the store$"):
        Zerlo.create(handle)
    monkeypatch.setattr(obstore, "put", put)
    assert names(handle) == ["zerlo.json"]
    with pytest.raises(FileExistsError, match=r"^metadata file already exists: zerlo\.json$"):
        Zerlo.create(handle)
    store = Zerlo.open(handle)
    assert store.list_datasets() == []
    store.create_dataset("d")
    store.flush()
    assert Zerlo.open(handle).list_datasets() == ["d"]


ARRAYS = 200


def two_flushed_arrays_store(count):
    """A MemoryStore holding `count` arrays of one dataset, each written by two flushes (a base
    and a sidecar to fold), and the object that wrote them, which has every file open."""
    handle = MemoryStore()
    writer = Zerlo.create(handle)
    view = writer.create_dataset("d")
    for i in range(count):
        view.define_array(f"a{i}", "i32", ["t"], [4], [4], 0)
        view.write_array(f"a{i}", [0], np.arange(4, dtype=np.int32))
    writer.flush()
    for i in range(count):
        view.write_array(f"a{i}", [1], np.array([9], dtype=np.int32))
    writer.flush()
    return handle, writer


@pytest.fixture
def heads(monkeypatch):
    """The head requests the store makes through obstore, by path; `heads.fail` (a path) makes
    the next head of that path raise a GenericError. Patched before any store is made."""
    head = obstore.head

    class Heads(Counter):
        fail = None

    seen = Heads()

    def counting(handle, path):
        seen[path] += 1
        if path == seen.fail:
            seen.fail = None
            raise obstore.exceptions.GenericError("Generic error: head refused")
        return head(handle, path)

    monkeypatch.setattr(obstore, "head", counting)
    return seen


@pytest.mark.parametrize("opened, per_array", [
    # A fresh object opens each file (three looks at its base), then the rewrite looks at the
    # new base it stored.
    ("fresh", 4),
    # An object that wrote every array has each file open: only the rewrite looks, once.
    ("writer", 1),
], ids=["fresh object", "object that wrote every array"])
def test_a_compaction_looks_at_each_base_only_as_its_opening_and_rewrite_need(
        heads, opened, per_array):
    handle, writer = two_flushed_arrays_store(ARRAYS)
    store = Zerlo.open(handle) if opened == "fresh" else writer
    heads.clear()
    store.compact()
    bases = Counter(n for path, n in heads.items() if path.endswith("/data.tv"))
    assert bases == {per_array: ARRAYS}, bases
    view = Zerlo.open(handle).open_dataset("d")
    assert view.read_array(f"a{ARRAYS - 1}").tolist() == [0, 9, 2, 3]


@pytest.mark.parametrize("opened, text", [
    # The opening's own look at the base of a file the object has not open.
    ("fresh", "object store error: Generic error: head refused"),
    # The rewrite's own look at the base of a file the object has open.
    ("writer", "tavrin error: storage error: Generic error: head refused"),
], ids=["fresh object", "object that wrote every array"])
def test_a_compactions_failed_look_at_a_base_is_told_as_the_step_that_made_it(
        heads, opened, text):
    handle, writer = two_flushed_arrays_store(2)
    store = Zerlo.open(handle) if opened == "fresh" else writer
    heads.fail = "a1/data.tv"
    with pytest.raises(RuntimeError) as info:
        store.compact()
    assert info.value.args == (text,)
    store.compact()
    fresh = Zerlo.open(handle)
    assert [fresh.open_dataset("d").read_array(a).tolist() for a in ("a0", "a1")] == [
        [0, 9, 2, 3]] * 2
