"""The process that test_malloc_shim_walk.py runs under LD_PRELOAD of the allocation-failure shim.

    python shim_walk_runner.py STORE MODE CALL WORKDIR STEPS [clean | rival]

STORE is "local" (a store on a directory) or "obstore" (on an obstore LocalStore), MODE "nth"
(only the n-th allocation fails) or "from" (every allocation from the n-th on fails), CALL a
name of CALLS. The process builds a store in WORKDIR/pristine and opens it (for "local"; for
"obstore" each child opens it, since obstore's client does not survive fork()), then, for each n
of STEPS (see chosen(); the count is that of a run without failures), puts the store's files back as they were,
forks a child that makes the prepared changes, takes a snapshot of everything the store object
answers, runs CALL with the shim armed at n, and checks what it gave:

- success, or MemoryError (see memory_outcome());
- after a MemoryError the object answers exactly as before, and the call made again with memory
  succeeds;
- after the call (its retry), a flush, and a store object opened anew on the location answers
  as the flushed one.

MODE "rename" fails, for each k-th rename of an unfailed run of CALL (a local directory's
file replaced or created by rename(2)/renameat2, as obstore's LocalStore also writes its
files) and each m of STEPS, every allocation from the m-th after that rename returned on: so
the few allocations after each file's new base are walked whatever the counts (n is then
k * RENAME_SPAN + m). With "clean" after STEPS, the prepared object flushes before the call:
nothing is pending, and after a call that raised a flush must write no file and a second
store object opened before the call must still flush a change of its own. With "rival" the
prepared object keeps its changes pending, and after a call that raised a second store object,
opened before the call and changed then, flushes its change: unless the failed pass had stored its
metadata file, that flush succeeds, a fresh object reads as it, and the prepared object is then
refused as behind it ("retry: ..." otherwise); where the failed pass had stored its metadata
file, the second object is refused and the usual checks of the prepared object follow.

After every MemoryError the object is also flushed twice: the second flush, with nothing
changed, writes no file; then an attribute set and flushed reads the same through a store
object opened afresh.

Prints one JSON object: {"count": allocations of an unfailed run, "steps": [[n, outcome,
failures], ...]}, an outcome being "ok", "memory: {text, numbers as N}", "bare", on an obstore
store "obstore abort" or "obstore error: ..." (obstore's own code, see below), or a problem
("exit 127", "signal 6", "hang: ...", "other: ...", "changed: ...", "retry: ...", "stored: ...").

obstore's client is outside zerlo: its allocator ends the process ("memory allocation of {n}
bytes failed", SIGABRT) when a request cannot allocate, and it tells some of its own allocation
failures as a generic error ("object store error: Generic ..."). Those are told apart, not
counted as zerlo's faults.
"""

import ctypes
import json
import os
import re
import select
import shutil
import signal
import sys
import time
import traceback

import numpy as np

from zerlo._zerlo import Zerlo

SHIM = ctypes.CDLL(os.environ["ZERLO_SHIM_PATH"])
SHIM.zerlo_shim_arm.argtypes = [ctypes.c_uint64, ctypes.c_int]
SHIM.zerlo_shim_arm.restype = None
SHIM.zerlo_shim_disarm.argtypes = []
SHIM.zerlo_shim_disarm.restype = ctypes.c_uint64
SHIM.zerlo_shim_failures.argtypes = []
SHIM.zerlo_shim_failures.restype = ctypes.c_uint64
SHIM.zerlo_shim_arm_after_rename.argtypes = [ctypes.c_uint64, ctypes.c_uint64]
SHIM.zerlo_shim_arm_after_rename.restype = None
SHIM.zerlo_shim_renames.argtypes = []
SHIM.zerlo_shim_renames.restype = ctypes.c_uint64
arm = SHIM.zerlo_shim_arm
disarm = SHIM.zerlo_shim_disarm
failures = SHIM.zerlo_shim_failures

DATASETS = ["d0", "d1", "d2"]

# In "rename" mode a step n stands for (rename k, allocation m) as k * RENAME_SPAN + m; m is
# walked from 1 to RENAME_AFTER.
RENAME_SPAN = 1000
RENAME_AFTER = 80

# Whether the prepared object flushes before the call (see the module's text).
CLEAN = False
# Whether a second store object, opened before the call, flushes a change of its own after a
# call that raised (see the module's text).
RIVAL = False

# The refusal of a flush of an object behind another object's metadata file.
CHANGED = "the store was changed by another store object since this one opened it; open it again"

# A step that gives no outcome in this time is a hang (a lost wake-up, a wait on itself).
STEP_SECONDS = 60


def build(root):
    """The stored state: three datasets with two arrays each, attributes, flushed."""
    store = Zerlo.create(root)
    for i, name in enumerate(DATASETS):
        view = store.create_dataset(name)
        view.define_array("x", "int32", ["i", "j"], [4, 4], chunk_shape=[2, 2], fill_value=-1)
        view.write_array("x", [0, 0], np.arange(16, dtype=np.int32).reshape(4, 4) + i)
        view.define_array("y", "float64", ["i"], [6], chunk_shape=[3])
        view.write_array("y", [0], np.linspace(0, 1, 6) + i)
        view.set_attribute("k", i)
        view.set_attribute("s", f"text {i}")
        view.set_array_attribute("x", "unit", "m")
        view.set_attribute("long", "v" * 3000)
        # An attribute of every kind, and array attributes of several.
        view.set_attribute("f", 1.5 + i)
        view.set_attribute("b", i % 2 == 0)
        view.set_attribute("raw", f"bytes {i}".encode())
        view.set_attribute("t", 1_700_000_000_000_000_000 + i, dtype="timestamp_ns")
        view.set_attribute("small", i, dtype="i8")
        view.set_attribute("u", 2**40 + i, dtype="u64")
        view.set_attribute("h", 0.25 * i, dtype="f32")
        view.set_array_attribute("x", "scale", 0.5 * (i + 1))
        view.set_array_attribute("y", "unit", f"u{i}")
        view.set_array_attribute("y", "ok", i != 1)
        view.set_array_attribute("y", "raw", bytes([i, 255 - i]))
    # A deleted dataset, and an array of d1 deleted: rows and entries a compaction drops.
    gone = store.create_dataset("gone")
    gone.define_array("x", "int32", ["i", "j"], [4, 4], chunk_shape=[2, 2], fill_value=-1)
    gone.write_array("x", [0, 0], np.full((4, 4), 77, dtype=np.int32))
    gone.set_attribute("k", 99)
    d1 = store.open_dataset("d1")
    d1.define_array("v", "int64", ["i"], [4])
    d1.write_array("v", [0], np.arange(4, dtype=np.int64))
    d1.set_array_attribute("v", "unit", "s")
    store.flush()
    store.delete_dataset("gone")
    d1.delete_array("v")
    store.flush()
    store.close()


def prepare(store):
    """The pending changes every step starts from: a write that merges part of a chunk (held
    in memory), a full-chunk write, an attribute, a definition and a new dataset."""
    d0 = store.open_dataset("d0")
    d0.write_array("x", [1, 1], np.array([[70]], dtype=np.int32))
    d2 = store.open_dataset("d2")
    d2.write_array("y", [0], np.array([9.0, 8.0, 7.0]))
    d1 = store.open_dataset("d1")
    d1.set_attribute("p", 5)
    d1.define_array("z", "int16", ["i"], [5], fill_value=3)
    d3 = store.create_dataset("d3")
    d3.define_array("x", "int32", ["i", "j"], [4, 4], chunk_shape=[2, 2], fill_value=-1)
    d3.write_array("x", [2, 2], np.array([[1, 2], [3, 4]], dtype=np.int32))


def plain(value):
    """A value as comparable plain data: arrays as (dtype, shape, items)."""
    if isinstance(value, np.ndarray):
        return ("ndarray", str(value.dtype), list(value.shape), value.tolist())
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (np.generic,)):
        return value.item()
    return value


def answer(call):
    """What `call` answers, or its exception's type and text."""
    try:
        return plain(call())
    except Exception as e:  # noqa: BLE001 - the answer is the error
        return f"{type(e).__name__}: {e}"


def nan_as_text(value):
    return "nan" if isinstance(value, float) and value != value else value


def pruning_rows(store, arrays=("x", "y"), global_attrs=("k", "s"),
                 array_attrs=(("x", "unit"), ("y", "unit"))):
    """Each live dataset's row of a pruning query naming its columns, by name: per column, its
    present and stats-valid bits, counts and bounds (a NaN bound, of a row without one, as
    "nan", so that rows compare)."""
    index = store.pruning_index(arrays=list(arrays), global_attrs=list(global_attrs),
                                array_attrs=list(array_attrs))
    out = {}
    for row, name in enumerate(index["datasets"]):
        if name is not None:
            out[name] = {label: {key: nan_as_text(plain(column[key][row])) for key in column}
                         for label, column in index["columns"].items()}
    return out


def snapshot(store):
    """Everything the store object answers about its contents."""
    out = {
        "datasets": answer(store.list_datasets),
        "arrays": answer(store.list_arrays),
        "schema": answer(lambda: repr(store.merged_schema())),
        "pruning": answer(lambda: repr(store.pruning_index())),
        "pruning_rows": answer(lambda: pruning_rows(store)),
        "summaries": answer(lambda: repr(store.column_summaries())),
    }
    for name in store.list_datasets():
        view = store.open_dataset(name)
        one = {
            "attributes": answer(view.attributes),
            "list": answer(view.list_arrays),
            "row": answer(lambda: store.dataset_row(name)),
        }
        for array in view.list_arrays():
            one[array] = {
                "meta": answer(lambda: repr(view.array_meta(array))),
                "stats": answer(lambda: repr(view.array_stats(array))),
                "fill": answer(lambda: repr(view.array_fill_value(array))),
                "attributes": answer(lambda: view.array_attributes(array)),
                "data": answer(lambda: view.read_array(array)),
            }
        out[name] = one
    return out


def without_flushed(snap):
    """A snapshot without what a flush computes."""
    out = {k: v for k, v in snap.items() if k not in ("pruning", "pruning_rows", "summaries")}
    for name, one in out.items():
        if isinstance(one, dict):
            out[name] = {a: ({k: v for k, v in e.items() if k != "stats"} if isinstance(e, dict)
                             else e) for a, e in one.items()}
    return out


def files(root):
    """The store's files: each one's identity, time and size (a file replaced by a rename is
    another inode)."""
    out = {}
    for directory, _, names in os.walk(root):
        for f in names:
            path = os.path.join(directory, f)
            st = os.stat(path)
            out[os.path.relpath(path, root)] = (st.st_ino, st.st_mtime_ns, st.st_size)
    return out


def files_diff(a, b):
    """The files written, removed or added between two files() snapshots, shortened."""
    changed = sorted(k for k in set(a) | set(b) if a.get(k) != b.get(k))
    return ", ".join(changed)[:300]


def probe_problem(store, outcome, raised):
    """One attribute change of `store`, flushed: (None, what a fresh object reads) when the fresh
    object reads as `store` does, else (what went wrong, None), "{raised}: ..." when the change or
    its flush raised."""
    try:
        store.open_dataset("d2").set_attribute("probe", 7)
        store.flush()
    except BaseException as e:  # noqa: BLE001
        return f"{raised}: {type(e).__name__}: {e}", None
    fresh = snapshot(Zerlo.open(LOCATION(ROOT)))
    expected = snapshot(store)
    if fresh != expected:
        return f"probe: {outcome}: {diff(expected, fresh)}", None
    return None, fresh


def rival_change(other):
    """The second object's change, made before the call: in files the prepared changes write
    too (an array's and the attributes')."""
    other.open_dataset("d0").write_array("x", [0, 0], np.array([[55]], dtype=np.int32))
    other.open_dataset("d2").set_attribute("probe", 7)


def rival_problem(store, other, outcome):
    """After `store`'s pass raised: `other`, opened before it, flushes its change. When
    the failed pass stored no metadata file, the flush must succeed, a fresh object must read
    as `other`, and `store` must then be refused as behind it: "" when all of that held, else
    what went wrong. None when the failed pass had stored its metadata file (`other` is then
    refused as behind it), for the usual checks of `store` to follow."""
    try:
        other.flush()
    except BaseException as e:  # noqa: BLE001
        if isinstance(e, RuntimeError) and str(e).endswith(CHANGED):
            return None
        return f"refused: {outcome}: {type(e).__name__}: {e}"
    fresh = snapshot(Zerlo.open(LOCATION(ROOT)))
    expected = snapshot(other)
    if fresh != expected:
        return f"probe: {outcome}: {diff(expected, fresh)}"
    try:
        store.flush()
    except BaseException as e:  # noqa: BLE001
        if isinstance(e, RuntimeError) and str(e).endswith(CHANGED):
            return ""
        return f"retry: {outcome}: {type(e).__name__}: {e}"
    return f"retry: {outcome}: stored over the other object's flush"


def flush_problem(store, outcome):
    """A flush of `store` that should write nothing: None when it wrote no file, else what went
    wrong ("flush: ..." when it raised, "wrote: ..." with the files it changed)."""
    had = files(ROOT)
    try:
        store.flush()
    except BaseException as e:  # noqa: BLE001
        return f"flush: {type(e).__name__}: {e}"
    if files(ROOT) != had:
        return f"wrote: {outcome}: {files_diff(had, files(ROOT))}"
    return None


def without_probe(snap):
    """A snapshot with the "probe" attribute of d2 left out (and the merged schema, which
    holds its type), and without what a flush computes."""
    out = {k: v for k, v in without_flushed(snap).items() if k != "schema"}
    d2 = out.get("d2")
    if isinstance(d2, dict) and isinstance(d2.get("attributes"), dict):
        out["d2"] = dict(d2, attributes={k: v for k, v in d2["attributes"].items() if k != "probe"})
    return out


def local_location(root):
    return root


def obstore_location(root):
    from obstore.store import LocalStore

    return LocalStore(root, mkdir=True)


# Each call: (setup(store, scratch) -> the armed function, whether it changes the store object).
def view_call(dataset, method, *args, **kwargs):
    def setup(store, scratch):
        view = store.open_dataset(dataset)
        bound = getattr(view, method)
        return lambda: bound(*args, **kwargs)

    return setup


def store_call(method, *args, **kwargs):
    def setup(store, scratch):
        bound = getattr(store, method)
        return lambda: bound(*args, **kwargs)

    return setup


def open_call(store, scratch):
    location = LOCATION(ROOT)
    return lambda: Zerlo.open(location)


def create_call(store, scratch):
    path = os.path.join(scratch, "created")
    location = LOCATION(path)
    if STORE == "obstore":
        os.makedirs(path, exist_ok=True)
    return lambda: Zerlo.create(location)


BLOCK = np.arange(4, dtype=np.int32).reshape(2, 2) + 100
NAMES = ["d0", "d1", "d2", "d3"]

CALLS = {
    "open": open_call,
    "create": create_call,
    "create_dataset": store_call("create_dataset", "d9"),
    "define_array": view_call("d0", "define_array", "w", "float32", ["i"], [8], chunk_shape=[4]),
    "write_array": view_call("d1", "write_array", "x", [1, 0], BLOCK),
    "read_array": view_call("d0", "read_array", "x"),
    "set_attribute": view_call("d0", "set_attribute", "new", "a value"),
    "set_attribute_replacing": view_call("d0", "set_attribute", "s", "another value"),
    "set_array_attribute": view_call("d0", "set_array_attribute", "x", "scale", 2.5),
    "get_attribute": view_call("d1", "get_attribute", "long"),
    "array_stats": view_call("d2", "array_stats", "x"),
    "delete_array": view_call("d0", "delete_array", "x"),
    "delete_dataset": store_call("delete_dataset", "d0"),
    "read_array_across": store_call("read_array_across", "x", NAMES),
    "read_array_across_stacked": store_call("read_array_across_stacked", "x", NAMES),
    "pruning_index": store_call("pruning_index"),
    "pruning_index_columns": store_call(
        "pruning_index", arrays=["x", "t"], global_attrs=["k"], array_attrs=[("x", "unit")]
    ),
    "column_summaries": store_call("column_summaries"),
    "flush": store_call("flush"),
    "compact": store_call("compact"),
    "close": store_call("close"),
    "exit": store_call("__exit__", None, None, None),
}


def memory_outcome(error):
    """"memory" for a MemoryError with a text, "bare" for one without (memory too short even
    for the text, or the interpreter's own MemoryError before zerlo's code ran)."""
    text = str(error)
    return "memory: " + re.sub(r"\d+", "N", text) if text else "bare"


def opened():
    """The prepared store object of this process (a child's own for obstore)."""
    store = Zerlo.open(LOCATION(ROOT))
    prepare(store)
    if CLEAN:
        store.flush()
    return store


def armed(n):
    """Arms the shim for step n of the mode."""
    if MODE == "rename":
        SHIM.zerlo_shim_arm_after_rename(n // RENAME_SPAN, n % RENAME_SPAN)
    else:
        arm(n, 1 if MODE == "from" else 0)


def step(n, store, report):
    """One child's work; writes its outcome to `report` (a file descriptor)."""
    scratch = os.path.join(WORK, "scratch")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    if store is None:
        store = opened()
    # Also a first touch of every file, as a user's earlier calls would have made.
    before = snapshot(store)
    # A second store object on the location, opened before the call (its own obstore handle).
    other = Zerlo.open(LOCATION(ROOT)) if (CLEAN or RIVAL) and CALL not in ("open", "create") else None
    if RIVAL:
        rival_change(other)
    call = CALLS[CALL](store, scratch)
    error = None
    armed(n)
    try:
        call()
    except BaseException as e:  # noqa: BLE001 - every outcome is told
        error = e
    disarm()
    failed = failures()
    del call

    def told(outcome):
        os.write(report, json.dumps([n, outcome, failed]).encode() + b"\n")

    if error is not None and not isinstance(error, MemoryError):
        if STORE == "obstore" and "Generic LocalFileSystem error" in str(error):
            # obstore's client tells some of its own allocation failures as a generic error.
            return told(f"obstore error: {str(error).splitlines()[0]}")
        return told(f"other: {type(error).__name__}: {error}")
    outcome = "ok" if error is None else memory_outcome(error)
    if error is not None:
        error = None
        after = snapshot(store)
        if CALL in ("flush", "compact", "close", "exit"):
            # A compaction with nothing pending changes no statistics: each dataset's pruning
            # answers are as before, unless the query refuses an index written for the rows it
            # was renumbering, as stale until the next flush.
            rows = after.get("pruning_rows")
            if CLEAN and CALL == "compact" and rows != before.get("pruning_rows") and not (
                isinstance(rows, str) and "pruning index is stale" in rows
            ):
                return told(f"pruning: {outcome}: {diff(before.get('pruning_rows'), rows)}")
            # A pass that stored some array files before it failed has their statistics (and
            # nothing else) from them already; the rest of it is kept for the next pass.
            before, after = without_flushed(before), without_flushed(after)
        if after != before:
            return told(f"changed: {outcome}: {diff(before, after)}")
        if CLEAN and CALL not in ("open", "create", "close"):
            # Nothing was pending: a flush, with nothing changed, writes no file, and another
            # store object's flush is not refused.
            problem = flush_problem(store, outcome)
            if problem is not None:
                if CALL not in ("flush", "compact") or not problem.startswith("wrote: "):
                    return told(problem)
                # A pass that stored files before it failed records them with its next flush;
                # the flush after that has nothing to store. Another object is then refused.
                problem = flush_problem(store, outcome)
                if problem is not None:
                    return told(problem)
                other = None
            if other is not None:
                problem, fresh = probe_problem(other, outcome, f"refused: {outcome}")
                if problem is not None:
                    return told(problem)
                if without_probe(fresh) != without_probe(before):
                    return told(
                        f"stored: {outcome}: {diff(without_probe(before), without_probe(fresh))}"
                    )
            return told(outcome)
        if RIVAL:
            problem = rival_problem(store, other, outcome)
            if problem is not None:
                return told(problem or outcome)
        try:
            CALLS[CALL](store, scratch)()
        except BaseException as e:  # noqa: BLE001
            return told(f"retry: {type(e).__name__}: {e}")
    if CALL == "close":
        # What a flush computes (statistics, the pruning index) is left out of what the closed
        # object answered.
        expected = without_flushed(before)
        stored = without_flushed(snapshot(Zerlo.open(LOCATION(ROOT))))
    else:
        try:
            store.flush()
        except BaseException as e:  # noqa: BLE001
            return told(f"flush: {type(e).__name__}: {e}")
        expected = snapshot(store)
        stored = snapshot(Zerlo.open(LOCATION(ROOT)))
    if stored != expected:
        return told(f"stored: {outcome}: {diff(expected, stored)}")
    if failed and CALL != "close":
        # A second flush has nothing to store; then one more change is stored as the object
        # reads it.
        problem = flush_problem(store, outcome)
        if problem is not None:
            return told(problem)
        problem, _ = probe_problem(store, outcome, "probe")
        if problem is not None:
            return told(problem)
    return told(outcome)


def diff(a, b, path=""):
    """The first differing entry of two snapshots, shortened."""
    if isinstance(a, dict) and isinstance(b, dict):
        for key in sorted(set(a) | set(b)):
            if a.get(key) != b.get(key):
                return diff(a.get(key), b.get(key), f"{path}/{key}")
    return f"{path}: {str(a)[:300]} -> {str(b)[:300]}"


def read_only(tree):
    """Makes every file under `tree` read-only: the stores restored from it link to its files,
    and replace them by renaming new ones over them, never writing into one."""
    for directory, _, files in os.walk(tree):
        for f in files:
            os.chmod(os.path.join(directory, f), 0o444)


def restore():
    """Puts the store's files back as built: links to the built files, read-only, so that they
    keep the version tags the prepared store object took from them (a store replaces a file by
    renaming a new one over it, and never writes into one)."""
    shutil.rmtree(ROOT, ignore_errors=True)
    shutil.copytree(SOURCE, ROOT, copy_function=os.link)


def obstore_ended(said):
    """Whether a child that died said what obstore's own client says when it ends the process
    for want of memory: its allocator ("memory allocation of {n} bytes failed"), a panic in its
    code, or its per-thread data (its block of it, or the registration of its destructors, on a
    thread it started)."""
    return bool(
        re.search(r"^memory allocation of \d+ bytes failed$", said, re.M)
        or "cannot allocate memory for thread-local data" in said
        # zerlo's module registers no destructor of per-thread data; obstore's does.
        or "failed to register TLS destructor: out of memory" in said
        or re.search(r"_obstore|pyo3|tokio", said)
    )


def child_report(pid, read_end, seconds):
    """What child `pid` wrote to the pipe `read_end` (closed afterwards) until it closed it, and
    its wait status; a child that has not closed it within `seconds` is killed: (text, status,
    whether it hung)."""
    chunks = []
    deadline = time.monotonic() + seconds
    hung = False
    while True:
        ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            hung = True
            os.kill(pid, signal.SIGKILL)
            break
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    return b"".join(chunks).decode(), status, hung


def run_child(n, store):
    """Forks a child for step n; gives its outcome."""
    restore()
    read_end, write_end = os.pipe()
    pid = os.fork()
    errors = os.path.join(WORK, "step.err")
    if pid == 0:
        os.close(read_end)
        err = os.open(errors, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(err, 2)
        code = 0
        try:
            step(n, store, write_end)
        except BaseException:  # noqa: BLE001
            os.write(write_end, json.dumps([n, "harness: " + traceback.format_exc(), 0]).encode())
            code = 3
        os._exit(code)
    os.close(write_end)
    text, status, hung = child_report(pid, read_end, STEP_SECONDS)
    if hung:
        return [n, f"hang: no outcome within {STEP_SECONDS} s", 0]
    with open(errors, errors="replace") as f:
        said = f.read()
    if STORE == "obstore" and (os.WIFSIGNALED(status) or os.WEXITSTATUS(status) == 127):
        if obstore_ended(said):
            return [n, "obstore abort", 0]
    last = said.strip().splitlines()[-1:] or [""]
    if os.WIFSIGNALED(status):
        return [n, f"signal {os.WTERMSIG(status)}: {last[0][:300]}", 0]
    code = os.WEXITSTATUS(status)
    if text:
        got = json.loads(text.splitlines()[0])
        return got if code == 0 else [n, f"exit {code}: {got[1]}", got[2]]
    return [n, f"exit {code}", 0]


def count_run(store):
    """The allocations of an unfailed run of the call, counted in a child."""
    read_end, write_end = os.pipe()
    restore()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        if store is None:
            store = opened()
        snapshot(store)
        shutil.rmtree(os.path.join(WORK, "scratch"), ignore_errors=True)
        os.makedirs(os.path.join(WORK, "scratch"))
        call = CALLS[CALL](store, os.path.join(WORK, "scratch"))
        arm(1 << 62, 0)
        call()
        renames = SHIM.zerlo_shim_renames()
        counted = disarm()
        os.write(write_end, str(renames if MODE == "rename" else counted).encode())
        os._exit(0)
    os.close(write_end)
    text = os.read(read_end, 100)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    assert status == 0, status
    return int(text)


def chosen(steps, count):
    """The n to walk: "all" (1 to count), "stride:K" (at most K, spread evenly from 1 to count,
    1 and count among them), or a comma-separated list. In "rename" mode count is the renames,
    and each rename k is walked with every m up to RENAME_AFTER ("all"), or with every K-th m
    from an offset that moves with k, so that the renames together meet every m ("stride:K",
    K taken as the steps per rename)."""
    if MODE == "rename" and not steps[0].isdigit():
        if steps == "all":
            return [k * RENAME_SPAN + m for k in range(1, count + 1) for m in range(1, RENAME_AFTER + 1)]
        k_steps = max(1, int(steps.split(":")[1]))
        every = max(1, RENAME_AFTER // k_steps)
        return [k * RENAME_SPAN + m for k in range(1, count + 1)
                for m in range(1 + (k - 1) % every, RENAME_AFTER + 1, every)]
    if steps == "all":
        return list(range(1, count + 1))
    if steps.startswith("stride:"):
        k = int(steps.split(":")[1])
        if count <= k:
            return list(range(1, count + 1))
        return sorted({1 + (count - 1) * i // (k - 1) for i in range(k)})
    return [int(s) for s in steps.split(",")]


def main():
    global STORE, MODE, CALL, WORK, ROOT, LOCATION, SOURCE, CLEAN, RIVAL
    STORE, MODE, CALL, WORK, steps = sys.argv[1:6]
    CLEAN = sys.argv[6:] == ["clean"]
    RIVAL = sys.argv[6:] == ["rival"]
    ROOT = os.path.join(WORK, "store")
    LOCATION = local_location if STORE == "local" else obstore_location
    SOURCE = os.path.join(WORK, "pristine")
    build(SOURCE)
    store = None
    if STORE == "local":
        # The parent itself is the prepared process; the files its preparation made (a
        # definition makes its array's file) are kept with the built ones. obstore's client must
        # not cross fork(), so there each child opens and prepares its own store object.
        restore()
        store = opened()
        SOURCE = os.path.join(WORK, "prepared")
        shutil.copytree(ROOT, SOURCE, copy_function=os.link)
    read_only(SOURCE)
    restore()
    count = count_run(store)
    out = [run_child(n, store) for n in chosen(steps, count)]
    print(json.dumps({"count": count, "steps": out}))


if __name__ == "__main__":
    main()
