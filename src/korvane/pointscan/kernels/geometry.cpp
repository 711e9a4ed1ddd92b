/*
 * Assigns keypoints to crop boxes and computes shrunken corner boxes in single passes over plain
 * numbers, keeping no state between calls.
 */
#include "pointscan/kernels/geometry.hpp"

#include <cmath>
#include <limits>

namespace korvane::pointscan::geometry {

std::vector<CropPoints> assign_keypoints(const std::vector<Point> &keypoints, const std::vector<Box> &boxes) {
  constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();
  // Maps a box index to its position in crops, so the result keeps first-hit order without a
  // search; kAbsent marks a box with no keypoint yet.
  std::vector<std::size_t> slot_of(boxes.size(), kAbsent);
  std::vector<CropPoints> crops;
  for (std::size_t k = 0; k < keypoints.size(); ++k) {
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      if (!strictly_inside(boxes[b], keypoints[k])) continue;
      if (slot_of[b] == kAbsent) {
        slot_of[b] = crops.size();
        crops.push_back({b, {}});
      }
      crops[slot_of[b]].keypoints.push_back(k);
    }
  }
  return crops;
}

namespace {

// NumPy's min and max return NaN as soon as one value is NaN.
struct Extent {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  bool nan = false;
  void add(double v) {
    // Both comparisons below are false for NaN, so without this flag the value would be silently
    // skipped.
    if (std::isnan(v)) nan = true;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  Range shrunk() const {
    if (nan) return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    // With no values added this yields (inf, -inf), which overlaps no finite range.
    return {lo + kMarkMargin, hi - kMarkMargin};
  }
};

}  // namespace

OverlapBox shrunk_corner_box(const double *xy, std::size_t n, std::size_t stride) {
  Extent ex, ey;
  for (std::size_t i = 0; i < n; ++i) {
    ex.add(xy[i * stride]);
    ey.add(xy[i * stride + 1]);
  }
  return {ex.shrunk(), ey.shrunk()};
}

}  // namespace korvane::pointscan::geometry
