"""DatasetView.write_array, read_array and read_arrays: NumPy blocks in and out."""

import os
import threading

import numpy as np
import pytest

from zerlo import _zerlo
from binding_fixtures import NEEDS_ADDRESS_LIMIT, run_under_memory_limit
from binding_fixtures import store  # noqa: F401 (fixture)

DatasetView = _zerlo.DatasetView

NUMERIC = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
           "float32", "float64"]
TYPES = NUMERIC + ["timestamp", "string"]


@pytest.fixture
def view(store):
    return store.create_dataset("ds")


def values(dtype, n, seed=0):
    """n distinct values of the write-side NumPy form of `dtype`."""
    if dtype == "string":
        texts = [f"v{seed + i}" + ("\u00e9\u4e2d" if i % 3 == 0 else "") for i in range(n)]
        texts[0:1] = [""] if n > 3 else texts[0:1]
        return np.array(texts, dtype=object)
    if dtype == "timestamp":
        return np.arange(seed + 1, seed + n + 1, dtype=np.int64) * 1_000_000_007
    return (np.arange(seed + 1, seed + n + 1) % 100).astype(dtype)


def unaligned(array):
    """A C-contiguous copy of `array` whose buffer starts at an odd address."""
    raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(raw.data, dtype=array.dtype, count=array.size, offset=1)
    out = out.reshape(array.shape)
    out[...] = array
    assert out.flags.c_contiguous
    assert array.itemsize == 1 or array.size == 0 or not out.flags.aligned
    return out


def as_read(dtype, array):
    """What a read gives back for `array` as written."""
    if dtype == "timestamp":
        return array.view("datetime64[ns]")
    return array


def unwritten(dtype):
    return {"string": "", "timestamp": np.datetime64(0, "ns")}.get(dtype, 0)


# (shape, chunk_shape, start, block shape)
LAYOUTS = {
    "whole": ((6, 5), (4, 2), (0, 0), (6, 5)),
    "interior": ((9, 10), (3, 4), (2, 3), (5, 6)),
    "edge": ((7, 5), (3, 3), (5, 2), (2, 3)),
    "rank0": ((), (), (), ()),
    "zero_axis": ((4, 0), (2, 1), (1, 0), (2, 0)),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("dtype", TYPES)
@pytest.mark.parametrize("source", ["contiguous", "unaligned"])
def test_round_trip(view, dtype, layout, source):
    shape, chunks, start, block_shape = LAYOUTS[layout]
    declared = {"timestamp": "timestamp_ns", "string": "string"}.get(dtype, dtype)
    view.define_array("a", declared, [f"d{i}" for i in range(len(shape))], list(shape),
                      list(chunks))
    n = int(np.prod(block_shape, dtype=np.int64))
    block = values(dtype, n).reshape(block_shape)
    if source == "unaligned" and dtype != "string":
        block = unaligned(block)
    assert view.write_array("a", list(start), block) is None

    expected = np.empty(shape, dtype=object if dtype == "string" else block.dtype)
    if dtype == "string":
        expected[...] = ""
    else:
        expected[...] = 0
    expected[tuple(slice(s, s + b) for s, b in zip(start, block_shape))] = (
        block if block.ndim else block[()])
    got = view.read_array("a")
    assert got.shape == shape
    assert got.dtype == as_read(dtype, expected).dtype
    assert got.flags.c_contiguous and got.flags.writeable
    np.testing.assert_array_equal(got, as_read(dtype, expected))
    if dtype == "string":
        assert all(type(x) is str for x in got.flat)

    # The window of the block alone.
    window = view.read_array("a", list(start), list(block_shape))
    np.testing.assert_array_equal(window, as_read(dtype, np.asarray(block)))


@pytest.mark.parametrize("dtype", TYPES)
def test_unwritten_elements_read_as_fill_except_strings(view, dtype):
    declared = {"timestamp": "timestamp_ns", "string": "string"}.get(dtype, dtype)
    fill = "" if dtype == "string" else 7
    view.define_array("a", declared, ["x"], [5], [2], fill)
    view.write_array("a", [1], values(dtype, 1, seed=3))
    got = view.read_array("a")
    if dtype == "string":
        assert got.tolist() == ["", "v3\u00e9\u4e2d", "", "", ""]
    elif dtype == "timestamp":
        assert got.view("int64").tolist() == [7, 4 * 1_000_000_007, 7, 7, 7]
    else:
        assert got.tolist() == [7, 4, 7, 7, 7]


@pytest.mark.parametrize("dtype", ["float32", "string"])
def test_a_small_window_of_a_huge_unwritten_chunk_reads_without_allocating_it(store, dtype):
    # A chunk of 4e9 elements never written, and the short chunk at the array's end written:
    # reading two elements of the first must not build it whole (tens of gigabytes of fill),
    # before or after a flush.
    view = store.create_dataset("a")
    chunk = 4_000_000_000
    view.define_array("x", dtype, ["t"], [chunk + 3], [chunk])
    view.write_array("x", [chunk], values(dtype, 3, seed=5))
    for when in ("pending", "flushed"):
        got = view.read_array("x", [10], [2])
        assert got.tolist() == (["", ""] if dtype == "string" else [0.0, 0.0]), when
        assert view.read_array("x", [chunk], [3]).tolist() == values(dtype, 3, seed=5).tolist()
        store.flush()


@pytest.mark.parametrize(
    "block",
    [
        np.asfortranarray(np.arange(6.0).reshape(2, 3)),
        np.arange(6.0).reshape(3, 2).T,
        np.arange(12.0).reshape(2, 6)[:, ::2],
    ],
    ids=["fortran", "transposed", "strided"],
)
def test_non_contiguous_blocks_are_refused(view, block):
    view.define_array("a", "float64", ["y", "x"], [4, 4])
    with pytest.raises(ValueError) as e:
        view.write_array("a", [0, 0], block)
    assert str(e.value) == "input numpy array must be C-contiguous"
    assert not view.read_array("a").any()
    view.write_array("a", [0, 0], np.ascontiguousarray(block))
    np.testing.assert_array_equal(view.read_array("a", [0, 0], [2, 3]), block)


def test_strided_one_dimensional_views_are_refused_for_numbers(view):
    view.define_array("a", "int32", ["x"], [4])
    with pytest.raises(ValueError, match="^input numpy array must be C-contiguous$"):
        view.write_array("a", [0], np.arange(8, dtype=np.int32)[::2])


REFUSALS = [
    # (declared dtype, start, data, exception, text)
    ("int32", [0], np.zeros(2, np.int64), TypeError,
     'expected numpy ndarray with dtype int32 for array "a"'),
    ("float32", [0], np.zeros(2, np.float64), TypeError,
     'expected numpy ndarray with dtype float32 for array "a"'),
    ("int32", [0], [1, 2], TypeError, 'expected numpy ndarray with dtype int32 for array "a"'),
    ("int32", [0], np.zeros(2, ">i4"), TypeError,
     'expected numpy ndarray with dtype int32 for array "a"'),
    ("float64", [0], np.zeros(2, ">f8"), TypeError,
     'expected numpy ndarray with dtype float64 for array "a"'),
    ("timestamp_ns", [0], np.zeros(2, ">i8"), TypeError,
     'expected numpy ndarray with dtype int64 (use arr.view(np.int64) for datetime64[ns]) '
     'for array "a"'),
    ("timestamp_ns", [0], np.zeros(2, "datetime64[ns]"), TypeError,
     'expected numpy ndarray with dtype int64 (use arr.view(np.int64) for datetime64[ns]) '
     'for array "a"'),
    ("int64", [0], np.zeros(2, "datetime64[ns]"), TypeError,
     'expected numpy ndarray with dtype int64 for array "a"'),
    ("string", [0], np.array([None, "x"], dtype=object), TypeError,
     "string array element must be str or bytes, got 'NoneType'"),
    ("string", [0], np.array([1, 2]), TypeError,
     "string array element must be str or bytes, got 'int'"),
    ("string", [0], np.array(["a", "b\ud800"], dtype=object), TypeError,
     "string array element must be str or bytes, got 'str'"),
    ("string", [0], np.array(["\udfff", "a"], dtype=object), TypeError,
     "string array element must be str or bytes, got 'str'"),
    ("string", [0], ["a", "b"], AttributeError, "'list' object has no attribute 'astype'"),
    ("string", [0], np.asfortranarray(np.array([["a", "b"], ["c", "d"]])), ValueError,
     "input numpy array must be C-contiguous"),
    # Rank and region: the array file's refusals, naming the dataset's entry "ds".
    ("int32", [0, 0], np.zeros(2, np.int32), RuntimeError,
     "tavrin error: invalid footer: 'ds' has 1 dimensions but offset has 2 and data has 1"),
    ("int32", [0], np.zeros((2, 1), np.int32), RuntimeError,
     "tavrin error: invalid footer: 'ds' has 1 dimensions but offset has 1 and data has 2"),
    ("int32", [3], np.zeros(2, np.int32), RuntimeError,
     "tavrin error: invalid footer: write region [3, 5) exceeds array size 4 on axis 0"),
    ("int32", [5], np.zeros(0, np.int32), RuntimeError,
     "tavrin error: invalid footer: write region [5, 5) exceeds array size 4 on axis 0"),
    ("int32", [2**64 - 1], np.zeros(2, np.int32), RuntimeError,
     "tavrin error: invalid footer: offset overflow on axis 0"),
    ("string", [2], np.array(["a", "b", "c"]), RuntimeError,
     "tavrin error: invalid footer: write region [2, 5) exceeds array size 4 on axis 0"),
]


@pytest.mark.parametrize("declared, start, data, exc, text", REFUSALS)
def test_refusals(view, declared, start, data, exc, text):
    view.define_array("a", declared, ["x"], [4])
    before = view.read_array("a")
    with pytest.raises(exc) as e:
        view.write_array("a", start, data)
    assert str(e.value) == text
    np.testing.assert_array_equal(view.read_array("a"), before)


def test_check_order(view):
    view.define_array("a", "int32", ["x"], [4])
    # start converts before the array is looked up; the lookup before data is examined.
    with pytest.raises(TypeError) as e:
        view.write_array("missing", "0", None)
    assert str(e.value).startswith("argument 'start': ")
    with pytest.raises(OverflowError) as e:
        view.write_array("missing", [-1], None)
    assert str(e.value) == "can't convert negative int to unsigned"
    with pytest.raises(KeyError) as e:
        view.write_array("missing", [0], None)
    assert e.value.args == ("array not found: missing",)
    with pytest.raises(TypeError) as e:
        view.write_array(name="a", start=(np.int64(0),), data=None)
    assert str(e.value) == 'expected numpy ndarray with dtype int32 for array "a"'


def test_quoted_name_in_dtype_errors(view):
    view.define_array('q"t', "uint8", ["x"], [2])
    with pytest.raises(TypeError) as e:
        view.write_array('q"t', [0], np.zeros(2, np.int8))
    assert str(e.value) == 'expected numpy ndarray with dtype uint8 for array "q\\"t"'


def test_string_elements(view):
    view.define_array("s", "string", ["x"], [5])
    data = np.array(["a", b"b\xffc", bytearray(b"d"), "\u00e9", b""], dtype=object)
    view.write_array("s", [0], data)
    assert view.read_array("s").tolist() == ["a", "b\ufffdc", "d", "\u00e9", ""]
    view.write_array("s", [0], np.array([b"x", b"yz"]))
    view.write_array("s", [2], np.array(["p", "q", "r", "s"])[::2])
    assert view.read_array("s").tolist() == ["x", "yz", "p", "r", ""]


def test_accepted_numeric_forms(view):
    view.define_array("a", "int64", ["x"], [3])
    view.define_array("t", "timestamp_ns", ["x"], [2])
    view.write_array("a", np.array([0]), np.ma.masked_array([1, 2, 3], mask=[0, 1, 0]))
    ro = np.array([4, 5], dtype=np.int64)
    ro.flags.writeable = False
    view.write_array("a", (1,), ro)
    assert view.read_array("a").tolist() == [1, 4, 5]
    stamps = np.array(["2020-01-01", "NaT"], dtype="datetime64[ns]")
    view.write_array("t", [0], stamps.view(np.int64))
    got = view.read_array("t")
    assert got.dtype == np.dtype("datetime64[ns]")
    assert got.view("int64").tolist() == stamps.view("int64").tolist()


def test_read_windows_and_arguments(view):
    view.define_array("a", "uint16", ["y", "x"], [3, 5], [2, 2])
    data = np.arange(15, dtype=np.uint16).reshape(3, 5)
    view.write_array("a", [0, 0], data)
    np.testing.assert_array_equal(view.read_array("a", None, None), data)
    np.testing.assert_array_equal(view.read_array("a", start=(1, np.int32(2))), data[1:, 2:])
    np.testing.assert_array_equal(view.read_array("a", shape=[2, 2]), data[:2, :2])
    # A start or shape of another length counts as not given; windows are cut at the end.
    np.testing.assert_array_equal(view.read_array("a", [1], [1, 1]), data[:1, :1])
    np.testing.assert_array_equal(view.read_array("a", [2, 3], [9, 9]), data[2:, 3:])
    assert view.read_array("a", [5, 0], [1, 1]).shape == (0, 1)
    assert view.read_array("a", [2**64 - 1, 2**64 - 1], [2**64 - 1, 5]).shape == (0, 0)
    assert view.read_array("a", [0, 0], [0, 5]).shape == (0, 5)
    got = view.read_array("a")
    got[0, 0] = 99
    assert view.read_array("a")[0, 0] == 0
    with pytest.raises(TypeError) as e:
        view.read_array("a", "0")
    assert str(e.value).startswith("argument 'start': ")
    with pytest.raises(OverflowError) as e:
        view.read_array("a", shape=[-1])
    assert str(e.value) == "can't convert negative int to unsigned"
    with pytest.raises(OverflowError):
        view.read_array("a", shape=[2**64])


def test_read_of_undeclared_arrays_is_none(store, view):
    other = store.create_dataset("other")
    other.define_array("only_other", "int8", ["x"], [2])
    assert view.read_array("only_other") is None
    assert view.read_array("never") is None
    view.define_array("a", "int8", ["x"], [2])
    store.delete_dataset("ds")
    assert view.read_array("a") is None


@pytest.mark.parametrize("dtype", ["int16", "float64", "timestamp"])
def test_read_results_are_independent_arrays(store, dtype):
    view = store.create_dataset("ds")
    declared = {"timestamp": "timestamp_ns"}.get(dtype, dtype)
    view.define_array("a", declared, ["y", "x"], [4, 6], [3, 4])
    block = values(dtype, 24).reshape(4, 6)
    view.write_array("a", [0, 0], block)
    first = view.read_array("a")
    second = view.read_array("a")
    assert first.flags.c_contiguous and first.flags.writeable
    assert not np.shares_memory(first, second)
    first[1, 2] = first[0, 0]
    np.testing.assert_array_equal(second, as_read(dtype, block))
    del view, store, second
    # The elements live as long as the array, not the store.
    expected = as_read(dtype, block).copy()
    expected[1, 2] = expected[0, 0]
    np.testing.assert_array_equal(first, expected)


def test_read_arrays(view):
    view.define_array("a", "int32", ["x"], [3])
    view.define_array("s", "string", ["x"], [3])
    view.write_array("a", [0], np.array([1, 2, 3], dtype=np.int32))
    view.write_array("s", [1], np.array(["p", "q"]))
    got = view.read_arrays(["s", "missing", "a", "s"], [1], [2])
    assert list(got) == ["s", "missing", "a"]
    assert got["s"].tolist() == ["p", "q"]
    assert got["missing"] is None
    assert got["a"].tolist() == [2, 3]
    assert view.read_arrays([]) == {}
    with pytest.raises(TypeError) as e:
        view.read_arrays("a")
    assert str(e.value).startswith("argument 'names': ")


def test_signatures():
    assert DatasetView.write_array.__text_signature__ == "($self, name, start, data)"
    assert DatasetView.read_array.__text_signature__ == "($self, name, start=None, shape=None)"
    assert DatasetView.read_arrays.__text_signature__ == "($self, names, start=None, shape=None)"
    assert DatasetView.read_array.__doc__ == (
        "Read an array. If `start` and `shape` are omitted, reads the full array.\n"
        "Returns `None` if the array doesn't exist in this dataset."
    )


def test_threads_write_different_arrays_and_one_array_serialised(store):
    views = [store.create_dataset(f"d{i}") for i in range(2)]
    for v in views:
        v.define_array("a", "int64", ["x"], [1 << 16], [1 << 12])
        v.define_array("b", "int64", ["x"], [1 << 16], [1 << 12])
    barrier = threading.Barrier(4)
    data = {i: np.full(1 << 16, i + 1, dtype=np.int64) for i in range(2)}

    def write(array, i):
        view = store.open_dataset(f"d{i}")  # one object per thread: a write borrows it
        barrier.wait()
        for _ in range(5):
            view.write_array(array, [0], data[i])

    threads = [threading.Thread(target=write, args=(arr, i))
               for i in range(2) for arr in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, v in enumerate(views):
        for arr in ("a", "b"):
            assert (v.read_array(arr) == i + 1).all()


@pytest.mark.parametrize(
    "shape, window",
    [
        ([2**32 - 1, 2**32 - 1], None),
        pytest.param(
            [2**32 - 1, 2**32 - 1], ([0, 0], [2**32 - 1, 2**20]),
            marks=pytest.mark.skipif(os.environ.get("ZERLO_SANITIZED") == "1",
                                     reason="AddressSanitizer aborts on an allocation this big"),
        ),
    ],
)
def test_a_window_too_big_for_memory_is_a_memory_error(view, shape, window):
    view.define_array("big", "f64", ["y", "x"], shape)
    with pytest.raises(MemoryError) as e:
        view.read_array("big", *(window or ()))
    extents = window[1] if window else shape
    size = extents[0] * extents[1] * 8
    amount = "2^64 bytes or more" if size >= 2**64 else f"{size} bytes ({size / 1e15:.1f} PB)"
    assert str(e.value) == (
        f"tavrin error: I/O error: cannot allocate {amount} for a slice of shape "
        f'[{extents[0]}, {extents[1]}] of array "big" of dataset "ds"'
    )
    assert view.read_array("big", [0, 0], [1, 2]).tolist() == [[0.0, 0.0]]


@pytest.mark.parametrize("dtype", ["float32", "int64", "string"])
def test_small_windows_at_chunk_edges(tmp_path, dtype):
    """Windows of 1 to 3 elements around every chunk edge of an array of many chunks, some
    flushed, some pending and some never written, read right through read_array and
    read_array_across, before and after a reopen, and after small writes at the edges."""
    n, chunk = 200, 7
    path = str(tmp_path / "s")
    store = _zerlo.Zerlo.create(path)
    model = {}
    fill = "" if dtype == "string" else 0
    for name in ("a", "b"):
        view = store.create_dataset(name)
        view.define_array("x", dtype, ["t"], [n], [chunk])
        model[name] = np.full(n, fill, dtype=object if dtype == "string" else dtype)
    first = values(dtype, 120, seed=1)
    for name in ("a", "b"):
        store.open_dataset(name).write_array("x", [10], first)
        model[name][10:130] = first
    store.flush()
    later = values(dtype, 30, seed=500)
    store.open_dataset("a").write_array("x", [125], later)
    model["a"][125:155] = later

    def check(store, when):
        view = store.open_dataset("a")
        for edge in range(0, n + 1, chunk):
            for start in range(max(0, edge - 2), min(n, edge + 2)):
                for length in (1, 2, 3):
                    got = view.read_array("x", [start], [length])
                    want = model["a"][start:start + length]
                    assert list(got) == list(want), (when, start, length)
                    if dtype == "string":
                        continue
                    across = store.read_array_across("x", ["b", "a"], start=[start],
                                                     shape=[length])
                    assert [list(r) for r in across] == [
                        list(model["b"][start:start + length]), list(want)], (when, start)

    check(store, "pending")
    small = values(dtype, 3, seed=900)
    for edge in range(chunk, n, 5 * chunk):
        store.open_dataset("a").write_array("x", [edge - 1], small)
        model["a"][edge - 1:edge + 2] = small
    check(store, "after edge writes")
    store.flush()
    del store
    check(_zerlo.Zerlo.open(path), "reopened")


@NEEDS_ADDRESS_LIMIT
def test_memory_errors_name_what_and_for_which_array(tmp_path):
    # Under a limit of 1 GiB of address space beyond what the process holds, a 10x10 write
    # into a 20000x20000 float64 array of one chunk (the default chunk shape) needs the
    # chunk's 3.2 GB at once; so does a read of the whole array.
    result = run_under_memory_limit(f"""
        import numpy as np
        from zerlo import Zerlo

        store = Zerlo.create({str(tmp_path / "store")!r})
        view = store.create_dataset("d")
        view.define_array("warm", "f64", ["i"], [4])
        view.write_array("warm", [0], np.ones(4))
        store.flush()  # the runtime, the pools and the caches exist before the limit
        limit_address_space(1 << 30)

        view.define_array("x", "f64", ["y", "x"], [20000, 20000])
        print_memory_error(lambda: view.write_array("x", [5, 5], np.ones((10, 10))))
        print_memory_error(lambda: view.read_array("x"))
        print(view.read_array("x", [4, 4], [2, 2]).tolist())  # the write placed nothing
        # Across datasets: 40 windows of 40 MB each, stacked into 1.6 GB.
        view.define_array("s", "f64", ["y", "x"], [5000, 1000], [500, 1000])
        print_memory_error(lambda: store.read_array_across_stacked("s", ["d"] * 40))
        # The remedy: chunks of 1000x1000 (8 MB each).
        view.define_array("z", "f64", ["y", "x"], [20000, 20000], [1000, 1000])
        view.write_array("z", [5, 5], np.full((10, 10), 7.0))
        store.flush()
        print(view.read_array("z", [4, 4], [2, 2]).tolist())
    """)
    assert result.returncode == 0, result.stderr
    of = 'of array "x" of dataset "d"'
    assert result.stdout.splitlines() == [
        repr(f"tavrin error: I/O error: cannot allocate 3200000000 bytes (3.2 GB) for chunk "
             f"[0, 0] {of}"),
        repr(f"tavrin error: I/O error: cannot allocate 3200000000 bytes (3.2 GB) for a slice "
             f"of shape [20000, 20000] {of}"),
        "[[0.0, 0.0], [0.0, 0.0]]",
        repr("tavrin error: I/O error: cannot allocate 1600000000 bytes (1.6 GB) for a slice of "
             'shape [40, 5000, 1000] of array "s"'),
        "[[0.0, 0.0], [0.0, 7.0]]",
    ]


@NEEDS_ADDRESS_LIMIT
def test_a_stored_chunk_memory_cannot_decompress_is_a_memory_error(tmp_path):
    # A stored 4000x4000 float32 array of one chunk: reading 2x2 of it, or writing 2x2 into
    # it, decompresses the chunk's block of 64 MB, which a limit of 32 MiB beyond what the
    # process holds refuses.
    result = run_under_memory_limit(f"""
        import numpy as np
        from zerlo import Zerlo

        store = Zerlo.create({str(tmp_path / "store")!r})
        view = store.create_dataset("d")
        view.define_array("x", "f32", ["y", "x"], [4000, 4000])
        view.write_array("x", [0, 0], np.full((10, 10), 3, dtype=np.float32))
        store.flush()
        view = Zerlo.open({str(tmp_path / "store")!r}).open_dataset("d")  # nothing cached
        lift = limit_address_space(32 << 20)
        print_memory_error(lambda: view.read_array("x", [0, 0], [2, 2]))
        print_memory_error(
            lambda: view.write_array("x", [1, 1], np.ones((2, 2), dtype=np.float32)))
        lift()
        print(view.read_array("x", [0, 0], [2, 2]).tolist())  # the write placed nothing
    """)
    assert result.returncode == 0, result.stderr
    text = repr('tavrin error: I/O error: cannot allocate 64000000 bytes (64.0 MB) for block 0 '
                'of x/data.1.tv of array "x" of dataset "d"')
    assert result.stdout.splitlines() == [text, text, "[[3.0, 3.0], [3.0, 3.0]]"]
