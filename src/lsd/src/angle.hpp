// A fast atan2 for values that only need to be close: within kFastAtan2Error of the C library's
// atan2 for finite (y, x) other than (0, 0) with |x| + |y| finite.
#pragma once

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lsd {

// Internal linkage: each build of the detector (see cmake/korvane_variants.cmake) and each test
// compiles its own copy.
namespace {

// The approximation below is within 3e-13 of atan on its interval, and the reduction and the
// evaluation add a few roundings of values below 4; the bound leaves three orders of magnitude to
// spare.
constexpr double kFastAtan2Error = 1e-9;

constexpr double kAtanPi = 3.14159265358979323846;
constexpr double kTanPi8 = 0.41421356237309503;

// atan(t) for |t| <= tan(pi/8) is t P(t^2), P with these coefficients (from s^0 up) interpolating
// atan(sqrt(s)) / sqrt(s) at the Chebyshev points of [0, tan(pi/8)^2]. It is evaluated in pairs of
// terms, a shorter chain than Horner's.
constexpr double kAtanSmall[8] = {0.9999999999992447,  -0.3333333327691483,  0.19999993052971127,
                                         -0.14285386534499164, 0.11103456592513752, -0.08992550181820062,
                                         0.06974185924360757,  -0.03765490503447558};

inline double atan_small(double t) {
  const double *c = kAtanSmall;
  const double s = t * t, s2 = s * s, s4 = s2 * s2;
  const double p01 = c[0] + s * c[1], p23 = c[2] + s * c[3], p45 = c[4] + s * c[5], p67 = c[6] + s * c[7];
  return t * ((p01 + s2 * p23) + s4 * (p45 + s2 * p67));
}

// atan2(y, x) from the octant of (x, y): atan of t = min / max, as pi/4 + atan((t - 1) / (t + 1))
// above tan(pi/8), with one division either way.
inline double fast_atan2(double y, double x) {
  const double ax = std::fabs(x), ay = std::fabs(y);
  const double hi = std::max(ax, ay), lo = std::min(ax, ay);
  const bool past = lo > kTanPi8 * hi;
  const double num = past ? lo - hi : lo, den = past ? lo + hi : hi;
  const double r = (past ? kAtanPi / 4.0 : 0.0) + atan_small(num / den);
  const double r1 = ay > ax ? kAtanPi / 2.0 - r : r;
  return std::copysign(std::signbit(x) ? kAtanPi - r1 : r1, y);
}

#if defined(__SSE2__)
// fast_atan2 of two pairs at once, without branches (the same bound, not always the same bits).
inline __m128d fast_atan2_pair(__m128d y, __m128d x) {
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d ax = _mm_andnot_pd(sign, x), ay = _mm_andnot_pd(sign, y);
  const __m128d hi = _mm_max_pd(ax, ay), lo = _mm_min_pd(ax, ay);
  const __m128d past = _mm_cmpgt_pd(lo, _mm_mul_pd(_mm_set1_pd(kTanPi8), hi));
  auto pick = [](__m128d mask, __m128d a, __m128d b) { return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)); };
  const __m128d u = _mm_div_pd(pick(past, _mm_sub_pd(lo, hi), lo), pick(past, _mm_add_pd(lo, hi), hi));
  const __m128d s = _mm_mul_pd(u, u), s2 = _mm_mul_pd(s, s), s4 = _mm_mul_pd(s2, s2);
  auto pair = [&s](int i) {
    return _mm_add_pd(_mm_set1_pd(kAtanSmall[i]), _mm_mul_pd(s, _mm_set1_pd(kAtanSmall[i + 1])));
  };
  const __m128d p01 = pair(0), p23 = pair(2), p45 = pair(4), p67 = pair(6);
  const __m128d p = _mm_add_pd(_mm_add_pd(p01, _mm_mul_pd(s2, p23)), _mm_mul_pd(s4, _mm_add_pd(p45, _mm_mul_pd(s2, p67))));
  const __m128d r = _mm_add_pd(_mm_and_pd(past, _mm_set1_pd(kAtanPi / 4.0)), _mm_mul_pd(u, p));
  const __m128d r1 = pick(_mm_cmpgt_pd(ay, ax), _mm_sub_pd(_mm_set1_pd(kAtanPi / 2.0), r), r);
  // x's sign bit as a mask of the whole lane.
  const __m128d negative_x = _mm_castsi128_pd(_mm_srai_epi32(_mm_shuffle_epi32(_mm_castpd_si128(x), _MM_SHUFFLE(3, 3, 1, 1)), 31));
  const __m128d r2 = pick(negative_x, _mm_sub_pd(_mm_set1_pd(kAtanPi), r1), r1);
  return _mm_or_pd(r2, _mm_and_pd(sign, y));  // r2 >= 0: copysign(r2, y)
}
#endif

}  // namespace

}  // namespace lsd
