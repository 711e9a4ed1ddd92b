// The density test and the region refinement: a region too sparse for its rectangle is grown
// again from its seed with a tolerance from the angles near the seed, then shrunk around the seed
// until dense enough.
#include "stages.hpp"

#include "angle.hpp"

#include <algorithm>

namespace lsd::KORVANE_VARIANT {

// The density refinement's tolerance: twice the standard deviation of the angle differences of
// the members near the seed (grown_) to the seed's angle, summed in member order. Without
// `error` the angles are atan2's; with it fast_atan2's, and *error is then a bound on how far the
// result and its cosine can be from the exact ones, or 0 when no bound is given (a difference
// near the wrap at pi, a variance too small for the bound, a result near 0 or 1.5, where
// grow_region's choice of test changes).
double Detector::near_tolerance(Point seed, double *error) const {
  const bool exact = error == nullptr;
  const double a0 = angle_at(idx(seed.x, seed.y));
  double s1 = 0.0, s2 = 0.0;
  bool wraps_clear = true;
  const std::size_t count = grown_.size();
  std::size_t j = 0;
#if defined(__SSE2__)
  // The fast angles two members at a time (the bound below holds for sums in any order).
  if (!exact && count >= 2) {
    const __m128d sign = _mm_set1_pd(-0.0), v_a0 = _mm_set1_pd(a0), pi = _mm_set1_pd(kPi), two_pi = _mm_set1_pd(2.0 * kPi);
    const __m128d minus_pi = _mm_set1_pd(-kPi), wrap_margin = _mm_set1_pd(1e-6);
    __m128d v_s1 = _mm_setzero_pd(), v_s2 = _mm_setzero_pd(), near_wrap = _mm_setzero_pd();
    for (; j + 2 <= count; j += 2) {
      const Pixel &g0 = pix_[idx(grown_[j].x, grown_[j].y)], &g1 = pix_[idx(grown_[j + 1].x, grown_[j + 1].y)];
      const __m128d gx = _mm_set_pd(g1.gx, g0.gx), gy = _mm_set_pd(g1.gy, g0.gy);
      __m128d d = _mm_sub_pd(fast_atan2_pair(gx, _mm_xor_pd(gy, sign)), v_a0);
      near_wrap = _mm_or_pd(near_wrap, _mm_cmple_pd(_mm_andnot_pd(sign, _mm_sub_pd(_mm_andnot_pd(sign, d), pi)), wrap_margin));
      d = _mm_add_pd(d, _mm_and_pd(_mm_cmple_pd(d, minus_pi), two_pi));
      d = _mm_sub_pd(d, _mm_and_pd(_mm_cmpgt_pd(d, pi), two_pi));
      v_s1 = _mm_add_pd(v_s1, d);
      v_s2 = _mm_add_pd(v_s2, _mm_mul_pd(d, d));
    }
    s1 = _mm_cvtsd_f64(v_s1) + _mm_cvtsd_f64(_mm_unpackhi_pd(v_s1, v_s1));
    s2 = _mm_cvtsd_f64(v_s2) + _mm_cvtsd_f64(_mm_unpackhi_pd(v_s2, v_s2));
    wraps_clear = _mm_movemask_pd(near_wrap) == 0;
  }
#endif
  for (; j < count; ++j) {
    const Point q = grown_[j];
    const Pixel &g = pix_[idx(q.x, q.y)];
    const double a = exact ? std::atan2(g.gx, -g.gy) : fast_atan2(g.gx, -g.gy);
    wraps_clear = wraps_clear && std::fabs(std::fabs(a - a0) - kPi) > 1e-6;
    const double d = angdiff_signed(a, a0);
    s1 += d;
    s2 += d * d;
  }
  const double n = static_cast<double>(count);
  const double mean = s1 / n;
  const double var = (s2 - 2.0 * mean * s1) / n + mean * mean;
  const double tau2 = 2.0 * std::sqrt(var);
  if (exact) return tau2;
  // Each difference is within e of the exact one (|d| <= pi); the two sums of n terms then differ
  // by at most e1 = n (e + 7e-16 n) and e2 = n (e (2 pi + e) + 4.4e-15 + 2.3e-15 n), roundings
  // of both sums included; the variance, S2 / n - (S1 / n)^2 up to 4e-14 of rounding in each, by
  // at most ev; and 2 sqrt(var) by 2 ev / sqrt(var - ev) and its own rounding.
  constexpr double e = kFastAtan2Error + 1e-15;
  const double e1n = e + 7e-16 * n, e2n = e * (2.0 * kPi + e) + 4.4e-15 + 2.3e-15 * n;
  const double ev = e2n + 2.0 * kPi * e1n + e1n * e1n + 8e-14;
  *error = 0.0;
  if (wraps_clear && var > 4.0 * ev) {
    const double bound = 2.0 * ev / std::sqrt(var - ev) + 1e-15;
    if (tau2 - bound > 0.0 && tau2 + bound < 1.5) *error = bound;
  }
  return tau2;
}

namespace {

// dist() from a pixel to whole-number points compares with a radius through the square of the
// distance, a whole number: sqrt is monotonic, so dist <= r exactly when the square is at most
// the largest whole m with sqrt(m) <= r (as the library's sqrt rounds), and dist < r when it is at
// most the largest with sqrt(m) < r. Radii here are below the image's diagonal.
double squares_within(double r, bool strict) {
  if (!(r > 0.0)) return -1.0;
  auto inside = [&](double m) { return strict ? std::sqrt(m) < r : std::sqrt(m) <= r; };
  double m = std::floor(std::min(r * r, 0x1p52));
  while (inside(m + 1.0)) m += 1.0;
  while (m >= 0.0 && !inside(m)) m -= 1.0;
  return m;
}

double square_dist(Point a, Point b) {
  const double dx = static_cast<double>(b.x) - static_cast<double>(a.x);
  const double dy = static_cast<double>(b.y) - static_cast<double>(a.y);
  return dx * dx + dy * dy;
}

}  // namespace

// Density test; on failure, regrow with a tolerance from the angles near the seed, then shrink the
// region around the seed until dense enough. Pixels dropped are set FREE again.
bool Detector::refine(Rect &rect) {
  const double dth = prm_.density_th;
  if (density(rect) >= dth) return true;
  const Point seed = region_[0];
  // The norms of the last fit belong to region_ as it is.
  const double *weight = ws_.weight.data();
  const double near = squares_within(rect.width, true);
  // The members near the seed, in member order, go to grown_ (free until the regrowth is done).
  grown_.resize_discarding(region_.size());
  std::size_t near_n = 0;
  for (std::size_t j = 0; j < region_.size(); ++j) {
    const Point q = region_[j];
    mark_free(idx(q.x, q.y), weight[j]);
    if (square_dist(seed, q) <= near) grown_[near_n++] = q;
  }
  grown_.set_size(near_n);
  // The regrowth's tolerance from fast angles, within tol_error of the exact one, which the
  // regrowth only needs for the few tests its bounds leave undecided (see grow_region).
  double tol_error = 0.0;
#if defined(KORVANE_TESTING)
  const bool fast = g_fast_refine_angles.load(std::memory_order_relaxed);
#else
  constexpr bool fast = true;
#endif
  double tau2 = fast ? near_tolerance(seed, &tol_error) : 0.0;
  if (tol_error == 0.0) tau2 = near_tolerance(seed, nullptr);
  grow_region(seed, tau2, std::cos(tau2), tol_error);
  if (region_.size() < 2) return false;
  if (!rectangle(rect)) return false;
  if (density(rect) >= dth) return true;

  // The region angle stays that of the region as grown: the members it is summed over are copied
  // before any is dropped, in case it is still to be computed.
  if (!theta_known_) {
    grown_.assign(region_.begin(), region_.end());
    members_ = &grown_;
  }

  double rad = std::max(dist(seed.x, seed.y, rect.x1, rect.y1), dist(seed.x, seed.y, rect.x2, rect.y2));
  double *w = ws_.weight.data();
  while (density(rect) < dth) {
    rad *= 0.75;
    const double keep = squares_within(rad, false);
    // Dropped members are replaced by the last one (their norms alike); a member kept at place i
    // keeps that place from then on, so the moments of the next fit are summed here, in order.
    Moments m;
    for (std::size_t i = 0; i < region_.size();) {
      const Point q = region_[i];
      if (square_dist(seed, q) > keep) {
        mark_free(idx(q.x, q.y), w[i]);
        region_[i] = region_.back();
        w[i] = w[region_.size() - 1];
        region_.pop_back();
      } else {
        m.add(q, w[i]);
        ++i;
      }
    }
    if (region_.size() < 2) return false;
    if (!fit(m, rect)) return false;
  }
  return true;
}

}  // namespace lsd::KORVANE_VARIANT
