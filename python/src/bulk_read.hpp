#pragma once

// The bulk reads of class Zerlo: one window of one array from many datasets in one call.

#include <Python.h>

namespace zerlo::python {

// Zerlo.read_array_across(array, dataset_names, start=None, shape=None) -> a list of NumPy
// arrays and None.
PyObject* read_array_across(PyObject* self, PyObject* args, PyObject* kwargs);
// Zerlo.read_array_across_stacked(array, dataset_names, start=None, shape=None) -> one NumPy
// array whose first axis runs over the datasets.
PyObject* read_array_across_stacked(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace zerlo::python
