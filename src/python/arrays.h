// NumPy float64 arrays in, native vectors out.
//
// The training and prediction entry points accept float64 arrays of any memory layout (C
// order, Fortran order, strided views) and copy them: the caller's array is never written and
// no reference to it is kept, so the interpreter lock can be released afterwards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/scratch_buffer.h"

namespace orvane::python {

// Loads NumPy's C API; false with a Python error set when NumPy cannot be imported.
bool import_numpy();

// A row-major copy: value (r, c) at r x n_cols + c.
struct F64Matrix {
  FillLaterVector<double> values;
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
};

// Whether obj is a NumPy array (ndarray or subclass) with ndim dimensions whose elements are
// native float64 (the byte order included).
bool is_f64_array(PyObject* obj, int ndim);

// The length of dimension d of an array that passed is_f64_array.
std::size_t array_dim(PyObject* obj, int d);

// Whether obj is a two-dimensional float64 array; otherwise raises the TypeError of
// extract_f64_matrix.
bool check_f64_matrix(PyObject* obj);

// Copies a two-dimensional float64 array. Otherwise raises TypeError
// "'{}' object is not an instance of 'ndarray'" naming obj's type. On the pool, large arrays are
// copied in parallel on the current pool (the interpreter lock stays held, so the array cannot
// change meanwhile).
enum class MatrixCopy : uint8_t { kOnCaller, kOnPool };
bool extract_f64_matrix(PyObject* obj, F64Matrix& out, MatrixCopy where = MatrixCopy::kOnCaller);

// Copies a one-dimensional float64 array, in index order; TypeError as above otherwise.
bool extract_f64_vector(PyObject* obj, std::vector<double>& out);

// A new one-dimensional float64 array that takes over the vector's buffer (no copy).
PyObject* f64_array_from(std::vector<double>&& values);

// Whether obj is a one-dimensional array of native 64-bit signed integers (int64 or any type
// NumPy deems the same, such as longlong); otherwise raises TypeError
// "'{}' object is not an instance of 'ndarray'" naming obj's type.
bool check_i64_vector(PyObject* obj);

// Where the elements of an array that passed one of the checks above live: dims[d] elements
// along dimension d, strides[d] bytes apart (unused dimensions 0). Read it only after every
// other argument has been converted: a conversion runs Python code, which may resize an array.
struct ArrayLayout {
  const char* data = nullptr;
  std::size_t dims[2] = {0, 0};
  std::ptrdiff_t strides[2] = {0, 0};
  // Whether the elements form one aligned block in index order (every empty array does).
  bool contiguous = true;
};
ArrayLayout array_layout(PyObject* obj);

// A new one-dimensional int64 array that takes over the vector's buffer (no copy).
PyObject* i64_array_from(std::vector<int64_t>&& values);

// A new row-major (rows, cols) float64 array that takes over a buffer of rows x cols values.
PyObject* vec_to_numpy_2d(std::size_t rows, std::size_t cols, std::vector<double>&& values);

}  // namespace orvane::python
