"""Openings beside a writer that flushes in a loop read the store as stored, on every file system
at hand: never an empty store, never fewer datasets than were committed, and none refused. On
btrfs a directory read that overlaps a rename over the metadata file may report neither the old
entry nor the new one, so a listing alone may not find the metadata file. A reader who may only
read, opening through new LocalStore handles, has every handle proven (a look that meets the
rename is made again).

Each file system is loop-mounted (or a tmpfs mounted) for the test; that needs root and the
file system's mkfs, and is skipped with the reason where either is missing. The run lasts
ZERLO_STORM_SECONDS seconds per file system (6 by default; longer runs are made by hand).
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from binding_fixtures import TESTING_MODULE
from test_local_handle_proof import mount, script_child, tool
from test_local_writers import create_store
from test_unlistable_directory import nobody, open_dir  # noqa: F401 - fixtures

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="mounts need Linux")

SECONDS = float(os.environ.get("ZERLO_STORM_SECONDS", "6"))
DATASETS = {"a": 0, "b": 0, "c": 0}


def image(base, request, mkfs, *options, size=256 << 20):
    """A fresh file system made by `mkfs` in an image file, loop-mounted."""
    path = base / f"{os.path.basename(mkfs)}.img"
    with open(path, "wb") as f:
        f.truncate(size)
    made = subprocess.run([tool(mkfs), *options, str(path)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"{mkfs} failed: {made.stderr.strip()}")
    return mount(request, base / "mnt", "-o", "loop", str(path))


def run_beside(writers, stop, start_readers):
    """Starts the readers once every writer printed "flushing", lets them run SECONDS seconds,
    then stops all through the file `stop`. Returns the writers' flush counts and the readers'
    JSON reports, every process having ended well."""
    readers = []
    try:
        for writer in writers:
            assert writer.stdout.readline().strip() == "flushing", writer.stderr.read()
        readers = start_readers()
        try:
            readers[0].wait(timeout=SECONDS)
        except subprocess.TimeoutExpired:
            pass
    finally:
        stop.write_text("")
        flushed = [writer.communicate(timeout=120) for writer in writers]
        reported = [reader.communicate(timeout=120) for reader in readers]
    for process, (_, err) in zip(writers + readers, flushed + reported):
        assert process.returncode == 0, err[-3000:]
    return [int(out) for out, _ in flushed], [json.loads(out) for out, _ in reported]


FILE_SYSTEMS = {
    "btrfs": lambda base, request: image(base, request, "mkfs.btrfs", "-q", "-f"),
    "xfs": lambda base, request: image(base, request, "mkfs.xfs", "-q", "-f", size=512 << 20),
    "ext4": lambda base, request: image(base, request, "mkfs.ext4", "-q", "-F"),
    "ext2-128": lambda base, request: image(base, request, "mkfs.ext2", "-q", "-F", "-I", "128"),
    "tmpfs": lambda base, request: mount(request, base / "tmpfs", "-t", "tmpfs", "-o", "size=64m",
                                         "tmpfs"),
}

# Writes dataset argv[3] (of the store argv[1]) and flushes, again and again until the file
# argv[2] exists; prints "flushing" after its first flush and the number of flushes at the end.
WRITER = """
    import os, sys
    import numpy as np
    from zerlo import Zerlo
    root, stop, name = sys.argv[1:4]
    n = 0
    with Zerlo.open(root) as store:
        view = store.open_dataset(name)
        while not os.path.exists(stop):
            n += 1
            view.write_array("x", [0], np.full(4, n, dtype=np.int64))
            store.flush()
            if n == 1:
                print("flushing", flush=True)
    print(n, flush=True)
"""

# Opens the store argv[1] again and again until the file argv[2] exists, by path or (argv[3] ==
# "handle") through a new obstore LocalStore handle each time, and lists its datasets. Prints the
# number of openings and what each opening that did not list argv[4] (a JSON list) found.
OPENER = """
    import json, os, sys
    from obstore.store import LocalStore
    from zerlo import Zerlo
    root, stop, how, want = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    n, wrong = 0, []
    while not os.path.exists(stop):
        n += 1
        try:
            found = Zerlo.open(LocalStore(root) if how == "handle" else root).list_datasets()
        except Exception as e:
            found = f"{type(e).__name__}: {e}"
        if found != want:
            wrong.append(found)
    print(json.dumps({"openings": n, "wrong": wrong[:20], "wrong_count": len(wrong)}))
"""


@pytest.mark.parametrize("file_system", list(FILE_SYSTEMS))
def test_openings_beside_a_flushing_writer_read_every_dataset(tmp_path, request, file_system):
    root = FILE_SYSTEMS[file_system](tmp_path, request) / "s"
    create_store(root, DATASETS)
    stop = tmp_path / "stop"
    want = json.dumps(sorted(DATASETS))
    flushes, found = run_beside(
        [script_child(WRITER, root, stop, "a")], stop,
        lambda: [script_child(OPENER, root, stop, how, want)
                 for how in ("path", "path", "handle", "handle")])
    print(f"{file_system}: {flushes[0]} flushes, {sum(f['openings'] for f in found)} openings")
    assert [f["wrong"] for f in found] == [[]] * len(found), found
    assert all(f["openings"] > 0 for f in found), found


# A reader who may only read: opens the store argv[1] through a new LocalStore handle (absolute
# and relative prefixes in turn) until the file argv[2] exists, and prints the number of openings
# and those whose handle was not proven for the store's directory, with what they listed.
NOBODY_READER = """
    import json, os, sys
    from obstore.store import LocalStore
    from zerlo import Zerlo
    root, stop = sys.argv[1], sys.argv[2]
    testing = testing_module()
    os.chdir(os.path.dirname(root))
    n, untold = 0, []
    while not os.path.exists(stop):
        n += 1
        handle = LocalStore(os.path.basename(root) if n % 2 else root)
        try:
            datasets = Zerlo.open(handle).list_datasets()
        except Exception as e:
            datasets = f"{type(e).__name__}: {e}"
        proven = testing.obstore_local_root(handle)
        if proven != root or not isinstance(datasets, list):
            untold.append([proven, datasets])
    print(json.dumps({"openings": n, "untold": untold[:20], "untold_count": len(untold)}))
"""

# Flushes the store argv[1] every 10 ms until the file argv[2] exists, opening it again where
# another writer's flush came first; prints "flushing" after its first flush and the number of
# its flushes at the end.
FLUSHING = """
    import os, sys, time
    import numpy as np
    from zerlo import Zerlo
    root, stop = sys.argv[1:3]
    n = 0
    store = Zerlo.open(root)
    while not os.path.exists(stop):
        try:
            store.open_dataset("a").write_array("x", [0], np.full(4, n, dtype=np.int64))
            store.flush()
        except RuntimeError as e:
            if not str(e).endswith("open it again"):
                raise
            store = Zerlo.open(root)
            continue
        n += 1
        if n == 1:
            print("flushing", flush=True)
        time.sleep(0.01)
    print(n, flush=True)
"""


def test_readers_who_may_only_read_are_proven_through_new_handles_beside_flushing_writers(
        nobody, open_dir):  # noqa: F811 - the fixtures
    root = open_dir / "s"
    create_store(root, DATASETS)
    root.chmod(0o755)  # root's: nobody may read it, not write it
    stop = open_dir / "stop"
    env = dict(os.environ, PYTHONPATH=nobody.staged, HOME=str(open_dir), TMPDIR=nobody.scratch)
    reader = [*nobody.command, nobody.python, "-c",
              TESTING_MODULE + textwrap.dedent(NOBODY_READER), str(root.resolve()), str(stop)]
    flushes, found = run_beside(
        [script_child(FLUSHING, root, stop) for _ in range(2)], stop,
        lambda: [subprocess.Popen(reader, cwd=open_dir, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for _ in range(2)])
    print(f"{sum(flushes)} flushes, {sum(f['openings'] for f in found)} openings as nobody")
    assert [f["untold"] for f in found] == [[]] * len(found), found
    assert all(f["openings"] > 0 for f in found), found
