"""The stored pruning index of a fixed store, byte for byte, and what the queries answer on it.

The fixture files under data/ (gzip-compressed) were written by an earlier build from the
store that `build_store` makes; a change of how the index is held or written must not change them.
Run this file as a script to write them again (only for a deliberate change of the format).
"""

import gzip
import json
import math
import pathlib
import sys

import numpy as np

from zerlo._zerlo import Zerlo

DATA = pathlib.Path(__file__).parent / "data"
INDEX_FIXTURE = DATA / "pruning_own_keys.idx.gz"
ANSWERS_FIXTURE = DATA / "pruning_own_keys.json.gz"
DATASETS = 200


def build_store(root):
    """A store of DATASETS datasets, each with an attribute key of its own, every tenth with
    arrays and an array attribute of its own, flushed three times: with deletions and a
    re-created name between the first two, and the third by a new store object."""
    store = Zerlo.create(root)
    for i in range(DATASETS):
        view = store.create_dataset(f"d{i:03d}")
        view.set_attribute(f"note_{i}", i, "int64")
        if i % 3 == 0:
            view.set_attribute("shared", float(i) / 4)
        if i % 10 == 0:
            own = f"own_{i}"
            view.define_array(own, "f64", ["x"], [4], [2])
            values = [i, -i / 2, math.nan if i % 20 == 0 else 1.5, 0.25]
            view.write_array(own, [0], np.array(values, dtype=np.float64))
            view.set_array_attribute(own, f"unit_{i}", "m")
            view.define_array("temp", "i32", ["x"], [3])
            view.write_array("temp", [0], np.array([i, i + 1, -i], dtype=np.int32))
        if i % 15 == 0:
            view.define_array("label", "str", ["i"], [2])
            view.write_array("label", [0], np.array([f"n{i}", "z" * (i % 7)], dtype=object))
        if i % 25 == 0:
            view.define_array("count", "u16", ["i"], [2])
            view.write_array("count", [0], np.array([i, 7], dtype=np.uint16))
            view.define_array("never", "f32", ["i"], [2])  # declared, nothing written
        if i % 40 == 0:
            view.define_array("at", "timestamp_ns", ["t"], [2])
            view.write_array("at", [0], np.array([i * 1000, 5], dtype=np.int64))
        del view
    store.flush()

    for i in range(0, DATASETS, 17):
        store.delete_dataset(f"d{i:03d}")
    view = store.create_dataset("d034")  # a deleted name back: its old row, cleared
    view.set_attribute("again", "yes")
    del view
    store.flush()

    store = Zerlo.open(root)
    view = store.create_dataset("late")
    view.set_attribute("note_7", 70, "int64")
    view.define_array("temp", "i32", ["x"], [3])
    view.write_array("temp", [0], np.array([-50, 0, 50], dtype=np.int32))
    del view
    store.flush()
    return store


def plain(value):
    """A JSON-friendly form of a query answer."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, np.ndarray):
        return plain(value.tolist())
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, bytes):
        return {"bytes": value.hex()}
    if isinstance(value, float) and math.isnan(value):
        return {"float": "nan"}
    return value


def answers(store):
    """The answers of column_summaries and of pruning_index for a selection of columns."""
    summaries = store.column_summaries()
    return plain({
        "columns": len(summaries),
        "summaries": {k: v for k, v in summaries.items() if not k.startswith("note_")},
        "index": store.pruning_index(
            arrays=["temp", "label", "count", "never", "at", "own_20", "own_30"],
            global_attrs=["note_0", "note_7", "note_199", "shared", "again"],
            array_attrs=[("own_10", "unit_10"), ("own_40", "unit_40")],
        ),
    })


def test_stored_index_bytes_are_those_of_the_fixture(tmp_path):
    root = tmp_path / "store"
    store = build_store(root)
    assert (root / "pruning.idx").read_bytes() == gzip.decompress(INDEX_FIXTURE.read_bytes())
    assert answers(store) == json.loads(gzip.decompress(ANSWERS_FIXTURE.read_bytes()))


if __name__ == "__main__":
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        built = build_store(pathlib.Path(tmp) / "store")
        DATA.mkdir(exist_ok=True)
        stored = (pathlib.Path(tmp) / "store" / "pruning.idx").read_bytes()
        INDEX_FIXTURE.write_bytes(gzip.compress(stored, mtime=0))
        text = json.dumps(answers(built), sort_keys=True) + "\n"
        ANSWERS_FIXTURE.write_bytes(gzip.compress(text.encode(), mtime=0))
    print(INDEX_FIXTURE.stat().st_size, ANSWERS_FIXTURE.stat().st_size, file=sys.stderr)
