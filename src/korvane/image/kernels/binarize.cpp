#include "image/kernels/binarize.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>

namespace korvane::image {

namespace {

// Enough samples per thread that starting it costs little next to the pass over them.
constexpr std::size_t kChunk = std::size_t{1} << 17;

template <typename T>
std::size_t count_of(const StridedPair &p) {
  std::size_t n = 1;
  for (auto e : p.shape) n *= static_cast<std::size_t>(e);
  return n;
}

template <typename T>
T load(const std::byte *ptr) {
  T v;
  std::memcpy(&v, ptr, sizeof(T));
  return v;
}

template <typename T>
void store(std::byte *ptr, T v) {
  std::memcpy(ptr, &v, sizeof(T));
}

// max that lets a NaN through, as NumPy's maximum reduction does.
template <typename T>
T nan_max(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) ? a : b;
  }
  return a < b ? b : a;
}

// 255 - x as NumPy computes it in the sample type: modulo 2^bits for integers.
template <typename T>
T from_255(T x) {
  if constexpr (std::is_floating_point_v<T>) {
    return T(255) - x;
  } else {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(255u) - static_cast<U>(x)));
  }
}

template <typename T, typename Below>
void binarize_run(std::byte *d, std::byte *o, std::size_t count, std::ptrdiff_t dstep, std::ptrdiff_t ostep,
                  Below below) {
  if (dstep == static_cast<std::ptrdiff_t>(sizeof(T)) && (o == nullptr || ostep == dstep)) {
    // The common case, written over typed pointers so that the compiler can vectorise it. Every
    // sample is stored back (unchanged ones with their own bits), which keeps the loop branch-free.
    T *src = reinterpret_cast<T *>(d);
    if (o == nullptr) {
      for (std::size_t i = 0; i < count; ++i) src[i] = below(src[i]) ? T(0) : src[i];
      return;
    }
    T *dst = reinterpret_cast<T *>(o);
    for (std::size_t i = 0; i < count; ++i) {
      const T x = below(src[i]) ? T(0) : src[i];
      src[i] = x;
      dst[i] = from_255(x);
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i, d += dstep) {
    T x = load<T>(d);
    if (below(x)) {
      x = T(0);
      store(d, x);
    }
    if (o != nullptr) {
      store(o, from_255(x));
      o += ostep;
    }
  }
}

template <typename T, typename Below>
void binarize_with(const StridedPair &p, Below below) {
  parallel_chunks(count_of<T>(p), kChunk, [&](std::size_t begin, std::size_t end) {
    walk_range(p, begin, end, [&](std::byte *d, std::byte *o, std::size_t count, std::ptrdiff_t ds, std::ptrdiff_t os) {
      binarize_run<T>(d, o, count, ds, os, below);
    });
  });
}

}  // namespace

template <typename T>
T sample_max(const StridedPair &p) {
  std::mutex lock;
  bool first = true;
  T best{};
  parallel_chunks(count_of<T>(p), kChunk, [&](std::size_t begin, std::size_t end) {
    T local = load<T>(p.data);
    walk_range(p, begin, end, [&](std::byte *d, std::byte *, std::size_t count, std::ptrdiff_t ds, std::ptrdiff_t) {
      if (ds == static_cast<std::ptrdiff_t>(sizeof(T))) {
        const T *src = reinterpret_cast<const T *>(d);
        if constexpr (std::is_floating_point_v<T>) {
          // Split so the plain max stays vectorisable; NaN is looked for separately.
          bool nan = false;
          T m = src[0];
          for (std::size_t i = 0; i < count; ++i) {
            nan |= src[i] != src[i];
            m = m < src[i] ? src[i] : m;
          }
          local = nan_max(local, nan ? std::numeric_limits<T>::quiet_NaN() : m);
        } else {
          T m = src[0];
          for (std::size_t i = 0; i < count; ++i) m = m < src[i] ? src[i] : m;
          local = nan_max(local, m);
        }
        return;
      }
      for (std::size_t i = 0; i < count; ++i, d += ds) local = nan_max(local, load<T>(d));
    });
    std::lock_guard<std::mutex> hold(lock);
    best = first ? local : nan_max(best, local);
    first = false;
  });
  return best;
}

template <typename T>
void binarize(const StridedPair &p, const BelowLimit<T> &limit) {
  using Mode = typename BelowLimit<T>::Mode;
  switch (limit.mode) {
    case Mode::kAll:
      return binarize_with<T>(p, [](T) { return true; });
    case Mode::kNone:
      return binarize_with<T>(p, [](T) { return false; });
    case Mode::kLess:
      return binarize_with<T>(p, [v = limit.value](T x) { return x < v; });
    case Mode::kLessDouble:
      return binarize_with<T>(p, [v = limit.dvalue](T x) { return static_cast<double>(x) < v; });
  }
}

#define KORVANE_BINARIZE_TYPES(X) \
  X(std::int8_t) X(std::int16_t) X(std::int32_t) X(std::int64_t) \
  X(std::uint8_t) X(std::uint16_t) X(std::uint32_t) X(std::uint64_t) X(float) X(double)
#define KORVANE_INSTANTIATE(T)                                 \
  template T sample_max<T>(const StridedPair &);               \
  template void binarize<T>(const StridedPair &, const BelowLimit<T> &);
KORVANE_BINARIZE_TYPES(KORVANE_INSTANTIATE)
#undef KORVANE_INSTANTIATE
#undef KORVANE_BINARIZE_TYPES

}  // namespace korvane::image
