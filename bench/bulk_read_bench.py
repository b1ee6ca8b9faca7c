"""Bulk reads across datasets from Python, beside a Python loop measured in the same run.

    python bench/bulk_read_bench.py [--datasets N] [--repeat R]

One 64 x 64 window (at 96, 96) of a float32 256 x 256 array (one chunk, zstd level 3) read
from N datasets (2,000 by default) of one store object:
- read_array_across_stacked (one array of shape (N, 64, 64));
- read_array_across (a list of N arrays);
- baseline: a Python loop of open_dataset(name).read_array(...) and numpy.stack.

The first call on a store object reads the blocks it needs from the store's caches as they
were left by the writes; later calls find them warm. Figures are the best of --repeat runs.
(The data are the store object's pending writes: this benchmark makes no flush.)
"""

import argparse
import tempfile
import time

import numpy as np

from zerlo import _zerlo

SIDE = 256
START = [96, 96]
SHAPE = [64, 64]


def field(i):
    y, x = np.mgrid[0:SIDE, 0:SIDE].astype(np.float32)
    phase = np.float32(i * 0.01)
    return (np.sin(x * np.float32(0.05) + phase) * np.cos(y * np.float32(0.03) - phase)
            + np.float32(0.001 * i)).astype(np.float32)


def best(repeat, f):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--datasets", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        store = _zerlo.Zerlo.create(f"{tmp}/store", codec="zstd")
        names = [f"ds{i:06d}" for i in range(args.datasets)]
        for i, name in enumerate(names):
            view = store.create_dataset(name)
            view.define_array("field", "float32", ["y", "x"], [SIDE, SIDE])
            view.write_array("field", [0, 0], field(i))

        def loop():
            return np.stack([store.open_dataset(n).read_array("field", START, SHAPE)
                             for n in names])

        stacked = store.read_array_across_stacked("field", names, START, SHAPE)
        assert np.array_equal(stacked, loop())
        t_stacked = best(args.repeat,
                         lambda: store.read_array_across_stacked("field", names, START, SHAPE))
        t_list = best(args.repeat, lambda: store.read_array_across("field", names, START, SHAPE))
        t_loop = best(args.repeat, loop)
        n = args.datasets
        print(f"{n} datasets, one {SHAPE[0]}x{SHAPE[1]} float32 window each")
        print(f"read_array_across_stacked  {t_stacked * 1e3:9.1f} ms")
        print(f"read_array_across          {t_list * 1e3:9.1f} ms"
              f"   list / stacked time {t_list / t_stacked:.2f}")
        print(f"loop + np.stack (baseline) {t_loop * 1e3:9.1f} ms"
              f"   baseline / stacked time {t_loop / t_stacked:.2f}")


if __name__ == "__main__":
    main()
