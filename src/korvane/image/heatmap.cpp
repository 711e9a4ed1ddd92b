// Bindings of the image module: heat-map overlay.
#include "image/bindings.hpp"

namespace korvane::image {

void bind_heatmap(py::module_ &) {}

}  // namespace korvane::image
