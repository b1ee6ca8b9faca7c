"""Threads that a call starts when memory runs short: the worker pool that cannot start is a
MemoryError saying how many threads it wanted, and a compaction that cannot start its threads
or get their per-thread data raises MemoryError (or succeeds), never ends the process."""

import os
import re

import pytest

from binding_fixtures import NEEDS_ADDRESS_LIMIT, conv, run_under_memory_limit  # noqa: F401

POOL = "out of memory starting the worker pool of N threads (a thread could not start)"

# The texts (numbers as N, in quotes) of a compaction that memory cannot serve.
COMPACTION = re.compile(
    "'(out of memory (compacting|opening|refreshing|writing|encoding|starting) [^']*"
    "|tavrin error: I/O error: cannot (allocate|start a thread for the upload of part) [^']*)'"
)


@NEEDS_ADDRESS_LIMIT
@pytest.mark.parametrize("call", ["open", "create"])
@pytest.mark.parametrize("headroom_mib", [0, 16])
def test_a_worker_pool_that_cannot_start_is_a_memory_error_and_a_retry_works(
        tmp_path, call, headroom_mib):
    root = str(tmp_path / "store")
    if call == "open":
        from zerlo._zerlo import Zerlo

        made = Zerlo.create(root)
        made.create_dataset("only").set_attribute("k", 1)
        made.flush()
        del made
    done = run_under_memory_limit(f"""
        from zerlo._zerlo import Zerlo

        call = Zerlo.{call}
        lift = limit_address_space({headroom_mib} << 20)
        try:
            call({root!r})
            print("no error")
        except Exception as e:
            print(type(e).__name__, repr(re.sub(r"\\d+", "N", str(e))))
        lift()
        store = call({root!r})
        print(sorted(store.list_datasets()))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"MemoryError {POOL!r}",
        "['only']" if call == "open" else "[]",
    ]


@NEEDS_ADDRESS_LIMIT
@pytest.mark.parametrize("spare", [0, 1])
def test_a_worker_that_starts_with_no_memory_left_gets_its_per_thread_data(tmp_path, spare):
    # A thread that ended leaves its stack cached by the C library: the pool's first worker
    # starts on it without mapping memory, while the heap has nothing left (every allocation
    # taken, `spare` of them given back). Its per-thread data must need no allocation; the
    # next worker has no room for a stack, and the open raises MemoryError: with its text, or
    # bare where not even the text could be made (the heap's crumbs vary from run to run; the
    # text itself is checked by the capped opening above).
    root = str(tmp_path / "store")
    from zerlo._zerlo import Zerlo

    Zerlo.create(root).flush()
    done = run_under_memory_limit(f"""
        import threading
        from zerlo._zerlo import Zerlo

        ended = threading.Thread(target=lambda: None)
        ended.start()
        ended.join()
        limit_address_space(0)
        hog = []
        try:
            while True:
                hog.append(bytearray(200))
        except MemoryError:
            pass
        del hog[len(hog) - {spare}:]
        try:
            Zerlo.open({root!r})
            raised = None
        except Exception as e:
            raised = e
        del hog
        if raised is None:
            print("no error")
        else:
            print(type(raised).__name__, repr(re.sub(r"\\d+", "N", str(raised))))
    """, PYTHONMALLOC="malloc", MALLOC_ARENA_MAX="1")
    assert done.returncode == 0, done.stderr
    if os.cpu_count() == 1:
        assert done.stdout.startswith("MemoryError"), done.stdout
    else:
        assert done.stdout.splitlines() in ([f"MemoryError {POOL!r}"], ["MemoryError ''"])


@NEEDS_ADDRESS_LIMIT
def test_a_compaction_short_of_memory_for_its_threads_keeps_every_change(tmp_path):
    # Datasets with attributes and a small array each, one large array in large chunks
    # (several threads load and store its blocks), new datasets pending; compact() with 8 MiB
    # to spare, then a flush with room. A new process reads everything back.
    root = str(tmp_path / "store")
    done = run_under_memory_limit(f"""
        import numpy as np
        from zerlo._zerlo import Zerlo

        def add(store, first, last):
            for i in range(first, last):
                view = store.create_dataset(f"d{{i:04d}}")
                view.set_attribute("n", i)
                view.set_attribute("name", f"dataset {{i}}")
                view.define_array("a", "int32", ["t"], [4])
                view.write_array("a", [0], np.arange(i, i + 4, dtype=np.int32))
                del view

        store = Zerlo.create({root!r})
        add(store, 0, 300)
        view = store.create_dataset("big")
        view.define_array("f", "float32", ["y", "x"], [2048, 2048], [512, 512])
        view.write_array("f", [0, 0], np.random.default_rng(3).random((2048, 2048),
                                                                        dtype=np.float32))
        del view
        store.flush()
        add(store, 300, 340)
        lift = limit_address_space(8 << 20)
        try:
            print_memory_error(store.compact, masked=True)
        except Exception as e:
            print(type(e).__name__, repr(str(e)))
        lift()
        store.flush()
    """, MALLOC_ARENA_MAX="1")
    assert done.returncode == 0, done.stderr
    first = done.stdout.splitlines()[0]
    assert first == "no error" or COMPACTION.fullmatch(first), done.stdout
    check = run_under_memory_limit(f"""
        import numpy as np
        from zerlo._zerlo import Zerlo

        store = Zerlo.open({root!r})
        names = store.list_datasets()
        print(len(names), "big" in names)
        wrong = []
        for i in range(340):
            view = store.open_dataset(f"d{{i:04d}}")
            if view.get_attribute("n") != i or list(view.read_array("a")) != list(range(i, i + 4)):
                wrong.append(i)
            del view
        print(wrong)
        big = store.open_dataset("big").read_array("f")
        print(bool((big == np.random.default_rng(3).random((2048, 2048), dtype=np.float32)).all()))
    """)
    assert check.returncode == 0, check.stderr
    assert check.stdout.splitlines() == ["341 True", "[]", "True"]


def test_a_thread_that_cannot_get_its_python_thread_state_fails_the_flush(conv):
    # The upload of a large data object runs on a thread of its own, which calls into obstore:
    # without memory for its Python thread state, the flush raises MemoryError and keeps its
    # changes for the next flush.
    obstore = pytest.importorskip("obstore")
    import numpy as np
    from zerlo._zerlo import Zerlo

    handle = obstore.store.MemoryStore()
    store = Zerlo.create(handle)
    values = np.random.default_rng(5).random((2048, 2048), dtype=np.float32)
    view = store.create_dataset("big")
    view.define_array("f", "float32", ["y", "x"], [2048, 2048], [512, 512])
    view.write_array("f", [0, 0], values)
    del view
    conv.fail_thread_states(1 << 20)
    try:
        with pytest.raises(MemoryError) as info:
            store.flush()
    finally:
        conv.fail_thread_states(0)
    assert str(info.value) == (
        'out of memory flushing array file "f" of 1 layers and 1 pending entries'
    )
    assert (store.open_dataset("big").read_array("f") == values).all()
    store.flush()
    assert (Zerlo.open(handle).open_dataset("big").read_array("f") == values).all()
