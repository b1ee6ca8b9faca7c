"""Multipart uploads through obstore store handles: the array files' writer streams its parts
into obstore's put as they come (zerlo._zerlo_testing.obstore_upload drives it)."""

import hashlib
import os
import random
import subprocess
import sys
import textwrap

import pytest

from binding_fixtures import TESTING_MODULE, conv  # noqa: F401 (fixtures)
from conftest import THROUGH_OBSTORE

obstore = pytest.importorskip("obstore")

MIB = 1 << 20
PART = 8 * MIB
EXITING = (
    "tavrin error: storage error: obstore store unavailable: the Python interpreter is exiting"
)


def blocks(sizes, seed=0):
    """Distinct pseudo-random byte strings of the given sizes."""
    rng = random.Random(seed)
    return [rng.randbytes(size) for size in sizes]


def stored(handle, path):
    return obstore.get(handle, path).bytes().to_bytes()


@pytest.fixture
def leftovers(request, backend, tmp_path):
    """Everything an upload may have left at the backend's location: its objects, and the
    local store's staging files or S3's multipart uploads in progress."""

    def find():
        if backend.name == "local":
            return sorted(
                os.path.relpath(os.path.join(root, name), tmp_path)
                for root, _, names in os.walk(tmp_path)
                for name in names
            )
        if backend.name == "s3":
            client = request.getfixturevalue("s3_client")
            bucket = request.getfixturevalue("s3_bucket")
            uploads = client.list_multipart_uploads(Bucket=bucket).get("Uploads", [])
            return backend.paths() + [u["Key"] + " (in progress)" for u in uploads]
        return backend.paths()

    return find


@pytest.mark.parametrize(
    "sizes",
    [
        [PART],
        [PART, 1],
        [3 * MIB + 1] * 4 + [PART + 7, 5, 11 * MIB + 3, 2 * MIB],
    ],
    ids=["one part", "two parts", "five parts"],
)
def test_an_upload_round_trips_byte_exactly(conv, backend, sizes):
    chunks = blocks(sizes)
    conv.obstore_upload(backend.handle(), "dir/object", chunks)
    assert backend.paths() == ["dir/object"]
    assert stored(backend.handle(), "dir/object") == b"".join(chunks)


def test_an_upload_replaces_the_object_whole(conv, backend):
    obstore.put(backend.handle(), "object", b"old")
    chunks = blocks([5 * MIB, 6 * MIB, 7 * MIB], seed=1)
    conv.obstore_upload(backend.handle(), "object", chunks)
    assert stored(backend.handle(), "object") == b"".join(chunks)


def test_an_upload_dropped_unfinished_leaves_nothing(conv, backend, leftovers):
    obstore.put(backend.handle(), "kept", b"old")
    chunks = blocks([PART, PART, 3 * MIB], seed=2)
    conv.obstore_upload(backend.handle(), "kept", chunks, complete=False)
    conv.obstore_upload(backend.handle(), "dropped", chunks, complete=False)
    assert leftovers() == ["kept"]
    assert stored(backend.handle(), "kept") == b"old"


def test_an_upload_given_up_by_its_caller_leaves_nothing(conv, backend, leftovers):
    chunks = blocks([PART] * 3, seed=3)

    def failing():
        yield from chunks
        raise ValueError("no more data")

    with pytest.raises(ValueError, match="^no more data$"):
        conv.obstore_upload(backend.handle(), "object", failing())
    assert leftovers() == []


@pytest.fixture
def failing_put(monkeypatch):
    """Makes obstore's put fail after it has read `after` chunks of its input, with `error`.
    Records how many chunks the caller handed to the upload."""

    class Failing:
        after = 2
        error = obstore.exceptions.GenericError("refused by the store\nsecond line")
        given = 0

        def chunks(self, count, size=PART):
            block = blocks([size], seed=4)[0]
            for _ in range(count):
                self.given += 1
                yield block

    failing = Failing()
    real = obstore.put

    def put(store, path, file, **kwargs):
        if isinstance(file, (bytes, memoryview)):
            return real(store, path, file, **kwargs)
        chunks = iter(file)
        for _ in range(failing.after):
            next(chunks)
        raise failing.error

    monkeypatch.setattr(obstore, "put", put)
    return failing


def test_a_failure_of_the_put_surfaces_while_parts_are_written(conv, failing_put, memory_store):
    with pytest.raises(RuntimeError) as info:
        conv.obstore_upload(memory_store, "object", failing_put.chunks(40))
    assert str(info.value) == "tavrin error: storage error: refused by the store\nsecond line"
    # The writer stopped at a write, long before the end of its data.
    assert failing_put.given < 20
    assert obstore.list(memory_store).collect() == []


def test_a_failure_of_the_put_after_the_last_part_surfaces_at_complete(
    conv, failing_put, memory_store
):
    failing_put.after = 3
    with pytest.raises(RuntimeError) as info:
        conv.obstore_upload(memory_store, "object", failing_put.chunks(3))
    assert str(info.value) == "tavrin error: storage error: refused by the store\nsecond line"
    assert obstore.list(memory_store).collect() == []


def test_an_interrupt_in_the_put_fails_the_upload(conv, failing_put, memory_store):
    failing_put.error = KeyboardInterrupt()
    with pytest.raises(BaseException) as info:
        conv.obstore_upload(memory_store, "object", failing_put.chunks(3))
    assert "KeyboardInterrupt" in f"{type(info.value).__name__}: {info.value}"
    assert obstore.list(memory_store).collect() == []


def test_a_store_failure_in_the_middle_of_an_upload_surfaces(
    conv, moto_endpoint, s3_client, s3_bucket
):
    from conftest import s3_store

    block = blocks([PART], seed=5)[0]
    given = []

    def chunks():
        for i in range(40):
            if i == 3:
                s3_client.delete_bucket(Bucket=s3_bucket)
            given.append(i)
            yield block

    with pytest.raises(RuntimeError, match=r"(?s)^tavrin error: storage error: .*NoSuchBucket"):
        conv.obstore_upload(s3_store(moto_endpoint, s3_bucket), "object", chunks())
    assert len(given) < 40


def run(code, timeout=120):
    """Runs `code` in a new interpreter; returns the finished process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


# The children's preamble: zerlo._zerlo_testing as `testing`, and through_obstore().
LOAD_TESTING = textwrap.indent(
    TESTING_MODULE + "testing = testing_module()\n" + THROUGH_OBSTORE, "    ")


def test_memory_stays_bounded_during_a_large_upload(tmp_path):
    # 512 MiB from seven distinct blocks: no whole copy of the object may be held.
    proc = run(
        LOAD_TESTING
        + f"""
    import hashlib, resource
    from obstore.store import LocalStore
    blocks = [bytes([i]) * ((5 << 20) + 13 * i + 1) for i in range(7)]
    count = 96
    def chunks():
        for i in range(count):
            yield blocks[i % 7]
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    testing.obstore_upload(through_obstore({str(tmp_path)!r}), "big", chunks())
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    digest = hashlib.sha256()
    for i in range(count):
        digest.update(blocks[i % 7])
    print((after - before) // 1024, sum(len(blocks[i % 7]) for i in range(count)) >> 20)
    print(digest.hexdigest())
    """
    )
    assert proc.returncode == 0, proc.stderr
    peak, size = (int(v) for v in proc.stdout.splitlines()[0].split())
    assert size == 480
    assert peak < size // 2, f"peak extra memory {peak} MiB for an object of {size} MiB"
    digest = hashlib.sha256()
    with open(tmp_path / "big", "rb") as f:
        while piece := f.read(PART):
            digest.update(piece)
    assert digest.hexdigest() == proc.stdout.splitlines()[1]


def test_after_the_exit_hook_an_upload_fails_at_once():
    proc = run(
        LOAD_TESTING
        + """
    import atexit
    from obstore.store import MemoryStore
    atexit._run_exitfuncs()
    try:
        testing.obstore_upload(MemoryStore(), "object", [bytes(9 << 20)])
    except RuntimeError as e:
        print(e)
    """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [EXITING]


def test_the_interpreter_exits_while_an_upload_waits_for_its_parts(tmp_path):
    # A daemon thread's upload has handed two parts to obstore and never gives the rest.
    proc = run(
        LOAD_TESTING
        + f"""
    import threading
    from obstore.store import LocalStore
    handed = threading.Event()
    def chunks():
        yield bytes(8 << 20)
        yield bytes(8 << 20)
        yield bytes(8 << 20)
        handed.set()
        threading.Event().wait()
    def upload():
        testing.obstore_upload(through_obstore({str(tmp_path)!r}), "object", chunks())
    threading.Thread(target=upload, daemon=True).start()
    handed.wait()
    print("exiting")
    """,
        timeout=60,
    )
    assert (proc.returncode, proc.stdout) == (0, "exiting\n"), proc.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.xfail(
    strict=False,
    reason="on a heavily loaded machine the interrupt is sometimes not raised after the upload "
    "returns; the binding's handling of interrupts inside obstore calls is being reworked",
)
def test_an_interrupt_during_an_upload_reaches_the_caller_after_it():
    # The signal comes while obstore's put reads the parts on the upload's own thread: the
    # upload finishes, and the caller's thread then gets KeyboardInterrupt.
    proc = run(
        LOAD_TESTING
        + """
    import os, signal, time
    import obstore
    from obstore.store import MemoryStore
    real = obstore.put
    def put(store, path, file, **kwargs):
        def parts():
            for i, part in enumerate(file):
                if i == 1:
                    os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.02)
                yield part
        return real(store, path, parts(), **kwargs)
    obstore.put = put
    handle = MemoryStore()
    chunks = [bytes([i]) * (8 << 20) for i in range(6)]
    interrupted = False
    try:
        testing.obstore_upload(handle, "object", chunks)
        time.sleep(0.01)
    except KeyboardInterrupt:
        interrupted = True
    print(interrupted, obstore.get(handle, "object").bytes().to_bytes() == b"".join(chunks))
    """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "True True\n"
