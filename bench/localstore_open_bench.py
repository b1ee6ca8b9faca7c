"""What an opening of a store through an obstore LocalStore costs, by the kind of its prefix.

    python bench/localstore_open_bench.py [--openings N] [--datasets D]

A store of D datasets (8) in a new directory, opened N times (50) each way, each opening timed
alone (Zerlo.open and list_datasets): by path (the baseline); through a new LocalStore handle
with an absolute prefix and with a relative one (the working directory the store's parent), each
opening on a handle of its own, so that each proves the handle's directory; and through one
handle of each kind opened again after its first opening, which takes the directory kept with
it. The ways take turns, so that a slow spell of the machine falls on all.

Prints the median of each way, and each against the path opening's; the target: a relative
prefix within 2x of an absolute one, on new handles and on a handle opened again.
"""

import argparse
import gc
import os
import statistics
import tempfile
import time

import numpy as np
from obstore.store import LocalStore

from zerlo import _zerlo


def build(root, datasets):
    with _zerlo.Zerlo.create(root) as store:
        for d in range(datasets):
            view = store.create_dataset(f"d{d}")
            view.define_array("x", "f64", ["i"], [16])
            view.write_array("x", [0], np.arange(16, dtype=np.float64))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--openings", type=int, default=50)
    parser.add_argument("--datasets", type=int, default=8)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "store")
        build(root, args.datasets)
        os.chdir(tmp)
        kept = {"absolute, same handle": LocalStore(root),
                "relative, same handle": LocalStore("store")}
        for handle in kept.values():
            _zerlo.Zerlo.open(handle)
        ways = {
            "path": lambda: root,
            "absolute, new handle": lambda: LocalStore(root),
            "relative, new handle": lambda: LocalStore("store"),
            **{name: (lambda h=handle: h) for name, handle in kept.items()},
        }
        times = {name: [] for name in ways}
        gc.disable()
        for _ in range(args.openings):
            for name, source in ways.items():
                handle = source()
                start = time.perf_counter()
                _zerlo.Zerlo.open(handle).list_datasets()
                times[name].append(time.perf_counter() - start)
        gc.enable()
    medians = {name: statistics.median(t) for name, t in times.items()}
    for name, median in medians.items():
        print(f"{name:24} {median * 1e6:9.1f} us  {median / medians['path']:5.2f}x path")
    for handles in ("new handle", "same handle"):
        ratio = medians[f"relative, {handles}"] / medians[f"absolute, {handles}"]
        verdict = "ok" if ratio <= 2 else "OVER"
        print(f"relative / absolute, {handles}: {ratio:.2f} (target <= 2: {verdict})")


if __name__ == "__main__":
    main()
