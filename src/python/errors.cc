#include "python/errors.h"

namespace orvane::python {

std::nullptr_t raise_status(const Status& status) {
  PyObject* type = PyExc_RuntimeError;
  switch (status.kind()) {
    case ErrorKind::kValue:
      type = PyExc_ValueError;
      break;
    case ErrorKind::kType:
      type = PyExc_TypeError;
      break;
    case ErrorKind::kOverflow:
      type = PyExc_OverflowError;
      break;
    case ErrorKind::kIo:
      type = PyExc_OSError;
      break;
    case ErrorKind::kMemory:
      type = PyExc_MemoryError;
      break;
    case ErrorKind::kNotImplemented:
      type = PyExc_NotImplementedError;
      break;
    case ErrorKind::kInterrupted:
      type = PyExc_KeyboardInterrupt;
      break;
    case ErrorKind::kRuntime:
      break;
    case ErrorKind::kOk:
      return raise_internal_fault("an error was raised from a successful status");
  }
  // The message as the only argument: for OSError this leaves errno and filename at None.
  PyObject* message =
      PyUnicode_DecodeUTF8(status.message().data(), status.message().size(), "replace");
  if (message == nullptr) return nullptr;
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  return nullptr;
}

PyObject* internal_fault_type() {
  // Kept for the life of the process, like the classes.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "orvane.InternalFault",
        "A broken internal invariant of orvane: a programming fault, not a problem with the "
        "input.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

std::nullptr_t raise_internal_fault(const char* message) {
  PyObject* type = internal_fault_type();
  if (type == nullptr) return nullptr;  // the creation error stays set
  PyObject* text =
      PyUnicode_DecodeUTF8(message, std::char_traits<char>::length(message), "replace");
  if (text == nullptr) return nullptr;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  return nullptr;
}

std::string type_qualname(PyObject* obj) {
  PyObject* name = PyType_GetQualName(Py_TYPE(obj));
  if (name == nullptr) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  std::string result;
  if (text == nullptr) {
    PyErr_Clear();
    result = Py_TYPE(obj)->tp_name;
  } else {
    result.assign(text, static_cast<std::size_t>(size));
  }
  Py_DECREF(name);
  return result;
}

std::nullptr_t raise_not_instance(PyObject* obj, const char* expected) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
  } else {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'",
                 type_qualname(obj).c_str(), expected);
  }
  return nullptr;
}

}  // namespace orvane::python
