// The two classes' instance layouts and the steps every entry point shares: check the
// instance, take the borrow of the method table, run the body.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "model/dataset.h"
#include "model/predict.h"
#include "python/borrow.h"
#include "python/errors.h"
#include "record/model.h"

namespace orvane::python {

// An OrvaneModel instance: the object header, the borrow counter and the model record, which
// the instance owns by value for its whole life, and the model's prepared prediction, kept
// between predict calls. Instances hold no Python references.
struct ModelObject {
  PyObject_HEAD BorrowFlag borrow;
  OrvaneModel model;
  PredictionCache prediction_cache;
};

// An OrvaneDataset instance, shaped the same way around the dataset record.
struct DatasetObject {
  PyObject_HEAD BorrowFlag borrow;
  OrvaneDataset dataset;
};

// A class of this module from its slots: instances of exactly `basic_size` bytes (no instance
// dictionary, no weak-reference slot, no subclassing), and calls of the class going straight to
// `construct` in vectorcall form instead of through a tuple and a dict, since hyper-parameter
// searches construct thousands of objects. nullptr with the internal-fault exception
// "An error occurred while initializing class {}" set when it cannot be created.
PyTypeObject* create_class(const char* qualified_name, const char* class_name, int basic_size,
                           PyType_Slot* slots, vectorcallfunc construct);

// The class objects, created on first need and kept for the life of the process. nullptr with
// the internal-fault exception set when a class cannot be created.
PyTypeObject* model_type();
PyTypeObject* dataset_type();

// A new OrvaneModel instance owning the record; nullptr with an error set (the record is then
// dropped).
PyObject* new_model_object(OrvaneModel&& model);

// obj as an instance of the class (exact type or subclass), else TypeError
// "'{}' object is not an instance of '{}'".
template <class Object>
Object* downcast(PyObject* obj, PyTypeObject* type, const char* class_name) {
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(obj, type)) {
    raise_not_instance(obj, class_name);
    return nullptr;
  }
  return reinterpret_cast<Object*>(obj);
}

inline ModelObject* downcast_model(PyObject* obj) {
  return downcast<ModelObject>(obj, model_type(), "OrvaneModel");
}

inline DatasetObject* downcast_dataset(PyObject* obj) {
  return downcast<DatasetObject>(obj, dataset_type(), "OrvaneDataset");
}

// Checks self, holds the borrow for the whole body(instance) and releases it on every exit
// path. The model changes only under an exclusive borrow, so taking one drops the prepared
// prediction: no prediction can be using it then, and the next one prepares the model as it
// is after the change.
template <BorrowMode Mode, class Body>
PyObject* with_model_object(PyObject* self, Body&& body) {
  ModelObject* object = downcast_model(self);
  if (object == nullptr) return nullptr;
  BorrowGuard borrow(object->borrow, Mode);
  if (!borrow.held()) return raise_status(borrow.conflict());
  if constexpr (Mode == BorrowMode::kExclusive) object->prediction_cache.clear();
  return body(*object);
}

// The same for bodies that need only the model record.
template <BorrowMode Mode, class Body>
PyObject* with_model(PyObject* self, Body&& body) {
  return with_model_object<Mode>(self, [&](ModelObject& object) { return body(object.model); });
}

template <BorrowMode Mode, class Body>
PyObject* with_dataset(PyObject* self, Body&& body) {
  DatasetObject* object = downcast_dataset(self);
  if (object == nullptr) return nullptr;
  BorrowGuard borrow(object->borrow, Mode);
  if (!borrow.held()) return raise_status(borrow.conflict());
  return body(object->dataset);
}

}  // namespace orvane::python
