"""Memory running out under calls on an obstore store, with the allocation-failure shim failing
chosen allocations of the process (see test_malloc_shim_walk.py for the shim):

- the Python thread state that a worker of the pool makes to call into obstore: the
  interpreter's own allocation of it (calloc(1, size of a thread state)) fails on the threads
  other than the caller's, the n-th of them or every one from the n-th on, while
  `read_array_across` and `read_array_across_stacked` run;
- the large allocations (32 KiB and more) of obstore's listings, among them the buffer the
  system's opendir() takes for a LocalStore (one whose directory the store cannot tell, so that
  obstore serves its requests), which then reports ENOMEM ("Cannot allocate memory
  (os error 12)"), while `Zerlo.open`, `Zerlo.create` and `compact()` run.

Each case walks n over the matching allocations of an unfailed run of the call (all of them:
they are few). Every step ends in success or a MemoryError with a text of
docs/exceptions.md's table, the call made again with memory answers right, and the process goes
on. The figures of each case are printed with -s.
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

pytestmark = [
    pytest.mark.skipif(sys.platform != "linux", reason="LD_PRELOAD of the shim needs Linux"),
    pytest.mark.skipif(
        os.environ.get("ZERLO_SANITIZED") == "1" or "ASAN_OPTIONS" in os.environ,
        reason="the sanitizers' runtime replaces the allocator the shim stands in for",
    ),
]

# The bytes CPython's release builds allocate for a thread state, by version.
THREAD_STATE_SIZE = {(3, 11): 360, (3, 12): 288, (3, 13): 336}

# The texts of docs/exceptions.md's table a bulk read gives when memory runs short, numbers as N.
READ_ACROSS = {
    'out of memory reading array "x" across N datasets',
    'out of memory reading array "x" across N datasets into one stacked array',
    'tavrin error: I/O error: cannot allocate memory for a read of array "x" of dataset "dN"',
}

# What a call whose listing meets ENOMEM raises (compact() lists at two of its steps).
LISTING = {
    "open": {"out of memory opening the store"},
    "create": {"out of memory creating the store"},
    "compact": {
        'out of memory opening array file "x" (N of N)',
        "out of memory compacting the store of N datasets",
    },
}

SHIM_SETUP = r"""
import ctypes, json, os, re, sys
import numpy as np
import obstore
""" + THROUGH_OBSTORE + r"""
from zerlo._zerlo import Zerlo

shim = ctypes.CDLL(os.environ["ZERLO_SHIM_PATH"])
shim.zerlo_shim_arm_matching.argtypes = [ctypes.c_uint64, ctypes.c_int, ctypes.c_uint64,
                                         ctypes.c_uint64, ctypes.c_int, ctypes.c_int]
shim.zerlo_shim_arm_matching.restype = None
shim.zerlo_shim_disarm.restype = ctypes.c_uint64
shim.zerlo_shim_failures.restype = ctypes.c_uint64


def outcome_of(call):
    try:
        call()
        return "ok"
    except MemoryError as e:
        return "memory: " + re.sub(r"\d+", "N", str(e)) if str(e) else "bare"
"""

# argv: CALL MODE ROOT SIZE. Walks n over the thread states the workers make in one call.
THREAD_STATES = SHIM_SETUP + r"""
call_name, mode, root, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
names = [f"d{i}" for i in range(8)]
built = Zerlo.create(through_obstore(root, mkdir=True))
for i, name in enumerate(names):
    view = built.create_dataset(name)
    view.define_array("x", "int32", ["i"], [16], chunk_shape=[4])
    view.write_array("x", [0], np.arange(16, dtype=np.int32) + i)
    del view
    # A flush per dataset: each in a sidecar of its own, which a read requests apart.
    built.flush()
del built
expected = np.stack([np.arange(16, dtype=np.int32) + i for i in range(len(names))])


def read(store):
    got = getattr(store, call_name)("x", names)
    return got if call_name == "read_array_across_stacked" else np.stack(got)


def step(n, from_nth):
    # A store object opened anew: its workers make their first requests of the array file.
    store = Zerlo.open(through_obstore(root))
    got = []
    shim.zerlo_shim_arm_matching(n, from_nth, size, size, 1, 1)
    outcome = outcome_of(lambda: got.append(read(store)))
    counted = shim.zerlo_shim_disarm()
    failed = shim.zerlo_shim_failures()
    if not got:
        got.append(read(store))
    return outcome, counted, failed, bool((got[0] == expected).all())


_, count, _, right = step(1 << 62, 0)
assert right
steps = []
for n in range(1, count + 1):
    outcome, _, failed, right = step(n, int(mode == "from"))
    steps.append([n, outcome, failed, right])
print(json.dumps({"count": count, "steps": steps}))
"""

# argv: CALL MODE ROOT. Walks n over the allocations of 32 KiB and more inside obstore's
# listings during one call.
LISTINGS = SHIM_SETUP + r"""
call_name, mode, root = sys.argv[1], sys.argv[2], sys.argv[3]
LARGE = 32 << 10
built = Zerlo.create(through_obstore(os.path.join(root, "store"), mkdir=True))
view = built.create_dataset("d0")
view.define_array("x", "int32", ["i"], [8], chunk_shape=[4])
view.write_array("x", [0], np.arange(8, dtype=np.int32))
built.flush()
view.write_array("x", [4], np.arange(4, dtype=np.int32) + 10)
built.flush()
del view, built
expected = np.concatenate([np.arange(4), np.arange(4) + 10]).astype(np.int32)
# The failures asked for, armed around each listing and counted over all of them.
window = {"n": 0, "from": 0, "counted": 0, "failed": 0}


def around(listing):
    def listed(*args, **kwargs):
        if window["n"] == 0:
            return listing(*args, **kwargs)
        # The listing's allocations continue the count of the earlier ones of the call.
        at = window["n"] - window["counted"]
        shim.zerlo_shim_arm_matching(at if at > 0 else (1 if window["from"] else 1 << 62),
                                     window["from"], LARGE, (1 << 64) - 1, 0, 0)
        try:
            # A listing stream lists when it is collected: here, inside the window.
            result = listing(*args, **kwargs)
            return Collected(result.collect()) if hasattr(result, "collect") else result
        finally:
            window["counted"] += shim.zerlo_shim_disarm()
            window["failed"] += shim.zerlo_shim_failures()
    return listed


class Collected(list):
    def collect(self):
        return self


obstore.list = around(obstore.list)
obstore.list_with_delimiter = around(obstore.list_with_delimiter)


def step(n, from_nth, k):
    location = os.path.join(root, "store")
    store = Zerlo.open(through_obstore(location)) if call_name == "compact" else None
    target = os.path.join(root, f"new{k}")
    os.makedirs(target)
    calls = {
        "open": lambda: Zerlo.open(through_obstore(location)),
        "create": lambda: Zerlo.create(through_obstore(target)),
        "compact": lambda: store.compact(),
    }
    window.update(n=n, counted=0, failed=0)
    window["from"] = from_nth
    outcome = outcome_of(calls[call_name])
    window["n"] = 0
    counted, failed = window["counted"], window["failed"]
    if outcome != "ok":
        calls[call_name]()
    read = Zerlo.open(through_obstore(location)).open_dataset("d0").read_array("x")
    made = Zerlo.open(through_obstore(target)).list_datasets() if call_name == "create" else []
    return outcome, counted, failed, bool((read == expected).all()) and made == []


_, count, _, right = step(1 << 62, 0, 0)
assert right
steps = []
for n in range(1, count + 1):
    outcome, _, failed, right = step(n, int(mode == "from"), n)
    steps.append([n, outcome, failed, right])
print(json.dumps({"count": count, "steps": steps}))
"""


def shim_path():
    """The shim of the build tree whose package is imported, or ZERLO_MALLOC_SHIM."""
    named = os.environ.get("ZERLO_MALLOC_SHIM")
    if named:
        return Path(named)
    return Path(_zerlo.__file__).resolve().parents[2] / "malloc_shim" / "libzerlo_malloc_shim.so"


def run_child(code, *args):
    pytest.importorskip("obstore")
    shim = shim_path()
    assert shim.is_file(), f"no allocation-failure shim at {shim}: build the zerlo_malloc_shim target"
    env = {k: v for k, v in os.environ.items() if k not in ("ZERLO_LOG", "SPDLOG_LEVEL")}
    env.update(LD_PRELOAD=str(shim), ZERLO_SHIM_PATH=str(shim),
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


def told(name, got):
    outcomes = Counter(o for _, o, _, _ in got["steps"])
    failed = sum(f for _, _, f, _ in got["steps"])
    print(f"\n{name}: {got['count']} matching allocations, {len(got['steps'])} steps, "
          f"{failed} failed, {dict(outcomes)}")


@pytest.mark.parametrize("mode", ["nth", "from"])
@pytest.mark.parametrize("call", ["read_array_across", "read_array_across_stacked"])
def test_a_worker_without_memory_for_its_python_thread_state_fails_the_read_or_not_the_process(
    tmp_path, call, mode
):
    size = THREAD_STATE_SIZE.get(sys.version_info[:2])
    if size is None:
        pytest.skip("the size of this interpreter's thread state is not known here")
    got = run_child(THREAD_STATES, call, mode, tmp_path / "store", size)
    told(f"{call} {mode}", got)
    assert got["count"] > 0
    assert [s for s in got["steps"] if not s[3]] == []
    assert [s for s in got["steps"] if s[1] != "ok" and s[1][len("memory: "):] not in READ_ACROSS
            ] == []
    # The interpreter's allocation of the thread state itself was failed.
    assert sum(f for _, _, f, _ in got["steps"]) > 0
    if mode == "from":
        # With no worker able to make a thread state, the read cannot succeed.
        assert got["steps"][0][1] != "ok", got["steps"][0]


@pytest.mark.parametrize("mode", ["nth", "from"])
@pytest.mark.parametrize("call", sorted(LISTING))
def test_enomem_of_a_local_store_listing_is_a_memory_error(tmp_path, call, mode):
    got = run_child(LISTINGS, call, mode, tmp_path)
    told(f"{call} {mode}", got)
    assert got["count"] > 0
    assert [s for s in got["steps"] if not s[3]] == []
    texts = {"memory: " + text for text in LISTING[call]}
    assert [s for s in got["steps"] if s[1] != "ok" and s[1] not in texts] == []
    # The first large allocation of a listing is opendir()'s: failing it fails the call.
    assert got["steps"][0][1] in texts and got["steps"][0][2] == 1, got["steps"][0]
