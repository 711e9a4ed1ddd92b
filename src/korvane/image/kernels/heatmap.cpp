#include "image/kernels/heatmap.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <type_traits>
#include <vector>

namespace korvane::image {

namespace {

// Below this many samples one thread is faster than starting more.
constexpr std::size_t kSamplesPerThread = 1 << 18;

// Runs f(begin, end) over [0, n) in contiguous chunks, one per thread.
template <typename F>
void parallel_chunks(std::size_t n, F &&f) {
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts = std::min(hw, std::max<std::size_t>(1, n / kSamplesPerThread));
  if (parts <= 1) {
    f(std::size_t{0}, n);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(parts - 1);
  const std::size_t step = (n + parts - 1) / parts;
  for (std::size_t p = 1; p < parts; ++p) {
    const std::size_t b = std::min(n, p * step), e = std::min(n, b + step);
    pool.emplace_back([&f, b, e] { f(b, e); });
  }
  f(std::size_t{0}, std::min(n, step));
  for (auto &t : pool) t.join();
}

}  // namespace

template <typename T>
SampleRange<T> sample_range(const T *src, std::size_t n) {
  SampleRange<T> r{src[0], src[0], true};
  if constexpr (std::is_floating_point_v<T>) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(src[i])) return {src[i], src[i], false};
    }
  }
  T mx = src[0], mn = src[0];
  for (std::size_t i = 0; i < n; ++i) {
    mx = std::max(mx, src[i]);
    mn = std::min(mn, src[i]);
  }
  r.max = mx;
  r.min = mn;
  return r;
}

template <typename T>
void rescale_to_u8(const T *src, std::size_t n, T max, std::uint8_t *out) {
  // float32 stays float32 in NumPy (0.001 + float32 scalar is float32); everything else is double.
  using Calc = std::conditional_t<std::is_same_v<T, float>, float, double>;
  const Calc denom = static_cast<Calc>(0.001) + static_cast<Calc>(max);
  const Calc full = static_cast<Calc>(255);
  parallel_chunks(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      out[i] = static_cast<std::uint8_t>(static_cast<Calc>(src[i]) / denom * full);
  });
}

void invert_u8(std::uint8_t *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(255 - p[i]);
}

#define KORVANE_HEATMAP_TYPES(X) \
  X(bool) X(std::int8_t) X(std::int16_t) X(std::int32_t) X(std::int64_t) X(std::uint8_t) X(std::uint16_t) \
  X(std::uint32_t) X(std::uint64_t) X(float) X(double)
#define KORVANE_INSTANTIATE(T)                                          \
  template SampleRange<T> sample_range<T>(const T *, std::size_t);      \
  template void rescale_to_u8<T>(const T *, std::size_t, T, std::uint8_t *);
KORVANE_HEATMAP_TYPES(KORVANE_INSTANTIATE)
#undef KORVANE_INSTANTIATE
#undef KORVANE_HEATMAP_TYPES

}  // namespace korvane::image
