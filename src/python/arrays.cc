/*
 * Moves numeric data between NumPy arrays and native vectors. Incoming arrays are checked for
 * rank, element type and byte order, then either copied into row-major storage or described in
 * place by pointer and strides. Outgoing vectors are not copied: one shared helper hands their
 * buffer to a new array through a capsule. import_numpy must succeed before anything else here
 * runs, because the PyArray calls go through the function table it loads.
 */
#define ORVANE_NUMPY_API_OWNER
#include "python/arrays.h"

#include <cstring>

#include "platform/parallel_fill.h"
#include "python/errors.h"
#include "python/numpy_api.h"

namespace orvane::python {
namespace {

// Reads element i of a strided run without assuming alignment: views of byte buffers need not
// be aligned to 8 bytes.
inline double read_f64(const char* base, npy_intp offset) {
  double value;
  std::memcpy(&value, base + offset, sizeof value);
  return value;
}

}  // namespace

bool import_numpy() { return _import_array() >= 0; }

bool is_f64_array(PyObject* obj, int ndim) {
  // This test has to come first, since the casts and field reads below are valid only for a real
  // array object.
  if (!PyArray_Check(obj)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  // A byte-swapped float64 array has the same type number as a native one, so byte order is tested
  // separately. Alignment and contiguity are not required, which is why the copy loops go through
  // read_f64.
  return PyArray_NDIM(array) == ndim && PyArray_TYPE(array) == NPY_DOUBLE &&
         PyArray_ISNOTSWAPPED(array);
}

std::size_t array_dim(PyObject* obj, int d) {
  // Nothing is checked here: obj must be an array and d must be below its number of dimensions.
  return static_cast<std::size_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(obj), d));
}

bool check_f64_matrix(PyObject* obj) {
  if (is_f64_array(obj, 2)) return true;
  raise_not_instance(obj, "ndarray");
  return false;
}

bool extract_f64_matrix(PyObject* obj, F64Matrix& out, MatrixCopy where) {
  if (!check_f64_matrix(obj)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  const npy_intp n_rows = PyArray_DIM(array, 0);
  const npy_intp n_cols = PyArray_DIM(array, 1);
  // Filled locally and moved into out at the end, so out keeps its old contents if the argument is
  // rejected or the allocation fails.
  F64Matrix copy;
  copy.n_rows = static_cast<std::size_t>(n_rows);
  copy.n_cols = static_cast<std::size_t>(n_cols);
  copy.values.resize(copy.n_rows * copy.n_cols);
  const char* data = static_cast<const char*>(PyArray_DATA(array));
  if (PyArray_IS_C_CONTIGUOUS(array)) {
    const std::size_t total = copy.values.size();
    if (where == MatrixCopy::kOnPool) {
      // As bytes: the array's data need not be aligned for doubles.
      parallel_copy(std::span<const char>(data, total * sizeof(double)),
                    reinterpret_cast<char*>(copy.values.data()));
    } else if (total > 0) {
      // The guard on total matters because an empty vector's data() may be null, which memcpy does
      // not allow even for zero bytes.
      std::memcpy(copy.values.data(), data, total * sizeof(double));
    }
  } else {
    // Strides are in bytes and may be negative. In a 2 x 3 Fortran-order array they are 8 and 16,
    // so element (1, 2) is read at offset 8 + 32 = 40 and lands in dst slot 5.
    const npy_intp row_stride = PyArray_STRIDE(array, 0);
    const npy_intp col_stride = PyArray_STRIDE(array, 1);
    double* dst = copy.values.data();
    for (npy_intp r = 0; r < n_rows; ++r) {
      const char* row = data + r * row_stride;
      for (npy_intp c = 0; c < n_cols; ++c) *dst++ = read_f64(row, c * col_stride);
    }
  }
  out = std::move(copy);
  return true;
}

bool extract_f64_vector(PyObject* obj, std::vector<double>& out) {
  if (!is_f64_array(obj, 1)) {
    raise_not_instance(obj, "ndarray");
    return false;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  const npy_intp n = PyArray_DIM(array, 0);
  const npy_intp stride = PyArray_STRIDE(array, 0);
  const char* data = static_cast<const char*>(PyArray_DATA(array));
  std::vector<double> copy(static_cast<std::size_t>(n));
  // A reversed view has stride -8 and a data pointer at its first logical element, so i = 2 reads
  // 16 bytes before it; the signed npy_intp product keeps that offset negative.
  for (npy_intp i = 0; i < n; ++i) copy[static_cast<std::size_t>(i)] = read_f64(data, i * stride);
  out = std::move(copy);
  return true;
}

namespace {

// A new array of the given shape over the vector's buffer: the vector moves to the heap and a
// capsule owns it; the array keeps the capsule as its base, so the buffer lives exactly as long
// as the array.
template <class T>
PyObject* array_over(std::vector<T>&& values, int ndim, npy_intp* dims, int typenum) {
  auto* owned = new std::vector<T>(std::move(values));
  // The capsule has no name, and PyCapsule_GetPointer must be given the same null name or it fails
  // instead of returning the vector.
  PyObject* capsule = PyCapsule_New(owned, nullptr, [](PyObject* cap) {
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(cap, nullptr));
  });
  if (capsule == nullptr) {
    delete owned;
    return nullptr;
  }
  // NumPy does not take ownership of memory passed in this way, so the array needs the capsule as
  // its base to keep the buffer alive.
  PyObject* array = PyArray_SimpleNewFromData(ndim, dims, typenum, owned->data());
  if (array == nullptr) {
    Py_DECREF(capsule);
    return nullptr;
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) < 0) {
    Py_DECREF(array);  // the base was not taken: the capsule is still ours to drop
    Py_DECREF(capsule);
    return nullptr;
  }
  return array;
}

}  // namespace

PyObject* f64_array_from(std::vector<double>&& values) {
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  return array_over(std::move(values), 1, dims, NPY_DOUBLE);
}

bool check_i64_vector(PyObject* obj) {
  if (PyArray_Check(obj)) {
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    // The 64-bit integer may be long or long long depending on the platform, and NumPy gives those
    // distinct type numbers, so a plain comparison with NPY_INT64 would refuse an equivalent
    // array.
    if (PyArray_NDIM(array) == 1 && PyArray_EquivTypenums(PyArray_TYPE(array), NPY_INT64) &&
        PyArray_ISNOTSWAPPED(array)) {
      return true;
    }
  }
  raise_not_instance(obj, "ndarray");
  return false;
}

ArrayLayout array_layout(PyObject* obj) {
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  ArrayLayout layout;
  layout.data = static_cast<const char*>(PyArray_DATA(array));
  const int ndim = PyArray_NDIM(array);
  // The layout has room for two dimensions; a vector fills only the first and leaves the second at
  // 0.
  for (int d = 0; d < ndim && d < 2; ++d) {
    layout.dims[d] = static_cast<std::size_t>(PyArray_DIM(array, d));
    layout.strides[d] = PyArray_STRIDE(array, d);
  }
  // Alignment is required as well, so that a reader may treat the block as a plain typed array.
  layout.contiguous =
      PyArray_SIZE(array) == 0 || (PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array));
  return layout;
}

PyObject* i64_array_from(std::vector<int64_t>&& values) {
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  return array_over(std::move(values), 1, dims, NPY_INT64);
}

PyObject* vec_to_numpy_2d(std::size_t rows, std::size_t cols, std::vector<double>&& values) {
  // The new array trusts its dims and not the vector's length: a 3 x 4 shape over 10 values would
  // let Python read past the buffer.
  ORVANE_CHECK(rows * cols == values.size(), "a result buffer does not match its shape");
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  return array_over(std::move(values), 2, dims, NPY_DOUBLE);
}

}  // namespace orvane::python
