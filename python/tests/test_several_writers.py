"""Several store objects, processes and forks on one location: what a reader, a second writer
and a forked child get."""

import functools
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import obstore
import pytest

from binding_fixtures import run_script
from conftest import s3_store
from zerlo import _zerlo

Zerlo = _zerlo.Zerlo


class Location:
    """One store location, opened anew by every call of `handle`: a local directory (its path,
    or a new obstore LocalStore on it) or a bucket of the moto server (a new obstore handle)."""

    def __init__(self, kind, tmp_path, endpoint=None, bucket=None):
        self.kind = kind
        self.path = tmp_path / "store"
        self.endpoint = endpoint
        self.bucket = bucket

    def handle(self):
        if self.kind == "dir":
            return self.path
        if self.kind == "localstore":
            return obstore.store.LocalStore(self.path, mkdir=True)
        return s3_store(self.endpoint, self.bucket)

    def source(self):
        """Python text making the same handle in another process."""
        if self.kind == "dir":
            return repr(str(self.path))
        if self.kind == "localstore":
            return f"__import__('obstore.store').store.LocalStore({str(self.path)!r}, mkdir=True)"
        return (
            f"__import__('obstore.store').store.S3Store({self.bucket!r}, "
            f"endpoint={self.endpoint!r}, region='us-east-1', access_key_id='testing', "
            "secret_access_key='testing', client_options={'allow_http': True})"
        )

    def objects(self):
        """Every stored object with what tells its version (local: inode and mtime; S3: e-tag)."""
        if self.kind in ("dir", "localstore"):
            out = {}
            for d, _, files in os.walk(self.path):
                for f in files:
                    st = os.stat(os.path.join(d, f))
                    out[os.path.relpath(os.path.join(d, f), self.path)] = (st.st_ino, st.st_mtime_ns)
            return out
        import obstore

        return {m["path"]: m["e_tag"] for m in obstore.list(self.handle()).collect()}


@pytest.fixture(params=["dir", "localstore", "s3"])
def location(request, tmp_path):
    if request.param in ("dir", "localstore"):
        return Location(request.param, tmp_path)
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


# --- A child forked while another thread is inside a call ---

# What the busy thread of the parent runs in a loop, by kind of call in flight at the forks.
BUSY = {
    "read_array": "view.read_array('x')",
    "read_array_across": "store.read_array_across('x', names)",
    "flush": "view.write_array('x', [0], np.full(N, 9, dtype=np.int64)); store.flush()",
    "write_array": "view.write_array('x', [0], np.full(N, 9, dtype=np.int64))",
}


# The address sanitizer's allocator of gcc 12 takes no care of fork(): a child forked while
# another thread of the parent is inside malloc can hang in its first allocation (seen about
# once in a thousand forks, stopped there). Under that build only, a hung child is no finding.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
BUSY_PARAMS = [
    pytest.param(name, marks=pytest.mark.xfail(
        UNDER_ASAN, strict=False,
        reason="the sanitizer's allocator can hang a child forked during an allocation"))
    for name in sorted(BUSY)
]


@pytest.mark.parametrize("busy", BUSY_PARAMS)
def test_a_child_forked_during_a_call_in_another_thread_can_use_the_store(tmp_path, busy):
    # Each child reads, writes and flushes through the objects it inherited, under an alarm
    # that ends it should it hang (exit status -14); the parent forks many times while its
    # thread is busy.
    code = f"""
        import os, signal, threading
        import numpy as np
        from zerlo import Zerlo

        N = 200_000
        store = Zerlo.create({str(tmp_path / "store")!r})
        names = [f"d{{i}}" for i in range(4)]
        for i, name in enumerate(names):
            v = store.create_dataset(name)
            v.define_array("x", "i64", ["i"], [N], [N // 8])
            v.write_array("x", [0], np.full(N, i, dtype=np.int64))
        store.flush()
        view = store.open_dataset("d0")
        stop = threading.Event()

        def busy():
            while not stop.is_set():
                {BUSY[busy]}

        thread = threading.Thread(target=busy)
        thread.start()
        outcomes = []
        for attempt in range(8):
            pid = os.fork()
            if pid == 0:
                signal.alarm(30)
                try:
                    child_view = store.open_dataset("d1")
                    assert child_view.read_array("x")[:3].tolist() == [1, 1, 1]
                    across = store.read_array_across("x", names)
                    assert [int(a[0]) for a in across[1:]] == [1, 2, 3]
                    child_view.write_array("x", [0], np.full(N, 5, dtype=np.int64))
                    # The child is a second writer: once another process flushed since the
                    # parent's object last did, its flush is refused, never lost or hung.
                    try:
                        store.flush()
                    except RuntimeError as e:
                        assert "the store was changed by another store object" in str(e), e
                    os._exit(0)
                except BaseException as e:
                    print("child failed:", repr(e), flush=True)
                    os._exit(3)
            _, status = os.waitpid(pid, 0)
            outcomes.append(os.waitstatus_to_exitcode(status))
        stop.set()
        thread.join()
        print(outcomes)
    """
    result = run_script(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines()[-1] == str([0] * 8), result.stdout


# --- A reader across a writer's compaction ---


@pytest.mark.parametrize("codec", ["none", "zstd"])
def test_a_reader_never_reads_a_compacted_file_at_its_old_offsets(location, codec):
    writer = Zerlo.create(location.handle(), codec=codec)
    for i in range(3):
        add_dataset(writer, f"d{i}", i + 1)
    writer.flush()
    writer.compact()
    reader = Zerlo.open(location.handle())
    view = reader.open_dataset("d2")
    assert view.array_stats("x")["max"] == 3  # opens the file
    writer.delete_dataset("d0")
    writer.compact()
    with pytest.raises(RuntimeError) as raised:
        view.read_array("x")
    assert "was replaced since it was opened; open it again" in str(raised.value)
    again = Zerlo.open(location.handle())
    assert again.open_dataset("d2").read_array("x").tolist() == [3, 3, 3, 3]


# --- Two writers on one location ---

CHANGED = "the store was changed by another store object since this one opened it; open it again"


def test_a_second_writers_flush_is_refused_and_keeps_its_changes(location):
    with Zerlo.create(location.handle()) as store:
        add_dataset(store, "base", 0)
    a = Zerlo.open(location.handle())
    b = Zerlo.open(location.handle())
    c = Zerlo.open(location.handle())
    assert b.open_dataset("base").read_array("x").tolist() == [0, 0, 0, 0]  # opens the file
    add_dataset(a, "a1", 1)
    a.flush()
    # Another object's flush only added a sidecar above c's record: c opens the file and reads
    # what its catalogue says.
    assert c.open_dataset("base").read_array("x").tolist() == [0, 0, 0, 0]
    assert c.list_datasets() == ["base"]
    # A compaction folded into the base a change that d's catalogue does not hold: d cannot
    # trust its catalogue for that file, and is refused; opened again, it reads the change.
    d = Zerlo.open(location.handle())
    a.open_dataset("base").write_array("x", [0], np.full(4, 9, dtype=np.int64))
    a.compact()
    with pytest.raises(RuntimeError, match=CHANGED):
        d.open_dataset("base").read_array("x")
    assert Zerlo.open(location.handle()).open_dataset("base").read_array("x").tolist() == [9] * 4
    add_dataset(b, "b1", 2)
    before = location.objects()
    with pytest.raises(RuntimeError, match=CHANGED):
        b.flush()
    assert location.objects() == before  # refused before anything was written
    assert b.open_dataset("b1").read_array("x").tolist() == [2, 2, 2, 2]
    # The first writer goes on; what it flushed stays, and a fresh reader sees all of it.
    add_dataset(a, "a2", 3)
    a.flush()
    fresh = Zerlo.open(location.handle())
    assert fresh.list_datasets() == ["base", "a1", "a2"]
    assert fresh.open_dataset("a1").read_array("x").tolist() == [1, 1, 1, 1]


def test_writers_in_two_processes_never_lose_a_flushed_dataset(location):
    Zerlo.create(location.handle()).close()
    # Each process adds datasets one flush at a time; a refused flush reopens and retries.
    code = """
        import sys
        import numpy as np
        from zerlo import Zerlo
        me = sys.argv[1]
        store = Zerlo.open({src})
        done = 0
        while done < 5:
            try:
                v = store.create_dataset(f"{{me}}{{done}}")
                # Both may create the array's file at once: one creation wins.
                v.define_array("x", "i64", ["i"], [4])
                v.write_array("x", [0], np.full(4, done, dtype=np.int64))
                store.flush()
                done += 1
            except RuntimeError as e:
                # Every refusal says to open the store again: the flush lost the race, a
                # file it read was replaced by the other writer, or both created the file.
                assert ("the store was changed by another store object" in str(e)
                        or "was opened; open it again" in str(e)
                        or "array file x/data.tv already exists" in str(e)), e
                store = Zerlo.open({src})
                # Without a writers' lock a refused flush may have been committed all the same
                # (the other writer's refused with it): the dataset is there.
                if f"{{me}}{{done}}" in store.list_datasets():
                    done += 1
        print("ok")
    """.format(src=location.source())
    procs = [
        subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), name],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for name in ("p", "q")
    ]
    for p in procs:
        out, err = p.communicate(timeout=300)
        assert p.returncode == 0 and out.strip() == "ok", err
    store = Zerlo.open(location.handle())
    assert sorted(store.list_datasets()) == sorted([f"{n}{i}" for n in "pq" for i in range(5)])
    for name in store.list_datasets():
        i = int(name[1:])
        assert store.open_dataset(name).read_array("x").tolist() == [i] * 4


class PausedMetadataWrites:
    """Holds each of the first `count` puts of the metadata file made after `arm(count)` until
    the test resumes it. Applies to store handles opened afterwards."""

    def __init__(self, monkeypatch):
        import obstore

        self._base = 0  # the puts before arming, never held
        self._count = 0
        self._arrived = 0
        self._resumed = 0
        self._released = set()
        self._changed = threading.Condition()
        real = obstore.put

        def put(store, path, file, **kwargs):
            if path == "zerlo.json":
                with self._changed:
                    me = self._arrived - self._base
                    self._arrived += 1
                    self._changed.notify_all()
                    held = 0 <= me < self._count
                    assert not held or self._changed.wait_for(
                        lambda: self._resumed > me or me in self._released, timeout=60)
            return real(store, path, file, **kwargs)

        monkeypatch.setattr(obstore, "put", put)

    def arm(self, count):
        with self._changed:
            self._base = self._arrived
            self._count = count
            self._resumed = 0
            self._released = set()

    def wait_held(self, n):
        """Waits until the n-th held put (0-based) has arrived."""
        with self._changed:
            assert self._changed.wait_for(lambda: self._arrived - self._base > n, timeout=60)

    def resume(self, n):
        """Lets the n-th held put, and those before it, go on."""
        with self._changed:
            self._resumed = n + 1
            self._changed.notify_all()

    def release(self, n):
        """Lets the n-th held put alone go on."""
        with self._changed:
            self._released.add(n)
            self._changed.notify_all()


def flush_into(outcome, name, store):
    """Flushes `store` and records under `name` None, or the text of the RuntimeError raised."""
    try:
        store.flush()
        outcome[name] = None
    except RuntimeError as e:
        outcome[name] = str(e)


@pytest.mark.parametrize("region", ["same", "different"])
@pytest.mark.parametrize("lands_first", ["the other", "the paused"])
def test_of_two_writers_racing_on_s3_only_one_whose_values_are_stored_is_told_success(
        moto_endpoint, s3_bucket, monkeypatch, region, lands_first):
    # B's flush stores its sidecar of "x" and stops just before its metadata write; A then opens
    # the file (finding B's sidecar above its record, as a leftover), writes and flushes. Either
    # A's metadata write lands first, or A's stops too and B's lands first.
    pause = PausedMetadataWrites(monkeypatch)

    def handle():
        return s3_store(moto_endpoint, s3_bucket)

    with Zerlo.create(handle()) as store:
        view = store.create_dataset("d")
        view.define_array("x", "i64", ["i"], [4], [2])
        view.write_array("x", [0], np.zeros(4, dtype=np.int64))
    b = Zerlo.open(handle())
    a = Zerlo.open(handle())
    b.open_dataset("d").write_array("x", [0], np.full(2, 1, dtype=np.int64))
    start, value = (0, 2) if region == "same" else (2, 3)
    stored = {"b": [1, 1, 0, 0], "a": [0] * 4}
    stored["a"][start:start + 2] = [value, value]
    outcome = {}
    flush = functools.partial(flush_into, outcome)

    pause.arm(2 if lands_first == "the paused" else 1)
    b_flush = threading.Thread(target=flush, args=("b", b))
    b_flush.start()
    pause.wait_held(0)
    a.open_dataset("d").write_array("x", [start], np.full(2, value, dtype=np.int64))
    a_flush = threading.Thread(target=flush, args=("a", a))
    a_flush.start()
    if lands_first == "the paused":
        pause.wait_held(1)
        pause.resume(0)
        b_flush.join(timeout=120)
        pause.resume(1)
        a_flush.join(timeout=120)
    else:
        a_flush.join(timeout=120)
        pause.resume(0)
        b_flush.join(timeout=120)
    assert sorted(outcome) == ["a", "b"]
    # Every flush told success has its values stored; every other one is refused.
    fresh = Zerlo.open(handle())
    for name, error in outcome.items():
        if error is None:
            assert fresh.open_dataset("d").read_array("x").tolist() == stored[name], name
        else:
            assert error == "object store error: " + CHANGED, (name, error)
    assert [n for n in "ab" if outcome[n] is None] == (["a"] if lands_first == "the other" else [])
    # A refused object stays refused; opening again is the remedy.
    with pytest.raises(RuntimeError, match=CHANGED):
        b.flush()
    fresh.open_dataset("d").write_array("x", [0], np.full(4, 7, dtype=np.int64))
    fresh.flush()
    assert Zerlo.open(handle()).open_dataset("d").read_array("x").tolist() == [7] * 4


def index_columns(store):
    """What the pruning index holds of arrays "x" and "y", as lists."""
    columns = store.pruning_index(["x", "y"])["columns"]
    return {name: {key: list(values) if isinstance(values, list) else values.tolist()
                   for key, values in column.items()}
            for name, column in columns.items()}


@pytest.mark.parametrize("winner", ["b", "a"])
def test_queries_after_two_writers_raced_on_s3_answer_what_is_stored_or_name_a_remedy_that_works(
        moto_endpoint, s3_bucket, monkeypatch, tmp_path, winner):
    # B defines a new array "y" and A writes to "x", so that neither takes the other's sidecar.
    # Both flushes store their pruning index (B's first, A's last) and stop just before their
    # metadata write; the winner's lands first, the other is refused. When B wins, the index
    # stored is A's, of the same epoch: it is refused with the flush remedy, never answered.
    pause = PausedMetadataWrites(monkeypatch)

    def handle():
        return s3_store(moto_endpoint, s3_bucket)

    def begin(store):
        view = store.create_dataset("d")
        view.define_array("x", "i64", ["i"], [4], [2])
        view.write_array("x", [0], np.arange(1, 5, dtype=np.int64))

    def b_change(store):
        view = store.open_dataset("d")
        view.define_array("y", "f64", ["i"], [2])
        view.write_array("y", [0], np.array([0.5, 1.5]))

    def a_change(store):
        store.open_dataset("d").write_array("x", [0], np.full(2, 50, dtype=np.int64))

    # What a store only the winner wrote to answers.
    with Zerlo.create(tmp_path / "truth") as truth:
        begin(truth)
    with Zerlo.open(tmp_path / "truth") as truth:
        (b_change if winner == "b" else a_change)(truth)
    truth = Zerlo.open(tmp_path / "truth")
    expected = (truth.column_summaries(), index_columns(truth))

    with Zerlo.create(handle()) as store:
        begin(store)
    b = Zerlo.open(handle())
    a = Zerlo.open(handle())
    b_change(b)
    a_change(a)
    outcome = {}
    flush = functools.partial(flush_into, outcome)

    pause.arm(2)
    threads = {name: threading.Thread(target=flush, args=(name, store))
               for name, store in (("b", b), ("a", a))}
    threads["b"].start()
    pause.wait_held(0)
    threads["a"].start()
    pause.wait_held(1)  # A's index is the one stored
    loser = "a" if winner == "b" else "b"
    pause.release(0 if winner == "b" else 1)
    threads[winner].join(timeout=120)
    pause.release(1 if winner == "b" else 0)
    threads[loser].join(timeout=120)
    assert outcome == {winner: None, loser: "object store error: " + CHANGED}
    stores = {"b": b, "a": a}
    with pytest.raises(RuntimeError) as info:
        stores[loser].column_summaries()
    assert str(info.value).endswith(CHANGED)
    if winner == "b":
        refusal = ("corrupt or stale pruning index: pruning index is not the version the "
                   "metadata file records; flush or compact the store to rebuild it")
        for store in (b, Zerlo.open(handle())):
            for query in (store.column_summaries, lambda: store.pruning_index(["x", "y"])):
                with pytest.raises(RuntimeError) as info:
                    query()
                assert info.value.args == (refusal,)
        b.flush()  # the remedy the refusal names
    for store in (stores[winner], Zerlo.open(handle())):
        assert (store.column_summaries(), index_columns(store)) == expected
        assert store.open_dataset("d").read_array("x").tolist() == (
            [1, 2, 3, 4] if winner == "b" else [50, 50, 3, 4])


# --- A reader while a writer flushes and compacts ---


def test_a_reader_during_flushes_and_compactions_sees_a_consistent_view_or_is_told_to_reopen(
        location):
    # Dataset "d{i}" always holds i in every element; the writer adds datasets, deletes some,
    # flushes and compacts while a reader process opens the store and reads all of it. Each
    # of the reader's rounds either reads exactly what its catalogue lists, or (only while the
    # writer works) fails with an error that says to open the store again; never a wrong value
    # nor "corrupt". A round while the writer is idle reads everything.
    writer = Zerlo.create(location.handle(), codec="zstd")
    for i in range(3):
        add_dataset(writer, f"d{i}", i, size=64)
    writer.flush()
    code = """
        import sys
        from zerlo import Zerlo
        for line in iter(sys.stdin.readline, ""):
            mode = line.strip()
            if mode == "stop":
                break
            try:
                store = Zerlo.open({src})
                names = store.list_datasets()
                for name in names:
                    got = store.open_dataset(name).read_array("x").tolist()
                    assert got == [int(name[1:])] * 64, (name, got)
                across = store.read_array_across("x", names)
                assert [int(a[0]) for a in across] == [int(n[1:]) for n in names]
                store.pruning_index(["x"])
                store.column_summaries()
            except RuntimeError as e:
                assert mode == "busy", e
                assert "open it again" in str(e) or "open the store again" in str(e), e
            print("round", flush=True)
    """.format(src=location.source())
    reader = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)

    def round_(mode):
        reader.stdin.write(mode + "\n")
        reader.stdin.flush()

    try:
        for step in range(3, 15):
            round_("busy")
            add_dataset(writer, f"d{step}", step, size=64)
            if step % 4 == 0:
                writer.delete_dataset(f"d{step - 3}")
            writer.flush()
            if step % 3 == 0:
                writer.compact()
            assert reader.stdout.readline().strip() == "round", reader.stderr.read()
            round_("idle")
            assert reader.stdout.readline().strip() == "round", reader.stderr.read()
        round_("stop")
        assert reader.wait(timeout=120) == 0, reader.stderr.read()
    finally:
        if reader.poll() is None:
            reader.kill()


# --- A pruning index the catalogue does not match ---


def stopped_before_the_metadata_file(location):
    """A store whose last flush wrote its index and stopped before its metadata file: the
    metadata file of the flush before is put back over the one the flush wrote."""
    import obstore

    with Zerlo.create(location.handle()) as store:
        add_dataset(store, "a", 1)
    handle = location.handle()
    handle = obstore.store.LocalStore(location.path) if location.kind == "dir" else handle
    committed = bytes(obstore.get(handle, "zerlo.json").bytes())
    with Zerlo.open(location.handle()) as store:
        add_dataset(store, "b", 2)
    obstore.put(handle, "zerlo.json", committed)


@pytest.mark.parametrize("remedy", ["flush", "compact"])
def test_an_index_a_stopped_flush_left_is_rebuilt_by_the_remedy_its_refusal_names(location,
                                                                                  remedy):
    stopped_before_the_metadata_file(location)
    refusal = ("object store error: pruning index is newer than this store object's catalogue: "
               "epoch 2 but metadata is at 1; open the store again once another store object's "
               "flush is done, or, if none is under way, flush or compact the store to rebuild it")
    for _ in range(2):  # opening again does not help
        store = Zerlo.open(location.handle())
        with pytest.raises(RuntimeError) as info:
            store.column_summaries()
        assert info.value.args == (refusal,)
    getattr(store, remedy)()
    for reader in (store, Zerlo.open(location.handle())):
        assert reader.list_datasets() == ["a"]
        assert reader.column_summaries()["x"] == {"present_count": 1, "min": 1, "max": 1}
        column = reader.pruning_index(["x"])["columns"]["x"]
        assert column["min"].tolist() == [1] and column["max"].tolist() == [1]


def test_an_object_behind_a_writer_is_told_to_open_again_and_its_flush_keeps_the_index(location):
    with Zerlo.create(location.handle()) as store:
        add_dataset(store, "a", 1)
    reader = Zerlo.open(location.handle())
    with Zerlo.open(location.handle()) as writer:
        add_dataset(writer, "b", 2)
    with pytest.raises(RuntimeError) as info:
        reader.pruning_index(["x"])
    assert str(info.value).endswith(
        "; the store was changed by another store object since this one opened it; open it again")
    before = location.objects()
    reader.flush()
    assert location.objects() == before
    again = Zerlo.open(location.handle())
    assert again.pruning_index(["x"])["columns"]["x"]["max"].tolist() == [1, 2]


# --- A reader beside a writer that flushes and compacts ---

ADVICE = ("open it again", "open the store again")


def test_a_reader_beside_a_flushing_and_compacting_writer_reads_right_or_is_told_to_reopen(
        location):
    # The writer process adds dataset "d{i}" (every element i) at each flush, deletes the one
    # 12 below it, and compacts after every 10th flush; this process opens the store again and
    # again and reads the newest dataset its catalogue lists and the oldest. Every value read
    # is right, and every refusal says to open the store again; the refused share is printed
    # (bench/reader_refusal_bench.py measures it).
    writer_store = Zerlo.create(location.handle(), codec="zstd")
    for i in range(12):
        add_dataset(writer_store, f"d{i}", i, size=64)
    writer_store.flush()
    writer_store.close()
    code = """
        import time
        import numpy as np
        from zerlo import Zerlo
        store = Zerlo.open({src})
        for i in range(12, 52):
            view = store.create_dataset(f"d{{i}}")
            view.define_array("x", "i64", ["i"], [64])
            view.write_array("x", [0], np.full(64, i, dtype=np.int64))
            store.delete_dataset(f"d{{i - 12}}")
            store.flush()
            if i % 10 == 1:
                store.compact()
            time.sleep(0.05)
        print("done", flush=True)
    """.format(src=location.source())
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    attempts = refused = 0
    try:
        while writer.poll() is None or attempts == 0:
            attempts += 1
            try:
                store = Zerlo.open(location.handle())
                names = store.list_datasets()
                for name in (names[-1], names[0]):
                    got = store.open_dataset(name).read_array("x").tolist()
                    assert got == [int(name[1:])] * 64, (name, got)
            except RuntimeError as e:
                assert any(advice in str(e) for advice in ADVICE), e
                refused += 1
        out, err = writer.communicate(timeout=300)
        assert writer.returncode == 0 and out.strip() == "done", err
    finally:
        if writer.poll() is None:
            writer.kill()
    print(f"reader beside writer ({location.kind}): {refused} of {attempts} attempts refused "
          f"({100 * refused / attempts:.2f} %)")
    final = Zerlo.open(location.handle())
    assert final.list_datasets() == [f"d{i}" for i in range(40, 52)]
    assert [final.open_dataset(n).read_array("x")[0] for n in final.list_datasets()] == list(
        range(40, 52))


def test_a_sidecar_created_after_another_writers_compaction_freed_its_number_is_never_read(
        moto_endpoint, s3_bucket, monkeypatch):
    # A's flush has looked at the metadata file and is about to create x/data.2.tv; B flushes
    # (storing its own x/data.2.tv) and compacts, folding it into a new base and removing it;
    # A's create then succeeds. A is refused, and never read.
    def handle():
        return s3_store(moto_endpoint, s3_bucket)

    with Zerlo.create(handle()) as store:
        view = store.create_dataset("d")
        view.define_array("x", "i32", ["i"], [3])
        view.write_array("x", [0], np.array([1, 2, 3], dtype=np.int32))
    # Store handles opened from here on call the patched put.
    real = obstore.put
    held = threading.Event()
    resume = threading.Event()

    def put(store, path, file, **kwargs):
        if path == "x/data.2.tv" and store is a_handle and not held.is_set():
            held.set()
            resume.wait(timeout=60)
        return real(store, path, file, **kwargs)

    monkeypatch.setattr(obstore, "put", put)
    a_handle = handle()
    a = Zerlo.open(a_handle)
    b = Zerlo.open(handle())
    a.open_dataset("d").write_array("x", [0], np.array([7, 8, 9], dtype=np.int32))
    b_view = b.open_dataset("d")
    b_view.write_array("x", [2], np.array([30], dtype=np.int32))
    b_view.set_array_attribute("x", "units", "m")

    outcome = {}
    a_flush = threading.Thread(target=flush_into, args=(outcome, "a", a))
    a_flush.start()
    assert held.wait(timeout=60)
    b.flush()
    b.compact()
    resume.set()
    a_flush.join(timeout=120)
    assert outcome == {"a": "object store error: " + CHANGED}
    # A's sidecar is there, under the number B's compaction folded.
    assert obstore.head(handle(), "x/data.2.tv")["size"] > 0

    fresh = Zerlo.open(handle()).open_dataset("d")
    assert fresh.read_array("x").tolist() == [1, 2, 30]
    assert fresh.get_array_attribute("x", "units") == "m"
    stats = fresh.array_stats("x")
    assert (stats["min"], stats["max"]) == (1, 30)
    # The store goes on; the next compaction removes A's sidecar.
    again = Zerlo.open(handle())
    again.open_dataset("d").write_array("x", [0], np.array([4, 4, 4], dtype=np.int32))
    again.flush()
    again.compact()
    assert "x/data.2.tv" not in [m["path"] for m in obstore.list(handle(), "x/").collect()]
    assert Zerlo.open(handle()).open_dataset("d").read_array("x").tolist() == [4, 4, 4]
