// The pipeline's geometry against hand-worked cases: which points a box holds, what a crop keeps,
// the corner slots and their order, and the overlap tests of the marking.
#include "pointscan/kernels/geometry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace g = korvane::pointscan::geometry;

namespace {

using Order = std::optional<std::array<std::size_t, 4>>;
constexpr Order kNone = std::nullopt;

Order order(const std::vector<double> &xy) { return g::order_corners(xy.data(), xy.size() / 2, 2); }

TEST(Geometry, InsideIsStrict) {
  const g::Box b{10, 30, 20, 40};  // x from 10 to 30, y from 20 to 40
  EXPECT_TRUE(g::strictly_inside(b, {20, 30}));
  EXPECT_TRUE(g::strictly_inside(b, {10.5, 39.5}));
  EXPECT_TRUE(!g::strictly_inside(b, {10, 30}));  // on the left edge
  EXPECT_TRUE(!g::strictly_inside(b, {30, 30}));
  EXPECT_TRUE(!g::strictly_inside(b, {20, 20}));
  EXPECT_TRUE(!g::strictly_inside(b, {20, 40}));
  // The x range comes first: (35, 25) would be inside a box read as x1, y1, x2, y2.
  EXPECT_TRUE(!g::strictly_inside(b, {35, 25}));
  EXPECT_TRUE(!g::strictly_inside(b, {std::numeric_limits<double>::quiet_NaN(), 30}));
}

TEST(Geometry, KeypointsGoToEveryBoxThatHoldsThem) {
  // Box 0 holds nothing; boxes 1 and 2 overlap in x 40..50; box 3 gets its first point before box 1.
  const std::vector<g::Box> boxes{{0, 5, 0, 5}, {20, 50, 0, 100}, {40, 80, 0, 100}, {200, 300, 0, 100}};
  const std::vector<g::Point> kps{{250, 50}, {45, 50}, {30, 10}, {60, 10}, {20, 50}, {250, 60}};
  const auto crops = g::assign_keypoints(kps, boxes);
  ASSERT_EQ(crops.size(), 3u);
  EXPECT_TRUE(crops[0].crop_id == 3 && crops[0].keypoints == (std::vector<std::size_t>{0, 5}));
  // Keypoint 1 starts both overlapping crops: they follow in crop id order.
  EXPECT_TRUE(crops[1].crop_id == 1 && crops[1].keypoints == (std::vector<std::size_t>{1, 2}));
  EXPECT_TRUE(crops[2].crop_id == 2 && crops[2].keypoints == (std::vector<std::size_t>{1, 3}));
  EXPECT_TRUE(g::assign_keypoints({}, boxes).empty());
  EXPECT_TRUE(g::assign_keypoints(kps, {}).empty());
}

TEST(Geometry, ReductionCounts) {
  for (std::size_t n : {0u, 1u, 3u}) EXPECT_TRUE(g::reduction_for(n) == g::Reduction::drop);
  EXPECT_TRUE(g::reduction_for(4) == g::Reduction::keep);
  for (std::size_t n : {5u, 6u, 100u}) EXPECT_TRUE(g::reduction_for(n) == g::Reduction::cluster);
}

TEST(Geometry, CornerSlotsAndTheirOrder) {
  // On the mean's y counts as bottom, on the mean's x as right.
  EXPECT_TRUE(g::corner_slot(0.0, 0.0, 1.0, 1.0) == 0);
  EXPECT_TRUE(g::corner_slot(1.0, 0.0, 1.0, 1.0) == 1);
  EXPECT_TRUE(g::corner_slot(1.0, 1.0, 1.0, 1.0) == 2);
  EXPECT_TRUE(g::corner_slot(0.0, 1.0, 1.0, 1.0) == 3);

  // Upright rectangle given bottom-right, top-left, bottom-left, top-right.
  EXPECT_TRUE(order({250, 290, 110, 130, 110, 290, 250, 130}) == (Order{{1, 3, 0, 2}}));
  // Square turned by 45 degrees: top -> 1, right -> 2, bottom -> 2 (replaces right), left -> 3.
  EXPECT_TRUE(order({0, -10, 10, 0, 0, 10, -10, 0}) == kNone);
  // The same square turned by 30 degrees: (5, -8.66) top-right, (8.66, 5) bottom-right,
  // (-5, 8.66) bottom-left, (-8.66, -5) top-left.
  EXPECT_TRUE(order({5, -8.66, 8.66, 5, -5, 8.66, -8.66, -5}) == (Order{{3, 0, 1, 2}}));
  EXPECT_TRUE(order({0, 0, 10, 0, 10, 10}) == kNone);  // three points leave a slot empty
  EXPECT_TRUE(order({}) == kNone);
  // Five points, the mean (4.2, 4.2): the later top-left point (1, 1) replaces (0, 0).
  EXPECT_TRUE(order({0, 0, 10, 0, 10, 10, 0, 10, 1, 1}) == (Order{{4, 1, 2, 3}}));
  // A stride of 3 skips a third column.
  const std::vector<double> xyz{0, 10, 99, 0, 0, 99, 10, 0, 99, 10, 10, 99};
  EXPECT_TRUE(g::order_corners(xyz.data(), 4, 3) == (Order{{1, 2, 3, 0}}));
}

TEST(Geometry, FloatPointsAreOrderedInFloat) {
  // x of 16777212, 16777220, 16777212, 16777214 (y 0, 0, 10, 10). Summed in float (steps of 4 above
  // 2^25) the last sum 67108858 rounds to even, 67108856, so the mean is 16777214 and the last point,
  // on the mean's x, is bottom-right. In double the mean is 16777214.5, the last point is
  // bottom-left too and slot 2 stays empty.
  const std::vector<float> xy{16777212.f, 0.f, 16777220.f, 0.f, 16777212.f, 10.f, 16777214.f, 10.f};
  EXPECT_TRUE(g::order_corners(xy.data(), 4, 2) == (Order{{0, 1, 3, 2}}));
  const std::vector<double> xyd(xy.begin(), xy.end());
  EXPECT_TRUE(g::order_corners(xyd.data(), 4, 2) == kNone);
}

TEST(Geometry, OneAxisOverlap) {
  EXPECT_TRUE(!g::overlaps_1d(0, 10, 10, 20));  // touching ranges
  EXPECT_TRUE(g::overlaps_1d(0, 10, 9.5, 20));
  EXPECT_TRUE(!g::overlaps_1d(5, 5, 5, 5));  // zero width
  EXPECT_TRUE(!g::overlaps_1d(0, 10, 15, 5));  // inverted second range: 10 - 15 < 0
  EXPECT_TRUE(g::overlaps_1d(0, 20, 15, 5));   // 20 - 15 > 0 and 5 - 0 > 0
  EXPECT_TRUE(!g::overlaps_1d(50, 110, 110, 190));
  EXPECT_TRUE(g::overlaps_1d(50, 110.5, 110, 190));
  EXPECT_TRUE(!g::overlaps_1d(0, std::numeric_limits<double>::quiet_NaN(), 0, 10));
}

TEST(Geometry, BoxesAndAnnotations) {
  const g::OverlapBox crop{{110, 190}, {110, 190}};
  EXPECT_TRUE(g::boxes_overlap({{50, 110.5}, {100, 120}}, crop));
  EXPECT_TRUE(!g::boxes_overlap({{50, 110}, {100, 120}}, crop));
  EXPECT_TRUE(!g::boxes_overlap({{100, 120}, {0, 110}}, crop));  // x overlaps, y only touches

  const auto a = g::annotation_box(0.5, 0.5, 0.1, 0.1, 640, 640);
  EXPECT_TRUE(a.x.lo == 288 && a.x.hi == 352 && a.y.lo == 288 && a.y.hi == 352);
  // 200 columns, 100 rows: x scales by the width, y by the height.
  const auto b = g::annotation_box(0.5, 0.5, 0.5, 0.5, 200, 100);
  EXPECT_TRUE(b.x.lo == 50 && b.x.hi == 150 && b.y.lo == 25 && b.y.hi == 75);
  const auto c = g::annotation_box(0.0, 1.0, 0.2, 0.4, 100, 50);  // edges outside the image stay
  EXPECT_TRUE(c.x.lo == -10 && c.x.hi == 10 && c.y.lo == 40 && c.y.hi == 60);
}

TEST(Geometry, CornerBoxShrinksByTheMargin) {
  const std::vector<double> square{100, 100, 200, 100, 200, 200, 100, 200};
  const auto s = g::shrunk_corner_box(square.data(), 4, 2);
  EXPECT_TRUE(s.x.lo == 110 && s.x.hi == 190 && s.y.lo == 110 && s.y.hi == 190);
  // A span under 20 pixels inverts the range; y from 50 to 62.5 gives (60, 52.5).
  const std::vector<double> thin{0, 50, 30, 62.5, 30, 55, 0, 60};
  const auto t = g::shrunk_corner_box(thin.data(), 4, 2);
  EXPECT_TRUE(t.x.lo == 10 && t.x.hi == 20 && t.y.lo == 60 && t.y.hi == 52.5);
  // A NaN anywhere in a column makes both ends of that range NaN, as NumPy's min and max do.
  const std::vector<double> nan{0, 0, std::numeric_limits<double>::quiet_NaN(), 5, 40, 40, 0, 40};
  const auto n = g::shrunk_corner_box(nan.data(), 4, 2);
  EXPECT_TRUE(std::isnan(n.x.lo) && std::isnan(n.x.hi) && n.y.lo == 10 && n.y.hi == 30);
  // Rows of three values: only the first two are read.
  const std::vector<double> wide{100, 100, -1e9, 200, 200, 1e9};
  const auto w = g::shrunk_corner_box(wide.data(), 2, 3);
  EXPECT_TRUE(w.x.lo == 110 && w.x.hi == 190 && w.y.lo == 110 && w.y.hi == 190);
}

}  // namespace
