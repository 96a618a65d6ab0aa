/*
 * Translates native failures into Python exceptions and moves a raised exception out of and back
 * into the interpreter's error indicator. The raise functions set the indicator and return a null
 * pointer, so a caller can raise and return in one statement. Taking and restoring are a pair:
 * between them the caller owns the exception and can inspect or change it with no error set. If
 * building a message fails, the error from that failure is what stays raised.
 */
#include "python/errors.h"

namespace orvane::python {

// The raised exception, taken out of the error indicator (normalized), or nullptr.
PyObject* take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  // Before 3.12 the indicator is three separate references, and the value need not be an exception
  // instance until it is normalized. The traceback is attached to the value because only the value
  // is returned; restore_raised_exception reads it back from there.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

// Puts an exception back as the raised one (steals the reference).
void restore_raised_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  // PyErr_Restore steals all three references. Py_TYPE gives a borrowed one, hence the increment,
  // while PyException_GetTraceback already returns a new reference or null.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// Starts from RuntimeError, which kRuntime keeps by just leaving the switch. A successful status
// is a caller's mistake and raises the internal fault instead.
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
  // Malformed UTF-8 does not end up here, since "replace" substitutes U+FFFD for it.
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

// Leaves no error of its own behind: a failed lookup is cleared and tp_name used instead, which
// may include the module, as in "numpy.ndarray" for "ndarray".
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
    // The text belongs to name, so it is copied before name is released.
    result.assign(text, static_cast<std::size_t>(size));
  }
  Py_DECREF(name);
  return result;
}

// An int given for a bool reads "'int' object is not an instance of 'bool'"; None is named by its
// value rather than as 'NoneType'.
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
