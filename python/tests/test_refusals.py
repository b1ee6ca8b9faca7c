"""Refusals as docs/exceptions.md's table gives them, each with its class and text: negative
or too large positions and sizes, changes to a store served read-only, and a full temporary
directory (with the remedy that works)."""

import errno
import itertools
import json
import subprocess

import numpy as np
import pytest

from binding_fixtures import run_script
from zerlo import Zerlo

NEGATIVE = "can't convert negative int to unsigned"
TOO_LARGE = "int too big to convert"

READ_ONLY = (
    "object store error: this store is read-only (it was opened through a server that serves no"
    " listing); open it through a writable store handle to change it"
)

BLOCK = np.ones((1, 2), dtype=np.float32)


@pytest.fixture
def store(tmp_path):
    """A store with dataset "d" declaring the 2 x 3 float32 array "a", written and flushed."""
    with Zerlo.create(tmp_path / "s") as store:
        view = store.create_dataset("d")
        view.define_array("a", "f32", ["y", "x"], [2, 3])
        view.write_array("a", [0, 0], np.arange(6, dtype=np.float32).reshape(2, 3))
    return Zerlo.open(tmp_path / "s")


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda s, v: v.write_array("a", [-1, 0], BLOCK), NEGATIVE),
        (lambda s, v: v.write_array("a", [0, np.int64(-2)], BLOCK), NEGATIVE),
        (lambda s, v: v.write_array("a", [0, 2**64], BLOCK), TOO_LARGE),
        (lambda s, v: v.read_array("a", [-2, 0], [2, 2]), NEGATIVE),
        (lambda s, v: v.read_array("a", [0, 0], [1, -1]), NEGATIVE),
        (lambda s, v: v.read_array("a", shape=[-(2**70), 1]), NEGATIVE),
        (lambda s, v: v.read_array("a", [2**64]), TOO_LARGE),
        (lambda s, v: v.read_array("gone", [-1]), NEGATIVE),
        (lambda s, v: v.read_arrays(["a", "b"], [0, -1]), NEGATIVE),
        (lambda s, v: v.read_arrays([], [-1]), NEGATIVE),
        (lambda s, v: s.read_array_across("a", ["d"], [-1, 0]), NEGATIVE),
        (lambda s, v: s.read_array_across("a", ["d"], None, [1, -3]), NEGATIVE),
        (lambda s, v: s.read_array_across("a", ["d"], None, [2**65]), TOO_LARGE),
        (lambda s, v: s.read_array_across_stacked("a", ["d"], [0, -1]), NEGATIVE),
        (lambda s, v: s.read_array_across_stacked("a", ["d"], shape=[-1]), NEGATIVE),
        (lambda s, v: v.define_array("b", "i8", ["x"], [-4]), NEGATIVE),
        (lambda s, v: v.define_array("b", "i8", ["x"], [4], [-1]), NEGATIVE),
        (lambda s, v: v.define_array("b", "i8", ["x"], [2**64]), TOO_LARGE),
    ],
)
def test_a_negative_or_too_large_position_or_size_is_the_interpreters_overflow(store, call, text):
    view = store.open_dataset("d")
    with pytest.raises(OverflowError) as info:
        call(store, view)
    # Only TypeErrors of a conversion carry the argument's name.
    assert info.value.args == (text,)
    assert view.list_arrays() == ["a"]
    assert view.read_array("a").tolist() == [[0, 1, 2], [3, 4, 5]]


def test_other_faults_of_a_position_keep_their_own_refusals(store):
    view = store.open_dataset("d")
    with pytest.raises(TypeError) as info:
        view.read_array("a", ["0"])
    assert str(info.value) == "argument 'start': 'str' object cannot be interpreted as an integer"
    assert view.read_array("a", [1, 1], [5, 5]).tolist() == [[4, 5]]


@pytest.fixture
def served(static_server):
    """A store of dataset "north" (array "t": 0 to 5) under the static server's site: its URL,
    its location on disk, a store object opened through the server, and the server's
    requests."""
    from conftest import http_store

    url, site, requests = static_server
    with Zerlo.create(site / "store") as local:
        view = local.create_dataset("north")
        view.define_array("t", "f32", ["time"], [6], [3])
        view.write_array("t", [0], np.arange(6, dtype=np.float32))
        view.set_attribute("site", "north")
    store = Zerlo.open(http_store(f"{url}/store"))
    return f"{url}/store", site / "store", store, requests


def writes(requests):
    return [r for r in requests if r.split()[0] not in ("GET", "HEAD", "PROPFIND")]


def test_a_store_served_without_listing_refuses_changes_and_keeps_them(served):
    _, location, store, requests = served
    before = sorted(p.relative_to(location).as_posix() for p in location.rglob("*"))
    store.flush()  # nothing to write: nothing refused
    north = store.open_dataset("north")
    north.write_array("t", [4], np.array([40, 50], dtype=np.float32))
    north.set_attribute("site", "changed")
    store.create_dataset("south")
    refusals = [
        store.flush,
        store.close,
        store.compact,
        lambda: north.define_array("u", "i8", ["x"], [2]),
        lambda: store.open_dataset("south").define_array("t", "f32", ["time"], [6]),
        store.flush,
    ]
    for call in refusals:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == READ_ONLY
    # Everything pending stays in the store object, which reads it back.
    assert north.read_array("t").tolist() == [0, 1, 2, 3, 40, 50]
    assert north.get_attribute("site") == "changed"
    assert store.list_datasets() == ["north", "south"]
    # The refused definitions left nothing behind.
    assert north.list_arrays() == ["t"]
    assert store.open_dataset("south").list_arrays() == []
    assert store.list_arrays() == ["t"]
    assert writes(requests) == []
    assert sorted(p.relative_to(location).as_posix() for p in location.rglob("*")) == before
    with pytest.raises(RuntimeError) as info:
        with store:
            pass
    assert str(info.value) == READ_ONLY


def test_a_store_served_without_listing_is_changed_through_a_writable_handle(served):
    from conftest import http_store
    from obstore.store import LocalStore

    url, location, store, requests = served
    store.open_dataset("north").set_attribute("site", "refused")
    with pytest.raises(RuntimeError):
        store.flush()
    # The remedy: the same change through a store object on a writable handle of the location.
    for number, handle in enumerate([location, LocalStore(location)]):
        with Zerlo.open(handle) as writable:
            view = writable.open_dataset("north")
            view.write_array("t", [5], np.array([10 + number], dtype=np.float32))
            writable.create_dataset(f"south{number}").define_array("u", "i8", ["x"], [2])
    again = Zerlo.open(http_store(url))
    assert again.list_datasets() == ["north", "south0", "south1"]
    assert again.open_dataset("north").read_array("t").tolist() == [0, 1, 2, 3, 4, 11]
    assert again.open_dataset("south1").list_arrays() == ["u"]
    assert writes(requests) == []


# A child, run with its TMPDIR full and ARGS defined before this code: it makes dataset "d"
# with the float64 array "x" of `n` random values (seed 7) in a new store at `root` and flushes
# it. The first of these calls to fail is called again once room is made: by removing the files
# in `filler` ("free"), or by pointing TMPDIR at the directory `other` ("elsewhere"). Prints the
# failure: the call, its text and the datasets stored after it.
FULL_TEMPORARY_DIRECTORY = """
import json, os
import numpy as np
from zerlo import Zerlo

root, filler, n, other, remedy = ARGS
values = np.random.default_rng(7).random(int(n))
store = Zerlo.create(root)
view = None
steps = [
    ("create_dataset", lambda: store.create_dataset("d")),
    ("define_array", lambda: view.define_array("x", "f64", ["t"], [int(n)], [1 << 16])),
    ("write_array", lambda: view.write_array("x", [0], values)),
    ("flush", store.flush),
]
failure = None
for name, call in steps:
    try:
        got = call()
    except RuntimeError as e:
        if failure:
            raise
        failure = [name, str(e), Zerlo.open(root).list_datasets()]
        if remedy == "free":
            for entry in os.listdir(filler):
                os.remove(os.path.join(filler, entry))
        else:
            os.environ["TMPDIR"] = other
        got = call()
    if name == "create_dataset":
        view = got
print(json.dumps(failure))
"""


@pytest.fixture
def full_tmpfs(tmp_path):
    """Yields make(kind), which mounts a tmpfs of 16 MiB at tmp_path / "tmpdir", fills it with
    the files of its directory "filler" (one of all its bytes for "space", empty ones up to its
    last inode for "files") and returns the mount point; skips where mounting is not allowed.
    Unmounts it after the test."""
    mounts = []

    def make(kind):
        mount = tmp_path / "tmpdir"
        mount.mkdir()
        options = "size=16m" if kind == "space" else "size=16m,nr_inodes=16"
        try:
            done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(mount)],
                                  capture_output=True, text=True)
        except FileNotFoundError:
            pytest.skip("no mount command")
        if done.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs: {done.stderr.strip()}")
        mounts.append(mount)
        filler = mount / "filler"
        filler.mkdir()
        try:
            if kind == "space":
                with open(filler / "bytes", "wb", buffering=0) as f:
                    while True:
                        f.write(b"\0" * 65536)
            for i in itertools.count():
                (filler / str(i)).touch()
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
        return mount

    yield make
    for mount in mounts:
        if subprocess.run(["umount", str(mount)]).returncode != 0:
            subprocess.run(["umount", "-l", str(mount)])


@pytest.mark.parametrize(
    "kind, remedy, step, action",
    [
        ("space", "free", "flush", "write"),
        ("files", "free", "define_array", "create"),
        ("files", "elsewhere", "define_array", "create"),
    ],
)
def test_a_full_temporary_directory_is_named_and_room_made_there_lets_the_call_store_everything(
    tmp_path, full_tmpfs, kind, remedy, step, action
):
    tmpdir = full_tmpfs(kind)
    other = tmp_path / "other"
    other.mkdir()
    root = tmp_path / "s"
    n = 3 << 18  # 6 MiB of float64: less than a block, which only the flush stores
    args = [str(root), str(tmpdir / "filler"), n, str(other), remedy]
    done = run_script(f"ARGS = {args!r}\n" + FULL_TEMPORARY_DIRECTORY, TMPDIR=str(tmpdir))
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout) == [
        step,
        f"tavrin error: I/O error: cannot {action} temporary file in {tmpdir}: No space left on"
        " device (os error 28)",
        [],
    ]
    reopened = Zerlo.open(root)
    assert reopened.list_datasets() == ["d"]
    values = np.random.default_rng(7).random(n)
    assert np.array_equal(reopened.open_dataset("d").read_array("x"), values)
