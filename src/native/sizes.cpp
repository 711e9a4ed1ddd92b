/*
 * Each function returns the exact result or throws std::length_error naming `what`, so a wrapped
 * value never reaches the caller. Range and overflow failures end in too_large, and buffer_bytes
 * builds on checked_product before applying its own tighter limit.
 */
#include "native/sizes.hpp"

#include <climits>
#include <limits>
#include <string>

namespace korvane {

namespace {

constexpr int kSizeBits = static_cast<int>(sizeof(std::size_t) * CHAR_BIT);

[[noreturn]] void too_large(const char *what, const std::string &detail) {
  throw std::length_error(std::string(what) + ": " + detail + " does not fit this platform's " +
                          std::to_string(kSizeBits) + "-bit sizes");
}

}  // namespace

std::size_t to_size(std::int64_t value, const char *what) {
  // Must come before the unsigned cast below: -1 would become 2^64 - 1, which a 64-bit size_t
  // accepts.
  if (value < 0) throw std::length_error(std::string(what) + ": negative size " + std::to_string(value));
  if (static_cast<std::uint64_t>(value) > std::numeric_limits<std::size_t>::max())
    too_large(what, "size " + std::to_string(value));
  return static_cast<std::size_t>(value);
}

std::ptrdiff_t to_offset(std::int64_t value, const char *what) {
  if (value < std::numeric_limits<std::ptrdiff_t>::min() || value > std::numeric_limits<std::ptrdiff_t>::max())
    too_large(what, "offset " + std::to_string(value));
  return static_cast<std::ptrdiff_t>(value);
}

std::size_t checked_product(std::initializer_list<std::size_t> factors, const char *what) {
  std::size_t n = 1;
  bool overflow = false;
  // The flag is sticky because n wraps and later factors may hide it. With 64-bit sizes {2^32,
  // 2^32, 0} throws although its product is 0, while {0, 2^32, 2^32} returns 0; no factors give 1.
  for (std::size_t f : factors) overflow |= __builtin_mul_overflow(n, f, &n);
  if (overflow) {
    std::string shape;
    for (std::size_t f : factors) shape += (shape.empty() ? "" : " x ") + std::to_string(f);
    too_large(what, shape);
  }
  return n;
}

std::size_t checked_sum(std::size_t a, std::size_t b, const char *what) {
  std::size_t n = 0;
  if (__builtin_add_overflow(a, b, &n)) too_large(what, std::to_string(a) + " + " + std::to_string(b));
  return n;
}

std::size_t buffer_bytes(std::initializer_list<std::size_t> extents, std::size_t element_size, const char *what) {
  const std::size_t count = checked_product(extents, what);
  std::size_t n = 0;
  // Fitting size_t is not enough: with 64-bit sizes, 2^60 elements of 8 bytes make 2^63, one more
  // than PTRDIFF_MAX, and throw.
  if (__builtin_mul_overflow(count, element_size, &n) ||
      n > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    too_large(what, "a buffer of " + std::to_string(count) + " elements of " + std::to_string(element_size) +
                        " bytes");
  return n;
}

}  // namespace korvane
