// The resampler's passes over the rows (see Resampler in resample.hpp), compiled in each build of
// the detector.
#include "resample.hpp"

#include "detect.hpp"
#include "sizes.hpp"

#include <cstddef>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#if defined(__AVX2__)
namespace lsd::KORVANE_VARIANT {
namespace {

// Pass B and pass A of the AVX2 build, a vector of outputs at a time: each output summed lane by
// lane with the same operations in the same order as the loops of the Resampler, so the same
// bits. The compiler's own vectorisation of those loops takes a fifth longer for the whole
// resampling. Each returns the first output it left to do.
template <std::size_t kTaps>
std::size_t column_sum_avx2(const double *const *in, const double *w, std::size_t taps, std::size_t count, double *o) {
  const std::size_t n = kTaps != 0 ? kTaps : taps;
  std::size_t x = 0;
  // Two vectors of outputs at once: each sum is a chain of dependent additions.
  for (; x + 8 <= count; x += 8) {
    __m256d acc = _mm256_setzero_pd(), acc2 = _mm256_setzero_pd();
    for (std::size_t i = 0; i < n; ++i) {
      const __m256d wi = _mm256_set1_pd(w[i]);
      acc = _mm256_add_pd(acc, _mm256_mul_pd(wi, _mm256_loadu_pd(in[i] + x)));
      acc2 = _mm256_add_pd(acc2, _mm256_mul_pd(wi, _mm256_loadu_pd(in[i] + x + 4)));
    }
    _mm256_storeu_pd(o + x, acc);
    _mm256_storeu_pd(o + x + 4, acc2);
  }
  for (; x + 4 <= count; x += 4) {
    __m256d acc = _mm256_setzero_pd();
    for (std::size_t i = 0; i < n; ++i) acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_set1_pd(w[i]), _mm256_loadu_pd(in[i] + x)));
    _mm256_storeu_pd(o + x, acc);
  }
  return x;
}

// One output of the two rows, both in one vector: the loop of filter_rows.
template <std::size_t kTaps>
void pair_output_avx2(const double *weight, const int *first, std::size_t n, std::size_t x, const double *a,
                      const double *b, double *o, double *o2) {
  const std::size_t taps = kTaps != 0 ? kTaps : n;
  const double *w = weight + x * taps;
  const double *ta = a + first[x], *tb = b + first[x];
  __m128d acc = _mm_setzero_pd();
  for (std::size_t i = 0; i < taps; ++i)
    acc = _mm_add_pd(acc, _mm_mul_pd(_mm_loaddup_pd(w + i), _mm_loadh_pd(_mm_load_sd(ta + i), tb + i)));
  _mm_storel_pd(&o[x], acc);
  _mm_storeh_pd(&o2[x], acc);
}

// Four outputs a vector, one lane each, where their taps allow it: lane k's taps start at
// first[x + k] = base + k + s_k, and when every s_k is s or s + 1 (at the default scale 0.8 the
// outputs of a group start 0, 1, 3 and 4 samples apart) each tap of the four is a blend of the
// samples from base + s + i and from the next one. The weights of the four outputs are
// transposed to one vector a tap, two taps at a time (the last pair reads the first weight of
// output x + 4, which exists and goes unused). Each lane sums its output's products from 0.0 in
// tap order, as the per-output loop does.
template <std::size_t kTaps>
std::size_t pair_rows_avx2(const double *weight, const int *first, std::size_t taps, std::size_t begin, std::size_t end,
                           std::size_t cols, const double *a, const double *b, double *o, double *o2) {
  const std::size_t n = kTaps != 0 ? kTaps : taps;
  std::size_t x = begin;
  if constexpr (kTaps != 0) {
    constexpr std::size_t kPairs = (kTaps + 1) / 2;
    for (; x + 4 < end; x += 4) {
      // s_k for the four lanes, and its least and greatest value (s_0 = 0).
      const int f0 = first[x];
      const __m128i sk = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(first + x)),
                                       _mm_add_epi32(_mm_set1_epi32(f0), _mm_setr_epi32(0, 1, 2, 3)));
      __m128i lo4 = _mm_min_epi32(sk, _mm_shuffle_epi32(sk, 0x4e)), hi4 = _mm_max_epi32(sk, _mm_shuffle_epi32(sk, 0x4e));
      lo4 = _mm_min_epi32(lo4, _mm_shuffle_epi32(lo4, 0xb1));
      hi4 = _mm_max_epi32(hi4, _mm_shuffle_epi32(hi4, 0xb1));
      const int lo = _mm_cvtsi128_si32(lo4), hi = _mm_cvtsi128_si32(hi4);
      const long long base = static_cast<long long>(f0) + lo;
      // Both loads of every tap stay inside the row.
      if (hi - lo > 1 || base < 0 || base + static_cast<long long>(n) + 4 > static_cast<long long>(cols)) {
        for (std::size_t k = 0; k < 4; ++k) pair_output_avx2<kTaps>(weight, first, n, x + k, a, b, o, o2);
        continue;
      }
      const __m256d upper = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpgt_epi32(sk, lo4)));
      const double *w = weight + x * n;
      __m256d wt[2 * kPairs];
      for (std::size_t p = 0; p < kPairs; ++p) {
        const std::size_t i = 2 * p;
        const __m256d r02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(w + i)), _mm_loadu_pd(w + 2 * n + i), 1);
        const __m256d r13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(w + n + i)), _mm_loadu_pd(w + 3 * n + i), 1);
        wt[i] = _mm256_unpacklo_pd(r02, r13);
        wt[i + 1] = _mm256_unpackhi_pd(r02, r13);
      }
      const double *pa = a + base, *pb = b + base;
      __m256d acc = _mm256_setzero_pd(), acc2 = _mm256_setzero_pd();
      for (std::size_t i = 0; i < kTaps; ++i) {
        const __m256d va = _mm256_blendv_pd(_mm256_loadu_pd(pa + i), _mm256_loadu_pd(pa + i + 1), upper);
        const __m256d vb = _mm256_blendv_pd(_mm256_loadu_pd(pb + i), _mm256_loadu_pd(pb + i + 1), upper);
        acc = _mm256_add_pd(acc, _mm256_mul_pd(wt[i], va));
        acc2 = _mm256_add_pd(acc2, _mm256_mul_pd(wt[i], vb));
      }
      _mm256_storeu_pd(o + x, acc);
      _mm256_storeu_pd(o2 + x, acc2);
    }
  }
  for (; x < end; ++x) pair_output_avx2<kTaps>(weight, first, n, x, a, b, o, o2);
  return end;
}

}  // namespace
}  // namespace lsd::KORVANE_VARIANT
#endif

namespace lsd {

template <typename V>
Resampler<V>::Resampler(const double *img, const ResampleFilters &filters)
    : img_(img), f_(filters), xs_(filters.xs) {
  slots_ = static_cast<std::size_t>(f_.fx.taps) + 2;  // a row's taps span at most `taps` input rows
  tmp_.resize(elements<double>(slots_, xs_));
  tmp_tag_.assign(slots_, -1);
  out_.resize(elements<double>(2, xs_));
}

template <typename V>
Resampler<V>::~Resampler() = default;

template <typename V>
const double *Resampler<V>::row(int y) {
  double *o = &out_[static_cast<std::size_t>(y & 1) * xs_];
  if (out_tag_[y & 1] == y) return o;
  const auto n = static_cast<std::size_t>(f_.fy.taps);
  const double *w = &f_.fy.weight[static_cast<std::size_t>(y) * n];
  const int *ix = &f_.fy.index[static_cast<std::size_t>(y) * n];
  // Input rows not in the ring yet are filtered two at a time; one left over goes with the row
  // after it, which the next output rows need. That row's slot holds a row more than a kernel's
  // span above this one, which neither this output nor a later one reads. At the last row, or
  // where the next is there already, it is filtered alone, as both rows of a pair.
  int waiting = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const int r = ix[i];
    if (tmp_tag_[static_cast<std::size_t>(r) % slots_] == r || r == waiting) continue;
    if (waiting < 0) {
      waiting = r;
      continue;
    }
    pass_a_pair(waiting, r);
    waiting = -1;
  }
  if (waiting >= 0) {
    const int next = waiting + 1;
    const bool pair = next < f_.rows && tmp_tag_[static_cast<std::size_t>(next) % slots_] != next;
    pass_a_pair(waiting, pair ? next : waiting);
  }
  rows_.resize(n);
  for (std::size_t i = 0; i < n; ++i) rows_[i] = &tmp_[(static_cast<std::size_t>(ix[i]) % slots_) * xs_];
  if (n == 7)
    filter_column<7>(w, o);
  else
    filter_column<0>(w, o);
  out_tag_[y & 1] = y;
  return o;
}

// Pass A (along x) of the rows r and r2 (neither in the ring; r2 may be r) at once.
template <typename V>
void Resampler<V>::pass_a_pair(int r, int r2) {
  const std::size_t slot = static_cast<std::size_t>(r) % slots_, slot2 = static_cast<std::size_t>(r2) % slots_;
  tmp_tag_[slot] = r;
  tmp_tag_[slot2] = r2;
  const auto cols = static_cast<std::size_t>(f_.cols);
  const double *a = img_ + static_cast<std::size_t>(r) * cols, *b = img_ + static_cast<std::size_t>(r2) * cols;
  if (f_.fx.taps == 7)
    filter_rows<7>(a, b, &tmp_[slot * xs_], &tmp_[slot2 * xs_]);
  else
    filter_rows<0>(a, b, &tmp_[slot * xs_], &tmp_[slot2 * xs_]);
}

// Pass B: each output sums its taps in order from 0.0 in a register, so the output row is written
// once instead of read and written once per tap.
template <typename V>
template <std::size_t kTaps>
void Resampler<V>::filter_column(const double *w, double *o) const {
  const std::size_t n = kTaps != 0 ? kTaps : rows_.size();
  const double *const *in = rows_.data();
  std::size_t x = 0;
#if defined(__AVX2__)
  x = KORVANE_VARIANT::column_sum_avx2<kTaps>(in, w, n, xs_, o);
#endif
  for (; x < xs_; ++x) {
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) acc += w[i] * in[i][x];
    o[x] = acc;
  }
}

// Pass A of the input rows a and b into o and o2: each output sums its taps' products from 0.0 in
// tap order, in a register. Outputs whose taps all lie inside the row read the input rows
// themselves; the few at the ends take their taps' mirrored positions from the filter.
template <typename V>
template <std::size_t kTaps>
void Resampler<V>::filter_rows(const double *a, const double *b, double *o, double *o2) const {
  const std::size_t n = kTaps != 0 ? kTaps : static_cast<std::size_t>(f_.fx.taps);
  const double *weight = f_.fx.weight.data();
  const int *first = f_.fx.first.data();
  const int *index = f_.fx.index.data();
  auto mirrored = [&](std::size_t x) {
    const double *w = weight + x * n;
    const int *ix = index + x * n;
    double acc = 0.0, acc2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      acc += w[i] * a[ix[i]];
      acc2 += w[i] * b[ix[i]];
    }
    o[x] = acc;
    o2[x] = acc2;
  };
  const std::size_t begin = f_.inner_begin, end = f_.inner_end;
  for (std::size_t x = 0; x < begin; ++x) mirrored(x);
  std::size_t x = begin;
#if defined(__AVX2__)
  x = KORVANE_VARIANT::pair_rows_avx2<kTaps>(weight, first, n, begin, end, static_cast<std::size_t>(f_.cols), a, b, o, o2);
#endif
  for (; x < end; ++x) {
    const double *w = weight + x * n;
    const double *ta = a + first[x], *tb = b + first[x];
    double acc = 0.0, acc2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      acc += w[i] * ta[i];
      acc2 += w[i] * tb[i];
    }
    o[x] = acc;
    o2[x] = acc2;
  }
  for (x = end; x < xs_; ++x) mirrored(x);
}

template class Resampler<KORVANE_VARIANT::Build>;

}  // namespace lsd
