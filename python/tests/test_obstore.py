"""Stores on obstore handles: memory, a local directory and S3 (moto on 127.0.0.1)."""

import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import zerlo
from conftest import THROUGH_OBSTORE, s3_store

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
    # One thread writes and flushes through an obstore handle (a LocalStore whose directory the
    # store cannot tell, which obstore serves) while the main thread keeps asking the catalogue,
    # with the interpreter lock held, about the same dataset.
    proc = run(
        f"""
        import threading
        import numpy as np
        import obstore.store, zerlo
        {textwrap.indent(THROUGH_OBSTORE, " " * 8).strip()}
        store = zerlo.Zerlo.create(through_obstore({str(tmp_path)!r}))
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
        print(zerlo.Zerlo.open(through_obstore({str(tmp_path)!r})).list_datasets())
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


# --- Failures of obstore calls ---------------------------------------------------------------


class Unprintable(Exception):
    """An exception whose text cannot be read: formatting it raises `exc`."""

    def __init__(self, exc):
        super().__init__()
        self.exc = exc

    def __str__(self):
        raise self.exc


def failing(exc):
    def call(*args, **kwargs):
        raise exc

    return call


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(2)])
def test_an_exception_that_is_not_ordinary_propagates_as_itself(monkeypatch, exc):
    monkeypatch.setattr(obstore, "list_with_delimiter", failing(exc))
    for call in (zerlo.Zerlo.open, zerlo.Zerlo.create):
        with pytest.raises(type(exc)) as info:
            call(obstore.store.MemoryStore())
        assert info.value is exc


def test_an_interrupt_while_formatting_the_error_propagates(monkeypatch):
    interrupt = KeyboardInterrupt()
    error = Unprintable(interrupt)
    monkeypatch.setattr(obstore, "list_with_delimiter", failing(error))
    with pytest.raises(KeyboardInterrupt) as info:
        zerlo.Zerlo.open(obstore.store.MemoryStore())
    assert info.value is interrupt
    assert info.value.__context__ is error


def test_an_ordinary_error_carries_its_message(monkeypatch):
    monkeypatch.setattr(
        obstore, "list_with_delimiter",
        failing(obstore.exceptions.GenericError("Generic S3 error: the whole story")))
    with pytest.raises(RuntimeError) as info:
        zerlo.Zerlo.open(obstore.store.MemoryStore())
    assert info.value.args == ("object store error: Generic S3 error: the whole story",)
    monkeypatch.setattr(obstore, "list_with_delimiter", failing(Unprintable(ValueError())))
    with pytest.raises(RuntimeError) as info:
        zerlo.Zerlo.open(obstore.store.MemoryStore())
    assert info.value.args == ("object store error: Unprintable",)


def test_ctrl_c_while_the_server_does_not_answer():
    # A server that accepts connections and never answers; SIGINT while the request waits.
    # obstore returns when its request times out, and the interrupt must then reach the
    # caller as itself.
    proc = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(
            """
            import datetime, signal, socket, sys
            signal.signal(signal.SIGINT, signal.default_int_handler)
            import obstore.store, zerlo
            server = socket.socket()
            server.bind(("127.0.0.1", 0))
            server.listen(16)
            host, port = server.getsockname()
            brief = datetime.timedelta(milliseconds=10)
            handle = obstore.store.S3Store(
                "bucket", endpoint=f"http://{host}:{port}", region="us-east-1",
                access_key_id="k", secret_access_key="k",
                client_options={"allow_http": True, "timeout": "2s"},
                retry_config={"max_retries": 0, "retry_timeout": brief,
                              "backoff": {"init_backoff": brief, "max_backoff": brief,
                                          "base": 2}})
            print("ready", flush=True)
            try:
                zerlo.Zerlo.open(handle)
            except KeyboardInterrupt as e:
                print("interrupted", type(e.__context__).__name__, flush=True)
                sys.exit(7)
            """)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline() == "ready\n"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 7, err
    assert out in ("interrupted NoneType\n", "interrupted GenericError\n")


@pytest.mark.parametrize("backend", ["memory", "local", "s3"], indirect=True)
def test_of_threads_creating_one_store_handle_location_exactly_one_wins(backend):
    barrier = threading.Barrier(8)
    outcomes = []

    def create():
        handle = backend.handle()
        barrier.wait()
        try:
            zerlo.Zerlo.create(handle)
            outcomes.append("created")
        except FileExistsError as e:
            outcomes.append(e.args[0])

    threads = [threading.Thread(target=create) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == ["created"] + ["metadata file already exists: zerlo.json"] * 7
    assert backend.paths() == ["zerlo.json"]
