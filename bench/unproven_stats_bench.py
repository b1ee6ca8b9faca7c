"""What an opening and a small read cost on a store whose statistics carry no record of layers.

    python bench/unproven_stats_bench.py [--reader NAME=PKG ...] [--size N] [--chunk C]
        [--trials T] [--dir D]

This version (the package this script is run with) builds a store of one N x N float32 array
(16384: 1 GiB) in chunks of C x C (1024) of normal noise, row band by row band, and flushes
it: its statistics object carries the record of layers. A copy of it gets its statistics
object in the layout every store written before that record has: a write mark, then the
archive, no record. A second such copy is opened by this version, which flushes an attribute:
the flush stores the statistics with their record (the remedy), timed as "one flush that
stores the statistics".

Then, each in a process of its own and T times (5), every reader (this version; name more
with --reader, PKG a directory holding the package of a version as staged for PYTHONPATH)
opens a store afresh and reads a 2 x 2 window at a random place: the wall time of the opening
and the read, the bytes the process read (rchar of /proc/self/io: file reads, page cache
included) and its peak resident memory, on the store without the record and on the one with
it. This version's array_stats of the array on the store without the record is timed too,
twice on one store object (the second answers from memory).

Reported per reader: the medians, and those without the record against those with it (the
baseline, measured in the same run), as ratios.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

CHILD = r"""
import json, resource, sys, time
import numpy as np
from zerlo import _zerlo

def rchar():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])

job = json.loads(sys.argv[1])
root = job["root"]
if job["kind"] == "write":
    n, c = job["size"], job["chunk"]
    store = _zerlo.Zerlo.create(root)
    view = store.create_dataset("d")
    view.define_array("x", "float32", ["i", "j"], [n, n], chunk_shape=[c, c])
    rng = np.random.default_rng(1)
    for i in range(0, n, c):
        view.write_array("x", [i, 0], rng.standard_normal((min(c, n - i), n), dtype=np.float32))
    store.flush()
    print(json.dumps({}))
elif job["kind"] == "remedy":
    start = time.perf_counter()
    store = _zerlo.Zerlo.open(root)
    store.open_dataset("d").set_attribute("stats_stored", 1)
    store.flush()
    print(json.dumps({"seconds": time.perf_counter() - start}))
elif job["kind"] == "read":
    i, j = job["at"]
    before = rchar()
    start = time.perf_counter()
    view = _zerlo.Zerlo.open(root).open_dataset("d")
    got = view.read_array("x", [i, j], [2, 2])
    seconds = time.perf_counter() - start
    out = {"seconds": seconds, "bytes": rchar() - before,
           "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
           "shape": list(got.shape)}
    if job.get("stats"):
        start = time.perf_counter()
        stats = view.array_stats("x")
        out["stats_first"] = time.perf_counter() - start
        start = time.perf_counter()
        again = view.array_stats("x")
        out["stats_again"] = time.perf_counter() - start
        out["stats"] = [stats["min"], stats["max"]] if stats else None
        out["stats_same"] = stats == again
    print(json.dumps(out))
"""


def run(package, job):
    env = dict(os.environ, PYTHONPATH=str(package))
    done = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps(job)],
        env=env, check=True, capture_output=True, text=True,
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def this_package():
    import zerlo

    return Path(zerlo.__file__).resolve().parent.parent


def strip_records(root):
    """Lays out every statistics object under `root` as before the record of layers: the
    write mark, then the archive and its trailer."""
    mark, tag, per_layer = 16, b"TVSL", 40
    for path in Path(root).rglob("data.stats"):
        data = path.read_bytes()
        if data[mark:mark + 4] != tag:
            continue
        count = int.from_bytes(data[mark + 4:mark + 8], "little")
        path.write_bytes(data[:mark] + data[mark + 8 + per_layer * count:])


def summary(results):
    return {
        key: statistics.median(r[key] for r in results) for key in ("seconds", "bytes", "peak")
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reader", action="append", default=[])
    parser.add_argument("--size", type=int, default=16384)
    parser.add_argument("--chunk", type=int, default=1024)
    parser.add_argument("--trials", type=int, default=5)
    parser.add_argument("--dir", type=Path, default=None)
    args = parser.parse_args()

    this = this_package()
    readers = [("this", this)]
    for spec in args.reader:
        name, _, package = spec.partition("=")
        readers.append((name, Path(package)))

    scratch = Path(tempfile.mkdtemp(dir=args.dir))
    try:
        recorded = scratch / "recorded"
        unrecorded = scratch / "unrecorded"
        remedied = scratch / "remedied"
        run(this, {"kind": "write", "root": str(recorded), "size": args.size,
                   "chunk": args.chunk})
        shutil.copytree(recorded, unrecorded)
        strip_records(unrecorded)
        shutil.copytree(unrecorded, remedied)
        remedy = run(this, {"kind": "remedy", "root": str(remedied)})
        shutil.rmtree(remedied)
        mib = args.size * args.size * 4 / (1 << 20)
        print(f"store: one {args.size} x {args.size} float32 array ({mib:.0f} MiB), chunks "
              f"{args.chunk} x {args.chunk}")
        print(f"one flush that stores the statistics with their record: "
              f"{remedy['seconds']:.2f} s")
        import random

        rng = random.Random(7)
        places = [[rng.randrange(args.size - 2), rng.randrange(args.size - 2)]
                  for _ in range(args.trials)]
        for name, package in readers:
            base = summary([run(package, {"kind": "read", "root": str(recorded), "at": at})
                            for at in places])
            results = [run(package, {"kind": "read", "root": str(unrecorded), "at": at,
                                     "stats": name == "this"}) for at in places]
            got = summary(results)
            for label, s in (("recorded statistics", base), ("no record", got)):
                print(f"  {name}, {label}: opening + 2x2 read {s['seconds'] * 1e3:.1f} ms, "
                      f"{s['bytes'] / 1e6:.1f} MB read, peak {s['peak'] / 1e6:.0f} MB")
            print(f"  {name}, no record against recorded: "
                  f"{got['seconds'] / base['seconds']:.2f} x the time, "
                  f"{got['bytes'] / base['bytes']:.2f} x the bytes")
            if name == "this":
                first = statistics.median(r["stats_first"] for r in results)
                again = statistics.median(r["stats_again"] for r in results)
                print(f"  this, array_stats without the record: first {first:.2f} s, "
                      f"again {again * 1e3:.3f} ms, {results[0]['stats']}, "
                      f"same both times: {all(r['stats_same'] for r in results)}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
