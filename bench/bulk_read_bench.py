"""Bulk reads across datasets from Python, beside a Python loop measured in the same run.

    python bench/bulk_read_bench.py [--datasets N] [--repeat R]

One 64 x 64 window (at 96, 96) of a float32 256 x 256 array (one chunk, zstd level 3) read
from N datasets (2,000 by default) of one store:
- read_array_across_stacked (one array of shape (N, 64, 64));
- read_array_across (a list of N arrays);
- baseline: a Python loop of open_dataset(name).read_array(...) and numpy.stack.

"pending": the store object that wrote the data, before any flush (its blocks are those of
its pending changes). "cold": after a flush, every read on a new store object (its caches
empty; the operating system's page cache is not dropped). "warm": the same read again on
one store object. Figures are the best of --repeat runs. "peak RSS" is how far the process's
resident memory rose above where it stood before one cold stacked read (Linux only), beside
the result's size.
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


def best(repeat, f, setup=lambda: None):
    times = []
    for _ in range(repeat):
        arg = setup()
        start = time.perf_counter()
        f(arg)
        times.append(time.perf_counter() - start)
    return min(times)


def status_kib(field_name):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field_name + ":"):
                return int(line.split()[1])
    raise KeyError(field_name)


def peak_rss_rise(f):
    """How far the resident memory rose above its level before f(), in bytes."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # resets the high-water mark
    before = status_kib("VmRSS")
    result = f()
    return (status_kib("VmHWM") - before) * 1024, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--datasets", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    n = args.datasets
    with tempfile.TemporaryDirectory() as tmp:
        path = f"{tmp}/store"
        store = _zerlo.Zerlo.create(path, codec="zstd")
        names = [f"ds{i:06d}" for i in range(n)]
        for i, name in enumerate(names):
            view = store.create_dataset(name)
            view.define_array("field", "float32", ["y", "x"], [SIDE, SIDE])
            view.write_array("field", [0, 0], field(i))

        def stacked(s):
            return s.read_array_across_stacked("field", names, START, SHAPE)

        def listed(s):
            return s.read_array_across("field", names, START, SHAPE)

        def loop(s):
            return np.stack([s.open_dataset(name).read_array("field", START, SHAPE)
                             for name in names])

        expected = np.stack([field(i)[96:160, 96:160] for i in range(n)])
        assert np.array_equal(stacked(store), expected)
        rows = [("pending", best(args.repeat, stacked, lambda: store),
                 best(args.repeat, listed, lambda: store), best(args.repeat, loop, lambda: store))]
        store.flush()
        del store

        def fresh():
            return _zerlo.Zerlo.open(path)

        rise, got = peak_rss_rise(lambda: stacked(fresh()))
        assert np.array_equal(got, expected)
        assert np.array_equal(loop(fresh()), expected)
        rows.append(("cold", best(args.repeat, stacked, fresh), best(args.repeat, listed, fresh),
                     best(args.repeat, loop, fresh)))
        warm = fresh()
        stacked(warm)
        rows.append(("warm", best(args.repeat, stacked, lambda: warm),
                     best(args.repeat, listed, lambda: warm), best(args.repeat, loop, lambda: warm)))

    print(f"{n} datasets, one {SHAPE[0]}x{SHAPE[1]} float32 window each (best of {args.repeat})")
    print(f"{'':8} {'stacked':>10} {'list':>10} {'loop':>10} {'loop/stacked':>13}")
    for label, t_stacked, t_list, t_loop in rows:
        print(f"{label:8} {t_stacked * 1e3:8.1f}ms {t_list * 1e3:8.1f}ms {t_loop * 1e3:8.1f}ms"
              f" {t_loop / t_stacked:12.2f}x")
    result = expected.nbytes
    print(f"cold stacked read: peak RSS rise {rise / 2**20:.0f} MiB for a result of "
          f"{result / 2**20:.0f} MiB (bound: result + 384 MiB = {(result + (384 << 20)) / 2**20:.0f}"
          f" MiB)")


if __name__ == "__main__":
    main()
