"""A write to S3 that took effect but whose answer was lost, or that reached storage after the
client gave up on it: the store object finds out and goes on, never locked out; another store
object's write after it is still refused."""

import re
import threading

import numpy as np
import obstore
import pytest

from conftest import s3_store
from zerlo import _zerlo

Zerlo = _zerlo.Zerlo

CHANGED = "the store was changed by another store object since this one opened it; open it again"


def is_target(target, path):
    if target == "metadata":
        return path == "zerlo.json"
    return re.search(r"\.[0-9]+\.tv$", path) is not None


@pytest.fixture
def lose_answer(monkeypatch):
    """Makes the first put of the chosen object (set `target`) take effect and then fail with
    `answer`: a reset connection, or the refusal a client's retry of the request gets. Applies
    to store handles opened afterwards."""

    class Lose:
        target = None
        answer = "lost"
        hits = []

    lose = Lose()
    real = obstore.put

    def put(store, path, file, **kwargs):
        result = real(store, path, file, **kwargs)
        if lose.target is None or lose.hits or not is_target(lose.target, path):
            return result
        lose.hits.append(path)
        if lose.answer == "lost":
            raise obstore.exceptions.GenericError("connection reset by peer")
        if lose.target == "metadata":
            raise obstore.exceptions.PreconditionError("precondition failed")
        raise obstore.exceptions.AlreadyExistsError("object exists")

    monkeypatch.setattr(obstore, "put", put)
    return lose


def add_dataset(store, name, value):
    view = store.create_dataset(name)
    view.define_array("x", "i64", ["i"], [4])
    view.write_array("x", [0], np.full(4, value, dtype=np.int64))


@pytest.mark.parametrize("answer", ["lost", "retried"])
@pytest.mark.parametrize("target", ["metadata", "sidecar"])
def test_a_lost_answer_never_locks_the_store_object_out(
    moto_endpoint, s3_bucket, lose_answer, target, answer
):
    with Zerlo.create(s3_store(moto_endpoint, s3_bucket)) as store:
        add_dataset(store, "a", 1)
    lose_answer.target = target
    lose_answer.answer = answer
    store = Zerlo.open(s3_store(moto_endpoint, s3_bucket))
    store.open_dataset("a").write_array("x", [0], np.array([5], dtype=np.int64))
    add_dataset(store, "b", 2)
    # The metadata file's lost answer is found out at once (its look succeeds here), as is a
    # retried sidecar's; a sidecar whose answer was lost fails the flush, and the next one
    # stores it.
    if target == "sidecar" and answer == "lost":
        with pytest.raises(RuntimeError, match="connection reset by peer"):
            store.flush()
    else:
        store.flush()
    assert lose_answer.hits
    add_dataset(store, "c", 3)
    store.flush()
    store.compact()
    fresh = Zerlo.open(s3_store(moto_endpoint, s3_bucket))
    assert fresh.list_datasets() == ["a", "b", "c"]
    assert fresh.open_dataset("a").read_array("x").tolist() == [5, 1, 1, 1]
    assert fresh.open_dataset("b").read_array("x").tolist() == [2, 2, 2, 2]
    assert fresh.open_dataset("c").read_array("x").tolist() == [3, 3, 3, 3]


def test_another_objects_flush_after_a_lost_answer_is_refused(
    moto_endpoint, s3_bucket, lose_answer
):
    with Zerlo.create(s3_store(moto_endpoint, s3_bucket)) as store:
        add_dataset(store, "a", 1)
    lose_answer.target = "metadata"
    store = Zerlo.open(s3_store(moto_endpoint, s3_bucket))
    add_dataset(store, "b", 2)
    store.flush()  # its own write, found at once
    other = Zerlo.open(s3_store(moto_endpoint, s3_bucket))
    add_dataset(other, "o", 3)
    other.flush()
    add_dataset(store, "c", 4)
    with pytest.raises(RuntimeError, match=re.escape(CHANGED)):
        store.flush()
    fresh = Zerlo.open(s3_store(moto_endpoint, s3_bucket))
    assert fresh.list_datasets() == ["a", "b", "o"]


@pytest.fixture
def late_copy(monkeypatch):
    """Makes the first put of the metadata file after `armed` is set fail as a request that timed
    out, while its copy stays in flight and reaches storage just before the next put of the
    metadata file. Applies to store handles opened afterwards."""

    class Late:
        armed = False
        landed = []  # what each late copy got: None, or the error it met

    late = Late()
    real = obstore.put
    in_flight = []

    def deliver(store, path, file, kwargs, release):
        release.wait()
        try:
            real(store, path, file, **kwargs)
            late.landed.append(None)
        except Exception as e:  # noqa: BLE001 - recorded for the test to see
            late.landed.append(e)

    def put(store, path, file, **kwargs):
        if path == "zerlo.json" and in_flight:
            thread, release = in_flight.pop()
            release.set()
            thread.join()
        if path == "zerlo.json" and late.armed:
            late.armed = False
            release = threading.Event()
            thread = threading.Thread(target=deliver, args=(store, path, file, kwargs, release))
            thread.start()
            in_flight.append((thread, release))
            raise obstore.exceptions.GenericError("operation timed out")
        return real(store, path, file, **kwargs)

    monkeypatch.setattr(obstore, "put", put)
    yield late
    for thread, release in in_flight:
        release.set()
        thread.join()


@pytest.mark.parametrize("then", ["flush", "compact"])
@pytest.mark.parametrize("held", ["flush", "compact"])
def test_a_late_copy_of_a_metadata_write_never_locks_the_store_object_out(
    moto_endpoint, s3_bucket, late_copy, held, then
):
    with Zerlo.create(s3_store(moto_endpoint, s3_bucket)) as store:
        add_dataset(store, "a", 1)
    store = Zerlo.open(s3_store(moto_endpoint, s3_bucket))
    store.open_dataset("a").write_array("x", [0], np.array([5], dtype=np.int64))
    add_dataset(store, "b", 2)
    late_copy.armed = True
    with pytest.raises(RuntimeError, match="operation timed out"):
        getattr(store, held)()
    add_dataset(store, "c", 3)
    # The late copy lands just before this pass's own metadata write, which it makes refused.
    getattr(store, then)()
    assert late_copy.landed == [None]
    add_dataset(store, "d", 4)
    store.flush()
    store.compact()
    fresh = Zerlo.open(s3_store(moto_endpoint, s3_bucket))
    assert fresh.list_datasets() == ["a", "b", "c", "d"]
    assert fresh.open_dataset("a").read_array("x").tolist() == [5, 1, 1, 1]
    for name, value in (("b", 2), ("c", 3), ("d", 4)):
        assert fresh.open_dataset(name).read_array("x").tolist() == [value] * 4
