"""The process that test_local_writers.py runs under LD_PRELOAD of the file-event shim.

    python local_writers_runner.py WORKDIR HELD SUFFIX K OTHER_ARRAY
    python local_writers_runner.py WORKDIR HELD race

A store on WORKDIR/store holds datasets "h" and "o", each with int64 arrays "x" and "y" of
1, 2, 3, 4. Two store objects on it, one opened by path ("path") and one through an obstore
LocalStore ("localstore"): the HELD one writes h.x = 50..53 and flushes in a thread; the other
writes o.OTHER_ARRAY = 60..63. The held flush is held just before the K-th file it puts in place
whose path ends with SUFFIX (see the shim); meanwhile the other object flushes and then compacts,
in a thread that may wait for the held one (a flock on the store's directory, seen in
/proc/locks). Then the held flush goes on, and a fresh store object reads the store.

Prints one JSON object per scenario run (one line each): the outcomes ("ok" or the error's
text) of the held flush, the other flush and compaction, whether the other waited, and the
problems found: every pass told success has its values read by a fresh object, a change not
told success is not read, and each dataset's statistics and pruning bounds are the values read.
"race" runs every K of the held flush's placements (SUFFIX "", OTHER_ARRAY "x") until the flush
is no longer held, then prints {"held": n} last.
"""

import ctypes
import json
import os
import shutil
import sys
import threading
import time

import numpy as np
from store_readback import open_store, outcome_of, read_back
from zerlo._zerlo import Zerlo

SHIM = ctypes.CDLL(os.environ["ZERLO_EVENT_SHIM"])
SHIM.zerlo_events_hold.argtypes = [ctypes.c_uint64, ctypes.c_char_p]
SHIM.zerlo_events_wait_held.argtypes = [ctypes.c_int]
SHIM.zerlo_events_count.restype = ctypes.c_uint64

START = [1, 2, 3, 4]
HELD_VALUES = [50, 51, 52, 53]
OTHER_VALUES = [60, 61, 62, 63]
# A wait with nothing happening means a deadlock: the run then says so instead of hanging.
STUCK_SECONDS = 120


def build(root):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    with Zerlo.create(root) as store:
        for name in ("h", "o"):
            view = store.create_dataset(name)
            for array in ("x", "y"):
                view.define_array(array, "i64", ["i"], [4])
                view.write_array(array, [0], np.array(START, dtype=np.int64))


def flock_waiters(root):
    """Whether a thread of this process waits for a flock on the directory `root`."""
    inode = os.stat(root).st_ino
    me = str(os.getpid())
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if "->" in fields and "FLOCK" in fields:
                at = fields.index("FLOCK")
                if fields[at + 3] == me and fields[at + 4].rsplit(":", 1)[-1] == str(inode):
                    return True
    return False


def wait_for(condition):
    deadline = time.monotonic() + STUCK_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def problems_of(got, held_ok, other_ok, other_array):
    wanted = {f"{d}.{a}": START for d in ("h", "o") for a in ("x", "y")}
    if held_ok:
        wanted["h.x"] = HELD_VALUES
    if other_ok:
        wanted[f"o.{other_array}"] = OTHER_VALUES
    problems = []
    for key, values in wanted.items():
        read = got.get(key)
        if read is None:
            problems.append(f"{key} not read")
            continue
        if read["values"] != values:
            problems.append(f"{key} reads {read['values']} for {values}")
        bounds = [min(read["values"]), max(read["values"])]
        if read["stats"] != bounds:
            problems.append(f"{key} statistics {read['stats']} for values {read['values']}")
        if read["pruning"] != bounds:
            problems.append(f"{key} pruning bounds {read['pruning']} for values {read['values']}")
    return problems


def scenario(root, held_kind, suffix, k, other_array):
    build(root)
    other_kind = "localstore" if held_kind == "path" else "path"
    held = open_store(held_kind, root)
    other = open_store(other_kind, root)
    held.open_dataset("h").write_array("x", [0], np.array(HELD_VALUES, dtype=np.int64))
    other.open_dataset("o").write_array(other_array, [0], np.array(OTHER_VALUES, dtype=np.int64))
    outcome = {}

    def held_flush():
        outcome["held"] = outcome_of(held.flush)

    def other_passes():
        outcome["other"] = outcome_of(other.flush)
        outcome["other compaction"] = outcome_of(other.compact)

    SHIM.zerlo_events_hold(k, suffix.encode())
    first = threading.Thread(target=held_flush)
    first.start()
    stuck = not wait_for(lambda: SHIM.zerlo_events_wait_held(5) or not first.is_alive())
    was_held = bool(SHIM.zerlo_events_wait_held(0))
    second = threading.Thread(target=other_passes)
    waited = False
    if was_held:
        second.start()
        stuck = stuck or not wait_for(lambda: not second.is_alive() or flock_waiters(root))
        waited = second.is_alive()
    SHIM.zerlo_events_resume()
    first.join(STUCK_SECONDS)
    if was_held:
        second.join(STUCK_SECONDS)
    if stuck or first.is_alive() or second.is_alive():
        return {"k": k, "problems": ["stuck"]}
    held_ok = outcome["held"] == "ok"
    other_ok = was_held and "ok" in (outcome["other"], outcome["other compaction"])
    problems = []
    if held_ok and other_ok:
        problems.append("both told success")
    try:
        got = read_back(root, ("x", "y"))
        problems += problems_of(got, held_ok, other_ok, other_array)
    except Exception as e:  # noqa: BLE001 - a fresh object that cannot read is a problem
        problems.append(f"fresh read: {type(e).__name__}: {e}")
    # The store goes on through a new object of either kind.
    try:
        for kind in ("path", "localstore"):
            again = open_store(kind, root)
            again.open_dataset("o").write_array("y", [0], np.full(4, 7, dtype=np.int64))
            again.flush()
            again.compact()
            if Zerlo.open(root).open_dataset("o").read_array("y").tolist() != [7] * 4:
                problems.append(f"a new {kind} object's change is not read")
    except Exception as e:  # noqa: BLE001
        problems.append(f"going on: {type(e).__name__}: {e}")
    return {"k": k, "held": was_held, "waited": waited, "outcome": outcome,
            "problems": problems}


def main():
    work, held_kind = sys.argv[1:3]
    root = os.path.join(work, "store")
    if sys.argv[3] == "race":
        k = 0
        while True:
            k += 1
            got = scenario(root, held_kind, "", k, "x")
            if not got.get("held", True):
                break
            print(json.dumps(got), flush=True)
        print(json.dumps({"held": k - 1}), flush=True)
        return
    suffix, k, other_array = sys.argv[3], int(sys.argv[4]), sys.argv[5]
    print(json.dumps(scenario(root, held_kind, suffix, k, other_array)), flush=True)


if __name__ == "__main__":
    main()
