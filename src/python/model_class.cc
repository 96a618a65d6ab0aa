// The OrvaneModel class: construction from the option table, the method table and the bodies
// that belong to the binding layer (argument intake, borrows, results).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "features/ltso_search.h"
#include "model/entry_checks.h"
#include "model/fit_driver.h"
#include "model/inspection.h"
#include "model/predict.h"
#include "persist/model_file.h"
#include "platform/diagnostic_lines.h"
#include "platform/format.h"
#include "platform/numeric.h"
#include "platform/thread_pool.h"
#include "python/arrays.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/gil.h"
#include "python/objects.h"
#include "record/fit_plan.h"
#include "record/trained_state.h"

namespace orvane::python {
namespace {

constexpr BorrowMode kShared = BorrowMode::kShared;
constexpr BorrowMode kExclusive = BorrowMode::kExclusive;

// ---------------------------------------------------------------------------------------------
// Construction

const ParamTable& constructor_params() {
  static const ParamTable table = [] {
    std::vector<std::string> names;
    names.reserve(kOptionSpecs.size());
    for (const OptionSpec& spec : kOptionSpecs) names.emplace_back(spec.name);
    return ParamTable("OrvaneModel.__new__()", std::move(names), 0);
  }();
  return table;
}

// Converts the given value of one option into its record field.
template <class Field>
bool convert_option(const OptionSpec& spec, PyObject* value, Field& field) {
  bool ok = false;
  if constexpr (std::is_same_v<Field, uint64_t>) {
    ok = spec.kind == OptionKind::kSeed ? convert_seed(value, field) : convert(value, field);
  } else {
    ok = convert(value, field);
  }
  if (!ok) name_failed_argument(std::string(spec.name).c_str());
  return ok;
}

PyObject* wrap_model(PyTypeObject* type, OrvaneModel&& model) {
  PyObject* object = PyType_GenericAlloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* instance = reinterpret_cast<ModelObject*>(object);
  new (&instance->borrow) BorrowFlag(0);
  new (&instance->model) OrvaneModel(std::move(model));
  new (&instance->prediction_cache) PredictionCache();
  return object;
}

PyObject* construct(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* given[kOptionCount];
    if (!constructor_params().bind(args, nargsf, kwnames, given)) return nullptr;
    // The record starts at every option's default; given values are converted in parameter
    // order (the first failure is raised and no instance is created), then clamped.
    OrvaneModel model;
    const bool converted = for_each_option_field(model, [&](const OptionSpec& spec, auto& field) {
      PyObject* value = given[&spec - kOptionSpecs.data()];
      return value == nullptr || convert_option(spec, value, field);
    });
    if (!converted) return nullptr;
    clamp_options(model);
    return wrap_model(reinterpret_cast<PyTypeObject*>(type), std::move(model));
  });
}

PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_with_tuple_and_dict(construct, reinterpret_cast<PyObject*>(type), args, kwargs);
}

void model_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<ModelObject*>(self)->prediction_cache.~PredictionCache();
  reinterpret_cast<ModelObject*>(self)->model.~OrvaneModel();
  reinterpret_cast<ModelObject*>(self)->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---------------------------------------------------------------------------------------------
// Shared argument intake

// An optional float64 vector: None or omitted is absent; anything but a one-dimensional float64
// array raises ValueError with the entry point's own message.
bool optional_vector(PyObject* value, const char* kind_error,
                     std::optional<std::vector<double>>& out) {
  if (value == nullptr || value == Py_None) return true;
  if (!is_f64_array(value, 1)) {
    raise_status(Status::value_error(kind_error));
    return false;
  }
  return extract_f64_vector(value, out.emplace());
}

// The optional init_score of a prediction method: a float64 vector of `expected` finite
// entries, else ValueError naming the method.
bool prediction_init_score(std::string_view method, PyObject* value, uint64_t expected,
                           std::optional<std::vector<double>>& out) {
  const std::string kind_error =
      std::string(method) + ": init_score must be a 1-D float64 numpy array";
  if (!optional_vector(value, kind_error.c_str(), out)) return false;
  if (!out) return true;
  Status s = check_prediction_init_score_length(method, out->size(), expected);
  if (s) s = check_prediction_init_score_values(method, *out);
  if (!s) {
    raise_status(s);
    return false;
  }
  return true;
}

PyObject* none() { Py_RETURN_NONE; }

// A new list of make_item(value) for every value; nullptr with the error set when an item or
// the list cannot be made.
template <class T, class MakeItem>
PyObject* list_of(const std::vector<T>& values, MakeItem&& make_item) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = make_item(values[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* f64_list(const std::vector<double>& values) {
  return list_of(values, [](double v) { return PyFloat_FromDouble(v); });
}

PyObject* u32_list(const std::vector<uint32_t>& values) {
  return list_of(values, [](uint32_t v) { return PyLong_FromUnsignedLong(v); });
}

PyObject* u64_tuple(const std::array<uint64_t, 5>& counts) {
  return Py_BuildValue(
      "(KKKKK)", static_cast<unsigned long long>(counts[0]),
      static_cast<unsigned long long>(counts[1]), static_cast<unsigned long long>(counts[2]),
      static_cast<unsigned long long>(counts[3]), static_cast<unsigned long long>(counts[4]));
}

// The end every prediction method shares once its arguments are converted and checked: the
// trained check, the width of x (a narrower x would be read past its rows, a wider one out of
// step with the stored edges), then compute() with the interpreter lock released, its result
// handed to `to_python`.
template <class Compute, class ToPython>
PyObject* predict_unlocked(const char* method, const OrvaneModel& model, const F64Matrix& x,
                           Compute&& compute, ToPython&& to_python) {
  if (Status s = require_trained(model); !s) return raise_status(s);
  if (Status s = check_prediction_width(method, model, x.n_cols); !s) return raise_status(s);
  std::optional<std::invoke_result_t<Compute&>> result;
  {
    AllowThreads unlocked;
    result.emplace(compute());
  }
  if (!result->is_ok()) return raise_status(result->status());
  return to_python(std::move(*result).value());
}

// ---------------------------------------------------------------------------------------------
// Training

const ParamTable kFitParams("OrvaneModel.fit()",
                            {"x", "y", "n_rounds", "eval_x", "eval_y", "init_score",
                             "eval_init_score", "sample_weight"},
                            3);

// Expected length of an init score for n rows: n, or n x K_y for "multiclass" with K_y one more
// than the largest label (truncated, saturating; 1 for no labels), every step saturating.
uint64_t fit_init_score_length(const OrvaneModel& model, const std::vector<double>& y, uint64_t n) {
  if (task_of(model.task) != Task::kMulticlass) return n;
  uint64_t k = 1;
  if (!y.empty()) {
    uint64_t top = 0;
    for (double v : y) top = std::max(top, saturating_cast<uint64_t>(v));
    k = saturating_add(top, 1);
  }
  return saturating_mul(n, k);
}

// The optional init_score and sample_weight of a fit on n rows with labels y, kind and length
// checked in that order; false with the error raised.
bool take_row_vectors(const OrvaneModel& model, const std::vector<double>& y, uint64_t n,
                      PyObject* init_arg, PyObject* weight_arg,
                      std::optional<std::vector<double>>& init_score,
                      std::optional<std::vector<double>>& sample_weight) {
  if (!optional_vector(init_arg, "init_score must be a 1-D float64 numpy array", init_score)) {
    return false;
  }
  if (init_score) {
    const uint64_t expected = fit_init_score_length(model, y, n);
    if (init_score->size() != expected) {
      raise_status(Status::value_error(format_message(
          "init_score length ({}) must equal expected length ({})", init_score->size(), expected)));
      return false;
    }
  }
  if (!optional_vector(weight_arg, "sample_weight must be a 1-D float64 numpy array",
                       sample_weight)) {
    return false;
  }
  if (sample_weight && sample_weight->size() != n) {
    raise_status(Status::value_error(format_message(
        "sample_weight length ({}) must equal n_rows ({})", sample_weight->size(), n)));
    return false;
  }
  return true;
}

Status pool_failure(const std::string& why) {
  return Status::runtime_error("The worker thread pool could not be built: " + why);
}

// How often a thread waiting for a fit runs the interpreter's pending signal handlers and
// passes on the fit's progress lines.
constexpr std::chrono::milliseconds kSignalPollInterval{100};

// Writes the fit's queued progress and debug lines to Python's sys.stderr, oldest first, with
// the interpreter lock held, so that notebooks, pytest and contextlib.redirect_stderr see them.
// An exception already set (a signal handler's) is kept; a stream that is missing or fails to
// write loses the lines, never the fit.
void pass_on_lines(LineQueue& queue) {
  std::vector<std::string> lines = queue.take();
  if (lines.empty()) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* stream = PySys_GetObject("stderr");  // borrowed
  if (stream != nullptr && stream != Py_None) {
    for (const std::string& line : lines) {
      PyObject* written = PyObject_CallMethod(stream, "write", "s#", line.data(),
                                              static_cast<Py_ssize_t>(line.size()));
      if (written == nullptr) PyErr_Clear();
      Py_XDECREF(written);
    }
    PyObject* flushed = PyObject_CallMethod(stream, "flush", nullptr);
    if (flushed == nullptr) PyErr_Clear();
    Py_XDECREF(flushed);
  }
  PyErr_Restore(type, value, traceback);
}

// Trains with the interpreter lock released. The fit runs on a thread of its own in the fit's
// pool while this thread waits, taking the lock a few times a second to run pending signal
// handlers, so that Ctrl-C reaches a long fit: when a handler raises, the training is told to
// stop at its next round boundary or pass, the model is left untrained and that exception is
// raised once the fit has ended.
//
// train(stop) runs the fit, handing `stop` to the training.
template <class Train>
PyObject* run_fit_without_gil(OrvaneModel& model, ThreadPool& pool, Train&& train) {
  std::atomic<bool> stop{false};
  bool signalled = false;
  std::optional<Status> trained;
  LineQueue lines;
  pool.set_line_queue(&lines);
  try {
    AllowThreads unlocked;
    // Runs the pending signal handlers (once one has raised, the training is asked to stop and
    // its exception stays set for the caller) and passes on the lines written so far.
    auto look_after_signals = [&] {
      unlocked.with_lock([&] {
        if (!signalled) signalled = PyErr_CheckSignals() < 0;
        pass_on_lines(lines);
      });
      if (signalled) stop.store(true);
    };
    trained.emplace(pool.install_on_own_thread([&] { return train(&stop); }, kSignalPollInterval,
                                               look_after_signals));
  } catch (const std::system_error& e) {  // the fit's own thread could not be started
    pool.set_line_queue(nullptr);
    return raise_status(pool_failure(e.what()));
  }
  pool.set_line_queue(nullptr);
  pass_on_lines(lines);
  if (signalled) {
    // The handler's exception is still set. A fit that finished before it saw the request
    // is discarded all the same: the caller asked for it to stop.
    if (trained->is_ok()) model = untrained_copy(model);
    return nullptr;
  }
  if (!trained->is_ok()) return raise_status(*trained);
  return none();
}

PyObject* fit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[8];
    if (!kFitParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) return nullptr;
    return with_model<kExclusive>(self, [&](OrvaneModel& model) -> PyObject* {
      FitInputs in;
      if (!convert_argument("n_rounds", a[2], in.n_rounds)) return nullptr;
      // x is checked here and copied last, in parallel on the fit's own pool.
      if (!check_f64_matrix(a[0])) return nullptr;
      if (!extract_f64_vector(a[1], in.y)) return nullptr;
      in.n_rows = array_dim(a[0], 0);
      in.n_features = array_dim(a[0], 1);
      if (!take_row_vectors(model, in.y, in.n_rows, a[5], a[7], in.init_score, in.sample_weight)) {
        return nullptr;
      }
      PyObject* eval_x = a[3] == Py_None ? nullptr : a[3];
      PyObject* eval_y = a[4] == Py_None ? nullptr : a[4];
      if (eval_x != nullptr && eval_y != nullptr) {
        F64Matrix ex;
        if (!extract_f64_matrix(eval_x, ex)) return nullptr;
        FitEvalSet& eval = in.eval.emplace();
        if (!extract_f64_vector(eval_y, eval.eval_y)) return nullptr;
        eval.n_eval = ex.n_rows;
        eval.eval_x = std::move(ex.values);
        // The loop reads eval rows at the training width, one label per row.
        if (ex.n_cols != in.n_features) {
          return raise_status(Status::value_error(
              format_message("eval_x has {} columns but x has {}", ex.n_cols, in.n_features)));
        }
        if (eval.eval_y.size() != eval.n_eval) {
          return raise_status(Status::value_error(format_message(
              "eval_y length ({}) must equal eval_x rows ({})", eval.eval_y.size(), eval.n_eval)));
        }
      }
      if (a[6] != nullptr && a[6] != Py_None) {
        if (!in.eval) {
          return raise_status(Status::value_error("eval_init_score requires eval_x/eval_y"));
        }
        if (!optional_vector(a[6], "eval_init_score must be a 1-D float64 numpy array",
                             in.eval_init_score)) {
          return nullptr;
        }
        const uint64_t expected = fit_init_score_length(model, in.y, in.eval->n_eval);
        if (in.eval_init_score->size() != expected) {
          return raise_status(Status::value_error(
              format_message("eval_init_score length ({}) must equal expected length ({})",
                             in.eval_init_score->size(), expected)));
        }
      }
      // Checks of our own: the driver reads y, and x through every row, by index.
      if (in.y.size() != in.n_rows) {
        return raise_status(Status::value_error(
            format_message("y length ({}) must equal n_rows ({})", in.y.size(), in.n_rows)));
      }
      if (Status s = check_training_rows(in.n_rows); !s) return raise_status(s);
      if (Status s = check_fit_values(model, in); !s) return raise_status(s);

      const std::size_t threads = fit_pool_threads(model, in, available_processors());
      Result<std::unique_ptr<ThreadPool>> pool = ThreadPool::create(threads, IdleWait::kBurst);
      if (!pool.is_ok()) return raise_status(pool_failure(pool.status().message()));
      // The interpreter lock is still held, so x cannot change while the workers copy it.
      F64Matrix x;
      if (!pool.value()->install([&] { return extract_f64_matrix(a[0], x, MatrixCopy::kOnPool); }))
        return nullptr;
      in.x = std::move(x.values);
      // Read while the lock is held: os.environ changes from other threads cannot race with it.
      if (model.jit_ltso_enabled) in.ltso_environment = read_ltso_environment();
      return run_fit_without_gil(model, *pool.value(), [&](const std::atomic<bool>* stop) {
        in.stop_requested = stop;
        return fit_model(model, in);
      });
    });
  });
}

const ParamTable kFitBinnedParams("OrvaneModel.fit_binned()",
                                  {"dataset", "n_rounds", "init_score", "sample_weight"}, 2);

PyObject* fit_binned(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    if (!kFitBinnedParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) {
      return nullptr;
    }
    return with_model<kExclusive>(self, [&](OrvaneModel& model) -> PyObject* {
      DatasetObject* dataset = downcast_dataset(a[0]);
      if (dataset == nullptr) {
        name_failed_argument("dataset");
        return nullptr;
      }
      BorrowGuard dataset_borrow(dataset->borrow, kShared);
      if (!dataset_borrow.held()) return raise_status(dataset_borrow.conflict());
      const OrvaneDataset& data = dataset->dataset;
      FitBinnedInputs in;
      in.dataset = &data;
      if (!convert_argument("n_rounds", a[1], in.n_rounds)) return nullptr;
      if (Status s = check_fit_binned_options(model); !s) return raise_status(s);
      if (Status s = check_fit_binned_dataset(model, data); !s) return raise_status(s);
      // The dataset's categorical flags become the model's only once the fit runs (see
      // fit_binned_model): a refused call leaves the model's cat_features as they were.
      if (!take_row_vectors(model, data.y, data.n_rows, a[2], a[3], in.init_score,
                            in.sample_weight)) {
        return nullptr;
      }
      // As fit: a dataset without rows, or with too many, and values no model can be trained
      // on are refused here rather than turned into a model of NaN.
      if (Status s = check_training_rows(data.n_rows); !s) return raise_status(s);
      if (Status s = check_fit_binned_values(model, in); !s) return raise_status(s);

      const std::size_t threads = fit_pool_threads(model, data.y, data.n_rows, data.n_features_raw,
                                                   in.n_rounds, available_processors());
      Result<std::unique_ptr<ThreadPool>> pool = ThreadPool::create(threads, IdleWait::kBurst);
      if (!pool.is_ok()) return raise_status(pool_failure(pool.status().message()));
      return run_fit_without_gil(model, *pool.value(), [&](const std::atomic<bool>* stop) {
        in.stop_requested = stop;
        return fit_binned_model(model, in);
      });
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Prediction

const ParamTable kPredictParams("OrvaneModel.predict()", {"x", "init_score"}, 1);

PyObject* predict(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!kPredictParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) return nullptr;
    return with_model_object<kShared>(self, [&](ModelObject& object) -> PyObject* {
      const OrvaneModel& model = object.model;
      F64Matrix x;
      // The copy runs on the prediction pool; the lock stays held until it is done.
      if (!extract_f64_matrix(a[0], x, MatrixCopy::kOnPool)) return nullptr;
      std::optional<std::vector<double>> init_score;
      if (!prediction_init_score("predict", a[1], prediction_init_score_length(model, x.n_rows),
                                 init_score)) {
        return nullptr;
      }
      return predict_unlocked(
          "predict", model, x,
          [&] {
            return predict_margins(model, object.prediction_cache, x.values, x.n_rows, x.n_cols,
                                   init_score);
          },
          [](std::vector<double>&& margins) { return f64_array_from(std::move(margins)); });
    });
  });
}

const ParamTable kPredictTruncatedParams("OrvaneModel.predict_truncated()",
                                         {"x", "n_trees", "init_score"}, 2);

PyObject* predict_truncated(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!kPredictTruncatedParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) {
      return nullptr;
    }
    return with_model_object<kShared>(self, [&](ModelObject& object) -> PyObject* {
      const OrvaneModel& model = object.model;
      uint64_t n_trees = 0;
      if (!convert_argument("n_trees", a[1], n_trees)) return nullptr;
      F64Matrix x;
      if (!extract_f64_matrix(a[0], x, MatrixCopy::kOnPool)) return nullptr;
      std::optional<std::vector<double>> init_score;
      if (!prediction_init_score("predict_truncated", a[2],
                                 prediction_init_score_length(model, x.n_rows), init_score)) {
        return nullptr;
      }
      return predict_unlocked(
          "predict_truncated", model, x,
          [&] {
            return predict_truncated_margins(model, object.prediction_cache, x.values, x.n_rows,
                                             x.n_cols, init_score, n_trees);
          },
          f64_list);
    });
  });
}

const ParamTable kPredictCheckpointsParams("OrvaneModel.predict_checkpoints()",
                                           {"x", "checkpoints", "init_score"}, 2);

PyObject* predict_checkpoints(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!kPredictCheckpointsParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) {
      return nullptr;
    }
    return with_model_object<kShared>(self, [&](ModelObject& object) -> PyObject* {
      const OrvaneModel& model = object.model;
      std::vector<uint64_t> checkpoints;
      if (!convert_argument("checkpoints", a[1], checkpoints)) return nullptr;
      if (task_of(model.task) == Task::kMulticlass) {
        return raise_status(Status::value_error(
            "predict_checkpoints: multiclass not supported (use predict_truncated)"));
      }
      // Nothing to compute: x is not examined and the model need not be trained.
      if (checkpoints.empty()) return PyList_New(0);
      F64Matrix x;
      if (!extract_f64_matrix(a[0], x, MatrixCopy::kOnPool)) return nullptr;
      // A short init_score would be read past its end for the missing rows: its length is
      // checked as predict_truncated checks it.
      std::optional<std::vector<double>> init_score;
      if (!prediction_init_score("predict_checkpoints", a[2], x.n_rows, init_score)) {
        return nullptr;
      }
      return predict_unlocked(
          "predict_checkpoints", model, x,
          [&] {
            return predict_checkpoint_margins(model, object.prediction_cache, x.values, x.n_rows,
                                              x.n_cols, init_score, checkpoints);
          },
          f64_list);
    });
  });
}

const ParamTable kPredictPrunedParams("OrvaneModel.predict_pruned()", {"x", "tau"}, 2);

PyObject* predict_pruned(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!kPredictPrunedParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) {
      return nullptr;
    }
    return with_model<kShared>(self, [&](OrvaneModel& model) -> PyObject* {
      double tau = 0.0;
      if (!convert_argument("tau", a[1], tau)) return nullptr;
      F64Matrix x;
      if (!extract_f64_matrix(a[0], x, MatrixCopy::kOnPool)) return nullptr;
      return predict_unlocked(
          "predict_pruned", model, x,
          [&] { return predict_pruned_margins(model, x.values, x.n_rows, x.n_cols, tau); },
          f64_list);
    });
  });
}

const ParamTable kPredictWithTreeMaskParams("OrvaneModel.predict_with_tree_mask()", {"x", "mask"},
                                            2);

PyObject* predict_with_tree_mask(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!kPredictWithTreeMaskParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) {
      return nullptr;
    }
    return with_model<kShared>(self, [&](OrvaneModel& model) -> PyObject* {
      std::vector<uint8_t> mask;
      if (!convert_byte_mask(a[1], mask)) {
        name_failed_argument("mask");
        return nullptr;
      }
      F64Matrix x;
      if (!extract_f64_matrix(a[0], x, MatrixCopy::kOnPool)) return nullptr;
      return predict_unlocked(
          "predict_with_tree_mask", model, x,
          [&] { return predict_masked_margins(model, x.values, x.n_rows, x.n_cols, mask); },
          f64_list);
    });
  });
}

const ParamTable kLeafIndicesParams("OrvaneModel.leaf_indices()", {"x"}, 1);

PyObject* leaf_indices(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!kLeafIndicesParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) {
      return nullptr;
    }
    return with_model<kShared>(self, [&](OrvaneModel& model) -> PyObject* {
      F64Matrix x;
      if (!extract_f64_matrix(a[0], x, MatrixCopy::kOnPool)) return nullptr;
      return predict_unlocked(
          "leaf_indices", model, x,
          [&] { return predict_leaf_indices(model, x.values, x.n_rows, x.n_cols); }, u32_list);
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Inspection

PyObject* n_trees(PyObject* self, PyObject*) {
  return guarded([&] {
    return with_model<kShared>(
        self, [](OrvaneModel& model) { return PyLong_FromSize_t(model.trees.size()); });
  });
}

PyObject* n_classes(PyObject* self, PyObject*) {
  return guarded([&] {
    return with_model<kShared>(
        self, [](OrvaneModel& model) { return PyLong_FromUnsignedLongLong(model.n_classes); });
  });
}

PyObject* task_name(PyObject* self, PyObject*) {
  return guarded([&] {
    return with_model<kShared>(self, [](OrvaneModel& model) {
      return PyUnicode_DecodeUTF8(model.task.data(), static_cast<Py_ssize_t>(model.task.size()),
                                  nullptr);
    });
  });
}

PyObject* best_tree_count(PyObject* self, PyObject*) {
  return guarded([&] {
    return with_model<kShared>(
        self, [](OrvaneModel& model) { return PyLong_FromUnsignedLongLong(model.best_round); });
  });
}

PyObject* tree_weights(PyObject* self, PyObject*) {
  return guarded([&] {
    return with_model<kShared>(self, [](OrvaneModel& model) {
      // Early stopping cuts the trees but keeps the weight of every round trained (the model
      // file keeps them too); the weights past the kept trees are never used, and only the
      // kept trees' weights are the model's, as set_tree_weights takes them back.
      std::vector<double> weights = model.dart_tree_weights;
      if (weights.size() > model.trees.size()) weights.resize(model.trees.size());
      return f64_list(weights);
    });
  });
}

PyObject* val_loss_history(PyObject* self, PyObject*) {
  return guarded([&] {
    return with_model<kShared>(self, [](OrvaneModel& model) { return f64_list(model.val_losses); });
  });
}

PyObject* tree_info(PyObject* self, PyObject*) {
  return guarded([&] {
    return with_model<kShared>(self, [](OrvaneModel& model) -> PyObject* {
      auto info = orvane::tree_info(model);
      if (!info) return raise_status(info.status());
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(info->size()));
      if (list == nullptr) return nullptr;
      for (std::size_t i = 0; i < info->size(); ++i) {
        PyObject* item = Py_BuildValue("(KK)", static_cast<unsigned long long>((*info)[i].first),
                                       static_cast<unsigned long long>((*info)[i].second));
        if (item == nullptr) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    });
  });
}

PyObject* split_op_counts(PyObject* self, PyObject*) {
  return guarded([&] {
    return with_model<kShared>(self, [](OrvaneModel& model) -> PyObject* {
      auto counts = orvane::split_op_counts(model);
      if (!counts) return raise_status(counts.status());
      return u64_tuple(*counts);
    });
  });
}

PyObject* lookup_op_counts(PyObject* self, PyObject*) {
  return guarded([&] {
    return with_model<kShared>(self, [](OrvaneModel& model) -> PyObject* {
      auto counts = orvane::lookup_op_counts(model);
      if (!counts) return raise_status(counts.status());
      return u64_tuple(*counts);
    });
  });
}

PyObject* feature_split_counts(PyObject* self, PyObject*) {
  return guarded([&] {
    return with_model<kShared>(self, [](OrvaneModel& model) -> PyObject* {
      auto counts = orvane::feature_split_counts(model);
      if (!counts) return raise_status(counts.status());
      return f64_list(*counts);
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Edits

const ParamTable kSetTreeWeightsParams("OrvaneModel.set_tree_weights()", {"weights"}, 1);

PyObject* set_tree_weights(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!kSetTreeWeightsParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) {
      return nullptr;
    }
    return with_model<kExclusive>(self, [&](OrvaneModel& model) -> PyObject* {
      std::vector<double> weights;
      if (!convert_argument("weights", a[0], weights)) return nullptr;
      if (Status s = orvane::set_tree_weights(model, std::move(weights)); !s) {
        return raise_status(s);
      }
      return none();
    });
  });
}

const ParamTable kAddLeafCorrectionsParams("OrvaneModel.add_leaf_corrections()",
                                           {"tree_idx", "node_idx", "delta"}, 3);

PyObject* add_leaf_corrections(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!kAddLeafCorrectionsParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) {
      return nullptr;
    }
    return with_model<kExclusive>(self, [&](OrvaneModel& model) -> PyObject* {
      std::vector<uint32_t> tree_idx;
      std::vector<uint32_t> node_idx;
      std::vector<double> delta;
      if (!convert_argument("tree_idx", a[0], tree_idx)) return nullptr;
      if (!convert_argument("node_idx", a[1], node_idx)) return nullptr;
      if (!convert_argument("delta", a[2], delta)) return nullptr;
      if (Status s = orvane::add_leaf_corrections(model, tree_idx, node_idx, delta); !s) {
        return raise_status(s);
      }
      return none();
    });
  });
}

const ParamTable kSetSoftPredictBandwidthParams("OrvaneModel.set_soft_predict_bandwidth()", {"bw"},
                                                1);

PyObject* set_soft_predict_bandwidth(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                     PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!kSetSoftPredictBandwidthParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) {
      return nullptr;
    }
    return with_model<kExclusive>(self, [&](OrvaneModel& model) -> PyObject* {
      double bandwidth = 0.0;
      if (!convert_argument("bw", a[0], bandwidth)) return nullptr;
      if (Status s = orvane::set_soft_predict_bandwidth(model, bandwidth); !s) {
        return raise_status(s);
      }
      return none();
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Model files

const ParamTable kSaveModelParams("OrvaneModel.save_model()", {"path"}, 1);

PyObject* save_model(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!kSaveModelParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) {
      return nullptr;
    }
    return with_model<kShared>(self, [&](OrvaneModel& model) -> PyObject* {
      std::string path;
      if (!convert_argument("path", a[0], path)) return nullptr;
      if (Status s = require_saveable(model); !s) return raise_status(s);
      // On the calling thread with the interpreter lock held: the model is only read, and the
      // shared borrow keeps a fit from changing it meanwhile.
      if (Status s = save_model_file(model, path); !s) return raise_status(s);
      return none();
    });
  });
}

const ParamTable kLoadModelParams("OrvaneModel.load_model()", {"path"}, 1);

PyObject* load_model(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!kLoadModelParams.bind(args, static_cast<std::size_t>(nargsf), kwnames, a)) {
      return nullptr;
    }
    std::string path;
    if (!convert_argument("path", a[0], path)) return nullptr;
    // The object is created only once the whole file has been read, decoded and checked.
    Result<OrvaneModel> model = load_model_file(path);
    if (!model) return raise_status(model.status());
    return new_model_object(std::move(model).value());
  });
}

// ---------------------------------------------------------------------------------------------
// The method table, in the order the class lists its methods.

template <class F>
PyCFunction as_cfunction(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int kCall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef model_methods[] = {
    {"fit", as_cfunction(fit), kCall,
     "fit($self, x, y, n_rounds, eval_x=None, eval_y=None, init_score=None, "
     "eval_init_score=None, sample_weight=None)\n--\n\n"},
    {"fit_binned", as_cfunction(fit_binned), kCall,
     "fit_binned($self, dataset, n_rounds, init_score=None, sample_weight=None)\n--\n\n"},
    {"predict", as_cfunction(predict), kCall, "predict($self, x, init_score=None)\n--\n\n"},
    {"set_soft_predict_bandwidth", as_cfunction(set_soft_predict_bandwidth), kCall,
     "set_soft_predict_bandwidth($self, bw)\n--\n\n"
     "Post-fit setter for soft_predict_bandwidth. Enables the automatic-bandwidth soft "
     "prediction (SRP): train once, then sweep bandwidths on validation data and keep the "
     "best."},
    {"predict_pruned", as_cfunction(predict_pruned), kCall,
     "predict_pruned($self, x, tau)\n--\n\n"
     "PRM (Posterior Refinement Marginalization) prediction: per-node, confidence-aware pruning "
     "of tree refinements. tau=0 is the ordinary prediction; a positive tau shrinks deep, "
     "low-confidence refinements toward their ancestors' values. Returns a flat list of n_rows "
     "values (regression, binary) or n_rows * n_classes values (multiclass)."},
    {"predict_with_tree_mask", as_cfunction(predict_with_tree_mask), kCall,
     "predict_with_tree_mask($self, x, mask)\n--\n\n"
     "Prediction with a per-tree 0/1 mask (1 uses the tree, 0 skips it), for test-time dropout "
     "ensembles: predict with several random masks and average the results. Returns a flat "
     "list laid out as predict_pruned's."},
    {"tree_info", as_cfunction(tree_info), METH_NOARGS, "tree_info($self)\n--\n\n"},
    {"tree_weights", as_cfunction(tree_weights), METH_NOARGS,
     "tree_weights($self)\n--\n\n"
     "Returns the per-tree weights; an empty list means every tree has weight 1.0."},
    {"set_tree_weights", as_cfunction(set_tree_weights), kCall,
     "set_tree_weights($self, weights)\n--\n\n"
     "Sets the per-tree weights used by predict() and predict_truncated(). Post-fit only: it "
     "lets validation routines on the Python side fold a guarded path ensemble back into the "
     "single-pass native model without changing any tree."},
    {"task_name", as_cfunction(task_name), METH_NOARGS, "task_name($self)\n--\n\n"},
    {"n_classes", as_cfunction(n_classes), METH_NOARGS, "n_classes($self)\n--\n\n"},
    {"split_op_counts", as_cfunction(split_op_counts), METH_NOARGS,
     "split_op_counts($self)\n--\n\n"},
    {"save_model", as_cfunction(save_model), kCall, "save_model($self, path)\n--\n\n"},
    {"load_model", as_cfunction(load_model), kCall | METH_STATIC, "load_model(path)\n--\n\n"},
    {"lookup_op_counts", as_cfunction(lookup_op_counts), METH_NOARGS,
     "lookup_op_counts($self)\n--\n\n"},
    {"val_loss_history", as_cfunction(val_loss_history), METH_NOARGS,
     "val_loss_history($self)\n--\n\n"
     "PASA: the validation-loss history recorded during training, one entry per "
     "early-stopping round; empty when fit() had no evaluation set."},
    {"best_tree_count", as_cfunction(best_tree_count), METH_NOARGS,
     "best_tree_count($self)\n--\n\n"
     "PASA: the count of leading trees at the best validation score (argmin of val_losses), "
     "used by plateau averaging on the Python side."},
    {"add_leaf_corrections", as_cfunction(add_leaf_corrections), kCall,
     "add_leaf_corrections($self, tree_idx, node_idx, delta)\n--\n\n"
     "Deployment hook that adds per-leaf corrections in place, so that the refined model stays "
     "one native artefact. Entries are (tree_idx, node_idx, delta) triplets; node_idx must be "
     "a leaf. Works for regression, binary and multiclass: per-class trees are ordinary "
     "single-output trees laid out round-major and class-minor, tree t serving class "
     "(t // trees_per_class) % n_classes."},
    {"leaf_indices", as_cfunction(leaf_indices), kCall,
     "leaf_indices($self, x)\n--\n\n"
     "Per-row leaf ids of every tree, returned as a flat list of length n_rows * n_trees, "
     "row-major."},
    {"predict_truncated", as_cfunction(predict_truncated), kCall,
     "predict_truncated($self, x, n_trees, init_score=None)\n--\n\n"
     "Prediction from the first n_trees trees only. For multiclass, n_trees should be a "
     "multiple of n_classes times the trees grown per class and round. Returns raw logits for "
     "binary and multiclass, raw values for regression."},
    {"n_trees", as_cfunction(n_trees), METH_NOARGS,
     "n_trees($self)\n--\n\n"
     "A cheap tree count that avoids building the whole tree_info list."},
    {"feature_split_counts", as_cfunction(feature_split_counts), METH_NOARGS,
     "feature_split_counts($self)\n--\n\n"
     "Per-feature split usage counts over all trees. The usage maps of fold models show which "
     "structural choices replicate; a later fit consumes them as feature_gain_prior."},
    {"predict_checkpoints", as_cfunction(predict_checkpoints), kCall,
     "predict_checkpoints($self, x, checkpoints, init_score=None)\n--\n\n"
     "All checkpoints in one pass: the matrix is binned once and each row's trees are walked "
     "once, recording the margin at every checkpoint; it replaces several predict_truncated "
     "calls. Not for multiclass. Returns a flat list of length n_checkpoints * n_rows, "
     "checkpoint-major."},
    {nullptr, nullptr, 0, nullptr},
};

// The class docstring is the constructor's text signature alone, so that introspection shows
// the 147 options with their defaults.
const std::string& model_doc() {
  static const std::string doc = model_text_signature() + "\n--\n\n";
  return doc;
}

}  // namespace

PyTypeObject* model_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(model_doc().c_str())},
        {Py_tp_new, reinterpret_cast<void*>(model_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
        {Py_tp_methods, model_methods},
        {0, nullptr},
    };
    type = create_class("builtins.OrvaneModel", "OrvaneModel",
                        static_cast<int>(sizeof(ModelObject)), slots, construct);
  }
  return type;
}

PyObject* new_model_object(OrvaneModel&& model) {
  PyTypeObject* type = model_type();
  if (type == nullptr) return nullptr;
  return wrap_model(type, std::move(model));
}

}  // namespace orvane::python
