#include "image/kernels/heatmap.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace korvane::image {

template <typename T>
SampleRange<T> sample_range(const T *src, std::size_t n) {
  if constexpr (std::is_floating_point_v<T>) {
    // Non-negative finite samples (the documented input) order as their bit patterns read as
    // signed integers, and an integer maximum vectorises where a floating-point one does not (the
    // compiler must keep NaN and signed-zero order). A negative sign bit or a pattern at or above
    // infinity's sends the range to the exact loop below.
    using Bits = std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>;
    static_assert(sizeof(Bits) == sizeof(T));
    Bits hi = std::bit_cast<Bits>(src[0]), lo = hi;
    for (std::size_t i = 0; i < n; ++i) {
      Bits b;
      std::memcpy(&b, src + i, sizeof b);
      hi = b > hi ? b : hi;
      lo = b < lo ? b : lo;
    }
    if (lo >= 0 && hi < std::bit_cast<Bits>(std::numeric_limits<T>::infinity()))
      return {std::bit_cast<T>(hi), std::bit_cast<T>(lo), true};
  }
  // No early exit, so the loop vectorises.
  T mx = src[0], mn = src[0];
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    const T v = src[i];
    mx = v > mx ? v : mx;
    mn = v < mn ? v : mn;
    if constexpr (std::is_floating_point_v<T>) finite &= std::fabs(v) <= std::numeric_limits<T>::max();
  }
  return {mx, mn, finite};
}

template <typename T>
void rescale_to_u8(const T *src, std::size_t n, T max, std::uint8_t *out, bool widen) {
  // float32 stays float32 in NumPy (0.001 + float32 scalar is float32); everything else is double.
  using Calc = std::conditional_t<std::is_same_v<T, float>, float, double>;
  const Calc denom = static_cast<Calc>(0.001) + static_cast<Calc>(max);
  const Calc full = static_cast<Calc>(255);
  // Results lie in [0, 255), so going through int32 is the same truncation, and it vectorises.
  auto scaled = [denom, full](T v) {
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(static_cast<Calc>(v) / denom * full));
  };
  // f(sample) for every sample, three times over when widening.
  auto write = [src, n, out, widen](auto &&f) {
    if (widen) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t r = f(src[i]);
        out[3 * i] = r;
        out[3 * i + 1] = r;
        out[3 * i + 2] = r;
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i] = f(src[i]);
    }
  };
  if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
    // Few possible values: one table of the exact results, then a lookup per sample.
    constexpr std::size_t kValues = std::size_t{1} << (8 * sizeof(T));
    std::vector<std::uint8_t> table(kValues);
    using Unsigned = std::make_unsigned_t<std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>>;
    for (std::size_t v = 0; v <= static_cast<std::size_t>(max); ++v) table[v] = scaled(static_cast<T>(v));
    write([&table](T v) { return table[static_cast<Unsigned>(v)]; });
  } else {
    write(scaled);
  }
}

void colour_inverted_u8(const std::uint8_t *src, std::size_t n, const std::uint8_t *table, std::uint8_t *out) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t *c = table + 3 * (255 - src[i]);
    out[3 * i] = c[0];
    out[3 * i + 1] = c[1];
    out[3 * i + 2] = c[2];
  }
}

#define KORVANE_HEATMAP_TYPES(X) \
  X(bool) X(std::int8_t) X(std::int16_t) X(std::int32_t) X(std::int64_t) X(std::uint8_t) X(std::uint16_t) \
  X(std::uint32_t) X(std::uint64_t) X(float) X(double)
#define KORVANE_INSTANTIATE(T)                                          \
  template SampleRange<T> sample_range<T>(const T *, std::size_t);      \
  template void rescale_to_u8<T>(const T *, std::size_t, T, std::uint8_t *, bool);
KORVANE_HEATMAP_TYPES(KORVANE_INSTANTIATE)
#undef KORVANE_INSTANTIATE
#undef KORVANE_HEATMAP_TYPES

}  // namespace korvane::image
