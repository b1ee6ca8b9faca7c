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


@pytest.fixture
def bucket(moto_endpoint, s3_bucket):
    """A function that makes a new S3 store handle on the test's bucket each call."""
    return lambda: s3_store(moto_endpoint, s3_bucket)


def add_dataset(store, name, value):
    view = store.create_dataset(name)
    view.define_array("x", "i64", ["i"], [4])
    view.write_array("x", [0], np.full(4, value, dtype=np.int64))


def create_with_a(bucket):
    """Creates the bucket's store holding dataset "a" of 1s."""
    with Zerlo.create(bucket()) as store:
        add_dataset(store, "a", 1)


def change_a_and_add_b(store):
    """Sets the first element of "a" to 5 and adds dataset "b" of 2s, unflushed."""
    store.open_dataset("a").write_array("x", [0], np.array([5], dtype=np.int64))
    add_dataset(store, "b", 2)


def assert_stored(bucket, values):
    """The bucket's store, opened anew, holds "a" as change_a_and_add_b() left it and the
    datasets of `values` (name -> value of every element), and nothing else."""
    fresh = Zerlo.open(bucket())
    assert fresh.list_datasets() == ["a", *values]
    assert fresh.open_dataset("a").read_array("x").tolist() == [5, 1, 1, 1]
    for name, value in values.items():
        assert fresh.open_dataset(name).read_array("x").tolist() == [value] * 4


@pytest.mark.parametrize("answer", ["lost", "retried"])
@pytest.mark.parametrize("target", ["metadata", "sidecar"])
def test_a_lost_answer_never_locks_the_store_object_out(bucket, lose_answer, target, answer):
    create_with_a(bucket)
    lose_answer.target = target
    lose_answer.answer = answer
    store = Zerlo.open(bucket())
    change_a_and_add_b(store)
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
    assert_stored(bucket, {"b": 2, "c": 3})


def test_another_objects_flush_after_a_lost_answer_is_refused(bucket, lose_answer):
    create_with_a(bucket)
    lose_answer.target = "metadata"
    store = Zerlo.open(bucket())
    add_dataset(store, "b", 2)
    store.flush()  # its own write, found at once
    other = Zerlo.open(bucket())
    add_dataset(other, "o", 3)
    other.flush()
    add_dataset(store, "c", 4)
    with pytest.raises(RuntimeError, match=re.escape(CHANGED)):
        store.flush()
    fresh = Zerlo.open(bucket())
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
    bucket, late_copy, held, then
):
    create_with_a(bucket)
    store = Zerlo.open(bucket())
    change_a_and_add_b(store)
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
    assert_stored(bucket, {"b": 2, "c": 3, "d": 4})
