// Releases the interpreter lock for one scope (long native work that touches no Python
// object) and takes it back on every exit path, exceptions included.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace orvane::python {

class [[nodiscard]] AllowThreads {
 public:
  AllowThreads() : saved_(PyEval_SaveThread()) {}
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;
  ~AllowThreads() { PyEval_RestoreThread(saved_); }

  // Takes the lock back for the time of f, which may use the interpreter, and releases it
  // again. f must not throw.
  template <class F>
  void with_lock(F&& f) {
    PyEval_RestoreThread(saved_);
    f();
    saved_ = PyEval_SaveThread();
  }

 private:
  PyThreadState* saved_;
};

}  // namespace orvane::python
