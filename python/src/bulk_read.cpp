#include "bulk_read.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "args.hpp"
#include "bridge.hpp"
#include "element_type.hpp"
#include "instance.hpp"
#include "numpy.hpp"
#include "out_of_memory.hpp"
#include "store.hpp"
#include "tavrin/timestamp.hpp"
#include "zerlo/error.hpp"
#include "zerlo/store.hpp"
#include "zerlo/sync/blocking_entry.hpp"

namespace zerlo::python {
namespace {

using store::Zerlo;

// The arguments of both methods, converted in parameter order.
struct BulkArgs {
  std::string array;
  std::vector<std::string> dataset_names;
  std::vector<uint64_t> start;
  std::vector<uint64_t> shape;
};

// Runs `f.template operator()<T>()` for the element type T a bulk read of `dtype` reads: the
// ten numeric types and timestamps. The other kinds raise NotImplementedError
// "{method} does not support dtype {debug text}".
template <class F>
Ref with_bulk_element_type(const char* method, const tavrin::DType& dtype, F&& f) {
  using Kind = tavrin::DType::Kind;
  switch (dtype.kind()) {
    case Kind::Bool:
    case Kind::String:
    case Kind::Binary:
    case Kind::FixedSizeList:
    case Kind::List:
      raise_error(PyExc_NotImplementedError,
                  std::string(method) + " does not support dtype " + dtype.debug());
    default:
      break;
  }
  return with_element_type(dtype, [&]<class T>() -> Ref {
    if constexpr (std::is_same_v<T, std::string>) {
      return Ref::borrow(Py_None);  // refused above
    } else {
      return f.template operator()<T>();
    }
  });
}

// The shared start of both methods: binding, borrow, conversions, the empty-list refusal and
// the element type, then `read(slot, args, T)` with T chosen.
// Memory running out, in the read or in making its result, is told as the core tells it:
// 'out of memory reading array "{array}" across {n} datasets{into}'.
template <class Read>
PyObject* bulk_method(const char* function, const char* method, const char* into, PyObject* self,
                      PyObject* args, PyObject* kwargs, Read&& read) {
  return guarded([&] {
    static constexpr std::array<const char*, 4> kParams = {"array", "dataset_names", "start",
                                                           "shape"};
    const auto bound = python::bind(function, kParams, 2, args, kwargs);
    if (!PyObject_TypeCheck(self, zerlo_type())) {
      raise_error(PyExc_TypeError, "descriptor requires a 'zerlo._zerlo.Zerlo' object");
    }
    Slot<Zerlo>& slot = slot_of<Zerlo>(self);
    SharedBorrow borrow(slot.borrow);
    BulkArgs a;
    a.array = arg("array", bound[0], to_string);
    a.dataset_names = arg("dataset_names", bound[1], to_string_list);
    a.start = arg("start", bound[2], to_optional_index_list);
    a.shape = arg("shape", bound[3], to_optional_index_list);
    if (a.dataset_names.empty()) raise_error(PyExc_ValueError, "dataset_names is empty");
    const std::optional<tavrin::DType> dtype =
        call_held([&] { return slot.value.bulk_read_dtype(a.array, a.dataset_names); });
    if (!dtype) raise_core_error(error::Error::array_not_found(a.array));
    return with_bulk_element_type(method, *dtype, [&]<class T>() -> Ref {
      return within_memory(
          [&] {
            return "reading array \"" + a.array + "\" across " +
                   std::to_string(a.dataset_names.size()) + " datasets" + into;
          },
          [&] { return read.template operator()<T>(slot.value, a); });
    });
  });
}

}  // namespace

PyObject* read_array_across(PyObject* self, PyObject* args, PyObject* kwargs) {
  return bulk_method(
      "Zerlo.read_array_across", "read_array_across", "", self, args, kwargs,
      []<class T>(const Zerlo& z, BulkArgs& a) -> Ref {
        std::vector<std::optional<tavrin::NdArray<T>>> entries = call_released([&] {
          return sync::block_on(
              [&] { return z.read_array_across<T>(a.array, a.dataset_names, a.start, a.shape); });
        });
        Ref list = check(PyList_New(0));
        for (std::optional<tavrin::NdArray<T>>& entry : entries) {
          Ref item = Ref::borrow(Py_None);
          if (entry) {
            const std::vector<size_t> shape = entry->shape();
            auto owner = std::make_shared<std::vector<T>>(std::move(*entry).into_vector());
            const std::span<T> values(*owner);
            item = numpy_adopting<T>(shape, std::move(owner), values);
          }
          check_status(PyList_Append(list.get(), item.get()));
        }
        return list;
      });
}

PyObject* read_array_across_stacked(PyObject* self, PyObject* args, PyObject* kwargs) {
  return bulk_method(
      "Zerlo.read_array_across_stacked", "read_array_across_stacked", " into one stacked array",
      self, args, kwargs, []<class T>(const Zerlo& z, BulkArgs& a) -> Ref {
        store::StackedArray<T> stacked = call_released([&] {
          return sync::block_on([&] {
            return z.read_array_across_stacked<T>(a.array, a.dataset_names, a.start, a.shape);
          });
        });
        const std::vector<size_t> shape = stacked.shape();
        const size_t size = stacked.size();
        std::shared_ptr<T[]> owner(std::move(stacked).release());
        const std::span<T> values(owner.get(), size);
        return numpy_adopting<T>(shape, std::move(owner), values);
      });
}

}  // namespace zerlo::python
