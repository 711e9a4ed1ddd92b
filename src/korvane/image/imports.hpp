// Libraries the image module imports when it is loaded, kept for the calls that use them.
#pragma once

#include "common/pyimports.hpp"

namespace korvane::image {

py::module_ &ctypes();
py::object &named_temporary_file();  // tempfile.NamedTemporaryFile
py::module_ &matplotlib();
py::object &remove_fn();             // get_foreground_mask.remove, the background remover

// Runs the load-time imports in their documented order: numpy, cv2, ctypes, NamedTemporaryFile,
// matplotlib, then `remove` from the top-level module get_foreground_mask.
void import_dependencies();

}  // namespace korvane::image
