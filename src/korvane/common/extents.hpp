// Sizes of the buffers that the kernels allocate and address, checked in fixed-width arithmetic
// before anything is allocated (plain C++, library korvane_native). On a 32-bit board size_t and
// std::ptrdiff_t are 32 bits while NumPy's and torch's sizes and strides may be 64, so every
// conversion and product that sizes or addresses a buffer goes through these:
// - a size that this platform's arithmetic cannot hold throws std::length_error (Python ValueError);
// - a buffer larger than this machine's memory and swap throws OutOfMemory, a std::bad_alloc with
//   a message (Python MemoryError): it cannot be had, and asking for it would at best fail late
//   and at worst bring the out-of-memory killer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

namespace korvane {

class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
  const char *what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// `value`, an extent or a count named by `what`, as size_t.
std::size_t to_size(std::int64_t value, const char *what);

// `value`, a stride or offset in elements named by `what`, as std::ptrdiff_t.
std::ptrdiff_t to_offset(std::int64_t value, const char *what);

// Product and sum of sizes of `what`.
std::size_t checked_product(std::initializer_list<std::size_t> factors, const char *what);
std::size_t checked_sum(std::size_t a, std::size_t b, const char *what);

// Bytes of `count` elements of `element_size` bytes: at most PTRDIFF_MAX, the largest object that
// pointer arithmetic on this platform can span.
std::size_t buffer_bytes(std::size_t count, std::size_t element_size, const char *what);

// Bytes of physical memory plus swap of this machine (at most SIZE_MAX).
std::size_t machine_memory();

// Throws OutOfMemory when `bytes` exceed machine_memory().
void require_memory(std::size_t bytes, const char *what);

}  // namespace korvane
