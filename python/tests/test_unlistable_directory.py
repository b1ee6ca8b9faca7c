"""A directory directly under a local store that its writer may not list, and that no dataset
declares an array of, stops no pass: a store at the top of a mounted ext4 file system, whose
"lost+found" is root's (mode 0700), is made, flushed and compacted by an unprivileged user, by
path and through obstore's LocalStore, and nothing in "lost+found" is touched. An array's own
directory that cannot be listed still fails the pass, until its mode is restored.

The writers run as the user nobody (setpriv), so these tests need root and setpriv; the mounted
file system needs mount and mkfs.ext4 too, and is otherwise left out. Since the checkout, its
.venv and TMPDIR may lie where only root may enter (root's home, a `mktemp -d` directory), the
writers get what they import staged in a directory nobody may read, and a Python interpreter
nobody may run; where there is none, the tests skip saying what nobody cannot reach.
"""

import collections
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

from binding_fixtures import TESTING_MODULE
from zerlo import _zerlo

Zerlo = _zerlo.Zerlo

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="setpriv and mounts need Linux")

NOBODY = 65534
# A dead writer's temporary file: removed where a pass may list, untouched where it may not.
STALE = ".tavrin-tmp-0123456789abcdef"

# Run as nobody: makes (argv[3] == "create") or opens the store in argv[1] the way argv[2] names
# ("path", or a LocalStore of an "absolute" or "relative" prefix), then takes the steps the JSON
# list argv[4] names in turn: "write" writes the step's number into array "x" of dataset "d",
# "lock" and "unlock" set the mode of the array's directory, "flush" and "compact" are the passes.
# Prints one JSON line per pass, "ok" or the text of its error, then what a fresh object reads.
WRITER = """
    import json, os, sys
    import numpy as np
    from obstore.store import LocalStore
    from zerlo import _zerlo
    Zerlo = _zerlo.Zerlo
    top, way, start, steps = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    if way in ("relative", "unproven"):
        os.chdir(os.path.dirname(top))
    if way == "unproven":
        # A relative handle whose working directory changed since it was made, to one where its
        # prefix names another directory: zerlo cannot tell the handle's, and the store goes
        # wholly through obstore.
        import tempfile
        made = LocalStore(os.path.basename(top))
        os.chdir(tempfile.mkdtemp())
        os.mkdir(os.path.basename(top))
    def handle():
        if way == "path":
            return top
        if way == "unproven":
            return made
        return LocalStore(top if way == "absolute" else os.path.basename(top))
    if way == "unproven":
        assert testing_module().obstore_local_root(handle()) is None
    def told(call):
        try:
            return call()
        except (RuntimeError, KeyError) as e:
            return str(e)
    if start == "create":
        store = Zerlo.create(handle())
        store.create_dataset("d").define_array("x", "i64", ["i"], [4])
    else:
        store = Zerlo.open(handle())
    for number, step in enumerate(steps):
        if step == "write":
            store.open_dataset("d").write_array("x", [0], np.full(4, number, dtype=np.int64))
        elif step in ("lock", "unlock"):
            os.chmod(os.path.join(top, "x"), 0o000 if step == "lock" else 0o755)
        else:
            print(json.dumps([step, told(lambda: getattr(store, step)() or "ok")]), flush=True)
    read = told(lambda: Zerlo.open(handle()).open_dataset("d").read_array("x").tolist())
    print(json.dumps(read))
"""

WAYS = ["path", "absolute", "relative"]


# What WRITER imports, and what those import where they are installed: staged for nobody.
STAGED = ("numpy", "obstore", "typing_extensions", "zerlo")


def as_nobody():
    """The command that runs a process as the user nobody, with no supplementary groups and no
    capabilities; None where that cannot be."""
    setpriv = shutil.which("setpriv")
    if os.geteuid() != 0 or setpriv is None:
        return None
    command = [setpriv, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    if subprocess.run([*command, "true"], capture_output=True).returncode != 0:
        return None
    return command


def nobodys_scratch(command):
    """A directory nobody may write, for the tests' own directories and nobody's temporary
    files: the system's temporary directory, or the first of /tmp, /var/tmp and /dev/shm where
    nobody cannot write that one; None where there is none."""
    for directory in (tempfile.gettempdir(), "/tmp", "/var/tmp", "/dev/shm"):
        probe = subprocess.run([*command, "test", "-w", directory, "-a", "-x", directory],
                               capture_output=True)
        if probe.returncode == 0:
            return directory
    return None


def stage(source, target):
    """A copy of the file or tree `source` at `target` that every user may read: hard links
    where the source's files are readable by all and on the same file system, copies
    otherwise."""
    if os.path.isdir(source):
        os.mkdir(target, 0o755)
        os.chmod(target, 0o755)
        for entry in os.listdir(source):
            if entry != "__pycache__":
                stage(os.path.join(source, entry), os.path.join(target, entry))
        return
    mode = os.stat(source).st_mode
    if mode & 0o004 and (not mode & 0o100 or mode & 0o001):
        try:
            os.link(source, target)
            return
        except OSError:
            pass
    shutil.copyfile(source, target)
    os.chmod(target, 0o755 if mode & 0o100 else 0o644)


def interpreters():
    """The Python interpreters nobody might run WRITER with: this one, then those of its
    version in the usual places."""
    version = "python%d.%d" % sys.version_info[:2]
    seen = []
    for path in (sys.executable, getattr(sys, "_base_executable", None),
                 *(os.path.join(d, version) for d in ("/usr/local/bin", "/usr/bin", "/bin"))):
        if path and os.path.exists(path) and os.path.realpath(path) not in seen:
            seen.append(os.path.realpath(path))
    return seen


# What runs WRITER as nobody: the command, the interpreter, the directory of the staged packages
# (for PYTHONPATH) and the directory nobody may write.
Nobody = collections.namedtuple("Nobody", "command python staged scratch")


@pytest.fixture(scope="module")
def nobody():
    command = as_nobody()
    if command is None:
        pytest.skip("needs root and setpriv to run a process as the user nobody")
    scratch = nobodys_scratch(command)
    if scratch is None:
        pytest.skip("the user nobody may write none of TMPDIR, /tmp, /var/tmp and /dev/shm")
    staged = tempfile.mkdtemp(prefix="zerlo-for-nobody-", dir=scratch)
    try:
        os.chmod(staged, 0o755)
        for name in STAGED:
            spec = importlib.util.find_spec(name)
            if spec is None:  # not needed by this version of what imports it
                continue
            places = spec.submodule_search_locations
            source = places[0] if places else spec.origin
            stage(source, os.path.join(staged, os.path.basename(source)))
            libs = os.path.join(os.path.dirname(source), name + ".libs")
            if os.path.isdir(libs):
                stage(libs, os.path.join(staged, name + ".libs"))
        env = dict(os.environ, PYTHONPATH=staged, HOME=staged, TMPDIR=scratch)
        imports = "import numpy, obstore.store, zerlo._zerlo"
        failures = []
        for python in interpreters():
            probe = subprocess.run([*command, python, "-c", imports], cwd=staged, env=env,
                                   capture_output=True, text=True)
            if probe.returncode == 0:
                yield Nobody(command, python, staged, scratch)
                return
            failures.append(f"{python}: {(probe.stderr.strip().splitlines() or ['?'])[-1]}")
        pytest.skip(f"the user nobody can run no Python interpreter with {', '.join(STAGED)} "
                    f"staged in {staged}: {'; '.join(failures)}")
    finally:
        shutil.rmtree(staged, ignore_errors=True)


@pytest.fixture
def open_dir(nobody):
    """A directory every user may enter (pytest's own are root's alone), removed afterwards."""
    path = Path(tempfile.mkdtemp(prefix="zerlo-unlistable-", dir=nobody.scratch))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def mounted_ext4(at, request):
    """A fresh ext4 file system of 8 MiB mounted at `at` (made here), unmounted when the test
    ends; skips where it cannot be made or mounted."""
    tools = [shutil.which(tool) for tool in ("mkfs.ext4", "mount", "umount")]
    if None in tools:
        pytest.skip("needs mkfs.ext4, mount and umount")
    mkfs, mount, umount = tools
    image = at.with_name(at.name + ".img")
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    made = subprocess.run([mkfs, "-q", "-F", str(image)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"mkfs.ext4 failed: {made.stderr.strip()}")
    at.mkdir()
    done = subprocess.run([mount, "-o", "loop", str(image), str(at)], capture_output=True,
                          text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a loop device here: {done.stderr.strip()}")
    request.addfinalizer(
        lambda: subprocess.run([umount, str(at)], check=True, capture_output=True))
    return at


def run_as(nobody, top, way, start, steps):
    """Runs WRITER as nobody on the store `top`; its printed lines, parsed."""
    env = dict(os.environ, PYTHONPATH=nobody.staged, HOME=str(top.parent),
               TMPDIR=nobody.scratch)
    done = subprocess.run([*nobody.command, nobody.python, "-c",
                           TESTING_MODULE + textwrap.dedent(WRITER), str(top), way, start,
                           json.dumps(steps)], cwd=top.parent, env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return [json.loads(line) for line in done.stdout.splitlines()]


def snapshot(directory):
    """What a pass must leave of a directory it may not list: its entries (with their bytes and
    modification times) and its own modification time."""
    entries = {name: ((directory / name).read_bytes(), (directory / name).stat().st_mtime_ns)
               for name in sorted(os.listdir(directory))}
    return entries, directory.stat().st_mtime_ns


@pytest.mark.parametrize("way", [*WAYS, "unproven"])
@pytest.mark.parametrize("top", ["mounted-ext4", "directory"])
def test_a_directory_the_writer_may_not_list_stops_no_pass_and_is_not_touched(
        nobody, open_dir, request, top, way):
    # The store's directory is nobody's; "lost+found" in it is root's, mode 0700: that of a
    # fresh ext4 file system mounted there, or one made so. It holds what a pass would remove
    # or open were it the store's. A dead writer's temporary file in the store's directory
    # shows that the passes still remove those.
    store = open_dir / "s"
    if top == "mounted-ext4":
        mounted_ext4(store, request)
    else:
        store.mkdir()
        (store / "lost+found").mkdir(mode=0o700)
    lost = store / "lost+found"
    assert lost.stat().st_uid == 0 and lost.stat().st_mode & 0o777 == 0o700
    (lost / STALE).write_bytes(b"half written")
    (lost / "data.tv").write_bytes(b"no array file")
    os.chown(store, NOBODY, NOBODY)
    stale = store / STALE
    stale.write_bytes(b"half written")
    os.chown(stale, NOBODY, NOBODY)
    before = snapshot(lost)
    passes = ["flush", "compact", "flush", "compact"]
    steps = [step for call in passes for step in ("write", call)]
    told = run_as(nobody, store, way, "create", steps)
    assert told == [[call, "ok"] for call in passes] + [[6, 6, 6, 6]]
    assert Zerlo.open(str(store)).open_dataset("d").read_array("x").tolist() == [6, 6, 6, 6]
    assert snapshot(lost) == before
    # Without the writers' lock no pass may remove another writer's files.
    assert stale.exists() == (way == "unproven")


@pytest.mark.parametrize("way", WAYS)
def test_an_arrays_directory_that_cannot_be_listed_fails_the_pass_until_its_mode_is_restored(
        nobody, open_dir, way):
    store = open_dir / "s"
    store.mkdir()
    os.chown(store, NOBODY, NOBODY)
    assert run_as(nobody, store, way, "create", ["write", "flush"]) == [["flush", "ok"],
                                                                         [0, 0, 0, 0]]
    refused = ("object store error: cannot list directory "
               f"{store.resolve() / 'x'}: Permission denied")
    steps = ["write", "lock", "flush", "compact", "unlock", "flush"]
    told = run_as(nobody, store, way, "open", steps)
    # The failed passes keep the change: the flush after the remedy stores it.
    assert told == [["flush", refused], ["compact", refused], ["flush", "ok"], [0, 0, 0, 0]]
    assert Zerlo.open(str(store)).open_dataset("d").read_array("x").tolist() == [0, 0, 0, 0]
