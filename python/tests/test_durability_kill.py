"""Stops at random moments: a child process runs seeded operations on a local store and is
killed with SIGKILL, most often inside flush, compact, close or a `with` block's exit. The
store opened again reads every dataset wholly as of the last completed flush or wholly as of
the interrupted one, its statistics agree with its values, and the next flush keeps it so.

ZERLO_KILL_SEED sets the first seed (default 1) and ZERLO_KILL_SECONDS the budget (default 4).
A failure names the seed and the round.

Under LD_PRELOAD of the file-event shim of tests/file_event_shim (which watches renames, syncs,
removals and the making of directories; not under the sanitizers, whose slower processes would
multiply the walk's time), on a local directory:
- the file events of a flush and of a compaction: every directory a file was renamed into is
  synced before the rename onto the metadata file, and the store's directory after it, before
  the call returns;
- writers killed just before their metadata file, then a flush and a compaction of a fresh
  object: no temporary file is left;
- a walk that kills a pass (flush, close, a with block's exit, compact) just before each of its
  file events in turn, then lets a second store object, opened before the kill, store a change
  of every array (or, where the killed pass had stored its metadata file, one opened afresh),
  compact and store a change again; after each of those passes the files left are counted: no
  temporary file, and in every array file's directory only its base, its statistics object and
  its committed sidecars. CI walks every third event (from an offset that moves with the call);
  ZERLO_SHIM_FULL=1 walks every one;
- a walk that kills a define_array (of a new name, of a name whose directory a killed define
  left, of a name that has a file) just before each of its file events, by path and through a
  LocalStore: a fresh object's flush of a change leaves no temporary file and nothing of a store
  nested in the directory or of a user's files beside it; CI walks every event."""

import ctypes
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

from zerlo import _zerlo

Zerlo = _zerlo.Zerlo

DATASETS = ["a", "b", "c"]
ARRAYS = {"x": "i32", "y": "f64", "z": "i32"}


def attrs_text(listed, get):
    """The attributes as listed, each with its type, and whether getting it gives the same."""
    out = []
    for key in sorted(listed):
        value = listed[key]
        again = get(key)
        same = type(again) is type(value) and repr(again) == repr(value)
        out.append([key, type(value).__name__, repr(value), same])
    return out


def snapshot(store):
    """Every live dataset as plain data: its attributes, and per array its declaration, fill,
    values and attributes."""
    out = {}
    for name in sorted(store.list_datasets()):
        view = store.open_dataset(name)
        arrays = {}
        for array in sorted(view.list_arrays()):
            meta = view.array_meta(array)
            arrays[array] = [
                str(meta["dtype"]),
                list(meta["shape"]),
                list(meta["chunk_shape"]),
                repr(view.array_fill_value(array)),
                np.asarray(view.read_array(array)).tolist(),
                attrs_text(
                    view.array_attributes(array),
                    lambda k, a=array: view.get_array_attribute(a, k),
                ),
            ]
        out[name] = [attrs_text(view.attributes(), view.get_attribute), arrays]
    return out


def stats_disagree(store):
    """The arrays whose statistics do not describe the values they read."""
    wrong = []
    for name in store.list_datasets():
        view = store.open_dataset(name)
        for array in view.list_arrays():
            stats = view.array_stats(array)
            if stats is None:
                continue
            values = np.asarray(view.read_array(array)).ravel()
            fill = view.array_fill_value(array)
            kept = [v for v in values.tolist() if v != fill]
            expected = {
                "row_count": values.size,
                "null_count": values.size - len(kept),
                "min": min(kept) if kept else None,
                "max": max(kept) if kept else None,
            }
            if {k: stats[k] for k in expected} != expected:
                wrong.append((name, array, stats, expected))
    return wrong


def index_disagrees(store):
    """None when the pruning queries answer and agree with the arrays' statistics, else what
    they raise (a stale or lost index naming the flush remedy) or where they disagree."""
    try:
        store.column_summaries()
        index = store.pruning_index(list(ARRAYS))
    except RuntimeError as e:
        assert str(e).endswith((
            "; flush to rebuild it", "flush or compact the store to rebuild it")), e
        return str(e)
    rows = index["datasets"]
    wrong = []
    for row, name in enumerate(rows):
        if name is None:
            continue
        view = store.open_dataset(name)
        for array in view.list_arrays():
            stats = view.array_stats(array)
            column = index["columns"].get(array)
            if stats is None or stats["min"] is None:
                continue
            got = None if column is None else (column["min"][row], column["max"][row])
            if got != (stats["min"], stats["max"]):
                wrong.append((name, array, got, stats))
    return wrong or None


def open_location(location):
    """The store at `location` (a directory, or "s3" endpoint bucket), created when absent."""
    if location[0] == "s3":
        from conftest import s3_store

        handle = s3_store(location[1], location[2], prefix="store")
    else:
        handle = location[1]
    try:
        return Zerlo.create(handle)
    except FileExistsError:
        return Zerlo.open(handle)


def child(location, log_path, seed):
    """Runs operations until killed, logging before each durability call the state it is
    about to store ("begin") and after it ("done")."""
    rng = random.Random(seed)
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)

    def write(kind, state=None):
        os.write(log, (json.dumps([kind, state]) + "\n").encode())

    store = open_location(location)
    write("done", snapshot(store))
    for _ in range(100000):
        op = rng.random()
        name = rng.choice(DATASETS)
        array = rng.choice(list(ARRAYS))
        live = store.dataset_exists(name)
        if op < 0.08:
            if not live:
                store.create_dataset(name)
        elif op < 0.13:
            if live:
                store.delete_dataset(name)
        elif op < 0.25:
            if live and store.open_dataset(name).array_meta(array) is None:
                size = rng.randint(1, 64)
                fill = rng.randint(-1, 1) + (0.25 if ARRAYS[array] == "f64" else 0)
                store.open_dataset(name).define_array(
                    array, ARRAYS[array], ["t"], [size], [rng.randint(1, 16)], fill
                )
        elif op < 0.31:
            if live and store.open_dataset(name).array_meta(array) is not None:
                store.open_dataset(name).delete_array(array)
        elif op < 0.60:
            if live and (meta := store.open_dataset(name).array_meta(array)) is not None:
                size = meta["shape"][0]
                start = rng.randrange(size)
                count = rng.randint(1, size - start)
                kind = np.int32 if ARRAYS[array] == "i32" else np.float64
                values = np.array([rng.randint(-3, 3) for _ in range(count)], dtype=kind)
                store.open_dataset(name).write_array(array, [start], values)
        elif op < 0.72:
            if live:
                key = rng.choice(["n", "s", "t"])
                v = rng.randint(0, 4)
                if key == "n":
                    store.open_dataset(name).set_attribute(key, v)
                elif key == "s":
                    store.open_dataset(name).set_attribute(key, f"v{v}")
                else:
                    store.open_dataset(name).set_attribute(key, v * 10**9 + 7, "timestamp_ns")
        elif op < 0.80:
            if live and store.open_dataset(name).array_meta(array) is not None:
                store.open_dataset(name).set_array_attribute(array, "unit", f"u{rng.randint(0, 4)}")
        else:
            call = rng.choice(["flush", "flush", "compact", "close", "with"])
            write("begin", snapshot(store))
            if call == "with":
                with store:
                    pass
            else:
                getattr(store, call)()
            write("done")


def logged(log_path):
    """The complete lines of the child's log, parsed: a kill may cut the last one short, and
    the call a cut "begin" line announced had not begun."""
    if not os.path.exists(log_path):
        return []
    return [json.loads(line) for line in open(log_path).read().split("\n")[:-1] if line]


def candidates(log_path):
    """The states a stop may leave: the last completed one, and an interrupted one."""
    entries = logged(log_path)
    done, begun = None, None
    for kind, state in entries:
        if kind == "begin":
            begun = state
        elif state is not None:
            done, begun = state, None
        else:
            done, begun = begun, None
    return [s for s in (done, begun) if s is not None]


def check_round(location, log_path, where):
    states = candidates(log_path)
    store = open_location(location)
    got = snapshot(store)
    for name in sorted(set(got).union(*states)):
        allowed = [s.get(name) for s in states]
        assert got.get(name) in allowed, (
            f"{where}: dataset {name} reads {got.get(name)}, not one of {allowed}"
        )
    assert stats_disagree(store) == [], where
    refused = index_disagrees(store) is not None  # a refusal names the flush remedy
    store.flush()
    assert snapshot(open_location(location)) == got, where
    assert stats_disagree(open_location(location)) == [], where
    assert index_disagrees(open_location(location)) is None, where
    return refused


def test_a_killed_writer_leaves_every_dataset_old_or_new(tmp_path):
    root = str(tmp_path / "store")
    os.makedirs(root)
    run_kills(tmp_path, ["local", root], float(os.environ.get("ZERLO_KILL_SECONDS", "4")))


def test_a_killed_writer_on_s3_leaves_every_dataset_old_or_new(tmp_path, moto_endpoint, s3_bucket):
    budget = float(os.environ.get("ZERLO_KILL_SECONDS_S3", "3"))
    run_kills(tmp_path, ["s3", moto_endpoint, s3_bucket], budget)


def run_kills(tmp_path, location, budget):
    first = int(os.environ.get("ZERLO_KILL_SEED", "1"))
    deadline = time.monotonic() + budget
    rounds = kills = inside = refused = 0
    while time.monotonic() < deadline or rounds == 0:
        seed = first + rounds
        log_path = str(tmp_path / f"log{rounds}")
        rng = random.Random(seed * 7919)
        proc = subprocess.Popen(
            [sys.executable, __file__, json.dumps(location), log_path, str(seed)],
            stderr=subprocess.PIPE,
        )
        # Mostly right after a durability call begins, sometimes anywhere.
        aim = rng.random() < 0.75
        wait_begins = rng.randint(1, 4)
        delay = rng.random() * (0.02 if aim else 0.4)
        started = time.monotonic()
        while proc.poll() is None and time.monotonic() - started < 5:
            if aim:
                text = open(log_path).read() if os.path.exists(log_path) else ""
                if text.count('"begin"') >= wait_begins:
                    break
            elif time.monotonic() - started > delay:
                break
            time.sleep(0.001)
        if aim:
            time.sleep(delay)
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            kills += 1
        proc.wait()
        stderr = proc.stderr.read().decode()
        assert proc.returncode in (0, -signal.SIGKILL), f"seed {seed}: {stderr}"
        lines = logged(log_path)
        if lines and lines[-1][0] == "begin":
            inside += 1
        if lines:
            refused += check_round(location, log_path, f"seed {seed}, round {rounds}")
        rounds += 1
    print(
        f"{location[0]}: rounds {rounds} from seed {first}, {kills} kills, "
        f"{inside} inside a durability call, {refused} pruning queries refused (each mended "
        "by the flush its refusal names)"
    )


# --- File events under the shim ---

TEMP_PREFIX = ".tavrin-tmp-"
PASS_CALLS = ["flush", "close", "with", "compact"]


def under_shim(test):
    """The marks of a test that runs processes under the shim."""
    test = pytest.mark.skipif(sys.platform != "linux", reason="LD_PRELOAD of the shim needs Linux")(
        test
    )
    return pytest.mark.skipif(
        os.environ.get("ZERLO_SANITIZED") == "1" or "ASAN_OPTIONS" in os.environ,
        reason="the walks start a process for each event, each far slower under the sanitizers",
    )(test)


def build_walk_store(root):
    """A flushed store of two datasets declaring every array of ARRAYS, with values."""
    store = Zerlo.create(root)
    for name in DATASETS[:2]:
        view = store.create_dataset(name)
        for array, dtype in ARRAYS.items():
            view.define_array(array, dtype, ["t"], [8], [4], 0)
            view.write_array(array, [0], np.arange(8).astype(np.int32 if dtype == "i32" else "f8"))
    store.flush()


def change_every_array(store, value):
    """A write into every array of every dataset, and an attribute: each file gets a sidecar."""
    for name in DATASETS[:2]:
        view = store.open_dataset(name)
        for array, dtype in ARRAYS.items():
            kind = np.int32 if dtype == "i32" else np.float64
            view.write_array(array, [value % 8], np.array([value], dtype=kind))
        view.set_attribute("n", value)


def run_pass(store, call):
    if call == "with":
        with store:
            pass
    else:
        getattr(store, call)()


def open_as(root, kind):
    """The store at `root`, opened by path or through an obstore LocalStore on it."""
    if kind == "localstore":
        from obstore.store import LocalStore

        return Zerlo.open(LocalStore(root))
    return Zerlo.open(root)


def event_shim():
    """The file-event shim this process was started under, its calls typed."""
    shim = ctypes.CDLL(os.environ["ZERLO_EVENT_SHIM"])
    shim.zerlo_shim_watch_files.argtypes = [ctypes.c_int, ctypes.c_uint64, ctypes.c_char_p]
    shim.zerlo_shim_file_events.restype = ctypes.c_uint64
    return shim


def shim_child(root, call, log_path, kill_at, kill_before, kind="path"):
    """Opens the store (by path, or through a LocalStore), changes every array, watches the file
    events of `call` (logged to `log_path` when given; killed as asked) and prints their
    count."""
    shim = event_shim()
    while True:
        try:
            store = open_as(root, kind)
            change_every_array(store, 500)
            break
        except RuntimeError as e:
            # Another writer's pass removed a leftover while this one opened its file.
            if not str(e).endswith("open it again"):
                raise
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND) if log_path else -1
    shim.zerlo_shim_watch_files(log, kill_at, kill_before.encode() if kill_before else None)
    run_pass(store, call)
    count = shim.zerlo_shim_file_events()
    shim.zerlo_shim_watch_files(-1, 0, None)
    print(count)


def run_under_shim(*args):
    """Runs this file with `args` in a process of its own under the shim: the count of file events
    it prints, or None when it was killed."""
    from test_local_writers import shim_env

    proc = subprocess.run(
        [sys.executable, __file__, *map(str, args)],
        env=shim_env(), capture_output=True, text=True, timeout=120,
    )
    if proc.returncode == -signal.SIGKILL:
        return None
    assert proc.returncode == 0, proc.stderr
    return int(proc.stdout.split()[-1])


def run_shim_child(root, call, log_path="", kill_at=0, kill_before="", kind="path"):
    """Runs shim_child in a process of its own under the shim: its count of file events, or
    None when it was killed."""
    return run_under_shim("shim", root, call, log_path, kill_at, kill_before, kind)


def files_left(root):
    """Every file under the store's root, by directory relative to it."""
    out = {}
    for directory, _, names in os.walk(root):
        out[os.path.relpath(directory, root)] = sorted(names)
    return out


def temporaries(root):
    """The temporary files of writes under `root`: those of a store opened by path, and obstore's
    staging files ("{object}#{n}") of one opened through a LocalStore."""
    return [
        os.path.join(d, n) for d, names in files_left(root).items() for n in names
        if n.startswith(TEMP_PREFIX) or re.fullmatch(r".+#[0-9]+", n)
    ]


def committed_sidecars(root):
    """The sidecar each array file's record in the metadata file names."""
    return json.loads(Path(root, "zerlo.json").read_text()).get("sidecars", {})


def strays(root, committed):
    """What the array files' directories hold beside their bases, statistics objects and the
    sidecars in `committed` (array: numbers); and every temporary file anywhere."""
    out = temporaries(root)
    for directory, names in files_left(root).items():
        if directory == ".":
            continue
        kept = {"data.tv", "data.stats"} | {f"data.{n}.tv" for n in committed.get(directory, ())}
        out += [f"{directory}/{n}" for n in names if n not in kept]
    return sorted(out)


def log_lines(path):
    return [line.split(" ") for line in Path(path).read_text().splitlines()]


@under_shim
@pytest.mark.parametrize("call", ["flush", "compact"])
def test_a_pass_syncs_each_directory_it_renamed_into_before_the_commit_and_the_root_after(
    tmp_path, call
):
    root = str(tmp_path / "store")
    build_walk_store(root)
    canonical = os.path.realpath(root)
    meta = os.path.join(canonical, "zerlo.json")
    log = str(tmp_path / "events")
    assert run_shim_child(root, call, log) is not None
    events = log_lines(log)
    commits = [i for i, e in enumerate(events) if e[0] == "rename" and e[2] == meta]
    assert commits, events
    synced_after = lambda directory, start, end: any(  # noqa: E731
        e == ["fsync-dir", directory] for e in events[start + 1:end]
    )
    begin = 0
    for commit in commits:
        for i in range(begin, commit):
            if events[i][0] == "rename":
                directory = os.path.dirname(events[i][2])
                assert synced_after(directory, i, commit), (
                    f"{events[i]} not synced before the rename onto zerlo.json"
                )
        assert synced_after(canonical, commit, len(events)), "store's directory not synced"
        begin = commit + 1
    # Every array file's directory had a file renamed into it.
    renamed_into = {os.path.dirname(e[2]) for e in events if e[0] == "rename"}
    assert {os.path.join(canonical, a) for a in ARRAYS} <= renamed_into


@under_shim
@pytest.mark.parametrize("kind, fresh_kind", [("path", "path"), ("localstore", "localstore"),
                                              ("localstore", "path"), ("path", "localstore")])
def test_writers_killed_before_their_metadata_file_leave_no_temporary_file(
        tmp_path, kind, fresh_kind):
    """The fresh object's passes remove what the killed writers left, whichever handle each
    opened the store with."""
    root = str(tmp_path / "store")
    build_walk_store(root)
    with ThreadPoolExecutor(10) as pool:
        killed = list(pool.map(
            lambda i: run_shim_child(root, "flush", kill_before="zerlo.json", kind=kind),
            range(10),
        ))
    assert killed == [None] * 10
    # Each writer's pass removed the temporary files of those killed before it.
    assert len(temporaries(root)) >= 1, files_left(root)
    fresh = open_as(root, fresh_kind)
    fresh.flush()
    fresh.compact()
    assert strays(root, {}) == []
    assert Zerlo.open(root).open_dataset("a").get_attribute("n") is None


@under_shim
@pytest.mark.parametrize("call", PASS_CALLS)
def test_a_pass_killed_at_each_file_event_leaves_nothing_past_the_next_passes(tmp_path, call):
    from test_malloc_shim_walk import FULL

    pristine = str(tmp_path / "pristine")
    build_walk_store(pristine)
    before = snapshot(Zerlo.open(pristine))
    unkilled = shutil.copytree(pristine, str(tmp_path / "unkilled"))
    events = run_shim_child(unkilled, call)
    after = snapshot(Zerlo.open(unkilled))
    assert events >= 10 and after != before
    offset = PASS_CALLS.index(call) % 3
    walked = range(1, events + 1) if FULL else range(1 + offset, events + 1, 3)
    root = str(tmp_path / "store")
    for k in walked:
        where = f"{call} killed before file event {k} of {events}"
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(pristine, root)
        committed = {a: {n} for a, n in committed_sidecars(root).items()}
        second = Zerlo.open(root)  # opened before the kill, with every file
        assert snapshot(second) == before
        assert run_shim_child(root, call, kill_at=k) is None, where
        assert snapshot(Zerlo.open(root)) in (before, after), where
        try:
            change_every_array(second, 1000 + k)
            second.flush()
        except RuntimeError as e:
            # The killed pass had stored its metadata file: the second object is behind it.
            assert str(e).endswith("open it again"), (where, str(e))
            for array, n in committed_sidecars(root).items():
                committed.setdefault(array, set()).add(n)
            second = Zerlo.open(root)
            change_every_array(second, 1000 + k)
            second.flush()
        for array, n in committed_sidecars(root).items():
            committed.setdefault(array, set()).add(n)
        assert strays(root, committed) == [], where
        second.compact()
        assert strays(root, {}) == [], where
        change_every_array(second, 2000 + k)
        second.flush()
        assert strays(root, {a: {n} for a, n in committed_sidecars(root).items()}) == [], where
        assert Zerlo.open(root).open_dataset("a").get_attribute("n") == 2000 + k, where


# Files beside a store's own that no pass of it may take: a store nested in its directory, with
# a temporary file of its own, and a user's files, one in a directory named as an array is.
BESIDE = {
    "sub/" + TEMP_PREFIX + "0123456789abcdef": b"nested",
    "notes/" + TEMP_PREFIX + "user-notes": b"user",
    "notes/data.tv.bak#1": b"user",
    "notes/report.txt": b"user",
}


def define_child(root, dataset, array, kill_at, kind):
    """Defines `array` in `dataset` (created first when absent) of the store at `root`, opened by
    path or through a LocalStore, killed just before the define's kill_at-th file event (0:
    never); prints its count of file events."""
    shim = event_shim()
    store = open_as(root, kind)
    view = store.open_dataset(dataset) if store.dataset_exists(dataset) else store.create_dataset(
        dataset)
    shim.zerlo_shim_watch_files(-1, kill_at, None)
    view.define_array(array, "i32", ["t"], [8], [4], 0)
    count = shim.zerlo_shim_file_events()
    shim.zerlo_shim_watch_files(-1, 0, None)
    print(count)


def beside_files(root):
    """The bytes of every file of the store nested in `root` and of BESIDE's."""
    out = {name: Path(root, name).read_bytes() for name in BESIDE}
    for directory, names in files_left(os.path.join(root, "sub")).items():
        for name in names:
            path = os.path.normpath(os.path.join("sub", directory, name))
            out[path] = Path(root, path).read_bytes()
    return out


@under_shim
@pytest.mark.parametrize("kind", ["path", "localstore"])
@pytest.mark.parametrize("dataset, array, left", [("a", "w", False), ("a", "w", True),
                                                  ("c", "x", False)],
                         ids=["new name", "name a killed define left", "existing name"])
def test_a_define_killed_at_each_file_event_leaves_nothing_past_the_next_pass(
        tmp_path, kind, dataset, array, left):
    """A new name's define makes the array file's empty base (its directory, unless an earlier
    killed define left it with a temporary file, a temporary file, the base); an existing name's
    makes nothing. After a kill before each file event, a fresh object's flush of a change removes
    what the killed writers left, and nothing of a nested store or a user; the name can be defined
    again and holds what is written to it."""
    pristine = str(tmp_path / "pristine")
    build_walk_store(pristine)
    if left:
        os.mkdir(os.path.join(pristine, array))
        Path(pristine, array, TEMP_PREFIX + "00000000deadbeef").write_bytes(b"half written")
    inner = Zerlo.create(os.path.join(pristine, "sub"))
    inner.create_dataset("i").define_array("a", "i32", ["t"], [2], [2], 0)
    inner.flush()
    for name, data in BESIDE.items():
        os.makedirs(os.path.dirname(os.path.join(pristine, name)), exist_ok=True)
        Path(pristine, name).write_bytes(data)
    beside = beside_files(pristine)
    unkilled = shutil.copytree(pristine, str(tmp_path / "unkilled"))
    events = run_under_shim("define", unkilled, dataset, array, 0, kind)
    made = files_left(unkilled).get(array) if array not in ARRAYS else None
    if array in ARRAYS:
        assert events == 0, "defining an array that has a file writes nothing"
    else:
        assert events >= 3 and set(made) - {TEMP_PREFIX + "00000000deadbeef"} == {"data.tv"}, (
            events, made)
    root = str(tmp_path / "store")
    for k in range(1, events + 1):
        where = f"{kind}: define_array of {array} killed before file event {k} of {events}"
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(pristine, root)
        assert run_under_shim("define", root, dataset, array, k, kind) is None, where
        fresh = open_as(root, kind)
        change_every_array(fresh, k)
        fresh.flush()
        assert [t for t in temporaries(root) if os.path.normpath(t) not in beside] == [], where
        assert files_left(root).get(array, []) in ([], ["data.tv"]), where
        assert beside_files(root) == beside, where
        view = fresh.open_dataset(dataset) if fresh.dataset_exists(dataset) else (
            fresh.create_dataset(dataset))
        view.define_array(array, "i32", ["t"], [8], [4], 0)
        view.write_array(array, [0], np.arange(8, dtype=np.int32) + k)
        fresh.flush()
        got = open_as(root, kind).open_dataset(dataset).read_array(array).tolist()
        assert got == list(range(k, k + 8)), where


if __name__ == "__main__":
    if sys.argv[1] == "shim":
        shim_child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6],
                   sys.argv[7])
    elif sys.argv[1] == "define":
        define_child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6])
    else:
        child(json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3]))


@pytest.mark.parametrize("kind", ["path", "localstore"])
@pytest.mark.parametrize("call", ["flush", "compact"])
def test_a_pass_removes_nothing_of_a_nested_store_nor_a_users_files(tmp_path, kind, call):
    """Files named like a store's temporary or staging files where this store writes none, and
    everything of a store nested in its directory, stay; the nested store goes on."""
    root = tmp_path / "store"
    build_walk_store(str(root))
    inner = Zerlo.create(str(root / "sub"))
    inner.create_dataset("i").define_array("a", "i32", ["t"], [2], [2], 0)
    inner.open_dataset("i").write_array("a", [0], np.array([8, 9], dtype=np.int32))
    inner.flush()
    temp = TEMP_PREFIX + "0123456789abcdef"
    kept = ["sub/" + temp, "sub/zerlo.json#1", "sub/a/" + temp, "sub/a/data.1.tv#1",
            "data.tv#1", "x/zerlo.json#7", "x/" + TEMP_PREFIX + "user-notes",
            TEMP_PREFIX + "user-notes", "x/data.01.tv#1"]
    abandoned = [temp, "x/" + temp, "zerlo.json#2", "pruning.idx#1", "x/data.tv#3",
                 "x/data.stats#1"]
    for name in kept + abandoned:
        (root / name).write_bytes(b"z")
    store = open_as(str(root), kind)
    change_every_array(store, 5)
    run_pass(store, call)
    assert [n for n in kept if not (root / n).exists()] == []
    assert [n for n in abandoned if (root / n).exists()] == []
    inner.open_dataset("i").write_array("a", [1], np.array([10], dtype=np.int32))
    inner.flush()
    assert Zerlo.open(str(root / "sub")).open_dataset("i").read_array("a").tolist() == [8, 10]
