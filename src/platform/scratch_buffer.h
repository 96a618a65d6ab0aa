// Memory that every user writes before it reads, so that it need not be cleared first.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane {

// An allocator whose vectors leave new entries of plain types uninitialised when they grow
// (resize without a value): for buffers of megabytes that are filled right after, by a copy,
// where clearing them first would cost as much as the copy.
template <class T>
struct NoClearAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoClearAllocator<U>;
  };
  NoClearAllocator() = default;
  template <class U>
  NoClearAllocator(const NoClearAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A vector whose resize leaves the new entries uninitialised.
template <class T>
using FillLaterVector = std::vector<T, NoClearAllocator<T>>;

// Hands the memory freed so far back to the system where the allocator keeps it for reuse
// (it keeps freed blocks of several megabytes, one set per thread): called between the phases
// of a fit whose buffers are of other sizes, so that they do not come on top of it. The caller
// tells about how many bytes it has just freed; below 8 MiB nothing is done.
void return_freed_memory(std::size_t freed_bytes);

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
  const T* data() const { return data_.get(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t capacity_ = 0;
};

}  // namespace orvane
