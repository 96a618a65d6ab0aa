// Binding the arguments of a call to the parameters of an entry point.
//
// Every parameter of every entry point is positional-or-keyword; none is positional-only or
// keyword-only and there is no catch-all. One parameter table per entry point drives one
// binder over the vectorcall form of the arguments (an array of positional values followed by
// keyword values, with a tuple of the keyword names).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::python {

class ParamTable {
 public:
  // display_name names the entry point in binding errors, e.g. "OrvaneModel.fit()".
  ParamTable(std::string display_name, std::vector<std::string> names, std::size_t n_required);

  std::size_t size() const { return names_.size(); }
  const std::string& name(std::size_t i) const { return names_[i]; }
  const char* c_name(std::size_t i) const { return names_[i].c_str(); }
  std::size_t n_required() const { return n_required_; }
  const std::string& display_name() const { return display_name_; }

  // Matches the arguments to the parameters: slots[i] receives a borrowed reference to the value
  // of parameter i, or nullptr when it was not given. On failure sets TypeError with the
  // interpreter's usual wording and returns false.
  bool bind(PyObject* const* args, std::size_t nargsf, PyObject* kwnames, PyObject** slots) const;

 private:
  // Index of the parameter named by a keyword, or -1.
  Py_ssize_t find(PyObject* keyword) const;

  std::string display_name_;
  std::vector<std::string> names_;
  std::size_t n_required_;
  // The names as interned str objects, made on first use: keywords written in Python code are
  // interned, so most lookups end at a pointer comparison.
  mutable std::vector<PyObject*> interned_;
};

// Calls a vectorcall entry point with arguments given as a tuple and a dict (the form tp_new
// receives).
PyObject* call_with_tuple_and_dict(vectorcallfunc function, PyObject* callable, PyObject* args,
                                   PyObject* kwargs);

}  // namespace orvane::python
