/*
 * Matches call arguments to an entry point's named parameters and raises TypeError when they do
 * not fit. bind places positional values first, then resolves each keyword through find, and last
 * looks for required parameters still empty. call_with_tuple_and_dict serves callers holding a
 * tuple and a dict: it lays them out in vectorcall form and calls the given function. The slots
 * hold borrowed references, so they are good only while the caller's arguments live.
 */
#include "python/binder.h"

#include <utility>

namespace orvane::python {
namespace {

const char* was_or_were(std::size_t n) { return n == 1 ? "was" : "were"; }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's own list of missing names.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) text += ',';
      text += i + 1 == names.size() ? " and " : " ";
    }
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

}  // namespace

// The required parameters must be the first n_required names, because bind looks for missing ones
// only in that leading range.
ParamTable::ParamTable(std::string display_name, std::vector<std::string> names,
                       std::size_t n_required)
    : display_name_(std::move(display_name)), names_(std::move(names)), n_required_(n_required) {}

Py_ssize_t ParamTable::find(PyObject* keyword) const {
  if (interned_.empty()) {
    std::vector<PyObject*> made;
    made.reserve(names_.size());
    for (const std::string& name : names_) {
      PyObject* text = PyUnicode_InternFromString(name.c_str());
      if (text == nullptr) {
        // Keep going by the slow comparison below.
        PyErr_Clear();
        for (PyObject* m : made) Py_DECREF(m);
        // Leaving the list empty means the cache stays unfilled, so the next lookup tries to build
        // it again.
        made.clear();
        break;
      }
      made.push_back(text);
    }
    // Kept for the life of the process, like the tables themselves.
    interned_ = std::move(made);
  }
  // A miss here does not prove the keyword unknown: a str built at run time may hold the same text
  // without being the interned object, so the text is compared below.
  for (std::size_t i = 0; i < interned_.size(); ++i) {
    if (interned_[i] == keyword) return static_cast<Py_ssize_t>(i);
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(keyword, &size);
  if (text == nullptr) {
    // Text that cannot be encoded, such as a lone surrogate, matches no parameter; clearing the
    // error lets bind report an unexpected keyword instead.
    PyErr_Clear();
    return -1;
  }
  const std::string_view wanted(text, static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == wanted) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

bool ParamTable::bind(PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
                      PyObject** slots) const {
  const std::size_t n_params = names_.size();
  // The count may carry the vectorcall offset flag in its top bit, which PyVectorcall_NARGS
  // strips.
  const std::size_t n_positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  // A null slot means "not given" to the duplicate and missing checks below and to the caller, so
  // the caller's array needs one entry per parameter and no prior setup.
  for (std::size_t i = 0; i < n_params; ++i) slots[i] = nullptr;

  if (n_positional > n_params) {
    if (n_required_ == n_params) {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given",
                   display_name_.c_str(), n_params, n_positional, was_or_were(n_positional));
    } else {
      PyErr_Format(
          PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given",
          display_name_.c_str(), n_required_, n_params, n_positional, was_or_were(n_positional));
    }
    return false;
  }
  for (std::size_t i = 0; i < n_positional; ++i) slots[i] = args[i];

  const Py_ssize_t n_keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < n_keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    const Py_ssize_t index = find(keyword);
    if (index < 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                   display_name_.c_str(), keyword);
      return false;
    }
    // The slot may have been filled by position or by an earlier keyword: with first parameter a,
    // the call f(1, a=2) stops here.
    if (slots[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                   display_name_.c_str(), names_[static_cast<std::size_t>(index)].c_str());
      return false;
    }
    // Keyword values follow the positional ones in args: after 2 positional values, the first
    // keyword's value is args[2].
    slots[index] = args[n_positional + static_cast<std::size_t>(k)];
  }

  // All absent names are gathered before raising, so one error lists them together. Absent
  // optional parameters simply stay null.
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < n_required_; ++i) {
    if (slots[i] == nullptr) missing.push_back(names_[i]);
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s",
                 display_name_.c_str(), missing.size(),
                 missing.size() == 1 ? "argument" : "arguments", quoted_list(missing).c_str());
    return false;
  }
  return true;
}

PyObject* call_with_tuple_and_dict(vectorcallfunc function, PyObject* callable, PyObject* args,
                                   PyObject* kwargs) {
  const Py_ssize_t n_positional = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  const Py_ssize_t n_keywords = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
  std::vector<PyObject*> values;
  // Reserving the full size before any reference is taken means the push_backs below cannot
  // reallocate, and so cannot throw with references held.
  values.reserve(static_cast<std::size_t>(n_positional + n_keywords));
  for (Py_ssize_t i = 0; i < n_positional; ++i) values.push_back(PyTuple_GET_ITEM(args, i));
  PyObject* kwnames = nullptr;
  if (n_keywords > 0) {
    kwnames = PyTuple_New(n_keywords);
    if (kwnames == nullptr) return nullptr;
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t k = 0;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      Py_INCREF(key);
      // The tuple takes over the reference added above and drops it when kwnames is released.
      // Filling names and values in the same pass keeps name k paired with values[n_positional +
      // k].
      PyTuple_SET_ITEM(kwnames, k++, key);
      // Held for the call: a conversion that runs Python code could change the dict.
      Py_INCREF(value);
      values.push_back(value);
    }
  }
  PyObject* result =
      function(callable, values.data(), static_cast<std::size_t>(n_positional), kwnames);
  // Only keyword values were given an extra reference; the positional ones are borrowed from args,
  // so the loop starts after them.
  for (std::size_t i = static_cast<std::size_t>(n_positional); i < values.size(); ++i) {
    Py_DECREF(values[i]);
  }
  Py_XDECREF(kwnames);
  return result;
}

}  // namespace orvane::python
