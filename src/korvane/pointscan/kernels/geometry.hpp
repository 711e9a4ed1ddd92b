// Plain geometry of the detection pipeline, on numbers only: which keypoints fall inside which crop
// box, how many corners a crop keeps, the order of its corners, and the overlap tests of the anomaly
// marking. No Python here: the glue turns detections and records into these values and back.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace korvane::pointscan::geometry {

struct Point {
  double x, y;
};

// A crop box as the pipeline keeps it: x range first, then the y range.
struct Box {
  double xmin, xmax, ymin, ymax;
};

// All four comparisons are strict: a point on an edge is outside.
inline bool strictly_inside(const Box &b, const Point &p) {
  return b.xmin < p.x && p.x < b.xmax && b.ymin < p.y && p.y < b.ymax;
}

// The keypoints a crop collected, by index into the keypoint list, in the order they were found.
struct CropPoints {
  std::size_t crop_id;
  std::vector<std::size_t> keypoints;
};

// Gives every keypoint to each box that strictly holds it. Crops enter the result when their first
// keypoint is found, so the result is ordered by each crop's first keypoint, then by crop id; boxes
// that hold none are absent.
std::vector<CropPoints> assign_keypoints(const std::vector<Point> &keypoints, const std::vector<Box> &boxes);

// What becomes of a crop with n keypoints: fewer than four are dropped, four are kept as they are,
// more are clustered down to four centres.
enum class Reduction { drop, keep, cluster };
inline Reduction reduction_for(std::size_t n) {
  return n < 4 ? Reduction::drop : n == 4 ? Reduction::keep : Reduction::cluster;
}

// Corner slot of a point against the mean (cx, cy): 0 top-left, 1 top-right, 2 bottom-right,
// 3 bottom-left. A point on the mean's y counts as bottom, on the mean's x as right.
template <typename T>
inline int corner_slot(T x, T y, T cx, T cy) {
  if (y < cy) return x < cx ? 0 : 1;
  return x < cx ? 3 : 2;
}

// Orders n points (x at xy[i * stride], y at xy[i * stride + 1]) into top-left, top-right,
// bottom-right, bottom-left by their slot against the points' mean; a later point in a slot replaces
// an earlier one. Returns the index of the point in each slot, or nothing when a slot stays empty.
// The mean is summed in T in point order and divided by n, as NumPy reduces along the first axis,
// so float input is ordered in float arithmetic.
template <typename T>
std::optional<std::array<std::size_t, 4>> order_corners(const T *xy, std::size_t n, std::size_t stride) {
  if (n == 0) return std::nullopt;
  T sx = 0, sy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sx += xy[i * stride];
    sy += xy[i * stride + 1];
  }
  const T cx = sx / static_cast<T>(n), cy = sy / static_cast<T>(n);
  std::array<std::size_t, 4> slot{};
  std::array<bool, 4> filled{};
  for (std::size_t i = 0; i < n; ++i) {
    const int s = corner_slot(xy[i * stride], xy[i * stride + 1], cx, cy);
    slot[static_cast<std::size_t>(s)] = i;
    filled[static_cast<std::size_t>(s)] = true;
  }
  for (bool f : filled)
    if (!f) return std::nullopt;
  return slot;
}

// One-axis overlap: both differences strictly positive, so ranges that only touch do not overlap.
// An inverted range is taken as it stands.
inline bool overlaps_1d(double min1, double max1, double min2, double max2) {
  return max1 - min2 > 0 && max2 - min1 > 0;
}

struct Range {
  double lo, hi;
};

struct OverlapBox {
  Range x, y;
};

// The y test runs only when the x ranges overlap.
inline bool boxes_overlap(const OverlapBox &a, const OverlapBox &b) {
  return overlaps_1d(a.x.lo, a.x.hi, b.x.lo, b.x.hi) && overlaps_1d(a.y.lo, a.y.hi, b.y.lo, b.y.hi);
}

// Pixel box of a normalised annotation (centre, size) in an image of width w and height h.
inline OverlapBox annotation_box(double cx, double cy, double bw, double bh, double w, double h) {
  return {{cx * w - (bw * w) / 2, cx * w + (bw * w) / 2}, {cy * h - (bh * h) / 2, cy * h + (bh * h) / 2}};
}

// A crop's own box is shrunk by this many pixels on each side before the test.
inline constexpr double kMarkMargin = 10;

// The corner box of n points (row-major x, y pairs with the given stride), shrunk by the margin; a
// span under twice the margin gives an inverted range, used as it is. NaN propagates as in NumPy's
// min and max.
OverlapBox shrunk_corner_box(const double *xy, std::size_t n, std::size_t stride);

}  // namespace korvane::pointscan::geometry
