// The rectangle fit of a region: centre and inertia axis of the members weighted by their
// gradient norms, its orientation against the region angle, and the extents along and across it.
#include "stages.hpp"

#include <algorithm>

namespace lsd::KORVANE_VARIANT {

// Whether a rectangle of direction theta points against the region: |angdiff(theta, region
// angle)| > tau. Decided from the probe sum unless that is too close to call: the probe sum is off
// the sum of the members' unit vectors by at most kProbeSlack per member, which turns
// its direction by less than 2 slack / (|sum| - slack) when |sum| > 4 slack; kAngleEps covers the
// rounding of the angles themselves. So the sines and cosines of the members are only summed for
// the few regions where the difference is that close to tau.
bool Detector::flipped(double theta) {
  constexpr double kAngleEps = 1e-12;
  if (!theta_known_ && vectors_close_) {
    const double slack = kProbeSlack * static_cast<double>(grown_n_);
    const double len = std::sqrt(probe_x_ * probe_x_ + probe_y_ * probe_y_);
    if (len > 4.0 * slack) {
      const double bound = 2.0 * slack / (len - slack) + kAngleEps;
      const double d = std::fabs(angdiff_signed(theta, std::atan2(probe_y_, probe_x_)));
      if (d > tau_ + bound) return true;
      if (d < tau_ - bound) return false;
    }
  }
  return std::fabs(angdiff_signed(theta, region_angle())) > tau_;
}

// The weighted sums over region_, in member order, that the rectangle fit starts from; each
// member's weight (its gradient norm) is left in ws_.weight at the member's place.
Moments Detector::moments() {
  // Grown by doubling, and never past one entry per pixel.
  if (ws_.weight.size() < region_.size())
    at_least(ws_.weight, std::min(std::max(region_.size(), 2 * ws_.weight.size()), pixels_));
  double *weight = ws_.weight.data();
  Moments m;
  std::size_t j = 0;
#if defined(__AVX2__)
  // Four members' norms at once, with norm_of's operations (so the same weights); the sums stay
  // in joining order.
  const Point *pts = region_.data();
  for (; j + 4 <= region_.size(); j += 4) {
    const Pixel &p0 = pix_[idx(pts[j].x, pts[j].y)], &p1 = pix_[idx(pts[j + 1].x, pts[j + 1].y)];
    const Pixel &p2 = pix_[idx(pts[j + 2].x, pts[j + 2].y)], &p3 = pix_[idx(pts[j + 3].x, pts[j + 3].y)];
    const __m256d gx = _mm256_setr_pd(p0.gx, p1.gx, p2.gx, p3.gx), gy = _mm256_setr_pd(p0.gy, p1.gy, p2.gy, p3.gy);
    const __m256d squares = _mm256_add_pd(_mm256_mul_pd(gx, gx), _mm256_mul_pd(gy, gy));
    _mm256_storeu_pd(&weight[j], _mm256_sqrt_pd(_mm256_div_pd(squares, _mm256_set1_pd(4.0))));
    for (std::size_t k = j; k < j + 4; ++k) m.add(pts[k], weight[k]);
  }
#endif
  for (; j < region_.size(); ++j) {
    const Point q = region_[j];
    const double w = norm_of(pix_[idx(q.x, q.y)]);
    weight[j] = w;
    m.add(q, w);
  }
  return m;
}

// Fits the rectangle of region_ (weights = gradient norm) from its moments. False when the fit is
// not finite, which only extreme sample values can cause.
bool Detector::fit(const Moments &m, Rect &rect) {
  const double cx = m.cx / m.sum, cy = m.cy / m.sum;
  const double *weight = ws_.weight.data();
  double ixx = 0.0, iyy = 0.0, ixy = 0.0;
  for (std::size_t j = 0; j < region_.size(); ++j) {
    const Point q = region_[j];
    const double w = weight[j];
    const double ex = static_cast<double>(q.x) - cx, ey = static_cast<double>(q.y) - cy;
    ixx += ey * ey * w;
    iyy += ex * ex * w;
    ixy -= ex * ey * w;
  }
  const double lambda = 0.5 * (ixx + iyy - std::sqrt((ixx - iyy) * (ixx - iyy) + 4.0 * ixy * ixy));
  double theta = std::fabs(ixx) > std::fabs(iyy) ? std::atan2(lambda - ixx, ixy) : std::atan2(ixy, lambda - iyy);
  if (flipped(theta)) theta += kPi;
  const double dx = std::cos(theta), dy = std::sin(theta);
  // Extremes do not depend on the order they are taken in, so two halves run side by side. (The
  // starting 0.0 is never replaced by a -0.0, so even the zero's sign is the same.)
  double l_min[2] = {0.0, 0.0}, l_max[2] = {0.0, 0.0}, w_min[2] = {0.0, 0.0}, w_max[2] = {0.0, 0.0};
  const std::size_t n = region_.size();
  std::size_t j = 0;
#if defined(__SSE2__)
  // The two halves as the two lanes of a vector (even members low, odd high), kept in registers:
  // as arrays indexed by j & 1 they go through the stack at every member. _mm_min_pd(v, m) is
  // v < m ? v : m and _mm_max_pd(v, m) is v > m ? v : m, which is std::min(m, v) and
  // std::max(m, v), NaN and zeros' signs included.
  {
    const __m128d v_cx = _mm_set1_pd(cx), v_cy = _mm_set1_pd(cy), v_dx = _mm_set1_pd(dx), v_dy = _mm_set1_pd(dy);
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d lmin = _mm_setzero_pd(), lmax = lmin, wmin = lmin, wmax = lmin;
    const Point *pts = region_.data();
    for (; j + 2 <= n; j += 2) {
      const __m128i xy = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&pts[j]));  // x0 y0 x1 y1
      const __m128d ex = _mm_sub_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(xy, _MM_SHUFFLE(3, 1, 2, 0))), v_cx);
      const __m128d ey = _mm_sub_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(xy, _MM_SHUFFLE(2, 0, 3, 1))), v_cy);
      const __m128d l = _mm_add_pd(_mm_mul_pd(ex, v_dx), _mm_mul_pd(ey, v_dy));
      const __m128d w = _mm_add_pd(_mm_mul_pd(_mm_xor_pd(ex, sign), v_dy), _mm_mul_pd(ey, v_dx));
      lmin = _mm_min_pd(l, lmin);
      lmax = _mm_max_pd(l, lmax);
      wmin = _mm_min_pd(w, wmin);
      wmax = _mm_max_pd(w, wmax);
    }
    _mm_storeu_pd(l_min, lmin);
    _mm_storeu_pd(l_max, lmax);
    _mm_storeu_pd(w_min, wmin);
    _mm_storeu_pd(w_max, wmax);
  }
#endif
  for (; j < n; ++j) {
    const Point q = region_[j];
    const double ex = static_cast<double>(q.x) - cx, ey = static_cast<double>(q.y) - cy;
    const double l = ex * dx + ey * dy;
    const double w = -ex * dy + ey * dx;
    const std::size_t h = j & 1;
    l_min[h] = std::min(l_min[h], l);
    l_max[h] = std::max(l_max[h], l);
    w_min[h] = std::min(w_min[h], w);
    w_max[h] = std::max(w_max[h], w);
  }
  const double lo = std::min(l_min[0], l_min[1]), hi = std::max(l_max[0], l_max[1]);
  const double wlo = std::min(w_min[0], w_min[1]), whi = std::max(w_max[0], w_max[1]);
  rect.x1 = cx + lo * dx;
  rect.y1 = cy + lo * dy;
  rect.x2 = cx + hi * dx;
  rect.y2 = cy + hi * dy;
  rect.width = std::max(whi - wlo, 1.0);
  rect.cx = cx;
  rect.cy = cy;
  rect.theta = theta;
  rect.dx = dx;
  rect.dy = dy;
  rect.prec = tau_;
  rect.p = p_;
  return std::isfinite(rect.x1) && std::isfinite(rect.y1) && std::isfinite(rect.x2) &&
         std::isfinite(rect.y2) && std::isfinite(rect.width) && std::isfinite(theta);
}

}  // namespace lsd::KORVANE_VARIANT
