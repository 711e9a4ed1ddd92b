// Bindings of the image module: BlobDetector.
#include "image/bindings.hpp"

namespace korvane::image {

void bind_blob_detector(py::module_ &) {}

}  // namespace korvane::image
