"""Power losses at every point of a call, on a local directory given as a path and through an
obstore LocalStore.

A child process under LD_PRELOAD of the file-event shim (tests/file_event_shim) runs one call
(create, define_array, flush, close, a with block's exit, compact) and is killed just before its
k-th file event; the shim keeps the bytes of each file and the entries of each directory as each sync
made them durable (a sync of the whole file system, syncfs, all of them in the walked directory).
From that record the test rebuilds what a power loss at that point may leave, beside what the kill
left:
- "names kept": every name as the kill left it, every file's bytes as last synced (none for a
  file never synced; as before the call for one the call did not write);
- "names synced": every directory's entries as last synced (as before the call for one never
  synced, none for one the call made), and the bytes as above.
Each state opens and reads as before the call or as after it; a later change, a define_array of
the array the walked define_array defines, a flush and a compaction of a new object work, read
back and leave no temporary file. At the call's return, what was synced alone gives
the state after it.

And create syncs each directory made for the store into its parent, the ones obstore makes for a
LocalStore made with mkdir=True included; where the user may write but not open that parent (a
drop box), the whole file system; where the user may only enter it, nothing.

The small store has two datasets of three 8-element arrays; the big case flushes a 24 MB write,
uploaded in parts. CI walks every third event of each call (from an offset that moves with the
call) and a few of the big flush's; ZERLO_SHIM_FULL=1 walks every one.
"""

import ctypes
import hashlib
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from test_durability_kill import (PASS_CALLS, build_walk_store, change_every_array, open_as,
                                  run_pass, snapshot, temporaries, under_shim)
from zerlo import _zerlo

Zerlo = _zerlo.Zerlo

CALLS = ["create", "define"] + PASS_CALLS
BIG = 3_000_000  # float64 elements: 24 MB


def store_dir(base, call):
    """Where the store is under the walked directory `base`: for create, two directories the
    call makes."""
    return os.path.join(base, "made", "store") if call == "create" else os.path.join(base, "store")


def make_handle(path, kind, mkdir=False):
    if kind == "localstore":
        from obstore.store import LocalStore

        return LocalStore(path, mkdir=mkdir)
    return path


def big_values(seed):
    return np.random.default_rng(seed).random(BIG)


def build_big_store(root):
    store = Zerlo.create(root)
    view = store.create_dataset("a")
    view.define_array("g", "f64", ["t"], [BIG], [1 << 19], 0)
    view.write_array("g", [0], big_values(1))
    store.flush()


# --- The child under the shim ---


def child(root, call, kind, log_path, kill_at, keep, big, tree_fd):
    shim = ctypes.CDLL(os.environ["ZERLO_EVENT_SHIM"])
    shim.zerlo_shim_watch_files.argtypes = [ctypes.c_int, ctypes.c_uint64, ctypes.c_char_p]
    shim.zerlo_shim_file_events.restype = ctypes.c_uint64
    shim.zerlo_shim_keep_synced.argtypes = [ctypes.c_char_p]
    shim.zerlo_shim_keep_tree.argtypes = [ctypes.c_int]
    shim.zerlo_shim_keep_tree(tree_fd)
    store = None
    if call != "create":
        store = Zerlo.open(make_handle(root, kind))
        if big:
            store.open_dataset("a").write_array("g", [0], big_values(2))
        elif call != "define":
            change_every_array(store, 500)
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    shim.zerlo_shim_keep_synced(keep.encode())
    shim.zerlo_shim_watch_files(log, kill_at, None)
    if call == "create":
        Zerlo.create(make_handle(root, kind, mkdir=True))
    elif call == "define":
        store.open_dataset("a").define_array("w", "i32", ["t"], [8], [4], 0)
    else:
        run_pass(store, call)
    count = shim.zerlo_shim_file_events()
    shim.zerlo_shim_watch_files(-1, 0, None)
    shim.zerlo_shim_keep_synced(None)
    print(count)


def run_child(base, call, kind, kill_at, big=False, runner=()):
    """Runs the call under the shim on the store in `base`, killed before its `kill_at`-th file
    event (0: never), through the command `runner` (none: directly): its count of file events
    (None when killed), and what its syncs kept. A sync of the whole file system keeps all of
    `base`, which this process opens for the child: the child may not be able to read it."""
    from test_local_writers import shim_env

    keep = os.path.join(os.path.dirname(base), "kept")
    shutil.rmtree(keep, ignore_errors=True)
    os.mkdir(keep)
    log = os.path.join(keep, "log")
    tree = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    try:
        proc = subprocess.run(
            [*runner, sys.executable, __file__, store_dir(base, call), call, kind, log,
             str(kill_at), keep, str(int(big)), str(tree)],
            env=shim_env(), capture_output=True, text=True, timeout=300, pass_fds=(tree,),
        )
    finally:
        os.close(tree)
    if proc.returncode == -signal.SIGKILL:
        count = None
    else:
        assert proc.returncode == 0, proc.stderr
        count = int(proc.stdout.split()[-1])
    return count, kept_record(keep, log)


# --- What a power loss leaves ---


def kept_record(keep, log):
    """The bytes each synced file had at its last sync (inode: path of the copy), and each synced
    directory's entries at its last sync (path: {name: (inode, type)})."""
    files, dirs = {}, {}
    text = Path(log).read_text() if os.path.exists(log) else ""
    for line in text.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "kept-file":
            inode, n = rest.split(" ")
            files[int(inode)] = os.path.join(keep, n)
        elif kind == "kept-dir":
            directory, *words = rest.split(" ")
            entries = {}
            for word in words:
                inode, kind_of, name = word.split(":", 2)
                entries[name] = (int(inode), kind_of)
            dirs[directory] = entries
    return files, dirs


def tree(base):
    """Every directory under `base` (relative path: {name: (inode, type)})."""
    out = {}
    for directory, dirs, files in os.walk(base):
        rel = os.path.relpath(directory, base)
        entries = {}
        for name in dirs + files:
            st = os.lstat(os.path.join(directory, name))
            entries[name] = (st.st_ino, "d" if name in dirs else "f")
        out[rel] = entries
    return out


class Before:
    """The walked directory before the call: its tree, and where each file's bytes are kept."""

    def __init__(self, base, pristine):
        self.tree = tree(base)
        self.files = {}
        for rel, entries in self.tree.items():
            for name, (inode, kind) in entries.items():
                if kind == "f":
                    self.files[inode] = os.path.join(pristine, rel, name)


def bytes_of(inode, before, kept_files):
    """A file's bytes after a power loss: as last synced, as before the call, or none."""
    source = kept_files.get(inode) or before.files.get(inode)
    return Path(source).read_bytes() if source else b""


def names_kept(base, before, kept, out):
    """The state of "names kept" in `out`."""
    files, _ = kept
    for rel, entries in tree(base).items():
        os.makedirs(os.path.join(out, rel), exist_ok=True)
        for name, (inode, kind) in entries.items():
            if kind == "f":
                Path(out, rel, name).write_bytes(bytes_of(inode, before, files))


def names_synced(base, before, kept, out):
    """The state of "names synced" in `out`."""
    files, dirs = kept

    def rebuild(rel):
        os.makedirs(os.path.join(out, rel), exist_ok=True)
        here = os.path.normpath(os.path.join(base, rel))
        entries = dirs.get(here, before.tree.get(rel, {}))
        for name, (inode, kind) in entries.items():
            if kind == "d":
                rebuild(os.path.normpath(os.path.join(rel, name)))
            elif kind == "f":
                Path(out, rel, name).write_bytes(bytes_of(inode, before, files))

    rebuild(".")


def state_of(base, call, kind, big=False):
    """What a store object opened on the state in `base` reads (of the big array, a digest of its
    values); None where no store is there."""
    root = store_dir(base, call)
    if not os.path.exists(os.path.join(root, "zerlo.json")):
        return None
    store = Zerlo.open(make_handle(root, kind))
    if big:
        return hashlib.sha256(store.open_dataset("a").read_array("g").tobytes()).hexdigest()
    return snapshot(store)


def later_passes_work(base, call, kind, where, big):
    """A new object stores a change, defines an array, flushes and compacts; what it stored reads
    back."""
    root = store_dir(base, call)
    if call == "create" and not os.path.exists(os.path.join(root, "zerlo.json")):
        Zerlo.create(make_handle(root, kind, mkdir=True))
    store = Zerlo.open(make_handle(root, kind))
    if call == "create":
        store.create_dataset("a").set_attribute("n", 3000)
    elif big:
        store.open_dataset("a").write_array("g", [5], np.array([7.5]))
        store.open_dataset("a").set_attribute("n", 3000)
    else:
        change_every_array(store, 3000)
    # The array define_array was defining, whose empty base the call may have left.
    store.open_dataset("a").define_array("w", "i32", ["t"], [8], [4], 0)
    store.flush()
    store.compact()
    store.open_dataset("a").write_array("w", [0], np.arange(8, dtype=np.int32))
    store.flush()
    # What the call was writing when it stopped went with those passes.
    assert temporaries(root) == [], where
    fresh = Zerlo.open(make_handle(root, kind))
    view = fresh.open_dataset("a")
    assert view.get_attribute("n") == 3000, where
    assert view.read_array("w").tolist() == list(range(8)), where
    if big:
        assert view.read_array("g")[5] == 7.5, where


def walk(tmp_path, call, kind, big=False, runner=(), shared=False, drop_box=False):
    """Walks the call's power losses, the call run through the command `runner`; with `shared`,
    on a directory beneath one of another user's that may be entered but not read (0711); with
    `drop_box`, on a directory of another user's that may be written and entered but not read
    (0333). Gives the syncs of whole file systems that the call run whole made."""
    from test_malloc_shim_walk import FULL

    pristine = os.path.realpath(tmp_path / "pristine")
    os.mkdir(pristine)
    if call != "create":
        (build_big_store if big else build_walk_store)(os.path.join(pristine, "store"))
    before = state_of(pristine, call, "path", big)
    above = tmp_path
    if shared:
        above = tmp_path / "shared"
        os.mkdir(above)
        os.chown(above, 65534, 65534)
        os.chmod(above, 0o711)
    base = os.path.realpath(above / "run")

    def fresh_run():
        shutil.rmtree(base, ignore_errors=True)
        shutil.copytree(pristine, base)
        if drop_box:
            os.chown(base, 65534, 65534)
            os.chmod(base, 0o333)
        return Before(base, pristine)

    # The call run whole: at its return, what it synced gives the state after it.
    record = fresh_run()
    events, kept = run_child(base, call, kind, 0, big, runner)
    log = Path(os.path.dirname(base), "kept", "log").read_text().splitlines()
    whole_syncs = [line for line in log if line.startswith("syncfs ")]
    after = state_of(base, call, kind, big)
    # define_array changes the catalogue only at the next flush: what it makes is the array
    # file's empty base.
    assert (after != before or call == "define") and events >= 3, (events, after)
    for name, rebuild in (("names kept", names_kept), ("names synced", names_synced)):
        out = str(tmp_path / "state")
        shutil.rmtree(out, ignore_errors=True)
        rebuild(base, record, kept, out)
        assert state_of(out, call, kind, big) == after, f"{call} returned: {name} is not its state"
        if call == "define":
            base_file = Path(store_dir(out, call), "w", "data.tv")
            assert base_file.stat().st_size > 0, f"define returned: {name} has no base of w"

    if FULL:
        walked = range(1, events + 1)
    elif big:
        walked = sorted({1, events // 3, events // 2, 2 * events // 3, events})
    else:
        walked = range(1 + CALLS.index(call) % 3, events + 1, 3)
    states = 0
    for k in walked:
        record = fresh_run()
        count, kept = run_child(base, call, kind, k, big, runner)
        assert count is None, f"{call} not killed before file event {k} of {events}"
        killed = str(tmp_path / "killed")
        shutil.rmtree(killed, ignore_errors=True)
        shutil.copytree(base, killed)
        for name, rebuild in (("killed", None), ("names kept", names_kept),
                              ("names synced", names_synced)):
            where = f"{kind}: {call} lost power before file event {k} of {events} ({name})"
            out = killed
            if rebuild is not None:
                out = str(tmp_path / "state")
                shutil.rmtree(out, ignore_errors=True)
                rebuild(base, record, kept, out)
            try:
                got = state_of(out, call, kind, big)
            except RuntimeError as e:
                pytest.fail(f"{where}: {e}")
            assert got in (before, after), where
            try:
                later_passes_work(out, call, kind, where, big)
            except RuntimeError as e:
                pytest.fail(f"{where}: a later pass raised: {e}")
            states += 1
    print(f"{kind} {call}: {states} states of {len(walked)} points of {events} events")
    return whole_syncs


@under_shim
@pytest.mark.parametrize("kind", ["path", "localstore"])
@pytest.mark.parametrize("call", CALLS)
def test_every_power_loss_in_a_call_leaves_the_state_before_or_after_it(tmp_path, call, kind):
    walk(tmp_path, call, kind)


@under_shim
@pytest.mark.parametrize("kind", ["path", "localstore"])
def test_every_power_loss_in_a_flush_uploading_in_parts_leaves_the_state_before_or_after_it(
        tmp_path, kind):
    walk(tmp_path, "flush", kind, big=True)


@under_shim
@pytest.mark.parametrize("kind", ["path", "localstore"])
@pytest.mark.parametrize("found", [False, True], ids=["made", "found"])
def test_create_syncs_each_directory_of_the_store_into_its_parent(tmp_path, kind, found):
    # Through a LocalStore made with mkdir=True it is obstore that makes them, with the handle.
    # Found: the directories are there already, never synced, as a create killed before its
    # syncs leaves them; the create called again syncs them all the same.
    base = os.path.realpath(tmp_path / "run")
    os.mkdir(base)
    store = os.path.join(base, "made", "store")
    if found:
        os.makedirs(store)
    events, _ = run_child(base, "create", kind, 0)
    assert events is not None
    lines = [line.split(" ") for line in Path(tmp_path, "kept", "log").read_text().splitlines()]
    # A mkdir is logged as it is tried: obstore tries the deepest first, found or not.
    made = {line[1] for line in lines if line[0] == "mkdir"}
    if not found:
        assert made == {os.path.dirname(store), store}, lines
    elif kind == "path":
        assert made == set(), lines
    for directory in (os.path.dirname(store), store):
        at = max((i for i, line in enumerate(lines) if line == ["mkdir", directory]), default=-1)
        assert ["fsync-dir", os.path.dirname(directory)] in lines[at + 1:], (directory, lines)


@under_shim
@pytest.mark.parametrize("kind", ["path", "localstore"])
@pytest.mark.parametrize("above, file_system_syncs", [
    # Another user's directory, mode 0711, above the one that receives the store's: the user can
    # sync every directory made for the store, not that one, in which it may make no entry: the
    # entry there was made before, by someone else, and nothing is synced for it.
    ({"shared": True}, 0),
    # A drop box of another user's, mode 0333, receives the entry of the directory made for the
    # store: only its owner may sync it, the user syncs its whole file system, once.
    ({"drop_box": True}, 1),
], ids=["beneath a 0711 directory", "in a 0333 drop box"])
def test_create_beneath_a_directory_the_user_may_enter_but_not_read_is_durable_at_return(
        tmp_path, kind, above, file_system_syncs):
    from test_local_writers import drops_file_permissions

    runner = drops_file_permissions()
    if runner is None:
        pytest.skip("needs root and setpriv to run a process without its file capabilities")
    syncs = walk(tmp_path, "create", kind, runner=runner, **above)
    assert len(syncs) == file_system_syncs, syncs


if __name__ == "__main__":
    child(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6],
          sys.argv[7] == "1", int(sys.argv[8]))
