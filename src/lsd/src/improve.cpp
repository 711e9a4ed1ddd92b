// The NFA of rectangles and the rectangle improvement: the pixels of a rectangle and how many are
// aligned, counted for several rectangles and tolerances in one scan, and the finer precisions,
// thinner rectangles and one-sided shifts that may raise -log10(NFA).
#include "stages.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace lsd::KORVANE_VARIANT {

namespace {

// clamp(ceil(v), 0, count) and clamp(floor(v), -1, count - 1) for a finite v, as ints: compared
// with the range first and truncated inside it, where truncation is the floor. A few instructions
// instead of the long inline sequences of ceil and floor without SSE4.1.
int first_index(double v, int count) {
  if (!(v > 0.0)) return 0;
  if (v > static_cast<double>(count)) return count;
  const int t = static_cast<int>(v);
  return t + (static_cast<double>(t) < v ? 1 : 0);
}

int last_index(double v, int count) {
  if (v < 0.0) return -1;
  if (v >= static_cast<double>(count - 1)) return count - 1;
  return static_cast<int>(v);
}

}  // namespace

// The columns of a rectangle's pixels (closed, inside the image), as the scan of a rectangle
// visits them: its corners ordered from the one of least x, and the range of columns.
Scan Detector::scan_of(const Rect &r) const {
  const double hw = r.width / 2.0;
  const double cxs[4] = {r.x1 - r.dy * hw, r.x2 - r.dy * hw, r.x2 + r.dy * hw, r.x1 + r.dy * hw};
  const double cys[4] = {r.y1 + r.dx * hw, r.y2 + r.dx * hw, r.y2 - r.dx * hw, r.y1 - r.dx * hw};
  int o;
  if (r.x1 < r.x2 && r.y1 <= r.y2) o = 0;
  else if (r.x1 >= r.x2 && r.y1 < r.y2) o = 1;
  else if (r.x1 > r.x2 && r.y1 >= r.y2) o = 2;
  else o = 3;
  Scan sc;
  for (int i = 0; i < 4; ++i) {
    sc.vx[i] = cxs[(o + i) % 4];
    sc.vy[i] = cys[(o + i) % 4];
  }
  const int sides[4][2] = {{0, 3}, {3, 2}, {0, 1}, {1, 2}};
  for (int e = 0; e < 4; ++e) {
    const int a = sides[e][0], b = sides[e][1];
    sc.upright[e] = approx_equal(sc.vx[a], sc.vx[b]);
    sc.end[e] = e < 2 ? std::min(sc.vy[a], sc.vy[b]) : std::max(sc.vy[a], sc.vy[b]);
  }
  sc.x_first = first_index(sc.vx[0], xs_);
  sc.x_last = last_index(sc.vx[2], xs_);
  return sc;
}

namespace {

// y on side e of a scan at the columns x0 .. x1 (out[x - base]): the side's end when it is
// vertical, else vy[a] + (x - vx[a]) * (vy[b] - vy[a]) / (vx[b] - vx[a]), two columns at a time
// with the same operations.
void side_values(bool upright, double end, double xa, double ya, double xb, double yb, int x0, int x1, int base,
                 double *out) {
  if (upright) {
    for (int x = x0; x <= x1; ++x) out[x - base] = end;
    return;
  }
  const double num = yb - ya, den = xb - xa;
  int x = x0;
#if defined(__SSE2__)
  const __m128d v_xa = _mm_set1_pd(xa), v_ya = _mm_set1_pd(ya), v_num = _mm_set1_pd(num), v_den = _mm_set1_pd(den);
  __m128d xd = _mm_set_pd(static_cast<double>(x0 + 1), static_cast<double>(x0));
  const __m128d two = _mm_set1_pd(2.0);
  for (; x + 1 <= x1; x += 2, xd = _mm_add_pd(xd, two))
    _mm_storeu_pd(&out[x - base], _mm_add_pd(v_ya, _mm_div_pd(_mm_mul_pd(_mm_sub_pd(xd, v_xa), v_num), v_den)));
#endif
  for (; x <= x1; ++x) out[x - base] = ya + (static_cast<double>(x) - xa) * num / den;
}

// The first column x of [lo, hi + 1] with !(x < v): x < v is x < ceil(v) for whole x.
int first_not_below(double v, int lo, int hi) {
  const double c = std::ceil(v);
  if (!(c > static_cast<double>(lo))) return lo;
  if (c > static_cast<double>(hi)) return hi + 1;
  return static_cast<int>(c);
}

}  // namespace

// Rows [y_first, y_last] of the columns x0 .. x0 + len - 1 of a rectangle (y_first > y_last where
// a column holds none), as its scan visits them: the lower bound on side 0-3 up to vx[3] and on
// 3-2 from there, the upper bound on side 0-1 up to vx[1] and on 1-2 from there.
void Detector::columns(const Scan &sc, int x0, int len, int *y_first, int *y_last) const {
  const int a = std::max(x0, sc.x_first), b = std::min(x0 + len - 1, sc.x_last);
  // Columns outside the rectangle, and those whose bounds cross, hold none.
  for (int i = 0; i < len; ++i) {
    y_first[i] = 1;
    y_last[i] = 0;
  }
  if (a > b) return;
  const double *vx = sc.vx, *vy = sc.vy;
  double ylo[kChunk], yhi[kChunk];
  const int s3 = first_not_below(vx[3], a, b), s1 = first_not_below(vx[1], a, b);
  side_values(sc.upright[0], sc.end[0], vx[0], vy[0], vx[3], vy[3], a, s3 - 1, x0, ylo);
  side_values(sc.upright[1], sc.end[1], vx[3], vy[3], vx[2], vy[2], s3, b, x0, ylo);
  side_values(sc.upright[2], sc.end[2], vx[0], vy[0], vx[1], vy[1], a, s1 - 1, x0, yhi);
  side_values(sc.upright[3], sc.end[3], vx[1], vy[1], vx[2], vy[2], s1, b, x0, yhi);
  int x = a;
#if defined(__SSE2__)
  // first_index and last_index two columns at a time: clamped to the image's rows first, where
  // truncation is the floor (a NaN bound is caught by the test of ylo <= yhi).
  {
    const __m128d zero = _mm_setzero_pd(), rows = _mm_set1_pd(static_cast<double>(ys_));
    const __m128d last_row = _mm_set1_pd(static_cast<double>(ys_ - 1));
    for (; x + 1 <= b; x += 2) {
      const int i = x - x0;
      const __m128d lo = _mm_loadu_pd(&ylo[i]), hi = _mm_loadu_pd(&yhi[i]);
      const __m128d lo_c = _mm_min_pd(_mm_and_pd(_mm_cmpgt_pd(lo, zero), lo), rows);
      const __m128i lo_t = _mm_cvttpd_epi32(lo_c);
      const __m128i up = _mm_castpd_si128(_mm_cmplt_pd(_mm_cvtepi32_pd(lo_t), lo_c));
      // The compare's 64-bit lanes as 32-bit ones: -1 adds one.
      const __m128i first = _mm_sub_epi32(lo_t, _mm_shuffle_epi32(up, _MM_SHUFFLE(3, 1, 2, 0)));
      const __m128i hi_t = _mm_cvttpd_epi32(_mm_min_pd(hi, last_row));
      const __m128i below = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmplt_pd(hi, zero)), _MM_SHUFFLE(3, 1, 2, 0));
      const __m128i last = _mm_or_si128(_mm_andnot_si128(below, hi_t), below);  // -1 below row 0
      // Columns whose bounds cross (or are not numbers) hold none.
      const __m128i none = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpnle_pd(lo, hi)), _MM_SHUFFLE(3, 1, 2, 0));
      const __m128i one = _mm_set1_epi32(1);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(&y_first[i]),
                       _mm_or_si128(_mm_andnot_si128(none, first), _mm_and_si128(none, one)));
      _mm_storel_epi64(reinterpret_cast<__m128i *>(&y_last[i]), _mm_andnot_si128(none, last));
    }
  }
#endif
  for (; x <= b; ++x) {
    const int i = x - x0;
    if (!(ylo[i] <= yhi[i])) continue;
    y_first[i] = first_index(ylo[i], ys_);
    y_last[i] = last_index(yhi[i], ys_);
  }
}

#if defined(__AVX2__)
// Six bits spread to the low bytes of a word, bit t to byte t.
constexpr std::array<std::uint64_t, 64> kByteOfBit = [] {
  std::array<std::uint64_t, 64> t{};
  for (unsigned m = 0; m < 64; ++m)
    for (unsigned b = 0; b < 6; ++b) t[m] |= static_cast<std::uint64_t>((m >> b) & 1u) << (8 * b);
  return t;
}();
#endif

// For m <= kRects rectangles of the same direction theta (unit vector dx, dy): the pixels of each
// (n[j]) and how many of those are aligned with theta at each tolerance (k[j][t]). One pass over
// the columns of all of them tests each pixel once, however many rectangles and tolerances hold
// it, so the rectangles that one improvement step tries cost one scan.
template <int kRects, int kTols>
void Detector::count(const Scan (&scans)[kRects], int m, double theta, double dx, double dy,
                     const double (&tols)[kTols], int (&n)[kRects], int (&k)[kRects][kTols]) const {
  static_assert(kTols <= kMaxTols);
  // A pixel is tested on its gradient g: |g| cos(a - theta) is s = gx dy - gy dx up to a few
  // rounding errors, and for tol < pi/2 the angle test is s >= cos(tol) |g|, that is s > 0 and
  // s^2 >= cos(tol)^2 |g|^2, which needs no square root. Within kDotMargin (on the cosine) of the
  // threshold the angle itself decides, so most pixels never need their arc tangent.
  constexpr double kDotMargin = 1e-9;
  bool by_vector = vectors_close_;
  double lo2[kTols], hi2[kTols];
  for (int t = 0; t < kTols; ++t) {
    by_vector = by_vector && tols[t] >= 0.0 && tols[t] <= 1.5;
    const double c = cos_of(tols[t]);
    lo2[t] = (c - kDotMargin) * (c - kDotMargin);
    hi2[t] = (c + kDotMargin) * (c + kDotMargin);
  }
  int x_lo = std::numeric_limits<int>::max(), x_hi = std::numeric_limits<int>::min();
  for (int j = 0; j < m; ++j) {
    n[j] = 0;
    for (int t = 0; t < kTols; ++t) k[j][t] = 0;
    x_lo = std::min(x_lo, scans[j].x_first);
    x_hi = std::max(x_hi, scans[j].x_last);
  }
  int firsts[kRects][kChunk], lasts[kRects][kChunk];
  for (int x = x_lo; x <= x_hi; ++x) {
    const int in_chunk = (x - x_lo) % kChunk;
    if (in_chunk == 0)
      for (int j = 0; j < m; ++j) columns(scans[j], x, std::min(kChunk, x_hi - x + 1), firsts[j], lasts[j]);
    int y_first[kRects], y_last[kRects];
    int y_lo = std::numeric_limits<int>::max(), y_hi = std::numeric_limits<int>::min();
    for (int j = 0; j < m; ++j) {
      y_first[j] = firsts[j][in_chunk];
      y_last[j] = lasts[j][in_chunk];
      if (y_first[j] > y_last[j]) continue;
      n[j] += y_last[j] - y_first[j] + 1;
      y_lo = std::min(y_lo, y_first[j]);
      y_hi = std::max(y_hi, y_last[j]);
    }
    // Whether pixel (x, y) is aligned at each tolerance.
    auto test = [&](int y, int (&add)[kTols]) __attribute__((always_inline)) {
      const std::size_t i = idx(x, y);
      // An undefined pixel has the gradient (0, 0), which no test finds aligned (and whose
      // angle, kNotDef, is far from every direction): no branch on it is needed.
      const Pixel &q = pix_[i];
      bool unsure = true;
      if (by_vector) {
        const double v = q.gx * dy - q.gy * dx;
        const double v2 = v * v, g2 = q.gx * q.gx + q.gy * q.gy;
        unsure = false;
#if defined(__SSE2__)
        if constexpr (kTols == 1) {
          // The same tests through masks: compiled as written, the outcome (close to random per
          // pixel) takes a mispredicted branch every few pixels.
          const __m128d vs = _mm_set_sd(v), v2s = _mm_set_sd(v2), g2s = _mm_set_sd(g2), zero = _mm_setzero_pd();
          const int above = _mm_movemask_pd(
              _mm_and_pd(_mm_cmpgt_sd(vs, zero), _mm_cmplt_sd(_mm_mul_sd(_mm_set_sd(hi2[0]), g2s), v2s)));
          const int below = _mm_movemask_pd(
              _mm_or_pd(_mm_cmple_sd(vs, zero), _mm_cmplt_sd(v2s, _mm_mul_sd(_mm_set_sd(lo2[0]), g2s))));
          add[0] = above & 1;
          unsure = ((above | below) & 1) == 0;
        } else
#endif
          for (int t = 0; t < kTols; ++t) {
            const bool above = (v > 0.0) & (v2 > hi2[t] * g2), below = (v <= 0.0) | (v2 < lo2[t] * g2);
            add[t] = above ? 1 : 0;
            unsure |= !above & !below;
          }
      }
      if (unsure) {
        const double d = angle_distance(theta, angle_at(i));
        for (int t = 0; t < kTols; ++t) add[t] = d <= tols[t] ? 1 : 0;
      }
    };
    if (kRects == 1) {
#if defined(__AVX2__)
      if (kTols == 6 && by_vector) {
        // The six tests four and two tolerances a vector, their outcomes as bits; the counts are
        // summed in the bytes of one word, one byte a tolerance, emptied before a byte can overflow.
        std::uint64_t packed = 0;
        int room = 255;
        for (int y = y_lo; y <= y_hi; ++y) {
          const std::size_t i = idx(x, y);
          const Pixel &q = pix_[i];
          const double v = q.gx * dy - q.gy * dx;
          const double v2 = v * v, g2 = q.gx * q.gx + q.gy * q.gy;
          const __m256d vv4 = _mm256_set1_pd(v2), gg4 = _mm256_set1_pd(g2);
          const __m256d h4 = _mm256_mul_pd(_mm256_loadu_pd(&hi2[0]), gg4), l4 = _mm256_mul_pd(_mm256_loadu_pd(&lo2[0]), gg4);
          const __m128d vv = _mm_set1_pd(v2), gg = _mm_set1_pd(g2);
          const __m128d h2 = _mm_mul_pd(_mm_loadu_pd(&hi2[4]), gg), l2 = _mm_mul_pd(_mm_loadu_pd(&lo2[4]), gg);
          unsigned above = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(h4, vv4, _CMP_LT_OQ))) |
                           static_cast<unsigned>(_mm_movemask_pd(_mm_cmplt_pd(h2, vv))) << 4;
          unsigned below = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(vv4, l4, _CMP_LT_OQ))) |
                           static_cast<unsigned>(_mm_movemask_pd(_mm_cmplt_pd(vv, l2))) << 4;
          if (!(v > 0.0)) {
            above = 0;
            below = 0x3f;
          }
          unsigned bits = above;
          if ((above | below) != 0x3f) [[unlikely]] {
            const double d = angle_distance(theta, angle_at(i));
            bits = 0;
            for (int t = 0; t < 6; ++t) bits |= (d <= tols[t] ? 1u : 0u) << t;
          }
          packed += kByteOfBit[bits];
          if (--room == 0) {
            for (int t = 0; t < 6; ++t) k[0][t] += static_cast<int>((packed >> (8 * t)) & 0xff);
            packed = 0;
            room = 255;
          }
        }
        for (int t = 0; t < 6; ++t) k[0][t] += static_cast<int>((packed >> (8 * t)) & 0xff);
        continue;
      }
#endif
      for (int y = y_lo; y <= y_hi; ++y) {
        int add[kTols];
        test(y, add);
        for (int t = 0; t < kTols; ++t) k[0][t] += add[t];
      }
      continue;
    }
    // Several rectangles: the column's running counts, from which each rectangle takes the
    // difference over its own rows (counts are whole numbers, so the sums are the same).
    int *cum = cum_.data();
    int run[kTols] = {};
    for (int y = y_lo; y <= y_hi; ++y) {
      int add[kTols];
      test(y, add);
      int *c = &cum[static_cast<std::size_t>(y - y_lo) * kTols];
      for (int t = 0; t < kTols; ++t) {
        c[t] = run[t];
        run[t] += add[t];
      }
    }
    if (y_lo > y_hi) continue;
    int *c_end = &cum[static_cast<std::size_t>(y_hi + 1 - y_lo) * kTols];
    for (int t = 0; t < kTols; ++t) c_end[t] = run[t];
    for (int j = 0; j < m; ++j) {
      if (y_first[j] > y_last[j]) continue;
      const int *top = &cum[static_cast<std::size_t>(y_first[j] - y_lo) * kTols];
      const int *bottom = &cum[static_cast<std::size_t>(y_last[j] + 1 - y_lo) * kTols];
      for (int t = 0; t < kTols; ++t) k[j][t] += bottom[t] - top[t];
    }
  }
}

// Tries finer precisions, thinner rectangles and one-sided shifts; keeps whatever raises -log10(NFA).
// Each step's rectangles follow from where the step starts, whatever their NFA, so each step
// counts all of them in one scan; the first scan also counts the first finer precisions.
double Detector::improve(Rect &rect) const {
  const double eps = prm_.eps;
  // Whether rect (and with it v) has changed since the first scan.
  bool changed = false;
  // The same rectangle at five halved precisions, from the counts k[1..5] at their tolerances.
  auto finer = [&](int n, const int *k, double &v) {
    double pi = rect.p;
    for (int i = 0; i < 5; ++i) {
      pi /= 2.0;
      // Most of the values tried cannot beat v: a bound from the first term of the tail says so
      // at the cost of a few look-ups, and the value itself is then not needed.
      if (nfa_.upper_bound(n, k[i], pi) <= v) continue;
      const double t = nfa_(n, k[i], pi);
      if (t > v) {
        rect.p = pi;
        rect.prec = pi * kPi;
        v = t;
        changed = true;
      }
    }
  };
  auto halved_tolerances = [&](double (&tols)[6]) {
    double pi = rect.p;
    tols[0] = rect.prec;
    for (int i = 1; i < 6; ++i) {
      pi /= 2.0;
      tols[i] = pi * kPi;
    }
  };
  double tols[6];
  halved_tolerances(tols);
  const Scan one[1] = {scan_of(rect)};
  int n1[1], k6[1][6];
  count(one, 1, rect.theta, rect.dx, rect.dy, tols, n1, k6);
  double v = nfa_(n1[0], k6[0][0], rect.p);
  if (v > eps) return v;
  finer(n1[0], &k6[0][1], v);
  if (v > eps) return v;

  auto shrink = [&](double side) {
    Rect r[5];
    Scan scans[5];
    int m = 0;
    Rect cur = rect;
    for (int i = 0; i < 5; ++i) {
      if (cur.width - 0.5 < 0.5) continue;
      if (side != 0.0) {
        cur.x1 += -side * cur.dy * 0.25;
        cur.y1 += side * cur.dx * 0.25;
        cur.x2 += -side * cur.dy * 0.25;
        cur.y2 += side * cur.dx * 0.25;
      }
      cur.width -= 0.5;
      r[m] = cur;
      scans[m] = scan_of(cur);
      ++m;
    }
    if (m == 0) return;
    const double tol[1] = {rect.prec};
    int n[5], k[5][1];
    count(scans, m, rect.theta, rect.dx, rect.dy, tol, n, k);
    for (int j = 0; j < m; ++j) {
      if (nfa_.upper_bound(n[j], k[j][0], r[j].p) <= v) continue;  // cannot beat v (see finer)
      const double t = nfa_(n[j], k[j][0], r[j].p);
      if (t > v) {
        rect = r[j];
        v = t;
        changed = true;
      }
    }
  };
  shrink(0.0);
  if (v > eps) return v;
  shrink(1.0);
  if (v > eps) return v;
  shrink(-1.0);
  if (v > eps) return v;
  // The rectangle of the first scan, unchanged: its finer precisions were tried then.
  if (!changed) return v;
  halved_tolerances(tols);
  const Scan last[1] = {scan_of(rect)};
  count(last, 1, rect.theta, rect.dx, rect.dy, tols, n1, k6);
  finer(n1[0], &k6[0][1], v);
  return v;
}

}  // namespace lsd::KORVANE_VARIANT
