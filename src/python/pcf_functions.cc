#include "python/pcf_functions.h"

#include "python/binder.h"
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

// The bodies arrive with the feature-engineering layer; until then a call binds its arguments
// and says plainly that the function is not there yet.
PyObject* bind_then_not_available(const ParamTable& params, const char* name, PyObject* const* args,
                                  Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[7];
    if (!params.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) return nullptr;
    return raise_status(Status::not_available(name));
  });
}

PyObject* pcf_hash_keys(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return bind_then_not_available(kHashKeysParams, "pcf_hash_keys", args, nargsf, kwnames);
}

PyObject* pcf_posterior_apply(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
  return bind_then_not_available(kPosteriorApplyParams, "pcf_posterior_apply", args, nargsf,
                                 kwnames);
}

PyObject* pcf_posterior_oof_apply(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                  PyObject* kwnames) {
  return bind_then_not_available(kPosteriorOofApplyParams, "pcf_posterior_oof_apply", args, nargsf,
                                 kwnames);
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
