// Bindings of the image module: image files, windows and layout.
#include "image/bindings.hpp"

namespace korvane::image {

void bind_files(py::module_ &) {}

}  // namespace korvane::image
