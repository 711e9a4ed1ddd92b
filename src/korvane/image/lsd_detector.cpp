// Bindings of the image module: LineSegmentDetector.
#include "image/bindings.hpp"

namespace korvane::image {

void bind_line_segment_detector(py::module_ &) {}

}  // namespace korvane::image
