#pragma once

#include <Python.h>

#include "module.hpp"
#include "zerlo/store.hpp"

namespace zerlo::python {

// The class zerlo._zerlo.Zerlo: one core store value held by value plus its borrow flag;
// final, not instantiable from Python (objects come from its static create and open).
// Created on first use and kept for the process; returns a borrowed reference.
PyTypeObject* zerlo_type();

void register_zerlo(ModuleBuilder& module);

}  // namespace zerlo::python
