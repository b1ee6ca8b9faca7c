"""The proof of an obstore LocalStore handle's directory. A copy of the handle's directory that
holds files with the original's inode numbers, times and sizes (a byte-for-byte copy of the file
system's image, a `cp -a` copy on another file system, an overlay view, a btrfs snapshot) is
never taken for it, through a relative prefix after a change of working directory or an absolute
one through a re-pointed link: the store is read and written where obstore's handle reads. A
user who may only read the directory is proven by its metadata file, also when another writer's
flush disturbs the look. An opening costs one head request through obstore.

The copies need root, mount and a loop device (and mkfs.btrfs for the snapshot), and are skipped
with the reason where one cannot be made; the reader runs as the user nobody (setpriv).
"""

import errno
import itertools
import json
import os
import shutil
import stat
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from obstore.store import LocalStore

from binding_fixtures import TESTING_MODULE, conv  # noqa: F401 - a fixture
from test_local_writers import (check_stored_where_obstore_reads,
                                compacted_without_generation_numbers, create_store, files_of,
                                handle_led_away, run_flushing_processes)
from test_unlistable_directory import nobody, open_dir  # noqa: F401 - fixtures
from zerlo import _zerlo

Zerlo = _zerlo.Zerlo

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="mounts and setpriv need Linux")


def tool(name):
    """The path of the command `name`; skips where it is not installed."""
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"needs {name}, which is not installed here")
    return found


def script_child(script, *args):
    """A child process running `script` with `args`, its output piped as text."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def mount(request, at, *args, until_the_end=True):
    """Mounts with `args` at `at` (made here), unmounted when the test ends (or left to the
    caller); skips where the mount cannot be made (not root, no loop device, a kernel without
    the file system)."""
    if os.geteuid() != 0:
        pytest.skip("needs root to mount a file system")
    at.mkdir(parents=True, exist_ok=True)
    done = subprocess.run([tool("mount"), *args, str(at)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount here ({' '.join(args)}): {done.stderr.strip()}")
    if not until_the_end:
        return at
    umount = tool("umount")
    # Detached lazily: the test's working directory may still be inside.
    request.addfinalizer(lambda: subprocess.run([umount, "--lazy", str(at)], check=True,
                                                capture_output=True))
    return at


def ext4_image(image, size=8 << 20, *options):
    """A fresh ext4 file system in the file `image` (small enough for one block group, where a
    new file takes the lowest free inode number), made with mkfs.ext4's `options`."""
    with open(image, "wb") as f:
        f.truncate(size)
    made = subprocess.run([tool("mkfs.ext4"), "-q", "-F", *options, str(image)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"mkfs.ext4 failed: {made.stderr.strip()}")
    return image


# Each copy below returns (made_in, now_in, kept): the directory made_in holds the store "s"
# (dataset "d" of 1s), and now_in holds "s", a copy of it on another device whose metadata file
# has the original's inode number, modification time and size; a write into that copy would
# change the files under kept.


def image_copy(base, request):
    """A byte-for-byte copy of an ext4 image, mounted beside the original (a block-level clone
    or snapshot of a volume)."""
    original = ext4_image(base / "original.img")
    made_in = mount(request, base / "original", "-o", "loop", str(original), until_the_end=False)
    try:
        create_store(made_in / "s", {"d": 1})
    finally:
        subprocess.run([tool("umount"), str(made_in)], check=True, capture_output=True)
    shutil.copyfile(original, base / "copy.img")
    mount(request, made_in, "-o", "loop", str(original))
    now_in = mount(request, base / "copy", "-o", "loop", str(base / "copy.img"))
    return made_in, now_in, now_in / "s"


def cp_a_copy(base, request):
    """A `cp -a` copy on another fresh ext4 file system, where files made first take the inode
    numbers below the copy's metadata file's until it gets the original's."""
    made_in = mount(request, base / "original", "-o", "loop", str(ext4_image(base / "a.img")))
    for n in range(40):  # the original's metadata file takes a number the copy can reach
        (made_in / f"filler{n}").write_bytes(b"")
    create_store(made_in / "s", {"d": 1})
    wanted = os.stat(made_in / "s" / "zerlo.json").st_ino
    now_in = mount(request, base / "copy", "-o", "loop", str(ext4_image(base / "b.img")))
    cp = tool("cp")
    for n in range(200):
        subprocess.run([cp, "-a", str(made_in / "s"), str(now_in / "s")], check=True)
        got = os.stat(now_in / "s" / "zerlo.json").st_ino
        if got >= wanted:
            break
        shutil.rmtree(now_in / "s")
        (now_in / f"filler{n}").write_bytes(b"")  # takes the lowest free number
    if got != wanted:
        pytest.skip(f"the copy's metadata file took inode {got}, not the original's {wanted}")
    return made_in, now_in, now_in / "s"


def overlay_view(base, request):
    """An overlay file system whose lower layer is the store's directory: its files show the
    lower files' inode numbers, times and sizes until they are written, and what is written
    through it goes to its upper layer (what is written into the lower layer shows through)."""
    top = mount(request, base / "tmpfs", "-t", "tmpfs", "-o", "size=64m", "tmpfs")
    made_in = top / "original"
    create_store(made_in / "s", {"d": 1})
    (top / "upper").mkdir()
    (top / "work").mkdir()
    options = f"lowerdir={made_in / 's'},upperdir={top / 'upper'},workdir={top / 'work'}"
    mount(request, top / "view" / "s", "-t", "overlay", "-o", options, "overlay")
    return made_in, top / "view", top / "upper"


def btrfs_snapshot(base, request):
    """A btrfs snapshot of the subvolume that holds the store."""
    mkfs, btrfs = tool("mkfs.btrfs"), tool("btrfs")
    image = base / "btrfs.img"
    with open(image, "wb") as f:
        f.truncate(128 << 20)
    made = subprocess.run([mkfs, "-q", "-f", str(image)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"mkfs.btrfs failed: {made.stderr.strip()}")
    top = mount(request, base / "btrfs", "-o", "loop", str(image))
    subprocess.run([btrfs, "subvolume", "create", str(top / "original")], check=True,
                   capture_output=True)
    create_store(top / "original" / "s", {"d": 1})
    subprocess.run([btrfs, "subvolume", "snapshot", str(top / "original"), str(top / "copy")],
                   check=True, capture_output=True)
    return top / "original", top / "copy", top / "copy" / "s"


COPIES = {"ext4-image-copy": image_copy, "cp-a-same-inode": cp_a_copy,
          "overlay-view": overlay_view, "btrfs-snapshot": btrfs_snapshot}


@pytest.mark.parametrize("story", ["working-directory-changed", "link-re-pointed"])
@pytest.mark.parametrize("copy", list(COPIES))
def test_a_copy_on_another_device_is_not_taken_for_the_handles_directory(
        tmp_path, request, monkeypatch, conv, copy, story):  # noqa: F811 - the fixture
    made_in, now_in, kept = COPIES[copy](tmp_path, request)
    mine, theirs = made_in / "s", now_in / "s"
    a, b = os.stat(mine / "zerlo.json"), os.stat(theirs / "zerlo.json")
    # What obstore's e-tag carries is the same in both, and each file has one link.
    assert (a.st_ino, a.st_mtime_ns, a.st_size, a.st_nlink) == (
        b.st_ino, b.st_mtime_ns, b.st_size, b.st_nlink) == (a.st_ino, a.st_mtime_ns, a.st_size, 1)
    assert a.st_dev != b.st_dev
    handle = handle_led_away(story, mine, theirs, tmp_path / "current", monkeypatch)
    check_stored_where_obstore_reads(conv, handle, mine, kept)
    assert Zerlo.open(mine).open_dataset("d").read_array("x").tolist() == [3] * 4
    # Each directory is proven for a handle made on it.
    for directory in (mine, theirs):
        assert conv.obstore_local_root(LocalStore(str(directory))) == str(directory.resolve())
    assert not [n for n in os.listdir(mine) if n.startswith(".tavrin-tmp-")]


# A writer by path that flushes datasets "a" and "b" of the store argv[1] with one new value
# every 10 ms until the file argv[2] exists, then prints its flushes.
FLUSHING = """
    import os, sys, time
    import numpy as np
    from zerlo import Zerlo
    root, stop = sys.argv[1], sys.argv[2]
    store = Zerlo.open(root)
    n = 0
    while not os.path.exists(stop):
        n += 1
        for name in ("a", "b"):
            store.open_dataset(name).write_array("x", [0], np.full(4, n, dtype=np.int64))
        store.flush()
        if n == 1:
            print("flushing", flush=True)
        time.sleep(0.01)
    print(n, flush=True)
"""

# A reader who may only read the store argv[1]: opens it argv[2] times, through a new handle
# each time (relative and absolute in turn), with the first look of each opening held until the
# writer's flush has replaced the file looked at (10 s at most); then, without any request
# through obstore, asks which directory the handle was proven, and reads "a" and "b" once the
# writer has flushed again. Prints what each opening found.
HELD_READER = """
    import json, os, sys, time
    import obstore
    from obstore.store import LocalStore
    from zerlo import Zerlo
    root, openings = sys.argv[1], int(sys.argv[2])
    testing = testing_module()
    head = obstore.head
    held = []

    def held_first(store, name):
        if not held:
            file = os.path.join(root, name)
            before = os.stat(file).st_ino
            deadline = time.monotonic() + 10
            while os.stat(file).st_ino == before and time.monotonic() < deadline:
                time.sleep(0.005)
            held.append(os.stat(file).st_ino != before)
        return head(store, name)

    def no_request(store, name):
        raise ConnectionError("a kept proof makes no request")

    os.chdir(os.path.dirname(root))
    found = []
    for n in range(openings):
        handle = LocalStore(os.path.basename(root) if n % 2 else root)
        held.clear()
        obstore.head = held_first
        store = Zerlo.open(handle)
        obstore.head = no_request
        proven = testing.obstore_local_root(handle)
        obstore.head = head
        time.sleep(0.05)
        try:
            read = [store.open_dataset(name).read_array("x").tolist() for name in ("a", "b")]
        except RuntimeError as e:
            read = str(e)
        found.append({"proven": proven, "disturbed": held == [True], "read": read})
    print(json.dumps(found))
"""


def test_a_reader_who_may_only_read_is_proven_in_every_opening_beside_a_flushing_writer(
        nobody, open_dir):  # noqa: F811 - the fixtures
    root = open_dir / "s"
    create_store(root, {"a": 0, "b": 0})
    root.chmod(0o755)  # root's: nobody may read it, not write it
    stop = open_dir / "stop"
    writer = script_child(FLUSHING, root, stop)
    try:
        assert writer.stdout.readline().strip() == "flushing", writer.stderr.read()
        env = dict(os.environ, PYTHONPATH=nobody.staged, HOME=str(open_dir),
                   TMPDIR=nobody.scratch)
        reader = subprocess.run([*nobody.command, nobody.python, "-c",
                                 TESTING_MODULE + textwrap.dedent(HELD_READER), str(root), "20"],
                                cwd=open_dir, env=env, capture_output=True, text=True,
                                timeout=300)
    finally:
        stop.write_text("")
        out, err = writer.communicate(timeout=120)
    assert writer.returncode == 0, err[-3000:]
    assert reader.returncode == 0, reader.stderr[-3000:]
    found = json.loads(reader.stdout)
    print(f"{sum(f['disturbed'] for f in found)} of {len(found)} first looks disturbed, "
          f"{out.strip()} flushes")
    # The writer replaced the metadata file under every first look.
    assert all(f["disturbed"] for f in found), found
    for f in found:
        assert f["proven"] == str(root.resolve()), found
        # A snapshot: both datasets as one flush left them, after later flushes.
        assert isinstance(f["read"], list), found
        a, b = f["read"]
        assert a == b == [a[0]] * 4, found


def obstore_requests(monkeypatch):
    """Counts the requests made through obstore's functions, by name."""
    import obstore

    counts = {}
    for name in ("get", "get_range", "get_ranges", "put", "head", "list", "list_with_delimiter",
                 "delete"):
        function = getattr(obstore, name)

        def counted(*args, _name=name, _function=function, **kwargs):
            counts[_name] = counts.get(_name, 0) + 1
            return _function(*args, **kwargs)

        monkeypatch.setattr(obstore, name, counted)
    return counts


@pytest.mark.parametrize("call", ["create", "open", "open-again"])
@pytest.mark.parametrize("prefix", ["relative", "absolute"])
def test_an_opening_costs_one_head_request_and_later_ones_none(
        tmp_path, monkeypatch, call, prefix):
    # The first opening on a handle makes one head request through obstore (of the file made
    # for the look, which is removed again); a later one on the same handle makes none.
    root = tmp_path / "s"
    root.mkdir()
    if call != "create":
        create_store(root, {"d": 1})
    monkeypatch.chdir(tmp_path)
    handle = LocalStore("s" if prefix == "relative" else str(root))
    if call == "open-again":
        Zerlo.open(handle).list_datasets()
    counts = obstore_requests(monkeypatch)
    store = Zerlo.create(handle) if call == "create" else Zerlo.open(handle)
    assert store.list_datasets() == ([] if call == "create" else ["d"])
    assert counts == ({} if call == "open-again" else {"head": 1})
    assert sorted(os.listdir(root)) == (
        ["zerlo.json"] if call == "create" else ["pruning.idx", "x", "zerlo.json"])


def read_only_view(request, directory, at):
    """A read-only bind mount of `directory` at `at` (made here): there even root may only read,
    and a LocalStore handle is proven as a reader's is."""
    mount(request, at, "--bind", str(directory))
    mount(request, at, "-o", "remount,bind,ro", until_the_end=False)
    return at


def test_a_metadata_file_seen_with_no_link_is_looked_at_again(tmp_path, request, monkeypatch):
    # A look by name that meets a rename of a new metadata file over the old one can answer the
    # old file with no link left. Here the reader's first looks see just that: "zerlo.json" leads
    # (through /proc/self/fd) to a copy of the metadata file that this process holds open and no
    # directory names, until the real file is renamed over it 0.5 s later. Such a look is a
    # disturbed one, made again: the handle is proven by the real file, and the store reads the
    # directory, not through obstore.
    data = tmp_path / "data"
    root = data / "s"
    create_store(root, {"d": 1})
    view = read_only_view(request, data, tmp_path / "view")
    kept = data / "zerlo.json.kept"
    os.rename(root / "zerlo.json", kept)
    with open(tmp_path / "gone", "w+b") as gone:
        gone.write(kept.read_bytes())
        gone.flush()
        os.unlink(tmp_path / "gone")
        (root / "zerlo.json").symlink_to(f"/proc/self/fd/{gone.fileno()}")
        seen = os.stat(view / "s" / "zerlo.json")
        assert (stat.S_ISREG(seen.st_mode), seen.st_nlink) == (True, 0)
        handle = LocalStore(str(view / "s"))
        mover = threading.Timer(0.5, os.rename, (kept, root / "zerlo.json"))
        mover.start()
        try:
            counts = obstore_requests(monkeypatch)
            store = Zerlo.open(handle)
            read = store.open_dataset("d").read_array("x").tolist()
        finally:
            mover.join()
    assert read == [1] * 4
    # One head request, of the real file: the store reads the directory itself.
    assert counts == {"head": 1}
    assert os.stat(view / "s" / "zerlo.json").st_nlink == 1


# Holds the first head request through obstore 5.5 s (past the proof's patience of 5 s), after
# replacing the file it asks for by a new empty file of that name.
def held_past_the_patience(monkeypatch, root):
    import obstore

    head = obstore.head
    held = []

    def held_first(store, name):
        if not held:
            held.append(name)
            new = root / (name + ".new")
            new.write_bytes(b"")
            os.rename(new, root / name)
            time.sleep(5.5)
        return head(store, name)

    monkeypatch.setattr(obstore, "head", held_first)
    return held


def test_an_opening_whose_first_look_stalls_past_the_patience_looks_again(
        tmp_path, monkeypatch, conv):  # noqa: F811 - the fixture
    # The first look's request through obstore is held past the patience, and the look is
    # disturbed meanwhile (its empty file replaced): a second look, undisturbed, proves the
    # directory, and the store opens and reads there.
    root = tmp_path / "s"
    create_store(root, {"d": 1})
    held = held_past_the_patience(monkeypatch, root)
    handle = LocalStore(str(root))
    store = Zerlo.open(handle)
    assert store.open_dataset("d").read_array("x").tolist() == [1] * 4
    assert len(held) == 1 and held[0].startswith(".tavrin-tmp-proof-"), held
    monkeypatch.undo()
    assert conv.obstore_local_root(handle) == str(root)  # kept with the handle
    assert sorted(os.listdir(root)) == ["pruning.idx", "x", "zerlo.json"]


# --- A file system without room for the file made for the look ---


def full_tmpfs(base, request):
    """A tmpfs of 64 inodes holding the store "s" (dataset "d" of 1s) and the symbolic link
    "link" to it, every other inode then taken by empty files under "fill"."""
    top = mount(request, base / "tiny", "-t", "tmpfs", "-o", "size=16m,nr_inodes=64,mode=755",
                "tmpfs")
    create_store(top / "s", {"d": 1})
    fill_inodes(top)
    return top


def full_ext4(base, request, make):
    """An ext4 file system of 64 inodes, which keeps generation numbers (a tmpfs keeps none),
    holding what `make` makes in its directory "s" and the symbolic link "link" to it, every
    other inode then taken by empty files under "fill"."""
    top = mount(request, base / "tiny", "-o", "loop",
                str(ext4_image(base / "tiny.img", 16 << 20, "-N", "64")))
    make(top / "s")
    fill_inodes(top)
    return top


def fill_inodes(top):
    """Makes the symbolic link "link" to the directory "s" of `top`, then takes every free inode
    of its file system with empty files under "fill"."""
    (top / "link").symlink_to(top / "s")
    fill = top / "fill"
    fill.mkdir()
    for n in itertools.count():
        try:
            (fill / str(n)).write_bytes(b"")
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
            break


# Opens the store "s" of the directory argv[1] through an absolute, a relative and a linked
# LocalStore handle, reads "d", writes 2s and flushes; prints what each found.
OPEN_ON_A_FULL_FILE_SYSTEM = """
    import json, os, sys
    import numpy as np
    from obstore.store import LocalStore
    from zerlo import Zerlo
    top = sys.argv[1]
    os.chdir(top)
    handles = {"absolute": os.path.join(top, "s"), "relative": "s",
               "linked": os.path.join(top, "link")}
    found = {}
    for kind, prefix in handles.items():
        try:
            store = Zerlo.open(LocalStore(prefix))
            got = {"read": store.open_dataset("d").read_array("x").tolist()}
            store.open_dataset("d").write_array("x", [0], np.full(4, 2, dtype=np.int64))
            try:
                store.flush()
                got["flush"] = "stored"
            except RuntimeError as e:
                got["flush"] = str(e)
        except Exception as e:
            got = {"error": f"{type(e).__name__}: {e}"}
        found[kind] = got
    print(json.dumps(found))
"""

NO_ROOM = "object store error: cannot create object .tavrin-tmp-proof-: No space left on device"


@pytest.mark.parametrize("user", ["root", "nobody"])
def test_a_store_on_a_file_system_without_a_free_inode_opens_and_reads_through_every_handle(
        tmp_path, request, conv, user):  # noqa: F811 - the fixture
    # The file made for the look cannot be made: every opening reads what the directory holds;
    # a flush fails with the storage error and stores nothing; once room is made, the next flush
    # of the same object stores everything and proves the directory.
    if user == "nobody":
        nobody = request.getfixturevalue("nobody")
        tmp_path = request.getfixturevalue("open_dir")  # one nobody may enter
    top = full_tmpfs(tmp_path, request)
    root = top / "s"
    command, env = [sys.executable], dict(os.environ)
    if user == "nobody":
        for path in (root, *root.rglob("*")):
            os.chown(path, 65534, 65534, follow_symlinks=False)
        command = [*nobody.command, nobody.python]
        env.update(PYTHONPATH=nobody.staged, HOME=nobody.staged, TMPDIR=nobody.scratch)
    stored = files_of(root)
    done = subprocess.run([*command, "-c", textwrap.dedent(OPEN_ON_A_FULL_FILE_SYSTEM), str(top)],
                          cwd=top, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    found = json.loads(done.stdout)
    assert found == {kind: {"read": [1] * 4, "flush": NO_ROOM}
                     for kind in ("absolute", "relative", "linked")}, found
    assert files_of(root) == stored
    assert sorted(os.listdir(root)) == ["pruning.idx", "x", "zerlo.json"]
    # The same object, once room is made.
    handle = LocalStore(str(top / "link"))
    store = Zerlo.open(handle)
    store.open_dataset("d").write_array("x", [0], np.full(4, 3, dtype=np.int64))
    with pytest.raises(RuntimeError) as info:
        store.flush()
    assert str(info.value) == NO_ROOM
    assert conv.obstore_local_root(LocalStore(str(root))) is None
    for n in range(40):
        (top / "fill" / str(n)).unlink()
    store.flush()
    assert Zerlo.open(root).open_dataset("d").read_array("x").tolist() == [3] * 4
    assert conv.obstore_local_root(handle) == str(root)
    assert sorted(os.listdir(root)) == ["pruning.idx", "x", "zerlo.json"]


# --- An opening whose request through obstore does not return ---


# Opens the store argv[1] through a new absolute LocalStore handle whose head request of the
# file made for the look prints "held" and returns only once the file argv[2] exists (60 s at
# most); then reads "d".
HELD_OPENING = """
    import os, sys, time
    import obstore
    from obstore.store import LocalStore
    from zerlo import Zerlo
    root, go = sys.argv[1], sys.argv[2]
    head = obstore.head

    def held(store, name):
        if name.startswith(".tavrin-tmp-"):
            print("held", flush=True)
            deadline = time.monotonic() + 60
            while not os.path.exists(go) and time.monotonic() < deadline:
                time.sleep(0.01)
        return head(store, name)

    obstore.head = held
    store = Zerlo.open(LocalStore(root))
    print(store.open_dataset("d").read_array("x").tolist(), flush=True)
"""

# A writer by path: writes 2s into "d" of the store argv[1], flushes, and prints the seconds the
# flush took.
FLUSH_BY_PATH = """
    import sys, time
    import numpy as np
    from zerlo import Zerlo
    store = Zerlo.open(sys.argv[1])
    store.open_dataset("d").write_array("x", [0], np.full(4, 2, dtype=np.int64))
    start = time.monotonic()
    store.flush()
    print(time.monotonic() - start, flush=True)
"""


def test_an_opening_held_in_its_request_through_obstore_keeps_no_writer_waiting(tmp_path):
    root = tmp_path / "s"
    create_store(root, {"d": 1})
    go = tmp_path / "go"
    opening = script_child(HELD_OPENING, root, go)
    try:
        assert opening.stdout.readline().strip() == "held", opening.stderr.read()
        try:
            writer = subprocess.run([sys.executable, "-c", textwrap.dedent(FLUSH_BY_PATH),
                                     str(root)], capture_output=True, text=True, timeout=10)
        except subprocess.TimeoutExpired:
            pytest.fail("the writer by path did not flush within 10 s beside the held opening")
        assert writer.returncode == 0, writer.stderr[-3000:]
        print(f"the writer flushed in {float(writer.stdout):.3f} s")
    finally:
        go.write_text("")
        out, err = opening.communicate(timeout=120)
    assert opening.returncode == 0, err[-3000:]
    assert out.strip() == "[2, 2, 2, 2]", (out, err[-3000:])
    assert sorted(os.listdir(root)) == ["pruning.idx", "x", "zerlo.json"]


# --- Many writers of every kind of handle on a real file system ---


def ext4_mount(base, request):
    return mount(request, base / "ext4", "-o", "loop", str(ext4_image(base / "e.img", 64 << 20)))


def tmpfs_mount(base, request):
    return mount(request, base / "tmpfs", "-t", "tmpfs", "-o", "size=64m", "tmpfs")


@pytest.mark.parametrize("where", [ext4_mount, tmpfs_mount], ids=["ext4", "tmpfs"])
def test_six_writers_through_every_kind_of_handle_lose_nothing_and_are_never_refused_an_opening(
        tmp_path, request, where):
    # Each writer opens the store again through a new handle after each refusal and for each
    # read (a proof each time, beside the others' flushes and compactions): no told success is
    # lost, no refusal is one of a store without the lock, and no opening is refused.
    root = where(tmp_path, request) / "store"
    root.mkdir()
    run_flushing_processes(root, ["path", "absolute", "relative", "linked", "absolute", "linked"])


def test_on_a_full_file_system_a_store_nothing_proves_reads_through_obstore_and_stores_once_opened_again(
        tmp_path, request):
    # The metadata file has another link (a hard-linked copy of it), so that the reader's look
    # proves nothing either: the store reads through obstore; a creation there stores nothing; once
    # room is made, the first pass proves the directory, is refused as behind (its versions were
    # obstore's), and the store opened again stores.
    top = full_tmpfs(tmp_path, request)
    root = top / "s"
    (top / "fill" / "0").unlink()
    os.link(root / "zerlo.json", top / "zerlo.json.copy")  # takes the inode freed on a tmpfs
    stored = files_of(root)
    handle = LocalStore(str(root))
    store = Zerlo.open(handle)
    assert store.open_dataset("d").read_array("x").tolist() == [1] * 4
    store.open_dataset("d").write_array("x", [0], np.full(4, 2, dtype=np.int64))
    with pytest.raises(RuntimeError) as info:
        store.flush()
    assert str(info.value) == NO_ROOM
    with pytest.raises(RuntimeError) as info:
        Zerlo.create(LocalStore(str(top / "fill")))
    assert str(info.value) == NO_ROOM
    assert files_of(root) == stored
    for n in range(1, 41):
        (top / "fill" / str(n)).unlink()
    with pytest.raises(RuntimeError) as info:
        store.flush()
    assert str(info.value) == (
        "object store error: the store was changed by another store object since this one "
        "opened it; open it again")
    assert files_of(root) == stored
    again = Zerlo.open(handle)
    again.open_dataset("d").write_array("x", [0], np.full(4, 2, dtype=np.int64))
    again.flush()
    assert Zerlo.open(root).open_dataset("d").read_array("x").tolist() == [2] * 4
    assert sorted(os.listdir(root)) == ["pruning.idx", "x", "zerlo.json"]


def free_inodes(top, n=20):
    """Makes room for `n` new files on the full file system `top` (fill_inodes)."""
    for k in range(n):
        (top / "fill" / str(k)).unlink()


@pytest.mark.parametrize("room", ["no-free-inode", "room"])
def test_a_handle_opened_without_a_free_inode_reads_a_store_recorded_without_generation_numbers(
        tmp_path, request, conv, room):  # noqa: F811 - the fixture
    # A store made and compacted by a version whose local tags had no generation number. A
    # handle opened with no free inode reads the directory as one opened with room does: beside
    # a writer by path (once room is made for its files) it reads its snapshot, and each new
    # opening what the writer stored; no read is refused.
    top = full_ext4(tmp_path, request, compacted_without_generation_numbers)
    root = top / "s"
    if room == "room":
        free_inodes(top)
    reader = Zerlo.open(LocalStore(str(root)))
    if room == "no-free-inode":
        # No room for the file that proves a handle for writing: the reader waits for it.
        assert conv.obstore_local_root(LocalStore(str(root))) is None
        free_inodes(top)
    outcomes = []
    for value in (3, 4):
        writer = Zerlo.open(root)
        writer.open_dataset("d0").write_array("y", [0], np.full(4, value, dtype=np.int64))
        writer.flush()
        writer.close()
        for store in (reader, Zerlo.open(LocalStore(str(root)))):
            try:
                d0 = store.open_dataset("d0")
                outcomes.append((d0.read_array("x").tolist(), d0.read_array("y").tolist()))
            except RuntimeError as e:
                outcomes.append(str(e))
    assert outcomes == [([1] * 4, [2] * 4), ([1] * 4, [3] * 4),
                        ([1] * 4, [2] * 4), ([1] * 4, [4] * 4)]
