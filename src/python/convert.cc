#include "python/convert.h"

#include <algorithm>
#include <limits>

#include "python/errors.h"

namespace orvane::python {
namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// The most items reserved up front from a sequence's reported length.
constexpr Py_ssize_t kMaxReservedItems = 4096;

bool convert_i64(PyObject* obj, int64_t& out) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return false;
  const long long value = PyLong_AsLongLong(index);
  Py_DECREF(index);
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

template <class T>
bool convert_ranged(PyObject* obj, T& out) {
  int64_t value = 0;
  if (!convert_i64(obj, value)) return false;
  if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return false;
  }
  out = static_cast<T>(value);
  return true;
}

// A NumPy boolean scalar: its type comes from the module "numpy" and is named "bool_" (NumPy 1)
// or "bool" (NumPy 2). Looked up by name so that NumPy need not be imported for this.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  bool result = false;
  PyObject* module = PyObject_GetAttrString(type, "__module__");
  if (module != nullptr && PyUnicode_Check(module) &&
      PyUnicode_CompareWithASCIIString(module, "numpy") == 0) {
    PyObject* name = PyObject_GetAttrString(type, "__name__");
    if (name != nullptr && PyUnicode_Check(name)) {
      result = PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
               PyUnicode_CompareWithASCIIString(name, "bool") == 0;
    }
    Py_XDECREF(name);
  }
  Py_XDECREF(module);
  PyErr_Clear();
  return result;
}

// Adds the note "argument '{name}' is out of range" to an exception (shown under its message
// in a traceback); where notes are not supported, or adding one fails, the exception is left as
// it is. Called with no exception set.
void add_argument_note(PyObject* exception, const char* name) {
  PyObject* note = PyUnicode_FromFormat("argument '%s' is out of range", name);
  PyObject* result =
      note == nullptr ? nullptr : PyObject_CallMethod(exception, "add_note", "O", note);
  Py_XDECREF(note);
  Py_XDECREF(result);
  PyErr_Clear();
}

// collections.abc.Sequence, imported on first need and kept.
PyObject* abc_sequence() {
  static PyObject* sequence = nullptr;
  if (sequence == nullptr) {
    PyObject* module = PyImport_ImportModule("collections.abc");
    if (module == nullptr) return nullptr;
    sequence = PyObject_GetAttrString(module, "Sequence");
    Py_DECREF(module);
  }
  return sequence;
}

template <class T>
bool convert_list(PyObject* obj, std::vector<T>& out) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be extracted into a list");
    return false;
  }
  if (!PySequence_Check(obj)) {
    PyObject* sequence = abc_sequence();
    if (sequence == nullptr) return false;
    const int is_sequence = PyObject_IsInstance(obj, sequence);
    if (is_sequence < 0) return false;
    if (is_sequence == 0) {
      raise_not_instance(obj, "Sequence");
      return false;
    }
  }
  std::vector<T> values;
  // The length is only a capacity hint: the items are what iteration yields, and a sequence
  // whose len() fails is still iterated. A len() can report anything (2**62, or far more than
  // the sequence holds), so the first reservation is capped and a longer list grows as its items
  // arrive; what is allocated never depends on the reported length beyond the cap.
  const Py_ssize_t hint = PyObject_Size(obj);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    values.reserve(static_cast<std::size_t>(std::min(hint, kMaxReservedItems)));
  }
  PyObject* iterator = PyObject_GetIter(obj);
  if (iterator == nullptr) return false;
  while (PyObject* item = PyIter_Next(iterator)) {
    T value{};
    const bool ok = convert(item, value);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(iterator);
      return false;
    }
    values.push_back(value);
  }
  Py_DECREF(iterator);
  if (PyErr_Occurred()) return false;
  out = std::move(values);
  return true;
}

}  // namespace

bool convert(PyObject* obj, double& out) {
  if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool convert(PyObject* obj, uint64_t& out) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool convert(PyObject* obj, int64_t& out) { return convert_i64(obj, out); }

bool convert(PyObject* obj, uint32_t& out) { return convert_ranged(obj, out); }
bool convert(PyObject* obj, uint8_t& out) { return convert_ranged(obj, out); }
bool convert(PyObject* obj, int8_t& out) { return convert_ranged(obj, out); }

bool convert(PyObject* obj, bool& out) {
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  if (is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  raise_not_instance(obj, "bool");
  return false;
}

bool convert(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    raise_not_instance(obj, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);  // fails on lone surrogates
  if (text == nullptr) return false;
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

bool convert(PyObject* obj, std::vector<double>& out) { return convert_list(obj, out); }
bool convert(PyObject* obj, std::vector<int8_t>& out) { return convert_list(obj, out); }
bool convert(PyObject* obj, std::vector<uint8_t>& out) { return convert_list(obj, out); }
bool convert(PyObject* obj, std::vector<uint32_t>& out) { return convert_list(obj, out); }
bool convert(PyObject* obj, std::vector<uint64_t>& out) { return convert_list(obj, out); }

bool convert(PyObject* obj, std::vector<bool>& out) { return convert_list(obj, out); }

bool convert_seed(PyObject* obj, uint64_t& out) {
  if (obj == Py_None) {
    out = 0;
    return true;
  }
  return convert(obj, out);
}

bool convert_byte_mask(PyObject* obj, std::vector<uint8_t>& out) {
  if (PyBytes_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
    out.assign(data, data + PyBytes_GET_SIZE(obj));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
    out.assign(data, data + PyByteArray_GET_SIZE(obj));
    return true;
  }
  return convert(obj, out);
}

void name_failed_argument(const char* name) {
  PyObject* original = take_raised_exception();
  if (original == nullptr) return;
  // Only a plain TypeError is renamed; OverflowError and every other kind reach the caller as
  // they are, an OverflowError with a note naming the argument (its type and message stay).
  if (Py_TYPE(original) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    if (PyErr_GivenExceptionMatches(original, PyExc_OverflowError)) {
      add_argument_note(original, name);
    }
    restore_raised_exception(original);
    return;
  }
  PyObject* message = PyObject_Str(original);
  PyObject* cause = PyException_GetCause(original);
  Py_DECREF(original);
  if (message == nullptr) {
    Py_XDECREF(cause);
    return;  // the error of str() stays set
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, message);
  Py_DECREF(message);
  if (cause != nullptr) {
    PyObject* renamed = take_raised_exception();
    PyException_SetCause(renamed, cause);  // steals cause
    restore_raised_exception(renamed);
  }
}

}  // namespace orvane::python
