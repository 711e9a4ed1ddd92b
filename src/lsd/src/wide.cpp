// The AVX2 paths of the per-pixel stages. Compiled for the baseline like the rest of the library:
// only these functions carry the AVX2 target, and nothing calls them on a processor without it.
// No FMA: a fused multiply-add would round differently from the baseline's multiply and add.
#include "wide.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#define LSD_WIDE 1
#include <immintrin.h>
#endif

namespace lsd {

namespace {

#if defined(LSD_WIDE)
bool processor_has_wide() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#else
bool processor_has_wide() { return false; }
#endif

std::atomic<bool> g_wide_on{true};

}  // namespace

bool wide_vectors() { return processor_has_wide() && g_wide_on.load(std::memory_order_relaxed); }

bool set_wide_vectors(bool on) {
  const bool was = wide_vectors();
  g_wide_on.store(on, std::memory_order_relaxed);
  return was;
}

#if defined(LSD_WIDE)

namespace {

// The gradient pass's SSE2 loop four windows at a time; see Detector::gradient_rows.
[[gnu::target("avx2")]] std::size_t gradient_row_avx2(const GradientRow &row) {
  const double *r0 = row.r0, *r1 = row.r1;
  const __m256d v_rho = _mm256_set1_pd(row.rho), v_max = _mm256_set1_pd(std::numeric_limits<double>::max());
  const __m256d v_quarter = _mm256_set1_pd(0.25), v_half = _mm256_set1_pd(0.5), v_sign = _mm256_set1_pd(-0.0);
  const __m256d v_bins = _mm256_set1_pd(row.scale_bins), v_grad = _mm256_set1_pd(row.max_grad);
  const __m256d v_top = _mm256_set1_pd(row.top), v_none = _mm256_set1_pd(-1.0);
  std::size_t x = 0;
  for (; x + 4 <= row.windows; x += 4) {
    const __m256d a0 = _mm256_loadu_pd(r0 + x), a1 = _mm256_loadu_pd(r0 + x + 1);
    const __m256d b0 = _mm256_loadu_pd(r1 + x), b1 = _mm256_loadu_pd(r1 + x + 1);
    const __m256d d1 = _mm256_sub_pd(b1, a0), d2 = _mm256_sub_pd(a1, b0);
    const __m256d gx = _mm256_add_pd(d1, d2), gy = _mm256_sub_pd(d1, d2);
    const __m256d norm =
        _mm256_sqrt_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(gx, gx), _mm256_mul_pd(gy, gy)), v_quarter));
    const __m256d def = _mm256_and_pd(_mm256_cmp_pd(norm, v_rho, _CMP_NLE_UQ), _mm256_cmp_pd(norm, v_max, _CMP_LE_OQ));
    const __m256d gxd = _mm256_and_pd(gx, def), gyd = _mm256_and_pd(gy, def);
    // Lanes (0, 2) and (1, 3) of the unpacks, put back in window order.
    const __m256d lo = _mm256_unpacklo_pd(gxd, gyd), hi = _mm256_unpackhi_pd(gxd, gyd);
    _mm256_storeu_pd(&row.pix[x].gx, _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(&row.pix[x + 2].gx, _mm256_permute2f128_pd(lo, hi, 0x31));
    const __m256d inv = _mm256_and_pd(_mm256_div_pd(v_half, norm), def);
    const __m128 ux = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_xor_pd(gy, v_sign), inv));
    const __m128 uy = _mm256_cvtpd_ps(_mm256_mul_pd(gx, inv));
    _mm_storeu_ps(row.probe + 2 * x, _mm_unpacklo_ps(ux, uy));
    _mm_storeu_ps(row.probe + 2 * x + 4, _mm_unpackhi_ps(ux, uy));
    // The capped value where defined, else -1, truncated: the baseline's bin or its -1.
    const __m256d capped = _mm256_min_pd(_mm256_div_pd(_mm256_mul_pd(norm, v_bins), v_grad), v_top);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(row.bins + x), _mm256_cvttpd_epi32(_mm256_blendv_pd(v_none, capped, def)));
  }
  return x;
}

template <std::size_t kTaps>
[[gnu::target("avx2")]] std::size_t column_sum_avx2(const double *const *in, const double *w, std::size_t taps,
                                                    std::size_t count, double *o) {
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

// The baseline's loop of two rows a vector in VEX encoding: the weight's broadcast is a load,
// and no register copies are needed.
template <std::size_t kTaps>
[[gnu::target("avx2")]] void pair_output_avx2(const double *weight, const int *first, std::size_t n, std::size_t x,
                                              const double *a, const double *b, double *o, double *o2) {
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
[[gnu::target("avx2")]] std::size_t pair_rows_avx2(const double *weight, const int *first, std::size_t taps,
                                                   std::size_t begin, std::size_t end, std::size_t cols,
                                                   const double *a, const double *b, double *o, double *o2) {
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

// The exponent bits all ones: infinite or NaN.
[[gnu::target("avx2")]] std::size_t nonfinite_avx2(const double *p, std::size_t n, bool &found) {
  const __m256i exponent = _mm256_set1_epi64x(0x7ff0000000000000);
  __m256i any = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i v = _mm256_castpd_si256(_mm256_loadu_pd(p + i));
    any = _mm256_or_si256(any, _mm256_cmpeq_epi64(_mm256_and_si256(v, exponent), exponent));
  }
  found = !_mm256_testz_si256(any, any);
  return i;
}

}  // namespace

std::size_t nonfinite_wide(const double *p, std::size_t n, bool &found) {
  found = false;
  return wide_vectors() ? nonfinite_avx2(p, n, found) : 0;
}

std::size_t pair_rows_wide(const double *weight, const int *first, std::size_t taps, std::size_t begin, std::size_t end,
                           std::size_t cols, const double *a, const double *b, double *o, double *o2) {
  if (!wide_vectors()) return begin;
  return taps == 7 ? pair_rows_avx2<7>(weight, first, taps, begin, end, cols, a, b, o, o2)
                   : pair_rows_avx2<0>(weight, first, taps, begin, end, cols, a, b, o, o2);
}

std::size_t gradient_row_wide(const GradientRow &row) { return wide_vectors() ? gradient_row_avx2(row) : 0; }

std::size_t column_sum_wide(const double *const *in, const double *w, std::size_t taps, std::size_t count, double *o) {
  if (!wide_vectors()) return 0;
  // The default parameters give 7 taps; a fixed count lets the compiler unroll the sum.
  return taps == 7 ? column_sum_avx2<7>(in, w, taps, count, o) : column_sum_avx2<0>(in, w, taps, count, o);
}

#else

std::size_t gradient_row_wide(const GradientRow &) { return 0; }

std::size_t column_sum_wide(const double *const *, const double *, std::size_t, std::size_t, double *) { return 0; }

std::size_t pair_rows_wide(const double *, const int *, std::size_t, std::size_t begin, std::size_t, std::size_t,
                           const double *, const double *, double *, double *) {
  return begin;
}

std::size_t nonfinite_wide(const double *, std::size_t, bool &found) {
  found = false;
  return 0;
}

#endif

}  // namespace lsd
