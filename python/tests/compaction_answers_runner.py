"""The process that test_compaction_answers.py runs under LD_PRELOAD of the allocation-failure
shim.

    python compaction_answers_runner.py STORE CODEC VARIANT WORKDIR STEPS

STORE is "local" (a store on a directory) or "obstore" (on an obstore LocalStore), CODEC the
store's data codec, VARIANT "same" or "second". The process builds a store whose compaction
drops a row (four datasets, d1 deleted, each d_i holding 10 * i + 0..3 in "x"), counts the
renames of a compaction (each file it stores is renamed into place), and for each k-th rename
and each m of STEPS forks a child that opens the store and compacts it with every allocation
from the m-th after that rename failing. When the compaction raises, the child checks:

- "same": the object answers every value as before, and every live dataset's pruning answers
  (a query naming the columns) as before or refuses them as stale; a store object opened afresh
  answers the same values and pruning answers, or refuses the index; after a flush, both answer
  exactly as before;
- "second": a second store object opened after the failure deletes d0, writes d2 and compacts;
  every read of the first object then answers its own values or refuses as a read of an object
  replaced since it was opened, never the other object's values.

Prints one JSON object: {"count": renames of an unfailed compaction, "steps": [[n, outcome],
...]}, an outcome being "ok", "memory", "bare", on an obstore store "obstore abort" or "obstore
error: ..." (obstore's own code, told apart as by shim_walk_runner.py), or a problem.
"""

import json
import os
import shutil
import sys
import traceback

import numpy as np

import shim_walk_runner as walk
from zerlo._zerlo import Zerlo

# In a step n, (rename k, allocation m) is k * SPAN + m.
SPAN = 1000
STEP_SECONDS = 60
REPLACED = "was replaced since it was opened; open it again"


def build(root, codec):
    store = Zerlo.create(root, codec=codec)
    for i in range(4):
        view = store.create_dataset(f"d{i}")
        view.define_array("x", "int64", ["i"], [4], chunk_shape=[2])
        view.write_array("x", [0], np.arange(4, dtype=np.int64) + 10 * i)
        view.set_attribute("k", i)
        view.set_array_attribute("x", "unit", f"u{i}")
    store.flush()
    store.delete_dataset("d1")
    store.flush()
    store.close()


def values(store):
    """Each live dataset's "x", by name (or the read's exception as text)."""
    return {
        name: walk.answer(lambda: store.open_dataset(name).read_array("x"))
        for name in store.list_datasets()
    }


def pruning(store):
    """Each live dataset's row of a pruning query naming its columns, by name."""
    return walk.pruning_rows(store, arrays=["x"], global_attrs=["k"], array_attrs=[("x", "unit")])


def pruning_or_refused(store, refusal):
    """pruning(), or "refused" when the query is refused with a RuntimeError holding `refusal`."""
    try:
        return pruning(store)
    except RuntimeError as e:
        if refusal not in str(e):
            raise
        return "refused"


def check_same(store, before, pruned):
    """None when the object, a fresh one and both after a flush answer as the module text says;
    else the problem."""
    if values(store) != before:
        return f"values: {walk.diff(before, values(store))}"
    got = pruning_or_refused(store, "pruning index is stale")
    if got not in ("refused", pruned):
        return f"pruning: {walk.diff(pruned, got)}"
    fresh = Zerlo.open(LOCATION(ROOT))
    if values(fresh) != before:
        return f"fresh values: {walk.diff(before, values(fresh))}"
    got = pruning_or_refused(fresh, "pruning index")
    if got not in ("refused", pruned):
        return f"fresh pruning: {walk.diff(pruned, got)}"
    store.flush()
    for who, answering in (("flushed", store), ("fresh after the flush", Zerlo.open(LOCATION(ROOT)))):
        if values(answering) != before:
            return f"{who} values: {walk.diff(before, values(answering))}"
        if pruning(answering) != pruned:
            return f"{who} pruning: {walk.diff(pruned, pruning(answering))}"
    return None


def check_second(store, before):
    """None when every read of the object after another object's compaction answers its own
    values or refuses as a read of a replaced object; else the problem."""
    other = Zerlo.open(LOCATION(ROOT))
    other.delete_dataset("d0")
    other.open_dataset("d2").write_array("x", [0], np.full(4, -5, dtype=np.int64))
    other.compact()
    for name, want in before.items():
        got = walk.answer(lambda: store.open_dataset(name).read_array("x"))
        if got != want and not (isinstance(got, str) and got.startswith("RuntimeError")
                                and REPLACED in got):
            return f"read {name}: {str(got)[:300]} for {str(want)[:300]}"
    return None


def step(n, report):
    store = Zerlo.open(LOCATION(ROOT))
    before = values(store)
    pruned = pruning(store)
    walk.SHIM.zerlo_shim_arm_after_rename(n // SPAN, n % SPAN)
    error = None
    try:
        store.compact()
    except BaseException as e:  # noqa: BLE001 - every outcome is told
        error = e
    walk.disarm()

    def told(outcome):
        os.write(report, json.dumps([n, outcome]).encode() + b"\n")

    if error is None:
        return told("ok")
    if not isinstance(error, MemoryError):
        if STORE == "obstore" and "Generic LocalFileSystem error" in str(error):
            return told(f"obstore error: {str(error).splitlines()[0]}")
        return told(f"other: {type(error).__name__}: {error}")
    outcome = "memory" if str(error) else "bare"
    error = None
    try:
        problem = check_same(store, before, pruned) if VARIANT == "same" else check_second(
            store, before)
    except BaseException as e:  # noqa: BLE001
        problem = f"raised: {type(e).__name__}: {e}"
    return told(outcome if problem is None else f"{outcome}: {problem}")


def restore():
    shutil.rmtree(ROOT, ignore_errors=True)
    shutil.copytree(SOURCE, ROOT, copy_function=os.link)


def run_child(n):
    """Forks a child for step n (n = 0: counts the renames of an unfailed compaction)."""
    restore()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        err = os.open(os.path.join(WORK, "step.err"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(err, 2)
        code = 0
        try:
            if n == 0:
                store = Zerlo.open(LOCATION(ROOT))
                walk.arm(1 << 62, 0)
                store.compact()
                os.write(write_end, json.dumps([0, walk.SHIM.zerlo_shim_renames()]).encode())
                walk.disarm()
            else:
                step(n, write_end)
        except BaseException:  # noqa: BLE001
            os.write(write_end, json.dumps([n, "harness: " + traceback.format_exc()]).encode())
            code = 3
        os._exit(code)
    os.close(write_end)
    text, status, hung = walk.child_report(pid, read_end, STEP_SECONDS)
    if hung:
        return [n, f"hang: no outcome within {STEP_SECONDS} s"]
    with open(os.path.join(WORK, "step.err"), errors="replace") as f:
        said = f.read()
    if STORE == "obstore" and (os.WIFSIGNALED(status) or os.WEXITSTATUS(status) == 127):
        if walk.obstore_ended(said):
            return [n, "obstore abort"]
    if os.WIFSIGNALED(status):
        return [n, f"signal {os.WTERMSIG(status)}: {said.strip()[-300:]}"]
    if not text:
        return [n, f"exit {os.WEXITSTATUS(status)}"]
    return json.loads(text.splitlines()[0])


def main():
    global STORE, VARIANT, WORK, ROOT, SOURCE, LOCATION
    STORE, codec, VARIANT, WORK, steps = sys.argv[1:6]
    ROOT = os.path.join(WORK, "store")
    SOURCE = os.path.join(WORK, "pristine")
    LOCATION = walk.local_location if STORE == "local" else walk.obstore_location
    build(SOURCE, codec)
    walk.read_only(SOURCE)
    _, renames = run_child(0)
    if steps == "all":
        ms = range(1, 81)
    else:
        ms = sorted({int(s) for s in steps.split(",")})
    out = [run_child(k * SPAN + m) for k in range(1, renames + 1) for m in ms]
    print(json.dumps({"count": renames, "steps": out}))


if __name__ == "__main__":
    main()
