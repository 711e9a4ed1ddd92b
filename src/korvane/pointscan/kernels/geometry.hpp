// Plain geometry of the anomaly marking, on numbers only: the pixel box of a normalised annotation
// and the margin a crop's own box loses before the overlap test. No Python here.
#pragma once

namespace korvane::pointscan::geometry {

struct Range {
  double lo, hi;
};

struct OverlapBox {
  Range x, y;
};

// Pixel box of a normalised annotation (centre, size) in an image of width w and height h.
inline OverlapBox annotation_box(double cx, double cy, double bw, double bh, double w, double h) {
  return {{cx * w - (bw * w) / 2, cx * w + (bw * w) / 2}, {cy * h - (bh * h) / 2, cy * h + (bh * h) / 2}};
}

// A crop's own box is shrunk by this many pixels on each side before the test.
inline constexpr int kMarkMargin = 10;

}  // namespace korvane::pointscan::geometry
