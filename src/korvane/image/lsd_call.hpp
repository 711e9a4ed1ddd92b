// Glue of LineSegmentDetector: finding the native library, calling lsdGet, reading its result file,
// and drawing segments.
#pragma once

#include <pybind11/pybind11.h>

namespace korvane::image {

namespace py = pybind11;

// Remembers the image module, whose __file__ the library search starts from (read at each search).
void set_lsd_module(const py::module_ &m);

// The search of load_lsd_library: returns a ctypes library, or None when every attempt failed.
py::object load_lsd_library();

// The nine public attributes of a LineSegmentDetector: the library handle and the eight
// parameters, kept as the caller gave them.
struct LsdAttributes {
  py::object lsdlib, scale, sigma_scale, ang_th, quant, eps, density_th, n_bins, max_grad;
};

// LineSegmentDetector(...): loads the library first; ImportError when none loads.
LsdAttributes make_line_segment_detector(const py::object &scale, const py::object &sigma_scale,
                                         const py::object &ang_th, const py::object &quant,
                                         const py::object &eps, const py::object &density_th,
                                         const py::object &n_bins, const py::object &max_grad);

// LineSegmentDetector.__call__; reads the attributes through `self` at call time.
py::object lsd_detect(const py::object &self, const py::object &img);

// LineSegmentDetector.visualize_line_segment.
py::object visualize_line_segment(const py::object &image, const py::object &lines, const py::object &mode);

// overlay_heatmap_on_image (heatmap.cpp).
py::object overlay_heatmap_on_image(const py::object &image, const py::object &heatmap);

}  // namespace korvane::image
