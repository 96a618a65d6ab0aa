// The module's entry point. Initialisation is multi-phase: PyInit_orvane only hands the
// interpreter the module definition, and the execution step fills the module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace orvane::python {
namespace {

int exec_module(PyObject* module) {
  PyObject* all = PyList_New(0);
  if (all == nullptr) return -1;
  if (PyModule_AddObject(module, "__all__", all) < 0) {
    Py_DECREF(all);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "orvane",  // m_name
    nullptr,   // m_doc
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
