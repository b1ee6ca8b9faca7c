"""Calls under an address-space cap a little above what the process maps: each ends in success
or a MemoryError with a text of docs/exceptions.md's table, never a signal, an abort or
another exception, and the same object stores everything once memory is given back.

Three scenarios, each run in child processes (RLIMIT_AS set above the child's own map):

- flush: an array of N float64 written and not flushed, after F small Python functions were
  defined (which moves the heap); flushes capped at +a, then +b MiB (each cap above what the
  process maps at that moment), then an uncapped flush; a new process reads the array back.
  Cases: 5,000,000 at +8 then +8 and at +4 then +16; 1,000,000 at +8; 2,000,000 at +16; each
  after 0, 80, 160 and 320 functions.
- compact: a store of 3,000 datasets with attributes and a small array each, plus one
  2048 x 2048 float32 array in 512 x 512 chunks, flushed; 200 new datasets pending; compact()
  capped at +0, +4, +8, +12, +16 MiB, ten times each; then a flush with room, and a new process
  reads every dataset back.
- open: Zerlo.open (a one-dataset store) and Zerlo.create as the first call of a process,
  capped at +0 ... +64 MiB: MemoryError; then the same call with the cap lifted succeeds.

Baseline, measured in the same run: each scenario's call without a cap (its time).

    PYTHONPATH=build/release/python-package python bench/memory_caps_bench.py \
        [--scenarios flush,compact,open] [--repeats 10] [--compact-caps 0,4,8,12,16] [--jobs 3]
"""

import argparse
import collections
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

from flush_memory_bench import TEXTS as PASS_TEXTS
from flush_memory_bench import THREAD

HELPERS = textwrap.dedent(
    r"""
    import json, resource, sys, time
    import numpy as np
    from zerlo._zerlo import Zerlo

    MIB = 1 << 20
    args = json.loads(sys.argv[1])
    SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)

    def mapped():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

    def cap(mib):
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + mib * MIB, HARD))

    def lift():
        resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))

    def outcome(call):
        t0 = time.perf_counter()
        try:
            call()
            return [None, None, time.perf_counter() - t0]
        except BaseException as e:
            return [type(e).__name__, str(e), time.perf_counter() - t0]
    """
)

FLUSH_CHILD = HELPERS + textwrap.dedent(
    r"""
    for i in range(args["functions"]):
        exec(f"def f{i}(x):\n    return x + {i}")
    store = Zerlo.create(args["root"])
    view = store.create_dataset("x")
    view.define_array("x", "float64", ["i"], [args["n"]])
    view.write_array("x", [0], np.arange(args["n"], dtype=np.float64))
    del view
    out = {"capped": []}
    for mib in args["caps"]:
        if mib is not None:
            cap(mib)
        out["capped"].append(outcome(store.flush))
        lift()
    out["free"] = outcome(store.flush)
    print(json.dumps(out))
    """
)

FLUSH_READER = HELPERS + textwrap.dedent(
    r"""
    got = Zerlo.open(args["root"]).open_dataset("x").read_array("x")
    print(json.dumps(bool((got == np.arange(args["n"], dtype=np.float64)).all())))
    """
)

COMPACT_COMMON = textwrap.dedent(
    r"""
    def attributes(i):
        return {"n": i, "name": f"dataset {i}", "ratio": i / 7.0, "hex": f"{i:08x}"}

    def small(i):
        return np.arange(i, i + 16, dtype=np.int32)

    def big():
        return np.random.default_rng(7).random((2048, 2048), dtype=np.float32)

    def add(store, first, last):
        for i in range(first, last):
            view = store.create_dataset(f"d{i:05d}")
            for key, value in attributes(i).items():
                view.set_attribute(key, value)
            view.define_array("a", "int32", ["t"], [16])
            view.write_array("a", [0], small(i))
            del view
    """
)

COMPACT_BUILD = HELPERS + COMPACT_COMMON + textwrap.dedent(
    r"""
    store = Zerlo.create(args["root"])
    add(store, 0, 3000)
    view = store.create_dataset("big")
    view.define_array("f", "float32", ["y", "x"], [2048, 2048], [512, 512])
    view.write_array("f", [0, 0], big())
    del view
    store.flush()
    """
)

COMPACT_CHILD = HELPERS + COMPACT_COMMON + textwrap.dedent(
    r"""
    store = Zerlo.open(args["root"])
    add(store, 3000, 3200)
    out = {}
    if args["cap"] is not None:
        cap(args["cap"])
    out["capped"] = outcome(store.compact)
    lift()
    out["free"] = outcome(store.flush)
    print(json.dumps(out))
    """
)

COMPACT_READER = HELPERS + COMPACT_COMMON + textwrap.dedent(
    r"""
    store = Zerlo.open(args["root"])
    wrong = []
    names = store.list_datasets()
    if sorted(names) != sorted([f"d{i:05d}" for i in range(3200)] + ["big"]):
        wrong.append(f"{len(names)} datasets listed")
    bad = 0
    for i in range(3200):
        view = store.open_dataset(f"d{i:05d}")
        if {k: view.get_attribute(k) for k in attributes(i)} != attributes(i):
            bad += 1
        elif not (view.read_array("a") == small(i)).all():
            bad += 1
        del view
    if bad:
        wrong.append(f"{bad} datasets read wrong")
    if not (store.open_dataset("big").read_array("f") == big()).all():
        wrong.append("the big array reads wrong")
    print(json.dumps(wrong))
    """
)

OPEN_CHILD = HELPERS + textwrap.dedent(
    r"""
    def call():
        if args["op"] == "open":
            return Zerlo.open(args["root"])
        return Zerlo.create(args["root"])

    if args["cap"] is not None:
        cap(args["cap"])
    out = {"capped": outcome(call)}
    lift()
    out["free"] = outcome(call)
    print(json.dumps(out))
    """
)

OPEN_BUILD = HELPERS + textwrap.dedent(
    r"""
    store = Zerlo.create(args["root"])
    store.create_dataset("only").set_attribute("k", 1)
    store.flush()
    """
)

# docs/exceptions.md's texts of a call that memory cannot serve: those of a flush or
# compaction, and those of an opening.
TEXTS = PASS_TEXTS + [
    re.compile(p + THREAD + "$")
    for p in (
        r"out of memory starting the worker pool of \d+ threads",
        r"out of memory loading the catalogue (from \d+ bytes|of \d+ datasets)",
    )
]


def in_table(failure):
    kind, text = failure[0], failure[1]
    return kind is None or (kind == "MemoryError" and any(p.match(text) for p in TEXTS))


def python(code, args):
    return subprocess.run(
        [sys.executable, "-c", code, json.dumps(args)], capture_output=True, text=True,
        timeout=600,
    )


def ended(child):
    """The problem of a child that did not end well, or None."""
    if child.returncode == 0:
        return None
    why = f"signal {-child.returncode}" if child.returncode < 0 else f"exit {child.returncode}"
    return f"{why}: {child.stderr.strip()[-300:]}"


def shape(failure):
    return "ok" if failure[0] is None else f"{failure[0]}: {re.sub(r'[0-9]+', 'N', failure[1])}"


def run_capped(code, args, result, what, several=False):
    """Runs the child `code`, whose capped calls (a list of them when `several`) and call with
    room it reports, into `result`; whether it ended well and its call with room succeeded."""
    child = python(code, args)
    if (problem := ended(child)) is not None:
        result["problems"].append(problem)
        return False
    out = json.loads(child.stdout.strip().splitlines()[-1])
    capped = out["capped"] if several else [out["capped"]]
    result["outcomes"] = [shape(o) for o in capped]
    result["seconds"] = capped[0][2]
    for o in capped:
        if not in_table(o):
            result["problems"].append(f"capped {what} raised {o[0]}: {o[1]!r}")
    if out["free"][0] is not None:
        result["problems"].append(f"{what} with room raised {out['free'][:2]}")
        return False
    return True


def run_flush(n, caps, functions, scratch):
    root = tempfile.mkdtemp(dir=scratch)
    try:
        args = {"root": os.path.join(root, "s"), "n": n, "caps": caps, "functions": functions}
        result = {"key": (n, tuple(caps), functions), "problems": [], "outcomes": []}
        if not run_capped(FLUSH_CHILD, args, result, "flush", several=True):
            return result
        reader = python(FLUSH_READER, args)
        if (problem := ended(reader)) is not None or json.loads(reader.stdout) is not True:
            result["problems"].append(f"read back: {problem or 'values differ'}")
        return result
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run_compact(built, cap, scratch):
    root = tempfile.mkdtemp(dir=scratch)
    try:
        store = os.path.join(root, "s")
        shutil.copytree(built, store)
        args = {"root": store, "cap": cap}
        result = {"key": cap, "problems": [], "outcomes": []}
        if not run_capped(COMPACT_CHILD, args, result, "compact"):
            return result
        reader = python(COMPACT_READER, args)
        if (problem := ended(reader)) is not None:
            result["problems"].append(f"reader: {problem}")
        else:
            result["problems"] += json.loads(reader.stdout)
        return result
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run_open(op, built, cap, scratch):
    root = tempfile.mkdtemp(dir=scratch)
    try:
        store = os.path.join(root, "s")
        if op == "open":
            shutil.copytree(built, store)
        args = {"root": store, "cap": cap, "op": op}
        result = {"key": (op, cap), "problems": [], "outcomes": []}
        run_capped(OPEN_CHILD, args, result, op)
        return result
    finally:
        shutil.rmtree(root, ignore_errors=True)


def report(title, results, baseline):
    print(f"\n{title}")
    if baseline is not None:
        print(f"  baseline without a cap: {baseline.get('seconds', 0):.2f} s, "
              f"problems: {baseline['problems'] or 'none'}")
    by_key = collections.defaultdict(collections.Counter)
    for r in results:
        for i, o in enumerate(r["outcomes"] or ["(no outcome)"]):
            by_key[(r["key"], i)][o] += 1
        for p in r["problems"]:
            by_key[(r["key"], "problem")][p[:160]] += 1
    for (key, i), counts in by_key.items():
        label = f"{key} capped call {i + 1}" if i != "problem" else f"{key} PROBLEM"
        for text, count in counts.most_common():
            print(f"  {label}: {count} x {text[:150]}")
    bad = [r for r in results if r["problems"]]
    died = [r for r in results if any(p.startswith(("signal", "exit")) for p in r["problems"])]
    print(f"  {len(results)} runs, {len(bad)} with problems, {len(died)} of them ended the process")
    return len(bad) + (1 if baseline is not None and baseline["problems"] else 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenarios", default="flush,compact,open")
    parser.add_argument("--repeats", type=int, default=10, help="compactions per cap")
    parser.add_argument("--compact-caps", default="0,4,8,12,16", help="MiB, comma-separated")
    parser.add_argument("--jobs", type=int, default=3)
    args = parser.parse_args()
    scenarios = args.scenarios.split(",")
    caps = [int(c) for c in args.compact_caps.split(",")]
    scratch = tempfile.mkdtemp(prefix="zerlo-memory-caps-")
    bad = 0
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            if "flush" in scenarios:
                cases = [(5_000_000, [8, 8]), (5_000_000, [4, 16]), (1_000_000, [8]),
                         (2_000_000, [16])]
                base = pool.submit(run_flush, 5_000_000, [None], 0, scratch)
                runs = [pool.submit(run_flush, n, caps, f, scratch)
                        for n, caps in cases for f in (0, 80, 160, 320)]
                bad += report("flush: (float64 elements, caps in MiB, functions defined)",
                              [r.result() for r in runs], base.result())
            if "compact" in scenarios:
                built = os.path.join(scratch, "compact-built")
                if (problem := ended(python(COMPACT_BUILD, {"root": built}))) is not None:
                    print(f"building the compaction store failed: {problem}")
                    return 1
                base = pool.submit(run_compact, built, None, scratch)
                runs = [pool.submit(run_compact, built, cap, scratch)
                        for cap in caps for _ in range(args.repeats)]
                bad += report("compact: (cap in MiB), 3,000 datasets + 200 pending + 2048x2048",
                              [r.result() for r in runs], base.result())
            if "open" in scenarios:
                built = os.path.join(scratch, "open-built")
                if (problem := ended(python(OPEN_BUILD, {"root": built}))) is not None:
                    print(f"building the store to open failed: {problem}")
                    return 1
                base = pool.submit(run_open, "open", built, None, scratch)
                runs = [pool.submit(run_open, op, built, cap, scratch)
                        for op in ("open", "create") for cap in range(0, 65, 8)]
                bad += report("open/create as the first call: (call, cap in MiB)",
                              [r.result() for r in runs], base.result())
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"\n{bad} runs with problems")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
