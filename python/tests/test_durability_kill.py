"""Stops at random moments: a child process runs seeded operations on a local store and is
killed with SIGKILL, most often inside flush, compact, close or a `with` block's exit. The
store opened again reads every dataset wholly as of the last completed flush or wholly as of
the interrupted one, its statistics agree with its values, and the next flush keeps it so.

ZERLO_KILL_SEED sets the first seed (default 1) and ZERLO_KILL_SECONDS the budget (default 4).
A failure names the seed and the round."""

import json
import os
import random
import signal
import subprocess
import sys
import time

import numpy as np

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


if __name__ == "__main__":
    child(json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3]))
