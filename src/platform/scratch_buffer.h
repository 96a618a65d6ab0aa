// Working memory that every user writes before it reads.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace orvane {

// A growable array of plain values whose entries are never cleared: growing a std::vector
// fills every new entry with zeros, which for buffers of megabytes that are reused node after
// node costs more than the work they serve. Entries are stale (left by the last user) or
// uninitialised; a user writes each entry before reading it.
template <class T>
class ScratchBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);

 public:
  // Room for n entries, kept from the last call when it suffices; contents are not kept when
  // the buffer grows.
  T* reserve(std::size_t n) {
    if (n > capacity_) {
      data_.reset(new T[n]);
      capacity_ = n;
    }
    return data_.get();
  }
  T* data() { return data_.get(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t capacity_ = 0;
};

}  // namespace orvane
