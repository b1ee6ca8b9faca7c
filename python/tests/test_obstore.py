"""Stores on obstore handles: memory, a local directory and S3 (moto on 127.0.0.1)."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zerlo
from conftest import s3_store

obstore = pytest.importorskip("obstore")

pytestmark = pytest.mark.skipif(not hasattr(zerlo, "Zerlo"), reason="zerlo.Zerlo is not built")



def requires(*methods):
    """Skips a test until the binding has every method named "Class.method"."""
    missing = [
        m for m in methods if not hasattr(getattr(zerlo, m.split(".")[0], None), m.split(".")[1])
    ]
    return pytest.mark.skipif(bool(missing), reason=f"not built yet: {', '.join(missing)}")


WRITES = requires("Zerlo.flush")
ARRAYS = requires("Zerlo.flush", "DatasetView.define_array", "DatasetView.write_array",
                  "DatasetView.read_array")

EXITING = "object store error: obstore store unavailable: the Python interpreter is exiting"


def run(code):
    """Runs `code` in a new interpreter; returns the finished process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_create_writes_the_metadata_file_through_the_handle(backend):
    zerlo.Zerlo.create(backend.handle())
    assert backend.paths() == ["zerlo.json"]


def test_open_of_a_location_without_a_store_gives_an_empty_store(backend):
    assert zerlo.Zerlo.open(backend.handle()).list_datasets() == []
    assert backend.paths() == []


@WRITES
def test_reopen_through_a_new_handle_sees_the_datasets(backend):
    store = zerlo.Zerlo.create(backend.handle())
    store.create_dataset("alpha")
    store.create_dataset("beta")
    store.flush()
    reopened = zerlo.Zerlo.open(backend.handle())
    assert reopened.list_datasets() == ["alpha", "beta"]


@ARRAYS
def test_reopen_reads_back_array_data(backend):
    store = zerlo.Zerlo.create(backend.handle())
    view = store.create_dataset("run")
    values = np.arange(24, dtype=np.float64).reshape(4, 6)
    view.define_array("temp", "float64", ["x", "y"], [4, 6], [2, 3])
    view.write_array("temp", [0, 0], values)
    store.flush()
    reopened = zerlo.Zerlo.open(backend.handle()).open_dataset("run")
    np.testing.assert_array_equal(reopened.read_array("temp"), values)
    np.testing.assert_array_equal(reopened.read_array("temp", [1, 2], [2, 3]), values[1:3, 2:5])


def test_a_store_from_a_url_is_accepted():
    handle = obstore.store.from_url("memory:///")
    zerlo.Zerlo.create(handle)
    assert zerlo.Zerlo.open(handle).list_datasets() == []


@pytest.mark.parametrize("method", ["create", "open"])
def test_a_missing_bucket_is_an_error_not_an_empty_store(moto_endpoint, method):
    handle = s3_store(moto_endpoint, "zerlo-no-such-bucket")
    with pytest.raises(RuntimeError, match=r"(?s)^object store error: .*NoSuchBucket"):
        getattr(zerlo.Zerlo, method)(handle)


@WRITES
def test_a_bucket_removed_under_an_open_store_fails_its_flush(moto_endpoint, s3_client, s3_bucket):
    handle = s3_store(moto_endpoint, s3_bucket)
    store = zerlo.Zerlo.create(handle)
    store.create_dataset("alpha")
    for item in s3_client.list_objects_v2(Bucket=s3_bucket).get("Contents", []):
        s3_client.delete_object(Bucket=s3_bucket, Key=item["Key"])
    s3_client.delete_bucket(Bucket=s3_bucket)
    with pytest.raises(RuntimeError, match=r"(?s)^object store error: .*NoSuchBucket"):
        store.flush()
    with pytest.raises(RuntimeError, match=r"(?s)^object store error: .*NoSuchBucket"):
        zerlo.Zerlo.open(handle)


@pytest.mark.parametrize("backend", ["local", "s3"], indirect=True)
def test_prefixed_stores_write_only_under_their_prefix(backend):
    zerlo.Zerlo.create(backend.handle("one"))
    zerlo.Zerlo.create(backend.handle("two/deep"))
    assert backend.paths() == ["one/zerlo.json", "two/deep/zerlo.json"]
    for prefix in ["one", "two/deep", "two", None]:
        assert zerlo.Zerlo.open(backend.handle(prefix)).list_datasets() == []


@WRITES
@pytest.mark.parametrize("backend", ["local", "s3"], indirect=True)
def test_prefixed_stores_keep_their_own_datasets(backend):
    for prefix, name in [("one", "a"), ("two/deep", "b")]:
        store = zerlo.Zerlo.create(backend.handle(prefix))
        store.create_dataset(name)
        store.flush()
    assert zerlo.Zerlo.open(backend.handle("one")).list_datasets() == ["a"]
    assert zerlo.Zerlo.open(backend.handle("two/deep")).list_datasets() == ["b"]
    assert zerlo.Zerlo.open(backend.handle("two")).list_datasets() == []
    assert zerlo.Zerlo.open(backend.handle()).list_datasets() == []
    assert all(p.startswith(("one/", "two/deep/")) for p in backend.paths())


@ARRAYS
def test_catalogue_queries_holding_the_interpreter_lock_never_wait_on_store_requests(tmp_path):
    # One thread writes and flushes through an obstore handle while the main thread keeps
    # asking the catalogue, with the interpreter lock held, about the same dataset.
    proc = run(
        f"""
        import threading
        import numpy as np
        import obstore.store, zerlo
        store = zerlo.Zerlo.create(obstore.store.LocalStore({str(tmp_path)!r}))
        writer = store.create_dataset("run")
        writer.define_array("temp", "float64", ["x"], [64], [8])
        reader = store.open_dataset("run")
        def write():
            for i in range(40):
                writer.write_array("temp", [0], np.full(64, float(i)))
                store.flush()
        thread = threading.Thread(target=write)
        thread.start()
        while thread.is_alive():
            assert reader.list_arrays() == ["temp"]
            reader.array_meta("temp")
        thread.join()
        print(zerlo.Zerlo.open(obstore.store.LocalStore({str(tmp_path)!r})).list_datasets())
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "['run']\n"


def test_after_the_exit_hook_store_calls_fail_at_once():
    proc = run(
        """
        import atexit, obstore.store, zerlo
        handle = obstore.store.MemoryStore()
        zerlo.Zerlo.create(handle)
        atexit._run_exitfuncs()
        for call in (lambda: zerlo.Zerlo.open(handle),
                     lambda: zerlo.Zerlo.create(obstore.store.MemoryStore())):
            try:
                call()
            except RuntimeError as e:
                print(e)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [EXITING, EXITING]


def test_the_interpreter_exits_cleanly_while_daemon_threads_use_a_store():
    code = """
        import threading, obstore.store, zerlo
        handle = obstore.store.MemoryStore()
        zerlo.Zerlo.create(handle)
        running = threading.Barrier(5)
        def use():
            running.wait()
            while True:
                try:
                    zerlo.Zerlo.open(handle)
                except RuntimeError:
                    pass
        for _ in range(4):
            threading.Thread(target=use, daemon=True).start()
        running.wait()
        print("exiting")
        """
    for _ in range(5):
        proc = run(code)
        assert (proc.returncode, proc.stdout) == (0, "exiting\n"), proc.stderr
