// orvane_testhooks: a module built only for the test suite. It runs bodies through the
// binding kit's boundary that no public entry point can provoke on purpose: a broken invariant
// (also one thrown inside a pool task), an exhausted allocation, and every error kind a body can
// return.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <new>
#include <string>

#include "../../cpp/testing/model_fixture.h"
#include "persist/model_file.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "python/errors.h"

namespace {

using orvane::ErrorKind;
using orvane::InternalFault;
using orvane::Status;
using orvane::python::guarded;

PyObject* internal_fault(PyObject*, PyObject* args) {
  const char* message = nullptr;
  if (!PyArg_ParseTuple(args, "s", &message)) return nullptr;
  return guarded([&]() -> PyObject* { throw InternalFault(message); });
}

PyObject* internal_fault_in_pool(PyObject*, PyObject* args) {
  const char* message = nullptr;
  if (!PyArg_ParseTuple(args, "s", &message)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto pool = orvane::ThreadPool::create(4);
    if (!pool) return orvane::python::raise_status(pool.status());
    (*pool)->install([&] {
      orvane::parallel_for(64, 1, [&](std::size_t i) {
        if (i == 37) orvane::throw_internal_fault(message);
      });
    });
    Py_RETURN_NONE;
  });
}

PyObject* allocation_failure(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* { throw std::bad_alloc(); });
}

PyObject* error_status(PyObject*, PyObject* args) {
  const char* kind = nullptr;
  const char* message = nullptr;
  if (!PyArg_ParseTuple(args, "ss", &kind, &message)) return nullptr;
  struct Named {
    const char* name;
    ErrorKind kind;
  };
  static const Named kinds[] = {
      {"value", ErrorKind::kValue},
      {"type", ErrorKind::kType},
      {"overflow", ErrorKind::kOverflow},
      {"runtime", ErrorKind::kRuntime},
      {"io", ErrorKind::kIo},
      {"memory", ErrorKind::kMemory},
  };
  for (const Named& named : kinds) {
    if (std::strcmp(named.name, kind) == 0) {
      return guarded(
          [&]() -> PyObject* { return orvane::python::raise_status(Status(named.kind, message)); });
    }
  }
  PyErr_Format(PyExc_ValueError, "unknown error kind %s", kind);
  return nullptr;
}

// The model-file text of a model trained by hand (the C++ tests' fixture): a trained model for
// the Python tests of save_model and load_model while fitting is not available to them.
PyObject* example_model_text(PyObject*, PyObject* args) {
  unsigned long long seed = 0;
  const char* task = nullptr;
  if (!PyArg_ParseTuple(args, "Ks", &seed, &task)) return nullptr;
  return guarded([&]() -> PyObject* {
    const orvane::test_models::TrainedModel fx =
        orvane::test_models::make_trained_model(seed, task, 120, 1, 4);
    orvane::Result<std::string> text = orvane::compose_model_text(fx.model);
    if (!text) return orvane::python::raise_status(text.status());
    return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
  });
}

PyMethodDef hook_methods[] = {
    {"example_model_text", example_model_text, METH_VARARGS, nullptr},
    {"internal_fault", internal_fault, METH_VARARGS, nullptr},
    {"internal_fault_in_pool", internal_fault_in_pool, METH_VARARGS, nullptr},
    {"allocation_failure", allocation_failure, METH_NOARGS, nullptr},
    {"error_status", error_status, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef hooks_def = {
    PyModuleDef_HEAD_INIT,
    "orvane_testhooks",
    nullptr,
    0,
    hook_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_orvane_testhooks(void) { return PyModule_Create(&hooks_def); }
