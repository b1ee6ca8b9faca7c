"""Two writers on one S3 location (moto on 127.0.0.1): how often, and in how wide a window of
time, a flush is told success while a fresh reader does not get its values.

    python bench/writer_windows_bench.py [--race-trials N] [--offset-trials N] [--seconds S]
                                         [--seed K] [--only small|large] [--parts race,1,2]

Two store objects F and R, each with its own obstore handle, are opened on one store whose
dataset "d" holds int64 array "x"; both write the whole of "x" (different random values) and
flush, in two threads of this process. Every obstore call goes through a wrapper that logs it
(which writer, function, path, start and end) and can delay or hold it. The S3 server (moto's
ThreadedMotoServer) runs in a child process, so that it does not share this process's
interpreter lock. A "small" sidecar is 4 elements (32 bytes); a "large" one 1,200,000
elements (9.6 MB, above the 8 MiB from which a sidecar goes up in parts after a head request).

Part 1, race: both writers start after random pauses (0 to 1.5 flush durations, R's write of
"x" also after a random pause, so that it may open the file after F's sidecar is stored), and
each obstore call is delayed by 0 to 2 ms at random. Counted per trial: the outcome of each
flush (success, refusal by its text, other error) and what a fresh reader gets; a "wrong
success" is a flush told success whose values the reader does not get. Each wrong success is
put down to the window its request log shows (1: R removed F's sidecar after F's last check;
2: R's sidecar of that number completed its upload after F's last check), or reported with its
seed when neither.

Part 2, offsets: each window is set up and the two critical requests are released at a chosen
offset from each other, with no other delay:
- window 1: F's flush is held at its metadata write; R then writes "x" (opening the file, it
  finds F's sidecar above its catalogue's record, a leftover) and flushes, held at the head
  request of the metadata file that precedes its removal of leftovers (which one is found by a
  run without holds). R is released at time 0 and F's metadata write at time t, t uniform in
  [-D, D], D = 40 ms;
- window 2: both flushes are held at their first request on their sidecar (R's head request
  for a large sidecar, its conditional put for a small one; F's likewise); R is released at 0,
  F at t uniform in [-D, D], D = 40 ms for a small sidecar and 300 ms for a large one.
The width of a window is the length of the set of offsets t at which the flush is told success
wrongly, estimated as (wrong successes / trials) * 2D (with a 95 % Wilson interval), beside the
extent of the offsets seen wrong, and beside the baseline of the run: the durations of the
requests that bound the window (medians, from the request log).
"""

import argparse
import json
import math
import os
import random
import subprocess
import sys
import threading
import time
import uuid

import numpy as np
import obstore
from obstore.store import S3Store

from zerlo import _zerlo

Zerlo = _zerlo.Zerlo

S3_REGION = "us-east-1"
S3_KEY = "testing"
META = "zerlo.json"
CHANGED = "the store was changed by another store object since this one opened it"
EXISTS = "exists already: another writer stored it"
SIZES = {"small": 4, "large": 1_200_000}

SERVER = """
import sys
from moto.server import ThreadedMotoServer
server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
server.start()
host, port = server.get_host_and_port()
print("PORT", port, flush=True)
sys.stdin.readline()
server.stop()
"""


class Server:
    """moto's S3 server in a child process on 127.0.0.1."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            self.stop()
            raise RuntimeError("the S3 server did not start")
        self.endpoint = f"http://127.0.0.1:{int(line[1])}"
        import boto3

        self.client = boto3.client("s3", endpoint_url=self.endpoint, region_name=S3_REGION,
                                   aws_access_key_id=S3_KEY, aws_secret_access_key=S3_KEY)
        self.bucket = f"windows-{uuid.uuid4().hex[:12]}"
        self.client.create_bucket(Bucket=self.bucket)

    def handle(self, prefix):
        return S3Store(self.bucket, prefix=prefix, endpoint=self.endpoint, region=S3_REGION,
                       access_key_id=S3_KEY, secret_access_key=S3_KEY,
                       client_options={"allow_http": True, "timeout": "60s"})

    def stop(self):
        try:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=30)
        except Exception:  # noqa: BLE001 - the child is ended below in any case
            pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# --- Every obstore call through one wrapper ---


class Writer:
    """One store object's handle: its request log and what to do before each request."""

    def __init__(self, name):
        self.name = name
        self.log = []  # (function, path, start, end, error type or None)
        self.before = None  # called as before(function, path) ahead of each request

    def record(self, function, path, start, end, error):
        self.log.append((function, path, start, end, error))


WRITERS = {}  # id(handle) -> Writer, the handles kept alive in HANDLES
HANDLES = []
LOCK = threading.Lock()


def wrap(function):
    real = getattr(obstore, function)

    def call(store, path=None, *args, **kwargs):
        writer = WRITERS.get(id(store))
        if writer is None:
            return real(store, path, *args, **kwargs) if path is not None else real(
                store, *args, **kwargs)
        shown = path if isinstance(path, str) or path is None else ",".join(path)
        if writer.before is not None:
            writer.before(function, shown)
        start = time.perf_counter()
        error = None
        try:
            if path is None:
                return real(store, *args, **kwargs)
            return real(store, path, *args, **kwargs)
        except BaseException as e:
            error = type(e).__name__
            raise
        finally:
            writer.record(function, shown, start, time.perf_counter(), error)

    setattr(obstore, function, call)


for _function in ("put", "head", "get", "get_range", "get_ranges", "list",
                  "list_with_delimiter", "delete"):
    wrap(_function)


def writer_handle(server, prefix, name):
    handle = server.handle(prefix)
    writer = Writer(name)
    with LOCK:
        HANDLES.append(handle)
        WRITERS[id(handle)] = writer
    return handle, writer


# --- One store, two writers ---


def new_store(server, size, rng):
    """A new store under a fresh prefix: dataset "d", array "x" of `size` int64 elements, one
    chunk, committed. Returns the prefix and the stored values."""
    prefix = f"s{uuid.uuid4().hex[:12]}"
    values = rng.integers(-2**62, 2**62, size=size, dtype=np.int64)
    with Zerlo.create(server.handle(prefix), codec="none") as store:
        view = store.create_dataset("d")
        view.define_array("x", "i64", ["i"], [size], [size])
        view.write_array("x", [0], values)
    return prefix, values


def flush_outcome(store):
    """None when the flush is told success, else the kind of its failure."""
    try:
        store.flush()
        return None
    except RuntimeError as e:
        text = str(e)
        if CHANGED in text:
            return "refused (changed)"
        if EXISTS in text:
            return "refused (exists)"
        if "was replaced since it was opened" in text:
            return "refused (replaced)"
        return "error: " + text[:160]


def read_back(server, prefix, candidates):
    """The name among `candidates` (name -> values) whose values a fresh reader gets for "x",
    "other" when none, or the error text."""
    try:
        got = Zerlo.open(server.handle(prefix)).open_dataset("d").read_array("x")
    except Exception as e:  # noqa: BLE001 - the outcome is what is counted
        return "error: " + str(e)[:160]
    for name, values in candidates.items():
        if np.array_equal(got, values):
            return name
    return "other"


def is_sidecar(path):
    return path is not None and path.startswith("x/data.") and path.count(".") == 2


def last_check(log):
    """The end of the last request of a writer's log: a told-success flush ends with its
    checks."""
    return log[-1][3] if log else None


def classify(winner, loser):
    """Which window a wrong success of `winner` falls in, from both request logs."""
    checked = last_check(winner.log)
    mine = {p for f, p, *_ in winner.log if f == "put" and is_sidecar(p)}
    for function, path, start, end, error in loser.log:
        if function == "delete" and error is None and end > checked and any(
                p in path.split(",") for p in mine):
            return "1"
    for function, path, start, end, error in loser.log:
        if function == "put" and error is None and path in mine and end > checked:
            return "2"
    return "neither"


def two_writers(server, prefix):
    """Writers F and R on one prefix, each a store object on an S3 handle of its own."""
    writers, stores = {}, {}
    for name in "FR":
        handle, writers[name] = writer_handle(server, prefix, name)
        stores[name] = Zerlo.open(handle)
    return writers, stores


def writer_values(rng, size):
    """The values each writer writes over all of `x`."""
    return {n: rng.integers(-2**62, 2**62, size=size, dtype=np.int64) for n in "FR"}


# --- Part 1: the race ---


def race_trial(server, size, seed, spread, delay_ms):
    rng = np.random.default_rng(seed)
    pick = random.Random(seed)
    prefix, initial = new_store(server, size, rng)
    values = writer_values(rng, size)
    writers, stores = two_writers(server, prefix)
    for name in "FR":
        own = random.Random(pick.random())

        def delay(function, path, own=own):
            time.sleep(own.uniform(0, delay_ms) / 1000)

        writers[name].before = delay
    pauses = {n: (pick.uniform(0, spread), pick.uniform(0, spread)) for n in "FR"}
    outcome = {}

    def run(name):
        time.sleep(pauses[name][0])
        stores[name].open_dataset("d").write_array("x", [0], values[name])
        time.sleep(pauses[name][1])
        outcome[name] = flush_outcome(stores[name])

    threads = [threading.Thread(target=run, args=(n,)) for n in "FR"]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    got = read_back(server, prefix, {"F": values["F"], "R": values["R"], "initial": initial})
    wrong = [n for n in "FR" if outcome.get(n) is None and got != n]
    windows = [classify(writers[n], writers["R" if n == "F" else "F"]) for n in wrong]
    return outcome, got, wrong, windows


def race(server, size_name, trials, deadline, seed0):
    size = SIZES[size_name]
    # The pauses span about one and a half flushes, measured once.
    rng = np.random.default_rng(seed0)
    prefix, _ = new_store(server, size, rng)
    timer = Zerlo.open(server.handle(prefix))
    timer.open_dataset("d").write_array("x", [0], np.arange(size, dtype=np.int64))
    start = time.perf_counter()
    timer.flush()
    spread = 1.5 * (time.perf_counter() - start)
    counts = {"trials": 0, "told success": 0, "refused": {}, "errors": {}, "read": {},
              "wrong success": 0, "by window": {}, "unexplained seeds": []}
    for trial in range(trials):
        if time.monotonic() > deadline:
            break
        seed = seed0 * 1_000_003 + trial
        outcome, got, wrong, windows = race_trial(server, size, seed, spread, 2.0)
        counts["trials"] += 1
        for result in outcome.values():
            if result is None:
                counts["told success"] += 1
            elif result.startswith("refused"):
                counts["refused"][result] = counts["refused"].get(result, 0) + 1
            else:
                counts["errors"][result] = counts["errors"].get(result, 0) + 1
        counts["read"][got] = counts["read"].get(got, 0) + 1
        counts["wrong success"] += len(wrong)
        for w in windows:
            counts["by window"][w] = counts["by window"].get(w, 0) + 1
            if w == "neither":
                counts["unexplained seeds"].append(seed)
    counts["spread ms"] = round(spread * 1000, 1)
    return counts


# --- Part 2: offsets ---


class Gate:
    """Holds the first request of a writer that `matches(function, path)` accepts until
    `open(at)`, with `at` a perf_counter time to release it at."""

    def __init__(self, matches):
        self.matches = matches
        self.arrived = threading.Event()
        self.released = threading.Event()
        self.at = None
        self.used = False

    def __call__(self, function, path):
        if self.used or not self.matches(function, path):
            return
        self.used = True
        self.arrived.set()
        assert self.released.wait(timeout=120), "a held request was never released"
        while time.perf_counter() < self.at:  # a busy wait: sleeps are too coarse
            pass

    def open(self, at):
        self.at = at
        self.released.set()


released_at = 0.0  # when release_both last released R


def release_both(gates, offset):
    """Releases R's gate at 'now' and F's at 'now + offset' (seconds; negative: before R's)."""
    global released_at
    now = time.perf_counter() + 0.002
    released_at = now + max(0.0, -offset)
    gates["R"].open(released_at)
    gates["F"].open(now + max(0.0, offset))


def window1_trial(server, size, seed, span):
    rng = np.random.default_rng(seed)
    offset = random.Random(seed).uniform(-span, span)
    prefix, initial = new_store(server, size, rng)
    values = writer_values(rng, size)
    writers, stores = two_writers(server, prefix)
    gates = {"F": Gate(lambda f, p: f == "put" and p == META)}
    writers["F"].before = gates["F"]
    stores["F"].open_dataset("d").write_array("x", [0], values["F"])
    outcome = {}
    f_thread = threading.Thread(target=lambda: outcome.__setitem__("F",
                                                                   flush_outcome(stores["F"])))
    f_thread.start()
    assert gates["F"].arrived.wait(timeout=120)
    # R opens the file now: F's sidecar is above R's record, a leftover.
    stores["R"].open_dataset("d").write_array("x", [0], values["R"])
    # R's flush: its head request of the metadata file just before the removal.
    heads = []

    def r_before(function, path):
        if function == "head" and path == META:
            heads.append(1)
        if len(heads) == expected_head and function == "head" and path == META:
            gates["R"](function, path)

    gates["R"] = Gate(lambda f, p: True)
    writers["R"].before = r_before
    r_thread = threading.Thread(target=lambda: outcome.__setitem__("R",
                                                                   flush_outcome(stores["R"])))
    r_thread.start()
    assert gates["R"].arrived.wait(timeout=120)
    release_both(gates, offset)
    f_thread.join(timeout=300)
    r_thread.join(timeout=300)
    got = read_back(server, prefix, {"F": values["F"], "R": values["R"], "initial": initial})
    wrong = [n for n in "FR" if outcome.get(n) is None and got != n]
    return offset, outcome, got, wrong, writers


# Which of R's head requests of the metadata file precedes its removal, found by a trial run
# without gates (set by calibrate_window1).
expected_head = 1


def calibrate_window1(server, size):
    """Runs window 1 without holding R, and returns the number (1-based) of R's head request
    of the metadata file that comes last before its removal of F's sidecar, with R's log."""
    global expected_head
    expected_head = 10**9  # never held
    rng = np.random.default_rng(1)
    prefix, _ = new_store(server, size, rng)
    writers, stores = two_writers(server, prefix)
    gate = Gate(lambda f, p: f == "put" and p == META)
    writers["F"].before = gate
    stores["F"].open_dataset("d").write_array("x", [0], np.ones(size, dtype=np.int64))
    t = threading.Thread(target=lambda: flush_outcome(stores["F"]))
    t.start()
    assert gate.arrived.wait(timeout=120)
    stores["R"].open_dataset("d").write_array("x", [0], np.full(size, 2, dtype=np.int64))
    r_log_start = len(writers["R"].log)
    r = flush_outcome(stores["R"])
    gate.open(time.perf_counter())
    t.join(timeout=300)
    log = writers["R"].log[r_log_start:]
    heads = 0
    found = None
    for function, path, *_ in log:
        if function == "head" and path == META:
            heads += 1
        if function == "delete":
            found = heads
            break
    if found is None:
        raise RuntimeError(f"R removed no leftover (its flush: {r}): {log}")
    expected_head = found
    return found, [(f, p) for f, p, *_ in log]


def window2_trial(server, size, seed, span):
    rng = np.random.default_rng(seed)
    offset = random.Random(seed).uniform(-span, span)
    prefix, initial = new_store(server, size, rng)
    values = writer_values(rng, size)
    writers, stores, gates = {}, {}, {}
    for name in "FR":
        handle, writers[name] = writer_handle(server, prefix, name)
        stores[name] = Zerlo.open(handle)
        stores[name].open_dataset("d").write_array("x", [0], values[name])
        gates[name] = Gate(lambda f, p: f in ("head", "put") and is_sidecar(p))
        writers[name].before = gates[name]
    outcome = {}
    threads = [threading.Thread(target=lambda n=n: outcome.__setitem__(n,
                                                                       flush_outcome(stores[n])))
               for n in "FR"]
    for t in threads:
        t.start()
    for name in "FR":
        assert gates[name].arrived.wait(timeout=120)
    release_both(gates, offset)
    for t in threads:
        t.join(timeout=300)
    got = read_back(server, prefix, {"F": values["F"], "R": values["R"], "initial": initial})
    wrong = [n for n in "FR" if outcome.get(n) is None and got != n]
    return offset, outcome, got, wrong, writers


def wilson(k, n, z=1.96):
    if n == 0:
        return (0.0, 0.0)
    p = k / n
    d = 1 + z * z / n
    c = p + z * z / (2 * n)
    r = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n))
    return (max(0.0, (c - r) / d), min(1.0, (c + r) / d))


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if xs else float("nan")


def durations(writers_list, name, pick):
    """Median of pick(log) over the logs of writer `name` (seconds -> ms), skipping None."""
    got = [pick(w[name].log) for w in writers_list]
    got = [g for g in got if g is not None]
    return round(median(got) * 1000, 2) if got else None


def span_between(log, first, last):
    """From the start of the first request `first(f, p)` accepts to the end of the last one
    `last(f, p)` accepts after it."""
    start = next((s for f, p, s, e, _ in log if first(f, p)), None)
    if start is None:
        return None
    ends = [e for f, p, s, e, _ in log if last(f, p) and s >= start]
    return ends[-1] - start if ends else None


def offsets(server, window, size_name, trials, deadline, seed0, span):
    size = SIZES[size_name]
    trial_fn = window1_trial if window == 1 else window2_trial
    result = {"trials": 0, "wrong": 0, "wrong offsets ms": [], "by window": {},
              "unexplained seeds": [], "outcomes": {}, "read": {},
              "span ms": round(span * 1000, 2)}
    logs = []
    for trial in range(trials):
        if time.monotonic() > deadline:
            break
        seed = seed0 * 1_000_003 + trial
        offset, outcome, got, wrong, writers = trial_fn(server, size, seed, span)
        result["trials"] += 1
        key = f"F {outcome.get('F') or 'success'} / R {outcome.get('R') or 'success'}"
        result["outcomes"][key] = result["outcomes"].get(key, 0) + 1
        result["read"][got] = result["read"].get(got, 0) + 1
        if wrong:
            result["wrong"] += 1
            result["wrong offsets ms"].append(round(offset * 1000, 2))
            for name in wrong:
                w = classify(writers[name], writers["R" if name == "F" else "F"])
                result["by window"][w] = result["by window"].get(w, 0) + 1
                if w == "neither":
                    result["unexplained seeds"].append(seed)
        logs.append(writers)
    n, k = result["trials"], result["wrong"]
    low, high = wilson(k, n)
    result["width ms"] = round(k / n * 2 * span * 1000, 2) if n else None
    result["width 95% ms"] = [round(low * 2 * span * 1000, 2), round(high * 2 * span * 1000, 2)]
    seen = result["wrong offsets ms"]
    result["wrong offsets ms"] = [min(seen), max(seen)] if seen else []
    # The baseline: the requests that bound the window, as the log shows them.
    if window == 1:
        result["F: metadata put to last check, ms"] = durations(
            logs, "F", lambda log: span_between(log, lambda f, p: f == "put" and p == META,
                                                lambda f, p: True))
        result["R: last metadata head to removal, ms"] = durations(
            logs, "R", lambda log: r_head_to_delete(log))
    else:
        result["R: first sidecar request to upload end, ms"] = durations(
            logs, "R", lambda log: span_between(log, lambda f, p: is_sidecar(p),
                                                lambda f, p: f == "put" and is_sidecar(p)))
        result["F: sidecar upload end to last check, ms"] = durations(
            logs, "F", lambda log: f_upload_to_check(log))
    return result


def r_head_to_delete(log):
    head = None
    for f, p, s, e, _ in log:
        if f == "head" and p == META:
            head = s
        if f == "delete" and head is not None:
            return e - head
    return None


def f_upload_to_check(log):
    ends = [e for f, p, s, e, _ in log if f == "put" and is_sidecar(p)]
    return log[-1][3] - ends[0] if ends else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--race-trials", type=int, default=300)
    parser.add_argument("--offset-trials", type=int, default=300)
    parser.add_argument("--seconds", type=float, default=60.0,
                        help="time limit of each part per size")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--only", choices=sorted(SIZES))
    parser.add_argument("--parts", default="race,1,2",
                        help="of race (part 1), 1 and 2 (part 2, each window): those to run")
    args = parser.parse_args()
    # Threads that wait for a moment to release a request hand the interpreter lock over
    # within 0.1 ms rather than the default 5 ms.
    sys.setswitchinterval(0.0001)
    server = Server()
    report = {"machine": f"{os.cpu_count()} logical CPUs, {os.uname().sysname} "
                         f"{os.uname().release}, Python {sys.version.split()[0]}",
              "command": " ".join([os.path.basename(sys.executable)] + sys.argv)}
    try:
        for size_name in [args.only] if args.only else sorted(SIZES, reverse=True):
            part = report.setdefault(size_name, {})
            deadline = time.monotonic() + args.seconds
            parts = args.parts.split(",")
            if "race" in parts:
                part["race"] = race(server, size_name, args.race_trials, deadline, args.seed)
                print(json.dumps({size_name: {"race": part["race"]}}), flush=True)
            if "1" in parts:
                _, sequence = calibrate_window1(server, SIZES[size_name])
                part["window 1 R sequence"] = " ".join(f"{f}:{p}" for f, p in sequence)
            for window in (1, 2):
                if str(window) not in parts:
                    continue
                span = 0.04 if window == 1 else (0.04 if size_name == "small" else 0.3)
                deadline = time.monotonic() + args.seconds
                part[f"window {window}"] = offsets(server, window, size_name,
                                                   args.offset_trials, deadline,
                                                   args.seed + window, span)
                print(json.dumps({size_name: {f"window {window}": part[f"window {window}"]}}),
                      flush=True)
    finally:
        server.stop()
    print(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
