"""A first look at zerlo: create a store, add datasets, list them, reopen the store."""

import json
import pathlib
import tempfile

from zerlo import Zerlo


def main():
    root = pathlib.Path(tempfile.mkdtemp(prefix="zerlo-demo-")) / "store"
    store = Zerlo.create(root, codec="zstd", meta_format="json")
    print(f"created {store!r} at {root}")
    print("files:", sorted(p.name for p in root.iterdir()))

    for name in ["station-north", "station-south", "station-east"]:
        view = store.create_dataset(name)
        print(f"created dataset {view.name!r} in row {store.dataset_row(name)}")
    store.delete_dataset("station-east")
    print("datasets:", store.list_datasets())
    print("row slots (deleted rows included):", store.row_slots())
    print(repr(store))

    try:
        Zerlo.create(root)
    except FileExistsError as e:
        print("creating again is refused:", e)

    reopened = Zerlo.open(root)
    print(f"reopened {reopened!r}")
    print("merged schema:", json.dumps(reopened.merged_schema(), indent=2))


if __name__ == "__main__":
    main()
