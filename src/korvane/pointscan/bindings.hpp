#pragma once

#include <pybind11/pybind11.h>

namespace korvane::pointscan {

namespace py = pybind11;

// PointScan, rotate_kps, check_bbox_overlapping and draw_bbox.
void bind_pointscan(py::module_ &m);

}  // namespace korvane::pointscan
