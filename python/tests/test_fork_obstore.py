"""Forked children of a process that used a store on an obstore handle: each call answers
from memory or is refused at once, none hangs, and the parent is not harmed."""

import multiprocessing
import os
import textwrap

import numpy as np
import pytest

from binding_fixtures import run_script
from conftest import s3_store
from zerlo import _zerlo

Zerlo = _zerlo.Zerlo

# What the user sees of a refused call, as the call passes the refusal on: on a store object
# the child inherited; on one it opened on a new handle; on a MemoryStore.
INHERITED = (
    "this store object's obstore handle was inherited across fork(); obstore cannot make "
    "requests in a forked child: open the store in a process started with the 'spawn' or "
    "'forkserver' method, or use a local path"
)
REFUSAL = (
    "obstore cannot make requests in a process forked from one that used it: open the store in "
    "a process started with the 'spawn' or 'forkserver' method, or use a local path"
)
MID_REQUEST = (
    "obstore cannot make requests in a process forked while another thread was inside one: "
    "fork while no thread is inside a call on a store on an obstore handle"
)
# A refusal reaches the user as an object-store error, or on a read of array blocks as the
# storage error of the cache load.
PREFIXES = [
    "object store error: ",
    "tavrin error: storage error: cache load failed: storage error: ",
]
REFUSED_INHERITED = {prefix + INHERITED for prefix in PREFIXES}
REFUSED = {prefix + REFUSAL for prefix in PREFIXES}
REFUSED_MID_REQUEST = {prefix + MID_REQUEST for prefix in PREFIXES}

NAMES = ["d0", "d1", "d2"]

# The address sanitizer's allocator of gcc 12 can hang a child forked while another thread of
# the parent is inside malloc. Under that build only, a hung child is no finding.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
FORKS_DURING_CALLS = pytest.mark.xfail(
    UNDER_ASAN, strict=False,
    reason="the sanitizer's allocator can hang a child forked during an allocation")


def s3_source(endpoint, bucket):
    return (
        f"__import__('obstore.store').store.S3Store({bucket!r}, "
        f"endpoint={endpoint!r}, region='us-east-1', access_key_id='testing', "
        "secret_access_key='testing', client_options={'allow_http': True})"
    )


@pytest.fixture(params=["s3", "local"])
def location(request, tmp_path):
    """Python text making a new obstore handle on a store of three datasets d0, d1, d2 (arrays
    "x" and "y" of 4 elements, each the dataset's number), on S3 (moto) or an obstore
    LocalStore."""
    if request.param == "s3":
        endpoint = request.getfixturevalue("moto_endpoint")
        bucket = request.getfixturevalue("s3_bucket")
        source = s3_source(endpoint, bucket)
        handle = s3_store(endpoint, bucket)
    else:
        from obstore.store import LocalStore

        source = f"__import__('obstore.store').store.LocalStore({str(tmp_path)!r})"
        handle = LocalStore(tmp_path)
    with Zerlo.create(handle) as store:
        for i, name in enumerate(NAMES):
            view = store.create_dataset(name)
            for array in ("x", "y"):
                view.define_array(array, "i64", ["i"], [4])
                view.write_array(array, [0], np.full(4, i, dtype=np.int64))
    return source


# Forks children one at a time; each prints what child() returns under an alarm (exit status
# -14 should it hang) and ends through the interpreter's own exit, which runs finalizers and
# exit hooks. Returns their exit statuses.
FORK_CHILDREN = """
def fork_children(rounds, child):
    statuses = []
    for _ in range(rounds):
        pid = os.fork()
        if pid == 0:
            signal.alarm(30)
            print(child(), flush=True)
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        statuses.append(os.waitstatus_to_exitcode(status))
    return statuses
"""


def indented(snippet, column=8):
    """`snippet` indented to sit at `column` in a script whose text is dedented."""
    return textwrap.indent(snippet, " " * column).strip()


def check_children(result, rounds, check_line):
    """Checks a script that printed one line per child and then the children's statuses: it
    ended well, every child ended well, and check_line holds for each child's line."""
    assert result.returncode == 0, result.stderr
    lines = result.stdout.strip().splitlines()
    assert lines[-1] == str([0] * rounds), result.stdout
    assert len(lines) == rounds + 1, result.stdout
    for line in lines[:-1]:
        assert check_line(line), line


INDEX_AHEAD = "object store error: pruning index is newer than this store object's catalogue: "


def answered_or_refused(line, local=False):
    """Whether each call of a child's line answered or was refused as obstore's handles are. A
    LocalStore whose directory the store can tell is written as a path is, obstore's runtime
    left out: its calls answer, or are refused only as a path's are when another process
    replaced what the object had opened."""
    refusals = {"read": REFUSED_INHERITED, "bulk read": REFUSED_INHERITED,
                "index query": REFUSED_INHERITED, "new handle": REFUSED}
    if local:
        # An index query while the other process's flush is under way, between its index and its
        # metadata file, is refused as on a path too.
        return all(outcome == name or outcome.endswith("; open it again")
                   or (name == "index query" and outcome.startswith(INDEX_AHEAD))
                   for name, outcome in zip(refusals, eval(line)))
    return all(outcome in (name, *refusals[name]) for name, outcome in zip(refusals, eval(line)))


# The calls of a child: each gives its name when it answers right, the text of its
# RuntimeError otherwise. The parent has at most read array "x" (whose file holds it for every
# dataset), never "y".
CHILD_CALLS = """
def index_has_d1():
    index = store.pruning_index(arrays=["x"])
    return index["columns"]["x"]["max"][index["datasets"].index("d1")] == 1

CALLS = {
    "read": lambda: store.open_dataset("d1").read_array("y").tolist() == [1, 1, 1, 1],
    "bulk read": lambda: [a.tolist() for a in store.read_array_across("x", NAMES)]
    == [[0] * 4, [1] * 4, [2] * 4],
    "index query": index_has_d1,
    "new handle": lambda: Zerlo.open(handle()).open_dataset("d2").read_array("x").tolist()
    == [2, 2, 2, 2],
}

def child_calls():
    out = []
    for name, call in CALLS.items():
        try:
            out.append(name if call() else name + ": wrong answer")
        except RuntimeError as e:
            out.append(str(e))
    return out
"""


@FORKS_DURING_CALLS
def test_forked_children_answer_or_refuse_while_another_process_flushes(location):
    # The parent reads in a thread while a second process flushes and compacts.
    code = f"""
        import os, signal, subprocess, sys, threading
        import numpy as np
        from zerlo import Zerlo

        NAMES = {NAMES!r}
        def handle():
            return {location}

        WRITER = '''
        import numpy as np
        from zerlo import Zerlo
        for i in range(6):
            store = Zerlo.open({location})
            view = store.create_dataset(f"w{{i}}")
            view.define_array("x", "i64", ["i"], [4])
            view.write_array("x", [0], np.full(4, i, dtype=np.int64))
            store.flush()
            store.compact()
        '''
        store = Zerlo.open(handle())
        assert store.open_dataset("d0").read_array("x").tolist() == [0, 0, 0, 0]
        stop = threading.Event()

        def read():
            reader = store
            while not stop.is_set():
                try:
                    reader.open_dataset("d0").read_array("x")
                except RuntimeError:  # the writer replaced what this object had opened
                    reader = Zerlo.open(handle())

        thread = threading.Thread(target=read)
        thread.start()
        writer = subprocess.Popen([sys.executable, "-c", WRITER])
        {indented(CHILD_CALLS)}
        {indented(FORK_CHILDREN)}

        statuses = fork_children(4, child_calls)
        stop.set()
        thread.join()
        assert writer.wait() == 0
        assert store.open_dataset("d1").read_array("x").tolist() == [1, 1, 1, 1]
        print(statuses)
    """
    local = "LocalStore" in location
    check_children(run_script(code), 4, lambda line: answered_or_refused(line, local))


def test_a_fork_pool_returns_results_or_the_refusal(location):
    code = f"""
        import multiprocessing
        from zerlo import Zerlo

        NAMES = {NAMES!r}
        def handle():
            return {location}

        store = Zerlo.open(handle())
        assert store.list_datasets() == NAMES
        {indented(CHILD_CALLS)}

        with multiprocessing.get_context("fork").Pool(2) as pool:
            results = [pool.apply_async(child_calls) for _ in range(4)]
            for r in results:
                print(r.get(timeout=60), flush=True)
    """
    result = run_script(code)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.strip().splitlines()
    assert len(lines) == 4, result.stdout
    assert all(answered_or_refused(line) for line in lines), result.stdout


def read_d1(source):
    """What a worker started by 'spawn' or 'forkserver' reads of d1."""
    handle = eval(source)
    return Zerlo.open(handle).open_dataset("d1").read_array("x").tolist()


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_the_remedy_a_process_started_afresh_opens_and_reads(location, method):
    Zerlo.open(eval(location)).list_datasets()  # this process has used obstore
    with multiprocessing.get_context(method).Pool(1) as pool:
        assert pool.apply_async(read_d1, (location,)).get(timeout=60) == [1, 1, 1, 1]


@pytest.mark.parametrize("prefix", ["relative", "absolute"])
def test_a_child_opens_reads_and_flushes_through_a_localstore_its_parent_used(tmp_path, prefix):
    # The parent's openings made its requests through obstore (the proof of the handle's
    # directory): the child's openings on the same handle make none, and a handle the child makes
    # with an absolute prefix is taken as it resolves.
    code = f"""
        import os, signal, sys
        import numpy as np
        from obstore.store import LocalStore
        from zerlo import Zerlo

        os.chdir({str(tmp_path)!r})
        os.mkdir("s")
        handle = LocalStore("s" if {prefix!r} == "relative" else os.path.abspath("s"))
        with Zerlo.create(handle) as store:
            view = store.create_dataset("d")
            view.define_array("x", "i64", ["i"], [4])
            view.write_array("x", [0], np.full(4, 1, dtype=np.int64))
        assert Zerlo.open(handle).open_dataset("d").read_array("x").tolist() == [1] * 4

        def child():
            store = Zerlo.open(handle)
            got = store.open_dataset("d").read_array("x").tolist()
            store.open_dataset("d").write_array("x", [0], np.full(4, 2, dtype=np.int64))
            store.flush()
            again = Zerlo.open(LocalStore(os.path.abspath("s")))
            return [got, again.open_dataset("d").read_array("x").tolist()]
        {indented(FORK_CHILDREN)}

        statuses = fork_children(1, child)
        assert Zerlo.open(handle).open_dataset("d").read_array("x").tolist() == [2] * 4
        print(statuses)
    """
    check_children(run_script(code), 1, lambda line: line == str([[1] * 4, [2] * 4]))


# --- MemoryStore ---

MEMORY_PARENT = f"""
    import os, signal, sys, threading
    import numpy as np
    import obstore.store
    from zerlo import Zerlo

    NAMES = ["d0", "d1", "d2"]
    store = Zerlo.create(obstore.store.MemoryStore())
    for i, name in enumerate(NAMES):
        view = store.create_dataset(name)
        view.define_array("x", "i64", ["i"], [4])
        view.write_array("x", [0], np.full(4, i, dtype=np.int64))
    store.flush()

    def child():
        # Reads, writes and flushes through the inherited objects.
        view = store.open_dataset("d1")
        assert view.read_array("x").tolist() == [1, 1, 1, 1]
        assert [a.tolist() for a in store.read_array_across("x", NAMES)][2] == [2] * 4
        view.write_array("x", [0], np.full(4, 5, dtype=np.int64))
        store.flush()
        assert store.open_dataset("d1").read_array("x").tolist() == [5, 5, 5, 5]
        return "answered"

    def answer_or_refusal():
        try:
            return child()
        except RuntimeError as e:
            return str(e)
    {indented(FORK_CHILDREN, 4)}
"""


def test_a_child_of_a_memory_store_works_when_forked_with_no_call_in_flight():
    code = MEMORY_PARENT + """
    print(fork_children(3, child))
    """
    check_children(run_script(code), 3, lambda line: line == "answered")


@FORKS_DURING_CALLS
def test_a_child_of_a_memory_store_forked_during_a_call_answers_or_is_refused():
    # The parent's thread keeps making requests through the store; a child forked while one is
    # in flight is refused rather than left to obstore, whose state that request held.
    code = MEMORY_PARENT + """
    stop = threading.Event()

    def busy():
        view = store.open_dataset("d0")
        while not stop.is_set():
            view.read_array("x")
            store.pruning_index(arrays=["x"])

    thread = threading.Thread(target=busy)
    thread.start()
    statuses = fork_children(12, answer_or_refusal)
    stop.set()
    thread.join()
    print(statuses)
    """
    check_children(run_script(code), 12,
                   lambda line: line == "answered" or line in REFUSED_MID_REQUEST)


def test_siblings_forked_after_a_flush_by_path_open_new_localstore_handles_at_once(tmp_path):
    # The parent flushed by path (drawing temporary names) and then forks 24 children at once.
    # Each opens the store through a new LocalStore handle, its head request slowed so that the
    # siblings' proof files all live at the same time: each child draws names of its own, and
    # every opening proves its handle and reads.
    code = f"""
        import os, sys, time
        import numpy as np
        import obstore
        from obstore.store import LocalStore
        from zerlo import Zerlo

        root = {str(tmp_path / "s")!r}
        with Zerlo.create(root) as store:
            view = store.create_dataset("d")
            view.define_array("x", "i64", ["i"], [4])
            view.write_array("x", [0], np.full(4, 7, dtype=np.int64))
        head = obstore.head

        def slow_head(*args, **kwargs):
            time.sleep(2)
            return head(*args, **kwargs)

        children = []
        for _ in range(24):
            pid = os.fork()
            if pid == 0:
                # One write of each line, so that the siblings' lines do not interleave.
                code = 1
                try:
                    obstore.head = slow_head
                    store = Zerlo.open(LocalStore(root))
                    line = str(store.open_dataset("d").read_array("x").tolist())
                    code = 0
                except BaseException as e:
                    line = f"{{type(e).__name__}}: {{e}}"
                finally:
                    os.write(1, (line + "\\n").encode())
                    os._exit(code)
            children.append(pid)
        print([os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children])
        print(sorted(name for name in os.listdir(root) if name.startswith(".tavrin")))
    """
    result = run_script(code)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.strip().splitlines()
    assert lines[-1] == "[]", result.stdout  # no proof file left
    assert lines[-2] == str([0] * 24), result.stdout
    assert lines[:-2] == [str([7] * 4)] * 24, result.stdout
