"""Zerlo.flush, close and the context manager: what survives a reopen, and when it is written."""

import math
import threading

import numpy as np
import pytest

from zerlo import _zerlo
from binding_fixtures import objects_under

Zerlo = _zerlo.Zerlo


@pytest.mark.parametrize(
    "method, signature",
    [
        ("flush", "($self)"),
        ("close", "($self)"),
        ("__exit__", "($self, _exc_type, _exc_val, _exc_tb)"),
    ],
)
def test_signatures(method, signature):
    assert getattr(Zerlo, method).__text_signature__ == signature


# Every kind Python can set, with the value it reads back after a flush and a reopen.
ATTRIBUTE_KINDS = [
    ("b", True, None, True),
    ("i8", -128, "i8", -128),
    ("i16", 32767, "i16", 32767),
    ("i32", -(2**31), "i32", -(2**31)),
    ("i64", 2**63 - 1, None, 2**63 - 1),
    ("u8", 255, "u8", 255),
    ("u16", 65535, "u16", 65535),
    ("u32", 2**32 - 1, "u32", 2**32 - 1),
    ("u64", 2**64 - 1, "u64", 2**64 - 1),
    ("f32", 0.1, "f32", 0.10000000149011612),
    ("f64", -2.5, None, -2.5),
    ("nan", math.nan, None, math.nan),
    ("s", "réseau", None, "réseau"),
    ("empty", "", None, ""),
    ("bin", b"\x00\xff", None, b"\x00\xff"),
    ("ts", 1_700_000_000_123_456_789, "timestamp_ns", 1_700_000_000_123_456_789),
    ("epoch", 0, "timestamp_ns", 0),
]


def same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b and type(a) is type(b)


def test_every_attribute_kind_survives_flush_and_reopen(tmp_path):
    root = tmp_path / "store"
    store = Zerlo.create(root)
    view = store.create_dataset("ds")
    view.define_array("temp", "f64", ["x"], [2])
    for key, value, dtype, _ in ATTRIBUTE_KINDS:
        view.set_attribute(key, value, dtype)
        view.set_array_attribute("temp", key, value, dtype)
    store.flush()

    again = Zerlo.open(root).open_dataset("ds")
    for key, _, _, back in ATTRIBUTE_KINDS:
        assert same(again.get_attribute(key), back), key
        assert same(again.get_array_attribute("temp", key), back), key
    assert list(again.attributes()) == [k for k, *_ in ATTRIBUTE_KINDS]
    assert list(again.array_attributes("temp")) == [k for k, *_ in ATTRIBUTE_KINDS]


def test_arrays_survive_flush_and_reopen(tmp_path):
    root = tmp_path / "store"
    store = Zerlo.create(root)
    view = store.create_dataset("ds")
    view.define_array("temp", "f32", ["y", "x"], [2, 3], [1, 2])
    view.define_array("names", "str", ["i"], [2])
    view.define_array("at", "timestamp_ns", ["t"], [2])
    view.write_array("temp", [0, 0], np.arange(6, dtype=np.float32).reshape(2, 3))
    view.write_array("names", [0], np.array(["a", "bc"], dtype=object))
    view.write_array("at", [0], np.array([0, 5], dtype=np.int64))
    assert store.flush() is None

    again = Zerlo.open(root).open_dataset("ds")
    np.testing.assert_array_equal(
        again.read_array("temp"), np.arange(6, dtype=np.float32).reshape(2, 3)
    )
    assert again.read_array("names").tolist() == ["a", "bc"]
    assert again.read_array("at").tolist() == np.array([0, 5], dtype="datetime64[ns]").tolist()
    stats = again.array_stats("temp")
    assert (stats["row_count"], stats["min"], stats["max"]) == (6, 0.0, 5.0)


def test_nothing_but_the_metadata_file_and_empty_bases_reach_storage_before_a_flush(tmp_path):
    root = tmp_path / "store"
    store = Zerlo.create(root)
    view = store.create_dataset("ds")
    view.define_array("temp", "f64", ["x"], [2])
    view.write_array("temp", [0], np.array([1.0, 2.0]))
    view.set_attribute("k", 1)
    assert objects_under(root) == ["temp/data.tv", "zerlo.json"]
    assert Zerlo.open(root).list_datasets() == []
    store.flush()
    assert objects_under(root) == [
        "_global/data.1.tv",
        "_global/data.stats",
        "_global/data.tv",
        "pruning.idx",
        "temp/data.1.tv",
        "temp/data.stats",
        "temp/data.tv",
        "zerlo.json",
    ]


def test_a_with_block_flushes_when_it_ends(tmp_path):
    root = tmp_path / "store"
    with Zerlo.create(root) as store:
        assert isinstance(store, Zerlo)
        store.create_dataset("ds").set_attribute("k", "v")
    assert Zerlo.open(root).open_dataset("ds").get_attribute("k") == "v"


def test_enter_returns_the_object_itself(tmp_path):
    store = Zerlo.create(tmp_path / "store")
    with store as entered:
        assert entered is store


def test_a_raising_block_is_flushed_and_its_exception_goes_on(tmp_path):
    root = tmp_path / "store"
    with pytest.raises(LookupError) as info:
        with Zerlo.create(root) as store:
            view = store.create_dataset("ds")
            view.define_array("temp", "i32", ["x"], [2])
            view.write_array("temp", [0], np.array([3, 4], dtype=np.int32))
            raise LookupError("from the block")
    assert info.value.args == ("from the block",)
    again = Zerlo.open(root).open_dataset("ds")
    assert again.read_array("temp").tolist() == [3, 4]


def test_exit_returns_none_and_takes_any_arguments(tmp_path):
    store = Zerlo.create(tmp_path / "store")
    assert store.__exit__(None, None, None) is None
    assert store.__exit__(1, "two", [3]) is None
    with pytest.raises(TypeError):
        store.__exit__(None, None)


@pytest.mark.parametrize("raise_in_block", [True, False])
def test_a_failing_flush_raises_its_own_exception(tmp_path, raise_in_block):
    import shutil

    root = tmp_path / "store"
    with pytest.raises(RuntimeError) as info:
        with Zerlo.create(root) as store:
            store.create_dataset("ds")
            shutil.rmtree(root)
            (tmp_path / "store").write_text("in the way")
            if raise_in_block:
                raise LookupError("from the block")
    assert str(info.value).startswith("object store error: ")
    if raise_in_block:
        assert isinstance(info.value.__context__, LookupError)
    else:
        assert info.value.__context__ is None


def test_after_close_the_store_stays_usable(tmp_path):
    root = tmp_path / "store"
    store = Zerlo.create(root)
    view = store.create_dataset("ds")
    view.define_array("temp", "i64", ["x"], [3])
    view.write_array("temp", [0], np.array([1, 2, 3]))
    assert store.close() is None
    view.write_array("temp", [1], np.array([20]))
    store.create_dataset("later")
    store.flush()
    store.close()
    reopened = Zerlo.open(root)
    assert reopened.list_datasets() == ["ds", "later"]
    assert reopened.open_dataset("ds").read_array("temp").tolist() == [1, 20, 3]


def test_a_failed_flush_leaves_the_object_usable_and_a_retry_completes(tmp_path):
    root = tmp_path / "store"
    store = Zerlo.create(root)
    view = store.create_dataset("ds")
    view.define_array("temp", "i64", ["x"], [2])
    view.write_array("temp", [0], np.array([7, 8]))
    # A directory where the array's first sidecar goes makes its upload fail.
    (root / "temp" / "data.1.tv").mkdir()
    with pytest.raises(RuntimeError) as info:
        store.flush()
    assert str(info.value).startswith("tavrin error: ")
    assert Zerlo.open(root).list_datasets() == []
    (root / "temp" / "data.1.tv").rmdir()
    store.flush()
    assert Zerlo.open(root).open_dataset("ds").read_array("temp").tolist() == [7, 8]


def test_flush_holds_the_object_exclusively(tmp_path):
    store = Zerlo.create(tmp_path / "store")
    view = store.create_dataset("ds")
    view.define_array("big", "f64", ["x"], [4_000_000], [4_000_000])
    view.write_array("big", [0], np.random.default_rng(0).random(4_000_000))
    errors = []
    started = threading.Event()

    def flush():
        started.set()
        store.flush()

    thread = threading.Thread(target=flush)
    thread.start()
    started.wait()
    while thread.is_alive():
        try:
            repr(store)
        except RuntimeError as e:
            errors.append(str(e))
    thread.join()
    assert set(errors) <= {"Already mutably borrowed"}


def test_each_flush_with_a_change_raises_the_epoch_and_one_without_writes_nothing(tmp_path):
    import json

    root = tmp_path / "store"
    store = Zerlo.create(root)
    store.create_dataset("a")
    store.flush()
    store.create_dataset("b")
    store.flush()
    assert json.loads((root / "zerlo.json").read_text())["meta_epoch"] == 2
    stamps = {path: (root / path).stat().st_mtime_ns for path in objects_under(root)}
    store.flush()
    store.close()
    assert json.loads((root / "zerlo.json").read_text())["meta_epoch"] == 2
    assert {path: (root / path).stat().st_mtime_ns for path in objects_under(root)} == stamps


def test_compact_signature():
    assert Zerlo.compact.__text_signature__ == "($self)"


def test_compact_forgets_deleted_datasets_and_keeps_every_value(tmp_path):
    root = tmp_path / "store"
    store = Zerlo.create(root)
    for i, name in enumerate(["a", "b", "c"]):
        view = store.create_dataset(name)
        view.define_array("temp", "f64", ["x"], [3])
        view.write_array("temp", [0], np.array([i, i + 0.5, i + 1.0]))
        view.set_attribute("n", i)
        store.flush()
    store.delete_dataset("b")
    store.open_dataset("c").write_array("temp", [2], np.array([9.0]))
    assert store.compact() is None

    assert store.row_slots() == 2
    assert [store.dataset_row(n) for n in ("a", "c")] == [0, 1]
    assert objects_under(root) == [
        "_global/data.stats",
        "_global/data.tv",
        "pruning.idx",
        "temp/data.stats",
        "temp/data.tv",
        "zerlo.json",
    ]
    again = Zerlo.open(root)
    assert again.list_datasets() == ["a", "c"]
    assert again.open_dataset("a").read_array("temp").tolist() == [0.0, 0.5, 1.0]
    assert again.open_dataset("c").read_array("temp").tolist() == [2.0, 2.5, 9.0]
    assert again.open_dataset("c").get_attribute("n") == 2
    again.create_dataset("b")
    assert again.dataset_row("b") == 2


NUMPY = {
    "i8": "int8",
    "i16": "int16",
    "i32": "int32",
    "i64": "int64",
    "u8": "uint8",
    "u16": "uint16",
    "u32": "uint32",
    "u64": "uint64",
    "f32": "float32",
    "f64": "float64",
}
NUMERIC = list(NUMPY)


def test_every_element_type_reads_the_same_after_compaction_and_a_reopen(tmp_path):
    root = tmp_path / "store"
    store = Zerlo.create(root)
    view = store.create_dataset("ds")
    expected = {}
    for i, dtype in enumerate(NUMERIC):
        np_type = np.dtype(NUMPY[dtype])
        view.define_array(dtype, dtype, ["x"], [4], [2])
        view.write_array(dtype, [0], np.arange(1, 5).astype(np_type) + i)
        store.flush()
        view.write_array(dtype, [2], np.array([100], dtype=np_type))
        expected[dtype] = view.read_array(dtype)
    view.define_array("s", "str", ["x"], [3])
    view.write_array("s", [0], np.array(["a", "", "ünï"], dtype=object))
    view.define_array("t", "timestamp_ns", ["x"], [2])
    view.write_array("t", [0], np.array([-1, 2**62], dtype=np.int64))
    # Deleted and defined again before the flush: the older chunks stay hidden.
    view.delete_array("i8")
    view.define_array("i8", "i8", ["x"], [4], [2])
    view.write_array("i8", [3], np.array([-7], dtype=np.int8))
    expected["i8"] = np.array([0, 0, 0, -7], dtype=np.int8)
    expected["s"] = view.read_array("s")
    expected["t"] = view.read_array("t")
    store.flush()
    store.compact()

    for reader in (view, Zerlo.open(root).open_dataset("ds")):
        for name, values in expected.items():
            got = reader.read_array(name)
            assert got.dtype == values.dtype, name
            assert got.tolist() == values.tolist(), name
    assert sorted(p for p in objects_under(root) if ".tv" in p and "/data.tv" not in p) == []


def test_many_datasets_with_shared_and_distinct_attributes_read_back_everywhere(tmp_path):
    # Values shared by several datasets keep one entry each; every dataset reads its own,
    # before a flush, after it, after a reopen and after a compaction that drops the values
    # only deleted datasets used.
    root = tmp_path / "store"
    store = Zerlo.create(root)
    n = 300
    expected = {}
    for i in range(n):
        view = store.create_dataset(f"ds{i}")
        view.define_array("x", "f32", ["t"], [4], [4])
        view.define_array("y", "i64", ["t"], [2])
        view.write_array("x", [0], np.arange(4, dtype=np.float32) + i)
        view.write_array("y", [1], np.array([i], dtype=np.int64))
        attrs = {
            "site": f"site {i}",
            "group": f"group {i % 7}",
            "zero": -0.0 if i % 2 else 0.0,
            "nan": math.nan,
        }
        for key, value in attrs.items():
            view.set_attribute(key, value)
        view.set_array_attribute("x", "unit", "m" if i % 3 else "km")
        expected[f"ds{i}"] = (i, attrs, "m" if i % 3 else "km")

    def check(reader, names):
        assert reader.list_datasets() == names
        for name in names:
            i, attrs, unit = expected[name]
            view = reader.open_dataset(name)
            assert view.read_array("x").tolist() == (np.arange(4) + i).tolist()
            assert view.read_array("y").tolist() == [0, i]
            for key, value in attrs.items():
                got = view.get_attribute(key)
                assert same(got, value), (name, key)
                if key == "zero":
                    assert math.copysign(1, got) == math.copysign(1, value), name
            assert view.get_array_attribute("x", "unit") == unit

    names = [f"ds{i}" for i in range(n)]
    check(store, names)
    store.flush()
    check(store, names)
    check(Zerlo.open(root), names)

    for i in range(0, n, 2):
        store.delete_dataset(f"ds{i}")
    # Set over after the flush: the older value is used by no live entry.
    store.open_dataset("ds1").set_attribute("site", "moved")
    expected["ds1"][1]["site"] = "moved"
    store.compact()
    kept = [f"ds{i}" for i in range(1, n, 2)]
    check(store, kept)
    again = Zerlo.open(root)
    check(again, kept)
    view = again.create_dataset("late")
    view.set_attribute("site", "site 0")
    view.set_attribute("group", "group 3")
    again.flush()
    last = Zerlo.open(root)
    assert last.open_dataset("late").get_attribute("site") == "site 0"
    assert last.open_dataset("late").get_attribute("group") == "group 3"
    last.delete_dataset("late")
    check(last, kept)


def test_compaction_shrinks_files_no_store_object_opened(tmp_path):
    # An array deleted from its only dataset, and "_global" sidecars: a store object that
    # never opened either file still compacts both.
    root = tmp_path / "store"
    with Zerlo.create(root) as store:
        view = store.create_dataset("only")
        view.define_array("big", "f64", ["x"], [50_000])
        view.write_array("big", [0], np.random.default_rng(1).random(50_000))
        view.set_attribute("k", 1)
    with Zerlo.open(root) as store:
        store.open_dataset("only").delete_array("big")
        store.open_dataset("only").set_attribute("k", 2)
    assert (root / "big" / "data.1.tv").stat().st_size > 100_000
    store = Zerlo.open(root)
    store.compact()
    assert objects_under(root) == [
        "_global/data.stats",
        "_global/data.tv",
        "big/data.stats",
        "big/data.tv",
        "pruning.idx",
        "zerlo.json",
    ]
    assert (root / "big" / "data.tv").stat().st_size < 1_000
    again = Zerlo.open(root).open_dataset("only")
    assert again.list_arrays() == []
    assert again.get_attribute("k") == 2
