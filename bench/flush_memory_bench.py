"""A flush or compaction under an address-space cap, then the same object's flush with room.

Each run is a child process that creates a local store, sets ten attributes (two of them under
200-byte keys) on each of 20,000 new datasets, caps its address space at what it maps plus a
given number of MiB, and runs flush() or compact(). Whatever fails must be a MemoryError whose
text is one docs/exceptions.md's table gives. The cap is then raised to 4 GB and the same
object flushes again, which must succeed. A second, fresh process opens the store and reads
every dataset and attribute back, and checks that the pruning index counts each key in every
dataset. A run that ends by a signal, raises anything else, or stores less fails.

Baseline, measured in the same run: the same flush or compaction without a cap (its time, and
what the process maps before it).

    PYTHONPATH=build/release/python-package python bench/flush_memory_bench.py \
        [--caps 0:200:2] [--ops flush,compact] [--datasets 20000] [--jobs 3]
"""

import argparse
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

ROOM = 4 << 30  # the cap of the flush that must succeed

COMMON = textwrap.dedent(
    r"""
    LONG_A = "long_" + "a" * 195
    LONG_B = "long_" + "b" * 195

    def attributes(i):
        # Ten attributes: kinds and values that differ from dataset to dataset, so that few
        # values are shared.
        return [
            ("shared", i),
            ("name", f"dataset number {i}"),
            ("ratio", i / 7.0),
            ("flag", i % 3 == 0),
            ("blob", i.to_bytes(4, "little") * 4),
            ("k5", i * 5),
            ("k6", -i),
            ("k7", f"{i:08x}"),
            (LONG_A, f"first long-keyed value of {i}"),
            (LONG_B, i * 11),
        ]
    """
)

CHILD = COMMON + textwrap.dedent(
    r"""
    import json, resource, sys, time
    from zerlo._zerlo import Zerlo

    args = json.loads(sys.argv[1])
    MIB = 1 << 20

    def mapped():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

    store = Zerlo.create(args["root"])
    for i in range(args["datasets"]):
        view = store.create_dataset(f"d{i:06d}")
        for key, value in attributes(i):
            view.set_attribute(key, value)
        del view

    out = {"mapped_mib": mapped() / MIB}
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if args["cap_mib"] is not None:
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + args["cap_mib"] * MIB, hard))
    t0 = time.perf_counter()
    try:
        getattr(store, args["op"])()
        out["first"] = None
    except MemoryError as e:
        out["first"] = ["MemoryError", str(e)]
    except BaseException as e:
        out["first"] = [type(e).__name__, str(e)]
    out["first_seconds"] = time.perf_counter() - t0
    resource.setrlimit(resource.RLIMIT_AS, (max(ROOM, mapped() + 64 * MIB), hard))
    try:
        store.flush()
        out["second"] = None
    except BaseException as e:
        out["second"] = [type(e).__name__, str(e)]
    print(json.dumps(out))
    """
).replace("ROOM", str(ROOM))

READER = COMMON + textwrap.dedent(
    r"""
    import json, sys
    from zerlo._zerlo import Zerlo

    args = json.loads(sys.argv[1])
    n = args["datasets"]
    store = Zerlo.open(args["root"])
    names = store.list_datasets()
    wrong = []
    if sorted(names) != [f"d{i:06d}" for i in range(n)]:
        wrong.append(f"{len(names)} datasets listed")
    missing = 0
    for i in range(n):
        view = store.open_dataset(f"d{i:06d}")
        for key, value in attributes(i):
            try:
                got = view.get_attribute(key)
            except KeyError:
                got = KeyError
            if got != value:
                missing += 1
        del view
    if missing:
        wrong.append(f"{missing} attributes missing or different")
    summaries = store.column_summaries()
    for key, _ in attributes(0):
        count = summaries.get(key, {}).get("present_count")
        if count != n:
            wrong.append(f"index counts {count} of {key[:12]}")
    print(json.dumps(wrong))
    """
)

# docs/exceptions.md's texts of a flush or compaction that memory cannot serve.
THREAD = r"( \(a thread could not start\))?"
TEXTS = [
    re.compile(p + THREAD + "$")
    for p in (
        r"out of memory storing \d+ pending attributes of \d+ datasets and arrays",
        r'out of memory opening array file "[^"]*" \(\d+ of \d+\)',
        r'out of memory (flushing|compacting) array file "[^"]*" of \d+ layers and \d+ pending'
        r" entries",
        r"out of memory (refreshing|writing) the pruning index of \d+ rows x \d+ columns",
        r"out of memory (encoding|writing) the catalogue of \d+ datasets",
        r"out of memory (flushing|compacting) the store of \d+ datasets",
    )
] + [
    re.compile(r"tavrin error: I/O error: cannot allocate \d+ bytes \([^)]*\) for .+$"),
    re.compile(
        r"tavrin error: I/O error: cannot start a thread for the upload of part \d+ \(\d+ bytes\)"
        r" of \S+/data\.\d+\.tv: .+$"
    ),
]


def in_table(text):
    return any(p.match(text) for p in TEXTS)


def python(code, args):
    return subprocess.run(
        [sys.executable, "-c", code, json.dumps(args)], capture_output=True, text=True
    )


def run(op, cap_mib, datasets, scratch):
    root = tempfile.mkdtemp(dir=scratch)
    try:
        args = {"root": os.path.join(root, "store"), "op": op, "cap_mib": cap_mib,
                "datasets": datasets}
        child = python(CHILD, args)
        result = {"op": op, "cap_mib": cap_mib, "problems": []}
        if child.returncode != 0:
            why = (f"signal {-child.returncode}" if child.returncode < 0
                   else f"exit {child.returncode}")
            result["problems"].append(f"{why}: {child.stderr.strip()[-300:]}")
            return result
        out = json.loads(child.stdout.strip().splitlines()[-1])
        result.update(out)
        first = out["first"]
        if first is not None and not (first[0] == "MemoryError" and in_table(first[1])):
            result["problems"].append(f"first pass raised {first[0]}: {first[1]!r}")
        if out["second"] is not None:
            result["problems"].append(f"second flush raised {out['second']}")
            return result
        reader = python(READER, args)
        if reader.returncode != 0:
            result["problems"].append(f"reader: {reader.stderr.strip()[-300:]}")
        else:
            result["problems"] += json.loads(reader.stdout)
        return result
    finally:
        shutil.rmtree(root, ignore_errors=True)


def caps_of(text):
    start, stop, step = (int(x) for x in text.split(":"))
    return list(range(start, stop + 1, step))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--caps", default="0:200:2", help="first:last:step, MiB above the map")
    parser.add_argument("--ops", default="flush,compact")
    parser.add_argument("--datasets", type=int, default=20_000)
    parser.add_argument("--jobs", type=int, default=3)
    args = parser.parse_args()
    ops = args.ops.split(",")
    caps = caps_of(args.caps)
    scratch = tempfile.mkdtemp(prefix="zerlo-flush-memory-")
    try:
        started = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            baselines = {op: pool.submit(run, op, None, args.datasets, scratch) for op in ops}
            runs = [pool.submit(run, op, cap, args.datasets, scratch) for op in ops for cap in caps]
            baselines = {op: f.result() for op, f in baselines.items()}
            results = [f.result() for f in runs]
        elapsed = time.perf_counter() - started
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"{args.datasets} datasets x 10 attributes; caps {args.caps} MiB above the map; "
          f"{elapsed:.0f} s in all")
    for op in ops:
        base = baselines[op]
        print(f"\n{op}: baseline without a cap: {base.get('first_seconds', 0):.2f} s, "
              f"{base.get('mapped_mib', 0):.0f} MiB mapped before it, "
              f"problems: {base['problems'] or 'none'}")
        texts = {}
        passed = 0
        for r in (r for r in results if r["op"] == op):
            first = r.get("first")
            kind = "passed" if first is None else first[1]
            if first is None:
                passed += 1
            shape = re.sub(r"\d+", "N", kind)
            texts.setdefault(shape, []).append(r["cap_mib"])
            mark = "ok" if not r["problems"] else "FAIL " + "; ".join(r["problems"])
            ratio = (r.get("first_seconds", 0) / base["first_seconds"]
                     if base.get("first_seconds") else 0)
            print(f"  +{r['cap_mib']:3d} MiB: {kind[:110]:110s} "
                  f"{r.get('first_seconds', 0):6.2f} s ({ratio:4.2f}x) then {mark}")
        print(f"  {op}: {passed} of {len(caps)} passed under their cap; failures by text:")
        for shape, caps_seen in texts.items():
            print(f"    {len(caps_seen):3d} x {shape}  (caps {caps_seen[0]}..{caps_seen[-1]})")
    bad = [r for r in results + list(baselines.values()) if r["problems"]]
    print(f"\n{len(bad)} runs with problems")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
