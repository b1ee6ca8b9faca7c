"""Dataset writes and reads from Python, each beside a baseline measured in the same run.

    python bench/write_read_bench.py [--repeat N]

- write_array of a 4096 x 4096 float64 array (512 x 512 chunks, zstd level 3) into a fresh
  array, against libzstd level 3 compressing the same bytes in 8 MiB pieces on one thread
  (libzstd called through ctypes);
- read_array of that array before any flush (decompress and assemble into a new ndarray),
  against libzstd decompressing those pieces; then a second read, against numpy.copy;
- one-element writes into each of 1,000 chunks (128 x 128) of a written array: each reads its
  chunk back, lays the element over it and re-encodes it; microseconds per write.

Figures are the best of --repeat runs, as throughput and as a ratio to the baseline.
"""

import argparse
import ctypes
import ctypes.util
import tempfile
import time
from pathlib import Path

import numpy as np

from zerlo import _zerlo

SIDE = 4096
CHUNK = 512
SMALL_CHUNK = 128
PIECE = 8 << 20
PARTIAL_WRITES = 1000


def measurements(n):
    """float64 measurements: a slow signal with a random walk and noise, rounded to 1/1000."""
    rng = np.random.default_rng(42)
    i = np.arange(n)
    walk = np.cumsum(rng.normal(0.0, 0.3, n) * 0.05)
    return np.round((20.0 + 5.0 * np.sin(i * 1e-4) + walk + rng.normal(0.0, 0.3, n)) * 1000) / 1000


class Zstd:
    """libzstd level 3 through ctypes, one context each way."""

    def __init__(self):
        lib = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
        lib.ZSTD_compressBound.restype = ctypes.c_size_t
        lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
        lib.ZSTD_createCCtx.restype = ctypes.c_void_p
        lib.ZSTD_createDCtx.restype = ctypes.c_void_p
        lib.ZSTD_compressCCtx.restype = ctypes.c_size_t
        lib.ZSTD_compressCCtx.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                          ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        lib.ZSTD_decompressDCtx.restype = ctypes.c_size_t
        lib.ZSTD_decompressDCtx.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                            ctypes.c_void_p, ctypes.c_size_t]
        lib.ZSTD_isError.restype = ctypes.c_uint
        lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
        self.lib = lib
        self.cctx = lib.ZSTD_createCCtx()
        self.dctx = lib.ZSTD_createDCtx()

    def compress_pieces(self, data):
        """Compresses the bytes of `data` in PIECE-sized pieces; gives the compressed pieces."""
        raw = data.view(np.uint8).reshape(-1)
        bound = self.lib.ZSTD_compressBound(PIECE)
        out = np.empty(bound, dtype=np.uint8)
        pieces = []
        for off in range(0, raw.size, PIECE):
            src = raw[off:off + PIECE]
            n = self.lib.ZSTD_compressCCtx(self.cctx, out.ctypes.data, bound, src.ctypes.data,
                                           src.size, 3)
            assert not self.lib.ZSTD_isError(n)
            pieces.append((out[:n].copy(), src.size))
        return pieces

    def decompress_pieces(self, pieces, into):
        raw = into.view(np.uint8).reshape(-1)
        off = 0
        for piece, size in pieces:
            n = self.lib.ZSTD_decompressDCtx(self.dctx, raw[off:].ctypes.data, size,
                                             piece.ctypes.data, piece.size)
            assert n == size
            off += size


def best(repeat, f):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def new_view(root, name, chunk):
    store = _zerlo.Zerlo.create(Path(root) / name, codec="zstd")
    view = store.create_dataset("ds")
    view.define_array("temperature", "float64", ["y", "x"], [SIDE, SIDE], [chunk, chunk])
    return store, view


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    data = measurements(SIDE * SIDE).reshape(SIDE, SIDE)
    mib = data.nbytes / (1 << 20)
    zstd = Zstd()
    rows = []

    with tempfile.TemporaryDirectory() as root:
        # Fresh writes: a new store per run.
        write_times = []
        for i in range(args.repeat):
            store, view = new_view(root, f"w{i}", CHUNK)
            t0 = time.perf_counter()
            view.write_array("temperature", [0, 0], data)
            write_times.append(time.perf_counter() - t0)
        t_write = min(write_times)
        pieces = []
        t_compress = best(args.repeat, lambda: pieces.append(zstd.compress_pieces(data)))
        rows.append(("write_array 4096x4096 f64", t_write, "libzstd -3 compress", t_compress,
                     0.8))

        # Reads of the last written array, before any flush.
        t0 = time.perf_counter()
        first = view.read_array("temperature")
        t_read = time.perf_counter() - t0
        assert np.array_equal(first, data)
        out = np.empty_like(data)
        t_decompress = best(args.repeat, lambda: zstd.decompress_pieces(pieces[-1], out))
        assert np.array_equal(out, data)
        rows.append(("read_array (first, unflushed)", t_read, "libzstd decompress", t_decompress,
                     0.7))
        t_cached = best(args.repeat, lambda: view.read_array("temperature"))
        t_copy = best(args.repeat, lambda: np.copy(data))
        rows.append(("read_array (again)", t_cached, "numpy.copy", t_copy, 0.5))
        del store, view, first

        # One-element writes into 1,000 chunks of a written array.
        store, view = new_view(root, "partial", SMALL_CHUNK)
        view.write_array("temperature", [0, 0], data)
        per_side = SIDE // SMALL_CHUNK
        one = np.array([[1.5]])
        t0 = time.perf_counter()
        for i in range(PARTIAL_WRITES):
            y, x = divmod(i, per_side)
            view.write_array("temperature", [y * SMALL_CHUNK + 7, x * SMALL_CHUNK + 3], one)
        t_partial = (time.perf_counter() - t0) / PARTIAL_WRITES

    print(f"array: {SIDE}x{SIDE} float64 ({mib:.0f} MiB), best of {args.repeat}")
    print(f"{'measure':34} {'MiB/s':>8} {'baseline':22} {'MiB/s':>8} {'ratio':>6} {'target':>6}")
    for name, t, base, tb, target in rows:
        ratio = tb / t
        print(f"{name:34} {mib / t:8.0f} {base:22} {mib / tb:8.0f} {ratio:6.2f} {target:6.1f}")
    print(f"one-element write into a written {SMALL_CHUNK}x{SMALL_CHUNK} chunk: "
          f"{t_partial * 1e6:.0f} us per write ({PARTIAL_WRITES} writes)")


if __name__ == "__main__":
    main()
