"""Building a store of many small datasets from Python, and flushing it.

    python bench/store_build_bench.py [--datasets N] [--flush-sizes A B] [--repeat R]
                                      [--phase-sizes P Q [R ...]] [--phases-only]

- building: one store of --datasets datasets (100,000), each made with create_dataset,
  2 x define_array, 2 small write_array and 2 set_attribute (one distinct text per dataset);
  the cost per dataset over the last 1,000 against the first 1,000 of the same store
  (target <= 1.5), and against datasets 1,000-2,000 (the first window creates the files);
- flush (best of --repeat stores each): the first flush of stores of A and B = 4A such
  datasets (5,000 and 20,000); the time per dataset at B against A (target <= 1.25, the
  flush growing linearly), and that of the store of --datasets against B's (reported);
- attribute values (best of --repeat): the first flush of stores whose datasets carry one
  distinct text attribute each and nothing else, at A and B datasets; B's time against A's
  (target <= 5);
- as a reference, np.save of B small arrays into files;
- the "_global" sidecar that one attribute change adds, at B datasets, before and after most
  of them are deleted and the store compacted;
- the whole store by phase, at P and Q datasets (10,000 and 100,000) in one run: building,
  the first flush, Zerlo.open with list_datasets, read_array_across_stacked of one 4-element
  window of "x" from every dataset, and compact after every tenth dataset is deleted and
  flushed; each phase's time at Q against P (the work grows Q/P times; target <= 1.2 Q/P).
  With more sizes, each against P and against the size before it (e.g. --phase-sizes 10000
  100000 200000: between two stores both far beyond the processor's caches).
"""

import argparse
import os
import tempfile
import time
from pathlib import Path

import numpy as np

from zerlo import _zerlo

WINDOW = 1000
SMALL = np.arange(4, dtype=np.float32)


def add_dataset(store, i):
    """One dataset as a store builder makes it; the seconds spent in define_array."""
    view = store.create_dataset(f"ds{i}")
    t0 = time.perf_counter()
    view.define_array("x", "float32", ["t"], [4], [4])
    view.define_array("y", "float32", ["t"], [4], [4])
    defining = time.perf_counter() - t0
    view.write_array("x", [0], SMALL)
    view.write_array("y", [0], SMALL)
    view.set_attribute("site", f"site {i}")
    view.set_attribute("n", i)
    return defining


def build(path, n, windows=()):
    """A store of n datasets; per window start w, (seconds, define seconds) for w..w+WINDOW."""
    store = _zerlo.Zerlo.create(path)
    timed = {}
    starts = set(windows)
    i = 0
    while i < n:
        if i in starts:
            t0 = time.perf_counter()
            defining = sum(add_dataset(store, j) for j in range(i, i + WINDOW))
            timed[i] = (time.perf_counter() - t0, defining)
            i += WINDOW
        else:
            add_dataset(store, i)
            i += 1
    return store, timed


def timed_flush(store):
    t0 = time.perf_counter()
    store.flush()
    return time.perf_counter() - t0


def attribute_store(path, n):
    store = _zerlo.Zerlo.create(path)
    for i in range(n):
        store.create_dataset(f"ds{i}").set_attribute("site", f"site {i}")
    return store


def phases(path, n):
    """Seconds of each phase of a store of n datasets, in order."""
    out = {}
    t0 = time.perf_counter()
    store, _ = build(path, n)
    out["build"] = time.perf_counter() - t0
    out["flush"] = timed_flush(store)
    del store
    t0 = time.perf_counter()
    store = _zerlo.Zerlo.open(path)
    names = store.list_datasets()
    out["open + list"] = time.perf_counter() - t0
    assert len(names) == n
    t0 = time.perf_counter()
    cube = store.read_array_across_stacked("x", names, start=[0], shape=[4])
    out["stacked read of one window"] = time.perf_counter() - t0
    assert cube.shape == (n, 4) and np.array_equal(cube[-1], SMALL)
    for i in range(0, n, 10):
        store.delete_dataset(f"ds{i}")
    store.flush()
    t0 = time.perf_counter()
    store.compact()
    out["compact"] = time.perf_counter() - t0
    return out


def phase_rows(root, sizes):
    """Each phase at every size against the first size, then against the size before it."""
    timed = {size: phases(Path(root) / f"p{size}", size) for size in sizes}
    rows = []
    pairs = [(sizes[0], n) for n in sizes[1:]] + list(zip(sizes[1:], sizes[2:]))
    for small, large in pairs:
        target = 1.2 * large / small
        rows += [(f"{phase}: {large:,} vs {small:,} datasets", timed[large][phase],
                  timed[small][phase], target) for phase in timed[small]]
    return rows


def newest_global_sidecar(path):
    sidecars = [p for p in (Path(path) / "_global").iterdir() if p.name.count(".") == 2]
    newest = max(sidecars, key=lambda p: int(p.name.split(".")[1]))
    return newest.stat().st_size


def print_rows(rows):
    print(f"{'measure':52} {'seconds':>9} {'baseline':>9} {'ratio':>6} {'target':>6}")
    for name, t, base, target in rows:
        shown = f"{target:6.2f}" if target else ""
        print(f"{name:52} {t:9.4f} {base:9.4f} {t / base:6.2f} {shown:>6}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--datasets", type=int, default=100_000)
    parser.add_argument("--flush-sizes", type=int, nargs=2, default=[5_000, 20_000])
    parser.add_argument("--repeat", type=int, default=3, help="flushes timed: best of")
    parser.add_argument("--phase-sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--phases-only", action="store_true")
    args = parser.parse_args()
    if len(args.phase_sizes) < 2:
        parser.error("--phase-sizes takes two sizes or more")
    if args.phases_only:
        with tempfile.TemporaryDirectory() as root:
            rows = phase_rows(root, args.phase_sizes)
        print_rows(rows)
        print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        return
    n = args.datasets
    small, large = args.flush_sizes
    rows = []
    with tempfile.TemporaryDirectory() as root:
        last = n - WINDOW
        store, timed = build(Path(root) / "big", n, windows=(0, WINDOW, last))
        (t_first, d_first), (t_second, d_second) = timed[0], timed[WINDOW]
        t_last, d_last = timed[last]
        rows.append((f"build: datasets {last:,}-{n:,} vs 0-{WINDOW:,}", t_last, t_first, 1.5))
        rows.append((f"  define_array alone, same windows", d_last, d_first, None))
        # The first window pays for creating the array files; the second is warm.
        rows.append((f"build: datasets {last:,}-{n:,} vs {WINDOW:,}-{2 * WINDOW:,}", t_last,
                     t_second, 1.5))
        rows.append((f"  define_array alone, same windows", d_last, d_second, None))
        t_big_flush = timed_flush(store)
        del store

        flushes = {}
        for size in (small, large):
            times = []
            for r in range(args.repeat):
                store, _ = build(Path(root) / f"f{size}-{r}", size)
                times.append(timed_flush(store))
                del store
            flushes[size] = min(times)
        scale = large / small
        rows.append((f"flush per dataset: {large:,} vs {small:,}", flushes[large] / large,
                     flushes[small] / small, 1.25))
        rows.append((f"flush per dataset: {n:,} vs {large:,}", t_big_flush / n,
                     flushes[large] / large, None))

        attrs = {}
        for size in (small, large):
            times = []
            for r in range(args.repeat):
                store = attribute_store(Path(root) / f"a{size}-{r}", size)
                times.append(timed_flush(store))
                del store
            attrs[size] = min(times)
        rows.append((f"attribute flush: {large:,} vs {small:,}", attrs[large], attrs[small],
                     5.0))

        saves = Path(root) / "npy"
        saves.mkdir()
        t0 = time.perf_counter()
        for i in range(large):
            np.save(saves / f"{i}.npy", SMALL)
        t_npsave = time.perf_counter() - t0

        path = Path(root) / "shrink"
        store = attribute_store(path, large)
        store.flush()
        store.open_dataset("ds0").set_attribute("site", "changed")
        store.flush()
        before = newest_global_sidecar(path)
        for i in range(WINDOW, large):
            store.delete_dataset(f"ds{i}")
        store.compact()
        store.open_dataset("ds0").set_attribute("site", "changed again")
        store.flush()
        after = newest_global_sidecar(path)
        del store

        rows += phase_rows(root, args.phase_sizes)

    print_rows(rows)
    print(f"flush of {n:,} datasets: {t_big_flush:.2f} s; of {small:,}: {flushes[small]:.2f} s, "
          f"of {large:,}: {flushes[large]:.2f} s ({scale:.0f}x the datasets)")
    print(f"first flush, one distinct text attribute per dataset: {small:,}: {attrs[small]:.3f} s, "
          f"{large:,}: {attrs[large]:.3f} s")
    print(f"np.save of {large:,} float32[4] files: {t_npsave:.2f} s")
    print(f"'_global' sidecar of one attribute change at {large:,} datasets: {before:,} bytes; "
          f"after deleting all but {WINDOW:,} and compacting: {after:,} bytes")
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
