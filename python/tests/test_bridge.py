"""The call bridge: borrow conflicts, no Python under core locks, threads, runtime and fork."""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

from zerlo import _zerlo
from binding_fixtures import store  # noqa: F401 (fixtures)


def run(code, *args, timeout=120):
    """Runs `code` in a new interpreter and returns its standard output."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


class Names:
    """A sequence of one name whose item lookup runs `action` first: Python code that runs
    inside a method's argument conversion, while the method holds its borrow."""

    def __init__(self, action):
        self.action = action
        self.seen = None

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i != 0:
            raise IndexError(i)
        self.seen = self.action()
        return "x"


def outcome(call):
    try:
        return call()
    except RuntimeError as e:
        return e.args


def test_calls_during_a_shared_borrow(store):
    store.create_dataset("a")
    probe = Names(
        lambda: {
            "create_dataset": outcome(lambda: store.create_dataset("b")),
            "delete_dataset": outcome(lambda: store.delete_dataset("a")),
            "list_datasets": outcome(store.list_datasets),
            "repr": outcome(lambda: repr(store)),
            "open_dataset": outcome(lambda: store.open_dataset("a").name),
            "pruning_index": outcome(lambda: store.pruning_index()["rows"]),
            "column_summaries": outcome(store.column_summaries),
            "enter": outcome(store.__enter__) is store,
        }
    )
    store.pruning_index(arrays=probe)
    assert probe.seen == {
        "create_dataset": ("Already borrowed",),
        "delete_dataset": ("Already borrowed",),
        "list_datasets": ["a"],
        "repr": "<Zerlo datasets=1>",
        "open_dataset": "a",
        "pruning_index": 0,
        "column_summaries": {},
        "enter": True,
    }
    # The borrow was given back.
    assert store.create_dataset("b").name == "b"
    assert store.list_datasets() == ["a", "b"]


def test_an_exception_during_the_call_gives_the_borrow_back(store):
    with pytest.raises(RuntimeError) as info:
        store.pruning_index(global_attrs=Names(lambda: store.create_dataset("b")))
    assert info.value.args == ("Already borrowed",)
    with pytest.raises(ZeroDivisionError):
        store.pruning_index(array_attrs=Names(lambda: 1 / 0))
    assert store.create_dataset("c").name == "c"
    assert store.list_datasets() == ["c"]


def test_calls_on_another_object_of_the_same_store_do_not_conflict(tmp_path):
    first = _zerlo.Zerlo.create(tmp_path)
    second = _zerlo.Zerlo.open(tmp_path)
    probe = Names(lambda: second.create_dataset("b").name)
    first.pruning_index(arrays=probe)
    assert probe.seen == "b"


def test_no_python_runs_while_a_core_lock_is_held(tmp_path):
    # With the threshold at 1, every second allocation of a container starts a garbage
    # collection, which runs the callback below (a store query, taking the catalogue lock) and
    # drops dataset views held in cycles (each takes the catalogue lock). Were a Python object
    # built while the binding held the catalogue lock, the thread would deadlock on it. Each
    # query runs after 0, 1 and 2 extra live allocations so that its own allocations meet a
    # collection whatever their number.
    out = run(
        """
        import gc, sys
        from zerlo import _zerlo
        store = _zerlo.Zerlo.create(sys.argv[1])
        for i in range(40):
            store.create_dataset(f"d{i}")
        calls = []
        def callback(phase, info):
            if phase == "start":
                calls.append((store.list_datasets()[0], store.dataset_exists("d1")))
        queries = [
            store.list_datasets, store.list_arrays, store.merged_schema, store.row_slots,
            lambda: repr(store), lambda: store.dataset_row("d3"),
            lambda: store.dataset_exists("d3"), lambda: store.open_dataset("d2"),
            lambda: store.pruning_index(["a", "b"], ["c"], [("a", "k")]),
            store.column_summaries,
            lambda: (store.create_dataset("tmp"), store.delete_dataset("tmp")),
        ]
        hold = []
        gc.collect()
        gc.callbacks.append(callback)
        gc.set_threshold(1)
        for query in queries:
            for extra in range(3):
                for _ in range(extra):
                    hold.append([])
                cycle = [store.open_dataset("d0")]
                cycle.append(cycle)
                del cycle
                query()
        gc.callbacks.remove(callback)
        gc.set_threshold(700)
        print(len(calls) > 30, set(calls))
        """,
        tmp_path,
        timeout=60,
    )
    assert out == "True {('d0', True)}\n"


def test_shared_calls_from_two_threads_run_side_by_side(store):
    for name in "abc":
        store.create_dataset(name)
    barrier = threading.Barrier(2)
    results = []

    def work():
        barrier.wait()
        got = [(store.list_datasets(), store.pruning_index()["rows"]) for _ in range(200)]
        results.append(got)

    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [[(["a", "b", "c"], 0)] * 200] * 2


def test_import_starts_no_threads_and_the_first_store_call_builds_the_runtime(tmp_path):
    out = run(
        """
        import os, sys
        def threads():
            return len(os.listdir("/proc/self/task"))
        before = threads()
        from zerlo import _zerlo
        imported = threads()
        _zerlo.Zerlo.create(sys.argv[1])
        print(imported == before, threads() > before)
        """,
        tmp_path,
    )
    assert out == "True True\n"


def test_a_forked_child_rebuilds_the_runtime(tmp_path):
    out = run(
        """
        import os, sys, threading, time, warnings
        from zerlo import _zerlo
        root = sys.argv[1]
        store = _zerlo.Zerlo.create(root + "/parent")
        store.create_dataset("p")
        warnings.simplefilter("ignore")
        # Fork once every other thread sleeps (the pool's workers wait for tasks): the
        # sanitizers' allocators keep their locks across fork(), so a worker still starting,
        # allocating, would leave the child waiting on one for ever.
        me, deadline = str(threading.get_native_id()), time.monotonic() + 30
        while time.monotonic() < deadline:
            states = []
            for task in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{task}/stat") as f:
                        states.append((task, f.read().rsplit(")", 1)[1].split()[0]))
                except FileNotFoundError:
                    pass
            if all(state == "S" for task, state in states if task != me):
                break
            time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                alone = len(os.listdir("/proc/self/task")) == 1
                child = _zerlo.Zerlo.create(root + "/child")
                child.create_dataset("c")
                rebuilt = len(os.listdir("/proc/self/task")) > 1
                same = store.list_datasets() == ["p"] and child.list_datasets() == ["c"]
                code = 0 if (alone and rebuilt and same) else 2
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        store.create_dataset("q")
        print(os.waitstatus_to_exitcode(status), store.list_datasets())
        """,
        tmp_path,
        timeout=60,
    )
    assert out == "0 ['p', 'q']\n"


# Daemon threads calling into the module while the main thread ends: the interpreter ends
# them as it finalizes, some of them inside a method (in the sequence below, whose items
# let the interpreter lock go).
EXIT_WHILE_THREADS_CALL = """
import sys, threading, time
from zerlo import _zerlo

class Yielding:
    def __len__(self):
        return 2
    def __getitem__(self, i):
        if i > 1:
            raise IndexError(i)
        time.sleep(0)
        return "x"

store = _zerlo.Zerlo.create(sys.argv[1])

def work(k):
    i = 0
    while True:
        for call in (
            lambda: store.create_dataset(f"d{k}_{i}"),
            lambda: store.pruning_index(arrays=["a", "b"], global_attrs=["g"]),
            lambda: store.pruning_index(arrays=Yielding()),
            lambda: store.open_dataset(f"d{k}_{i}").name,
        ):
            try:
                call()
            except (RuntimeError, KeyError):
                pass
        i += 1

for k in range(8):
    threading.Thread(target=work, args=(k,), daemon=True).start()
time.sleep(float(sys.argv[2]))
"""


# Threads ended by the interpreter at exit unwind through the extension; the address
# sanitizer's runtime reports its own sigaltstack call during that unwind as an overflow.
@pytest.mark.skipif(os.environ.get("ZERLO_SANITIZED") == "1",
                    reason="forced unwinding at exit is misreported by the address sanitizer")
def test_the_process_exits_cleanly_while_daemon_threads_call_in(tmp_path):
    for i in range(20):
        proc = subprocess.run(
            [sys.executable, "-c", EXIT_WHILE_THREADS_CALL, str(tmp_path / str(i)),
             str(0.05 + 0.025 * i)],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert (proc.returncode, proc.stderr) == (0, ""), f"run {i}"


def test_a_borrow_held_in_the_parent_does_not_bind_a_forked_child(tmp_path):
    out = run(
        """
        import os, sys, threading, warnings
        from zerlo import _zerlo

        class Waiting:
            # One name; fetching it holds the method's shared borrow until released.
            def __init__(self):
                self.inside, self.release = threading.Event(), threading.Event()
            def __len__(self):
                return 1
            def __getitem__(self, i):
                if i:
                    raise IndexError(i)
                self.inside.set()
                self.release.wait()
                return "x"

        def attempt(call):
            try:
                return call()
            except RuntimeError as e:
                return e.args[0]

        store = _zerlo.Zerlo.create(sys.argv[1])
        view = store.create_dataset("p")
        probe = Waiting()
        thread = threading.Thread(target=lambda: store.pruning_index(arrays=probe))
        thread.start()
        probe.inside.wait()
        warnings.simplefilter("ignore")
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                made = store.create_dataset("c").name
                code = 0 if (made, store.list_datasets()) == ("c", ["p", "c"]) else 2
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        during = attempt(lambda: store.create_dataset("q"))
        probe.release.set()
        thread.join()
        print(os.waitstatus_to_exitcode(status), during, store.create_dataset("q").name)
        """,
        tmp_path,
        timeout=60,
    )
    assert out == "0 Already borrowed q\n"
