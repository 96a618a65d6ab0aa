/*
 * Builds a class object from a slot table and then installs its vectorcall constructor, reporting
 * a failed creation as an internal fault.
 */
#include "python/objects.h"

#include <string>

namespace orvane::python {

PyTypeObject* create_class(const char* qualified_name, const char* class_name, int basic_size,
                           PyType_Slot* slots, vectorcallfunc construct) {
  // Without Py_TPFLAGS_BASETYPE in the flags, Python code cannot subclass the class.
  PyType_Spec spec = {qualified_name, basic_size, 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) {
    const std::string message =
        std::string("An error occurred while initializing class ") + class_name;
    return raise_internal_fault(message.c_str());
  }
  reinterpret_cast<PyTypeObject*>(type)->tp_vectorcall = construct;
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace orvane::python
