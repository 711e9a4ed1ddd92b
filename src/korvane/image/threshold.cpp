// Bindings of the image module: thresholds, contours and foreground masks.
#include "image/bindings.hpp"

namespace korvane::image {

void bind_threshold(py::module_ &) {}

}  // namespace korvane::image
