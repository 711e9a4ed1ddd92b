// Sizes of buffers in 64-bit arithmetic whatever the width of size_t (32 bits on armhf).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace lsd {

// Working memory bound of lsd.h, without the resampler: per pixel at most the gradient and probe
// (24 bytes), bin (4), status (1, of which a bit is used), pixel order (4), region buffer and its
// norms (16), and sorting or the region's copy (8), 57 bytes, within the 69 lsd.h promises; per
// row the column block of the ordering; and the fixed small buffers.
constexpr std::uint64_t kBytesPerPixel = 69;
constexpr std::uint64_t kBytesNeededPerPixel = 57;
constexpr std::uint64_t kBytesPerRow = 64;
constexpr std::uint64_t kFixedBytes = 32 << 10;

inline constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// Byte counts for the limit checks saturate instead of wrapping: a saturated count exceeds every
// limit, so it is refused.
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kSaturated : r;
}

// The element count a * b of a buffer of T, or std::bad_array_new_length (reported as out of
// memory) when a * b * sizeof(T) bytes do not fit the address space. The limit checks keep every
// buffer far below that; this is the guard where sizes are turned into allocations.
template <typename T>
std::size_t elements(std::uint64_t a, std::uint64_t b = 1) {
  const std::uint64_t n = sat_mul(a, b);
  if (sat_mul(n, sizeof(T)) > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    throw std::bad_array_new_length();
  return static_cast<std::size_t>(n);
}

// The allocator of a build's own buffers (cmake/korvane_variants.cmake): a std::vector<T,
// BuildAllocator<T, V>> names build V's type, so the vector's code compiled in that build is its
// own and never shared with the callers of another build.
template <typename T, typename V>
struct BuildAllocator {
  using value_type = T;
  BuildAllocator() = default;
  template <typename U>
  BuildAllocator(const BuildAllocator<U, V> &) noexcept {}
  T *allocate(std::size_t n) { return static_cast<T *>(::operator new(n * sizeof(T))); }
  void deallocate(T *p, std::size_t) noexcept { ::operator delete(p); }
  template <typename U>
  bool operator==(const BuildAllocator<U, V> &) const noexcept {
    return true;
  }
};

}  // namespace lsd
