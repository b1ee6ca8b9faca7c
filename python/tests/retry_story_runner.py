"""The process that test_malloc_shim_walk.py runs under LD_PRELOAD of the allocation-failure shim
for a retry whose sidecar another store object removed.

    python retry_story_runner.py KIND WORKDIR STEPS

KIND is "path" (store objects opened by path) or "localstore" (through an obstore LocalStore on
the directory). Each story builds a store on WORKDIR/store of datasets "e230" (int32 array "y"
of 1, 2, 3, 4) and "d1" (int32 array "x" of 11, 12, 13, 14), flushed, and opens A and C on it.
C writes y and flushes, its pass failing at the m-th allocation after its k-th rename (each file
a pass stores is renamed into place: its sidecar of y first, then y's statistics, the pruning
index and the metadata file), only that one failing. A then reads y (opening y's file after C's
failure), writes x and flushes, every allocation from the first after its third rename (its
pruning index) failing: its file loop removed C's sidecar of y as a leftover before. C retries.

For each k from 1 to 4, m walks from 1 until the allocation failing is no longer before the
pass's next rename (every m with STEPS "all", else the first STEPS and then every fifth). A story
ends well when: C's retry is told success and a fresh store object reads C's change, or it is
refused with the text of docs/exceptions.md's table ("... object y/data.2.tv was replaced
since it was opened; open it again", or "the store was changed ...") and a fresh object reads
the store as it read before the retry; and in every case each array's statistics and pruning
bounds are the values a fresh object reads.

Prints one JSON object: {"stories": n, "told": n, "refused": {text: n}, "removed": n,
"problems": [...]}, "removed" counting the stories where A removed C's sidecar.
"""

import ctypes
import json
import os
import shutil
import sys

import numpy as np

from store_readback import open_store, outcome_of, read_back
from zerlo._zerlo import Zerlo

SHIM = ctypes.CDLL(os.environ["ZERLO_SHIM_PATH"])
SHIM.zerlo_shim_arm_after_rename.argtypes = [ctypes.c_uint64, ctypes.c_uint64]
SHIM.zerlo_shim_arm_after_rename.restype = None
SHIM.zerlo_shim_arm_nth_after_rename.argtypes = [ctypes.c_uint64, ctypes.c_uint64]
SHIM.zerlo_shim_arm_nth_after_rename.restype = None
SHIM.zerlo_shim_disarm.restype = ctypes.c_uint64
SHIM.zerlo_shim_failures.restype = ctypes.c_uint64
SHIM.zerlo_shim_renames.restype = ctypes.c_uint64

BUILT = {"e230.y": [1, 2, 3, 4], "d1.x": [11, 12, 13, 14]}
C_VALUES = [-500, 600, -700, 800]
GONE = "object y/data.2.tv was replaced since it was opened; open it again"
CHANGED = "the store was changed by another store object since this one opened it; open it again"


def build(root):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    with Zerlo.create(root) as store:
        for name, values in BUILT.items():
            dataset, array = name.split(".")
            view = store.create_dataset(dataset)
            view.define_array(array, "i32", ["i"], [4])
            view.write_array(array, [0], np.array(values, dtype=np.int32))


def answers(root):
    """read_back() of y and x, once a flush of a fresh store object has rebuilt an index that
    the catalogue does not commit (which a pruning query refuses until then)."""
    try:
        Zerlo.open(root).pruning_index(arrays=["x", "y"])
    except RuntimeError:
        Zerlo.open(root).flush()
    return read_back(root, ("x", "y"))


def values_of(read):
    return {key: got["values"] for key, got in read.items()}


def bound_problems(read):
    problems = []
    for key, got in read.items():
        bounds = [min(got["values"]), max(got["values"])]
        for what in ("stats", "pruning"):
            if got[what] != bounds:
                problems.append(f"{key} {what} {got[what]} for values {got['values']}")
    return problems


def story(kind, root, k, m):
    """Returns (C's failure happened, A removed C's sidecar, the retry's outcome, problems)."""
    build(root)
    a = open_store(kind, root)
    c = open_store(kind, root)
    c.open_dataset("e230").write_array("y", [0], np.array(C_VALUES, dtype=np.int32))
    SHIM.zerlo_shim_arm_nth_after_rename(k, m)
    outcome_of(c.flush)
    SHIM.zerlo_shim_disarm()
    failed = SHIM.zerlo_shim_failures() > 0
    before_next = SHIM.zerlo_shim_renames() <= k
    sidecar = os.path.join(root, "y", "data.2.tv")
    stored = os.path.exists(sidecar)
    problems = bound_problems(answers(root))
    if a.open_dataset("e230").read_array("y").tolist() != BUILT["e230.y"]:
        problems.append("A reads C's values before C was told success")
    a.open_dataset("d1").write_array("x", [1], np.array([-9], dtype=np.int32))
    SHIM.zerlo_shim_arm_after_rename(3, 1)
    a_outcome = outcome_of(a.flush)
    SHIM.zerlo_shim_disarm()
    removed = stored and not os.path.exists(sidecar)
    before_retry = answers(root)
    retry = outcome_of(c.flush)
    now = answers(root)
    problems += bound_problems(now)
    if retry == "ok":
        wanted = dict(values_of(before_retry), **{"e230.y": C_VALUES})
        if values_of(now) != wanted:
            problems.append(f"told success, and a fresh object reads {values_of(now)}")
    else:
        if not (retry.endswith(GONE) or retry.endswith(CHANGED)):
            problems.append(f"retry: {retry}")
        if values_of(now) != values_of(before_retry):
            problems.append(f"refused, and the store changed: {values_of(now)}")
        if a_outcome != "ok" and values_of(now) != BUILT:
            problems.append(f"reads {values_of(now)} though only failed passes followed")
    return failed and before_next, removed, retry, [f"k={k} m={m}: {p}" for p in problems]


def main():
    kind, workdir, steps = sys.argv[1], sys.argv[2], sys.argv[3]
    root = os.path.join(workdir, "store")
    summary = {"stories": 0, "told": 0, "refused": {}, "removed": 0, "problems": []}
    for k in range(1, 5):
        m = 1
        while True:
            within, removed, retry, problems = story(kind, root, k, m)
            summary["stories"] += 1
            summary["removed"] += removed
            if retry == "ok":
                summary["told"] += 1
            else:
                text = retry.split(": ", 1)[-1]
                summary["refused"][text] = summary["refused"].get(text, 0) + 1
            summary["problems"] += problems
            if not within:
                break
            m += 1 if steps == "all" or m < int(steps) else 5
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
