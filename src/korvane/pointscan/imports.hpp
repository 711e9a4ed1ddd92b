// What pointscan imports beyond common's accessors: the image module beside it, taken at load time,
// and the libraries that single steps need, each imported at its first use and kept.
#pragma once

#include "common/pyimports.hpp"

#include <string>

namespace korvane::pointscan {

// Loads the image module that sits beside this module's file (never another `image` on the search
// path) and keeps its align_img.
void import_image_module(const py::module_ &self, const std::string &own_dir);

// image.align_img, as taken at load time.
inline py::object &align_img_fn() { return Kept<"align_img">::get(); }

// collections.defaultdict, for the crop records.
inline py::object &defaultdict_type() { return cached_attr<"collections", "defaultdict">(); }

// sklearn.cluster, for crops with more than four keypoints.
inline py::module_ &sklearn_cluster() { return cached_import<"sklearn.cluster">(); }

// time, for the file names of draw_bbox.
inline py::module_ &time_module() { return cached_import<"time">(); }

// ast, for the class names in an ONNX detector's metadata.
inline py::module_ &ast_module() { return cached_import<"ast">(); }

}  // namespace korvane::pointscan
