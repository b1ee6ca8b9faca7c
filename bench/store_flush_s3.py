"""Flush of a store on S3 (a moto server on 127.0.0.1 that counts requests): how many requests
of each method one flush sends, and the objects it leaves.

    python bench/store_flush_s3.py [--datasets N]

The store holds N datasets (2,000 by default) of three arrays each, every array written once
before the flush: "image" float32 256 x 256, "counts" int64 256, "profile" float64 64. Needs
moto[server] and boto3 (the test requirements have them). Multipart uploads show as one POST
to start, one PUT per part and one POST to complete.
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

from zerlo import _zerlo

sys.path.insert(0, str(Path(__file__).parent / "peers"))
from peer_bench import S3Server  # noqa: E402


def fill(store, datasets):
    rng = np.random.default_rng(0)
    for i in range(datasets):
        view = store.create_dataset(f"ds{i}")
        view.define_array("image", "f32", ["y", "x"], [256, 256])
        view.define_array("counts", "i64", ["bin"], [256])
        view.define_array("profile", "f64", ["z"], [64])
        view.write_array("image", [0, 0], rng.normal(20, 5, (256, 256)).astype(np.float32))
        view.write_array("counts", [0], rng.integers(0, 1000, 256))
        view.write_array("profile", [0], np.round(rng.normal(0, 1, 64), 3))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--datasets", type=int, default=2000)
    args = parser.parse_args()

    server = S3Server(max_seconds=3600)
    try:
        bucket = server.new_bucket("zerlo")
        store = _zerlo.Zerlo.create(server.obstore_handle(bucket))
        fill(store, args.datasets)
        server.reset_counts()
        start = time.perf_counter()
        store.flush()
        seconds = time.perf_counter() - start
        counts = server.counts()
        objects, size = server.bucket_stats(bucket)
        print(f"datasets: {args.datasets} x 3 arrays")
        print(f"flush: {seconds:.2f} s")
        print("requests:", dict(sorted(counts["requests"].items())))
        print("request body bytes:", dict(sorted(counts["body_bytes"].items())))
        print(f"objects in the bucket: {objects}, {size} bytes")
        server.reset_counts()
        store.flush()
        print("requests of a second flush with nothing changed:",
              dict(sorted(server.counts()["requests"].items())))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
