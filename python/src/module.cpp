/*
 * Builds the _zerlo extension module by multi-phase initialisation: PyInit__zerlo hands CPython
 * the module definition, and CPython then runs exec_module, the one Py_mod_exec slot, on the
 * module it created. exec_module sets up logging from the environment, then registers the exit
 * hook and each group of names through a ModuleBuilder. That builder appends every name it adds to
 * __all__ as it sets the attribute, so __all__ follows the order of registration.
 */
#include "module.hpp"

#include "dataset.hpp"
#include "interpreter_gate.hpp"
#include "logging.hpp"
#include "panic.hpp"
#include "store.hpp"

#if !defined(Py_LIMITED_API) || Py_LIMITED_API != 0x030B0000
#error "the module must be built on the stable ABI of CPython 3.11 (Py_LIMITED_API=0x030B0000)"
#endif
#ifndef ZERLO_VERSION
#error "ZERLO_VERSION must be defined by the build"
#endif

namespace zerlo::python {

void ModuleBuilder::add(const char* name, Ref value) {
  // A module without __all__ gets a new empty list; any lookup failure other than AttributeError
  // propagates.
  Ref all = Ref::steal(PyObject_GetAttrString(module_, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
    PyErr_Clear();
    all = check(PyList_New(0));
    check_status(PyObject_SetAttrString(module_, "__all__", all.get()));
  }
  // An existing __all__ that is not a list is refused rather than replaced.
  if (!PyList_Check(all.get())) raise_error(PyExc_TypeError, "__all__ must be a list");
  Ref text = str_from(name);
  check_status(PyList_Append(all.get(), text.get()));
  check_status(PyObject_SetAttr(module_, text.get(), value.get()));
}

void ModuleBuilder::add_function(PyMethodDef& def) {
  Ref module_name = check(PyModule_GetNameObject(module_));
  // The function keeps a pointer to def, which is why every definition passed here is a static.
  Ref function = check(PyCFunction_NewEx(&def, nullptr, module_name.get()));
  add(def.ml_name, std::move(function));
}

namespace {

// The module body: the first failing step fails the import; what ran before it stays done.
int exec_module(PyObject* module) {
  setup_logging_from_env();
  PyObject* ok = guarded([module] {
    register_interpreter_exit_hook();
    ModuleBuilder m(module);
    register_zerlo(m);
    register_dataset_view(m);
    register_logging_functions(m);
    m.add("__version__", str_from(ZERLO_VERSION));
    // Reachable by name for `except` clauses, but no part of the module's listed names.
    PyObject* panic = panic_type();
    if (panic == nullptr) throw PyErrSet{};
    check_status(PyObject_SetAttrString(module, "PanicException", panic));
    return Ref::borrow(Py_None);
  });
  // guarded returned NULL with the exception set; -1 makes the import raise it.
  if (ok == nullptr) return -1;
  Py_DECREF(ok);
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_zerlo",  // m_name
    "",        // m_doc
    0,         // m_size: no per-module state
    nullptr,   // m_methods
    kSlots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace
}  // namespace zerlo::python

PyMODINIT_FUNC PyInit__zerlo(void) { return PyModuleDef_Init(&zerlo::python::kModule); }
