"""Store objects on one local directory, opened by path or through obstore's LocalStore, take
turns under one writers' lock; a pass through a LocalStore syncs each file before it is placed
and its directory after, and removes what obstore left of writers that died.

The held passes run in a process under LD_PRELOAD of the file-event shim
(tests/file_event_shim), through local_writers_runner.py.
"""

import fcntl
import json
import os
import re
import shutil
import signal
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
from zerlo import _zerlo

Zerlo = _zerlo.Zerlo

RUNNER = Path(__file__).with_name("local_writers_runner.py")
CHANGED = ("RuntimeError: object store error: the store was changed by another store object "
           "since this one opened it; open it again")

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="LD_PRELOAD and flock need Linux")


def shim_path():
    """The file-event shim of the build tree whose package is imported."""
    # The staged package is TREE/python-package/zerlo.
    return (Path(_zerlo.__file__).resolve().parents[2] / "file_event_shim" /
            "libzerlo_file_event_shim.so")


def shim_env(**extra):
    """The environment of a process under the shim (after any runtime preloaded already, as the
    sanitizers' is), with this process's import path."""
    shim = shim_path()
    assert shim.is_file(), f"no file-event shim at {shim}"
    env = dict(os.environ)
    preload = [p for p in env.get("LD_PRELOAD", "").split(":") if p]
    env.update(
        LD_PRELOAD=":".join(preload + [str(shim)]),
        ZERLO_EVENT_SHIM=str(shim),
        PYTHONPATH=os.pathsep.join([str(RUNNER.parent)] + [p for p in sys.path if p]),
        **extra,
    )
    return env


def run_runner(tmp_path, *args):
    done = subprocess.run([sys.executable, str(RUNNER), str(tmp_path), *map(str, args)],
                          env=shim_env(), capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return [json.loads(line) for line in done.stdout.splitlines()]


def create_store(root, values):
    """Creates a store in `root` with a dataset for each item of `values`, whose int64 array "x"
    holds 4 times the value."""
    with Zerlo.create(root) as store:
        for name, value in values.items():
            view = store.create_dataset(name)
            view.define_array("x", "i64", ["i"], [4])
            view.write_array("x", [0], np.full(4, value, dtype=np.int64))


def lock_holder(directory, stop=False):
    """A process holding the writers' lock of `directory` (its flock) once it printed "held":
    until its stdin is closed, or, with `stop`, stopped (SIGSTOP) until it is killed."""
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import fcntl, os, signal, sys
        fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        print("held", flush=True)
        os.kill(os.getpid(), signal.SIGSTOP) if sys.argv[2] == "stop" else sys.stdin.read()
    """), str(directory), "stop" if stop else "wait"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    if holder.stdout.readline().strip() != "held":
        holder.kill()
        holder.wait()
        pytest.fail("the lock holder did not take the lock")
    return holder


# --- A path object and a LocalStore object on one directory ---


@pytest.mark.parametrize("held,suffix,other_array", [
    pytest.param("path", "x/data.2.tv", "x", id="path-held-before-its-sidecar"),
    pytest.param("localstore", "zerlo.json", "x", id="localstore-held-before-its-metadata-file"),
    pytest.param("localstore", "zerlo.json", "y",
                 id="localstore-held-before-its-metadata-file-other-in-another-file"),
])
def test_a_held_pass_of_one_kind_is_waited_for_by_the_other_and_every_success_is_read(
        tmp_path, held, suffix, other_array):
    [got] = run_runner(tmp_path, held, suffix, 1, other_array)
    assert got["held"] and got["waited"], got
    assert got["problems"] == [], got
    assert got["outcome"] == {"held": "ok", "other": CHANGED, "other compaction": CHANGED}


@pytest.mark.parametrize("held", ["path", "localstore"])
def test_a_flush_held_at_each_file_it_places_beside_the_other_kinds_flush_and_compaction(
        tmp_path, held):
    # The held flush is held just before each file it puts in place in turn (a rename or a
    # link), while an object of the other kind flushes and compacts.
    *runs, last = run_runner(tmp_path, held, "race")
    assert last["held"] >= 4, last  # a sidecar, the statistics, the index, the metadata file
    for got in runs:
        assert got["problems"] == [], got
        assert got["waited"], got


# --- Four processes, each with a LocalStore object ---


# Texts that only a store without the writers' lock raises.
UNLOCKED_TEXTS = ("exists already", "data.stats was replaced")


@pytest.mark.parametrize("kinds", [
    pytest.param(["absolute"] * 4, id="absolute"),
    pytest.param(["relative"] * 4, id="relative"),
    pytest.param(["path", "absolute", "relative", "relative"], id="mixed"),
])
def test_four_localstore_processes_flushing_in_turn_lose_no_told_success(tmp_path, kinds):
    root = tmp_path / "store"
    root.mkdir()
    run_flushing_processes(root, kinds)


def run_flushing_processes(root, kinds):
    """Runs one process per item of `kinds`, each flushing its own dataset until
    ZERLO_LOCAL_FLUSHES flushes (default 20) are told success, opening the store again after each
    refusal, compacting now and then, through a LocalStore with an absolute prefix or a relative
    one (the working directory unchanged), through a symbolic link beside `root` ("linked"), or
    by path: no told success is lost or read as another value, no refusal is one of a store
    without the lock, and no opening is refused. `root` is an empty directory."""
    flushes = int(os.environ.get("ZERLO_LOCAL_FLUSHES", "20"))
    if "linked" in kinds:
        root.with_name(root.name + "-link").symlink_to(root)
    with Zerlo.create(LocalStore(root)) as store:
        for p in range(len(kinds)):
            view = store.create_dataset(f"p{p}")
            view.define_array("x", "i64", ["i"], [4])
    code = """
        import json, os, sys
        import numpy as np
        from obstore.store import LocalStore
        from zerlo import Zerlo
        root, me, flushes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
        unlocked, kind = sys.argv[4].split("|"), sys.argv[5]

        def handle():
            if kind == "path":
                return root
            if kind == "linked":
                return LocalStore(root + "-link")
            return LocalStore(root if kind == "absolute" else os.path.basename(root))

        name = f"p{me}"
        store = Zerlo.open(handle())
        last, problems, refused, compactions_refused = None, [], 0, 0

        def refusal(e):
            assert "open it again" in str(e), e
            if any(text in str(e) for text in unlocked):
                problems.append(str(e))

        told, i = 0, 0
        while told < flushes:
            i += 1
            value = 1_000_000 * me + i
            try:
                store.open_dataset(name).write_array("x", [0], np.full(4, value, dtype=np.int64))
                store.flush()
            except RuntimeError as e:
                refusal(e)
                refused += 1
                store = Zerlo.open(handle())
                continue
            last = value
            told += 1
            if told % 15 == me:
                try:
                    store.compact()
                except RuntimeError as e:
                    refusal(e)
                    compactions_refused += 1
                    store = Zerlo.open(handle())
            # A fresh reader is refused when another writer compacts between its opening and
            # its read; it opens again.
            while True:
                try:
                    got = Zerlo.open(handle()).open_dataset(name).read_array("x").tolist()
                    break
                except RuntimeError as e:
                    refusal(e)
            if got != [value] * 4:
                problems.append([i, got])
        print(json.dumps({"last": last, "problems": problems, "refused": refused,
                          "compactions refused": compactions_refused}))
    """
    procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), str(root), str(p),
                               str(flushes), "|".join(UNLOCKED_TEXTS), kind], cwd=root.parent,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for p, kind in enumerate(kinds)]
    results = []
    for p in procs:
        out, err = p.communicate(timeout=600)
        assert p.returncode == 0, err[-3000:]
        results.append(json.loads(out))
    assert [r["problems"] for r in results] == [[]] * len(kinds)
    print(f"{kinds}: refused flushes {[r['refused'] for r in results]} beside {flushes} told "
          f"success each, refused compactions {[r['compactions refused'] for r in results]}")
    fresh = Zerlo.open(LocalStore(root))
    for p, r in enumerate(results):
        want = [r["last"]] * 4 if r["last"] is not None else [0] * 4
        assert fresh.open_dataset(f"p{p}").read_array("x").tolist() == want


# --- What obstore leaves of a writer that died ---


def test_the_staging_files_of_the_objects_a_store_writes_are_removed_and_no_other_file(
        tmp_path, conv):  # noqa: F811 - the fixture
    root = tmp_path / "store"
    (root / "x").mkdir(parents=True)
    # A writer killed in the middle of an upload through a LocalStore: obstore's staging file.
    code = """
        import sys, time
        import obstore
        from obstore.store import LocalStore
        def parts():
            yield b"a" * 100
            print("started", flush=True)
            time.sleep(600)
        obstore.put(LocalStore(sys.argv[1]), "x/data.3.tv", parts())
    """
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), str(root)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "started"
        while not (root / "x" / "data.3.tv#1").exists():
            time.sleep(0.01)
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.wait()
    # An earlier version's look at the directory put an empty temporary file through obstore.
    staging = {"zerlo.json#1", "zerlo.msgpack.zst#12", "pruning.idx#3", "x/data.tv#1",
               "x/data.2.tv#2", "x/data.stats#1", "x/data.3.tv#1",
               ".tavrin-tmp-0123456789abcdef#1"}
    kept = {"zerlo.json", "notes#1", "zerlo.json#", "zerlo.json#1x", "zerlo.json.bak#1",
            ".tavrin-tmp-notes#1",
            "x/data.tv", "x/data.2.tv", "x/data.x.tv#1", "x/other.tv#1", "x/data.0.tv#1"}
    for name in (staging | kept) - {"x/data.3.tv#1"}:
        (root / name).write_bytes(b"z")
    (root / "x" / "data.stats#2").mkdir()  # not a file
    kept.add("x/data.stats#2")

    def present():
        return {str(p.relative_to(root)) for p in root.rglob("*") if p != root / "x"}

    conv.obstore_remove_abandoned(LocalStore(root), "")
    assert present() == kept | {n for n in staging if n.startswith("x/")}
    conv.obstore_remove_abandoned(LocalStore(root), "x")
    assert present() == kept
    conv.obstore_remove_abandoned(LocalStore(root), "absent")
    assert present() == kept


# --- What a pass through a LocalStore syncs ---


def test_every_file_a_localstore_pass_stores_is_synced_before_its_name_and_its_directory_after(
        tmp_path):
    root = (tmp_path / "store").resolve()
    root.mkdir()
    log = tmp_path / "events.log"
    code = """
        import sys
        import numpy as np
        from obstore.store import LocalStore
        from zerlo import Zerlo
        root, log = sys.argv[1:3]
        def mark(what):
            with open(log, "a") as f:
                f.write(f"mark {what}\\n")
        store = Zerlo.create(LocalStore(root))
        view = store.create_dataset("d")
        view.define_array("x", "i64", ["i"], [4])
        view.write_array("x", [0], np.arange(4, dtype=np.int64))
        store.flush()
        mark("define")
        view.define_array("y", "i64", ["i"], [4])
        mark("flush")
        view.write_array("y", [0], np.arange(4, dtype=np.int64))
        view.write_array("x", [0], np.full(4, 7, dtype=np.int64))
        store.flush()
        mark("compact")
        store.compact()
        mark("end")
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), str(root), str(log)],
                          env=shim_env(ZERLO_EVENT_LOG=str(log)), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    segments, name = {}, None
    for line in log.read_text().splitlines():
        kind, *paths = line.split(" ")
        if kind == "mark":
            name = paths[0]
            segments[name] = []
        elif name is not None:
            segments[name].append((kind, [os.path.realpath(p) for p in paths]))
    meta = str(root / "zerlo.json")
    for call in ("define", "flush", "compact"):
        events = segments[call]
        placed = [(i, paths[0], paths[1]) for i, (kind, paths) in enumerate(events)
                  if kind in ("rename", "link")]
        assert placed, call
        meta_at = [i for i, _, dest in placed if dest == meta]
        end = meta_at[-1] if meta_at else len(events)
        for i, source, dest in placed:
            # The data before the name: the file is synced before it is placed.
            assert ("fsync", [source]) in events[:i], (call, source, events)
            synced = {paths[0] for kind, paths in events[i + 1:] if kind == "fsync-dir"}
            before_meta = {paths[0] for kind, paths in events[i + 1:end] if kind == "fsync-dir"}
            assert os.path.dirname(dest) in synced, (call, dest, events)
            if dest != meta:
                assert os.path.dirname(dest) in before_meta, (call, dest, events)
        if call == "define":
            # y's directory was made for its base: the store's directory is synced, so that the
            # base's directory survives with it.
            base_at = [i for i, _, dest in placed if dest == str(root / "y" / "data.tv")]
            assert base_at, events
            assert ("fsync-dir", [str(root)]) in events, events
        else:
            assert meta_at, (call, events)


# --- A LocalStore with a relative prefix ---


@pytest.mark.parametrize("then", ["stays", "moves-where-the-names-are-too", "moves-elsewhere"])
def test_a_relative_prefix_is_the_directory_obstore_resolved_and_no_other_is_locked_or_cleaned(
        tmp_path, monkeypatch, then):
    # The handle is made in A; the working directory then stays, or moves to B, which holds the
    # same relative path or not. Only where a file of the directory the prefix names now is the
    # handle's object of that name is that directory the store's (locked, synced, cleaned);
    # otherwise the store cannot tell it, and goes through obstore alone.
    made_in, now_in = tmp_path / "A", tmp_path / "B"
    (made_in / "rel" / "s").mkdir(parents=True)
    (now_in / "rel" / "s").mkdir(parents=True)
    # A temporary file of a dead writer in each: only the store's own directory is cleaned.
    stale = ".tavrin-tmp-0123456789abcdef"
    for directory in (made_in, now_in):
        (directory / "rel" / "s" / stale).write_bytes(b"z")
    if then == "moves-elsewhere":
        now_in = tmp_path / "C"
        now_in.mkdir()
    monkeypatch.chdir(made_in)
    handle = LocalStore("rel/s")
    if then != "stays":
        monkeypatch.chdir(now_in)
    # Another process holds the writers' lock of the other directory: taking it would wait.
    other = tmp_path / "B" / "rel" / "s"
    holder = lock_holder(other)
    try:
        outcome = {}

        def passes():
            store = Zerlo.create(handle)
            view = store.create_dataset("d")
            view.define_array("x", "i64", ["i"], [4])
            view.write_array("x", [0], np.arange(4, dtype=np.int64))
            store.flush()
            store.compact()
            outcome["datasets"] = Zerlo.open(handle).list_datasets()

        thread = threading.Thread(target=passes, daemon=True)
        thread.start()
        thread.join(60)
        assert not thread.is_alive(), "a pass waited for the lock of another directory"
    finally:
        holder.stdin.close()
        holder.wait()
    assert outcome == {"datasets": ["d"]}
    assert Zerlo.open(made_in / "rel" / "s").open_dataset("d").read_array("x").tolist() == [
        0, 1, 2, 3]
    told = [stale] if then != "stays" else []
    assert sorted(os.listdir(made_in / "rel" / "s")) == told + ["pruning.idx", "x", "zerlo.json"]
    assert os.listdir(other) == [stale]


# A process that runs locked passes on the directory argv[1] until the file argv[2] exists:
# flushes of the store there (each replaces its metadata file and removes dead writers'
# temporary files), or where there is no store, the removal alone.
PASSES = """
    import os, sys
    import numpy as np
    from obstore.store import LocalStore
    from zerlo import Zerlo
    root, stop = sys.argv[1], sys.argv[2]
    testing = testing_module()
    store = Zerlo.open(root) if os.path.exists(os.path.join(root, "zerlo.json")) else None
    passes = 0
    while not os.path.exists(stop):
        if store is None:
            testing.obstore_remove_abandoned(LocalStore(root), "")
        else:
            store.open_dataset("d").write_array("x", [0], np.full(4, passes, dtype=np.int64))
            store.flush()
        passes += 1
        if passes == 1:
            print("passing", flush=True)
    print(passes)
"""


@pytest.mark.parametrize("where", ["store", "no-store"])
def test_a_prefix_is_proven_whatever_another_process_passes_meanwhile(
        tmp_path, monkeypatch, conv, where):  # noqa: F811 - the fixture
    # Every new handle on the directory, relative or absolute, is proven the directory's while
    # another process's locked passes replace the metadata file, or remove the file made for the
    # look in a directory without a store.
    root = tmp_path / "s"
    root.mkdir()
    if where == "store":
        with Zerlo.create(root) as store:
            store.create_dataset("d").define_array("x", "i64", ["i"], [4])
    stop = tmp_path / "stop"
    passes = subprocess.Popen(
        [sys.executable, "-c", TESTING_MODULE + textwrap.dedent(PASSES), str(root), str(stop)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    monkeypatch.chdir(tmp_path)
    proven = []
    try:
        assert passes.stdout.readline().strip() == "passing"
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            proven += [conv.obstore_local_root(LocalStore(prefix)) for prefix in ("s", str(root))]
    finally:
        stop.write_text("")
        out, err = passes.communicate(timeout=120)
    assert passes.returncode == 0, err[-3000:]
    print(f"{len(proven)} proofs beside {out.strip()} passes")
    assert int(out) > 1 and len(proven) >= 100
    assert proven == [str(root.resolve())] * len(proven)
    assert not [n for n in os.listdir(root) if n.startswith(".tavrin-tmp-")]


@pytest.mark.parametrize("prefix", ["relative", "absolute"])
def test_the_file_made_to_find_a_stores_directory_holds_no_lock_another_writer_waits_for(
        tmp_path, monkeypatch, prefix):
    # The only write a proof makes, in a directory with a store or without, lives under its own
    # flock and a name no pass removes, while the directory's writers' lock stays free for
    # other writers; a store already there is proven by that file too, not its metadata file.
    import obstore

    root = tmp_path / "s"
    root.mkdir()
    monkeypatch.chdir(tmp_path)
    looks = []
    head = obstore.head

    def free(path, flags=os.O_RDONLY):
        fd = os.open(path, flags)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False
        finally:
            os.close(fd)  # releases a lock it took

    def looked(store, name):
        looks.append((name, free(root, os.O_RDONLY | os.O_DIRECTORY), free(root / name)))
        return head(store, name)

    monkeypatch.setattr(obstore, "head", looked)
    handle = lambda: LocalStore("s" if prefix == "relative" else str(root))  # noqa: E731
    Zerlo.create(handle()).create_dataset("d")
    Zerlo.open(handle()).list_datasets()
    assert [(re.fullmatch(r"\.tavrin-tmp-proof-[0-9a-f]{16}", name) is not None, dir_free,
             file_free) for name, dir_free, file_free in looks] == [(True, True, False)] * 2, looks
    assert looks[0][0] != looks[1][0], looks
    assert os.listdir(root) == ["zerlo.json"]


@pytest.mark.parametrize("prefix", ["relative", "absolute"])
def test_a_kill_inside_an_opening_or_a_creation_leaves_nothing_after_a_pass(tmp_path, prefix):
    # Opening a store through a LocalStore, as creating one, makes its look at the directory: an
    # empty file made without a name, linked under its name and removed, two file events (the
    # link and the removal). Each is killed before each of
    # its file events in turn: the next pass by path removes an earlier version's leftover of
    # its look ("#1", obstore's staging name) and what the killed creation wrote, and the next
    # opening through a LocalStore the file its look left.
    code = """
        import ctypes, os, sys
        from obstore.store import LocalStore
        from zerlo import Zerlo
        base, prefix, call, kill_at = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
        shim = ctypes.CDLL(os.environ["ZERLO_EVENT_SHIM"])
        shim.zerlo_shim_watch_files.argtypes = [ctypes.c_int, ctypes.c_uint64, ctypes.c_char_p]
        shim.zerlo_shim_file_events.restype = ctypes.c_uint64
        os.chdir(base)
        handle = LocalStore("s" if prefix == "relative" else os.path.join(base, "s"))
        shim.zerlo_shim_watch_files(-1, kill_at, None)
        if call == "open":
            Zerlo.open(handle).list_datasets()
        else:
            Zerlo.create(handle)
        print(shim.zerlo_shim_file_events())
    """

    def run(call, kill_at):
        done = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code), str(tmp_path), prefix, call,
             str(kill_at)], env=shim_env(), capture_output=True, text=True, timeout=120)
        if done.returncode == -signal.SIGKILL:
            return None
        assert done.returncode == 0, done.stderr[-3000:]
        return int(done.stdout)

    root = tmp_path / "s"
    leftover = ".tavrin-tmp-0123456789abcdef#1"

    def fresh(call):
        shutil.rmtree(root, ignore_errors=True)
        if call == "open":
            create_store(root, {})
        else:
            root.mkdir()
        (root / leftover).write_bytes(b"")

    for call in ("create", "open"):
        fresh(call)
        events = run(call, 0)
        assert events >= (3 if call == "create" else 1), (call, events)
        if call == "open":
            assert events == 2
        assert Zerlo.open(root).list_datasets() == []
        for k in range(1, events + 1):
            fresh(call)
            assert run(call, k) is None, (call, k)
            left = sorted(n for n in os.listdir(root) if n.startswith(".tavrin-tmp-"))
            assert left, (call, k)  # the leftover at least
            store = Zerlo.open(root) if (root / "zerlo.json").exists() else Zerlo.create(root)
            store.create_dataset("d").define_array("x", "i64", ["i"], [4])
            store.flush()
            # A pass leaves the file made for the look, whose name no pass removes; the next
            # proof in the directory removes it.
            proofs = [n for n in left if n.startswith(".tavrin-tmp-proof-")]
            assert sorted(os.listdir(root)) == sorted(
                ["pruning.idx", "x", "zerlo.json", *proofs]), (call, k, left)
            Zerlo.open(LocalStore(str(root))).list_datasets()
            assert sorted(os.listdir(root)) == ["pruning.idx", "x", "zerlo.json"], (call, k, left)


@pytest.mark.parametrize("repointed", ["before-the-first-opening", "after-the-first-opening"])
def test_a_link_re_pointed_after_the_handle_was_made_leaves_the_store_where_obstore_writes(
        tmp_path, conv, repointed):  # noqa: F811 - the fixture
    first, second, link = tmp_path / "first", tmp_path / "second", tmp_path / "link"
    create_store(first, {"d": 1})
    create_store(second, {"d": 2})
    link.symlink_to(first)
    handle = LocalStore(str(link))
    if repointed == "after-the-first-opening":
        assert Zerlo.open(handle).open_dataset("d").read_array("x").tolist() == [1] * 4
    link.unlink()
    link.symlink_to(second)
    # Told the first directory once proven there; otherwise it cannot be told, and the store
    # goes through obstore, which writes the first.
    told = str(first) if repointed == "after-the-first-opening" else None
    assert conv.obstore_local_root(handle) == told
    store = Zerlo.open(handle)
    assert store.open_dataset("d").read_array("x").tolist() == [1] * 4
    store.open_dataset("d").write_array("x", [0], np.full(4, 3, dtype=np.int64))
    store.flush()
    assert Zerlo.open(first).open_dataset("d").read_array("x").tolist() == [3] * 4
    assert Zerlo.open(second).open_dataset("d").read_array("x").tolist() == [2] * 4


def drops_file_permissions():
    """The command that runs a process as root without the capabilities that pass over file
    permissions, as an unprivileged user owning root's files; None where that cannot be."""
    import shutil as which

    setpriv = which.which("setpriv")
    if os.geteuid() != 0 or setpriv is None:
        return None
    probe = subprocess.run([setpriv, "--bounding-set=-dac_override,-dac_read_search", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        return None
    return [setpriv, "--bounding-set=-dac_override,-dac_read_search"]


def test_a_reader_who_may_only_read_the_directory_reads_through_a_relative_prefix(tmp_path):
    # The directory belongs to another user (nobody); the reader may read it, not write it. Its
    # handle is proven without a write, and it reads after a writer's flush as through an
    # absolute prefix: no refusal without a compaction.
    unprivileged = drops_file_permissions()
    if unprivileged is None:
        pytest.skip("needs root and setpriv to run a process without its file capabilities")
    root = tmp_path / "s"
    create_store(root, {"a": 1, "b": 1})
    for directory, _, files in os.walk(root):
        for name in [directory, *(os.path.join(directory, f) for f in files)]:
            os.chown(name, 65534, 65534)
    code = """
        import os, sys
        from obstore.store import LocalStore
        from zerlo import Zerlo
        os.chdir(sys.argv[1])
        readers = {"relative": Zerlo.open(LocalStore("s")),
                   "absolute": Zerlo.open(LocalStore(os.path.join(sys.argv[1], "s")))}
        print("opened", flush=True)
        sys.stdin.readline()
        for kind, store in readers.items():
            try:
                print(kind, store.open_dataset("a").read_array("x").tolist(), flush=True)
            except RuntimeError as e:
                print(kind, str(e), flush=True)
    """
    reader = subprocess.Popen([*unprivileged, sys.executable, "-c", textwrap.dedent(code),
                               str(tmp_path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    assert reader.stdout.readline().strip() == "opened", reader.stderr.read()
    writer = Zerlo.open(root)
    writer.open_dataset("b").write_array("x", [0], np.full(4, 2, dtype=np.int64))
    writer.flush()
    out, err = reader.communicate("go\n", timeout=60)
    assert reader.returncode == 0, err[-3000:]
    assert out.splitlines() == ["relative [1, 1, 1, 1]", "absolute [1, 1, 1, 1]"]


# --- Readers and writers of both kinds ---


def test_readers_and_writers_of_both_kinds_are_refused_no_more_than_one_kind_alone(tmp_path):
    # Four writers (by path, through a LocalStore with an absolute prefix, and two with a
    # relative one) flush in turn, each its own dataset, while three readers (one of each kind)
    # open the store and read every dataset. Without a compaction, no reader is ever refused:
    # each kind finds the base the others recorded. ZERLO_MIXED_FLUSHES sets the flushes of each
    # writer (default 20).
    flushes = int(os.environ.get("ZERLO_MIXED_FLUSHES", "20"))
    root = tmp_path / "store"
    root.mkdir()
    with Zerlo.create(root) as store:
        for p in range(4):
            view = store.create_dataset(f"p{p}")
            view.define_array("x", "i64", ["i"], [4])
            view.write_array("x", [0], np.zeros(4, dtype=np.int64))
    code = """
        import json, os, sys, time
        import numpy as np
        from obstore.store import LocalStore
        from zerlo import Zerlo
        root, role, kind, me, flushes = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), \\
            int(sys.argv[5])
        def handle():
            if kind == "relative":
                return LocalStore(os.path.basename(root))
            return LocalStore(root) if kind == "localstore" else root
        refused, passes, problems = 0, 0, []
        if role == "writer":
            done = 0
            while done < flushes:
                store = Zerlo.open(handle())
                value = 1000 * me + done + 1
                store.open_dataset(f"p{me}").write_array("x", [0], np.full(4, value))
                try:
                    store.flush()
                except RuntimeError as e:
                    assert "the store was changed" in str(e), e  # never a lockless store's
                    refused += 1
                    continue
                done += 1
                passes += 1
        else:
            stop = root + "/../stop"
            import os
            while not os.path.exists(stop):
                store = Zerlo.open(handle())
                time.sleep(0.005)  # others flush meanwhile
                passes += 1
                try:
                    for p in range(4):
                        got = store.open_dataset(f"p{p}").read_array("x").tolist()
                        if len(set(got)) != 1 or (got[0] != 0 and got[0] // 1000 != p):
                            problems.append(got)
                except RuntimeError as e:
                    refused += 1
                    problems.append(str(e)) if "open it again" not in str(e) else None
        print(json.dumps({"refused": refused, "passes": passes, "problems": problems}))
    """
    def start(role, kind, me):
        return subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(code), str(root), role, kind, str(me),
             str(flushes)], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True)

    readers = {kind: start("reader", kind, 9) for kind in ("path", "localstore", "relative")}
    writers = [start("writer", kind, p)
               for p, kind in enumerate(["path", "localstore", "relative", "relative"])]
    results = {}
    for name, proc in [(f"writer {p}", w) for p, w in enumerate(writers)]:
        out, err = proc.communicate(timeout=600)
        assert proc.returncode == 0, err[-3000:]
        results[name] = json.loads(out)
    (tmp_path / "stop").write_text("")
    for kind, proc in readers.items():
        out, err = proc.communicate(timeout=600)
        assert proc.returncode == 0, err[-3000:]
        results[f"{kind} reader"] = json.loads(out)
    print(results)
    assert all(r["problems"] == [] for r in results.values()), results
    assert all(results[f"writer {p}"]["passes"] == flushes for p in range(4)), results
    for name in ("path reader", "localstore reader", "relative reader"):
        assert results[name]["passes"] > 0 and results[name]["refused"] == 0, results
    fresh = Zerlo.open(root)
    for p in range(4):
        assert fresh.open_dataset(f"p{p}").read_array("x").tolist() == [1000 * p + flushes] * 4


def earlier_local_tag(tag):
    """The local tag an earlier version made of the file whose tag is `tag`: device, inode
    number, size and time, without the generation number."""
    earlier = ":".join(tag.split(":")[:4])
    if earlier == tag:
        pytest.skip("the file system keeps no generation numbers: its tags are an earlier "
                    "version's")
    return earlier


@pytest.mark.parametrize(("earlier_tag", "first"), [
    # An earlier version wrote through a LocalStore with obstore's e-tags as the bases' tags:
    # refused once, and a flush of this version records the base in the local store's form.
    pytest.param(lambda tag: '"20c027-662c4786ad2ef-2a3"', CHANGED.removeprefix("RuntimeError: "),
                 id="obstore-etag"),
    # An earlier version wrote by path, with no generation number in the bases' tags: those
    # still name the files, and no reader is refused.
    pytest.param(earlier_local_tag, [1, 1, 1, 1], id="no-generation"),
])
def test_bases_recorded_with_an_earlier_versions_tags_refuse_a_reader_only_for_another_kind_of_tag(
        tmp_path, earlier_tag, first):
    # A reader that opened before another object's flush, of an array file the flush opened.
    root = tmp_path / "store"
    create_store(root, {"a": 1, "b": 1})
    meta = json.loads((root / "zerlo.json").read_text())
    assert set(meta["bases"]) == {"x"}, meta
    meta["bases"]["x"]["tag"] = earlier_tag(meta["bases"]["x"]["tag"])
    (root / "zerlo.json").write_text(json.dumps(meta))
    outcomes = []
    for _ in range(2):
        reader = Zerlo.open(LocalStore(root))
        writer = Zerlo.open(root)
        writer.open_dataset("b").write_array("x", [0], np.full(4, 2, dtype=np.int64))
        writer.flush()
        try:
            outcomes.append(reader.open_dataset("a").read_array("x").tolist())
        except RuntimeError as e:
            outcomes.append(str(e))
    assert outcomes == [first, [1, 1, 1, 1]]
    assert Zerlo.open(LocalStore(root)).open_dataset("a").read_array("x").tolist() == [1] * 4


def without_generation_numbers(meta_file):
    """Rewrites the metadata file `meta_file` as a version whose local tags had no generation
    number recorded it: its bases' tags, the tags they came from and its index's tag of four
    fields. Returns the record written."""
    meta = json.loads(meta_file.read_text())
    for base in meta["bases"].values():
        base["tag"] = earlier_local_tag(base["tag"])
        if base.get("from"):
            base["from"] = earlier_local_tag(base["from"])
    if meta.get("index"):
        meta["index"] = earlier_local_tag(meta["index"])
    meta_file.write_text(json.dumps(meta))
    return meta


def compacted_without_generation_numbers(root):
    """The store `root`, made and compacted as a version whose local tags had no generation
    number leaves it: dataset "d0" with arrays "x" of 1s and "y" of 2s, each a base alone.
    Returns the metadata file's record."""
    with Zerlo.create(root) as store:
        view = store.create_dataset("d0")
        for name, value in (("x", 1), ("y", 2)):
            view.define_array(name, "i64", ["i"], [4])
            view.write_array(name, [0], np.full(4, value, dtype=np.int64))
        store.flush()
        store.compact()
    return without_generation_numbers(root / "zerlo.json")


@pytest.mark.parametrize("reader_kind", ["path", "localstore"])
def test_a_store_recorded_without_generation_numbers_refuses_no_reader_beside_a_writer(
        tmp_path, reader_kind):
    # A store made and compacted by a version whose local tags had no generation number; for
    # three rounds a reader opens it, a writer writes array "y" of "d0" and flushes, and the
    # reader reads array "x", which the writer did not touch: no round is refused, and every
    # value the writer was told it stored is read.
    root = tmp_path / "store"
    meta_file = root / "zerlo.json"
    earlier = compacted_without_generation_numbers(root)
    assert set(earlier["bases"]) == {"x", "y"}, earlier
    outcomes = []
    for value in (3, 4, 5):
        reader = Zerlo.open(root if reader_kind == "path" else LocalStore(root))
        writer = Zerlo.open(root)
        writer.open_dataset("d0").write_array("y", [0], np.full(4, value, dtype=np.int64))
        writer.flush()
        writer.close()
        try:
            d0 = reader.open_dataset("d0")
            outcomes.append((d0.read_array("x").tolist(), d0.read_array("y").tolist()))
        except RuntimeError as e:
            outcomes.append(str(e))
        reader.close()
    assert outcomes == [([1] * 4, [v] * 4) for v in (2, 3, 4)]
    fresh = Zerlo.open(LocalStore(root)).open_dataset("d0")
    assert (fresh.read_array("x").tolist(), fresh.read_array("y").tolist()) == ([1] * 4, [5] * 4)
    # Both bases are still the files recorded: the record a reader of that version compares
    # with its own tags stays.
    assert json.loads(meta_file.read_text())["bases"] == earlier["bases"]


# --- What the proof of a handle's directory trusts ---


def files_of(root):
    """Every file under `root` with its bytes."""
    return {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()}


def hard_linked_copy(source, copy):
    """A copy of the directory `source` whose files are hard links to its own (cp -al)."""
    shutil.copytree(source, copy, copy_function=os.link)


def handle_led_away(story, mine, theirs, link, monkeypatch):
    """A LocalStore handle made on the directory `mine` whose prefix then names `theirs`: a
    relative one after a change of working directory (the two have one name in their parents),
    or an absolute one through the symbolic link `link`, re-pointed."""
    if story == "working-directory-changed":
        monkeypatch.chdir(mine.parent)
        handle = LocalStore(mine.name)
        monkeypatch.chdir(theirs.parent)
    else:
        link.symlink_to(mine)
        handle = LocalStore(str(link))
        link.unlink()
        link.symlink_to(theirs)
    return handle


def check_stored_where_obstore_reads(conv, handle, mine, kept):  # noqa: F811 - a fixture's name
    """Through `handle`, led away from `mine`, the store of "d" = 1s reads as such and takes 3s:
    stored in `mine`, where obstore's handle reads; the files under `kept` stay as they were;
    and the handle's directory cannot be told."""
    copied = files_of(kept)
    store = Zerlo.open(handle)
    assert store.open_dataset("d").read_array("x").tolist() == [1] * 4
    store.open_dataset("d").write_array("x", [0], np.full(4, 3, dtype=np.int64))
    store.flush()
    assert Zerlo.open(LocalStore(str(mine))).open_dataset("d").read_array("x").tolist() == [3] * 4
    assert files_of(kept) == copied
    assert conv.obstore_local_root(handle) is None


@pytest.mark.parametrize("story", ["working-directory-changed", "link-re-pointed"])
def test_a_hard_linked_copy_is_not_taken_for_the_handles_directory(
        tmp_path, monkeypatch, conv, story):  # noqa: F811 - the fixture
    # The copy holds the very inodes of the handle's directory: only a file of one directory
    # alone proves it. The store object reads and writes where obstore's handle does, and the
    # copy stays as it was.
    mine, copy = tmp_path / "A" / "s", tmp_path / "B" / "s"
    create_store(mine, {"d": 1})
    copy.parent.mkdir()
    hard_linked_copy(mine, copy)
    copied = files_of(copy)
    handle = handle_led_away(story, mine, copy, tmp_path / "current", monkeypatch)
    check_stored_where_obstore_reads(conv, handle, mine, copy)
    # The handle's own directory beside such a copy is proven by the file made for the look.
    assert conv.obstore_local_root(LocalStore(str(mine))) == str(mine.resolve())
    assert files_of(copy) == copied


def set_times(file, seconds):
    """Sets the access and modification times of `file` to `seconds` (nanoseconds 0), as the
    file system holds them (it clamps a time beyond its range)."""
    import ctypes

    class Timespec(ctypes.Structure):
        _fields_ = [("tv_sec", ctypes.c_int64), ("tv_nsec", ctypes.c_long)]

    libc = ctypes.CDLL(None, use_errno=True)
    times = (Timespec * 2)(Timespec(seconds, 0), Timespec(seconds, 0))
    if libc.utimensat(-100, os.fsencode(file), times, 0) != 0:  # AT_FDCWD
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()), str(file))


@pytest.fixture
def tmpfs_path():
    """A new directory on a tmpfs (/dev/shm), which holds times far beyond what obstore renders;
    skipped where there is none."""
    import tempfile

    shm = Path("/dev/shm")
    if not shm.is_dir() or not os.access(shm, os.W_OK):
        pytest.skip("no writable /dev/shm")
    path = Path(tempfile.mkdtemp(dir=shm))
    yield path
    shutil.rmtree(path, ignore_errors=True)


# Prints the directory proven for a new LocalStore handle on argv[1], or None.
PROVEN = """
    import importlib.machinery, importlib.util, sys
    from obstore.store import LocalStore
    from zerlo import _zerlo
    loader = importlib.machinery.ExtensionFileLoader("zerlo._zerlo_testing", _zerlo.__file__)
    testing = importlib.util.module_from_spec(importlib.util.spec_from_file_location(
        "zerlo._zerlo_testing", _zerlo.__file__, loader=loader))
    loader.exec_module(testing)
    print(testing.obstore_local_root(LocalStore(sys.argv[1])))
"""


@pytest.mark.parametrize("seconds,where", [
    pytest.param(-1, "tmp_path", id="a-second-before-1970"),
    pytest.param(-86400 * 365 * 40, "tmp_path", id="1930"),
    pytest.param(2**62, "tmp_path", id="the-latest-the-file-system-holds"),
    pytest.param(2**62, "tmpfs_path", id="beyond-the-times-obstore-renders"),
])
def test_a_store_whose_metadata_file_has_any_time_is_proven_and_a_path_writer_beside_loses_nothing(
        request, conv, seconds, where):  # noqa: F811 - the fixture
    # A store restored from an archive, or copied by a tool that kept a bogus time: the opening
    # through a LocalStore takes the writers' lock, like a path writer beside it. A user who may
    # only read is proven by the metadata file, its time compared as obstore renders it; beyond
    # the times obstore renders, its head request fails and nothing proves the directory there.
    root = request.getfixturevalue(where) / "s"
    create_store(root, {"a": 1, "b": 1})
    set_times(root / "zerlo.json", seconds)
    unprivileged = drops_file_permissions()
    if unprivileged is not None:
        os.chown(root, 65534, 65534)  # another user's: this one may read it, not write it
        told = subprocess.run([*unprivileged, sys.executable, "-c", textwrap.dedent(PROVEN),
                               str(root)], capture_output=True, text=True, timeout=60)
        os.chown(root, 0, 0)
        assert told.returncode == 0, told.stderr[-3000:]
        beyond = where == "tmpfs_path"
        assert told.stdout.strip() == ("None" if beyond else str(root.resolve()))
    assert conv.obstore_local_root(LocalStore(str(root))) == str(root.resolve())
    through = Zerlo.open(LocalStore(str(root)))
    by_path = Zerlo.open(root)
    through.open_dataset("a").write_array("x", [0], np.full(4, 2, dtype=np.int64))
    by_path.open_dataset("b").write_array("x", [0], np.full(4, 3, dtype=np.int64))
    holder = lock_holder(root)
    try:
        # Both flushes wait for the writers' lock; then one stores, the other is refused.
        outcomes = {}

        def flush(name, store):
            try:
                store.flush()
                outcomes[name] = "ok"
            except RuntimeError as e:
                outcomes[name] = f"RuntimeError: {e}"

        threads = [threading.Thread(target=flush, args=item, daemon=True)
                   for item in (("through", through), ("by path", by_path))]
        for thread in threads:
            thread.start()
        time.sleep(0.3)
        assert outcomes == {}, "a flush did not wait for the writers' lock"
    finally:
        holder.stdin.close()
        holder.wait()
    for thread in threads:
        thread.join(60)
    assert sorted(outcomes.values()) == sorted(["ok", CHANGED]), outcomes
    refused = through if outcomes["through"] != "ok" else by_path
    with pytest.raises(RuntimeError):
        refused.flush()
    again = Zerlo.open(LocalStore(str(root)) if refused is through else root)
    name = "a" if refused is through else "b"
    again.open_dataset(name).write_array("x", [0], np.full(4, 2 if name == "a" else 3,
                                                            dtype=np.int64))
    again.flush()
    fresh = Zerlo.open(root)
    assert fresh.open_dataset("a").read_array("x").tolist() == [2] * 4
    assert fresh.open_dataset("b").read_array("x").tolist() == [3] * 4


# An opening through a LocalStore in a process whose every head request through obstore finds
# the file it looks at replaced (the metadata file, by another writer without the lock) or
# removed (the file made for the look, by a pass): it prints the directory proven, or what it
# raised, the seconds it took, and what an opening on the same handle finds afterwards.
DISTURBED_OPENING = """
    import json, os, shutil, sys, time
    import obstore
    from obstore.store import LocalStore
    from zerlo import Zerlo
    root, disturbed = sys.argv[1], sys.argv[2].split(",")
    testing = testing_module()
    head = obstore.head

    def looked(store, name):
        file = os.path.join(root, name)
        if name == "zerlo.json" and "metadata" in disturbed:
            shutil.copyfile(file, file + ".new")
            os.replace(file + ".new", file)
        if name.startswith(".tavrin-tmp-") and "scratch" in disturbed:
            os.unlink(file)
        return head(store, name)

    obstore.head = looked
    handle = LocalStore(root)
    start = time.monotonic()
    try:
        Zerlo.open(handle).list_datasets()
        got = testing.obstore_local_root(handle)
    except RuntimeError as e:
        got = f"RuntimeError: {e}"
    seconds = time.monotonic() - start
    # Opened again once the looks are left alone, on the same handle.
    obstore.head = head
    again = Zerlo.open(handle).list_datasets(), testing.obstore_local_root(handle)
    print(json.dumps({"got": got, "seconds": seconds, "again": again}))
"""


@pytest.mark.parametrize("disturbed", ["metadata", "metadata,scratch"])
def test_an_opening_beside_a_stopped_lock_holder_never_waits_for_it(tmp_path, disturbed):
    # The writers' lock of the directory is held by a stopped process while every look at the
    # directory is disturbed: the opening proves the directory by the file made for the look,
    # or, where that look is disturbed too, raises docs/exceptions.md's text after its 5 seconds
    # of looks, and never waits for the lock.
    root = (tmp_path / "s").resolve()
    create_store(root, {"d": 1})
    holder = lock_holder(root, stop=True)
    try:
        opening = subprocess.Popen(
            [sys.executable, "-c", TESTING_MODULE + textwrap.dedent(DISTURBED_OPENING), str(root),
             disturbed],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = opening.communicate(timeout=60)
        finally:
            opening.kill()
            opening.wait()
    finally:
        holder.kill()
        holder.wait()
    assert opening.returncode == 0, err[-3000:]
    got = json.loads(out)
    if disturbed == "metadata":
        assert got["got"] == str(root) and got["seconds"] < 5, got
    else:
        assert got["got"] == (
            "RuntimeError: object store error: cannot tell the directory of a LocalStore "
            f"handle: every look at {root} for 5 seconds was disturbed by another writer; "
            "open the store again once that writer's passes end"), got
        assert 5 <= got["seconds"] < 30, got
    assert got["again"] == [["d"], str(root)], got
    assert not [n for n in os.listdir(root) if n.startswith(".tavrin-tmp-")]


def test_a_failed_head_request_of_the_file_made_for_the_look_is_raised_and_never_goes_lockless(
        tmp_path, monkeypatch):
    # One failed request does not make the store go through obstore without the lock: the
    # creation raises it, leaves nothing, and works once the request does.
    import obstore

    root = tmp_path / "s"
    root.mkdir()
    head = obstore.head

    def failing(store, name):
        if name.startswith(".tavrin-tmp-"):
            raise ConnectionError("the request failed")
        return head(store, name)

    monkeypatch.setattr(obstore, "head", failing)
    with pytest.raises(RuntimeError) as info:
        Zerlo.create(LocalStore(str(root)))
    assert str(info.value) == "object store error: the request failed"
    assert os.listdir(root) == []
    monkeypatch.setattr(obstore, "head", head)
    Zerlo.create(LocalStore(str(root))).create_dataset("d")
    assert Zerlo.open(root).list_datasets() == []
    assert os.listdir(root) == ["zerlo.json"]
