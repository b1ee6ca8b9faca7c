"""Stores whose datasets carry about ten attributes each: per-call costs that should not follow
the store, the phases of a large store against the same store without widened and conflicting
keys, and the memory of opening one.

    python bench/attribute_rich_bench.py [--sizes A B] [--large N] [--open-sizes S L]
                                         [--calls C] [--skip-calls] [--skip-phases]
                                         [--skip-open]

Each dataset sets ten attributes: a shared string, an int, a bool, "level" (int64 in even rows,
float64 in odd ones: a widened key), a key of its own ("note_<i>"), a 264-character key, a
timestamp, "mixed" (a string in the middle row, an int everywhere else: a conflicting key,
accepted under the default policy "warn"), a float and a second string; every tenth dataset
also defines a 4-element float32 array with an attribute of its own. Stores are flushed after
building.

- per call, stores of A and B datasets (2,000 and 16,000), C calls spread over the rows, the
  mean per call at B against A (target <= 2 each):
  set_attribute of "mixed" (an int, where the middle row holds a string);
  delete_dataset of datasets holding "level" as int64 or float64;
  create_dataset of names deleted since the last flush (the median call beside each);
- phases, N datasets (50,000): build, flush, churn (delete 11% spread over the rows, then
  create half of them again with their attributes), flush, reopen, compact, each against the
  same store without the widened and the conflicting key (target <= 2 each; the churn also
  under 5 s);
- opening, in a fresh process, a store of S datasets (20,000) with ten shared keys (the long key
  made a short one, and a tenth shared key added: eleven small keys) and a key of each
  dataset's own: the peak resident
  memory the open adds, against the same store without the own key (target <= 5), and its
  time; the same at L datasets (150,000; target: peak <= 1 GiB), and then, in one process
  under a 4 GB address-space limit, two store objects on it and a compaction through one of
  them.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np

from zerlo import _zerlo

LONG_KEY = "k" * 264
SMALL = np.arange(4, dtype=np.float32)
GiB = 1024**3


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def decorate(view, i, n, rich=True, own=True, arrays=True, long_key=True, extra=False):
    """The attributes of dataset i of n; `rich` adds the widened and the conflicting key's
    other types; without `long_key` the 264-character key is a short one; `extra` adds a
    tenth shared key."""
    view.set_attribute("site", "north")
    view.set_attribute("count", i)
    view.set_attribute("ok", i % 2 == 0)
    view.set_attribute("level", i + 0.5 if rich and i % 2 else i)
    if own:
        view.set_attribute(f"note_{i}", "own")
    view.set_attribute(LONG_KEY if long_key else "id", i)
    view.set_attribute("when", 1_700_000_000_000_000_000 + i, dtype="timestamp_ns")
    view.set_attribute("mixed", "text" if rich and i == n // 2 else i)
    view.set_attribute("scale", 0.5)
    view.set_attribute("tag", "t")
    if extra:
        view.set_attribute("unit", "m")
    if arrays and i % 10 == 0:
        view.define_array("x", "float32", ["t"], [4], [4])
        view.write_array("x", [0], SMALL)
        view.set_array_attribute("x", f"units_{i}", "m")


def build(path, n, **kw):
    store = _zerlo.Zerlo.create(str(path))
    for i in range(n):
        decorate(store.create_dataset(f"ds{i}"), i, n, **kw)
    return store


def spread(n, count, skip=(), offset=1):
    step = max(1, n // count)
    return [i for i in range(offset, n, step) if i not in skip][:count]


def timed(calls):
    """(mean, median) seconds of the calls, each a function of no arguments."""
    times = []
    for call in calls:
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return sum(times) / len(times), float(np.median(times))


def per_call(path, n, calls):
    """(mean, median) seconds per call of the three calls, in a flushed store of n datasets."""
    store = build(path, n)
    store.flush()
    out = {}
    rows = spread(n, calls, skip={n // 2})
    views = [store.open_dataset(f"ds{i}") for i in rows]
    out["set_attribute (str/int key)"] = timed(
        [lambda v=v, i=i: v.set_attribute("mixed", i + 1) for i, v in zip(rows, views)])
    del views
    # The values just set are flushed first: a deletion also drops what is buffered for the
    # dataset, which is measured apart from the catalogue.
    store.flush()
    out["delete_dataset (widened key)"] = timed(
        [lambda i=i: store.delete_dataset(f"ds{i}") for i in rows])
    store.flush()
    # Deleted since the last flush, then created again.
    others = spread(n, calls, skip=set(rows) | {n // 2}, offset=2)
    for i in others:
        store.delete_dataset(f"ds{i}")
    out["create_dataset (re-used name)"] = timed(
        [lambda i=i: store.create_dataset(f"ds{i}") for i in others])
    return out


def phases(path, n, rich):
    out = {}
    t0 = time.perf_counter()
    store = build(path, n, rich=rich)
    out["build"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    store.flush()
    out["flush"] = time.perf_counter() - t0
    gone = spread(n, n * 11 // 100, skip={n // 2})
    t0 = time.perf_counter()
    for i in gone:
        store.delete_dataset(f"ds{i}")
    for i in gone[::2]:
        decorate(store.create_dataset(f"ds{i}"), i, n, rich=rich)
    out["churn"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    store.flush()
    out["flush after churn"] = time.perf_counter() - t0
    del store
    t0 = time.perf_counter()
    store = _zerlo.Zerlo.open(str(path))
    out["reopen"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    store.compact()
    out["compact"] = time.perf_counter() - t0
    return out


CHILD = textwrap.dedent(
    """
    import resource, sys, time
    from zerlo import _zerlo

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    path, mode = sys.argv[1], sys.argv[2]
    if mode == "open":
        before = status("VmRSS")
        t0 = time.perf_counter()
        store = _zerlo.Zerlo.open(path)
        took = time.perf_counter() - t0
        print(before, status("VmHWM"), status("VmRSS"), took)
    else:
        limit = int(sys.argv[3])
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        t0 = time.perf_counter()
        a = _zerlo.Zerlo.open(path)
        b = _zerlo.Zerlo.open(path)
        b.compact()
        print(status("VmHWM"), time.perf_counter() - t0)
    """
)


def child(*args):
    done = subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], capture_output=True,
                          text=True)
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1:] or [f"exit {done.returncode}"]
    return [float(x) for x in done.stdout.split()], None


def open_store(path, n, own):
    store = build(path, n, rich=False, own=own, arrays=False, long_key=False, extra=True)
    store.flush()
    del store
    meta = max(f.stat().st_size for f in Path(path).glob("zerlo.*"))
    (before, peak, after, took), _ = child(path, "open")
    return {"file": meta, "peak": peak - before, "held": after - before, "time": took}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs=2, default=[2_000, 16_000])
    parser.add_argument("--large", type=int, default=50_000)
    parser.add_argument("--open-sizes", type=int, nargs=2, default=[20_000, 150_000])
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--skip-calls", action="store_true")
    parser.add_argument("--skip-phases", action="store_true")
    parser.add_argument("--skip-open", action="store_true")
    args = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as root:
        root = Path(root)
        if not args.skip_calls:
            small, large = args.sizes
            a = per_call(root / "calls_a", small, args.calls)
            b = per_call(root / "calls_b", large, args.calls)
            for name in a:
                rows.append((f"{name}: {large:,} vs {small:,}", b[name][0], a[name][0], 2.0))
                rows.append((f"  median call: {large:,} vs {small:,}", b[name][1], a[name][1],
                             None))
            print(f"per-call figures done; load {load()}", flush=True)
        if not args.skip_phases:
            n = args.large
            rich = phases(root / "rich", n, True)
            shutil.rmtree(root / "rich")
            plain = phases(root / "plain", n, False)
            shutil.rmtree(root / "plain")
            for name in rich:
                rows.append((f"{name}, {n:,}: widened+conflicting vs not", rich[name],
                             plain[name], 2.0))
            print(f"churn of {n:,} datasets: {rich['churn']:.3f} s (target < 5); load {load()}",
                  flush=True)
        if not args.skip_open:
            s, big = args.open_sizes
            own = open_store(root / "own", s, True)
            plain = open_store(root / "plain", s, False)
            shutil.rmtree(root / "own")
            shutil.rmtree(root / "plain")
            rows.append((f"Zerlo.open peak memory, {s:,}: own key vs not", own["peak"],
                         plain["peak"], 5.0))
            rows.append((f"Zerlo.open time, {s:,}: own key vs not", own["time"], plain["time"],
                         None))
            print(f"{s:,} datasets with a key of their own: metadata file "
                  f"{own['file'] / 2**20:.1f} MiB, open {own['time']:.3f} s, peak "
                  f"+{own['peak'] / 2**20:.1f} MiB, held +{own['held'] / 2**20:.1f} MiB; "
                  f"without: file {plain['file'] / 2**20:.1f} MiB, open {plain['time']:.3f} s, "
                  f"peak +{plain['peak'] / 2**20:.1f} MiB", flush=True)
            t0 = time.perf_counter()
            path = root / "big"
            store = build(path, big, rich=False, own=True, arrays=False, long_key=False,
                          extra=True)
            store.flush()
            del store
            print(f"built and flushed {big:,} datasets in {time.perf_counter() - t0:.1f} s",
                  flush=True)
            meta = max(f.stat().st_size for f in path.glob("zerlo.*"))
            (before, peak, after, took), _ = child(path, "open")
            print(f"{big:,} datasets with a key of their own: metadata file "
                  f"{meta / 2**20:.1f} MiB, open {took:.2f} s, peak +{(peak - before) / 2**20:.0f}"
                  f" MiB (process {peak / 2**20:.0f} MiB; target <= 1024), held "
                  f"+{(after - before) / 2**20:.0f} MiB", flush=True)
            got, err = child(path, "two", 4 * 10**9)
            if got is None:
                print(f"two store objects and a compaction under a 4 GB limit: FAILED {err}")
            else:
                print(f"two store objects and a compaction under a 4 GB limit: fit, peak "
                      f"{got[0] / 2**20:.0f} MiB, {got[1]:.1f} s")

    print(f"{'measure':62} {'value':>14} {'baseline':>14} {'ratio':>6} {'target':>6}")
    for name, t, base, target in rows:
        shown = f"{target:6.2f}" if target else ""
        print(f"{name:62} {t:14.9f} {base:14.9f} {t / base:6.2f} {shown:>6}")
    print(f"load average: {load()}")


if __name__ == "__main__":
    main()
