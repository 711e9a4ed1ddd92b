// One registration function per topic of the image module; image_module.cpp calls them in the order
// in which the module defines its names.
#pragma once

#include <pybind11/pybind11.h>

namespace korvane::image {

namespace py = pybind11;

void bind_line_segment_detector(py::module_ &m);  // class LineSegmentDetector
void bind_blob_detector(py::module_ &m);          // class BlobDetector
void bind_alignment(py::module_ &m);              // check_is_gray, align_img, rotate_image_around_center_with_theta
void bind_threshold(py::module_ &m);              // binarize_image, find_contours, mask_from_contours, get_foreground_mask
void bind_files(py::module_ &m);                  // load_image, save_image, show_image, concatenate_two_image, crop_image
void bind_heatmap(py::module_ &m);                // overlay_heatmap_on_image

}  // namespace korvane::image
