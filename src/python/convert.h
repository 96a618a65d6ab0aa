// Converters from Python objects to native values, one per parameter kind.
//
// Each returns true on success and false with a Python exception set. The rules:
// - float: a float directly, anything else through the interpreter's float conversion
//   (int, NumPy scalars, __float__, __index__);
// - unsigned 64-bit: the index conversion (__index__, so a float is a TypeError), then a negative
//   or too large value is an OverflowError;
// - signed 64-bit: the index conversion, then a value outside the type is an OverflowError;
// - unsigned 8-bit / signed 8-bit / unsigned 32-bit: signed 64-bit conversion, then a value
//   outside the type raises OverflowError "out of range integral type conversion attempted";
// - bool: only True, False and NumPy booleans; integers are refused, so that a 0/1 meant for a
//   count is never taken silently as a switch;
// - str: a str (or subclass), copied as UTF-8;
// - lists: any sequence but str (a string given for a list is nearly always a mistake), elements
//   taken by iteration and converted one by one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::python {

bool convert(PyObject* obj, double& out);
bool convert(PyObject* obj, uint64_t& out);
bool convert(PyObject* obj, int64_t& out);
bool convert(PyObject* obj, uint32_t& out);
bool convert(PyObject* obj, uint8_t& out);
bool convert(PyObject* obj, int8_t& out);
bool convert(PyObject* obj, bool& out);
bool convert(PyObject* obj, std::string& out);
bool convert(PyObject* obj, std::vector<double>& out);
bool convert(PyObject* obj, std::vector<bool>& out);
bool convert(PyObject* obj, std::vector<int8_t>& out);
bool convert(PyObject* obj, std::vector<uint8_t>& out);
bool convert(PyObject* obj, std::vector<uint32_t>& out);
bool convert(PyObject* obj, std::vector<uint64_t>& out);

// An unsigned 64-bit integer or None (stored as 0).
bool convert_seed(PyObject* obj, uint64_t& out);

// Bytes taken from a bytes or bytearray object as they are, any other sequence by the list
// rules with elements 0..255.
bool convert_byte_mask(PyObject* obj, std::vector<uint8_t>& out);

// After a failed conversion of the named parameter: a TypeError is replaced by TypeError
// "argument '{}': {}" carrying over the original's cause; any other error is left as it is.
void name_failed_argument(const char* name);

// Converts the value of a named parameter, naming it in a TypeError.
template <class T>
bool convert_argument(const char* name, PyObject* obj, T& out) {
  if (convert(obj, out)) return true;
  name_failed_argument(name);
  return false;
}

}  // namespace orvane::python
