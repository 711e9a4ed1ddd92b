// Libraries and names the image module imports, each once per process through the cached accessors.
#pragma once

#include "common/pyimports.hpp"

namespace korvane::image {

inline py::module_ &ctypes() { return cached_import<"ctypes">(); }
inline py::object &named_temporary_file() { return cached_attr<"tempfile", "NamedTemporaryFile">(); }
inline py::module_ &matplotlib() { return cached_import<"matplotlib">(); }
// First asked for after the backend is chosen.
inline py::module_ &pyplot() { return cached_import<"matplotlib.pyplot">(); }
// The background remover, from the top-level module get_foreground_mask.
inline py::object &remove_fn() { return cached_attr<"get_foreground_mask", "remove">(); }
inline py::object &builtin_int() { return cached_attr<"builtins", "int">(); }
inline py::object &builtin_float() { return cached_attr<"builtins", "float">(); }
inline py::object &math_ceil() { return cached_attr<"math", "ceil">(); }
inline py::object &operator_index() { return cached_attr<"operator", "index">(); }

// The load-time imports in their documented order: numpy, cv2, ctypes, NamedTemporaryFile,
// matplotlib, then `remove` from get_foreground_mask.
inline void import_dependencies() {
  np();
  cv2();
  ctypes();
  named_temporary_file();
  matplotlib();
  remove_fn();
}

}  // namespace korvane::image
