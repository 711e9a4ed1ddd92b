// The functions that image_module.cpp binds, grouped by the file that implements them. Methods
// take the instance first (`self`), as a function in a Python class body does.
#pragma once

#include "common/pyimports.hpp"

#include <pybind11/pybind11.h>

namespace korvane::image {

namespace py = pybind11;

// lsd_library.cpp: LineSegmentDetector.load_lsd_library, and the module whose __file__ the search
// starts from (read at each search).
using LsdModule = Kept<"image">;
py::object load_lsd_library(const py::object &self);

// lsd_detect.cpp: LineSegmentDetector.__init__ and LineSegmentDetector.__call__.
void line_segment_detector_init(const py::object &self, const py::object &scale, const py::object &sigma_scale,
                                const py::object &ang_th, const py::object &quant, const py::object &eps,
                                const py::object &density_th, const py::object &n_bins, const py::object &max_grad);
py::object detect_line_segments(const py::object &self, const py::object &img);

// lsd_drawing.cpp: LineSegmentDetector.visualize_line_segment.
py::object visualize_line_segment(const py::object &self, const py::object &image, const py::object &lines,
                                  const py::object &mode);

// blob.cpp: BlobDetector.__init__ and BlobDetector.__call__.
void blob_detector_init(const py::object &self, const py::object &min_circle_area,
                        const py::object &max_circle_area);
py::object blob_detector_call(const py::object &self, const py::object &image);

// widen.cpp: the grey test (three-channel widening, shared by the files below, is in widen.hpp).
bool check_is_gray(const py::handle &image);

// alignment.cpp
py::object align_img(py::object im1, const py::object &kp1, const py::object &im2_w, py::object im2,
                     const py::object &kp2);
py::object rotate_image_around_center_with_theta(const py::object &image, const py::object &center,
                                                  const py::object &theta);

// threshold.cpp
py::object binarize_image(const py::object &image, const py::object &upper_limit);
py::object find_contours(const py::object &img);
py::object mask_from_contours(const py::object &ref_img, const py::object &contours);
py::object get_foreground_mask(const py::object &img, const py::object &margin, const py::object &convex);

// files.cpp
py::object load_image(const py::object &path, const py::object &mode);
void save_image(const py::object &path, const py::object &image);
void show_image(const py::object &image, const py::object &title);
py::object concatenate_two_image(py::object img0, py::object img1, const py::object &axis);
py::object crop_image(const py::object &image, const py::object &row_id, const py::object &column_id,
                      const py::object &height, const py::object &width);

// heatmap.cpp
py::object overlay_heatmap_on_image(const py::object &image, const py::object &heatmap);

// mahalanobis.cpp
py::object mahalanobis_distances(const py::object &emb, const py::object &mean, const py::object &cov_inv);

}  // namespace korvane::image
