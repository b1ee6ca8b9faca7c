"""What the runners of several store objects on one directory share: opening a store object of
either kind, the outcome of a call, and what a fresh store object reads back."""

from obstore.store import LocalStore

from zerlo._zerlo import Zerlo


def open_store(kind, root):
    """A store object on the directory `root`: by path ("path") or through an obstore
    LocalStore ("localstore")."""
    return Zerlo.open(root if kind == "path" else LocalStore(root))


def outcome_of(call):
    """"ok", or the type and text of the error `call` raised."""
    try:
        call()
        return "ok"
    except Exception as e:  # noqa: BLE001 - the outcome is the error
        return f"{type(e).__name__}: {e}"


def read_back(root, arrays):
    """What a fresh store object reads: per dataset and each of `arrays` it declares, the
    values, the statistics' and the pruning index's bounds."""
    store = Zerlo.open(root)
    index = store.pruning_index(arrays=list(arrays))
    out = {}
    for row, name in enumerate(index["datasets"]):
        if name is None:
            continue
        view = store.open_dataset(name)
        for array in arrays:
            if array not in view.list_arrays():
                continue
            stats = view.array_stats(array)
            column = index["columns"][array]
            out[f"{name}.{array}"] = {
                "values": view.read_array(array).tolist(),
                "stats": [int(stats["min"]), int(stats["max"])],
                "pruning": [int(column["min"][row]), int(column["max"][row])],
            }
    return out
