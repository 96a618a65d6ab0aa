// Fills and copies of fresh buffers of megabytes (the rows' scores, gradients and row lists of a
// fit, a tree's row-to-leaf map). Their cost is mostly the first touch of the pages they write,
// which one thread pays page by page (about 1 ms a megabyte on a virtual machine): from two tasks'
// worth on they run on the current pool in tasks of 256 KiB, so that every thread takes a share.
// Each entry is written once either way.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

#include "platform/thread_pool.h"

namespace orvane {

namespace parallel_fill_detail {

inline constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
inline constexpr std::size_t kParallelBytes = 2 * kChunkBytes;

// Runs body(begin, end) over [0, n) entries of `bytes_each` bytes: in chunks on the pool for
// large buffers, else once on the calling thread.
template <class Body>
void for_fill_chunks(std::size_t n, std::size_t bytes_each, Body&& body) {
  if (n * bytes_each < kParallelBytes) {
    if (n > 0) body(std::size_t{0}, n);
    return;
  }
  parallel_for_chunks(n, kChunkBytes / bytes_each, body);
}

}  // namespace parallel_fill_detail

template <class T>
void parallel_fill(std::span<T> out, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  T* data = out.data();
  parallel_fill_detail::for_fill_chunks(out.size(), sizeof(T), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) data[i] = value;
  });
}

// out[i] = in[i] for every entry of `in`; out must not overlap it.
template <class T>
void parallel_copy(std::span<const T> in, T* out) {
  static_assert(std::is_trivially_copyable_v<T>);
  const T* src = in.data();
  parallel_fill_detail::for_fill_chunks(in.size(), sizeof(T), [&](std::size_t b, std::size_t e) {
    std::memcpy(out + b, src + b, (e - b) * sizeof(T));
  });
}

// out[i] = i.
template <class T>
void parallel_iota(std::span<T> out) {
  static_assert(std::is_integral_v<T>);
  T* data = out.data();
  parallel_fill_detail::for_fill_chunks(out.size(), sizeof(T), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) data[i] = static_cast<T>(i);
  });
}

}  // namespace orvane
