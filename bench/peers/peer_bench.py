"""zerlo side by side with the array stores users would otherwise pick: zarr v3, TensorStore, h5py.

One command sets up this benchmark's own environment (bench/peers/.venv, with the pinned
peers of requirements.txt and zerlo built from this repository) and runs it:

    bench/peers/run.sh                    # the full run (N = 2,000; 20,000 datasets; N = 1,000 on S3)
    bench/peers/run.sh --quick            # small sizes: checks that every path runs
    bench/peers/run.sh --bench B1,B2 --n 500 --systems zerlo,zarr

Each system runs in turn in this one process, on fresh directories under --workdir.
Every figure is the median of --runs runs (3). The table goes to stdout and, as JSON, to
peer_bench.json beside this script (--json to change).

The benchmarks:
  B1 write    N datasets x 3 arrays ("field" float32 256x256 smooth data, "ids" int64 256,
              "profile" float64 64), made durable; then the objects and bytes stored.
  B2 read     one 64x64 window of "field" from every dataset, stacked into one array:
              "cold" opens a new store object and reads, "warm" reads again through it.
  B3 list     a store of --b3-datasets datasets, one small array each (built untimed):
              open a new store object and list the dataset names.
  B4 S3       B1 against S3 (moto on 127.0.0.1, in a child process that counts every
              request it serves): PUT requests, request bytes sent, objects stored.

Reading the table: "median" is the median time of the runs, "x zerlo" that time divided by
zerlo's for the same benchmark (above 1: zerlo is faster). "objects" and "stored" are the
files (B1) or S3 objects (B4) left by the write and their total size; "PUTs" the PUT
requests the S3 server received (conditional PUTs that it refused included) and "sent" the
request body bytes it received, all methods together. The JSON has every run's figures and,
for B4, the requests of the last run by method and reply status.

The full run takes about an hour here, most of it zarr on the S3 server (zarr sends its
requests one after another, and moto serves each from Python); --runs 1 or a smaller --b4-n
shortens it.

The same for every system: the same arrays, one chunk per array (the chunk is the whole
array), zstd at level 3, fill value 0, and the same durability. On a local directory a
write counts as done when the system has closed or flushed what it wrote and every file and
directory under the store's root has been fsynced; the benchmark fsyncs the whole tree
after each system's own write, whatever the system did itself, inside the timed region. On
S3 a write is done when the last request has been answered.

How each system stores a dataset:
  zerlo        one store; a dataset per name; one flush at the end.
  zarr         zarr-python v3 on a LocalStore (B4: its obstore-backed ObjectStore): a group
               per dataset, an array per name, ZstdCodec(level=3). B2 and B3 open the
               root through consolidated metadata, written (untimed) after the build; the
               reads are a Python loop and np.stack.
  tensorstore  the zarr3 driver, file kvstore (B4: its s3 kvstore), zstd level 3: an array
               per dataset and name under one root; every open, write and read is issued
               at once and awaited together. B3 lists the root's keys.
  h5py         one HDF5 file, a group per dataset, a chunked dataset per name, compressed
               with zstd level 3 through the hdf5plugin filter; closed, then fsynced. The
               reads are a Python loop and np.stack. HDF5 has no object-store write path,
               so h5py has no B4 figures.

"Cold" means a new store object in this process; the operating system's page cache is not
dropped (that would disturb the other work on the machine).

A zerlo without the data methods (define_array, write_array, flush, the bulk reads) gives
"n/a" in its column with the reason, and the ratios of that benchmark are "n/a" too.
"""

import argparse
import concurrent.futures
import datetime
import gc
import importlib.metadata
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request
import uuid
import warnings
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
SYSTEMS = ("zerlo", "zarr", "tensorstore", "h5py")
BENCHES = ("B1", "B2", "B3", "B4")

# name -> (dtype, dimension names, shape) of the three arrays of every B1 dataset.
ARRAYS = {
    "field": ("float32", ("y", "x"), (256, 256)),
    "ids": ("int64", ("n",), (256,)),
    "profile": ("float64", ("z",), (64,)),
}
# The one array of every B3 dataset.
SMALL_ARRAYS = {"value": ("float64", ("k",), (16,))}
WINDOW_START = (96, 96)
WINDOW_SHAPE = (64, 64)
WINDOW = tuple(slice(s, s + n) for s, n in zip(WINDOW_START, WINDOW_SHAPE))
READ_ARRAY = "field"

S3_REGION = "us-east-1"
S3_KEY = "testing"
ZSTD_LEVEL = 3
FSYNC_THREADS = 16


class Unavailable(Exception):
    """A system cannot run a benchmark; the message says why."""


# ---------------------------------------------------------------------------------------
# Data


def dataset_names(n):
    return [f"ds{i:06d}" for i in range(n)]


def make_datasets(n):
    """n datasets of the three ARRAYS, each dataset's values its own, all deterministic."""
    y, x = np.mgrid[0:256, 0:256].astype(np.float32)
    z = np.linspace(0.0, 4.0, 64)
    out = []
    for i in range(n):
        phase = np.float32(i * 0.01)
        field = np.sin(x * np.float32(0.05) + phase) * np.cos(y * np.float32(0.03) - phase)
        field += np.float32(0.001 * i)
        out.append({
            "field": field.astype(np.float32),
            "ids": np.arange(i * 256, (i + 1) * 256, dtype=np.int64),
            "profile": np.exp(-z) * (1.0 + 0.001 * i),
        })
    return out


def make_small_datasets(n):
    return [{"value": np.full(16, float(i))} for i in range(n)]


class Workload:
    """Dataset names, their arrays and the declarations (ARRAYS or SMALL_ARRAYS) they follow."""

    def __init__(self, names, values, schema):
        self.names = names
        self.values = values
        self.schema = schema

    def items(self):
        return zip(self.names, self.values)


# ---------------------------------------------------------------------------------------
# Files


def _fsync(path, flags=os.O_RDONLY):
    fd = os.open(path, flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def fsync_tree(root):
    """fsyncs every file under root, then every directory, root included; the files many
    at a time, so that a store of many files is not held back by this benchmark's own
    one-at-a-time loop."""
    files, dirs = [], []
    for dirpath, _, filenames in os.walk(root):
        dirs.append(dirpath)
        files.extend(os.path.join(dirpath, name) for name in filenames)
    with concurrent.futures.ThreadPoolExecutor(max_workers=FSYNC_THREADS) as pool:
        list(pool.map(_fsync, files))
    for path in reversed(dirs):
        _fsync(path, os.O_RDONLY | os.O_DIRECTORY)


def tree_stats(root):
    """(number of files, their total size in bytes) under root."""
    count = size = 0
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            count += 1
            size += os.stat(os.path.join(dirpath, name)).st_size
    return count, size


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


# ---------------------------------------------------------------------------------------
# S3 on 127.0.0.1


class S3Server:
    """The counting moto server, as a child process on 127.0.0.1."""

    def __init__(self, max_seconds):
        self._proc = subprocess.Popen(
            [sys.executable, str(HERE / "s3_counting_server.py"), "--max-seconds", str(max_seconds)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self._proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            self.stop()
            raise RuntimeError("the S3 server did not start")
        self.endpoint = f"http://127.0.0.1:{int(line[1])}"
        import boto3

        self._client = boto3.client(
            "s3", endpoint_url=self.endpoint, region_name=S3_REGION,
            aws_access_key_id=S3_KEY, aws_secret_access_key=S3_KEY)

    def new_bucket(self, system):
        name = f"peer-{system}-{uuid.uuid4().hex[:12]}"
        self._client.create_bucket(Bucket=name)
        return name

    def reset_counts(self):
        urllib.request.urlopen(urllib.request.Request(
            self.endpoint + "/__reset__", method="POST"), timeout=30).read()

    def counts(self):
        with urllib.request.urlopen(self.endpoint + "/__counts__", timeout=30) as reply:
            return json.load(reply)

    def bucket_stats(self, bucket):
        count = size = 0
        for page in self._client.get_paginator("list_objects_v2").paginate(Bucket=bucket):
            for obj in page.get("Contents", []):
                count += 1
                size += obj["Size"]
        return count, size

    def drop_bucket(self, bucket):
        for page in self._client.get_paginator("list_objects_v2").paginate(Bucket=bucket):
            keys = [{"Key": obj["Key"]} for obj in page.get("Contents", [])]
            if keys:
                self._client.delete_objects(Bucket=bucket, Delete={"Objects": keys})
        self._client.delete_bucket(Bucket=bucket)

    def obstore_handle(self, bucket):
        from obstore.store import S3Store

        return S3Store(bucket, endpoint=self.endpoint, region=S3_REGION,
                       access_key_id=S3_KEY, secret_access_key=S3_KEY,
                       client_options={"allow_http": True})

    def stop(self):
        if self._proc.poll() is None:
            self._proc.stdin.close()
            try:
                self._proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()


# ---------------------------------------------------------------------------------------
# The systems. Each one: write / write_s3 (B1, B4), prepare_read / open_read / read / close
# (B2), build (B3, untimed) and open_list (B3).


class ZerloSystem:
    name = "zerlo"
    NEEDS = {
        "B1": ("Zerlo.create", "Zerlo.create_dataset", "Zerlo.flush",
               "DatasetView.define_array", "DatasetView.write_array"),
        "B2": ("Zerlo.open", "Zerlo.read_array_across_stacked"),
        "B3": ("Zerlo.open", "Zerlo.list_datasets"),
    }
    NEEDS["B2"] = NEEDS["B1"] + NEEDS["B2"]
    NEEDS["B3"] = NEEDS["B1"] + NEEDS["B3"]
    NEEDS["B4"] = NEEDS["B1"]

    def __init__(self):
        try:
            import zerlo
        except ImportError as err:
            self._zerlo, self._import_error = None, err
        else:
            self._zerlo, self._import_error = zerlo, None

    def version(self):
        return getattr(self._zerlo, "__version__", None)

    def check(self, bench):
        if self._zerlo is None:
            raise Unavailable(f"zerlo is not importable ({self._import_error})")
        missing = []
        for need in self.NEEDS[bench]:
            cls, method = need.split(".")
            if not hasattr(getattr(self._zerlo, cls, None), method):
                missing.append(need)
        if missing:
            raise Unavailable("zerlo has no " + ", ".join(missing) + " yet")

    def _fill(self, store, work):
        for name, values in work.items():
            view = store.create_dataset(name)
            for array, (dtype, dims, shape) in work.schema.items():
                view.define_array(array, dtype, list(dims), list(shape),
                                  chunk_shape=list(shape), fill_value=0)
                view.write_array(array, [0] * len(shape), values[array])
        store.flush()

    def write(self, root, work):
        self._fill(self._zerlo.Zerlo.create(str(root), codec="zstd"), work)

    def write_s3(self, server, bucket, work):
        self._fill(self._zerlo.Zerlo.create(server.obstore_handle(bucket), codec="zstd"), work)

    build = write

    def prepare_read(self, root):
        pass

    def open_read(self, root, names):
        store = self._zerlo.Zerlo.open(str(root))
        return store, self.read(store, names)

    def read(self, store, names):
        return store.read_array_across_stacked(READ_ARRAY, names, start=list(WINDOW_START),
                                               shape=list(WINDOW_SHAPE))

    def close(self, store):
        pass

    def open_list(self, root):
        return self._zerlo.Zerlo.open(str(root)).list_datasets()


class ZarrSystem:
    name = "zarr"

    def __init__(self):
        import zarr
        import zarr.storage
        from zarr.codecs import ZstdCodec

        # zarr warns, on every consolidation, that consolidated metadata is not part of
        # its v3 format yet; it is still the way zarr opens a large hierarchy quickly.
        warnings.filterwarnings("ignore", message="Consolidated metadata", category=UserWarning)
        self._zarr = zarr
        self._codec = ZstdCodec(level=ZSTD_LEVEL)

    def version(self):
        return self._zarr.__version__

    def check(self, bench):
        pass

    def _fill(self, store, work):
        root = self._zarr.open_group(store, mode="w", zarr_format=3)
        for name, values in work.items():
            group = root.create_group(name)
            for array, (dtype, dims, shape) in work.schema.items():
                out = group.create_array(array, shape=shape, dtype=dtype, chunks=shape,
                                         compressors=self._codec, fill_value=0,
                                         dimension_names=dims)
                out[...] = values[array]

    def write(self, root, work):
        self._fill(self._zarr.storage.LocalStore(str(root)), work)

    def write_s3(self, server, bucket, work):
        self._fill(self._zarr.storage.ObjectStore(server.obstore_handle(bucket)), work)

    def build(self, root, work):
        self.write(root, work)
        self.prepare_read(root)

    def prepare_read(self, root):
        self._zarr.consolidate_metadata(self._zarr.storage.LocalStore(str(root)))

    def _open(self, root):
        return self._zarr.open_group(self._zarr.storage.LocalStore(str(root), read_only=True),
                                     mode="r", use_consolidated=True)

    def open_read(self, root, names):
        group = self._open(root)
        return group, self.read(group, names)

    def read(self, group, names):
        return np.stack([group[f"{name}/{READ_ARRAY}"][WINDOW] for name in names])

    def close(self, group):
        pass

    def open_list(self, root):
        return list(self._open(root).group_keys())


class TensorStoreSystem:
    name = "tensorstore"

    def __init__(self):
        import tensorstore

        self._ts = tensorstore

    def version(self):
        return importlib.metadata.version("tensorstore")

    def check(self, bench):
        pass

    @staticmethod
    def _file_kvstore(root, name, array):
        return {"driver": "file", "path": f"{root}/{name}/{array}/"}

    def _create_all(self, work, kvstore):
        """Creates and writes every array of work, all requests in flight together."""
        ctx = self._ts.Context()
        opens, data = [], []
        for name, values in work.items():
            for array, (dtype, dims, shape) in work.schema.items():
                spec = {
                    "driver": "zarr3",
                    "kvstore": kvstore(name, array),
                    "metadata": {
                        "shape": list(shape),
                        "chunk_grid": {"name": "regular",
                                       "configuration": {"chunk_shape": list(shape)}},
                        "data_type": dtype,
                        "codecs": [{"name": "bytes", "configuration": {"endian": "little"}},
                                   {"name": "zstd",
                                    "configuration": {"level": ZSTD_LEVEL, "checksum": False}}],
                        "fill_value": 0,
                        "dimension_names": list(dims),
                    },
                }
                opens.append(self._ts.open(spec, context=ctx, create=True))
                data.append(values[array])
        writes = [future.result().write(values) for future, values in zip(opens, data)]
        for write in writes:
            write.result()

    def write(self, root, work):
        self._create_all(work, lambda name, array: self._file_kvstore(root, name, array))

    def write_s3(self, server, bucket, work):
        os.environ["AWS_ACCESS_KEY_ID"] = S3_KEY
        os.environ["AWS_SECRET_ACCESS_KEY"] = S3_KEY

        def kvstore(name, array):
            return {"driver": "s3", "bucket": bucket, "path": f"{name}/{array}/",
                    "endpoint": server.endpoint, "aws_region": S3_REGION,
                    "aws_credentials": {"type": "environment"}}

        self._create_all(work, kvstore)

    build = write

    def prepare_read(self, root):
        pass

    def open_read(self, root, names):
        ctx = self._ts.Context()
        opens = [self._ts.open({"driver": "zarr3",
                                "kvstore": self._file_kvstore(root, name, READ_ARRAY)},
                               context=ctx, open=True, read=True) for name in names]
        arrays = [future.result() for future in opens]
        return arrays, self.read(arrays, names)

    def read(self, arrays, names):
        reads = [array[WINDOW].read() for array in arrays]
        return np.stack([read.result() for read in reads])

    def close(self, arrays):
        pass

    def open_list(self, root):
        kvstore = self._ts.KvStore.open({"driver": "file", "path": f"{root}/"}).result()
        keys = kvstore.list().result()
        return sorted({key.split(b"/", 1)[0].decode() for key in keys if b"/" in key})


class H5pySystem:
    name = "h5py"
    FILE = "store.h5"

    def __init__(self):
        import h5py
        import hdf5plugin

        self._h5py = h5py
        self._zstd = hdf5plugin.Zstd(clevel=ZSTD_LEVEL)

    def version(self):
        return f"{self._h5py.__version__} (HDF5 {self._h5py.version.hdf5_version})"

    def check(self, bench):
        if bench == "B4":
            raise Unavailable("HDF5 writes one seekable file; it has no object-store write path")

    def write(self, root, work):
        with self._h5py.File(root / self.FILE, "w") as f:
            for name, values in work.items():
                group = f.create_group(name)
                for array, (_, _, shape) in work.schema.items():
                    group.create_dataset(array, data=values[array], chunks=shape, fillvalue=0,
                                         **self._zstd)

    build = write

    def prepare_read(self, root):
        pass

    def open_read(self, root, names):
        f = self._h5py.File(root / self.FILE, "r")
        return f, self.read(f, names)

    def read(self, f, names):
        return np.stack([f[name][READ_ARRAY][WINDOW] for name in names])

    def close(self, f):
        f.close()

    def open_list(self, root):
        with self._h5py.File(root / self.FILE, "r") as f:
            return list(f.keys())


SYSTEM_CLASSES = {cls.name: cls for cls in (ZerloSystem, ZarrSystem, TensorStoreSystem, H5pySystem)}


# ---------------------------------------------------------------------------------------
# Measurement


def timed(fn, *args):
    gc.collect()
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def median(values):
    return statistics.median(values) if values else None


class Results:
    """Rows of (bench, system) figures, with the reasons of every n/a."""

    def __init__(self):
        self.rows = []
        self.failures = 0

    def add(self, bench, system, **figures):
        row = {"bench": bench, "system": system}
        for key, runs in figures.items():
            row[key] = median(runs) if isinstance(runs, list) else runs
            if isinstance(runs, list):
                row[key + "_runs"] = runs
        self.rows.append(row)

    def unavailable(self, benches, system, reason, failed=False):
        for bench in benches:
            self.rows.append({"bench": bench, "system": system, "na": reason})
        if failed:
            self.failures += 1


def guarded(results, benches, system, fn):
    """Runs fn(); an Unavailable or a failure becomes n/a rows for benches."""
    try:
        fn()
    except Unavailable as why:
        results.unavailable(benches, system.name, str(why))
    except Exception as err:  # a failing system must not hide the others' figures
        traceback.print_exc()
        results.unavailable(benches, system.name, f"failed: {type(err).__name__}: {err}",
                            failed=True)


def check_stacked(system, got, expected):
    if not isinstance(got, np.ndarray) or got.shape != expected.shape or not np.array_equal(
            got, expected):
        raise AssertionError(f"{system}: the stacked read differs from the data written")


def run_b1_b2(args, systems, results, work):
    expected = np.stack([values[READ_ARRAY][WINDOW] for values in work.values])
    for system in systems:
        kept = None
        if "B1" in args.bench:
            def b1():
                nonlocal kept
                system.check("B1")
                times, objects, stored = [], [], []
                for run in range(args.runs):
                    root = fresh_dir(args.workdir / "B1" / system.name / f"run{run}")
                    seconds, _ = timed(lambda: (system.write(root, work), fsync_tree(root)))
                    count, size = tree_stats(root)
                    times.append(seconds)
                    objects.append(count)
                    stored.append(size)
                    if kept is not None:
                        shutil.rmtree(kept)
                    kept = root
                results.add("B1 write", system.name, seconds=times, objects=objects,
                            stored_bytes=stored)
            guarded(results, ["B1 write"], system, b1)
        if "B2" in args.bench:
            def b2():
                system.check("B2")
                root = kept
                if root is None:
                    root = fresh_dir(args.workdir / "B2" / system.name)
                    system.write(root, work)
                system.prepare_read(root)
                cold, warm = [], []
                for _ in range(args.runs):
                    seconds, (handle, got) = timed(system.open_read, root, work.names)
                    check_stacked(system.name, got, expected)
                    cold.append(seconds)
                    seconds, got = timed(system.read, handle, work.names)
                    check_stacked(system.name, got, expected)
                    warm.append(seconds)
                    system.close(handle)
                    del handle, got
                results.add("B2 read cold", system.name, seconds=cold)
                results.add("B2 read warm", system.name, seconds=warm)
            guarded(results, ["B2 read cold", "B2 read warm"], system, b2)
        shutil.rmtree(args.workdir / "B1" / system.name, ignore_errors=True)
        shutil.rmtree(args.workdir / "B2" / system.name, ignore_errors=True)


def run_b3(args, systems, results):
    work = Workload(dataset_names(args.b3_datasets), make_small_datasets(args.b3_datasets),
                    SMALL_ARRAYS)
    for system in systems:
        def b3():
            system.check("B3")
            root = fresh_dir(args.workdir / "B3" / system.name)
            print(f"  building the B3 store of {system.name} ({len(work.names)} datasets)",
                  file=sys.stderr, flush=True)
            system.build(root, work)
            times = []
            for _ in range(args.runs):
                seconds, names = timed(system.open_list, root)
                if sorted(names) != work.names:
                    raise AssertionError(f"{system.name}: listed {len(names)} datasets, "
                                         f"wrote {len(work.names)}")
                times.append(seconds)
            results.add("B3 open+list", system.name, seconds=times)
            shutil.rmtree(root)
        guarded(results, ["B3 open+list"], system, b3)


def run_b4(args, systems, results, work):
    server = None
    try:
        for system in systems:
            def b4():
                nonlocal server
                system.check("B4")
                if server is None:
                    server = S3Server(max_seconds=args.s3_max_seconds)
                times, puts, sent, requests, objects, stored = [], [], [], [], [], []
                replies = None
                for _ in range(args.runs):
                    bucket = server.new_bucket(system.name)
                    server.reset_counts()
                    seconds, _ = timed(system.write_s3, server, bucket, work)
                    counts = server.counts()
                    count, size = server.bucket_stats(bucket)
                    server.drop_bucket(bucket)
                    times.append(seconds)
                    puts.append(counts["requests"].get("PUT", 0))
                    requests.append(sum(counts["requests"].values()))
                    sent.append(sum(counts["body_bytes"].values()))
                    objects.append(count)
                    stored.append(size)
                    replies = counts["replies"]
                results.add("B4 S3 write", system.name, seconds=times, puts=puts,
                            sent_bytes=sent, requests=requests, objects=objects,
                            stored_bytes=stored, last_run_replies=replies)
            guarded(results, ["B4 S3 write"], system, b4)
    finally:
        if server is not None:
            server.stop()


# ---------------------------------------------------------------------------------------
# Report


def human_bytes(n):
    for unit in ("B", "kB", "MB", "GB"):
        if n < 1000 or unit == "GB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1000


def human_seconds(t):
    return f"{t * 1000:.1f} ms" if t < 1 else f"{t:.2f} s"


def human_ratio(r):
    return f"{r:.0f}" if r >= 100 else f"{r:.1f}" if r >= 10 else f"{r:.2f}"


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.processor())
    return {"cores": os.cpu_count(), "cpu": cpu, "memory_gib": round(
        os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30, 1)}


def disk_of(path):
    """The device, file system and kind (SSD or rotational) under path."""
    best = ("?", "?", "")
    real = os.path.realpath(path)
    for line in open("/proc/mounts"):
        device, mount, fstype = line.split()[:3]
        if (real == mount or real.startswith(mount.rstrip("/") + "/")) and len(mount) >= len(best[2]):
            best = (device, fstype, mount)
    device, fstype, _ = best
    kind = "?"
    base = os.path.basename(device)
    for candidate in (base, base.rstrip("0123456789")):
        try:
            rotational = Path(f"/sys/block/{candidate}/queue/rotational").read_text().strip()
            kind = "rotational" if rotational == "1" else "non-rotational"
            break
        except OSError:
            pass
    return {"device": device, "fs": fstype, "kind": kind}


def versions(systems):
    out = {"python": platform.python_version(), "numpy": np.__version__}
    for name, system in systems.items():
        out[name] = system.version() if system is not None else None
    for dist in ("numcodecs", "obstore", "hdf5plugin", "moto"):
        try:
            out[dist] = importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            pass
    return out


def print_table(rows, out):
    header = ("bench", "system", "median", "x zerlo", "objects", "stored", "PUTs", "sent")
    widths = (13, 12, 10, 8, 8, 10, 7, 10)
    aligns = ("<", "<", ">", ">", ">", ">", ">", ">")

    def line(cells):
        return "  ".join(f"{cell:{a}{w}}" for cell, a, w in zip(cells, aligns, widths)).rstrip()

    zerlo_seconds = {row["bench"]: row.get("seconds") for row in rows if row["system"] == "zerlo"}
    notes = []
    print(line(header), file=out)
    print(line("-" * w for w in widths), file=out)
    previous = None
    for row in rows:
        if previous is not None and row["bench"] != previous:
            print(file=out)
        previous = row["bench"]
        if "na" in row:
            if row["na"] not in notes:
                notes.append(row["na"])
            mark = f"n/a [{notes.index(row['na']) + 1}]"
            print(line((row["bench"], row["system"], mark, "", "", "", "", "")), file=out)
            continue
        base = zerlo_seconds.get(row["bench"])
        ratio = human_ratio(row["seconds"] / base) if base else "n/a"
        cells = (
            row["bench"], row["system"], human_seconds(row["seconds"]), ratio,
            f"{row['objects']:.0f}" if "objects" in row else "",
            human_bytes(row["stored_bytes"]) if "stored_bytes" in row else "",
            f"{row['puts']:.0f}" if "puts" in row else "",
            human_bytes(row["sent_bytes"]) if "sent_bytes" in row else "",
        )
        print(line(cells), file=out)
    for i, note in enumerate(notes, 1):
        print(f"[{i}] {note}", file=out)


# ---------------------------------------------------------------------------------------


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="zerlo beside zarr v3, TensorStore and h5py (see the module docstring).")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes for a check that every path runs: --n 100 "
                             "--b3-datasets 1000 --b4-n 100, unless given")
    parser.add_argument("--n", type=int, help="datasets of B1 and B2 (default 2000)")
    parser.add_argument("--b3-datasets", type=int, help="datasets of B3 (default 20000)")
    parser.add_argument("--b4-n", type=int, help="datasets of B4 (default 1000)")
    parser.add_argument("--bench", default=",".join(BENCHES),
                        help="comma-separated benchmarks to run (default: all)")
    parser.add_argument("--systems", default=",".join(SYSTEMS),
                        help="comma-separated systems to run (default: all)")
    parser.add_argument("--runs", type=int, default=3, help="runs per figure (default 3)")
    parser.add_argument("--workdir", type=Path,
                        help="where the stores are made (default: a new temporary directory)")
    parser.add_argument("--keep", action="store_true", help="keep --workdir afterwards")
    parser.add_argument("--json", type=Path, default=HERE / "peer_bench.json",
                        help="where the JSON results go (default: beside this script)")
    parser.add_argument("--s3-max-seconds", type=float, default=4 * 3600,
                        help="the S3 server stops by itself after this long")
    args = parser.parse_args(argv)
    for option, quick, full in (("n", 100, 2000), ("b3_datasets", 1000, 20000),
                                ("b4_n", 100, 1000)):
        if getattr(args, option) is None:
            setattr(args, option, quick if args.quick else full)
    args.bench = [b.strip().upper() for b in args.bench.split(",") if b.strip()]
    args.systems = [s.strip().lower() for s in args.systems.split(",") if s.strip()]
    for bench in args.bench:
        if bench not in BENCHES:
            parser.error(f"unknown benchmark {bench!r}; choose from {', '.join(BENCHES)}")
    for system in args.systems:
        if system not in SYSTEMS:
            parser.error(f"unknown system {system!r}; choose from {', '.join(SYSTEMS)}")
    if min(args.n, args.b3_datasets, args.b4_n, args.runs) < 1:
        parser.error("sizes and --runs must be at least 1")
    return args


def main(argv=None):
    args = parse_args(argv)
    # Every request of this benchmark goes to 127.0.0.1: never through a proxy, and the
    # AWS clients never look for credentials anywhere but the arguments and environment.
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
    os.environ["AWS_EC2_METADATA_DISABLED"] = "true"

    temporary = args.workdir is None
    args.workdir = Path(tempfile.mkdtemp(prefix="zerlo-peer-bench-")) if temporary \
        else args.workdir.resolve()
    args.workdir.mkdir(parents=True, exist_ok=True)

    loaded = {}
    for name in args.systems:
        loaded[name] = SYSTEM_CLASSES[name]()
    systems = list(loaded.values())

    results = Results()
    started = datetime.datetime.now(datetime.timezone.utc)
    try:
        if "B1" in args.bench or "B2" in args.bench:
            print(f"B1/B2: {args.n} datasets", file=sys.stderr, flush=True)
            work = Workload(dataset_names(args.n), make_datasets(args.n), ARRAYS)
            run_b1_b2(args, systems, results, work)
            del work
        if "B3" in args.bench:
            print(f"B3: {args.b3_datasets} datasets", file=sys.stderr, flush=True)
            run_b3(args, systems, results)
        if "B4" in args.bench:
            print(f"B4: {args.b4_n} datasets on S3", file=sys.stderr, flush=True)
            work = Workload(dataset_names(args.b4_n), make_datasets(args.b4_n), ARRAYS)
            run_b4(args, systems, results, work)
    finally:
        if temporary and not args.keep:
            shutil.rmtree(args.workdir, ignore_errors=True)

    order = {bench: i for i, bench in enumerate(
        ("B1 write", "B2 read cold", "B2 read warm", "B3 open+list", "B4 S3 write"))}
    rows = sorted(results.rows, key=lambda row: (order[row["bench"]], SYSTEMS.index(row["system"])))
    report = {
        "date": started.isoformat(timespec="seconds"),
        "machine": machine() | {"disk": disk_of(args.workdir)},
        "versions": versions(loaded),
        "parameters": {"n": args.n, "b3_datasets": args.b3_datasets, "b4_n": args.b4_n,
                       "runs": args.runs, "benches": args.bench, "systems": args.systems,
                       "zstd_level": ZSTD_LEVEL, "window_start": WINDOW_START,
                       "window_shape": WINDOW_SHAPE},
        "rows": rows,
    }
    m = report["machine"]
    print(f"{report['date']}  {m['cores']} cores ({m['cpu']}), {m['memory_gib']} GiB, "
          f"disk {m['disk']['device']} {m['disk']['fs']} ({m['disk']['kind']})")
    print(f"N = {args.n} (B1, B2), {args.b3_datasets} (B3), {args.b4_n} (B4); "
          f"median of {args.runs} runs; x zerlo = the time / zerlo's time")
    print("  ".join(f"{k} {v}" for k, v in report["versions"].items() if v))
    print()
    print_table(rows, sys.stdout)
    args.json.write_text(json.dumps(report, indent=2) + "\n")
    print(f"\nJSON: {args.json}")
    return 1 if results.failures else 0


if __name__ == "__main__":
    sys.exit(main())
