// The OrvaneDataset class: a reusable pre-binned training matrix with read-only properties.
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "model/dataset.h"
#include "platform/format.h"
#include "python/arrays.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/objects.h"
#include "tree/binned_data.h"

namespace orvane::python {
namespace {

constexpr BorrowMode kShared = BorrowMode::kShared;

// The position of a name is its index in construct's array a: "x" is a[0], "split_pessimism" is
// a[7]. Inserting a name anywhere but at the end shifts the indices used there, and the array size
// must follow.
const ParamTable kDatasetParams("OrvaneDataset.__new__()",
                                {"x", "y", "cat_features", "num_bins", "max_cat_bins", "eval_x",
                                 "eval_y", "split_pessimism"},
                                2);

// The allocator only hands back zeroed memory and runs no C++ constructor, so the borrow flag and
// the dataset are built in place. Each member built here needs its matching destructor call in
// dataset_dealloc. If the allocation fails, the dataset has not been moved from and is destroyed
// by the caller.
PyObject* wrap_dataset(PyTypeObject* type, OrvaneDataset&& dataset) {
  PyObject* object = PyType_GenericAlloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* instance = reinterpret_cast<DatasetObject*>(object);
  new (&instance->borrow) BorrowFlag(0);
  new (&instance->dataset) OrvaneDataset(std::move(dataset));
  return object;
}

// Works on a local dataset until the last line, so any failure returns before a Python object
// exists. Option values are converted first, then x and y are checked and binned, and only then
// are the eval arrays looked at: a call with several mistakes reports the first in that order.
PyObject* construct(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[8];
    if (!kDatasetParams.bind(args, nargsf, kwnames, a)) return nullptr;
    std::vector<bool> cat_features;
    // These defaults apply when the argument is omitted, and are repeated by hand in the signature
    // at the head of kDatasetDoc; change both together.
    uint64_t num_bins = 256;
    uint64_t max_cat_bins = 0;
    double split_pessimism = 0.0;
    // Only an omitted option, left as nullptr by the binder, keeps its default. An explicit None
    // goes through the converter, so cat_features=None raises a TypeError beginning "argument
    // 'cat_features':".
    if (a[2] != nullptr && !convert_argument("cat_features", a[2], cat_features)) return nullptr;
    if (a[3] != nullptr && !convert_argument("num_bins", a[3], num_bins)) return nullptr;
    if (a[4] != nullptr && !convert_argument("max_cat_bins", a[4], max_cat_bins)) return nullptr;
    if (a[7] != nullptr && !convert_argument("split_pessimism", a[7], split_pessimism)) {
      return nullptr;
    }
    // Both arrays are checked before array_dim reads their dimensions by index.
    if (!is_f64_array(a[0], 2)) return raise_not_instance(a[0], "ndarray");
    if (!is_f64_array(a[1], 1)) return raise_not_instance(a[1], "ndarray");
    const std::size_t n_rows = array_dim(a[0], 0);
    const std::size_t n_cols = array_dim(a[0], 1);
    std::vector<double> y;
    if (!extract_f64_vector(a[1], y)) return nullptr;
    // For example, an x of 100 rows with a y of 99 entries raises "y length (99) must equal X rows
    // (100)". This comes before the copy of x, so a mismatch costs only the copy of y.
    if (y.size() != n_rows) {
      return raise_status(Status::value_error(
          format_message("y length ({}) must equal X rows ({})", y.size(), n_rows)));
    }
    // An empty list means the same as an omitted one. With 3 columns both become {false, false,
    // false}, while a list of 2 flags is refused, so past this point there is one flag per column.
    if (cat_features.empty()) {
      cat_features.assign(n_cols, false);
    } else if (cat_features.size() != n_cols) {
      return raise_status(Status::value_error(format_message(
          "cat_features length ({}) must equal X width ({})", cat_features.size(), n_cols)));
    }
    // The interpreter lock stays held throughout: the copies and the binning run on the
    // process-wide pool while this thread waits, and the arrays cannot change meanwhile.
    F64Matrix x;
    if (!extract_f64_matrix(a[0], x, MatrixCopy::kOnPool)) return nullptr;
    OrvaneDataset dataset;
    // The record has to be complete before the binning call, which receives nothing else but
    // split_pessimism. That value is passed on without being stored here. The moves leave the
    // local y and cat_features unusable from here on.
    dataset.n_rows = n_rows;
    dataset.n_features_raw = n_cols;
    dataset.num_bins = num_bins;
    dataset.max_cat_bins = max_cat_bins;
    dataset.cat_features = std::move(cat_features);
    dataset.x = std::move(x.values);
    dataset.y = std::move(y);
    bin_dataset_training_part(dataset, split_pessimism);

    // Here None and omitted are folded together, unlike for the options above, so eval_x=None with
    // eval_y left out counts as no evaluation set.
    PyObject* eval_x = a[5] == Py_None ? nullptr : a[5];
    PyObject* eval_y = a[6] == Py_None ? nullptr : a[6];
    // True when exactly one of the two is present; both or neither pass.
    if ((eval_x == nullptr) != (eval_y == nullptr)) {
      return raise_status(Status::value_error("eval_x and eval_y must be provided together"));
    }
    if (eval_x != nullptr) {
      if (!is_f64_array(eval_x, 2)) return raise_not_instance(eval_x, "ndarray");
      if (!is_f64_array(eval_y, 1)) return raise_not_instance(eval_y, "ndarray");
      const std::size_t eval_cols = array_dim(eval_x, 1);
      if (eval_cols != n_cols) {
        return raise_status(Status::value_error(
            format_message("eval_x width ({}) must equal X width ({})", eval_cols, n_cols)));
      }
      std::vector<double> ey;
      if (!extract_f64_vector(eval_y, ey)) return nullptr;
      const std::size_t n_eval = array_dim(eval_x, 0);
      if (ey.size() != n_eval) {
        return raise_status(Status::value_error(
            format_message("eval_y length ({}) must equal eval_x rows ({})", ey.size(), n_eval)));
      }
      F64Matrix ex;
      if (!extract_f64_matrix(eval_x, ex, MatrixCopy::kOnPool)) return nullptr;
      // Adds to the dataset whose training part is already binned, so it must stay after that
      // call. Both buffers are handed over rather than copied again.
      bin_dataset_eval_part(dataset, std::move(ex.values), n_eval, std::move(ey));
    }
    return wrap_dataset(reinterpret_cast<PyTypeObject*>(type), std::move(dataset));
  });
}

// The tp_new route, which receives a tuple and a dict; they are rearranged for construct, so both
// ways of calling the class share one body. The type is passed through, so a subclass gets an
// instance of its own type.
PyObject* dataset_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_with_tuple_and_dict(construct, reinterpret_cast<PyObject*>(type), args, kwargs);
}

// Undoes wrap_dataset in reverse order. The type is read first because self is gone after tp_free,
// and its reference is dropped last: an instance of a heap type owns one, and releasing it earlier
// could free the type still in use.
void dataset_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<DatasetObject*>(self)->dataset.~OrvaneDataset();
  reinterpret_cast<DatasetObject*>(self)->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// The pattern of all four getters: a shared borrow around the read, with guarded outermost so that
// a C++ exception from the access becomes a Python one.
PyObject* get_n_rows(PyObject* self, void*) {
  return guarded([&] {
    return with_dataset<kShared>(
        self, [](OrvaneDataset& dataset) { return PyLong_FromUnsignedLongLong(dataset.n_rows); });
  });
}

// Reads the count held by the bins, whereas get_n_features_raw gives the column count of the x
// that was passed in.
PyObject* get_n_features(PyObject* self, void*) {
  return guarded([&] {
    return with_dataset<kShared>(self, [](OrvaneDataset& dataset) {
      return PyLong_FromUnsignedLongLong(dataset.bins.value().n_features);
    });
  });
}

PyObject* get_n_features_raw(PyObject* self, void*) {
  return guarded([&] {
    return with_dataset<kShared>(self, [](OrvaneDataset& dataset) {
      return PyLong_FromUnsignedLongLong(dataset.n_features_raw);
    });
  });
}

PyObject* get_has_eval(PyObject* self, void*) {
  return guarded([&] {
    return with_dataset<kShared>(
        self, [](OrvaneDataset& dataset) { return PyBool_FromLong(dataset.eval.has_value()); });
  });
}

// The null setters make the properties read-only: assigning to one raises AttributeError. The
// table must outlive the type, whose descriptors point into it, and the all-null entry ends it.
PyGetSetDef dataset_properties[] = {
    {"n_rows", get_n_rows, nullptr, "", nullptr},
    {"n_features", get_n_features, nullptr, "", nullptr},
    {"n_features_raw", get_n_features_raw, nullptr, "", nullptr},
    {"has_eval", get_has_eval, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The interpreter splits the text at "--\n\n": what precedes it becomes __text_signature__, the
// rest __doc__. This works only while the text starts with the class's own name and an opening
// parenthesis.
constexpr const char* kDatasetDoc =
    "OrvaneDataset(x, y, cat_features=..., num_bins=256, max_cat_bins=0, eval_x=None, "
    "eval_y=None, split_pessimism=0.0)\n--\n\n"
    "A reusable pre-binned training and evaluation matrix for hyper-parameter searches. The "
    "expensive quantile and category bin construction is done once, and many OrvaneModel "
    "configurations can then train against identical bins. It is meant for the common path in "
    "which PCF, interval and search features are already materialised in the input matrix "
    "before native training starts.";

}  // namespace

// Created on the first call and kept. A null result is not final, as the next call tries again.
PyTypeObject* dataset_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kDatasetDoc)},
        {Py_tp_new, reinterpret_cast<void*>(dataset_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dataset_dealloc)},
        {Py_tp_getset, dataset_properties},
        {0, nullptr},
    };
    // The instance size covers the whole DatasetObject, giving wrap_dataset room for the members
    // it builds in place.
    type = create_class("builtins.OrvaneDataset", "OrvaneDataset",
                        static_cast<int>(sizeof(DatasetObject)), slots, construct);
  }
  return type;
}

}  // namespace orvane::python
