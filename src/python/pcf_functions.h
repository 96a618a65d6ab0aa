// The three module-level PCF functions: hashed tuple keys of chosen columns and smoothed class
// posteriors of such keys, in and out of fold.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace orvane::python {

// Their definitions in the order the module adds them, ended by an empty entry.
PyMethodDef* pcf_function_defs();

}  // namespace orvane::python
