// The boundary between native code and the interpreter: error values become Python
// exceptions, and C++ exceptions never cross into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <exception>
#include <new>
#include <string>

#include "platform/status.h"

namespace orvane::python {

// Raises the exception that matches a failed Status (ValueError, TypeError, OverflowError,
// RuntimeError, OSError, MemoryError) with its message as the only
// argument. Returns nullptr so that callers can write `return raise_status(s);`.
std::nullptr_t raise_status(const Status& status);

// The internal-fault exception class: derived from BaseException, so that `except Exception`
// does not swallow a broken invariant, and deliberately not one of the module's attributes.
// Created once per process; nullptr with a Python error set when it cannot be created.
PyObject* internal_fault_type();

// Raises the internal-fault exception carrying the message.
std::nullptr_t raise_internal_fault(const char* message);

// The qualified name of an object's type ("ndarray", "OrvaneModel"), as type errors show it.
std::string type_qualname(PyObject* obj);

// TypeError "'{}' object is not an instance of '{}'" (or "'None' is not an instance of '{}'").
std::nullptr_t raise_not_instance(PyObject* obj, const char* expected);

// The raised exception, taken out of the error indicator (normalized), or nullptr when none is
// set; a new reference.
PyObject* take_raised_exception();

// Puts an exception back as the raised one (steals the reference).
void restore_raised_exception(PyObject* exception);

// Runs body, which returns a new reference or nullptr with a Python error set, and turns any
// C++ exception that escapes it into a Python one: an internal fault (also one re-thrown from a
// pool task) into the internal-fault exception, an exhausted allocation into MemoryError.
// Destructors of the body's guards (borrows, released interpreter lock) run before the
// exception is raised.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const InternalFault& fault) {
    return raise_internal_fault(fault.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    return raise_internal_fault(e.what());
  } catch (...) {
    return raise_internal_fault("unknown native exception");
  }
}

}  // namespace orvane::python
