// Region growing: 8-connected FREE pixels whose level-line angle is within the tolerance of the
// running region angle join the region, and the region angle.
#include "stages.hpp"

#include <algorithm>
#include <limits>

namespace lsd::KORVANE_VARIANT {

// Grows region_ from `seed` over 8-connected FREE pixels whose angle is within `tol` of the running
// region angle and marks them USED; region_angle() then gives the region angle.
//
// The region angle is atan2 of the sums of the member angles' sines and cosines, taken in the
// order the members joined. Those sums (and the angle) are only computed when a test needs them:
// most tests are decided by the dot product of the pixel's single-precision unit vector (its
// probe) with the sum of the members' probes, against cos(tol) times that sum's length, with a
// margin above what the probes can be off by; inside the margin the exact angle test decides, so
// the outcome is always that of the angle test. Regions too small to be kept then never compute
// a sine or cosine. Pixels with an undefined angle or USED have a zero probe and fail the dot
// test. Only valid while tol < pi/2, where the angle test means "angular distance <= tol"; wider
// tolerances use the angle test alone. The probe sum is kept for flipped().
//
// A tol_error above 0 says that tol and cos_tol are within it of the density refinement's exact
// tolerance (see refine): the bounds are widened by it, and the first test they leave undecided
// computes the exact tolerance first.
void Detector::grow_region(Point seed, double tol, double cos_tol, double tol_error) {
  region_.clear();
  region_.push_back(seed);
  const std::size_t s0 = idx(seed.x, seed.y);
  theta_known_ = false;  // the seed's angle until a pixel joins (see region_angle)
  exact_n_ = 0;
  members_ = &region_;
  double px = probe_[2 * s0], py = probe_[2 * s0 + 1];
  mark_used(s0);
  const auto X = static_cast<std::size_t>(xs_);
  const float *probe = probe_;
  // kProbeSlack per member covers the probes' error on both sides of the test, and kMargin
  // (relative) the rounding of the angle test itself.
  constexpr double kMargin = 1e-5;
  const bool fast = tol >= 0.0 && tol <= 1.5;
  // The bounds' cosines, widened by tol_error for good (they stay valid once tol is exact).
  const double cos_lo = cos_tol - kMargin - tol_error, cos_hi = cos_tol + kMargin + tol_error;
  bool tol_pending = tol_error > 0.0;
  double lo = 0.0, hi = 0.0;
  // The region's size as a double, counted along: converting the unsigned size at every join
  // takes a branch.
  double members = 1.0;
  // The members in locals, kept in region_ where they are read: the stores of the growth may
  // alias the list's size, which would be loaded and stored again at every join otherwise.
  Point *pts = region_.data();
  std::size_t n = 1, cap = region_.capacity();
  const std::size_t pixels = pixels_;
  auto set_bounds = [&] {
    const double len = std::sqrt(px * px + py * py);
    const double slack = kProbeSlack * members;
    lo = fast ? cos_lo * len - slack : -std::numeric_limits<double>::infinity();
    hi = fast ? cos_hi * len + slack : std::numeric_limits<double>::infinity();
  };
  set_bounds();
  auto visit = [&](std::size_t a, int xx, int yy) __attribute__((always_inline)) {
    const double qx = probe[2 * a], qy = probe[2 * a + 1];
    const double dot = qx * px + qy * py;
    // Below lo first: most visits end there (lo < hi).
    if (dot < lo) return;
    if (!(dot > hi)) {
      if (used(a)) return;
      if (tol_pending) [[unlikely]] {
        tol = near_tolerance(seed, nullptr);
        tol_pending = false;
      }
      region_.set_size(n);  // region_angle sums the members so far
      if (!aligned_at(a, region_angle(), tol)) return;
    }
    // Grown by doubling but never past one entry per pixel, which lsd.h counts.
    if (n == cap) [[unlikely]] {
      region_.set_size(n);
      region_.reserve(std::min(2 * cap, pixels));
      pts = region_.data();
      cap = region_.capacity();
    }
    pts[n++] = {xx, yy};
    mark_used(a);
    // The rectangle fit reads the members' gradients next, and the pixel's own neighbours are
    // visited when its turn comes.
    __builtin_prefetch(&pix_[a]);
    if (a >= X) __builtin_prefetch(&probe[2 * (a - X)]);
    if (a + X < pixels) __builtin_prefetch(&probe[2 * (a + X)]);
    px += qx;
    py += qy;
    members += 1.0;
    theta_known_ = false;
    set_bounds();
  };
  // The image's size in locals too.
  const int xs = xs_, ys = ys_;
  for (std::size_t i = 0; i < n; ++i) {
    const Point c = pts[i];
    // 0 < x < xs - 1 and 0 < y < ys - 1 in one unsigned comparison each.
    if (static_cast<unsigned>(c.x - 1) < static_cast<unsigned>(xs - 2) &&
        static_cast<unsigned>(c.y - 1) < static_cast<unsigned>(ys - 2)) {
      // Inside the image: the eight neighbours in the same order as below, without loops (the
      // centre is always USED).
      const std::size_t m = static_cast<std::size_t>(c.y) * X + static_cast<std::size_t>(c.x);
      visit(m - X - 1, c.x - 1, c.y - 1);
      visit(m - 1, c.x - 1, c.y);
      visit(m + X - 1, c.x - 1, c.y + 1);
      visit(m - X, c.x, c.y - 1);
      visit(m + X, c.x, c.y + 1);
      visit(m - X + 1, c.x + 1, c.y - 1);
      visit(m + 1, c.x + 1, c.y);
      visit(m + X + 1, c.x + 1, c.y + 1);
      continue;
    }
    const int x0 = std::max(c.x - 1, 0), x1 = std::min(c.x + 1, xs - 1);
    const int y0 = std::max(c.y - 1, 0), y1 = std::min(c.y + 1, ys - 1);
    for (int xx = x0; xx <= x1; ++xx) {
      std::size_t a = static_cast<std::size_t>(y0) * X + static_cast<std::size_t>(xx);
      for (int yy = y0; yy <= y1; ++yy, a += X) visit(a, xx, yy);
    }
  }
  region_.set_size(n);
  probe_x_ = px;
  probe_y_ = py;
  grown_n_ = n;
}

// The region angle of the region as grown (members_, in joining order): the seed's angle alone,
// or atan2 of the sums of the members' sines and cosines, accumulated in joining order (continued
// from where the last call left them).
double Detector::region_angle() {
  if (theta_known_) return theta_;
  theta_known_ = true;
  const Points &members = *members_;
  if (members.size() == 1) return theta_ = angle_at(idx(members[0].x, members[0].y));
  for (; exact_n_ < members.size(); ++exact_n_) {
    const double a = angle_at(idx(members[exact_n_].x, members[exact_n_].y));
    if (exact_n_ == 0) {
      sum_cos_ = std::cos(a);
      sum_sin_ = std::sin(a);
    } else {
      sum_cos_ += std::cos(a);
      sum_sin_ += std::sin(a);
    }
  }
  theta_ = std::atan2(sum_sin_, sum_cos_);
  return theta_;
}

}  // namespace lsd::KORVANE_VARIANT
