"""A copy of a write that reaches S3 after the client gave up on it (a slow server, a retry
followed by delivery of the first copy) never lands over newer data."""

import threading

import numpy as np
import obstore
import pytest

from conftest import s3_store
from zerlo import _zerlo

Zerlo = _zerlo.Zerlo


class HeldRequest:
    """One request kept back: `hold` starts a thread that sends it once `land()` is called."""

    def __init__(self):
        self.target = None
        self.thread = None
        self.release = threading.Event()

    def hold(self, send):
        def run():
            self.release.wait(timeout=30)
            send()

        self.thread = threading.Thread(target=run)
        self.thread.start()

    def land(self):
        self.release.set()
        self.thread.join(timeout=30)

    def close(self):
        self.release.set()
        if self.thread is not None:
            self.thread.join(timeout=30)


@pytest.fixture
def late_copy(monkeypatch):
    """Keeps back the first put of `target`: a thread delivers it as it was sent once `land()`
    is called, and `outcome` then names what the store answered it. With `answer` "retried" the
    client's retry is applied and answered at once; with "timeout" the call fails as a timed-out
    request does. Applies to store handles opened afterwards."""

    late = HeldRequest()
    late.answer = "retried"
    late.outcome = None
    real = obstore.put

    def deliver(store, path, file, kwargs):
        try:
            real(store, path, file, **kwargs)
            late.outcome = "applied"
        except Exception as e:  # noqa: BLE001 - the answer is what the test looks at
            late.outcome = type(e).__name__

    def put(store, path, file, **kwargs):
        if late.thread is None and path == late.target:
            sent = bytes(file)
            late.hold(lambda: deliver(store, path, sent, kwargs))
            if late.answer == "timeout":
                raise obstore.exceptions.GenericError("operation timed out")
        return real(store, path, file, **kwargs)

    monkeypatch.setattr(obstore, "put", put)
    yield late
    late.close()


@pytest.mark.parametrize("answer", ["retried", "timeout"])
def test_a_late_copy_of_the_empty_base_never_replaces_a_compacted_base(
    moto_endpoint, s3_bucket, late_copy, answer
):
    late_copy.target = "x/data.tv"
    late_copy.answer = answer
    store = Zerlo.create(s3_store(moto_endpoint, s3_bucket))
    view = store.create_dataset("d1")
    if answer == "timeout":
        with pytest.raises(RuntimeError, match="operation timed out"):
            view.define_array("x", "i64", ["i"], [4], fill_value=7)
    view.define_array("x", "i64", ["i"], [4], fill_value=7)
    view.set_array_attribute("x", "units", "m")
    view.write_array("x", [0], np.array([1, 2, 3], dtype=np.int64))
    store.flush()
    store.compact()
    late_copy.land()
    assert late_copy.outcome == "AlreadyExistsError"

    fresh = Zerlo.open(s3_store(moto_endpoint, s3_bucket))
    d1 = fresh.open_dataset("d1")
    assert d1.read_array("x").tolist() == [1, 2, 3, 7]
    assert d1.array_fill_value("x") == 7
    assert d1.get_array_attribute("x", "units") == "m"


def test_another_writers_sidecar_of_the_same_values_is_not_taken_for_ones_own(
    moto_endpoint, s3_bucket, monkeypatch
):
    with Zerlo.create(s3_store(moto_endpoint, s3_bucket)) as store:
        view = store.create_dataset("d")
        view.define_array("x", "i64", ["i"], [4])
        view.write_array("x", [0], np.array([1, 1, 1, 1], dtype=np.int64))
    real = obstore.put
    stop = []

    def put(store, path, file, **kwargs):
        if stop and path == "zerlo.json":
            raise obstore.exceptions.GenericError("stopped")
        return real(store, path, file, **kwargs)

    monkeypatch.setattr(obstore, "put", put)
    theirs = Zerlo.open(s3_store(moto_endpoint, s3_bucket))
    mine = Zerlo.open(s3_store(moto_endpoint, s3_bucket))
    for store in (theirs, mine):
        store.open_dataset("d").write_array("x", [0], np.array([5, 6], dtype=np.int64))
    # The other writer stores its sidecar, then stops before its metadata file.
    stop.append(True)
    with pytest.raises(RuntimeError, match="stopped"):
        theirs.flush()
    stop.clear()
    handle = s3_store(moto_endpoint, s3_bucket)
    stored = obstore.get(handle, "x/data.2.tv").bytes().to_bytes()

    with pytest.raises(RuntimeError) as refused:
        mine.flush()
    assert str(refused.value).endswith(
        "sidecar x/data.2.tv exists already: another writer stored it since this file was "
        "opened; open it again"
    )
    assert obstore.get(handle, "x/data.2.tv").bytes().to_bytes() == stored
    again = Zerlo.open(s3_store(moto_endpoint, s3_bucket))
    again.open_dataset("d").write_array("x", [0], np.array([5, 6], dtype=np.int64))
    again.flush()
    fresh = Zerlo.open(s3_store(moto_endpoint, s3_bucket))
    assert fresh.open_dataset("d").read_array("x").tolist() == [5, 6, 1, 1]


def read_x(endpoint, bucket):
    """Values, statistics (min, max) and attribute "units" of d/x in a new store object."""
    view = Zerlo.open(s3_store(endpoint, bucket)).open_dataset("d")
    stats = view.array_stats("x")
    return (
        view.read_array("x").tolist(),
        (stats["min"], stats["max"]),
        view.get_array_attribute("x", "units"),
    )


def test_a_late_copy_of_a_failed_flushs_sidecar_is_never_read_over_a_compacted_base(
    moto_endpoint, s3_bucket, late_copy
):
    # Flush 2's sidecar reaches storage only after flush 3 stored its own and a compaction
    # folded that one into a new base and removed it.
    late_copy.target = "x/data.2.tv"
    late_copy.answer = "timeout"
    store = Zerlo.create(s3_store(moto_endpoint, s3_bucket))
    view = store.create_dataset("d")
    view.define_array("x", "i32", ["i"], [3])
    view.write_array("x", [0], np.array([1, 2, 3], dtype=np.int32))
    store.flush()
    view.write_array("x", [0], np.array([4, 5, 6], dtype=np.int32))
    with pytest.raises(RuntimeError, match="operation timed out"):
        store.flush()
    view.write_array("x", [0], np.array([7, 8, 9], dtype=np.int32))
    view.set_array_attribute("x", "units", "m")
    store.flush()
    store.compact()
    late_copy.land()
    assert late_copy.outcome == "applied"
    assert read_x(moto_endpoint, s3_bucket) == ([7, 8, 9], (7, 9), "m")


@pytest.fixture
def late_removal(monkeypatch):
    """Keeps back the first removal of `target`: the call fails as a timed-out request does,
    and a thread applies the removal once `land()` is called."""

    late = HeldRequest()
    real = obstore.delete

    def delete(store, path, *args, **kwargs):
        if late.thread is None and path == late.target:
            late.hold(lambda: real(store, path))
            raise obstore.exceptions.GenericError("operation timed out")
        return real(store, path, *args, **kwargs)

    monkeypatch.setattr(obstore, "delete", delete)
    yield late
    late.close()


def test_a_late_removal_never_removes_a_sidecar_a_flush_was_told_is_stored(
    moto_endpoint, s3_bucket, late_removal, monkeypatch
):
    # Flush 2's sidecar is stored and its answer lost; flush 3's removal of it times out and
    # storage applies it after flush 4 was told success.
    real = obstore.put
    lost = []

    def put(store, path, file, **kwargs):
        result = real(store, path, file, **kwargs)
        if path == "x/data.2.tv" and not lost:
            lost.append(path)
            raise obstore.exceptions.GenericError("connection reset")
        return result

    monkeypatch.setattr(obstore, "put", put)
    late_removal.target = "x/data.2.tv"
    store = Zerlo.create(s3_store(moto_endpoint, s3_bucket))
    view = store.create_dataset("d")
    view.define_array("x", "i32", ["i"], [3])
    view.set_array_attribute("x", "units", "m")
    view.write_array("x", [0], np.array([1, 2, 3], dtype=np.int32))
    store.flush()
    view.write_array("x", [0], np.array([4, 5, 6], dtype=np.int32))
    with pytest.raises(RuntimeError, match="connection reset"):
        store.flush()
    view.write_array("x", [0], np.array([7, 8, 9], dtype=np.int32))
    with pytest.raises(RuntimeError, match="operation timed out"):
        store.flush()
    store.flush()
    late_removal.land()
    assert read_x(moto_endpoint, s3_bucket) == ([7, 8, 9], (7, 9), "m")
