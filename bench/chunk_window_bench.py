"""What a small write and a small read cost in a large chunked array, by the data it holds.

    python bench/chunk_window_bench.py [--trials T] [--size N] [--chunk C]

For each kind of data (zeros; smooth: a slow sine over both axes; random: normal noise), a
store holds one N x N float32 array (8000) of chunk_shape [C, C] (1000), written whole and
flushed. Then T times (20) each: a store object opened afresh writes a 10 x 10 block at a
random place (the write reads the chunk back, so its stored block is decompressed), and another
opened afresh reads a 2 x 2 window at a random place. Each call is timed alone; every access is
cold (a new store object has no block in memory).

Reported per kind: the median, the spread (min to max) and the 90th percentile of each call,
and each median against a baseline measured in the same run: a copy of one 8 MiB block in
memory (what a write block holds), as a ratio.
"""

import argparse
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

from zerlo import _zerlo

BLOCK_BYTES = 8 << 20


def data_of(kind, n):
    if kind == "zeros":
        return np.zeros((n, n), dtype=np.float32)
    if kind == "smooth":
        axis = np.linspace(0.0, 20.0, n, dtype=np.float32)
        return (np.sin(axis)[:, None] * np.cos(axis)[None, :]).astype(np.float32)
    return np.random.default_rng(1).standard_normal((n, n), dtype=np.float32)


def build(root, kind, n, chunk):
    store = _zerlo.Zerlo.create(str(root))
    view = store.create_dataset("d")
    view.define_array("x", "float32", ["i", "j"], [n, n], chunk_shape=[chunk, chunk])
    view.write_array("x", [0, 0], data_of(kind, n))
    store.flush()


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def measure(root, n, trials, rng):
    writes, reads = [], []
    block = np.full((10, 10), 3.0, dtype=np.float32)
    for _ in range(trials):
        i, j = (int(v) for v in rng.integers(0, n - 10, 2))
        view = _zerlo.Zerlo.open(str(root)).open_dataset("d")
        writes.append(timed(lambda: view.write_array("x", [i, j], block)))
        i, j = (int(v) for v in rng.integers(0, n - 2, 2))
        view = _zerlo.Zerlo.open(str(root)).open_dataset("d")
        reads.append(timed(lambda: view.read_array("x", [i, j], [2, 2])))
    return writes, reads


def baseline(trials):
    source = np.ones(BLOCK_BYTES, dtype=np.uint8)
    target = np.empty_like(source)
    return statistics.median(timed(lambda: np.copyto(target, source)) for _ in range(trials))


def describe(name, times, base):
    ms = sorted(t * 1e3 for t in times)
    p90 = ms[min(len(ms) - 1, int(round(0.9 * (len(ms) - 1))))]
    median = statistics.median(ms)
    return (
        f"  {name}: median {median:.1f} ms ({ms[0]:.1f} to {ms[-1]:.1f}, 90th {p90:.1f}), "
        f"{median / (base * 1e3):.0f} x the 8 MiB copy"
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--size", type=int, default=8000)
    parser.add_argument("--chunk", type=int, default=1000)
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    base = baseline(max(args.trials, 20))
    print(f"baseline: copy of 8 MiB in memory, median {base * 1e3:.2f} ms")
    for kind in ["zeros", "smooth", "random"]:
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp) / "store"
            build(root, kind, args.size, args.chunk)
            writes, reads = measure(root, args.size, args.trials, rng)
        print(f"{kind}, {args.size}x{args.size} float32, chunk_shape [{args.chunk}, {args.chunk}]:")
        print(describe("10x10 write", writes, base))
        print(describe("2x2 read", reads, base))


if __name__ == "__main__":
    main()
