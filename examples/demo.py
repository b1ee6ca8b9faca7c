"""A first look at zerlo: create a store, add datasets, define and write arrays, flush,
reopen the store, read everything back and compact it."""

import json
import pathlib
import tempfile

import numpy as np

from zerlo import Zerlo


def main():
    root = pathlib.Path(tempfile.mkdtemp(prefix="zerlo-demo-")) / "store"
    with Zerlo.create(root, codec="zstd", meta_format="json") as store:
        print(f"created {store!r} at {root}")

        for i, name in enumerate(["station-north", "station-south", "station-east"]):
            view = store.create_dataset(name)
            view.define_array("temperature", "f32", ["time"], [6], [3])
            view.write_array("temperature", [0], np.linspace(10 + i, 15 + i, 6, dtype=np.float32))
            view.define_array("counts", "i64", ["bin"], [4])
            view.write_array("counts", [1], np.array([3, 1, 4], dtype=np.int64))
            view.set_attribute("site", name.split("-")[1])
            view.set_array_attribute("temperature", "units", "degC")
            print(f"created dataset {view.name!r} in row {store.dataset_row(name)}")
        store.delete_dataset("station-east")
        print("datasets:", store.list_datasets())
        print("row slots (deleted rows included):", store.row_slots())
        print("files before the flush:", sorted(p.name for p in root.iterdir()))
    # Leaving the block flushed the store: everything above is now stored.
    print("files after the flush:", sorted(str(p.relative_to(root)) for p in root.rglob("*")
                                           if p.is_file()))

    reopened = Zerlo.open(root)
    print(f"reopened {reopened!r}")
    for name in reopened.list_datasets():
        view = reopened.open_dataset(name)
        print(
            f"{name}: site={view.get_attribute('site')!r} "
            f"units={view.get_array_attribute('temperature', 'units')!r}\n"
            f"  temperature={view.read_array('temperature').tolist()}\n"
            f"  counts={view.read_array('counts').tolist()} (unwritten elements read as 0)\n"
            f"  temperature[2:5]={view.read_array('temperature', [2], [3]).tolist()}\n"
            f"  statistics={view.array_stats('temperature')}"
        )
    print("merged schema:", json.dumps(reopened.merged_schema(), indent=2))

    # Compaction rewrites each array file into one base and forgets the deleted dataset.
    reopened.compact()
    print("row slots after compaction:", reopened.row_slots())
    print("files after compaction:", sorted(str(p.relative_to(root)) for p in root.rglob("*")
                                            if p.is_file()))


if __name__ == "__main__":
    main()
