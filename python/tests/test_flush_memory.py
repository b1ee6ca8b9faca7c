"""A flush that runs out of memory: MemoryError saying what it was building, and the same
object flushes its pending changes once memory allows."""

import os
import sys

import pytest
from binding_fixtures import run_script

# The child: a store whose pruning index holds long string bounds (four datasets of one 4 MiB
# string each), flushed freely; then new datasets with attributes only, and a flush under an
# address-space limit a little above what the process holds, so that copying the index for
# its write cannot be had; then the limit raised and the same object flushed again.
CHILD = r"""
import re
import resource
import sys

import numpy as np
from zerlo._zerlo import Zerlo

root = sys.argv[1]
MIB = 1 << 20

store = Zerlo.create(root)
for i in range(4):
    view = store.create_dataset(f"big{i}")
    view.define_array("label", "str", ["i"], [1])
    view.write_array("label", [0], np.array([chr(97 + i) * (4 * MIB)], dtype=object))
    del view
store.flush()

for i in range(3):
    view = store.create_dataset(f"late{i}")
    view.set_attribute(f"note_{i}", i, "int64")
    del view


def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + 24 * MIB, hard))
try:
    store.flush()
    print("flushed under the limit")
except MemoryError as e:
    print("MemoryError:", re.sub(r"\d+", "N", str(e)))
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

store.flush()
again = Zerlo.open(root)
print(sorted(again.list_datasets()))
print([again.open_dataset(f"late{i}").get_attribute(f"note_{i}") for i in range(3)])
summaries = again.column_summaries()
print(sorted(summaries))
print(summaries["label"]["present_count"], summaries["note_2"]["present_count"])
print(len(summaries["label"]["max"]))
"""


# The child: 3,000 datasets recording 100 keys each (one shared value), flushed freely; then
# one value changed and a flush under a limit a little above what the process holds, so that
# the refresh cannot collect the 300,000 attribute cells; then the limit raised and the same
# object flushed again.
MANY_CELLS = r"""
import re
import resource
import sys

from zerlo._zerlo import Zerlo

root = sys.argv[1]
MIB = 1 << 20

store = Zerlo.create(root)
for i in range(3000):
    view = store.create_dataset(f"d{i}")
    for k in range(100):
        view.set_attribute(f"k{k}", 1, "int64")
    del view
store.flush()
view = store.open_dataset("d5")
view.set_attribute("k5", 2, "int64")
del view


def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + 8 * MIB, hard))
try:
    store.flush()
    print("flushed under the limit")
except MemoryError as e:
    print("MemoryError:", e)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

store.flush()
again = Zerlo.open(root)
print(again.open_dataset("d5").get_attribute("k5"), again.open_dataset("d6").get_attribute("k5"))
summaries = again.column_summaries()
print(len(summaries), summaries["k5"]["present_count"], summaries["k99"]["present_count"])
"""

LINUX_ONLY = pytest.mark.skipif(sys.platform != "linux", reason="reads /proc/self/status")
UNSANITIZED = pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                                 reason="an address limit cannot be set")


@LINUX_ONLY
@UNSANITIZED
def test_a_refresh_out_of_memory_names_the_index_and_leaves_the_object_flushable(tmp_path):
    done = run_script(MANY_CELLS.replace("sys.argv[1]", repr(str(tmp_path / "store"))),
                      MALLOC_ARENA_MAX="1")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "MemoryError: out of memory refreshing the pruning index of 3000 rows x 100 columns",
        "2 1",
        "100 3000 3000",
    ]


@LINUX_ONLY
@UNSANITIZED
def test_a_flush_out_of_memory_names_the_index_and_leaves_the_object_flushable(tmp_path):
    done = run_script(CHILD.replace("sys.argv[1]", repr(str(tmp_path / "store"))),
                      MALLOC_ARENA_MAX="1")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] in (
        "MemoryError: out of memory writing the pruning index of N rows x N columns",
        "MemoryError: out of memory refreshing the pruning index of N rows x N columns",
    ), done.stdout
    assert lines[1:] == [
        "['big0', 'big1', 'big2', 'big3', 'late0', 'late1', 'late2']",
        "[0, 1, 2]",
        "['label', 'note_0', 'note_1', 'note_2']",
        "4 1",
        str(4 << 20),
    ]
