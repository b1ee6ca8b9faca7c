"""Pruning queries that run out of memory: MemoryError saying what for, or the right answer;
nothing is changed, so a flush without changes writes nothing and another store object's
flush is not refused."""

import re

from binding_fixtures import NEEDS_ADDRESS_LIMIT, run_under_memory_limit

# What a capped query may raise (docs/exceptions.md).
TEXTS = [
    r"out of memory reading the pruning index footer of \d+ bytes",
    r"out of memory reading \d+ columns? of the pruning index of \d+ rows x \d+ columns",
    r"out of memory reading the column summaries of the pruning index of \d+ rows x \d+ columns",
    r"out of memory answering a pruning index query of \d+ columns? over \d+ catalogue rows",
    r"out of memory answering a column summaries query over \d+ catalogue rows",
    r"out of memory converting a pruning index answer of \d+ rows and \d+ columns for Python",
    r"out of memory converting \d+ column summaries for Python",
]


@NEEDS_ADDRESS_LIMIT
def test_capped_queries_answer_right_or_name_memory_and_change_nothing(tmp_path):
    root = str(tmp_path / "store")
    code = f"""
        import os
        import numpy as np
        from zerlo._zerlo import Zerlo

        MIB = 1 << 20
        root = {root!r}
        store = Zerlo.create(root)
        for i in range(12000):
            view = store.create_dataset(f"d{{i}}")
            view.set_attribute(f"own_{{i}}_" + "k" * 60, i)
            view.set_attribute("shared", "s" * 200)
            if i % 10 == 0:
                view.define_array("x", "f64", ["i"], [4])
                view.write_array("x", [0], np.arange(4, dtype=np.float64) + i)
            del view
        store.flush()
        del store

        def ask(store):
            return (store.pruning_index(arrays=["x"], global_attrs=["shared", "own_7"]),
                    store.column_summaries())

        def text_of(asked):
            index, summaries = asked
            columns = {{label: {{k: repr(v.tolist() if hasattr(v, "tolist") else v)
                                 for k, v in column.items()}}
                        for label, column in index["columns"].items()}}
            return (index["rows"], index["datasets"], index["live"].tolist(), columns,
                    repr(summaries))

        def answer(store):
            return text_of(ask(store))

        def files():
            out = {{}}
            for d, _, names in os.walk(root):
                for n in names:
                    st = os.stat(os.path.join(d, n))
                    out[os.path.relpath(os.path.join(d, n), root)] = (st.st_size, st.st_mtime_ns,
                                                                       st.st_ino)
            return out

        expected = answer(Zerlo.open(root))
        other = Zerlo.open(root)
        for cap in (0, 1, 2, 4, 8):
            for warm in (False, True):
                store = Zerlo.open(root)
                if warm:
                    answer(store)
                before = files()
                lift = limit_address_space(cap * MIB)
                asked = None
                try:
                    asked = ask(store)
                except MemoryError as e:
                    outcome = "memory: " + str(e)
                finally:
                    lift()
                if asked is not None:
                    outcome = "right" if text_of(asked) == expected else "wrong"
                del asked
                print(outcome)
                assert answer(store) == expected
                store.flush()
                assert files() == before, (cap, warm, outcome)
                del store
        view = other.create_dataset("late")
        other.flush()
        print("other flushed", Zerlo.open(root).dataset_exists("late"))
    """
    # A fixed mmap threshold: each large buffer is mapped anew, under the limit.
    done = run_under_memory_limit(code, MALLOC_ARENA_MAX="1", MALLOC_MMAP_THRESHOLD_="65536")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "other flushed True"
    outcomes = lines[:-1]
    assert len(outcomes) == 10
    for outcome in outcomes:
        if outcome == "right":
            continue
        assert outcome.startswith("memory: "), outcome
        text = outcome[len("memory: "):]
        assert any(re.fullmatch(t, text) for t in TEXTS), text
    # The caps are low enough for some queries to fail.
    assert any(o != "right" for o in outcomes), outcomes
