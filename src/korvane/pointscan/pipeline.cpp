// Bindings of the pointscan module: the detector object and its module functions.
#include "pointscan/bindings.hpp"

namespace korvane::pointscan {

void bind_pointscan(py::module_ &) {}

}  // namespace korvane::pointscan
