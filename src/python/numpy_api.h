// Includes the NumPy C API for the binding layer. The API table is one symbol shared by every
// file of the module and filled by import_numpy() (arrays.cc) during module start-up.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL orvane_numpy_api
#ifndef ORVANE_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
