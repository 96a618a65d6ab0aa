// The module's entry point. Initialisation is multi-phase: PyInit_orvane only hands the
// interpreter the module definition, and the execution step fills the module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/arrays.h"
#include "python/errors.h"
#include "python/objects.h"
#include "python/pcf_functions.h"

namespace orvane::python {
namespace {

// Appends the name to the module's __all__ (creating the list when the module has none) and
// sets the attribute. Returns false with a Python error set.
bool add_exported(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // Only a missing attribute leads to a new list; a lookup that fails in any other way keeps its
    // exception and ends the call.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return false;
    // The module takes its own reference to the list, so the append below shows up in its __all__.
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return false;
    }
  }
  if (!PyList_Check(all)) {
    raise_not_instance(all, "list");
    Py_DECREF(all);
    return false;
  }
  const int appended = PyList_Append(all, name);
  Py_DECREF(all);
  if (appended < 0) {
    raise_internal_fault("could not append __name__ to __all__");
    return false;
  }
  return PyObject_SetAttr(module, name, value) == 0;
}

// A null type means that creating the class failed with an exception already set, so returning
// false is enough to pass it on.
bool add_class(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) return false;
  PyObject* text = PyUnicode_FromString(name);
  if (text == nullptr) return false;
  const bool ok = add_exported(module, text, reinterpret_cast<PyObject*>(type));
  Py_DECREF(text);
  return ok;
}

// The function gets the module as its self argument and the module's name as __module__. The
// exported name is read back from the finished function, so the definition's ml_name is its one
// source.
bool add_function(PyObject* module, PyMethodDef* def) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  PyObject* function = PyCFunction_NewEx(def, module, module_name);
  Py_DECREF(module_name);
  if (function == nullptr) return false;
  PyObject* name = PyObject_GetAttrString(function, "__name__");
  const bool ok = name != nullptr && add_exported(module, name, function);
  Py_XDECREF(name);
  Py_DECREF(function);
  return ok;
}

int exec_module(PyObject* module) {
  // The body returns an object pointer while an exec slot reports 0 or -1, so None serves as a
  // mere success mark and is released below.
  PyObject* done = guarded([&]() -> PyObject* {
    if (!PyModule_Check(module)) return raise_not_instance(module, "module");
    // The shared NumPy table must be filled before a function of this module touches an array.
    if (!import_numpy()) return nullptr;
    if (!add_class(module, "OrvaneModel", model_type())) return nullptr;
    if (!add_class(module, "OrvaneDataset", dataset_type())) return nullptr;
    for (PyMethodDef* def = pcf_function_defs(); def->ml_name != nullptr; ++def) {
      if (!add_function(module, def)) return nullptr;
    }
    Py_RETURN_NONE;
  });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// m_methods stays null because exec_module adds the functions itself, which also lists them in
// __all__. Multi-phase initialisation needs a non-negative m_size.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "orvane",  // m_name
    "",        // m_doc
    0,         // m_size
    nullptr,   // m_methods
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace orvane::python

PyMODINIT_FUNC PyInit_orvane(void) { return PyModuleDef_Init(&orvane::python::module_def); }
