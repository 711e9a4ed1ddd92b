// Sizes of the buffers that the kernels allocate and address, checked in fixed-width arithmetic
// before anything is allocated (plain C++, library korvane_native). On a 32-bit board size_t and
// std::ptrdiff_t are 32 bits while NumPy's and torch's sizes and strides may be 64, so every
// conversion and product that sizes or addresses a buffer goes through these; a size that this
// platform's arithmetic cannot hold throws std::length_error (Python ValueError). Whether the
// machine has the memory is native/memory.hpp's question.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace korvane {

// `value`, an extent or a count named by `what`, as size_t.
std::size_t to_size(std::int64_t value, const char *what);

// `value`, a stride or offset in elements named by `what`, as std::ptrdiff_t.
std::ptrdiff_t to_offset(std::int64_t value, const char *what);

// Product and sum of sizes of `what`.
std::size_t checked_product(std::initializer_list<std::size_t> factors, const char *what);
std::size_t checked_sum(std::size_t a, std::size_t b, const char *what);

// Bytes of an array of these extents (checked_product's) and `element_size` bytes an element: at
// most PTRDIFF_MAX, the largest object that pointer arithmetic on this platform can span.
std::size_t buffer_bytes(std::initializer_list<std::size_t> extents, std::size_t element_size, const char *what);

// Elements of an array of these extents (any signed integers, e.g. a NumPy shape, or a braced
// list of them); throws std::length_error when one is negative or their product does not fit size_t.
template <typename Extents = std::initializer_list<std::int64_t>>
std::size_t element_count(const Extents &extents) {
  std::size_t n = 1;
  for (const auto e : extents) {
    // The builtin multiplies exactly, so an extent wider than size_t overflows too.
    if (std::cmp_less(e, 0) || __builtin_mul_overflow(n, e, &n)) throw std::length_error("array extents overflow");
  }
  return n;
}

}  // namespace korvane
