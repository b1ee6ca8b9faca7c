#pragma once

#include <Python.h>

#include "module.hpp"
#include "object.hpp"
#include "zerlo/dataset/view.hpp"

namespace zerlo::python {

// The class zerlo._zerlo.DatasetView: one core DatasetView held by value plus its borrow
// flag; final, not instantiable from Python. Created on first use and kept for the process;
// returns a borrowed reference.
PyTypeObject* dataset_view_type();

// A new DatasetView object holding `view` (dropped when the object cannot be made).
Ref make_dataset_view(dataset::DatasetView view);

void register_dataset_view(ModuleBuilder& module);

}  // namespace zerlo::python
