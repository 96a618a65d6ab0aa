// An optional value kept on the heap, for record fields whose type may still be incomplete
// where the record is declared, moved and destroyed.
//
// std::optional<T> and std::unique_ptr<T> both need the full type of T wherever their owner is
// destroyed. The model record owns values (the training BinnedData, an evaluation set) whose
// types live in lower layers and are only forward-declared in the record's header; this box
// stores the matching destructor next to the pointer when a value is put in, so only the code
// that creates a value needs T's definition. The interface follows std::optional.
#pragma once

#include <utility>

#include "platform/status.h"

namespace orvane {

template <class T>
class OptionalBox {
 public:
  OptionalBox() = default;
  OptionalBox(const OptionalBox&) = delete;
  OptionalBox& operator=(const OptionalBox&) = delete;
  OptionalBox(OptionalBox&& other) noexcept
      : value_(std::exchange(other.value_, nullptr)),
        destroy_(std::exchange(other.destroy_, nullptr)) {}
  OptionalBox& operator=(OptionalBox&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, nullptr);
      destroy_ = std::exchange(other.destroy_, nullptr);
    }
    return *this;
  }
  ~OptionalBox() { reset(); }

  // Needs the full type of T (here only).
  template <class... Args>
  T& emplace(Args&&... args) {
    T* fresh = new T(std::forward<Args>(args)...);
    reset();
    value_ = fresh;
    destroy_ = [](T* p) { delete p; };
    return *value_;
  }

  void reset() noexcept {
    if (value_ != nullptr) {
      destroy_(value_);
      value_ = nullptr;
      destroy_ = nullptr;
    }
  }

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }

  // Reading an empty box is a programming fault, never undefined behaviour.
  T& value() {
    ORVANE_CHECK(value_ != nullptr, "read of an empty optional value");
    return *value_;
  }
  const T& value() const {
    ORVANE_CHECK(value_ != nullptr, "read of an empty optional value");
    return *value_;
  }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  T* value_ = nullptr;
  void (*destroy_)(T*) = nullptr;
};

}  // namespace orvane
