// The fast angles: fast_atan2 and its pair form stay well within their bound of
// the C library's atan2 over all octants, their boundaries, signed zeros and extreme magnitudes;
// and detections whose density refinement starts from them give the segments of exact angles,
// bit for bit.
#include "angle.hpp"
#include "detect.hpp"
#include "native/testing/support.hpp"

#include <gtest/gtest.h>

#include "lsd.h"

#include <cmath>
#include <random>
#include <vector>

namespace {

// The largest difference of both forms from atan2 over the pairs (y[i], x[i]).
double worst_error(const std::vector<double> &y, const std::vector<double> &x) {
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want = std::atan2(y[i], x[i]);
    worst = std::max(worst, std::fabs(lsd::fast_atan2(y[i], x[i]) - want));
#if defined(__SSE2__)
    // Each pair once in each lane.
    const std::size_t k = (i + 1) % x.size();
    double got[2];
    _mm_storeu_pd(got, lsd::fast_atan2_pair(_mm_set_pd(y[k], y[i]), _mm_set_pd(x[k], x[i])));
    worst = std::max(worst, std::fabs(got[0] - want));
    worst = std::max(worst, std::fabs(got[1] - std::atan2(y[k], x[k])));
    if (std::signbit(got[0]) != std::signbit(want)) worst = INFINITY;
#endif
    if (std::signbit(lsd::fast_atan2(y[i], x[i])) != std::signbit(want)) worst = INFINITY;
  }
  return worst;
}

TEST(FastAtan2, StaysWithinItsBound) {
  // A thousandth of the bound: a much worse approximation fails long before it breaks the bound.
  constexpr double kWant = lsd::kFastAtan2Error / 1000.0;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> angle(-M_PI, M_PI), exponent(-300.0, 300.0);
  std::vector<double> y, x;
  for (int i = 0; i < 200000; ++i) {
    const double a = angle(rng), m = std::pow(10.0, exponent(rng));
    y.push_back(m * std::sin(a));
    x.push_back(m * std::cos(a));
  }
  EXPECT_LE(worst_error(y, x), kWant) << "random directions and magnitudes";
  // The octants' edges (|y| = |x|, the axes) and tan(pi/8) where the reduction changes, each a
  // few units in the last place either side, in all four quadrants and with signed zeros.
  y.clear();
  x.clear();
  const double edges[] = {1.0, 0.41421356237309503, 0.0, 1e-300, 2.4142135623730949};
  for (double t : edges)
    for (double t1 = t, k = 0; k < 8; ++k, t1 = std::nextafter(t1, 10.0))
      for (double sx : {1.0, -1.0})
        for (double sy : {1.0, -1.0}) {
          y.push_back(sy * t1);
          x.push_back(sx * 1.0);
          y.push_back(sy * 1.0);
          x.push_back(sx * t1);
        }
  EXPECT_LE(worst_error(y, x), kWant) << "octant edges, axes and signed zeros";
  // Subnormal and the largest components whose sum stays finite.
  y.assign({4.9e-324, -4.9e-324, 1e-310, 3e-320, 8e307, -8e307, 1e308, 0.0, -0.0});
  x.assign({1e-310, 2e-320, -4.9e-324, 3e-320, 8e307, 1e-300, -5e307, -1e-300, -4.9e-324});
  EXPECT_LE(worst_error(y, x), kWant) << "subnormal and huge components";
}

// Bars at random angles over noise: the density refinement runs on many regions.
std::vector<double> image(int rows, int cols, std::mt19937 &rng) {
  std::uniform_real_distribution<double> noise(0.0, 40.0), angle(0.0, M_PI), where(0.0, 1.0);
  std::vector<double> img(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  for (double &v : img) v = noise(rng);
  for (int bar = 0; bar < 60; ++bar) {
    const double a = angle(rng), cx = where(rng) * cols, cy = where(rng) * rows, len = 10.0 + where(rng) * 60.0;
    const double width = 1.0 + where(rng) * 3.0;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const double along = (x - cx) * std::cos(a) + (y - cy) * std::sin(a);
        const double across = -(x - cx) * std::sin(a) + (y - cy) * std::cos(a);
        if (std::fabs(along) < len && std::fabs(across) < width)
          img[static_cast<std::size_t>(y) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(x)] += 120.0;
      }
  }
  return img;
}

TEST(FastAtan2, RefinementGivesTheSegmentsOfExactAngles) {
  std::mt19937 rng(8);
  struct Case {
    double ang_th, density_th, quant;
  };
  // The defaults; a wide tolerance, whose regrowth tolerances come near 1.5; a demanding density.
  const Case cases[] = {{22.5, 0.7, 2.0}, {60.0, 0.7, 2.0}, {22.5, 0.95, 0.5}, {12.0, 0.9, 1.0}};
  for (const Case &c : cases)
    for (int trial = 0; trial < 6; ++trial) {
      const int rows = 200 + trial * 37, cols = 250 + trial * 23;
      const std::vector<double> img = image(rows, cols, rng);
      lsd::Params prm;
      prm.ang_th = c.ang_th;
      prm.density_th = c.density_th;
      prm.quant = c.quant;
      std::vector<lsd::Segment> fast, exact;
      lsd::set_fast_refine_angles(true);
      EXPECT_EQ(lsd::detect(img.data(), rows, cols, prm, fast), LSD_OK) << "detect";
      lsd::set_fast_refine_angles(false);
      EXPECT_EQ(lsd::detect(img.data(), rows, cols, prm, exact), LSD_OK) << "detect";
      EXPECT_TRUE(korvane::testing::same_bytes(fast, exact))
          << "ang_th " << c.ang_th << ", density_th " << c.density_th << ", trial " << trial << ": " << fast.size()
          << " segments";
    }
  lsd::set_fast_refine_angles(true);
}

}  // namespace
