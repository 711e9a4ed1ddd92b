// What pointscan takes from other modules when it is loaded.
#pragma once

#include "common/pyimports.hpp"

#include <string>

namespace korvane::pointscan {

// Loads the image module that sits beside this module's file (never another `image` on the search
// path) and keeps its align_img.
void import_image_module(const py::module_ &self, const std::string &own_dir);

// image.align_img, as taken at load time.
py::object &align_img_fn();

}  // namespace korvane::pointscan
