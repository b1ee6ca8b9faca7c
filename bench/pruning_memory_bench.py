"""What a flush costs in memory and time as a store gains datasets, attribute keys, array names
and array attributes: the pruning index a flush builds and writes.

Each case runs in a child process under a 4 GB address-space limit and reports the flush's
extra peak resident memory (the peak during the flush above the resident size before it), its
time, and what the writer object holds after the flush beside what a freshly opened object of
the same store holds (both as resident memory above the process's before the store was made,
after returning freed memory to the system). Every figure is printed beside the same store
with one shared attribute key, measured in the same run.

    PYTHONPATH=build/release/python-package python bench/pruning_memory_bench.py [--quick]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap

LIMIT = 4 << 30

CHILD = textwrap.dedent(
    r"""
    import ctypes, gc, json, resource, sys, time
    import numpy as np
    from zerlo._zerlo import Zerlo

    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_LIMIT, ADDRESS_LIMIT))
    libc = ctypes.CDLL("libc.so.6")
    MIB = 1 << 20

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise KeyError(field)

    def settled_rss():
        gc.collect()
        libc.malloc_trim(0)
        return status("VmRSS")

    def timed_flush(store):
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak restarts from the present resident size
        before = status("VmRSS")
        t0 = time.perf_counter()
        try:
            store.flush()
            error = None
        except MemoryError as e:
            error = f"MemoryError: {e}"
        seconds = time.perf_counter() - t0
        return {"extra_peak_mib": (status("VmHWM") - before) / MIB, "seconds": seconds,
                "error": error}

    args = json.loads(sys.argv[1])
    root, kind, n, keys = args["root"], args["kind"], args["datasets"], args["keys"]
    out = {}
    if args["phase"] == "write":
        base = settled_rss()
        store = Zerlo.create(root)
        t0 = time.perf_counter()
        for i in range(n):
            view = store.create_dataset(f"d{i}")
            if kind == "own":
                view.set_attribute(f"note_{i}", i, "int64")
                if i % 10 == 0:
                    view.define_array(f"arr_{i}", "f32", ["x"], [2])
                    view.write_array(f"arr_{i}", [0], np.array([i, -i], dtype=np.float32))
                    view.set_array_attribute(f"arr_{i}", f"unit_{i}", "m")
            elif kind == "own_keys_only":
                view.set_attribute(f"note_{i}", i, "int64")
            elif kind == "shared_like_own":
                view.set_attribute("note", i, "int64")
                if i % 10 == 0:
                    view.define_array("arr", "f32", ["x"], [2])
                    view.write_array("arr", [0], np.array([i, -i], dtype=np.float32))
                    view.set_array_attribute("arr", "unit", "m")
            else:  # keys: dataset i records k{i % keys}
                view.set_attribute(f"k{i % keys}", i, "int64")
            del view
        out["build_seconds"] = time.perf_counter() - t0
        out["flush"] = timed_flush(store)
        out["writer_mib"] = (settled_rss() - base) / MIB
        if kind != "keys":
            # One changed value, flushed again.
            key = "note" if kind == "shared_like_own" else "note_7"
            store.open_dataset("d7").set_attribute(key, -7, "int64")
            out["one_change"] = timed_flush(store)
    else:
        base = settled_rss()
        store = Zerlo.open(root)
        out["opened_mib"] = (settled_rss() - base) / MIB
        if kind in ("own", "own_keys_only"):
            probe = [0, 1, n // 2, n - 1]
            index = store.pruning_index(global_attrs=[f"note_{i}" for i in probe])
            out["own_rows_only"] = all(
                index["columns"][f"note_{i}"]["present"].nonzero()[0].tolist() == [i]
                for i in probe)
        view = store.create_dataset("one_more")
        view.set_attribute("note" if kind == "shared_like_own" else "note_extra", 1, "int64")
        del view
        out["opened_loaded_mib"] = (settled_rss() - base) / MIB
        out["flush"] = timed_flush(store)
        out["after_flush_mib"] = (settled_rss() - base) / MIB
    print(json.dumps(out))
    """
).replace("ADDRESS_LIMIT", str(LIMIT))


def run(phase, root, kind, datasets, keys=1):
    args = json.dumps({"phase": phase, "root": root, "kind": kind, "datasets": datasets,
                       "keys": keys})
    done = subprocess.run([sys.executable, "-c", CHILD, args], capture_output=True, text=True)
    if done.returncode != 0:
        return {"failed": done.returncode, "stderr": done.stderr[-2000:]}
    return json.loads(done.stdout)


def fmt(flush):
    if "extra_peak_mib" not in flush:
        return str(flush)
    text = f"+{flush['extra_peak_mib']:.0f} MiB, {flush['seconds']:.2f} s"
    return text + (f" ({flush['error']})" if flush.get("error") else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a tenth of the sizes")
    opts = parser.parse_args()
    scale = 10 if opts.quick else 1
    own_n = 20_000 // scale
    many_n = 100_000 // scale

    with tempfile.TemporaryDirectory() as tmp:
        results = {}
        for label, kind, n, keys in [
            ("own", "own", own_n, 1),
            ("own baseline (one shared key, one shared array)", "shared_like_own", own_n, 1),
            ("own keys only", "own_keys_only", own_n, 1),
            ("own keys only, twice the datasets", "own_keys_only", 2 * own_n, 1),
            ("100 keys", "keys", many_n, 100),
            ("100 keys baseline (one shared key)", "keys", many_n, 1),
        ]:
            root = os.path.join(tmp, f"{kind}-{n}-{keys}")
            written = run("write", root, kind, n, keys)
            reopened = run("open", root, kind, n, keys) if "failed" not in written else {}
            results[label] = (n, written, reopened)

        for label, (n, written, reopened) in results.items():
            print(f"{label}: {n} datasets")
            if "failed" in written:
                print("  failed:", written)
                continue
            print(f"  build {written['build_seconds']:.1f} s; flush {fmt(written['flush'])}")
            if "one_change" in written:
                print(f"  flush of one changed value: {fmt(written['one_change'])}")
            print(f"  writer object after the flush: {written['writer_mib']:.1f} MiB; "
                  f"freshly opened: {reopened.get('opened_mib', float('nan')):.1f} MiB, "
                  f"with its index loaded: {reopened.get('opened_loaded_mib', float('nan')):.1f}"
                  " MiB")
            if "own_rows_only" in reopened:
                alone = reopened["own_rows_only"]
                print(f"  each probed key present in its own row alone: {alone}")
            print(f"  new process: one more dataset, flush {fmt(reopened.get('flush', {}))}; "
                  f"that object after it: {reopened.get('after_flush_mib', float('nan')):.1f} MiB")

        own = results["own"][1]
        base = results["own baseline (one shared key, one shared array)"][1]
        many, one = results["100 keys"][1], results["100 keys baseline (one shared key)"][1]
        if "failed" not in own and "failed" not in base:
            ratio = own["flush"]["seconds"] / base["flush"]["seconds"]
            print(f"own keys vs shared: flush time x{ratio:.2f}")
        if "failed" not in many and "failed" not in one:
            ratio = many["flush"]["seconds"] / one["flush"]["seconds"]
            print(f"100 keys vs one key: flush time x{ratio:.2f}, "
                  f"extra peak {many['flush']['extra_peak_mib']:.0f} vs "
                  f"{one['flush']['extra_peak_mib']:.0f} MiB")


if __name__ == "__main__":
    main()
