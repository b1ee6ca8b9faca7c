"""A flush that runs out of memory: MemoryError saying what it was building, and the same
object flushes its pending changes once memory allows."""

import ast
import textwrap

import pytest

from binding_fixtures import NEEDS_ADDRESS_LIMIT, run_under_memory_limit


def flush_under_limit(tmp_path, fill, headroom_mib, check, masked=False):
    """Runs a child that creates a store as `store` and runs `fill` on it; flushes it under an
    address-space limit `headroom_mib` MiB above what the process holds, printing the
    MemoryError (see print_memory_error); lifts the limit, flushes the same object again and
    runs `check` with the store opened anew as `again`. Returns the lines it printed."""
    root = str(tmp_path / "store")
    code = "\n".join([
        "from zerlo._zerlo import Zerlo",
        "MIB = 1 << 20",
        f"store = Zerlo.create({root!r})",
        textwrap.dedent(fill),
        f"lift = limit_address_space({headroom_mib} * MIB)",
        f"print_memory_error(store.flush, masked={masked})",
        "lift()",
        "store.flush()",
        f"again = Zerlo.open({root!r})",
        textwrap.dedent(check),
    ])
    done = run_under_memory_limit(code, MALLOC_ARENA_MAX="1")
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@NEEDS_ADDRESS_LIMIT
def test_a_refresh_out_of_memory_names_the_index_and_leaves_the_object_flushable(tmp_path):
    # 3,000 datasets recording 100 keys each (one shared value), flushed freely; then one value
    # changed, so that the refresh under the limit cannot collect the 300,000 attribute cells.
    fill = """
        for i in range(3000):
            view = store.create_dataset(f"d{i}")
            for k in range(100):
                view.set_attribute(f"k{k}", 1, "int64")
            del view
        store.flush()
        view = store.open_dataset("d5")
        view.set_attribute("k5", 2, "int64")
        del view
    """
    check = """
        print(again.open_dataset("d5").get_attribute("k5"),
              again.open_dataset("d6").get_attribute("k5"))
        summaries = again.column_summaries()
        print(len(summaries), summaries["k5"]["present_count"], summaries["k99"]["present_count"])
    """
    assert flush_under_limit(tmp_path, fill, 8, check) == [
        repr("out of memory refreshing the pruning index of 3000 rows x 100 columns"),
        "2 1",
        "100 3000 3000",
    ]


@NEEDS_ADDRESS_LIMIT
def test_a_flush_out_of_memory_names_the_index_and_leaves_the_object_flushable(tmp_path):
    # A pruning index of long string bounds (four datasets of one 4 MiB string each), flushed
    # freely; then new datasets with attributes only, so that copying the index for its write
    # under the limit cannot be had.
    fill = """
        import numpy as np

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
    """
    check = """
        print(sorted(again.list_datasets()))
        print([again.open_dataset(f"late{i}").get_attribute(f"note_{i}") for i in range(3)])
        summaries = again.column_summaries()
        print(sorted(summaries))
        print(summaries["label"]["present_count"], summaries["note_2"]["present_count"])
        print(len(summaries["label"]["max"]))
    """
    lines = flush_under_limit(tmp_path, fill, 24, check, masked=True)
    assert lines[0] in (
        repr("out of memory writing the pruning index of N rows x N columns"),
        repr("out of memory refreshing the pruning index of N rows x N columns"),
    ), lines
    assert lines[1:] == [
        "['big0', 'big1', 'big2', 'big3', 'late0', 'late1', 'late2']",
        "[0, 1, 2]",
        "['label', 'note_0', 'note_1', 'note_2']",
        "4 1",
        str(4 << 20),
    ]


# The texts of a flush or compaction that memory cannot serve, numbers masked as N.
PASS_OUT_OF_MEMORY = {
    "out of memory storing N pending attributes of N datasets and arrays",
    'out of memory opening array file "_global" (N of N)',
    'out of memory flushing array file "_global" of N layers and N pending entries',
    'out of memory compacting array file "_global" of N layers and N pending entries',
    "out of memory refreshing the pruning index of N rows x N columns",
    "out of memory writing the pruning index of N rows x N columns",
    "out of memory encoding the catalogue of N datasets",
    "out of memory writing the catalogue of N datasets",
    "out of memory flushing the store of N datasets",
    "out of memory compacting the store of N datasets",
    "tavrin error: I/O error: cannot start a thread for the upload of part N (N bytes) of"
    " _global/data.N.tv: Resource temporarily unavailable",
}


@NEEDS_ADDRESS_LIMIT
@pytest.mark.parametrize("op", ["flush", "compact"])
@pytest.mark.parametrize("headroom_mib", [0, 2, 4, 6, 8, 10, 12])
def test_a_pass_out_of_memory_at_any_step_keeps_every_change(tmp_path, op, headroom_mib):
    # 2,000 new datasets with ten attributes each, two of them under long keys; the pass under
    # the limit fails somewhere (or not at all), and the same object's next flush stores all.
    root = str(tmp_path / "store")
    code = f"""
        from zerlo._zerlo import Zerlo
        MIB = 1 << 20
        LONG = "long_" + "k" * 195

        def attributes(i):
            return [("shared", i), ("name", f"dataset {{i}}"), ("ratio", i / 7.0),
                    ("flag", i % 3 == 0), ("blob", bytes([i % 256]) * 8), ("k5", 5 * i),
                    ("k6", -i), ("k7", f"{{i:06x}}"), (LONG + "a", f"long {{i}}"),
                    (LONG + "b", 11 * i)]

        store = Zerlo.create({root!r})
        for i in range(2000):
            view = store.create_dataset(f"d{{i:04d}}")
            for key, value in attributes(i):
                view.set_attribute(key, value)
            del view
        lift = limit_address_space({headroom_mib} * MIB)
        print_memory_error(store.{op}, masked=True)
        lift()
        store.flush()
        again = Zerlo.open({root!r})
        print(len(again.list_datasets()))
        print(sum(again.open_dataset(f"d{{i:04d}}").get_attribute(key) != value
                  for i in range(2000) for key, value in attributes(i)))
        summaries = again.column_summaries()
        print(sorted({{summaries[key]["present_count"] for key, _ in attributes(0)}}))
    """
    done = run_under_memory_limit(code)
    assert done.returncode == 0, done.stderr
    first, *rest = done.stdout.splitlines()
    assert first == "no error" or ast.literal_eval(first) in PASS_OUT_OF_MEMORY, first
    assert rest == ["2000", "0", "[2000]"]
