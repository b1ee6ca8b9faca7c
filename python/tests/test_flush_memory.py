"""A flush that runs out of memory: MemoryError saying what it was building, and the same
object flushes its pending changes once memory allows."""

import textwrap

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
