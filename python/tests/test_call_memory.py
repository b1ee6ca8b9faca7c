"""Calls besides flush that run out of memory: MemoryError saying what the memory was for, the
object as it was, and the same call working once memory allows."""

import ast

import pytest

from binding_fixtures import NEEDS_ADDRESS_LIMIT, run_under_memory_limit

# The texts of docs/exceptions.md's table for these calls, numbers masked as N.
SET_ATTRIBUTE = 'out of memory setting attribute "big" of dataset "dN" to a value of N bytes'
GET_ATTRIBUTE = {
    'out of memory reading attribute "big" of dataset "dN"',
    'out of memory reading attribute "big" of dataset "dN" (a thread could not start)',
}
DELETE = {
    'out of memory deleting dataset "dN" of N arrays',
    'out of memory deleting dataset "dN" of N arrays (a thread could not start)',
}
READ_ACROSS = {
    'out of memory reading array "x" across N datasets',
    'out of memory reading array "x" across N datasets (a thread could not start)',
    'out of memory reading array "x" across N datasets into one stacked array',
    'out of memory reading array "x" across N datasets into one stacked array'
    " (a thread could not start)",
    'tavrin error: I/O error: cannot allocate N bytes (N.N kB) for a slice of shape [N] of array'
    ' "x" of dataset "dN"',
    'tavrin error: I/O error: cannot allocate N bytes (N.N MB) for a slice of shape [N, N] of'
    ' array "x"',
    'tavrin error: I/O error: cannot allocate memory for a read of array "x" of dataset "dN"',
    'tavrin error: I/O error: cannot allocate N bytes (N.N MB) for block N of x/data.N.tv of'
    ' array "x" of dataset "dN"',
}


def exhausted(call, freed):
    """Child code that caps the address space at what the process holds, fills what is left in
    blocks of 256 KiB, frees `freed` of them and runs print_memory_error() of `call`; then it
    frees the rest and lifts the cap."""
    return f"""
lift = limit_address_space(0)
hog = []
try:
    while True:
        hog.append(bytearray(256 << 10))
except MemoryError:
    pass
del hog[:{freed}]
print_memory_error(lambda: {call}, masked=True)
del hog
lift()
"""


def run(tmp_path, body):
    """Runs `body` in a child after creating `root`, the store's path; returns its lines."""
    code = f"from zerlo._zerlo import Zerlo\nMIB = 1 << 20\nroot = {str(tmp_path / 's')!r}\n"
    done = run_under_memory_limit(code + body, MALLOC_ARENA_MAX="1")
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@NEEDS_ADDRESS_LIMIT
@pytest.mark.parametrize("headroom_mib", [0, 16, 48])
def test_a_large_str_attribute_that_memory_cannot_hold_names_the_key_and_its_size(
    tmp_path, headroom_mib
):
    lines = run(tmp_path, f"""
store = Zerlo.create(root)
view = store.create_dataset("d0")
view.set_attribute("small", 1)
value = "v" * (64 * MIB)
lift = limit_address_space({headroom_mib} * MIB)
print_memory_error(lambda: view.set_attribute("big", value), masked=True)
lift()
print(view.get_attribute("big") is None, sorted(view.attributes()))
view.set_attribute("big", value)
store.flush()
again = Zerlo.open(root).open_dataset("d0")
print(len(again.get_attribute("big")), again.get_attribute("small"))
""")
    assert lines == [repr(SET_ATTRIBUTE), "True ['small']", f"{64 << 20} 1"]


@NEEDS_ADDRESS_LIMIT
@pytest.mark.parametrize("freed", [1, 16, 96])
def test_a_large_str_attribute_that_memory_cannot_return_names_the_key(tmp_path, freed):
    lines = run(tmp_path, f"""
store = Zerlo.create(root)
view = store.create_dataset("d0")
view.set_attribute("big", "v" * (64 * MIB))
store.flush()
del view, store
view = Zerlo.open(root).open_dataset("d0")
{exhausted('view.get_attribute("big")', freed)}
print(len(view.get_attribute("big")))
""")
    first, *rest = lines
    assert first == "no error" or ast.literal_eval(first) in GET_ATTRIBUTE, first
    assert rest == [str(64 << 20)]


@NEEDS_ADDRESS_LIMIT
@pytest.mark.parametrize("freed", [1, 2, 4, 8])
def test_a_deletion_that_memory_cannot_serve_keeps_the_dataset(tmp_path, freed):
    # 5,000 datasets with attributes, all in one file that the deletion opens, deleted with
    # `freed` blocks of 256 KiB left of the address space.
    lines = run(tmp_path, f"""
store = Zerlo.create(root)
for i in range(5000):
    view = store.create_dataset(f"d{{i}}")
    for k in range(8):
        view.set_attribute(f"key{{k}}", f"value {{i}} {{k}}")
    del view
store.flush()
store = Zerlo.open(root)
{exhausted('store.delete_dataset("d7")', freed)}
if "d7" in store.list_datasets():
    print(store.open_dataset("d7").get_attribute("key3"))
    store.delete_dataset("d7")
store.flush()
print(len(Zerlo.open(root).list_datasets()), "d7" in Zerlo.open(root).list_datasets())
""")
    first, *rest = lines
    if first != "no error":
        assert ast.literal_eval(first) in DELETE, first
        assert rest[0] == "value 7 3"
        rest = rest[1:]
    assert rest == ["4999 False"]


@NEEDS_ADDRESS_LIMIT
@pytest.mark.parametrize("stacked", [False, True])
@pytest.mark.parametrize("freed", [1, 4, 16])
def test_a_read_across_datasets_that_memory_cannot_serve_names_the_array(tmp_path, stacked, freed):
    # 400 windows of 32 KiB, read with `freed` blocks of 256 KiB left of the address space.
    method = "read_array_across_stacked" if stacked else "read_array_across"
    lines = run(tmp_path, f"""
import numpy as np

store = Zerlo.create(root)
names = [f"d{{i}}" for i in range(400)]
for i, name in enumerate(names):
    view = store.create_dataset(name)
    view.define_array("x", "float64", ["i"], [4096])
    view.write_array("x", [0], np.full(4096, float(i)))
    del view
store.flush()
store = Zerlo.open(root)
{exhausted(f'store.{method}("x", names)', freed)}
got = store.{method}("x", names)
print(sum(float(row[5]) for row in got))
""")
    first, *rest = lines
    assert first == "no error" or ast.literal_eval(first) in READ_ACROSS, first
    assert rest == [str(float(sum(range(400))))]


@pytest.fixture
def short_of_memory(monkeypatch):
    """Makes obstore's get and put raise MemoryError while `short` is set."""
    obstore = pytest.importorskip("obstore")

    class Switch:
        short = False

    switch = Switch()

    def failing(real):
        def call(*args, **kwargs):
            if switch.short:
                raise MemoryError()
            return real(*args, **kwargs)

        return call

    monkeypatch.setattr(obstore, "get", failing(obstore.get))
    monkeypatch.setattr(obstore, "put", failing(obstore.put))
    return switch


def test_a_memory_error_of_an_obstore_request_is_the_calls_memory_error(
    short_of_memory, memory_store
):
    from zerlo._zerlo import Zerlo

    store = Zerlo.create(memory_store)
    view = store.create_dataset("d")
    view.set_attribute("n", 1)
    del view
    short_of_memory.short = True
    with pytest.raises(MemoryError) as flushed:
        store.flush()
    with pytest.raises(MemoryError) as opened:
        Zerlo.open(memory_store)
    short_of_memory.short = False
    assert str(flushed.value) == (
        "out of memory storing 1 pending attributes of 1 datasets and arrays"
    )
    assert str(opened.value) == "out of memory opening the store"
    store.flush()
    assert Zerlo.open(memory_store).open_dataset("d").get_attribute("n") == 1


# The texts of docs/exceptions.md's table for queries whose answers memory cannot hold: the
# core's, where it runs short first, and the conversion's.
QUERIES = {
    "view.array_stats('s')": {'out of memory reading the statistics of array "s" of dataset "dN"'},
    "view.array_fill_value('f')": {
        'out of memory reading the fill value of array "f" of dataset "dN"'
    },
    "view.array_meta('s')": {'out of memory reading the metadata of array "s" of dataset "dN"'},
    "view.list_arrays()": {'out of memory listing the N arrays of dataset "dN"'},
    "store.list_arrays()": {
        "out of memory listing the arrays of N datasets",
        "out of memory listing the N arrays of the store",
    },
    "store.merged_schema()": {
        "out of memory merging the schemas of N datasets",
        "out of memory returning the merged schema of N arrays",
    },
}


@NEEDS_ADDRESS_LIMIT
@pytest.mark.parametrize("call", sorted(QUERIES))
def test_a_query_whose_answer_memory_cannot_hold_names_it(tmp_path, call):
    # A str array whose bounds are 4 MiB strings, beside 2,000 other arrays.
    lines = run(tmp_path, f"""
import numpy as np
store = Zerlo.create(root)
view = store.create_dataset("d0")
big = "v" * (4 * MIB)
view.define_array("s", "str", ["n"], [2])
view.define_array("f", "float64", ["n"], [1], fill_value=1.5)
view.write_array("s", [0], np.array([big + "a", big + "b"], dtype=object))
for i in range(2000):
    view.define_array(f"a{{i}}", "int8", ["n"], [1])
store.flush()
{exhausted(call, 0)}
print({call} is not None)
""")
    first, second = lines
    assert first == "no error" or ast.literal_eval(first) in QUERIES[call], first
    assert second == "True"


# What a str write whose conversion memory cannot hold raises, by the room left: the step
# `data.astype("object")` raises its own exception unchanged (NumPy's MemoryError, whose text
# names the object array it could not allocate); the texts made from its items after it are
# the argument's conversion.
STR_WRITE_CONVERSION = {
    4: "'Unable to allocate 30.5 MiB for an array with shape (4000000,) and data type object'",
    12: "'Unable to allocate 30.5 MiB for an array with shape (4000000,) and data type object'",
    64: "\"out of memory converting argument 'data' of 4000000 items\"",
}


@NEEDS_ADDRESS_LIMIT
@pytest.mark.parametrize("headroom_mib", sorted(STR_WRITE_CONVERSION))
def test_a_str_write_whose_conversion_memory_cannot_hold_names_the_argument(tmp_path, headroom_mib):
    lines = run(tmp_path, f"""
import numpy as np
store = Zerlo.create(root)
view = store.create_dataset("d0")
view.define_array("s", "str", ["i"], [4_000_000], [1_000_000])
data = np.full(4_000_000, "a")
lift = limit_address_space({headroom_mib} * MIB)
print_memory_error(lambda: view.write_array("s", [0], data))
lift()
print(view.read_array("s", [0], [3]).tolist())
view.write_array("s", [0], data)
print(view.read_array("s", [3_999_998], [2]).tolist())
""")
    assert lines == [
        STR_WRITE_CONVERSION[headroom_mib],
        "['', '', '']",
        "['a', 'a']",
    ]
