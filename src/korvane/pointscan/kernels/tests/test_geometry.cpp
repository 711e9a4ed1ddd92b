// The marking's annotation boxes against hand-worked cases.
#include "pointscan/kernels/geometry.hpp"

#include <gtest/gtest.h>

namespace g = korvane::pointscan::geometry;

namespace {

TEST(Geometry, AnnotationBoxes) {
  const auto a = g::annotation_box(0.5, 0.5, 0.1, 0.1, 640, 640);
  EXPECT_TRUE(a.x.lo == 288 && a.x.hi == 352 && a.y.lo == 288 && a.y.hi == 352);
  // 200 columns, 100 rows: x scales by the width, y by the height.
  const auto b = g::annotation_box(0.5, 0.5, 0.5, 0.5, 200, 100);
  EXPECT_TRUE(b.x.lo == 50 && b.x.hi == 150 && b.y.lo == 25 && b.y.hi == 75);
  const auto c = g::annotation_box(0.0, 1.0, 0.2, 0.4, 100, 50);  // edges outside the image stay
  EXPECT_TRUE(c.x.lo == -10 && c.x.hi == 10 && c.y.lo == 40 && c.y.hi == 60);
}

}  // namespace
