"""Every public call with the process's own allocations failing, the libraries' included.

A process runs under LD_PRELOAD of the allocation-failure shim (tests/malloc_shim, built as
malloc_shim/libzerlo_malloc_shim.so of the build tree, or named by ZERLO_MALLOC_SHIM) and walks
n over one call: for each n a child forked from the prepared process makes the call with the
n-th allocation after arming failing ("nth"), or every allocation from the n-th on ("from"),
counted over malloc, calloc, realloc and the aligned forms in every thread (see
shim_walk_runner.py for what each step checks).

What a step may end in: success, or a MemoryError. A MemoryError is an exception of that class
raised by the call: with a text (zerlo's, naming what the memory was for), or bare, where memory
was too short even for the text, or where the interpreter itself raised it while converting the
call's arguments or its answer before or after zerlo's code; with a single allocation failed
("nth"), memory is there for the text, and every MemoryError has one. The interpreter keeps its small
objects in arenas of its own (pymalloc, on mmap), so its allocations meet the shim only for
objects larger than 512 bytes and for the arenas' bookkeeping; PYTHONMALLOC is left as a user's
process has it. Never a signal, an exit of the process, or another exception; except, on an
obstore store, what obstore's own client does when it cannot allocate (it aborts the process,
"memory allocation of {n} bytes failed", a thread it started ends it with exit 127 when its
per-thread data cannot be had, or it tells a generic error): that is obstore's code, which
docs/stores.md names, and is counted apart.

CI walks every call on both stores and in both modes at a stride (at most STRIDE_STEPS steps a
case, spread over the call's allocations); ZERLO_SHIM_FULL=1 walks every n, and the runner
prints each case's figures with -s.

Two more walks, on stores that hold a deleted dataset and a deleted array, attributes of every
kind and array attributes:
- "rename": a flush and a compaction with every allocation failing from the m-th after the
  k-th rename of the pass (each file the pass stores is renamed into place), for every k and,
  in CI, every RENAME_STRIDE-th m from an offset that moves with k (every m to 80 with
  ZERLO_SHIM_FULL=1);
- "clean": every mutating call on an object that has nothing pending: after a MemoryError a
  flush writes no file and a second store object, opened before the call, still flushes.

And on a local directory, "rival": a flush, a close, a with block's exit and a compaction of an
object with changes pending, each allocation failing ("nth") or every allocation from the m-th
after each rename ("rename"), with a second store object opened before the call: after a
MemoryError the second object's flush of a change of its own succeeds and is read by a fresh
object, and the first object is then told to open the store again.
A step that ends otherwise is listed by its outcome ("changed: ...", "wrote: ...",
"refused: ...", "stored: ...", "probe: ...") and fails the case.
"""

import json
import os
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

from conftest import THROUGH_OBSTORE
from zerlo import _zerlo

RUNNER = Path(__file__).with_name("shim_walk_runner.py")

CALLS = [
    "open",
    "create",
    "create_dataset",
    "define_array",
    "write_array",
    "read_array",
    "set_attribute",
    "set_attribute_replacing",
    "set_array_attribute",
    "get_attribute",
    "array_stats",
    "delete_array",
    "delete_dataset",
    "read_array_across",
    "read_array_across_stacked",
    "pruning_index",
    "pruning_index_columns",
    "column_summaries",
    "flush",
    "compact",
    "close",
]

# Steps a case walks in CI, spread over the call's allocations.
STRIDE_STEPS = 40
# In CI: the steps a "clean" case walks, and the m walked after each rename (one in
# RENAME_STRIDE... see shim_walk_runner.chosen()).
CLEAN_STEPS = 20
RENAME_STEPS = 5

# In CI: the steps a "rival" case walks ("nth"; "rename" walks RENAME_STEPS after each rename).
RIVAL_STEPS = 20

# The calls that store a pass, walked with a second object ("rival"): "exit" is a with block's.
PASSES = ["flush", "close", "exit", "compact"]

# The calls walked on an object with nothing pending.
MUTATING = [
    "create_dataset",
    "define_array",
    "write_array",
    "set_attribute",
    "set_array_attribute",
    "delete_array",
    "delete_dataset",
    "flush",
    "compact",
]

FULL = os.environ.get("ZERLO_SHIM_FULL") == "1"


def shim_path():
    """The shim of the build tree whose package is imported, or ZERLO_MALLOC_SHIM."""
    named = os.environ.get("ZERLO_MALLOC_SHIM")
    if named:
        return Path(named)
    # The staged package is TREE/python-package/zerlo.
    return Path(_zerlo.__file__).resolve().parents[2] / "malloc_shim" / "libzerlo_malloc_shim.so"


def shim_env(shim):
    """The environment of a process run under the shim: no log filter, the shim preloaded and
    named, and this process's import path (this folder's runners included)."""
    env = {k: v for k, v in os.environ.items() if k not in ("ZERLO_LOG", "SPDLOG_LEVEL")}
    env.update(
        LD_PRELOAD=str(shim),
        ZERLO_SHIM_PATH=str(shim),
        NO_COLOR="1",
        PYTHONPATH=os.pathsep.join([str(RUNNER.parent)] + [p for p in sys.path if p]),
    )
    return env


pytestmark = [
    pytest.mark.skipif(sys.platform != "linux", reason="LD_PRELOAD of the shim needs Linux"),
    pytest.mark.skipif(
        os.environ.get("ZERLO_SANITIZED") == "1" or "ASAN_OPTIONS" in os.environ,
        reason="the sanitizers' runtime replaces the allocator the shim stands in for",
    ),
]


def walk(tmp_path, store, mode, call, clean=False, stride=STRIDE_STEPS, rival=False):
    if store == "obstore":
        pytest.importorskip("obstore")
    shim = shim_path()
    assert shim.is_file(), f"no allocation-failure shim at {shim}: build the zerlo_malloc_shim target"
    env = shim_env(shim)
    steps = "all" if FULL else f"stride:{stride}"
    done = subprocess.run(
        [sys.executable, str(RUNNER), store, mode, call, str(tmp_path), steps]
        + (["clean"] if clean else [])
        + (["rival"] if rival else []),
        env=env,
        capture_output=True,
        text=True,
        timeout=3600 if FULL else 300,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


def cases():
    for store in ["local", "obstore"]:
        for mode in ["nth", "from"]:
            for call in CALLS:
                yield pytest.param(store, mode, call, id=f"{store}-{mode}-{call}")


def clean_cases():
    for store in ["local", "obstore"]:
        for mode in ["nth", "from"]:
            for call in MUTATING:
                yield pytest.param(store, mode, call, id=f"clean-{store}-{mode}-{call}")


def rename_cases():
    for store in ["local", "obstore"]:
        for call in ["flush", "compact"]:
            for clean in [False, True] if call == "compact" else [False]:
                yield pytest.param(
                    store, call, clean, id=f"rename-{store}-{call}" + ("-clean" if clean else "")
                )


def rival_cases():
    for mode in ["nth", "rename"]:
        for call in PASSES:
            yield pytest.param(mode, call, id=f"rival-local-{mode}-{call}")


@pytest.mark.parametrize("store,mode,call", cases())
def test_each_allocation_of_a_call_failing_ends_in_success_or_memory_error(
    tmp_path, store, mode, call
):
    check(store, mode, call, walk(tmp_path, store, mode, call))


@pytest.mark.parametrize("store,mode,call", clean_cases())
def test_a_call_failing_on_an_object_with_nothing_pending_leaves_nothing_to_store(
    tmp_path, store, mode, call
):
    check(store, mode, call, walk(tmp_path, store, mode, call, clean=True, stride=CLEAN_STEPS))


@pytest.mark.parametrize("store,call,clean", rename_cases())
def test_every_allocation_failing_after_each_file_a_pass_stores_keeps_every_value(
    tmp_path, store, call, clean
):
    check(store, "rename", call, walk(tmp_path, store, "rename", call, clean, RENAME_STEPS))


# On a local directory the passes of all store objects take turns under the directory's lock:
# what a failed pass stored is a leftover, and never stands in another object's way.
@pytest.mark.parametrize("mode,call", rival_cases())
def test_a_failed_pass_leaves_nothing_in_the_way_of_another_object_on_a_local_directory(
    tmp_path, mode, call
):
    stride = RENAME_STEPS if mode == "rename" else RIVAL_STEPS
    check("local", mode, call, walk(tmp_path, "local", mode, call, stride=stride, rival=True))


def check(store, mode, call, got):
    outcomes = Counter(
        "memory" if o.startswith("memory: ") else o for _, o, _ in got["steps"]
    )
    texts = Counter(o[len("memory: "):] for _, o, _ in got["steps"] if o.startswith("memory: "))
    print(
        f"\n{store} {mode} {call}: {got['count']} "
        f"{'renames' if mode == 'rename' else 'allocations'}, {len(got['steps'])} steps, "
        f"{dict(outcomes)}"
    )
    for text, times in texts.most_common():
        print(f"  {times} x {text}")
    known = ("ok", "bare", "obstore abort") if store == "obstore" else ("ok", "bare")
    problems = [
        (n, o)
        for n, o, _ in got["steps"]
        if o not in known
        and not o.startswith("memory: ")
        and not (store == "obstore" and o.startswith("obstore error: "))
    ]
    for n, o in problems:
        print(f"  step {n}: {o}")
    assert problems == []
    if mode == "nth":
        # With one allocation failed, memory is there for the text: every MemoryError has one.
        assert [(n, o) for n, o, failed in got["steps"] if o == "bare" and failed <= 1] == []
    if got["count"] > 0 and mode == "from":
        # With every allocation failing, a call that allocates cannot succeed.
        first = got["steps"][0]
        assert first[0] == 1, first
        assert first[1] in ("bare", "obstore abort") or first[1].startswith(("memory: ", "obstore error: ")), first


# Zerlo.create on a LocalStore (one whose directory the store cannot tell, which obstore serves)
# in a process under the shim, every allocation failing once obstore's put of the metadata file
# has returned.
AFTER_THE_PUT = """
import ctypes, os, sys
import obstore
from zerlo._zerlo import Zerlo
""" + THROUGH_OBSTORE + """

shim = ctypes.CDLL(os.environ["ZERLO_SHIM_PATH"])
shim.zerlo_shim_arm.argtypes = [ctypes.c_uint64, ctypes.c_int]
shim.zerlo_shim_disarm.restype = ctypes.c_uint64
shim.zerlo_shim_failures.restype = ctypes.c_uint64
put = obstore.put


def put_then_fail_all(handle, path, *args, **kwargs):
    result = put(handle, path, *args, **kwargs)
    if path == "zerlo.json":
        shim.zerlo_shim_arm(1, 1)
    return result


obstore.put = put_then_fail_all
root = sys.argv[1]
try:
    Zerlo.create(through_obstore(root))
    outcome = "ok"
except BaseException as e:
    outcome = f"{type(e).__name__}: {e}"
shim.zerlo_shim_disarm()
obstore.put = put
print(outcome, shim.zerlo_shim_failures(), sorted(os.listdir(root)),
      Zerlo.open(through_obstore(root)).list_datasets())
"""


def test_a_creation_allocates_nothing_once_obstore_has_stored_the_metadata_file(tmp_path):
    pytest.importorskip("obstore")
    shim = shim_path()
    assert shim.is_file(), f"no allocation-failure shim at {shim}: build the zerlo_malloc_shim target"
    env = dict(os.environ, LD_PRELOAD=str(shim), ZERLO_SHIM_PATH=str(shim),
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", AFTER_THE_PUT, str(tmp_path)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "ok 0 ['zerlo.json'] []\n"


STORY_RUNNER = Path(__file__).with_name("retry_story_runner.py")
# In CI: the allocations walked one by one after each rename of the failing pass, then one in five.
STORY_STEPS = 40


# A pass failing at one allocation anywhere between its sidecar's rename and its metadata file,
# whose sidecar a second object then removes as a leftover before its own pass fails: the
# retry is told success only where a fresh object reads its change, and refused otherwise with
# the Exceptions table's text (see retry_story_runner.py).
@pytest.mark.parametrize("kind", ["path", "localstore"])
def test_a_retry_is_told_success_only_over_the_sidecars_its_failed_pass_stored(tmp_path, kind):
    if kind == "localstore":
        pytest.importorskip("obstore")
    shim = shim_path()
    assert shim.is_file(), f"no allocation-failure shim at {shim}: build the zerlo_malloc_shim target"
    steps = "all" if FULL else str(STORY_STEPS)
    done = subprocess.run(
        [sys.executable, str(STORY_RUNNER), kind, str(tmp_path), steps],
        env=shim_env(shim),
        capture_output=True,
        text=True,
        timeout=3600 if FULL else 300,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout)
    print(f"\n{kind}: {got['stories']} stories, {got['told']} told success, "
          f"{got['removed']} with the sidecar removed, refused: {got['refused']}")
    assert got["problems"] == []
    gone = (
        "tavrin error: storage error: object y/data.2.tv was replaced since it was opened; "
        "open it again"
    )
    assert got["refused"].get(gone, 0) >= 10, got["refused"]
