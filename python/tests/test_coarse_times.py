"""Writers on a file system whose times have whole seconds and that gives a freed inode number to
the next new file at once (ext2, made with 128-byte inodes), loop-mounted for the module: a file
of the same inode number, size and modification time as the version a store object knows is
still another version, and a stale writer is refused.

The mount needs root and a loop device; where either is missing the tests are skipped, saying
why.
"""

import os
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest
from obstore.store import LocalStore

from test_local_writers import CHANGED, run_flushing_processes
from zerlo import _zerlo

Zerlo = _zerlo.Zerlo

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="loop mounts need Linux")


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def coarse_fs(tmp_path_factory):
    """The root of an ext2 file system with 128-byte inodes (whole-second times), loop-mounted
    until the module's tests end."""
    if os.geteuid() != 0:
        pytest.skip("mounting an ext2 image needs root")
    mkfs = shutil.which("mkfs.ext2") or shutil.which("mke2fs")
    if mkfs is None:
        pytest.skip("no mkfs.ext2 or mke2fs to make an ext2 image")
    if shutil.which("mount") is None or shutil.which("umount") is None:
        pytest.skip("no mount or umount to loop-mount an image")
    base = tmp_path_factory.mktemp("coarse")
    image, mount_point = base / "ext2.img", base / "mnt"
    mount_point.mkdir()
    with open(image, "wb") as f:
        f.truncate(128 << 20)
    made = run(mkfs, "-q", "-F", "-t", "ext2", "-I", "128", str(image))
    if made.returncode != 0:
        pytest.skip(f"cannot make an ext2 image: {made.stderr.strip()}")
    mounted = run("mount", "-o", "loop", str(image), str(mount_point))
    if mounted.returncode != 0:
        pytest.skip(f"cannot loop-mount an ext2 image here: {mounted.stderr.strip()}")
    try:
        probe = mount_point / "probe"
        probe.write_bytes(b"")
        assert os.stat(probe).st_mtime_ns % 1_000_000_000 == 0, "the image keeps sub-second times"
        probe.unlink()
        yield mount_point
    finally:
        if run("umount", str(mount_point)).returncode != 0:
            run("umount", "-l", str(mount_point))


def file_identity(path):
    st = os.stat(path)
    return st.st_ino, st.st_size, st.st_mtime_ns


def values(v):
    return np.full(4, v, dtype=np.int64)


def stale_writer_story(root, x_kind, w_kind):
    """Within one second: a store of d0 and d1 is made and compacted; X opens it; W deletes d1,
    creates e1 and compacts, then makes passes (a change of e1, flushed; every third one a
    compaction) until "zerlo.json" is again the inode number, size and time that X read. Returns
    X, the value of W's last told-success change, and whether the file came back to that
    identity (it may not, should the second end first). X and W are opened by path or through
    an obstore LocalStore, as `x_kind` and `w_kind` say."""
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir()
    # At the start of a second, so that the passes below share it.
    time.sleep(1 - time.time() % 1)
    with Zerlo.create(root) as store:
        for name in ("d0", "d1"):
            view = store.create_dataset(name)
            view.define_array("x", "i64", ["i"], [4])
            view.write_array("x", [0], values(1))
        store.flush()
        store.compact()
    meta = root / "zerlo.json"
    x = Zerlo.open(handle(root, x_kind))
    known = file_identity(meta)
    w = Zerlo.open(handle(root, w_kind))
    w.delete_dataset("d1")
    view = w.create_dataset("e1")
    view.define_array("x", "i64", ["i"], [4])
    view.write_array("x", [0], values(10))
    w.flush()
    w.compact()
    last = 10
    for value in range(11, 60):
        now = file_identity(meta)
        if now == known or now[2] != known[2]:
            break
        if value % 3 == 0:
            w.compact()
        else:
            w.open_dataset("e1").write_array("x", [0], values(value))
            w.flush()
            last = value
    w.close()
    return x, last, file_identity(meta) == known


def handle(root, kind):
    return root if kind == "path" else LocalStore(root)


@pytest.mark.parametrize(("x_kind", "w_kind"), [
    ("path", "path"), ("localstore", "path"), ("path", "localstore")])
def test_a_stale_writer_is_refused_where_the_metadata_file_came_back_to_its_inode_size_and_time(
        coarse_fs, x_kind, w_kind):
    # The metadata file the stale writer X knows was replaced, and a later one of W got its
    # freed inode number, its size and its time (within one second): X's flush is refused with
    # the text of a store changed by another object, and a fresh reader reads W's work.
    root = coarse_fs / "story"
    for _ in range(10):
        x, last, came_back = stale_writer_story(root, x_kind, w_kind)
        if came_back:
            break
        x.close()
    assert came_back, "the metadata file never came back to the inode, size and time X read"
    # X is refused at its change, where it opens the array file W compacted, or at its flush.
    with pytest.raises(RuntimeError) as refused:
        x.open_dataset("d0").write_array("x", [0], values(99))
        x.flush()
    assert f"RuntimeError: {refused.value}" == CHANGED
    fresh = Zerlo.open(root)
    assert sorted(fresh.list_datasets()) == ["d0", "e1"]
    assert fresh.open_dataset("d0").read_array("x").tolist() == [1] * 4
    assert fresh.open_dataset("e1").read_array("x").tolist() == [last] * 4
    # The remedy the refusal names works.
    again = Zerlo.open(root)
    again.open_dataset("d0").write_array("x", [0], values(99))
    again.flush()
    assert Zerlo.open(root).open_dataset("d0").read_array("x").tolist() == [99] * 4


@pytest.mark.parametrize("kinds", [
    pytest.param(["path", "absolute", "relative", "path"], id="4"),
    pytest.param(["path", "absolute", "relative", "absolute", "path", "relative"], id="6"),
])
def test_processes_flushing_and_compacting_in_turn_lose_no_told_success(coarse_fs, kinds):
    root = coarse_fs / f"writers{len(kinds)}"
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir()
    run_flushing_processes(root, kinds)
