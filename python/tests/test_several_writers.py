"""Several store objects, processes and forks on one location: what a reader, a second writer
and a forked child get."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import s3_store
from zerlo import _zerlo

Zerlo = _zerlo.Zerlo


class Location:
    """One store location, opened anew by every call of `handle`: a local directory (its path)
    or a bucket of the moto server (a new obstore handle)."""

    def __init__(self, kind, tmp_path, endpoint=None, bucket=None):
        self.kind = kind
        self.path = tmp_path / "store"
        self.endpoint = endpoint
        self.bucket = bucket

    def handle(self):
        if self.kind == "dir":
            return self.path
        return s3_store(self.endpoint, self.bucket)

    def source(self):
        """Python text making the same handle in another process."""
        if self.kind == "dir":
            return repr(str(self.path))
        return (
            f"__import__('obstore.store').store.S3Store({self.bucket!r}, "
            f"endpoint={self.endpoint!r}, region='us-east-1', access_key_id='testing', "
            "secret_access_key='testing', client_options={'allow_http': True})"
        )

    def objects(self):
        """Every stored object with what tells its version (local: inode and mtime; S3: e-tag)."""
        if self.kind == "dir":
            out = {}
            for d, _, files in os.walk(self.path):
                for f in files:
                    st = os.stat(os.path.join(d, f))
                    out[os.path.relpath(os.path.join(d, f), self.path)] = (st.st_ino, st.st_mtime_ns)
            return out
        import obstore

        return {m["path"]: m["e_tag"] for m in obstore.list(self.handle()).collect()}


@pytest.fixture(params=["dir", "s3"])
def location(request, tmp_path):
    if request.param == "dir":
        return Location("dir", tmp_path)
    return Location(
        "s3",
        tmp_path,
        request.getfixturevalue("moto_endpoint"),
        request.getfixturevalue("s3_bucket"),
    )


def add_dataset(store, name, value, size=4):
    """A new dataset `name` with int64 array "x" of `size` elements, each `value`."""
    view = store.create_dataset(name)
    view.define_array("x", "i64", ["i"], [size])
    view.write_array("x", [0], np.full(size, value, dtype=np.int64))
    return view


def run(code, timeout=120):
    """Runs `code` (dedented) in a new interpreter; returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env={k: v for k, v in os.environ.items() if k not in ("ZERLO_LOG", "SPDLOG_LEVEL")},
    )


# --- A store object with nothing to write writes nothing ---


def test_a_flush_with_nothing_to_write_touches_no_object(location):
    with Zerlo.create(location.handle()) as store:
        add_dataset(store, "a", 1)
    before = location.objects()
    with Zerlo.open(location.handle()) as reader:
        assert reader.open_dataset("a").read_array("x").tolist() == [1, 1, 1, 1]
        reader.flush()
        reader.close()
    assert location.objects() == before


def test_a_readers_with_block_keeps_what_a_writer_flushed_meanwhile(location):
    Zerlo.create(location.handle()).close()
    writer = Zerlo.open(location.handle())
    with Zerlo.open(location.handle()) as reader:
        assert reader.list_datasets() == []
        add_dataset(writer, "new", 7)
        writer.flush()
    again = Zerlo.open(location.handle())
    assert again.list_datasets() == ["new"]
    assert again.open_dataset("new").read_array("x").tolist() == [7, 7, 7, 7]


def test_a_reader_process_leaving_its_with_block_keeps_another_process_flush(location):
    with Zerlo.create(location.handle()) as store:
        add_dataset(store, "old", 1)
    # The reader process opens, waits until this process has flushed, then leaves its block.
    code = f"""
        import sys
        from zerlo import Zerlo
        with Zerlo.open({location.source()}) as reader:
            print(reader.list_datasets(), flush=True)
            sys.stdin.readline()
    """
    reader = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert reader.stdout.readline().strip() == "['old']"
        with Zerlo.open(location.handle()) as writer:
            add_dataset(writer, "new", 2)
        reader.stdin.write("go\n")
        reader.stdin.flush()
        assert reader.wait(timeout=60) == 0, reader.stderr.read()
    finally:
        if reader.poll() is None:
            reader.kill()
    assert Zerlo.open(location.handle()).list_datasets() == ["old", "new"]
