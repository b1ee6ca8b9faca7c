/*
 * Converts pruning results into Python dicts, lists and NumPy arrays. pruning_index_to_py gathers
 * the index's row count, dataset names, live mask and requested columns, passing each column
 * through column_to_py. Bounds are held sparsely, one entry per row that has any. column_to_py
 * packs those entries densely, brings their kinds together with pruning::unify_bounds, then
 * stat_values_to_py scatters them back over every row through the `at` list, choosing the output
 * type from the kinds present. column_summaries_to_py converts single bounds through stat_to_py.
 */
#include "pruning.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "numpy.hpp"
#include "zerlo/pruning/common_kind.hpp"

namespace zerlo::python {
namespace {

using pruning::StatVal;
using Kind = StatVal::Kind;

// Invalid UTF-8 is replaced rather than failing, so a malformed name still yields a label.
Ref text(const std::string& s) {
  return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// PyDict_SetItemString takes its own reference; the Ref releases the caller's when this returns,
// and a failed insertion throws.
void set_item(PyObject* dict, const char* key, Ref value) {
  check_status(PyDict_SetItemString(dict, key, value.get()));
}

Ref bytes_of(const std::vector<uint8_t>& b) {
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                         static_cast<Py_ssize_t>(b.size())));
}

// A single statistic: int for Int, UInt and TimestampNs, float, or bytes.
Ref stat_to_py(const std::optional<StatVal>& value) {
  // A missing bound becomes None.
  if (!value) return Ref::borrow(Py_None);
  const auto& v = value->value;
  switch (value->kind()) {
    case Kind::Int:
      return check(PyLong_FromLongLong(std::get<0>(v)));
    case Kind::UInt:
      return check(PyLong_FromUnsignedLongLong(std::get<1>(v)));
    case Kind::Float:
      return check(PyFloat_FromDouble(std::get<2>(v)));
    case Kind::Bytes:
      return bytes_of(std::get<3>(v));
    case Kind::TimestampNs:
      // Timestamps leave as plain integer nanoseconds, not as datetime objects.
      return check(PyLong_FromLongLong(std::get<4>(v).ns));
  }
  return Ref::borrow(Py_None);
}

Ref column_to_py(const pruning::StatColumn& column) {
  Ref dict = check(PyDict_New());
  set_item(dict.get(), "present", numpy_bool_array(column.present_mask()));
  // Only the rows with an entry hold counts or bounds: their bounds are brought to one kind
  // together, as a dense column of those rows alone, then laid out over every row, so that
  // the rest of the rows cost a fill of each array and nothing more.
  const uint64_t rows = column.rows();
  const std::vector<pruning::StatColumn::Entry>& entries = column.entries();
  pruning::DenseColumn held;
  // stats_valid, min and max are indexed by position among the kept entries, not by row. `at` maps
  // each position back to its row.
  held.stats_valid = pruning::Bitmap::zeros(entries.size());
  held.min.reserve(entries.size());
  held.max.reserve(entries.size());
  std::vector<uint64_t> at;
  at.reserve(entries.size());
  for (const pruning::StatColumn::Entry& e : entries) {
    // Entries at or past rows() are skipped here and in the second loop alike. Both loops
    // therefore walk the same kept entries in the same order, which keeps i aligned with the
    // positions in held.
    if (e.row >= rows) continue;
    held.stats_valid.set(at.size(), column.stats_valid(e.row));
    held.min.push_back(e.min);
    held.max.push_back(e.max);
    at.push_back(e.row);
  }
  // unify_bounds may clear a position's stats_valid bit when its bounds cannot be held in the
  // common kind. The second loop carries that cleared bit back to the row.
  pruning::unify_bounds(held);
  std::vector<bool> valid = column.stats_valid_mask();
  // Rows without an entry keep counts of 0.
  std::vector<uint64_t> row_count(rows, 0);
  std::vector<uint64_t> null_count(rows, 0);
  size_t i = 0;
  for (const pruning::StatColumn::Entry& e : entries) {
    if (e.row >= rows) continue;
    row_count[e.row] = e.row_count;
    null_count[e.row] = e.null_count;
    // A row whose bounds the column's kind cannot hold lost them, and its stats_valid bit.
    if (!held.stats_valid.get(i)) valid[e.row] = false;
    ++i;
  }
  // valid starts from the column's own mask, so a row keeps its bit unless the loop above cleared
  // it.
  set_item(dict.get(), "stats_valid", numpy_bool_array(valid));
  set_item(dict.get(), "row_count", numpy_array(std::span<const uint64_t>(row_count)));
  set_item(dict.get(), "null_count", numpy_array(std::span<const uint64_t>(null_count)));
  // Rows without an entry come out missing: None, NaN or 0, depending on the type chosen.
  set_item(dict.get(), "min", stat_values_to_py(held.min, at, rows));
  set_item(dict.get(), "max", stat_values_to_py(held.max, at, rows));
  return dict;
}

}  // namespace

std::string column_label(const pruning::ColumnKey& key) {
  // For example, the key "units" of array "temp" gives "temp:units"; every other kind gives its
  // name field alone.
  if (key.kind == pruning::ColumnKey::Kind::ArrayAttr) return key.name + ":" + key.key;
  return key.name;
}

Ref stat_vec_to_py(const std::vector<std::optional<StatVal>>& values) {
  // Value i sits at row i, so the result has exactly values.size() elements.
  std::vector<uint64_t> at(values.size());
  for (size_t i = 0; i < at.size(); ++i) at[i] = i;
  return stat_values_to_py(values, at, values.size());
}

Ref stat_values_to_py(const std::vector<std::optional<StatVal>>& values,
                      std::span<const uint64_t> at, uint64_t rows) {
  // The output type follows the precedence Bytes, then Float, then UInt, then Int. TimestampNs
  // values alone lead to int64.
  bool any_bytes = false;
  bool any_float = false;
  bool any_uint = false;
  for (const std::optional<StatVal>& v : values) {
    if (!v) continue;
    any_bytes |= v->kind() == Kind::Bytes;
    any_float |= v->kind() == Kind::Float;
    any_uint |= v->kind() == Kind::UInt;
  }
  const size_t n = static_cast<size_t>(rows);
  if (any_bytes) {
    // PyList_New leaves its slots null, so each is filled with None first. PyList_SetItem steals
    // the reference released from the Ref.
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (size_t r = 0; r < n; ++r) {
      Ref none = Ref::borrow(Py_None);
      check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(r), none.release()));
    }
    // In a mixed list, values that are not bytes stay None.
    for (size_t i = 0; i < values.size(); ++i) {
      const std::optional<StatVal>& v = values[i];
      if (!v || v->kind() != Kind::Bytes) continue;
      check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(at[i]),
                                  bytes_of(std::get<3>(v->value)).release()));
    }
    return list;
  }
  if (any_float) {
    // NaN marks a missing row. Integers and timestamps are widened to double.
    std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
    for (size_t i = 0; i < values.size(); ++i) {
      if (!values[i]) continue;
      const auto& v = values[i]->value;
      double& slot = out[at[i]];
      switch (values[i]->kind()) {
        case Kind::Int:
          slot = static_cast<double>(std::get<0>(v));
          break;
        case Kind::UInt:
          slot = static_cast<double>(std::get<1>(v));
          break;
        case Kind::Float:
          slot = std::get<2>(v);
          break;
        case Kind::TimestampNs:
          slot = static_cast<double>(std::get<4>(v).ns);
          break;
        case Kind::Bytes:
          break;
      }
    }
    return numpy_array(std::span<const double>(out));
  }
  // In a mix of UInt and Int, Int values of 0 or below stay 0 and timestamps are skipped. For
  // example, UInt 5, Int -3 and Int 7 give [5, 0, 7].
  if (any_uint) {
    std::vector<uint64_t> out(n, 0);
    for (size_t i = 0; i < values.size(); ++i) {
      if (!values[i]) continue;
      const auto& v = values[i]->value;
      if (values[i]->kind() == Kind::UInt) {
        out[at[i]] = std::get<1>(v);
      } else if (values[i]->kind() == Kind::Int && std::get<0>(v) > 0) {
        out[at[i]] = static_cast<uint64_t>(std::get<0>(v));
      }
    }
    return numpy_array(std::span<const uint64_t>(out));
  }
  // Only Int and TimestampNs fill this array. A missing row reads 0, the same as a stored 0; the
  // "present" and "stats_valid" masks tell the two apart.
  std::vector<int64_t> out(n, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    const auto& v = values[i]->value;
    if (values[i]->kind() == Kind::Int) {
      out[at[i]] = std::get<0>(v);
    } else if (values[i]->kind() == Kind::TimestampNs) {
      out[at[i]] = std::get<4>(v).ns;
    }
  }
  return numpy_array(std::span<const int64_t>(out));
}

Ref pruning_index_to_py(const pruning::PruningIndex& index,
                        const std::vector<pruning::ColumnKey>& request) {
  Ref dict = check(PyDict_New());
  set_item(dict.get(), "rows", check(PyLong_FromUnsignedLongLong(index.rows)));
  // Names keep index order, and a dataset without a name appears as None.
  Ref datasets = check(PyList_New(static_cast<Py_ssize_t>(index.dataset_names.size())));
  for (size_t i = 0; i < index.dataset_names.size(); ++i) {
    const std::optional<std::string>& name = index.dataset_names[i];
    Ref item = name ? text(*name) : Ref::borrow(Py_None);
    // PyList_SetItem steals the item, so the Ref gives up its reference rather than dropping it.
    check_status(PyList_SetItem(datasets.get(), static_cast<Py_ssize_t>(i), item.release()));
  }
  set_item(dict.get(), "datasets", std::move(datasets));
  set_item(dict.get(), "live", numpy_bool_array(index.live));
  Ref columns = check(PyDict_New());
  for (const pruning::ColumnKey& key : request) {
    const pruning::StatColumn* column = index.column(key);
    // The pointer is only read while the index lives; keys the index lacks are skipped.
    if (column == nullptr) continue;
    Ref label = text(column_label(key));
    // PyDict_SetItem does not steal, so the label and the column dict are released when the
    // statement ends.
    check_status(PyDict_SetItem(columns.get(), label.get(), column_to_py(*column).get()));
  }
  set_item(dict.get(), "columns", std::move(columns));
  return dict;
}

Ref column_summaries_to_py(
    const std::vector<std::pair<pruning::ColumnKey, pruning::ColumnSummary>>& summaries) {
  Ref dict = check(PyDict_New());
  for (const auto& [key, summary] : summaries) {
    Ref entry = check(PyDict_New());
    set_item(entry.get(), "present_count",
             check(PyLong_FromUnsignedLongLong(summary.present_count)));
    set_item(entry.get(), "min", stat_to_py(summary.min));
    set_item(entry.get(), "max", stat_to_py(summary.max));
    Ref label = text(column_label(key));
    // As above, the dict takes its own references, and entry and label are released at the end of
    // each iteration.
    check_status(PyDict_SetItem(dict.get(), label.get(), entry.get()));
  }
  return dict;
}

}  // namespace zerlo::python
