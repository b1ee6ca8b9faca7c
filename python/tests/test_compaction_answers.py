"""After a compaction that fails, every answer of the store object is its own.

A process runs compaction_answers_runner.py under LD_PRELOAD of the allocation-failure shim
(see test_malloc_shim_walk.py): for each file a compaction renames into place, the compaction
of a store whose rows it renumbers fails with every allocation from the m-th after that rename
failing. Then the object's values are its own, and its pruning answers are its own per
dataset or refused as stale until a flush, through the object and through one opened afresh
("same"); and where another store object opened after the failure compacts the store, every
read of the object answers its own values or refuses as a read of a replaced object, never
the other object's ("second"). On a local directory and an obstore LocalStore, with and without
a codec (a raw block read at another base's offsets would pass for values).

CI walks a few m after each rename; ZERLO_SHIM_FULL=1 walks every m up to 80.
"""

import json
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

from test_malloc_shim_walk import FULL, pytestmark, shim_env, shim_path  # noqa: F401 - the same marks

RUNNER = Path(__file__).with_name("compaction_answers_runner.py")
# The m walked after each rename in CI.
STEPS = "1,2,3,5,8,13,21,34,55"


@pytest.mark.parametrize("store", ["local", "obstore"])
@pytest.mark.parametrize("codec", ["none", "zstd"])
@pytest.mark.parametrize("variant", ["same", "second"])
def test_a_failed_compaction_leaves_only_the_objects_own_answers(tmp_path, store, codec, variant):
    if store == "obstore":
        pytest.importorskip("obstore")
    shim = shim_path()
    assert shim.is_file(), f"no allocation-failure shim at {shim}"
    done = subprocess.run(
        [sys.executable, str(RUNNER), store, codec, variant, str(tmp_path),
         "all" if FULL else STEPS],
        env=shim_env(shim), capture_output=True, text=True, timeout=3600 if FULL else 600,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout)
    outcomes = Counter(o for _, o in got["steps"])
    print(f"\n{store} {codec} {variant}: {got['count']} renames, {dict(outcomes)}")
    known = {"ok", "memory", "bare"} | ({"obstore abort"} if store == "obstore" else set())
    problems = [(n, o) for n, o in got["steps"]
                if o not in known and not o.startswith("obstore error: ")]
    assert not problems, problems[:10]
    # The walk reached failures after the index and the catalogue were stored.
    assert got["count"] >= 4
    assert outcomes["memory"] + outcomes["bare"] > 0
