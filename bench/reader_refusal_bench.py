"""A reader beside a writer: the share of a reader's open-then-read attempts that are refused
while another process flushes about twice a second and compacts every 10th flush.

    python bench/reader_refusal_bench.py [--seconds S] [--backend local|s3|both]

The writer process adds one dataset "d{i}" per flush (int64 array "x" of 256 elements, each
i) and deletes the dataset 20 below it, so that compactions drop rows. The reader process opens
the store, reads the newest dataset its catalogue lists, and checks every element; an attempt
fails when that raises. Each refusal is counted by whether its text says to open the store
again, and is followed by one immediate retry (open again, read again), counted apart. The
baseline is the same reader loop in the same run with the writer stopped. S3 runs on a moto
server on 127.0.0.1 (moto[server] and boto3, as in the test requirements).
"""

import argparse
import json
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np

from zerlo import _zerlo

sys.path.insert(0, str(Path(__file__).parent / "peers"))
from peer_bench import S3_KEY, S3_REGION, S3Server  # noqa: E402

SIZE = 256
ADVICE = ("open it again", "open the store again")

WRITER = """
import sys, time
import numpy as np
from zerlo import Zerlo
store = Zerlo.open({src})
first, seconds = int(sys.argv[1]), float(sys.argv[2])
flushes = compactions = 0
flush_s = compact_s = 0.0
i = first
start = time.monotonic()
while time.monotonic() - start < seconds:
    tick = time.monotonic()
    view = store.create_dataset(f"d{{i}}")
    view.define_array("x", "i64", ["i"], [{size}])
    view.write_array("x", [0], np.full({size}, i, dtype=np.int64))
    if i - 20 >= 0 and store.dataset_exists(f"d{{i - 20}}"):
        store.delete_dataset(f"d{{i - 20}}")
    t = time.monotonic()
    store.flush()
    flush_s += time.monotonic() - t
    flushes += 1
    if flushes % 10 == 0:
        t = time.monotonic()
        store.compact()
        compact_s += time.monotonic() - t
        compactions += 1
    i += 1
    time.sleep(max(0.0, 0.5 - (time.monotonic() - tick)))
print(flushes, compactions, flush_s / max(1, flushes), compact_s / max(1, compactions),
      flush=True)
"""

READER = """
import json, sys, time
from zerlo import Zerlo
seconds = float(sys.argv[1])
ADVICE = {advice!r}
out = {{"attempts": 0, "refused": 0, "advised": 0, "wrong": 0, "retried_ok": 0,
        "unadvised": [], "texts": {{}}}}

def attempt():
    store = Zerlo.open({src})
    name = store.list_datasets()[-1]
    got = store.open_dataset(name).read_array("x").tolist()
    if got != [int(name[1:])] * {size}:
        out["wrong"] += 1

start = time.monotonic()
while time.monotonic() - start < seconds:
    out["attempts"] += 1
    try:
        attempt()
    except RuntimeError as e:
        out["refused"] += 1
        text = str(e).split(": ")[-1]
        out["texts"][text] = out["texts"].get(text, 0) + 1
        if any(a in str(e) for a in ADVICE):
            out["advised"] += 1
        elif len(out["unadvised"]) < 5:
            out["unadvised"].append(str(e))
        try:
            attempt()
            out["retried_ok"] += 1
        except RuntimeError:
            pass
print(json.dumps(out), flush=True)
"""


def local_source(path):
    return repr(str(path))


def s3_source(endpoint, bucket):
    return (f"__import__('obstore.store').store.S3Store({bucket!r}, endpoint={endpoint!r}, "
            f"region={S3_REGION!r}, access_key_id={S3_KEY!r}, secret_access_key={S3_KEY!r}, "
            "client_options={'allow_http': True})")


def run_reader(src, seconds):
    code = textwrap.dedent(READER.format(src=src, size=SIZE, advice=ADVICE))
    return subprocess.Popen([sys.executable, "-c", code, str(seconds)], stdout=subprocess.PIPE,
                            text=True)


def measure(handle, src, seconds):
    store = _zerlo.Zerlo.create(handle, codec="zstd")
    for i in range(20):
        view = store.create_dataset(f"d{i}")
        view.define_array("x", "i64", ["i"], [SIZE])
        view.write_array("x", [0], np.full(SIZE, i, dtype=np.int64))
    store.flush()
    store.close()

    idle = run_reader(src, min(seconds, 10.0))
    baseline = json.loads(idle.communicate()[0])
    baseline_seconds = min(seconds, 10.0)

    writer = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(WRITER.format(src=src, size=SIZE)), "20",
         str(seconds)], stdout=subprocess.PIPE, text=True)
    time.sleep(1.0)  # the writer is under way
    reader = run_reader(src, seconds - 1.0)
    busy = json.loads(reader.communicate()[0])
    words = writer.communicate()[0].split()
    flushes, compactions = int(words[0]), int(words[1])
    flush_ms, compact_ms = 1000 * float(words[2]), 1000 * float(words[3])
    if writer.returncode != 0:
        raise RuntimeError("the writer failed")
    share = busy["refused"] / max(1, busy["attempts"])
    rate = busy["attempts"] / (seconds - 1.0)
    base_rate = baseline["attempts"] / baseline_seconds
    print(f"  writer: {flushes} flushes ({flush_ms:.0f} ms each), {compactions} compactions "
          f"({compact_ms:.0f} ms each) in {seconds:.0f} s")
    print(f"  reader: {busy['attempts']} attempts ({rate:.1f}/s; writer stopped: "
          f"{base_rate:.1f}/s, ratio {rate / base_rate:.2f}), refused {busy['refused']} "
          f"({100 * share:.2f} %), with open-again advice {busy['advised']}, "
          f"wrong values {busy['wrong']}, retry at once read {busy['retried_ok']} of "
          f"{busy['refused']}; writer stopped: {baseline['refused']} refused")
    for text, count in sorted(busy["texts"].items(), key=lambda item: -item[1]):
        print(f"  {count} x ...{text}")
    for text in busy["unadvised"]:
        print("  refused without advice:", text)
    return share


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--backend", choices=["local", "s3", "both"], default="both")
    args = parser.parse_args()

    if args.backend in ("local", "both"):
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "store"
            print("local directory:")
            measure(path, local_source(path), args.seconds)
    if args.backend in ("s3", "both"):
        server = S3Server(max_seconds=args.seconds * 3 + 600)
        try:
            bucket = server.new_bucket("zerlo")
            print("S3 (moto on 127.0.0.1):")
            measure(server.obstore_handle(bucket), s3_source(server.endpoint, bucket),
                    args.seconds)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
