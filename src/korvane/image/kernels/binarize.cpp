#include "image/kernels/binarize.hpp"

#include "native/threads.hpp"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace korvane::image {

namespace {

// Bytes of samples per thread: the passes are bound by memory bandwidth, and below a few MiB
// handing a chunk to another thread costs more than it saves.
constexpr std::size_t kChunkBytes = std::size_t{4} << 20;

template <typename T>
constexpr std::size_t kChunk = kChunkBytes / sizeof(T);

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

// x, or 0 where `zero` holds, without a branch: a float comparison may trap, so the compiler
// keeps `zero ? 0 : x` as a jump, which random images mispredict half the time.
template <typename T>
T zero_where(T x, bool zero) {
  if constexpr (std::is_floating_point_v<T>) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    const Bits keep = static_cast<Bits>(Bits{0} - static_cast<Bits>(!zero));
    return std::bit_cast<T>(static_cast<Bits>(std::bit_cast<Bits>(x) & keep));  // +0.0 when zeroed
  } else {
    using U = std::make_unsigned_t<T>;
    const U keep = static_cast<U>(U{0} - static_cast<U>(!zero));
    return static_cast<T>(static_cast<U>(static_cast<U>(x) & keep));
  }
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

// Bit 0: some sample above 1; bit 1: some sample NaN. A function of its own over plain pointers:
// inlined into the walk, the compiler no longer vectorises it.
template <typename T>
[[gnu::noinline]] unsigned contiguous_flags(const T *__restrict src, std::size_t n) {
  unsigned char above = 0, nan = 0;
  for (std::size_t i = 0; i < n; ++i) {
    above |= static_cast<unsigned char>(src[i] > T(1));
    if constexpr (std::is_floating_point_v<T>) nan |= static_cast<unsigned char>(src[i] != src[i]);
  }
  return (above ? 1u : 0u) | (nan ? 2u : 0u);
}

template <typename T, typename Below>
void binarize_run(std::byte *d, std::byte *o, std::size_t count, std::ptrdiff_t dstep, std::ptrdiff_t ostep,
                  Below below) {
  if (dstep == static_cast<std::ptrdiff_t>(sizeof(T)) && (o == nullptr || ostep == dstep)) {
    // The common case, written over typed pointers so that the compiler can vectorise it. Every
    // sample is stored back (unchanged ones with their own bits), which keeps the loop branch-free.
    T *src = reinterpret_cast<T *>(d);
    if (o == nullptr) {
      for (std::size_t i = 0; i < count; ++i) src[i] = zero_where(src[i], below(src[i]));
      return;
    }
    T *dst = reinterpret_cast<T *>(o);
    for (std::size_t i = 0; i < count; ++i) {
      const T x = zero_where(src[i], below(src[i]));
      src[i] = x;
      dst[i] = from_255(x);
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i, d += dstep) {
    const T raw = load<T>(d);
    const T x = zero_where(raw, below(raw));
    store(d, x);
    if (o != nullptr) {
      store(o, from_255(x));
      o += ostep;
    }
  }
}

template <typename T, typename Below>
void binarize_with(const StridedPair &p, Below below) {
  korvane::parallel_for(count_of(p), kChunk<T>, [&](std::size_t begin, std::size_t end) {
    walk_range(p, begin, end, [&](std::byte *d, std::byte *o, std::size_t count, std::ptrdiff_t ds, std::ptrdiff_t os) {
      binarize_run<T>(d, o, count, ds, os, below);
    });
  });
}

}  // namespace

template <typename T>
bool max_above_one(const StridedPair &p) {
  std::atomic<bool> above{false}, nan{false};
  korvane::parallel_for(count_of(p), kChunk<T>, [&](std::size_t begin, std::size_t end) {
    bool any = false, bad = false;
    walk_range(p, begin, end, [&](std::byte *d, std::byte *, std::size_t count, std::ptrdiff_t ds, std::ptrdiff_t) {
      // Flags kept in locals of a type that cannot alias the samples, and or-ed over the stretch
      // rather than leaving early, so that the loop vectorises.
      unsigned a = 0, b = 0;
      if (ds == static_cast<std::ptrdiff_t>(sizeof(T))) {
        const unsigned flags = contiguous_flags(reinterpret_cast<const T *>(d), count);
        a = flags & 1u;
        b = flags & 2u;
      } else {
        for (std::size_t i = 0; i < count; ++i, d += ds) {
          const T x = load<T>(d);
          a |= static_cast<unsigned>(x > T(1));
          if constexpr (std::is_floating_point_v<T>) b |= static_cast<unsigned>(x != x);
        }
      }
      any = any || a != 0;
      bad = bad || b != 0;
    });
    if (any) above = true;
    if (bad) nan = true;
  });
  return above && !nan;
}

template <typename T>
void binarize(const StridedPair &p, const BelowLimit<T> &limit) {
  using Mode = typename BelowLimit<T>::Mode;
  switch (limit.mode) {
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
  template bool max_above_one<T>(const StridedPair &);          \
  template void binarize<T>(const StridedPair &, const BelowLimit<T> &);
KORVANE_BINARIZE_TYPES(KORVANE_INSTANTIATE)
#undef KORVANE_INSTANTIATE
#undef KORVANE_BINARIZE_TYPES

}  // namespace korvane::image
