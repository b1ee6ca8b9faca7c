"""What one per-dataset call costs while a store is being built, in a small store and a large one.

    python bench/per_call_bench.py [--sizes A B [C ...]] [--calls K] [--rounds R] [--flushed]

Stores of A and B datasets (2,000 and 32,000), each dataset made as a store builder makes it
(create_dataset, 2 x define_array, 2 small write_array, 2 set_attribute; nothing flushed); then,
R times, every dataset's attribute "n" set once more in row order (each set replaces a buffered
value), the stores taking turns. With --flushed, each store is then flushed and opened again. In each of R rounds (5), every
store in turn is asked K times (200) for each call, each call timed alone: create_dataset of a
new name, dropping the view it returned, define_array, write_array, set_attribute and
set_array_attribute on those new datasets; open_dataset, read_array, set_attribute of "n"
again, get_attribute and array_stats on existing datasets spread over the rows; and
delete_dataset of the new datasets, which leaves the store at its size. Rounds alternate
between the stores, so that a slow spell of the machine falls on both. Python's collector is
off throughout, as timeit has it.

For each call (and each set_attribute of the pass over every dataset): the median at each size,
and the median at every size against that at A (target <= 2, or the call under 20 us at the
larger size). For the building (reported) and the passes over every dataset (their median): the
time per dataset of the whole pass at each size against that at A (target <= 2).
"""

import argparse
import gc
import os
import tempfile
import time
from pathlib import Path

import numpy as np

from zerlo import _zerlo

SMALL = np.arange(4, dtype=np.float32)
CALLS = [
    "create_dataset",
    "drop view",
    "open_dataset",
    "define_array",
    "write_array",
    "read_array",
    "set_attribute",
    "set_array_attribute",
    "set_attribute again",
    "get_attribute",
    "array_stats",
    "delete_dataset",
]
FLAT_US = 20.0
# set_attribute over every dataset of the store once more, in row order.
REPLACING = "set_attribute, all again"


def build(path, n):
    store = _zerlo.Zerlo.create(path)
    for i in range(n):
        view = store.create_dataset(f"ds{i}")
        view.define_array("x", "float32", ["t"], [4], [4])
        view.define_array("y", "float32", ["t"], [4], [4])
        view.write_array("x", [0], SMALL)
        view.write_array("y", [0], SMALL)
        view.set_attribute("site", f"site {i}")
        view.set_attribute("n", i)
    return store


def update_pass(store, n, again=0):
    """Every dataset's attribute "n" set once more, as a builder correcting a value does (each
    call replaces a buffered value): the seconds of the pass, and each set_attribute's ns."""
    each = []
    clock = time.perf_counter_ns
    t0 = time.perf_counter()
    for i in range(n):
        view = store.open_dataset(f"ds{i}")
        t1 = clock()
        view.set_attribute("n", (again + 1) * n + i)
        each.append(clock() - t1)
    return time.perf_counter() - t0, each


def timed(samples, call, fn, *args):
    t0 = time.perf_counter_ns()
    out = fn(*args)
    samples[call].append(time.perf_counter_ns() - t0)
    return out


def one_round(store, n, round_no, calls, samples):
    """calls timings of every call, appended to samples; the store keeps its live datasets."""
    names = [f"new{round_no}_{j}" for j in range(calls)]
    step = max(1, n // calls)
    existing = [f"ds{i}" for i in range(step // 2, n, step)][:calls]
    clock = time.perf_counter_ns

    views = [timed(samples, "create_dataset", store.create_dataset, name) for name in names]
    for j in range(len(views)):
        t0 = clock()
        views[j] = None
        samples["drop view"].append(clock() - t0)
    views = [store.open_dataset(name) for name in names]
    for view in views:
        timed(samples, "define_array", view.define_array, "x", "float32", ["t"], [4], [4])
    for view in views:
        timed(samples, "write_array", view.write_array, "x", [0], SMALL)
    for view, i in zip(views, range(calls)):
        timed(samples, "set_attribute", view.set_attribute, "site", f"site {round_no} {i}")
    for view in views:
        timed(samples, "set_array_attribute", view.set_array_attribute, "x", "units", "m")
    views = None

    opened = [timed(samples, "open_dataset", store.open_dataset, name) for name in existing]
    for view in opened:
        timed(samples, "read_array", view.read_array, "x", [0], [4])
    for view, i in zip(opened, range(calls)):
        timed(samples, "set_attribute again", view.set_attribute, "n", -1 - round_no * calls - i)
    for view in opened:
        timed(samples, "get_attribute", view.get_attribute, "site")
    for view in opened:
        timed(samples, "array_stats", view.array_stats, "x")
    opened = None

    for name in names:
        timed(samples, "delete_dataset", store.delete_dataset, name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[2_000, 32_000])
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--flushed", action="store_true",
                        help="flush each store and open it again before the rounds")
    args = parser.parse_args()
    if len(args.sizes) < 2:
        parser.error("--sizes takes two sizes or more")
    sizes = args.sizes
    # As timeit does: a collection of Python's own objects would fall on whichever call runs then.
    gc.disable()
    with tempfile.TemporaryDirectory() as root:
        stores = {}
        build_s = {}
        update_s = {n: [] for n in sizes}
        replacing = {n: [] for n in sizes}
        for n in sizes:
            t0 = time.perf_counter()
            stores[n] = build(Path(root) / f"s{n}", n)
            build_s[n] = time.perf_counter() - t0
        for r in range(args.rounds):
            for n in sizes:
                seconds, each = update_pass(stores[n], n, r)
                update_s[n].append(seconds)
                replacing[n] += each
        for n in sizes:
            if args.flushed:
                stores[n].flush()
                stores[n] = _zerlo.Zerlo.open(Path(root) / f"s{n}")
        samples = {n: {call: [] for call in CALLS} for n in sizes}
        for n in sizes:
            samples[n][REPLACING] = replacing[n]
        for r in range(args.rounds):
            for n in sizes:
                one_round(stores[n], n, r, args.calls, samples[n])
        for n in sizes:
            assert len(stores[n].list_datasets()) == n
        stores = None

    base = sizes[0]
    medians = {n: {c: float(np.median(samples[n][c])) / 1000 for c in samples[n]} for n in sizes}
    state = "flushed and opened again" if args.flushed else "as built, nothing flushed"
    print(f"stores {state}; per-call medians (us) over {args.rounds} rounds of {args.calls} calls; "
          f"target: <= 2x the figure at {base:,} datasets, or under {FLAT_US:.0f} us")
    head = f"{'call':34}" + "".join(f"{f'{n:,}':>10}" for n in sizes)
    head += "".join(f"{f'{n:,}/{base:,}':>15}" for n in sizes[1:])
    print(head + "  verdict")
    failed = 0
    for c in CALLS + [REPLACING]:
        row = f"{c:34}" + "".join(f"{medians[n][c]:10.2f}" for n in sizes)
        ok = True
        for n in sizes[1:]:
            ratio = medians[n][c] / medians[base][c]
            row += f"{ratio:15.2f}"
            ok = ok and (ratio <= 2.0 or medians[n][c] < FLAT_US)
        failed += 0 if ok else 1
        print(row + ("  ok" if ok else "  OVER"))
    again = {n: float(np.median(update_s[n])) for n in sizes}
    passes = [("building (once)", build_s, None), ("open + set_attribute, all again", again, 2.0)]
    print(f"passes over every dataset (us per dataset, the whole pass; the pass again: median "
          f"of {args.rounds}); target: <= 2x")
    for label, seconds, target in passes:
        per = {n: seconds[n] / n * 1e6 for n in sizes}
        row = f"{label:34}" + "".join(f"{per[n]:10.2f}" for n in sizes)
        ok = True
        for n in sizes[1:]:
            ratio = per[n] / per[base]
            row += f"{ratio:15.2f}"
            ok = ok and (target is None or ratio <= target)
        failed += 0 if ok else 1
        print(row + ("  reported" if target is None else "  ok" if ok else "  OVER"))
    print(f"calls over target: {failed}")
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
