"""Costs that should follow the work, not the store: deleting datasets, and small reads and
writes of arrays holding many chunks.

    python bench/flat_costs_bench.py [--sizes A B [C ...]] [--chunk-counts C ...] [--repeat R]

- delete_dataset per call: stores of A and B datasets (1,000 and 100,000; each dataset holds
  2 arrays of 4 float32 and one attribute, flushed), 500 deletions spread over the rows timed
  in each after a first one; the time per call at B against A (target <= 1.5), and the first
  deletion after the flush at B against A (reported: it starts the pending deltas, and the
  allocator then sorts what the flush freed, in large stores over the first few calls, which
  the mean includes; the median is reported beside it); with more sizes, each against A and against the
  size before it (e.g. --sizes 1000 100000 300000: a store far beyond the processor's caches
  against one that already is, where a cost that follows the store would show);
- deleting half of the B store (every other dataset) and the flush after it (target: the
  deletions under 2 s);
- small reads and writes after a flush and a reopen, one float32 array of 4 Mi elements in
  chunks of 4 Mi / C elements (C = 1,024, 8,192 and 65,536 chunks): a 10-element read_array,
  a 10-element write_array and read_array_across of a 10-element window from 4 datasets, each
  the best of R rounds of 200 calls at windows spread over the array; the time per call at each
  C against that at the first (target <= 1.5).
"""

import argparse
import os
import tempfile
import time
from pathlib import Path

import numpy as np

from zerlo import _zerlo

SMALL = np.arange(4, dtype=np.float32)
ELEMENTS = 4 * 1024 * 1024
CALLS = 200
WINDOW = 10


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def small_store(path, n):
    store = _zerlo.Zerlo.create(path)
    for i in range(n):
        view = store.create_dataset(f"ds{i}")
        view.define_array("x", "float32", ["t"], [4], [4])
        view.define_array("y", "float32", ["t"], [4], [4])
        view.write_array("x", [0], SMALL)
        view.write_array("y", [0], SMALL)
        view.set_attribute("n", i)
    store.flush()
    return store


def delete_per_call(path, n, count=500):
    """(seconds of the first deletion after the flush, mean and median seconds of the next
    count deletions)."""
    store = small_store(path, n)
    step = max(1, n // count)
    names = [f"ds{i}" for i in range(1, n, step)][:count]
    t0 = time.perf_counter()
    store.delete_dataset("ds0")
    first = time.perf_counter() - t0
    times = []
    for name in names:
        t0 = time.perf_counter()
        store.delete_dataset(name)
        times.append(time.perf_counter() - t0)
    return first, sum(times) / len(times), float(np.median(times))


def delete_half(path, n):
    store = small_store(path, n)
    t0 = time.perf_counter()
    for i in range(0, n, 2):
        store.delete_dataset(f"ds{i}")
    t_delete = time.perf_counter() - t0
    t0 = time.perf_counter()
    store.flush()
    return t_delete, time.perf_counter() - t0


def chunk_store(path, chunks, datasets=4):
    store = _zerlo.Zerlo.create(path)
    data = np.arange(ELEMENTS, dtype=np.float32)
    for d in range(datasets):
        view = store.create_dataset(f"ds{d}")
        view.define_array("a", "float32", ["t"], [ELEMENTS], [ELEMENTS // chunks])
        view.write_array("a", [0], data)
    store.flush()
    del store
    return _zerlo.Zerlo.open(path)


def starts():
    step = (ELEMENTS - WINDOW) // CALLS
    return [i * step for i in range(CALLS)]


def best(repeat, fn):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) / CALLS)
    return min(times)


def small_calls(path, chunks, repeat):
    store = chunk_store(path, chunks)
    view = store.open_dataset("ds0")
    names = [f"ds{d}" for d in range(4)]
    at = starts()
    values = np.ones(WINDOW, dtype=np.float32)

    def reads():
        for s in at:
            view.read_array("a", [s], [WINDOW])

    def across():
        for s in at:
            store.read_array_across("a", names, start=[s], shape=[WINDOW])

    def writes():
        for s in at:
            view.write_array("a", [s], values)

    # Correct values first: the bench measures the right work.
    got = view.read_array("a", [at[7]], [WINDOW])
    assert np.array_equal(got, np.arange(at[7], at[7] + WINDOW, dtype=np.float32)), got
    out = {"read_array": best(repeat, reads), "read_array_across": best(repeat, across)}
    out["write_array"] = best(repeat, writes)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[1_000, 100_000])
    parser.add_argument("--chunk-counts", type=int, nargs="+", default=[1024, 8192, 65536])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--skip-delete", action="store_true")
    parser.add_argument("--skip-chunks", action="store_true")
    args = parser.parse_args()
    if len(args.sizes) < 2:
        parser.error("--sizes takes two sizes or more")
    rows = []
    with tempfile.TemporaryDirectory() as root:
        if not args.skip_delete:
            sizes = args.sizes
            small, large = sizes[0], sizes[1]
            per = {n: delete_per_call(Path(root) / f"d{n}", n) for n in sizes}
            for base, n in [(small, n) for n in sizes[1:]] + list(zip(sizes[1:], sizes[2:])):
                rows.append((f"delete_dataset per call: {n:,} vs {base:,}", per[n][1],
                             per[base][1], 1.5))
                rows.append((f"  median call: {n:,} vs {base:,}", per[n][2], per[base][2], None))
                rows.append((f"  the first after a flush: {n:,} vs {base:,}", per[n][0],
                             per[base][0], None))
            t_delete, t_flush = delete_half(Path(root) / "half", large)
            print(f"deleting half of {large:,} datasets: {t_delete:.3f} s (target < 2), "
                  f"its flush {t_flush:.3f} s; load {load()}")
        if not args.skip_chunks:
            counts = args.chunk_counts
            figures = {c: small_calls(Path(root) / f"c{c}", c, args.repeat) for c in counts}
            for op in ("read_array", "write_array", "read_array_across"):
                for c in counts[1:]:
                    rows.append((f"{op} of {WINDOW}: {c:,} vs {counts[0]:,} chunks",
                                 figures[c][op], figures[counts[0]][op], 1.5))
            print(f"chunk figures done; load {load()}")

    print(f"{'measure':48} {'seconds':>10} {'baseline':>10} {'ratio':>6} {'target':>6}")
    for name, t, base, target in rows:
        shown = f"{target:6.2f}" if target else ""
        print(f"{name:48} {t:10.6f} {base:10.6f} {t / base:6.2f} {shown:>6}")
    print(f"load average: {load()}")


if __name__ == "__main__":
    main()
