#include "python/pcf_functions.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "features/pcf_keys.h"
#include "features/pcf_posterior.h"
#include "python/arrays.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/errors.h"

namespace orvane::python {
namespace {

const ParamTable kHashKeysParams("pcf_hash_keys()", {"x", "cols", "hash_bins"}, 3);
const ParamTable kPosteriorApplyParams("pcf_posterior_apply()",
                                       {"keys_fit", "y_fit", "keys_apply", "n_classes", "alpha",
                                        "global_prior"},
                                       6);
const ParamTable kPosteriorOofApplyParams("pcf_posterior_oof_apply()",
                                          {"keys_fit", "y_fit", "fold_ids", "keys_apply",
                                           "n_classes", "alpha", "global_prior"},
                                          7);

// Each function converts its arguments one by one in signature order, naming the parameter in
// a TypeError. The arrays are read in place, not copied, with the interpreter lock held
// throughout. Converting a later argument runs Python code (__index__, __float__, iteration),
// which can resize an array or change its dtype in place; so the arrays are checked again once
// every argument is converted, and only then looked at. From there on no Python code runs until
// the result is made.

bool f64_matrix_argument(const char* name, PyObject* obj) {
  if (check_f64_matrix(obj)) return true;
  name_failed_argument(name);
  return false;
}

bool i64_vector_argument(const char* name, PyObject* obj) {
  if (check_i64_vector(obj)) return true;
  name_failed_argument(name);
  return false;
}

// The int64 vectors that lead a posterior function's arguments, checked in order.
template <std::size_t N>
bool key_arrays(PyObject* const* a, const std::array<const char*, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (!i64_vector_argument(names[i], a[i])) return false;
  }
  return true;
}

constexpr std::array<const char*, 3> kApplyArrays = {"keys_fit", "y_fit", "keys_apply"};
constexpr std::array<const char*, 4> kOofArrays = {"keys_fit", "y_fit", "fold_ids", "keys_apply"};

StridedMatrixView matrix_view(PyObject* obj) {
  const ArrayLayout layout = array_layout(obj);
  return {layout.data, layout.dims[0], layout.dims[1], layout.strides[0], layout.strides[1]};
}

KeyVectorView key_vector_view(PyObject* obj) {
  const ArrayLayout layout = array_layout(obj);
  // A vector that is not one aligned block is never read: the computation refuses it first.
  return {layout.contiguous ? reinterpret_cast<const int64_t*>(layout.data) : nullptr,
          layout.dims[0], layout.contiguous};
}

// A result array that NumPy could not create: exhausted memory stays a MemoryError, anything
// else is a fault of ours.
PyObject* checked_result(PyObject* array) {
  if (array != nullptr || PyErr_ExceptionMatches(PyExc_MemoryError)) return array;
  PyObject* exception = take_raised_exception();
  PyObject* text = exception == nullptr ? nullptr : PyObject_Str(exception);
  Py_XDECREF(exception);
  const char* message = text == nullptr ? nullptr : PyUnicode_AsUTF8(text);
  PyErr_Clear();
  raise_internal_fault(message != nullptr ? message : "could not create a result array");
  Py_XDECREF(text);
  return nullptr;
}

PyObject* posterior_array(PcfMatrix&& m) {
  return checked_result(vec_to_numpy_2d(m.n_rows, m.n_cols, std::move(m.values)));
}

PyObject* pcf_hash_keys(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!kHashKeysParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) return nullptr;
    std::vector<uint64_t> cols;
    int64_t hash_bins = 0;
    if (!f64_matrix_argument("x", a[0]) || !convert_argument("cols", a[1], cols) ||
        !convert_argument("hash_bins", a[2], hash_bins) || !f64_matrix_argument("x", a[0])) {
      return nullptr;
    }
    Result<std::vector<int64_t>> keys = orvane::pcf_hash_keys(matrix_view(a[0]), cols, hash_bins);
    if (!keys) return raise_status(keys.status());
    return checked_result(i64_array_from(std::move(keys).value()));
  });
}

// The arguments the two posterior functions share, in their signature order after the arrays.
struct ClassArguments {
  uint64_t n_classes = 0;
  double alpha = 0.0;
  std::vector<double> global_prior;

  bool convert(PyObject* const* a) {
    return convert_argument("n_classes", a[0], n_classes) &&
           convert_argument("alpha", a[1], alpha) &&
           convert_argument("global_prior", a[2], global_prior);
  }
};

PyObject* pcf_posterior_apply(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[6];
    if (!kPosteriorApplyParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) {
      return nullptr;
    }
    ClassArguments rest;
    if (!key_arrays(a, kApplyArrays) || !rest.convert(a + 3) || !key_arrays(a, kApplyArrays)) {
      return nullptr;
    }
    Result<PcfMatrix> rows = orvane::pcf_posterior_apply(
        key_vector_view(a[0]), key_vector_view(a[1]), key_vector_view(a[2]), rest.n_classes,
        rest.global_prior, rest.alpha);
    if (!rows) return raise_status(rows.status());
    return posterior_array(std::move(rows).value());
  });
}

PyObject* pcf_posterior_oof_apply(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[7];
    if (!kPosteriorOofApplyParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) {
      return nullptr;
    }
    ClassArguments rest;
    if (!key_arrays(a, kOofArrays) || !rest.convert(a + 4) || !key_arrays(a, kOofArrays)) {
      return nullptr;
    }
    Result<PcfOofMatrices> result =
        pcf_posterior_oof(key_vector_view(a[0]), key_vector_view(a[1]), key_vector_view(a[2]),
                          key_vector_view(a[3]), rest.n_classes, rest.global_prior, rest.alpha);
    if (!result) return raise_status(result.status());
    PyObject* out_of_fold = posterior_array(std::move(result->out_of_fold));
    if (out_of_fold == nullptr) return nullptr;
    PyObject* apply = posterior_array(std::move(result->apply));
    if (apply == nullptr) {
      Py_DECREF(out_of_fold);
      return nullptr;
    }
    PyObject* pair = PyTuple_Pack(2, out_of_fold, apply);
    Py_DECREF(out_of_fold);
    Py_DECREF(apply);
    return pair;
  });
}

template <class F>
PyCFunction as_cfunction(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef defs[] = {
    {"pcf_hash_keys", as_cfunction(pcf_hash_keys), METH_FASTCALL | METH_KEYWORDS,
     "pcf_hash_keys(x, cols, hash_bins)\n--\n\n"},
    {"pcf_posterior_apply", as_cfunction(pcf_posterior_apply), METH_FASTCALL | METH_KEYWORDS,
     "pcf_posterior_apply(keys_fit, y_fit, keys_apply, n_classes, alpha, global_prior)\n--\n\n"},
    {"pcf_posterior_oof_apply", as_cfunction(pcf_posterior_oof_apply),
     METH_FASTCALL | METH_KEYWORDS,
     "pcf_posterior_oof_apply(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, "
     "global_prior)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* pcf_function_defs() { return defs; }

}  // namespace orvane::python
