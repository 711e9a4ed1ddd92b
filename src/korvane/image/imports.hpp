// Libraries and names the image module imports, each once per process through the cached accessors.
#pragma once

#include "common/pyimports.hpp"

namespace korvane::image {

py::module_ &ctypes();
py::object &named_temporary_file();  // tempfile.NamedTemporaryFile
py::module_ &matplotlib();
py::module_ &pyplot();               // matplotlib.pyplot; first asked for after the backend is chosen
py::object &remove_fn();             // get_foreground_mask.remove, the background remover
py::object &builtin_int();           // builtins.int
py::object &builtin_float();         // builtins.float
py::object &math_ceil();             // math.ceil
py::object &operator_index();        // operator.index

// Runs the load-time imports in their documented order: numpy, cv2, ctypes, NamedTemporaryFile,
// matplotlib, then `remove` from the top-level module get_foreground_mask.
void import_dependencies();

}  // namespace korvane::image
