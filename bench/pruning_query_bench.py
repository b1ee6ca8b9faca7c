"""What a one-column pruning_index call costs as a store gains columns of no interest to it.

Two measurements, each on a store in a local directory opened anew in a child process:

- bytes read: 8,000 datasets, every tenth with a small array "x", with two attribute keys of
  its own per dataset and without: ten `pruning_index(arrays=["x"])` calls, the bytes the
  process reads per call (`rchar` of /proc/self/io: every byte read() and pread() return, page
  cache or not), over the ten (the first reads the index's footer) and over the last nine; the
  figure is the ratio with own keys to without, measured in the same run;
- time: 2,000 and 64,000 datasets with one own key each (every tenth with "x"): the median
  time per call of the last nine of ten calls, the first alone beside it; the figures are the
  ratio of the 64,000 to the 2,000, and the ratio of the 64,000 to the same 64,000 datasets
  without own keys (what the other columns cost).

    PYTHONPATH=build/release/python-package python bench/pruning_query_bench.py [--quick]

`--quick` builds 800 and 200/6,400 datasets instead.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

BUILD = textwrap.dedent(
    r"""
    import json, sys
    import numpy as np
    from zerlo._zerlo import Zerlo

    args = json.loads(sys.argv[1])
    store = Zerlo.create(args["root"])
    for i in range(args["datasets"]):
        view = store.create_dataset(f"d{i}")
        if i % 10 == 0:
            view.define_array("x", "f64", ["i"], [4])
            view.write_array("x", [0], np.arange(4, dtype=np.float64) + i)
        view.set_attribute("shared", i)
        for k in range(args["own_keys"]):
            view.set_attribute(f"own_{i}_{k}", k)
        del view
    store.flush()
    """
)

QUERY = textwrap.dedent(
    r"""
    import json, sys, time
    import numpy  # imported before the calls, whose answers hold NumPy arrays
    from zerlo._zerlo import Zerlo

    def rchar():
        with open("/proc/self/io") as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
        raise KeyError("rchar")

    args = json.loads(sys.argv[1])
    store = Zerlo.open(args["root"])
    reads, seconds = [], []
    for _ in range(10):
        before = rchar()
        t0 = time.perf_counter()
        result = store.pruning_index(arrays=["x"])
        seconds.append(time.perf_counter() - t0)
        reads.append(rchar() - before)
    column = result["columns"]["x"]
    size = __import__("os").path.getsize(args["root"] + "/pruning.idx")
    print(json.dumps({"reads": reads, "seconds": seconds, "present": int(column["present"].sum()),
                      "index_bytes": size, "columns": len(store.column_summaries())}))
    """
)


def run(code, args):
    done = subprocess.run([sys.executable, "-c", code, json.dumps(args)], capture_output=True,
                          text=True, check=False)
    if done.returncode != 0:
        sys.exit(done.stderr)
    return done.stdout


def measure(tmp, datasets, own_keys):
    root = os.path.join(tmp, f"s{datasets}_{own_keys}")
    run(BUILD, {"root": root, "datasets": datasets, "own_keys": own_keys})
    out = json.loads(run(QUERY, {"root": root}))
    assert out["present"] == (datasets + 9) // 10, out
    return out


def describe(name, m):
    reads, seconds = m["reads"], m["seconds"]
    return (f"{name}: {m['columns']} columns, pruning.idx {m['index_bytes']} bytes; "
            f"read per call {sum(reads) / 10:.0f} bytes over ten, "
            f"{sum(reads[1:]) / 9:.0f} over the last nine (first {reads[0]}); "
            f"time per call {statistics.median(seconds[1:]) * 1e3:.3f} ms median of the last "
            f"nine (first {seconds[0] * 1e3:.3f} ms)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    scale = 10 if options.quick else 1
    with tempfile.TemporaryDirectory() as tmp:
        plain = measure(tmp, 8000 // scale, 0)
        own = measure(tmp, 8000 // scale, 2)
        print(describe(f"{8000 // scale} datasets, no own keys", plain))
        print(describe(f"{8000 // scale} datasets, two own keys each", own))
        ratio_all = sum(own["reads"]) / max(1, sum(plain["reads"]))
        ratio_steady = sum(own["reads"][1:]) / max(1, sum(plain["reads"][1:]))
        print(f"bytes read per call, own keys / none: {ratio_all:.2f}x over ten calls, "
              f"{ratio_steady:.2f}x over the last nine (target < 20x)")

        small = measure(tmp, 2000 // scale, 1)
        large = measure(tmp, 64000 // scale, 1)
        large_plain = measure(tmp, 64000 // scale, 0)
        print(describe(f"{2000 // scale} datasets, one own key each", small))
        print(describe(f"{64000 // scale} datasets, one own key each", large))
        print(describe(f"{64000 // scale} datasets, no own keys", large_plain))
        median = lambda m: statistics.median(m["seconds"][1:])  # noqa: E731
        print(f"time per call, {64000 // scale} / {2000 // scale} datasets: "
              f"{median(large) / median(small):.2f}x (target within 2x)")
        print(f"time per call at {64000 // scale} datasets, one own key each / none: "
              f"{median(large) / median(large_plain):.2f}x (the cost of the other columns)")


if __name__ == "__main__":
    main()
