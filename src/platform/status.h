// Error values for computation code, and the internal-fault exception.
//
// Computation code never raises on bad input: it returns a Status (or a Result<T>) whose kind
// tells the binding layer which Python exception to raise. A broken invariant is different: it
// is a programming fault, thrown as InternalFault and turned into the module's internal-fault
// exception at the boundary.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace orvane {

enum class ErrorKind {
  kOk,
  kValue,        // ValueError: bad optional arrays, lengths, mismatches
  kType,         // TypeError: an argument of the wrong kind
  kOverflow,     // OverflowError: an integer out of range
  kRuntime,      // RuntimeError: untrained model, pool failure, model-file contents
  kIo,           // OSError: files that cannot be read or written
  kMemory,       // MemoryError: an allocation that cannot be satisfied
  kInterrupted,  // the caller asked a long computation to stop (KeyboardInterrupt by default)
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Status ok() { return Status(); }
  static Status value_error(std::string m) { return {ErrorKind::kValue, std::move(m)}; }
  static Status type_error(std::string m) { return {ErrorKind::kType, std::move(m)}; }
  static Status overflow_error(std::string m) { return {ErrorKind::kOverflow, std::move(m)}; }
  static Status runtime_error(std::string m) { return {ErrorKind::kRuntime, std::move(m)}; }
  static Status io_error(std::string m) { return {ErrorKind::kIo, std::move(m)}; }
  static Status memory_error(std::string m) { return {ErrorKind::kMemory, std::move(m)}; }
  // A computation that stopped early because its caller asked it to.
  static Status interrupted(std::string m) { return {ErrorKind::kInterrupted, std::move(m)}; }
  bool is_ok() const { return kind_ == ErrorKind::kOk; }
  explicit operator bool() const { return is_ok(); }
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  ErrorKind kind_ = ErrorKind::kOk;
  std::string message_;
};

// Either a value or an error Status. Deliberately small: no monadic chaining, just the two
// states and checked access.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}          // NOLINT: implicit on purpose
  Result(Status status) : status_(std::move(status)) {}  // NOLINT: implicit on purpose

  bool is_ok() const { return value_.has_value(); }
  explicit operator bool() const { return is_ok(); }
  const Status& status() const { return status_; }

  T& value() & { return *checked(); }
  const T& value() const& { return *checked(); }
  T&& value() && { return std::move(*checked()); }
  T* operator->() { return checked(); }
  const T* operator->() const { return checked(); }
  T& operator*() & { return *checked(); }

 private:
  T* checked();
  const T* checked() const;

  std::optional<T> value_;
  Status status_;
};

// A broken internal invariant: an index out of range, an impossible state. Thrown, never
// returned, and never caught below the binding layer.
class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void throw_internal_fault(const std::string& message);

template <class T>
T* Result<T>::checked() {
  if (!value_) throw_internal_fault("value read from a failed result: " + status_.message());
  return &*value_;
}

template <class T>
const T* Result<T>::checked() const {
  if (!value_) throw_internal_fault("value read from a failed result: " + status_.message());
  return &*value_;
}

// Checked element access for places where an index comes from data (a model file, a tree) and
// plain indexing would turn a fault into memory corruption.
template <class Container>
decltype(auto) checked_at(Container& c, std::size_t i) {
  if (i >= c.size()) {
    throw_internal_fault("index " + std::to_string(i) + " out of range for length " +
                         std::to_string(c.size()));
  }
  return c[i];
}

}  // namespace orvane

// Propagates a failed Status (or the Status of a failed Result) to the caller.
#define ORVANE_RETURN_IF_ERROR(expr)                    \
  do {                                                  \
    ::orvane::Status orvane_status_ = (expr);           \
    if (!orvane_status_.is_ok()) return orvane_status_; \
  } while (0)

// Throws InternalFault with the given message when the condition does not hold. Kept on in
// release builds: these guard memory safety, not just debugging.
#define ORVANE_CHECK(cond, message)                       \
  do {                                                    \
    if (!(cond)) ::orvane::throw_internal_fault(message); \
  } while (0)
